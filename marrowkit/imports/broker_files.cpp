/*
 * Turns text cells from broker exports into exact decimals, option contracts and template rows,
 * and records on each unfinished row what the user still has to supply. Number cells lose their
 * blanks first, then the position of commas and points decides which mark is the decimal one.
 * HeaderIndex finds cells by loosely matched column names, and option_metadata reads a contract
 * out of a product text. Stock and option legs then meet in paired_rows, which joins holdings with
 * calls, has template_row write each row, and merges in rows that were built earlier. Functions
 * here share no mutable state.
 */
#include "marrowkit/imports/broker_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <set>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::imports {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, 1 to 3 digits, then one or more groups of "," and 3 digits.
bool grouped_with_commas(std::string_view text) {
  std::size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // The loop below may take a fourth digit, and that is what lets the next check refuse "1234,567"
  // instead of stopping after three digits.
  std::size_t lead = 0;
  while (i < text.size() && is_digit(text[i]) && lead < 4) ++i, ++lead;
  if (lead < 1 || lead > 3) return false;
  std::size_t groups = 0;
  while (i < text.size()) {
    // The length test keeps text[i + k] inside the string. In "1,50" the comma is at 1 and 1 + 4
    // exceeds the size of 4, so the text is refused before any digit is read.
    if (text[i] != ',' || i + 4 > text.size()) return false;
    for (std::size_t k = 1; k <= 3; ++k)
      if (!is_digit(text[i + k])) return false;
    i += 4;
    ++groups;
  }
  // Plain digits such as "150" reach this point with no group and answer false, so a true result
  // also proves that a comma is present.
  return groups > 0;
}

// Upper case, each run of white space as one blank, trimmed.
std::string option_text(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : trim_view(text)) {
    if (is_ascii_space(c)) {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows, so a run of white space shrinks to
    // one and none is left at the end.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Measured in bytes after option_text has collapsed the white space, so padding in a cell does not
// count against it.
constexpr std::size_t MAX_OPTION_TEXT = 64;

// The order matters: ddmmmyy takes the position plus one as the month number.
constexpr std::array<std::string_view, 12> MONTH_ABBREVIATIONS = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::optional<std::string> day_text(int year, unsigned month, unsigned day) {
  const Date date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Catches days the calendar lacks, such as 31 February or month 13, which the digit patterns in
  // option_metadata let through.
  if (!date.ok()) return std::nullopt;
  return iso_date(date);
}

// Expects digits for day and year and an upper-case month, as the patterns in option_metadata
// capture them; std::stoi would throw on other text. "21", "MAR", "25" finds MAR at position 2, so
// the month is 3 and the result is 21 March 2025.
std::optional<std::string> ddmmmyy(const std::string& day, const std::string& month, const std::string& year) {
  const auto found = std::find(MONTH_ABBREVIATIONS.begin(), MONTH_ABBREVIATIONS.end(), month);
  if (found == MONTH_ABBREVIATIONS.end()) return std::nullopt;
  return day_text(2000 + std::stoi(year), static_cast<unsigned>(found - MONTH_ABBREVIATIONS.begin() + 1),
                  static_cast<unsigned>(std::stoi(day)));
}

// The last gate for all three contract patterns: a date that does not exist, a strike of zero or a
// ticker that cannot be normalised makes the whole contract unreadable. Any type other than "C"
// becomes a put, which holds because the patterns capture only C or P.
std::optional<OptionContract> finished(const std::string& ticker, const std::string& type, const Decimal& strike,
                                       std::optional<std::string> expiry) {
  if (!expiry || strike.sign() <= 0) return std::nullopt;
  std::optional<std::string> normalised = usable_ticker(ticker);
  if (!normalised) return std::nullopt;
  return OptionContract{*normalised, type == "C" ? "call" : "put", strike, *expiry};
}

std::string amount_text(const Decimal& value) { return decimal_text(value); }

// An unknown amount becomes empty text, which stays distinct from a known amount of zero.
std::string optional_amount_text(const std::optional<Decimal>& value) {
  return value ? amount_text(*value) : std::string();
}

}  // namespace

// Keeps ASCII letters and digits only, so "Avg. Price" and "avg_price" both become "avgprice".
// Bytes of accented letters are dropped too, so a header and the name it is looked up by must both
// pass through here to match.
std::string normalized_header_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

namespace {

// Step one of both number rules: trimmed, blanks and no-break spaces dropped.
std::string without_blanks(std::string_view cell) {
  std::string text;
  const std::string_view trimmed = trim_view(cell);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == ' ') continue;
    // A no-break space takes two bytes in UTF-8. The extra step here and the loop's own step pass
    // over both, so no stray byte ends up in the number.
    if (trimmed.substr(i).starts_with("\xC2\xA0")) {
      ++i;
      continue;
    }
    text.push_back(trimmed[i]);
  }
  return text;
}

