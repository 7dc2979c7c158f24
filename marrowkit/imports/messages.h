#pragma once
// Every sentence the import previews say to the user, and the fixed texts of
// their stage rows. Placeholders are filled by the functions declared at the
// end; <cell> is always a cell as the file wrote it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marrowkit::imports {

// ------------------------------------------------------------ whole text
inline constexpr std::string_view EMPTY_IMPORT_MESSAGE = "The selected CSV file is empty.";
inline constexpr std::string_view UTF16_READ_AS_UTF8 =
    "This file is saved as UTF-16 text (Excel's \"Unicode Text\") and could not be read. Save it "
    "again as \"CSV UTF-8\" and choose it again.";
inline constexpr std::string_view SPREADSHEET_WORKBOOK_MESSAGE =
    "This file is a spreadsheet workbook (such as .xlsx or .xls), not CSV text. Open it in your spreadsheet "
    "program, save it as \"CSV UTF-8\", and choose the CSV file.";
inline constexpr std::string_view NOT_TEXT_FILE_MESSAGE =
    "This file is not a text file (it may be a picture, a PDF or another document), so it cannot be read as CSV. "
    "Choose the CSV file your broker or spreadsheet saved.";
inline constexpr std::string_view UNREADABLE_LETTERS =
    "Some letters in this file could not be read (it is not saved as UTF-8), so names with accents "
    "may show as \xEF\xBF\xBD. Check them below, or save the file again as \"CSV UTF-8\" and choose "
    "it again.";
inline constexpr std::string_view HEADER_MISSING_MESSAGE = "The CSV header is missing.";
inline constexpr std::string_view HISTORY_ENRICHMENTS_MESSAGE =
    "Transaction history must be corrected in the source file; row values are never guessed or "
    "patched during preview.";
inline constexpr std::string_view UNRECOGNISED_FORMAT_MESSAGE =
    "CSV format was not recognized as a quillmarrow template, an IBKR Activity/Flex, DEGIRO "
    "Transactions, Trading 212 or Trade Republic export.";

// ------------------------------------------------------------ stages
inline constexpr std::string_view STAGE_NOT_FOUND_MESSAGE = "Import preview was not found.";

// ------------------------------------------------------------ record sizes (record_size.h)
// Confirmation: a ticker's record would pass what can be opened again.
std::string record_too_large_message(std::string_view ticker, std::uint64_t limit);
// Confirmation: the records built so far would pass the memory an import
// may use.
std::string import_memory_message(std::string_view ticker, std::uint64_t limit);
// Preview rows from which the same would happen.
std::string record_too_large_row_message(std::string_view ticker, std::uint64_t limit);
std::string import_memory_row_message(std::uint64_t limit);
// A fetch's notice of rows left for the next fetch.
std::string left_for_next_fetch_notice(std::string_view ticker, std::size_t rows);

// ------------------------------------------------------------ cells
inline constexpr std::string_view WHOLE_NUMBER_TEXT_MESSAGE = "Enter a whole number.";
inline constexpr std::string_view WHOLE_ABOVE_ZERO_MESSAGE = "Enter a whole number greater than zero.";
inline constexpr std::string_view WHOLE_ZERO_OR_MORE_MESSAGE = "Enter a whole number zero or greater.";
inline constexpr std::string_view FINITE_VALUE_MESSAGE = "Enter a finite numeric value.";
inline constexpr std::string_view NOT_FINITE_VALUE_MESSAGE = "NaN and infinity are not valid.";
inline constexpr std::string_view NEGATIVE_VALUE_MESSAGE = "Negative values are not valid here.";

// ------------------------------------------------------------ history rows
inline constexpr std::string_view HISTORY_VALID_MESSAGE = "Ready to replay after confirmation.";
inline constexpr std::string_view UNSUPPORTED_EVENT_TYPE_MESSAGE =
    "Choose a supported transaction-history event type.";
inline constexpr std::string_view EVENT_DATE_MESSAGE = "Use an ISO transaction date.";
inline constexpr std::string_view OPTION_TYPE_CALL_OR_PUT_MESSAGE = "Option type must be call or put.";
inline constexpr std::string_view OPTION_STRIKE_MESSAGE = "Option strike must be greater than zero.";
inline constexpr std::string_view OPTION_EXPIRY_MESSAGE = "Use an ISO option expiry.";
inline constexpr std::string_view DUPLICATE_EVENT_ID_MESSAGE = "Duplicate event IDs are not imported.";
inline constexpr std::string_view REFERENCE_REUSED_MESSAGE =
    "An option reference is a unique leg identifier and cannot be reused.";
