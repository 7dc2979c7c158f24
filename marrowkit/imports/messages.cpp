/*
 * Builds the import sentences that carry values by filling fixed fmt templates with text the
 * caller has already worded; nothing here parses, rounds or checks a value. The functions ending
 * in `_source` make a noun phrase, which is then passed as `source` to that broker's messages, so
 * such a sentence is composed in two steps. Placeholders are filled by position and nearly all
 * parameters are string views, so two swapped arguments still compile and only show in the
 * finished sentence. No state is kept between calls.
 */
#include "marrowkit/imports/messages.h"

#include <fmt/format.h>

namespace marrowkit::imports {

namespace {
// The separator goes in only once `out` holds text, so "strike" and "expiry" give "strike,
// expiry", one name stands alone, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}
}  // namespace

// `shown` lands in the sentence without quotes, so it has to read as a noun there, as "tabs"
// would.
std::string one_cell_header_message(std::string_view shown) {
  return fmt::format(
      "This file separates its cells with {}, so its header reads as one cell. Save it again as "
      "CSV with commas or semicolons between cells, then choose it again.",
      shown);
}

// Needs at least one name: with an empty list nothing would stand between the colon and the full
// stop.
std::string missing_columns_message(std::string_view kind, const std::vector<std::string>& names) {
  return fmt::format("Missing {} columns: {}.", kind, joined(names));
}

std::string ambiguous_comma_message(std::string_view cell, std::string_view without_comma,
                                    std::string_view as_point) {
  // `as_point` fills two places, the second reading and the advice. A cell "1,234" with readings
  // "1234" and "1.234" gives "1,234 could be 1234 or 1.234: write it without the comma, or as
  // 1.234 if that is what it is."
  return fmt::format(
      "{} could be {} or {}: write it without the comma, or as {} if that is what it is.", cell,
      without_comma, as_point, as_point);
}

std::string ambiguous_point_message(std::string_view cell, std::string_view without_point,
                                    std::string_view as_comma) {
  // Both readings are used twice, in the same order each time: "1.234 could be 1234 or 1,234:
  // write 1234 for the whole number, or 1,234 with a decimal comma."
  return fmt::format(
      "{} could be {} or {}: write {} for the whole number, or {} with a decimal comma.", cell,
      without_point, as_comma, without_point, as_comma);
}

std::string unrecorded_trade_message(std::string_view kind) {
  return fmt::format("The wheel does not record this kind of trade ({}).", kind);
}

std::string explicit_values_message(const std::vector<std::string>& names) {
  return fmt::format("Explicit values are required for: {}.", joined(names));
}

std::string implied_option_type_message(std::string_view event_type, std::string_view option_type) {
  return fmt::format("{} requires option_type={}.", event_type, option_type);
}

std::string event_recorded_message(std::string_view event_id) {
  return fmt::format("Event {} is already recorded; skipped.", event_id);
}

std::string archived_history_message(std::string_view ticker) {
  return fmt::format(
      "{} is archived in your records, where imported events would stay hidden. If it belongs, "
      "record it in Positions, which reopens it.",
      ticker);
}

std::string expired_early_message(std::string_view expiry) {
  return fmt::format("This option expires on {}; it can't be marked expired before then.", expiry);
}

std::string earlier_than_record_message(std::string_view ticker, std::string_view last_day) {
  return fmt::format(
      "{} already has events up to {}; an earlier event is never inserted mid-history. Record it "
      "by hand if it belongs.",
      ticker, last_day);
}

// Differs from archived_history_message in its remedy: there the user records the event in
// Positions, which reopens the ticker, while here the row may also simply be left out.
std::string archived_current_state_message(std::string_view ticker) {
  return fmt::format(
      "{} is archived in your records, and an import never replaces an archived record. Bring it "
      "back in Positions and record it there, or leave this row out.",
      ticker);
}


std::string broker_number_message(std::string_view cell) {
  return fmt::format("Could not parse broker number: {}.", cell);
}

std::string fraction_message(std::string_view broker, std::string_view held, std::string_view source) {
  return fmt::format(
      "{} holds {} shares of {}; enter the whole-share count to track (fractional shares cannot back a "
      "covered call).",
      broker, held, source);
}

// The caller chooses between this and fraction_message by the size of the holding: 10.5 shares
// leave a whole count to ask for, while 0.4 leaves nothing to enter, so this text asks for no
// value.
std::string fraction_below_one_message(std::string_view broker, std::string_view held, std::string_view source) {
  return fmt::format(
      "{} holds {} of a share of {}, less than one whole share, so there is nothing to track; this row "
      "stays out of the import.",
      broker, held, source);
}

std::string ibkr_option_unreadable_message(std::string_view label) {
  return fmt::format(
      "IBKR row \"{}\" could not be read as an option symbol; enter the underlying ticker, type, strike, "
      "and expiry.",
      label);
}

std::string ibkr_multiplier_message(std::string_view symbol, std::string_view multiplier,
                                    std::string_view contracts) {
  // The sentence names the contracts before the multiplier, the reverse of the parameters, and
  // gives the multiplier twice. With multiplier "10" and contracts "20" it reads "20 contracts of
  // 10 units each (Mult 10)"; those 200 units would be entered as 2 contracts of 100 shares.
  return fmt::format(
      "IBKR row \"{}\" holds {} contracts of {} units each (Mult {}), and quillmarrow counts option contracts of "
      "100 shares; enter the number of 100-share contracts to track, or leave this row open to keep it out of the "
      "import.",
      symbol, contracts, multiplier, multiplier);
}

std::string ibkr_symbol_unusable_message(std::string_view symbol) {
  return fmt::format(
      "IBKR symbol \"{}\" is not a usable ticker; enter the ticker to record this position under.", symbol);
}

std::string degiro_source(std::string_view product, std::string_view isin) {
  std::string source = fmt::format("DEGIRO product \"{}\"", product);
  // Without an ISIN the whole bracket is dropped, so no empty "(ISIN )" is shown. The phrase has
  // no closing punctuation because other sentences embed it.
  if (!isin.empty()) source += fmt::format(" (ISIN {})", isin);
  return source;
}

std::string degiro_option_unreadable_message(std::string_view source) {
  return fmt::format(
      "{} could not be read as an option; enter the underlying ticker, type, strike, and expiry.", source);
}

std::string degiro_ticker_guess_message(std::string_view source, std::string_view guess) {
  return fmt::format(
      "Confirm the ticker for {}. \"{}\" is only a guess from the first word of the product name; DEGIRO "
      "exports name the product, not the ticker.",
      source, guess);
}

// Stands in for degiro_ticker_guess_message when there is no guess, since that text would
// otherwise quote an empty one.
std::string degiro_ticker_none_message(std::string_view source) {
  return fmt::format(
      "Enter the ticker for {}. DEGIRO exports name the product, not the ticker, and no usable guess could "
      "be made from the product name.",
      source);
}

// Opens with "Its", so it has to follow a sentence that names the holding. `fees` arrives already
// scaled: if 100 shares were bought for 5.00 in fees and 40 are still held, it is 2.00.
std::string degiro_fees_in_proportion_message(std::string_view fees, std::string_view held, std::string_view bought) {
  return fmt::format(
      "Its share fees, {}, are the fees of its purchases in proportion to the {} of the {} shares bought that are "
      "still held; the fees of its sales belong to the sales.",
      fees, held, bought);
}

// A Value of -1000 with fees of -2 agrees with a Total of -1002; a Total of -1005 leaves 3
// unexplained, so the user is asked for the fees.
std::string degiro_total_disagrees_message(std::string_view source) {
  return fmt::format(
      "{} has a purchase whose Total is not its Value plus its AutoFX fee and transaction fee, so the file does "
      "not say what it paid in fees; enter the share fees.",
      source);
}

std::string degiro_no_premium_message(std::string_view source) {
  return fmt::format("{} gives no premium (a sale of the export has no price); enter the premium per share received.",
                     source);
}

std::string trading212_source(std::string_view name, std::string_view isin) {
  std::string source = fmt::format("Trading 212 row for \"{}\"", name);
  if (!isin.empty()) source += fmt::format(" (ISIN {})", isin);
  return source;
}

std::string trading212_ticker_unusable_message(std::string_view source, std::string_view raw_ticker) {
  return fmt::format(
      "Enter the ticker for {}. Trading 212 lists it as \"{}\", which quillmarrow cannot use as written.",
      source, raw_ticker);
}

// Kept apart from trading212_ticker_unusable_message, which quotes the ticker as listed and would
// show a bare pair of quotes for an empty cell.
std::string trading212_ticker_blank_message(std::string_view source) {
  return fmt::format("Enter the ticker for {}. The export left the Ticker column empty.", source);
}

std::string trading212_fraction_message(std::string_view net, std::string_view name, std::string_view isin) {
  return fmt::format(
      "Trading 212 holds {} shares of \"{}\"{}; enter the whole-share count to track (fractional shares "
      "cannot back a covered call).",
      net, name, isin.empty() ? std::string() : fmt::format(" (ISIN {})", isin));
}

std::string trade_republic_source(std::string_view name) {
  // An unnamed position gets a phrase of its own instead of empty quotes, worded to fit in
  // mid-sentence.
  if (name.empty()) return "this Trade Republic position";
  return fmt::format("Trade Republic \"{}\"", name);
}

// Expects a non-empty `isin`: the bracket is always printed, and the advice to look the ISIN up
// depends on it.
std::string trade_republic_ticker_message(std::string_view source, std::string_view isin) {
  return fmt::format(
      "Enter the ticker for {} (ISIN {}). Trade Republic exports name the instrument and its ISIN, never "
      "the ticker; look the ISIN up at your broker or an ISIN search and type the ticker here.",
      source, isin);
}

std::string trade_republic_two_readings_message(std::string_view source, std::int64_t row_number,
                                                std::string_view cell, char mark, std::string_view as_decimal,
                                                std::string_view as_grouped, std::string_view what) {
  // The cell comes before the row number here, unlike in the parameters. A cell "1.234" on row 7
  // with mark '.' reads as 1.234 if "." is the decimal mark and 1234 if it groups thousands.
  return fmt::format(
      "{} writes \"{}\" on row {}, which is {} if \"{}\" is the decimal mark and {} if it groups thousands, and "
      "the file does not show which; enter the {}.",
      source, cell, row_number, as_decimal, mark, as_grouped, what);
}

std::string trade_republic_fraction_message(std::string_view net, std::string_view source) {
  return fmt::format(
      "Trade Republic holds {} shares of {}; enter the whole-share count to track (fractional shares "
      "cannot back a covered call).",
      net, source);
}

// `why` follows "share" with no space in between, so it must bring its own leading space and
// brackets, as DEGIRO_NO_PRICE does; an empty `why` leaves a complete sentence.
std::string no_cost_message(std::string_view source, std::string_view why) {
  return fmt::format("{} gives no cost per share{}; enter the cost per share.", source, why);
}

std::string no_premium_message(std::string_view symbol) {
  return fmt::format(
      "IBKR row \"{}\" gives no premium (no Cost Price, CostBasisPrice or OpenPrice); enter the premium per share "
      "received.",
      symbol);
}

// `types` is one text, already joined by the caller, and goes in unchanged.
std::string trade_republic_no_orders_message(std::string_view types) {
  return fmt::format(
      "None of the rows of this Trade Republic file is a purchase or sale quillmarrow reads (order types found: "
      "{}). Export the transactions with their orders (Buy, Sell, Kauf, Verkauf, Sparplan, Aankoop, Verkoop) and "
      "choose the file again.",
      types);
}

std::string trading212_split_basis_message(std::string_view source) {
  return fmt::format(
      "{} has a stock split whose open and close do not both appear, so the holding after the split cannot be "
      "read; enter the cost per share (and the share count when it is asked for).",
      source);
}

std::string trading212_distribution_basis_message(std::string_view source) {
  return fmt::format(
      "{} holds shares that came in by a distribution only, with no purchase to give their cost; enter the cost per "
      "share.",
      source);
}

// Starts with the same constant as an ordinary valid row, so the row still reads as ready and the
// warning is added behind it; rewording the constant changes both.
std::string past_expiry_valid_message(std::string_view expiry) {
  return fmt::format("{} The option's expiry {} is in the past: confirm the import only if you mean it.",
                     CURRENT_STATE_VALID_MESSAGE, expiry);
}

}  // namespace marrowkit::imports