// With both marks, the right-most one is the decimal mark. Answers whether
// the text held both.
bool settle_both_marks(std::string& text) {
  const std::size_t comma = text.rfind(',');
  const std::size_t point = text.rfind('.');
  if (comma == std::string::npos || point == std::string::npos) return false;
  const char decimal = comma > point ? ',' : '.';
  const char grouping = decimal == ',' ? '.' : ',';
  // The grouping mark must go before the decimal mark is rewritten; in the other order "1.234,56"
  // would have two points and lose both. As written it becomes "1234,56" and then "1234.56".
  text.erase(std::remove(text.begin(), text.end(), grouping), text.end());
  std::replace(text.begin(), text.end(), decimal, '.');
  return true;
}

// The text read as a finite decimal number in positional form, or nothing.
// Brokers write digits, a sign and a point; an exponent form is refused
// because a few characters of it ("1e999999") stand for a number whose text
// runs to a million digits once a row writes it out.
std::optional<Decimal> finite_decimal(const std::string& text) {
  const bool positional = std::all_of(text.begin(), text.end(), [](char c) {
    return is_digit(c) || c == '.' || c == '-' || c == '+';
  });
  Decimal value;
  // The character check comes first, so text with letters or other signs never reaches the parser.
  if (!positional || Decimal::try_parse(text, value) != Decimal::ParseStatus::ok) return std::nullopt;
  return value;
}

}  // namespace

// A blank cell gives nothing, while a cell that cannot be read throws, so callers can tell the two
// apart. A lone comma before three digits is unclear and thousands_comma settles it: "1,500" is
// 1500 with the flag and 1.500 without. "12,50" is 12.50 either way, and "1,234,567" is grouped
// either way because it has several commas.
std::optional<Decimal> broker_decimal(std::string_view cell, bool thousands_comma) {
  std::string text = without_blanks(cell);
  if (text.empty()) return std::nullopt;
  if (!settle_both_marks(text) && text.find(',') != std::string::npos) {
    const bool several = std::count(text.begin(), text.end(), ',') > 1;
    if (grouped_with_commas(text) && (thousands_comma || several)) {
      text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    } else {
      std::replace(text.begin(), text.end(), ',', '.');
    }
  }
  std::optional<Decimal> value = finite_decimal(text);
  // The message is built from the cell as it came in, since text has been rewritten by now.
  if (!value) throw FinancialValidationError("import", broker_number_message(cell));
  return value;
}

// Unlike broker_decimal this never throws for unreadable text, so an empty result can mean a blank
// cell or a bad one. The mark counts only when the text does not hold both signs: "1,234.56" is
// 1234.56 whatever is passed. A lone comma is read as the decimal mark even when decimal_mark is
// something else.
std::optional<Decimal> trade_republic_decimal(std::string_view cell, char decimal_mark) {
  std::string text = without_blanks(cell);
  if (text.empty()) return std::nullopt;
  if (!settle_both_marks(text)) {
    if (decimal_mark == ',') std::erase(text, '.');  // 2.000 is two thousand where "," is the decimal mark
    // Runs after the points are erased, because otherwise the new decimal point would be erased
    // with them.
    std::replace(text.begin(), text.end(), ',', '.');
  }
  return finite_decimal(text);
}

