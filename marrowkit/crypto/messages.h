/*
 * Holds the user-facing sentences as inline constexpr views, so many sources can include the
 * header and share one definition without building strings at start-up. The names between braces
 * are a contract with the code that fills them: fmt looks a named argument up by its exact
 * spelling, so a placeholder and the argument that feeds it must change together.
 */
#pragma once
// Every sentence the crypto ledger and the coin list say to the user.
// Placeholders ({symbol}, {held}, ...) are filled with fmt named arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowkit::crypto {

// -------------------------------------------------------------- the ledger
inline constexpr std::string_view NOT_FOUND_MESSAGE = "Crypto holding {symbol} was not found.";
inline constexpr std::string_view NOTHING_TO_UNDO_MESSAGE = "There is no event to undo.";
inline constexpr std::string_view NOT_REVERSIBLE_MESSAGE =
    "The most recent event cannot be reversed automatically.";
// With held 0.5, symbol BTC and quantity 0.7 this reads: Only 0.5 BTC is held; 0.7 cannot leave.
inline constexpr std::string_view OVER_HELD_MESSAGE =
    "Only {held} {symbol} is held; {quantity} cannot leave.";
inline constexpr std::string_view UNKNOWN_LOT_MESSAGE = "Unknown lot id: {id}.";
inline constexpr std::string_view NAMED_LOTS_SHORT_MESSAGE =
    "The named lots hold {available} {symbol}, less than {quantity}.";
inline constexpr std::string_view LOTS_UNCOVERED_MESSAGE = "Lots could not cover the quantity.";
inline constexpr std::string_view UNDO_REASON_MESSAGE = "Explain why this event is being reversed.";
inline constexpr std::string_view UNSUPPORTED_RECORD_MESSAGE =
    "{file_name} uses an unsupported crypto record version and was isolated. "
    "Restore a compatible quillmarrow backup to recover it.";
inline constexpr std::string_view MALFORMED_RECORD_MESSAGE =
    "{file_name} holds a value that cannot be read as a crypto record. "
    "Restore a compatible quillmarrow backup to recover it.";
// A fragment without a capital or full stop, unlike the sentences above it, so the place that
// shows it must suit that.
inline constexpr std::string_view NO_HOLDINGS_INFO = "no crypto holdings tracked yet";
inline constexpr std::string_view DEFAULT_ARCHIVE_REASON = "Archived by user";
inline constexpr std::string_view CRYPTO_DATE_MESSAGE = "Enter the date as YYYY-MM-DD.";

// ----------------------------------------------------------- the coin list
inline constexpr std::string_view UNSUPPORTED_SCHEMA_MESSAGE =
    "crypto_assets.json has an unsupported schema version.";
inline constexpr std::string_view MALFORMED_LIST_MESSAGE =
    "crypto_assets.json is not a list of coins in the expected form.";

}  // namespace marrowkit::crypto