inline constexpr std::string_view REFERENCE_NOT_OPEN_MESSAGE =
    "The option reference must identify an earlier supported opening row.";
inline constexpr std::string_view QUANTITY_EXCEEDS_REFERENCE_MESSAGE =
    "The event quantity exceeds the quantity remaining on this option reference.";

// Set-aside rows of a connector fetch.
inline constexpr std::string_view SET_ASIDE_REPEAT_MESSAGE =
    "Set aside: a repeat of an event this fetch records once.";
inline constexpr std::string_view SET_ASIDE_BY_HAND_MESSAGE = "Set aside: recorded by hand.";
inline constexpr std::string_view SET_ASIDE_NOT_NEEDED_MESSAGE = "Set aside: not part of your wheel.";
inline constexpr std::string_view SET_ASIDE_OTHER_MESSAGE = "Set aside.";

// The Flex-query hint of an IBKR row without a currency.
inline constexpr std::string_view CURRENCY_FIELD_HINTS =
    "Add the Currency and IB Commission Currency fields to the Flex query's Trades section, then "
    "fetch again.";

// ------------------------------------------------------------ current state
inline constexpr std::string_view CURRENT_STATE_VALID_MESSAGE = "Ready to import after confirmation.";
inline constexpr std::string_view SAME_TICKER_IN_FILE_MESSAGE =
    "The same ticker already appeared in this import.";
inline constexpr std::string_view MATCHES_RECORD_MESSAGE =
    "This row already matches the current quillmarrow record.";
inline constexpr std::string_view DIFFERENT_STATE_MESSAGE =
    "This ticker already has different current state. Correct it or archive it before importing.";
inline constexpr std::string_view NEEDS_VALUES_MESSAGE =
    "Broker data needs the missing values before it can be staged.";
inline constexpr std::string_view OPTION_TYPE_CHOICE_MESSAGE = "Choose call, put, or leave blank.";
inline constexpr std::string_view SHARES_NEED_BASIS_MESSAGE =
    "Shares require a raw average basis greater than zero.";
inline constexpr std::string_view BASIS_WITHOUT_SHARES_MESSAGE =
    "Leave raw basis blank when no shares are imported.";
inline constexpr std::string_view CURRENT_EXPIRY_MESSAGE = "Use a valid option expiry.";
inline constexpr std::string_view STRIKE_PREMIUM_MESSAGE =
    "Strike and opening premium must be greater than zero.";
inline constexpr std::string_view CALLS_NEED_SHARES_MESSAGE =
    "Imported covered calls require enough shares in the same row.";
inline constexpr std::string_view PUT_WITH_SHARES_MESSAGE =
    "Import a current short put without a share lot in the same row.";
inline constexpr std::string_view EMPTY_POSITION_MESSAGE =
    "Each row must contain shares, one open option, or both.";

// ------------------------------------------------------------ sentences with values

// "This file separates its cells with <shown>, so its header reads as one cell. ..."
std::string one_cell_header_message(std::string_view shown);
// "Missing <kind> columns: <names>."
std::string missing_columns_message(std::string_view kind, const std::vector<std::string>& names);
// The two ambiguous spreadsheet numbers (<cell> as written).
std::string ambiguous_comma_message(std::string_view cell, std::string_view without_comma,
                                    std::string_view as_point);
std::string ambiguous_point_message(std::string_view cell, std::string_view without_point,
                                    std::string_view as_comma);
// "The wheel does not record this kind of trade (<kind>)."
std::string unrecorded_trade_message(std::string_view kind);
// A valid row whose option expired before today: ready, but only once the
// user confirms that the old expiry is meant.
std::string past_expiry_valid_message(std::string_view expiry);
// "Explicit values are required for: <names>."
std::string explicit_values_message(const std::vector<std::string>& names);
// "<event_type> requires option_type=<call|put>."
std::string implied_option_type_message(std::string_view event_type, std::string_view option_type);
// "Event <event_id> is already recorded; skipped."
std::string event_recorded_message(std::string_view event_id);
// "<TICKER> is archived in your records, where imported events would stay hidden. ..."
std::string archived_history_message(std::string_view ticker);
// "This option expires on <expiry>; it can't be marked expired before then."
std::string expired_early_message(std::string_view expiry);
// "<TICKER> already has events up to <last date>; an earlier event is never inserted ..."
std::string earlier_than_record_message(std::string_view ticker, std::string_view last_day);
// A current-state row whose ticker is archived in the records.
std::string archived_current_state_message(std::string_view ticker);