namespace {
// One comma before exactly three digits, after 1 to 3 digits not starting
// with 0 (1,500; -12,345).
bool comma_grouped(std::string_view text) {
  // The index of the first digit. Reading text[lead] below is in range because grouped_with_commas
  // has by then proved that a digit stands there. The find and rfind test also passes when there
  // is no comma, and grouped_with_commas rules that case out.
  const std::size_t lead = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return text.find(',') == text.rfind(',') && text.find('.') == std::string_view::npos &&
         grouped_with_commas(text) && text[lead] != '0';
}
}  // namespace

// Uses the decimal marks recorded for the whole file to settle cells that fit two readings. The
// result holds one value, or no value but a pair of candidates with the mark in question, or
// nothing for a blank or unreadable cell.
TradeRepublicNumber trade_republic_number(std::string_view cell, DecimalMarks file) {
  const std::string text = without_blanks(cell);
  if (text.empty()) return {};
  // Builds both candidates, the decimal reading first: "1.500" gives 1.500 and 1500. The single
  // value stays empty, so the choice is left to whoever receives the pair.
  auto two_ways = [&](char mark) -> TradeRepublicNumber {
    std::string as_decimal = text, as_grouped = text;
    std::replace(as_decimal.begin(), as_decimal.end(), mark, '.');
    std::erase(as_grouped, mark);
    const std::optional<Decimal> decimal = finite_decimal(as_decimal), grouped = finite_decimal(as_grouped);
    if (decimal && grouped) return {std::nullopt, std::make_pair(*decimal, *grouped), mark};
    return {};
  };
  if (text.find(',') == std::string::npos && point_grouped(text)) {
    std::string grouped = text;
    std::erase(grouped, '.');
    // Two or more points cannot be decimal marks, so "1.234.567" is grouped whatever the file
    // shows. A single point counts as grouping when the file's only decimal mark is the comma.
    if (std::count(text.begin(), text.end(), '.') > 1 || (file.comma && !file.point)) return {finite_decimal(grouped), {}};
    // With only the point known as decimal mark, "1.500" falls through to the last return and is
    // read as 1.500. With both marks or neither known, nothing decides and both readings are
    // returned.
    if (!(file.point && !file.comma)) return two_ways('.');
  } else if (comma_grouped(text) && file.point) {
    // The file uses the point as decimal mark here. If it uses the comma as well, "1,500" stays
    // open; if not, the comma can only group and the value is 1500. Without file.point the branch
    // is not entered and the last return reads 1.500.
    if (file.comma) return two_ways(',');
    std::string grouped = text;
    std::erase(grouped, ',');
    return {finite_decimal(grouped), {}};
  }
  // A mark of 0 keeps a lone point as the decimal point, since the grouped cases have been dealt
  // with above.
  return {trade_republic_decimal(text, 0), {}};
}

bool point_grouped(std::string_view cell) {
  // Callers may pass a raw cell, so blanks are dropped here; doing it again on cleaned text
  // changes nothing.
  const std::string text = without_blanks(cell);
  std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  std::size_t lead = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++lead;
  // Text that ends after its leading digits has no point and is not grouped, so "150" answers
  // false.
  if (lead < 1 || lead > 3 || at == text.size()) return false;
  while (at < text.size()) {
    // In "12.50" the point is at 2 and 2 + 4 exceeds the size of 5, so it is refused, while
    // "1.500" fits exactly.
    if (text[at] != '.' || at + 4 > text.size()) return false;
    for (std::size_t i = at + 1; i < at + 4; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    at += 4;
  }
  return true;
}

// Tells which decimal mark a cell gives evidence for, or 0 when it gives none. "12,50" answers
// with the comma and "1.234,5" does too, as its right-most mark; "1,500" and "1.500" fit both
// readings and answer 0.
char decimal_mark_of(std::string_view cell) {
  const std::string text = without_blanks(cell);
  const std::size_t comma = text.rfind(','), point = text.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) return comma > point ? ',' : '.';
  if (comma != std::string::npos) return comma_grouped(text) ? 0 : ',';
  if (point != std::string::npos && !point_grouped(text)) return '.';
  return 0;
}

