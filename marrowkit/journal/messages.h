#pragma once
// Every sentence the trade journal says to the user, and the reasons it
// stores with a row under review or out of the totals.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowkit::journal {

// ---------------------------------------------------- refusals and answers
inline constexpr const char* CHOOSE_INSTRUMENT = "Choose whether this journal record is stock or option.";
inline constexpr const char* OPTION_QUANTITY_WHOLE = "Option quantity is a whole number of contracts.";
inline constexpr const char* ENTER_STRIKE = "Enter the option strike.";
inline constexpr const char* ENTER_EXPIRY = "Enter the option expiry.";
inline constexpr const char* INVALID_EXPIRY = "Enter a valid option expiry date.";
inline constexpr const char* ENTER_STRATEGY = "Enter a strategy label.";
inline constexpr const char* STRATEGY_TOO_LONG = "Use 80 characters or fewer.";
inline constexpr const char* NOTES_TOO_LONG = "Use 500 characters or fewer.";
inline constexpr const char* INVALID_SOURCE = "Source must be manual or wheel.";
inline constexpr const char* WHEEL_ROW_NEEDS_LINK =
    "Wheel-derived journal rows must link to their canonical wheel event.";
inline constexpr const char* EXPLAIN_CORRECTION = "Explain why this correction is needed.";
inline constexpr const char* CLOSED_NEEDS_CLOSE_PRICE = "A closed trade must keep a closing price.";
inline constexpr const char* UNSUPPORTED_JOURNAL =
    "journal.json uses an unsupported state version and was isolated. Restore a compatible quillmarrow "
    "backup to recover it.";
inline constexpr const char* DEFAULT_ARCHIVE_REASON = "Archived by user";
inline constexpr const char* NO_TRADES_MESSAGE = "No reviewed closed journal trades yet.";
// "Trade {trade_id} was not found." / "Trade {trade_id} is already closed." /
// "Trade {trade_id} needs its side corrected before it can be closed."
std::string trade_not_found(std::string_view trade_id);
std::string trade_already_closed(std::string_view trade_id);
std::string trade_side_needs_correction(std::string_view trade_id);
// "Only {count} reviewed closed trades. Treat the statistics as preliminary."
std::string preliminary_warning(std::size_t count);
// "Trade {trade_id} holds a {field} that cannot be read as a number. ..."
std::string unreadable_trade_message(std::string_view trade_id, std::string_view field);

// -------------------------------------------- migration of the CSV journal
// Review reasons given at migration of the older CSV journal.
inline constexpr const char* LEGACY_STOCK_MULTIPLIER_REASON =
    "Legacy stock row has a non-stock multiplier and was not reinterpreted automatically.";
inline constexpr const char* LEGACY_OPTION_MULTIPLIER_REASON =
    "Legacy option row has a non-standard multiplier and needs review.";
inline constexpr const char* LEGACY_UNKNOWN_INSTRUMENT_REASON =
    "Legacy row does not identify whether it is stock or option.";
inline constexpr const char* LEGACY_STATUS_REASON = "Legacy status is not open or closed.";
inline constexpr const char* LEGACY_CLOSE_REASON = "Legacy closing price or P&L is invalid.";
inline constexpr const char* LEGACY_SIDE_REASON =
    "Legacy side is not one of long_stock, short_stock, long_put, long_call, short_put or short_call; "
    "correct it before the trade can be closed or counted.";
inline constexpr const char* LEGACY_MISSING_PNL_REASON = "Legacy closed row has no P&L recorded.";
// Errors of malformed CSV rows (written into the quarantine CSV).
inline constexpr const char* CSV_COLUMNS_ERROR = "row has missing or extra columns";
inline constexpr const char* CSV_MULTIPLIER_ERROR = "multiplier is missing or invalid";
inline constexpr const char* CSV_MULTIPLIER_NOT_WHOLE = "multiplier is not a whole number";

// -------------------------------------------------- rows out of the totals
// Exclusion reasons, in the order they are tried.
inline constexpr const char* JOURNAL_NEEDS_REVIEW_REASON = "Needs review before it can affect totals.";
inline constexpr const char* JOURNAL_WHEEL_DERIVED_REASON = "Derived from the canonical wheel ledger.";
inline constexpr const char* JOURNAL_POSSIBLE_DUPLICATE_REASON =
    "Possible duplicate of a wheel event. It is excluded until reviewed.";

}  // namespace marrowkit::journal