// ------------------------------------------------------------ broker exports
// "Could not parse broker number: <cell>."
std::string broker_number_message(std::string_view cell);
// "<broker> holds <held> shares of <source>; enter the whole-share count ..."
std::string fraction_message(std::string_view broker, std::string_view held, std::string_view source);
// "<broker> holds <held> of a share of <source>, less than one whole share, ..."
std::string fraction_below_one_message(std::string_view broker, std::string_view held, std::string_view source);
// IBKR: an option row whose symbol and description read as no contract, and
// a stock symbol that is no usable ticker.
std::string ibkr_option_unreadable_message(std::string_view label);
std::string ibkr_symbol_unusable_message(std::string_view symbol);
// IBKR: an option whose contract stands for another number of units than 100.
std::string ibkr_multiplier_message(std::string_view symbol, std::string_view multiplier,
                                    std::string_view contracts);
// DEGIRO: <source> is "DEGIRO product "<product>"" with " (ISIN <isin>)".
std::string degiro_source(std::string_view product, std::string_view isin);
std::string degiro_option_unreadable_message(std::string_view source);
std::string degiro_ticker_guess_message(std::string_view source, std::string_view guess);
std::string degiro_ticker_none_message(std::string_view source);
// The fees a DEGIRO holding partly sold carries.
std::string degiro_fees_in_proportion_message(std::string_view fees, std::string_view held, std::string_view bought);
// A DEGIRO purchase whose Total is not its Value plus its fees.
std::string degiro_total_disagrees_message(std::string_view source);
// Trading 212: <source> is "Trading 212 row for "<name>"" with " (ISIN <isin>)".
std::string trading212_source(std::string_view name, std::string_view isin);
std::string trading212_ticker_unusable_message(std::string_view source, std::string_view raw_ticker);
std::string trading212_ticker_blank_message(std::string_view source);
std::string trading212_fraction_message(std::string_view net, std::string_view name, std::string_view isin);
// Trade Republic: <source> is "Trade Republic "<name>"" or "this Trade
// Republic position".
std::string trade_republic_source(std::string_view name);
std::string trade_republic_ticker_message(std::string_view source, std::string_view isin);
std::string trade_republic_fraction_message(std::string_view net, std::string_view source);
// A Trade Republic amount that reads two ways; <what> is what to enter.
std::string trade_republic_two_readings_message(std::string_view source, std::int64_t row_number,
                                                std::string_view cell, char mark, std::string_view as_decimal,
                                                std::string_view as_grouped, std::string_view what);

// A broker row that gives no cost per share: "<source> gives no cost per
// share<why>; enter the cost per share."
std::string no_cost_message(std::string_view source, std::string_view why);
// Trade Republic: why a holding has no cost per share.
inline constexpr std::string_view TRADING212_NO_PRICE = " (a buy of the export has no Price / share)";
inline constexpr std::string_view DEGIRO_NO_PRICE = " (a purchase of the export has no price)";
// DEGIRO: a short option one of whose sales has no price.
std::string degiro_no_premium_message(std::string_view source);
inline constexpr std::string_view TRADE_REPUBLIC_NO_AMOUNT = " (a purchase row of the export has no amount)";
// IBKR: a short option whose row gives no cost.
std::string no_premium_message(std::string_view symbol);
// IBKR lot rows without the summary row of their position.
inline constexpr std::string_view IBKR_LOTS_WITHOUT_SUMMARY_MESSAGE =
    "This IBKR file lists open positions only lot by lot, without their summary rows, so the share counts cannot "
    "be read without counting lots twice or missing some. Export the open positions again with their summary rows "
    "(level of detail: summary).";
// Trade Republic: rows with an ISIN, none of which is a purchase or sale.
std::string trade_republic_no_orders_message(std::string_view types);
// Trading 212: a stock split whose open or close is missing.
std::string trading212_split_basis_message(std::string_view source);
// Trading 212: shares that came in by a distribution only, with no cost.
std::string trading212_distribution_basis_message(std::string_view source);

}  // namespace marrowkit::imports