std::optional<std::string> usable_ticker(std::string_view text) {
  try {
    return normalize_ticker(text);
  } catch (const InvalidValueError&) {
    // Only InvalidValueError means an unusable ticker; any other exception passes on to the
    // caller.
    return std::nullopt;
  }
}

// normalized_ runs parallel to cells_, so an index into one is a column of the other and of each
// data row.
HeaderIndex::HeaderIndex(std::vector<std::string> cells) : cells_(std::move(cells)) {
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    normalized_.push_back(normalized_header_name(cells_[i]));
    // When two columns share a normalised name the later one overwrites the earlier, so field
    // reads the right-most, whereas first_column finds the left-most.
    last_[normalized_.back()] = i;
  }
}

// The names are tried in the order given, so the preferred one goes first. A name that is not in
// the header, lies beyond a short row or points at an empty cell gives way to the next, and empty
// text means that none had a value.
std::string HeaderIndex::field(const std::vector<std::string>& row, const std::vector<std::string_view>& names) const {
  for (std::string_view name : names) {
    auto found = last_.find(normalized_header_name(name));
    if (found == last_.end() || found->second >= row.size()) continue;
    if (!row[found->second].empty()) return row[found->second];
  }
  return {};
}

std::string HeaderIndex::field(const std::vector<std::string>& row, std::initializer_list<std::string_view> names) const {
  return field(row, std::vector<std::string_view>(names));
}

std::optional<std::size_t> HeaderIndex::first_column(const std::vector<std::string_view>& names) const {
  std::vector<std::string> wanted;
  for (std::string_view name : names) wanted.push_back(normalized_header_name(name));
  // The outer loop runs over the columns, so the left-most match wins and the order of the names
  // has no influence.
  for (std::size_t i = 0; i < normalized_.size(); ++i) {
    if (std::find(wanted.begin(), wanted.end(), normalized_[i]) != wanted.end()) return i;
  }
  return std::nullopt;
}

std::string cell_at(const std::vector<std::string>& row, std::optional<std::size_t> column) {
  // An absent column and a row shorter than the header look the same to the caller: empty text.
  if (!column || *column >= row.size()) return {};
  return row[*column];
}

std::optional<OptionContract> option_metadata(std::string_view raw) {
  const std::string text = option_text(raw);
  // No contract text is anywhere near this long; a longer cell (a product
  // name, a pasted paragraph) is not handed to the pattern matcher, whose
  // recursion grows with the text.
  if (text.empty() || text.size() > MAX_OPTION_TEXT) return std::nullopt;
  // The patterns accept upper case and single blanks only, which option_text has ensured. They are
  // static so that each is compiled once. This one reads "ABC 21MAR25 150 C", and the next reads
  // "ABC C 21MAR25 150".
  static const std::regex type_last(R"(^([A-Z][A-Z0-9.\-]*) ([0-9]{2})([A-Z]{3})([0-9]{2}) ([0-9]+(?:[.,][0-9]+)?) ([CP])$)");
  static const std::regex type_first(R"(^([A-Z][A-Z0-9.\-]*) ([CP]) ([0-9]{2})([A-Z]{3})([0-9]{2}) ([0-9]+(?:[.,][0-9]+)?)$)");
  static const std::regex occ(R"(^([A-Z][A-Z0-9.\-]{0,5}) ?([0-9]{2})([0-9]{2})([0-9]{2})([CP])([0-9]{8})$)");
  std::smatch m;
  if (std::regex_match(text, m, type_last)) {
    // The dereference holds because broker_decimal returns nothing only for a blank cell, and this
    // group has at least one digit.
    return finished(m[1], m[6], *broker_decimal(m[5].str()), ddmmmyy(m[2], m[3], m[4]));
  }
  if (std::regex_match(text, m, type_first)) {
    return finished(m[1], m[2], *broker_decimal(m[6].str()), ddmmmyy(m[3], m[4], m[5]));
  }
  if (std::regex_match(text, m, occ)) {
    // The eight digits count thousandths: in "ABC 250321C00150000" they are 150000, which gives a
    // strike of 150. Here the date runs year, month, day, unlike in the other two patterns.
    const Decimal strike = Decimal::parse(m[6].str()) / Decimal(1000);
    return finished(m[1], m[5], strike.trimmed(),
                    day_text(2000 + std::stoi(m[2]), static_cast<unsigned>(std::stoi(m[3])),
                             static_cast<unsigned>(std::stoi(m[4]))));
  }
  return std::nullopt;
}

