/*
 * Holds the user-facing text of the connectors as compile-time string views, so including it costs
 * no allocation and, the constants being inline, any number of sources can share one definition. A
 * name in braces marks a gap that the component showing the sentence must fill first; the rest can
 * be shown as they stand. saxo.cpp shows both uses: it fills {broker} once at start-up and throws
 * other sentences unchanged as the text of a ConnectorError. Changing a placeholder's spelling
 * here therefore means changing the code that replaces it, because the compiler checks neither
 * side.
 */
#pragma once
// Every sentence the broker connectors say to the user. Placeholders are
// filled by the functions of the component that says them.

#include <string_view>

namespace marrowkit::connectors {

// ------------------------------------------------------------ transport
inline constexpr std::string_view HTTPS_ONLY_MESSAGE = "Connectors only speak HTTPS.";
// A redirect counts as a failure because the request carries the user's credentials, and following
// it would hand them to whatever address the reply names.
inline constexpr std::string_view REDIRECT_MESSAGE =
    "The service sent the request to another address; quillmarrow does not follow a redirect with your "
    "credentials.";
// {status} is the only gap, so the sentence tells the user what came back without quoting any of
// the reply's body.
inline constexpr std::string_view SERVICE_ANSWERED_MESSAGE = "The service answered {status}.";
inline constexpr std::string_view UNREACHABLE_MESSAGE = "The service could not be reached.";

// ------------------------------------------------------------ framework
inline constexpr std::string_view UNEXPECTED_FIELDS_MESSAGE =
    "The connector returned unexpected fields; nothing was staged.";
// {name} is the connector and {fields} the settings still to be filled in; the verb agrees with
// {name}, so the sentence reads properly for one field or several.
inline constexpr std::string_view NOT_CONFIGURED_MESSAGE = "{name} needs {fields} in Settings → Connectors first.";
inline constexpr std::string_view INVALID_CONNECTOR_ID_MESSAGE = "Invalid connector id.";
// Promises that nothing was staged, so it suits only a fetch that gives up as a whole. {pages}
// times {size} is the ceiling: 100 pages of 50 would mean more than 5000 events.
inline constexpr std::string_view PAGE_LIMIT_MESSAGE =
    "{name} holds more events since the last confirmed fetch than one fetch reads ({pages} pages of {size}); "
    "nothing was staged, so no event is skipped. Narrow the span at the broker or ask for help.";
// {to} occurs twice, as the end of this batch and as the starting point of the next, so both
// places need the same day. {fetch_word} must agree with {fetches}: "1 more fetch" but "3 more
// fetches".
inline constexpr std::string_view MORE_REMAINS_NOTE =
    "{name} holds more history than one fetch reads. This fetch brings {events} events from {from} to {to}; "
    "confirm them, then fetch again to go on from {to}. About {fetches} more {fetch_word} at this pace bring the "
    "history up to today.";

// ------------------------------------------------------------ set-asides
inline constexpr std::string_view REASON_MESSAGE = "Choose why this row is set aside.";
inline constexpr std::string_view OTHER_SOURCE_MESSAGE = "This preview is not a fetch from this connector.";
inline constexpr std::string_view NO_SUCH_ROW_MESSAGE = "That row is not in this preview.";
inline constexpr std::string_view ONLY_BLOCKED_ROWS_MESSAGE = "Only a row this fetch cannot record can be set aside.";
inline constexpr std::string_view NO_BROKER_ID_MESSAGE =
    "This row has no id from the broker, so it cannot be set aside.";
inline constexpr std::string_view NOTHING_SET_ASIDE_MESSAGE = "Nothing from this connector is set aside under that id.";
// Unlike in the connector sentences, {name} here stands for the set-aside log that was found. The
// text promises that the old log still exists, so it fits only after that log has been kept and a
// new one begun.
inline constexpr std::string_view SET_ASIDE_LOG_OTHER_VERSION_MESSAGE =
    "{name} was written by another version of quillmarrow; it was kept aside for recovery and a fresh log was "
    "started.";

// ------------------------------------------------------------ Alpaca and Tradier
inline constexpr std::string_view ALPACA_NOT_JSON_MESSAGE = "Alpaca sent a reply that is not JSON.";
inline constexpr std::string_view TRADIER_NOT_JSON_MESSAGE = "Tradier sent a reply that is not JSON.";
// The 401 text blames the key itself, while the 403 text below blames what the key may do, so the
// two are not interchangeable.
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
// Passes on the service's own {code} and {message}, for errors that have no sentence of their own
// here.
inline constexpr std::string_view IBKR_GENERIC_ERROR_MESSAGE = "IBKR Flex error {code}: {message}";
// For a date whose form cannot be read at all; {example} quotes one from the statement so that the
// user can recognise the setting to change.
inline constexpr std::string_view IBKR_DATE_FORMAT_MESSAGE =
    "IBKR's statement writes a date as \"{example}\", a form quillmarrow does not read. In Client Portal, set the "
    "Flex query's date format to yyyyMMdd or yyyy-MM-dd, then fetch again.";
// For dates that can be read in two ways: 03/04/2025 is 3 April or 4 March, whereas a single
// 25/04/2025 in the statement would settle the order. That is why the text speaks of none of the
// dates, not just of the quoted one.
inline constexpr std::string_view IBKR_DATE_ORDER_MESSAGE =
    "IBKR's statement writes dates as \"{example}\", and none of them shows whether the day or the month comes "
    "first. In Client Portal, set the Flex query's date format to yyyyMMdd or yyyy-MM-dd, then fetch again.";

// ------------------------------------------------------------ tastytrade
inline constexpr std::string_view TASTYTRADE_GRANT_REFUSED =
    "tastytrade refused the refresh token. In tastytrade, open My Profile → API → OAuth Applications, create a new "
    "personal grant with the read scope, and paste its refresh token and the client secret.";
// Says "twice", so it is true only after a second access token has been refused as well; a refused
// refresh token has the sentence above.
inline constexpr std::string_view TASTYTRADE_ACCESS_REFUSED =
    "tastytrade refused the access token twice. Check the account number and that the grant has the read scope.";
inline constexpr std::string_view TASTYTRADE_UNREADABLE_TOKEN_MESSAGE = "tastytrade returned an unreadable token response.";
inline constexpr std::string_view TASTYTRADE_NOT_JSON_MESSAGE = "tastytrade sent a reply that is not JSON.";

// ------------------------------------------------------------ Trading 212
inline constexpr std::string_view TRADING212_REFUSED_401 =
    "Trading 212 refused the API key. Check the key and its secret, and that they belong to this account (live or "
    "practice).";
inline constexpr std::string_view TRADING212_REFUSED_403 =
    "Trading 212 refused a request because the API key lacks a permission. Give it the account, portfolio and "
    "order-history permissions.";
inline constexpr std::string_view TRADING212_NOT_JSON_MESSAGE = "Trading 212 sent a reply that is not JSON.";
inline constexpr std::string_view TRADING212_BAD_NEXT_PAGE_MESSAGE =
    "Trading 212 sent an unexpected next-page link; nothing was staged.";
// {minutes} follows from {pages} and {per_minute}: 30 pages at 6 requests a minute take about 5
// minutes.
inline constexpr std::string_view TRADING212_PACED_NOTE =
    "{name} answers at most {per_minute} order-history requests a minute, so reading {pages} pages of {size} orders "
    "took about {minutes} min. Later fetches read only the days since the last confirmed fetch.";

// Orders are to be staged oldest first, so while the walk back has not reached the beginning there
// is nothing to stage. {count} and {day} show the progress; the total is still unknown, hence "at
// least one more fetch".
inline constexpr std::string_view TRADING212_WALKING_NOTE =
    "{name} holds more orders than one fetch reads, and they come in oldest first, so this fetch stages nothing "
    "yet: it has read {count} orders back to {day}, and the history goes on before that. Fetch again to read "
    "further back; at least one more fetch reads on.";
// Used once the total is known. With 500 orders a preview and 1200 in all, the first says 1 to 500
// of 1200 and leaves 2 more fetches; {fetch_word} has to agree with that number.
inline constexpr std::string_view TRADING212_DELIVERING_NOTE =
    "{name} holds more orders than one preview brings: this one brings orders {first} to {last} of {total}, oldest "
    "first. Confirm it, then fetch again for the next ones: {fetches} more {fetch_word}.";

// ------------------------------------------------------------ browser sign-in (Saxo, Schwab)
inline constexpr std::string_view SAXO_SIGN_IN_AGAIN =
    "Sign in to Saxo again: Saxo ends a sign-in after about an hour without a fetch. Open Connectors → Saxo → Sign "
    "in.";
inline constexpr std::string_view SCHWAB_SIGN_IN_AGAIN =
    "Sign in to Schwab again: Schwab ends a sign-in after seven days. Open Connectors → Schwab → Sign in, then paste "
    "the address the browser lands on.";
inline constexpr std::string_view SCHWAB_CODE_REFUSED =
    "Schwab refused the sign-in code. Codes expire within seconds, so sign in again and paste the new address "
    "straight away.";
// Saxo's code exchange uses this; a refresh token refused later gets SAXO_SIGN_IN_AGAIN instead,
// since no pasted address is involved by then.
inline constexpr std::string_view SAXO_CODE_REFUSED =
    "Saxo refused the sign-in code; sign in again and paste the new address promptly.";
// {callback} must be the very address the connector compares with, as Saxo's finish_sign_in does
// by filling it from callback_url().
inline constexpr std::string_view WRONG_ADDRESS_MESSAGE =
    "Paste the address the browser shows after signing in; it starts with {callback}.";
inline constexpr std::string_view BROKER_SIGN_IN_ERROR_MESSAGE = "{broker} did not complete the sign-in ({error}).";
inline constexpr std::string_view STATE_MISMATCH_MESSAGE =
    "The sign-in response does not match the sign-in that was started; start again.";
inline constexpr std::string_view NO_CODE_MESSAGE =
    "That address has no sign-in code; sign in again and paste the address you land on.";
// Concerns the reply that should carry tokens, whereas the next sentence covers a reply that is
// not JSON at all.
inline constexpr std::string_view UNREADABLE_TOKEN_MESSAGE = "{broker} returned an unreadable token response.";
inline constexpr std::string_view SIGN_IN_NOT_JSON_MESSAGE = "{broker} sent a reply that is not JSON.";
inline constexpr std::string_view SAXO_NO_CLIENT_MESSAGE = "Saxo did not name the signed-in client.";
// Saxo's fetch throws this in the middle of paging; the rows gathered so far are lost with the
// exception, which makes "nothing was staged" true.
inline constexpr std::string_view SAXO_BAD_NEXT_PAGE_MESSAGE =
    "Saxo sent an unexpected next-page link; nothing was staged.";
inline constexpr std::string_view SCHWAB_ACCOUNT_NOT_LINKED_MESSAGE =
    "That account number is not linked to this Schwab app. Link it when signing in, or check the number.";
inline constexpr std::string_view SAVE_APP_FIELDS_MESSAGE = "Save {name}'s {fields} first.";
inline constexpr std::string_view SIGN_IN_TOO_OLD_MESSAGE = "This sign-in was started too long ago; start it again.";

}  // namespace marrowkit::connectors
