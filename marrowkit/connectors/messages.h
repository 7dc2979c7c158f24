#pragma once
// Every sentence the broker connectors say to the user. Placeholders are
// filled by the functions of the component that says them.

#include <string_view>

namespace marrowkit::connectors {

// ------------------------------------------------------------ transport
inline constexpr std::string_view HTTPS_ONLY_MESSAGE = "Connectors only speak HTTPS.";
inline constexpr std::string_view REDIRECT_MESSAGE =
    "The service sent the request to another address; quillmarrow does not follow a redirect with your "
    "credentials.";
inline constexpr std::string_view SERVICE_ANSWERED_MESSAGE = "The service answered {status}.";
inline constexpr std::string_view UNREACHABLE_MESSAGE = "The service could not be reached.";
inline constexpr std::string_view NOT_RECORDED_MESSAGE = "{method} {url} was not recorded.";

// ------------------------------------------------------------ framework
inline constexpr std::string_view UNEXPECTED_FIELDS_MESSAGE =
    "The connector returned unexpected fields; nothing was staged.";
inline constexpr std::string_view NOT_CONFIGURED_MESSAGE = "{name} needs {fields} in Settings → Connectors first.";
inline constexpr std::string_view INVALID_CONNECTOR_ID_MESSAGE = "Invalid connector id.";
inline constexpr std::string_view PAGE_LIMIT_MESSAGE =
    "{name} holds more events since the last confirmed fetch than one fetch reads ({pages} pages of {size}); "
    "nothing was staged, so no event is skipped. Narrow the span at the broker or ask for help.";

// ------------------------------------------------------------ set-asides
inline constexpr std::string_view REASON_MESSAGE = "Choose why this row is set aside.";
inline constexpr std::string_view OTHER_SOURCE_MESSAGE = "This preview is not a fetch from this connector.";
inline constexpr std::string_view NO_SUCH_ROW_MESSAGE = "That row is not in this preview.";
inline constexpr std::string_view ONLY_BLOCKED_ROWS_MESSAGE = "Only a row this fetch cannot record can be set aside.";
inline constexpr std::string_view NO_BROKER_ID_MESSAGE =
    "This row has no id from the broker, so it cannot be set aside.";
inline constexpr std::string_view NOTHING_SET_ASIDE_MESSAGE = "Nothing from this connector is set aside under that id.";
inline constexpr std::string_view SET_ASIDE_LOG_OTHER_VERSION_MESSAGE =
    "{name} was written by another version of quillmarrow; it was kept aside for recovery and a fresh log was "
    "started.";

// ------------------------------------------------------------ Alpaca and Tradier
inline constexpr std::string_view ALPACA_NOT_JSON_MESSAGE = "Alpaca sent a reply that is not JSON.";
inline constexpr std::string_view TRADIER_NOT_JSON_MESSAGE = "Tradier sent a reply that is not JSON.";
inline constexpr std::string_view ALPACA_REFUSED_401 =
    "Alpaca refused the API key. Check the key id and secret key, and that they belong to this account (live or "
    "paper).";
inline constexpr std::string_view ALPACA_REFUSED_403 =
    "Alpaca refused the API key for this request. Check the key's permissions and that it belongs to this account "
    "(live or paper).";
inline constexpr std::string_view TRADIER_REFUSED_401 =
    "Tradier refused the access token (API key). Create a new one under Settings → API Access and paste it.";
inline constexpr std::string_view TRADIER_REFUSED_403 =
    "Tradier refused the access token for this account number. Check the account number and the key's account.";

// ------------------------------------------------------------ IBKR Flex
inline constexpr std::string_view IBKR_NOT_XML_MESSAGE =
    "IBKR sent something that is not an XML statement. Set the Flex query's format to XML.";
inline constexpr std::string_view IBKR_NO_REFERENCE_MESSAGE = "IBKR's Flex reply had no usable reference code.";
inline constexpr std::string_view IBKR_GENERIC_ERROR_MESSAGE = "IBKR Flex error {code}: {message}";

}  // namespace marrowkit::connectors