// A null pointer, an entry that is no object and a ticker that cannot be normalised all lead to no
// mapping rather than an error. The keys are taken over unchanged.
std::map<std::string, std::string> confirmed_tickers(const JsonObject* enrichments) {
  std::map<std::string, std::string> out;
  if (!enrichments) return out;
  for (const auto& entry : *enrichments) {
    if (!entry.value().is_object()) continue;
    std::optional<std::string> ticker = usable_ticker(row_cell(entry.value().get_object(), "ticker"));
    if (ticker) out[std::string(entry.key())] = *ticker;
  }
  return out;
}

std::string one_currency(const std::vector<std::string>& codes) {
  // The set removes duplicates and sorts, so the result does not depend on the order of the rows:
  // "USD", "eur", "EUR" gives "EUR/USD". Blank codes are dropped, and if nothing else is left the
  // result is empty.
  std::set<std::string> distinct;
  for (const auto& code : codes) {
    std::string text(trim_view(code));
    // "GBp" and "GBx" are pence, which upper-casing would turn into pounds.
    if (text == "GBp" || text == "GBx") text = "GBX";
    text = ascii_upper(text);
    if (!text.empty()) distinct.insert(std::move(text));
  }
  std::string out;
  for (const auto& code : distinct) {
    if (!out.empty()) out += "/";
    out += code;
  }
  return out;
}

JsonObject ticker_hint(std::optional<std::string> suggested, std::string message, std::string product,
                       std::string isin) {
  JsonObject hint;
  // With no suggestion the key is still written, as null, so a reader of the hint finds the same
  // keys each time.
  hint["suggested"] = suggested ? Json(*suggested) : Json(nullptr);
  hint["product"] = std::move(product);
  hint["isin"] = std::move(isin);
  hint["message"] = std::move(message);
  // The hint sits under its column name, which is how template_row looks it up in a leg's hints.
  return JsonObject{{"ticker", std::move(hint)}};
}

std::string holding_text(const Decimal& held) { return held.trimmed().to_string(); }

JsonObject fraction_hint(std::string_view broker, const Decimal& held, std::string_view source) {
  const std::string net = holding_text(held);
  JsonObject hint;
  hint["net"] = net;
  // The absolute value is compared, so a short position of -0.5 also gets the message for less
  // than one share.
  hint["message"] = held.abs() < Decimal(1) ? fraction_below_one_message(broker, net, source)
                                            : fraction_message(broker, net, source);
  return JsonObject{{"shares", std::move(hint)}};
}

Decimal whole_part(const Decimal& value) {
  try {
    // Cuts the fraction instead of rounding to the nearest number, so 12.7 becomes 12 and no share
    // is counted that is not fully held.
    return value.round_places(0, Rounding::down);
  } catch (const ArithmeticError&) {
    // Beyond 28 digits a value holds no fraction to cut; the row refuses it
    // as no whole number it can count.
    return value;
  }
}

JsonObject needs_row(const JsonObject& prefilled, const std::vector<std::string>& missing, const JsonObject& hints,
                     std::string_view isin, const JsonObject& currencies) {
  JsonObject row = prefilled;
  JsonArray fields;
  for (const auto& field : missing) fields.emplace_back(field);
  row[MISSING_FIELDS_KEY] = std::move(fields);
  // Stores the untouched columns next to the row, without the extra keys added here. The list of
  // missing fields is written even when empty, while hints, ISIN and currencies appear only when
  // they hold something.
  row[PREFILLED_KEY] = prefilled;
  if (!hints.empty()) row[HINTS_KEY] = hints;
  if (!isin.empty()) row[ISIN_KEY] = isin;
  if (!currencies.empty()) row[CURRENCY_KEY] = currencies;
  return row;
}

JsonObject option_needs_row(const Decimal& premium, const Decimal& contracts, const std::optional<Decimal>& fees,
                            const JsonObject& hints, std::string_view isin, std::string_view currency,
                            std::string_view fee_currency) {
  // For an option whose contract could not be read: the four contract columns stay blank and are
  // listed as missing, and the stock columns are "0" because no shares belong to the row.
  JsonObject prefilled{{"ticker", ""},
                       {"shares", "0"},
                       {"raw_basis", "0"},
                       {"share_fees", "0"},
                       {"option_type", ""},
                       {"strike", ""},
                       {"premium", amount_text(premium)},
                       {"contracts", contracts.to_string()},
                       {"expiry", ""},
                       {"option_fees", optional_amount_text(fees)}};
  std::vector<std::string> missing = {"ticker", "option_type", "strike", "expiry"};
  // A premium of zero or less keeps its text in the row but is still listed, so the user is asked
  // to confirm or replace it.
  if (premium.sign() <= 0) missing.emplace_back("premium");
  if (!fees) missing.emplace_back("option_fees");
  return needs_row(prefilled, missing, hints, isin,
                   currency_fields({{"premium", currency}, {"option_fees", fee_currency}}));
}

JsonObject currency_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> codes) {
  JsonObject out;
  for (const auto& [column, code] : codes) {
    // Leaving out empty codes lets callers test the whole object for emptiness before they attach
    // it.
    if (!code.empty()) out[column] = code;
  }
  return out;
}

ReaderRow template_row(const StockLeg* stock, const OptionLeg* option, std::int64_t fallback_row) {
  // Either leg may be null. Without a stock its amounts are "0"; without an option its columns are
  // blank except for the fees, which are "0". The blocks further down then blank and list whatever
  // a leg marks as unknown.
  JsonObject row;
  // A holding without a usable ticker stays blank even beside a call: the
  // user names it, and the call's ticker is no proof of what the export holds.
  row["ticker"] = stock ? stock->ticker : option ? option->ticker : std::string();
  row["shares"] = stock ? stock->shares.to_string() : "0";
  row["raw_basis"] = stock ? amount_text(stock->basis) : "0";
  row["share_fees"] = stock ? optional_amount_text(stock->fees) : "0";
  row["option_type"] = option ? option->option_type : "";
  row["strike"] = option ? amount_text(option->strike) : "";
  row["premium"] = option ? amount_text(option->premium) : "";
  row["contracts"] = option ? option->contracts.to_string() : "";
  row["expiry"] = option ? option->expiry : "";
  row["option_fees"] = option ? optional_amount_text(option->fees) : "0";

  std::vector<std::string> missing;
  JsonObject hints;
  // Reads stock without a check, so it may be called only inside the branches that have tested
  // stock.
  auto keep_hint = [&](std::string_view column) {
    if (const Json* hint = stock->hints.if_contains(column)) hints[column] = *hint;
  };
  if (stock && stock->ticker.empty()) {
    missing.emplace_back("ticker");
    keep_hint("ticker");
  }
  // When held is set the share count is withheld and asked for, even though shares was written
  // above; fraction_hint builds a hint for this column.
  if (stock && stock->held) {
    row["shares"] = "";
    missing.emplace_back("shares");
    keep_hint("shares");
  }
  if (stock && !stock->basis_known) {
    row["raw_basis"] = "";
    missing.emplace_back("raw_basis");
    keep_hint("raw_basis");
  }
  // No blanking is needed here, because optional_amount_text has already written empty text for
  // unknown fees.
  if (stock && !stock->fees) {
    missing.emplace_back("share_fees");
    keep_hint("share_fees");
  }
  if (option && !option->contracts_known) {
    row["contracts"] = "";
    missing.emplace_back("contracts");
    if (const Json* hint = option->hints.if_contains("contracts")) hints["contracts"] = *hint;
  }
  if (option && !option->premium_known) {
    row["premium"] = "";
    missing.emplace_back("premium");
    if (const Json* hint = option->hints.if_contains("premium")) hints["premium"] = *hint;
  }
  if (option && !option->fees) missing.emplace_back("option_fees");
  if (!missing.empty()) {
    // The copy must be taken after the unknown columns are blanked and before the extra keys go
    // in, so that it holds the template columns alone. A row with nothing missing gets none of
    // these keys.
    JsonObject prefilled = row;
    JsonArray fields;
    for (const auto& field : missing) fields.emplace_back(field);
    row[MISSING_FIELDS_KEY] = std::move(fields);
    row[PREFILLED_KEY] = std::move(prefilled);
    if (!hints.empty()) row[HINTS_KEY] = std::move(hints);
  }
  // The stock's ISIN wins, and the option's fills in when the stock has none. The expression
  // yields a temporary string, which the const reference keeps alive to the end of the function.
  const std::string& isin = stock && !stock->isin.empty() ? stock->isin : option ? option->isin : std::string();
  if (!isin.empty()) row[ISIN_KEY] = isin;
  JsonObject currencies = currency_fields({{"raw_basis", stock ? std::string_view(stock->currency) : ""},
                                           {"share_fees", stock ? std::string_view(stock->fee_currency) : ""},
                                           {"premium", option ? std::string_view(option->currency) : ""},
                                           {"option_fees", option ? std::string_view(option->fee_currency) : ""}});
  if (!currencies.empty()) row[CURRENCY_KEY] = std::move(currencies);
  // A pair takes the row number of its stock, which decides its place when paired_rows sorts.
  const std::int64_t row_number = stock ? stock->row_number : option ? option->row_number : fallback_row;
  return {row_number, std::move(row)};
}

// Each holding takes at most one call from its group, both sides in row order, whatever the number
// of shares or contracts. With stocks in rows 2 and 5 and calls in rows 3, 4 and 9 of one group,
// the pairs are 2 with 3 and 5 with 4, and call 9 gets a row of its own. Puts are never paired.
std::vector<ReaderRow> paired_rows(const std::vector<StockLeg>& stocks, const std::vector<OptionLeg>& options,
                                   std::vector<ReaderRow> needs) {
  auto by_row = [](const auto* a, const auto* b) { return a->row_number < b->row_number; };
  // The groups hold pointers into stocks and options, which stay unchanged throughout the call.
  std::map<std::string, std::vector<const StockLeg*>> stock_groups;
  std::map<std::string, std::vector<const OptionLeg*>> option_groups;
  for (const StockLeg& stock : stocks) {
    std::string key = stock.pair_key;
    // Holdings without a key or ticker are grouped by row number, so two of them do not end up
    // together under an empty name. A pair_key comes first, which lets a holding with a blank
    // ticker still meet its call.
    if (key.empty()) key = stock.ticker.empty() ? "?" + std::to_string(stock.row_number) : stock.ticker;
    stock_groups[key].push_back(&stock);
  }
  for (const OptionLeg& option : options) option_groups[option.ticker].push_back(&option);
  std::set<std::string> keys;
  for (const auto& group : stock_groups) keys.insert(group.first);
  for (const auto& group : option_groups) keys.insert(group.first);

  std::vector<ReaderRow> out = std::move(needs);
  for (const std::string& key : keys) {
    // Indexing creates an empty group for a key known on one side only. That is harmless because
    // the loop walks the separate key set, not the maps.
    std::vector<const StockLeg*> held = stock_groups[key];
    std::vector<const OptionLeg*> legs = option_groups[key];
    std::stable_sort(held.begin(), held.end(), by_row);
    std::stable_sort(legs.begin(), legs.end(), by_row);
    std::vector<bool> paired(legs.size(), false);
    for (const StockLeg* stock : held) {
      const OptionLeg* call = nullptr;
      for (std::size_t i = 0; i < legs.size(); ++i) {
        if (!paired[i] && legs[i]->option_type == "call") {
          paired[i] = true;
          call = legs[i];
          break;
        }
      }
      out.push_back(template_row(stock, call, stock->row_number));
    }
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (!paired[i]) out.push_back(template_row(nullptr, legs[i], legs[i]->row_number));
    }
  }
  // Puts the rows back in file order after grouping by key. The sort is stable, so among equal row
  // numbers those from needs come first.
  std::stable_sort(out.begin(), out.end(), [](const ReaderRow& a, const ReaderRow& b) { return a.first < b.first; });
  return out;
}

}  // namespace marrowkit::imports
