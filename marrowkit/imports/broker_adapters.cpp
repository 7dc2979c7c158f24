#include "marrowkit/imports/broker_adapters.h"

#include <algorithm>
#include <functional>
#include <map>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/broker_files.h"
#include "marrowkit/imports/messages.h"

namespace marrowkit::imports {

namespace {

using Names = std::vector<std::string_view>;

// ------------------------------------------------------------ header names

const Names DEGIRO_PRODUCT = {"Product", "Produkt"};
const Names DEGIRO_ISIN = {"ISIN"};
const Names DEGIRO_QUANTITY = {"Quantity", "Aantal", "Anzahl"};
const Names DEGIRO_PRICE = {"Price", "Koers", "Kurs"};
const Names DEGIRO_FEES = {"Transaction and/or third party fees", "Fees", "Transactiekosten",
                           "Transaktionsgebühren"};
// A fee column is also found under a longer header that begins with one of
// these (DEGIRO writes "Transactiekosten en/of kosten van derden").
const Names DEGIRO_FEE_PREFIXES = {"Transaction and/or third party fees", "Transactiekosten",
                                   "Transaktionsgebühren"};

const Names T212_ACTION = {"Action"};
const Names T212_ISIN = {"ISIN"};
const Names T212_TICKER = {"Ticker"};
const Names T212_NAME = {"Name"};
const Names T212_QUANTITY = {"No. of shares"};
const Names T212_PRICE = {"Price / share"};
const Names T212_CONVERSION_FEE = {"Currency conversion fee"};
const Names T212_STAMP_DUTY = {"Stamp duty reserve tax"};
const Names T212_PRICE_CURRENCY = {"Currency (Price / share)"};
const Names T212_CONVERSION_FEE_CURRENCY = {"Currency (Currency conversion fee)"};
const Names T212_STAMP_DUTY_CURRENCY = {"Currency (Stamp duty reserve tax)"};

const Names TR_DATE = {"Date", "Datum"};
const Names TR_TYPE = {"Type", "Typ"};
const Names TR_VALUE = {"Value", "Wert", "Betrag"};
const Names TR_FEE = {"Fee", "Gebühr", "Gebuehr"};
const Names TR_NOTE = {"Note", "Notiz", "Beschreibung"};
const Names TR_ISIN = {"ISIN"};
const Names TR_SHARES = {"Shares", "Anteile", "Stück", "Stueck"};
const Names TR_ORDER_TYPES = {"trade", "savings plan", "saving plan", "sparplan", "handel", "kauf", "verkauf"};
const Names TR_NOTE_PREFIXES = {"buy trade ", "sell trade ", "savings plan ", "saving plan ",
                                "kauf ",      "verkauf ",    "sparplan "};

const Names IBKR_ASSET_CLASS = {"Asset Category", "AssetClass"};
const Names IBKR_SYMBOL = {"Symbol"};
const Names IBKR_DESCRIPTION = {"Description"};
const Names IBKR_ISIN = {"ISIN"};
const Names IBKR_QUANTITY = {"Quantity"};
const Names IBKR_COST = {"Cost Price", "CostPrice", "OpenPrice"};
const Names IBKR_COMMISSION = {"IBCommission", "Commission"};
const Names IBKR_CURRENCY = {"Currency", "CurrencyPrimary"};
const Names IBKR_COMMISSION_CURRENCY = {"IBCommissionCurrency", "CommissionCurrency"};

bool has_one_of(const std::vector<std::string>& cells, const Names& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::find(cells.begin(), cells.end(), normalized_header_name(name)) != cells.end();
  });
}

// ------------------------------------------------------------ reading

char separator_of(const std::string& delimiter, char fallback) {
  return delimiter.empty() ? fallback : delimiter.front();
}

bool blank_record(const CsvRecord& record) {
  return std::all_of(record.cells.begin(), record.cells.end(),
                     [](const std::string& cell) { return trim_view(cell).empty(); });
}

// The header (the first record that is not blank) and each later record that
// is not blank, numbered from 2. Records are handed over one at a time, so a
// large export is never held a second time.
HeaderIndex each_row(std::string_view text, char separator,
                     const std::function<void(const HeaderIndex&, std::int64_t, const std::vector<std::string>&)>& row) {
  HeaderIndex header;
  bool have_header = false;
  std::int64_t number = 1;
  for_each_csv_record(text, separator, [&](CsvRecord& record) {
    if (blank_record(record)) return true;
    if (!have_header) {
      header = HeaderIndex(std::move(record.cells));
      have_header = true;
      return true;
    }
    row(header, ++number, record.cells);
    return true;
  });
  return header;
}

std::size_t count_of(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// Cells under the left-most header of a column's names, the column found
// once per export.
class Columns {
 public:
  std::string cell(const HeaderIndex& header, const std::vector<std::string>& cells, const Names& names) {
    auto found = found_.find(&names);
    if (found == found_.end()) found = found_.emplace(&names, header.first_column(names)).first;
    return cell_at(cells, found->second);
  }

 private:
  std::map<const Names*, std::optional<std::size_t>> found_;
};

std::string lower_trimmed(std::string_view text) { return ascii_lower(trim_view(text)); }

Decimal average(const Decimal& total, const Decimal& quantity) {
  return quantity.sign() > 0 ? total / quantity : Decimal(0);
}

std::string confirmed_for(const std::map<std::string, std::string>& confirmed, std::int64_t row_number) {
  auto found = confirmed.find(std::to_string(row_number));
  return found == confirmed.end() ? std::string() : found->second;
}

void merge_into(JsonObject& hints, const JsonObject& more) {
  for (const auto& entry : more) hints[entry.key()] = entry.value();
}

// Groups in order of first appearance.
template <class Group>
class Groups {
 public:
  Group& at(const std::string& key, std::int64_t row_number) {
    auto found = index_.find(key);
    if (found != index_.end()) return groups_[found->second];
    index_.emplace(key, groups_.size());
    groups_.emplace_back();
    groups_.back().row_number = row_number;
    return groups_.back();
  }
  std::vector<Group>& all() { return groups_; }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<Group> groups_;
};

// The ten columns of a holding that asks for its share count.
JsonObject fractional_prefill(std::string ticker, const Decimal& basis, std::string share_fees) {
  return JsonObject{{"ticker", std::move(ticker)}, {"shares", ""},      {"raw_basis", decimal_text(basis)},
                    {"share_fees", std::move(share_fees)}, {"option_type", ""}, {"strike", ""},
                    {"premium", ""},          {"contracts", ""},   {"expiry", ""},
                    {"option_fees", ""}};
}

// ------------------------------------------------------------ IBKR

struct IbkrLegs {
  std::vector<StockLeg> stocks;
  std::vector<OptionLeg> options;
  std::vector<ReaderRow> needs;
};

void read_ibkr_record(const HeaderIndex& header, std::int64_t row_number, const std::vector<std::string>& cells,
                      bool thousands, const std::map<std::string, std::string>& confirmed, IbkrLegs& legs) {
  const std::string asset = ascii_upper(header.field(cells, IBKR_ASSET_CLASS));
  const std::string symbol = trim(header.field(cells, IBKR_SYMBOL));
  const std::string description = trim(header.field(cells, IBKR_DESCRIPTION));
  const std::string isin = trim(header.field(cells, IBKR_ISIN));
  const Decimal quantity = broker_decimal(header.field(cells, IBKR_QUANTITY), thousands).value_or(0);
  const std::optional<Decimal> cost = broker_decimal(header.field(cells, IBKR_COST), thousands);
  std::optional<Decimal> fees = broker_decimal(header.field(cells, IBKR_COMMISSION), thousands);
  if (fees) fees = fees->abs();
  const std::string currency = one_currency({header.field(cells, IBKR_CURRENCY)});
  std::string fee_currency = one_currency({header.field(cells, IBKR_COMMISSION_CURRENCY)});
  if (fee_currency.empty()) fee_currency = currency;

  if (asset.find("OPT") != std::string::npos) {  // "OPT" and "OPTION"
    if (quantity.sign() >= 0) return;            // long options are not part of the wheel
    std::optional<OptionContract> contract = option_metadata(symbol);
    if (!contract) contract = option_metadata(description);
    const Decimal contracts = whole_part(quantity.abs());
    const Decimal premium = cost ? cost->abs() : Decimal(0);
    if (!contract) {
      std::string label = symbol;
      if (!description.empty()) label += (label.empty() ? "" : " / ") + description;
      if (label.empty()) label = "(blank)";
      legs.needs.emplace_back(
          row_number, option_needs_row(premium, contracts, fees,
                                       ticker_hint(std::nullopt, ibkr_option_unreadable_message(label), label, isin),
                                       isin, currency, fee_currency));
      return;
    }
    legs.options.push_back(OptionLeg{row_number, contract->ticker, contract->option_type, contract->strike,
                                     contract->expiry, contracts, premium, fees, isin, currency, fee_currency});
    return;
  }
  if (asset.find("STK") != std::string::npos || asset.find("STOCK") != std::string::npos) {
    if (quantity.sign() <= 0 || !cost || cost->sign() <= 0) return;
    const std::string symbol_text = symbol.empty() ? description : symbol;
    StockLeg stock{row_number, "", whole_part(quantity), cost->abs(), fees, isin, {}, "", currency, fee_currency,
                   std::nullopt};
    if (!quantity.is_integer()) {
      stock.held = quantity;
      stock.hints = fraction_hint("IBKR", quantity, "\"" + symbol_text + "\"");
    }
    if (std::optional<std::string> ticker = usable_ticker(symbol_text)) {
      stock.ticker = *ticker;
    } else {
      merge_into(stock.hints,
                 ticker_hint(std::nullopt, ibkr_symbol_unusable_message(symbol_text), symbol_text, isin));
      stock.pair_key = confirmed_for(confirmed, row_number);
    }
    legs.stocks.push_back(std::move(stock));
  }
  // Cash, forex, bonds and other classes are not part of the wheel.
}

bool is_cell(const std::vector<std::string>& cells, std::size_t i, std::string_view text) {
  return i < cells.size() && trim_view(cells[i]) == text;
}

// ------------------------------------------------------------ DEGIRO

struct DegiroGroup {
  std::int64_t row_number = 0;
  std::string product;
  std::string isin;
  Decimal net;
  Decimal bought, bought_value, sold, sold_value;
  bool every_fee = true;
  Decimal fees;
  std::vector<std::string> price_currencies, fee_currencies;
};

bool degiro_fee_name(std::string_view normalized) {
  return std::any_of(DEGIRO_FEE_PREFIXES.begin(), DEGIRO_FEE_PREFIXES.end(), [&](std::string_view prefix) {
    return normalized.starts_with(normalized_header_name(prefix));
  });
}

// The currency column right after an amount's column: the next header cell,
// when it exists and is blank.
std::optional<std::size_t> degiro_currency_index(const HeaderIndex& header, const Names& names, bool fees) {
  const auto& cells = header.cells();
  std::vector<std::string> wanted;
  for (std::string_view name : names) wanted.push_back(normalized_header_name(name));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string name = normalized_header_name(cells[i]);
    const bool match = std::find(wanted.begin(), wanted.end(), name) != wanted.end() || (fees && degiro_fee_name(name));
    if (!match) continue;
    if (i + 1 < cells.size() && trim_view(cells[i + 1]).empty()) return i + 1;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string degiro_fee_cell(const HeaderIndex& header, const std::vector<std::string>& cells) {
  std::string fee = header.field(cells, DEGIRO_FEES);
  if (!fee.empty()) return fee;
  const auto& names = header.cells();
  for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) {
    if (degiro_fee_name(normalized_header_name(names[i])) && !cells[i].empty()) return cells[i];
  }
  return {};
}

JsonObject degiro_ticker_hint(const std::string& product, const std::string& isin,
                              const std::optional<std::string>& guess) {
  const std::string source = degiro_source(product, isin);
  return ticker_hint(guess, guess ? degiro_ticker_guess_message(source, *guess) : degiro_ticker_none_message(source),
                     product, isin);
}

// ------------------------------------------------------------ Trading 212

struct T212Group {
  std::int64_t row_number = 0;
  std::string isin, name, raw_ticker;
  Decimal net, bought, bought_value, fees;
  std::vector<std::string> price_currencies, fee_currencies;
};

// ------------------------------------------------------------ Trade Republic

struct TRGroup {
  std::int64_t row_number = 0;
  std::string isin, name;
  Decimal net, bought, cost, fees;
};

std::string trade_republic_name(std::string_view note) {
  std::string name = trim(note);
  const std::string lower = ascii_lower(name);
  for (std::string_view prefix : TR_NOTE_PREFIXES) {
    if (lower.starts_with(prefix)) {
      name = trim(std::string_view(name).substr(prefix.size()));
      break;
    }
  }
  return name;
}

}  // namespace

// ------------------------------------------------------------ header tests

bool degiro_header(const std::vector<std::string>& cells) {
  return has_one_of(cells, DEGIRO_PRODUCT) && has_one_of(cells, DEGIRO_ISIN) && has_one_of(cells, DEGIRO_QUANTITY);
}

bool trading212_header(const std::vector<std::string>& cells) {
  return has_one_of(cells, T212_ACTION) && has_one_of(cells, T212_ISIN) && has_one_of(cells, T212_TICKER) &&
         has_one_of(cells, T212_QUANTITY);
}

bool trade_republic_header(const std::vector<std::string>& cells) {
  return has_one_of(cells, TR_DATE) && has_one_of(cells, TR_TYPE) && has_one_of(cells, TR_ISIN) &&
         has_one_of(cells, TR_SHARES);
}

std::optional<std::string> degiro_ticker_guess(std::string_view product) {
  const std::string_view text = trim_view(product);
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  if (end == 0) return std::nullopt;
  return usable_ticker(text.substr(0, end));
}

// ------------------------------------------------------------ readers

std::vector<ReaderRow> IBKRActivityAdapter::rows(std::string_view csv_text, const JsonObject* enrichments) const {
  const char separator = separator_of(delimiter, ',');
  const bool thousands = separator == ',';
  const auto confirmed = confirmed_tickers(enrichments);
  IbkrLegs legs;
  // An Activity statement: "Open Positions" sections, each with its header.
  bool statement = false;
  std::optional<HeaderIndex> section;
  std::int64_t number = 0;
  for_each_csv_record(csv_text, separator, [&](CsvRecord& record) {
    ++number;
    const auto& cells = record.cells;
    if (cells.size() < 3 || !is_cell(cells, 0, "Open Positions")) return true;
    if (is_cell(cells, 1, "Header")) {
      section = HeaderIndex(std::vector<std::string>(cells.begin() + 2, cells.end()));
    } else if (is_cell(cells, 1, "Data") && section) {
      statement = true;
      read_ibkr_record(*section, number, std::vector<std::string>(cells.begin() + 2, cells.end()), thousands,
                       confirmed, legs);
    }
    return true;
  });
  if (!statement) {
    // A Flex query: one header line and its rows.
    each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number, const auto& cells) {
      read_ibkr_record(header, row_number, cells, thousands, confirmed, legs);
    });
  }
  return paired_rows(legs.stocks, legs.options, std::move(legs.needs));
}

std::vector<ReaderRow> DEGIROTransactionsAdapter::rows(std::string_view csv_text, const JsonObject* enrichments) const {
  const std::string line = first_non_blank_line(csv_text);
  const char separator = separator_of(delimiter, count_of(line, ';') > count_of(line, ',') ? ';' : ',');
  const auto confirmed = confirmed_tickers(enrichments);
  Groups<DegiroGroup> groups;
  std::optional<std::size_t> price_currency, fee_currency;
  bool columns_found = false;
  each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number, const auto& cells) {
    if (!columns_found) {
      price_currency = degiro_currency_index(header, DEGIRO_PRICE, false);
      fee_currency = degiro_currency_index(header, DEGIRO_FEES, true);
      columns_found = true;
    }
    const std::string product = trim(header.field(cells, DEGIRO_PRODUCT));
    DegiroGroup& group = groups.at(product, row_number);
    group.product = product;
    if (group.isin.empty()) group.isin = trim(header.field(cells, DEGIRO_ISIN));
    const Decimal quantity = broker_decimal(header.field(cells, DEGIRO_QUANTITY)).value_or(0);
    const Decimal price = broker_decimal(header.field(cells, DEGIRO_PRICE)).value_or(0);
    group.net += quantity;
    if (quantity.sign() > 0) {
      group.bought += quantity;
      group.bought_value += quantity * price;
    } else if (quantity.sign() < 0) {
      group.sold += quantity.abs();
      group.sold_value += quantity.abs() * price;
    }
    const std::optional<Decimal> fee = broker_decimal(degiro_fee_cell(header, cells));
    if (fee) {
      group.fees += fee->abs();
      if (!fee->is_zero()) group.fee_currencies.push_back(cell_at(cells, fee_currency));
    } else {
      group.every_fee = false;
    }
    group.price_currencies.push_back(cell_at(cells, price_currency));
  });

  std::vector<StockLeg> stocks;
  std::vector<OptionLeg> options;
  std::vector<ReaderRow> needs;
  for (DegiroGroup& group : groups.all()) {
    if (group.net.is_zero()) continue;  // a closed position
    const std::optional<Decimal> fees = group.every_fee ? std::optional<Decimal>(group.fees) : std::nullopt;
    const std::string currency = one_currency(group.price_currencies);
    const std::string fee_currency_code = one_currency(group.fee_currencies);
    const std::optional<OptionContract> contract = option_metadata(group.product);
    const bool option = contract || ascii_upper(group.product).find("OPTION") != std::string::npos ||
                        ascii_upper(group.isin).starts_with("OPT");
    if (option) {
      if (group.net.sign() >= 0) continue;  // only a net-short option is a wheel leg
      const Decimal premium = average(group.sold_value, group.sold);
      const Decimal contracts = whole_part(group.net.abs());
      if (!contract) {
        const std::string source = degiro_source(group.product, group.isin);
        needs.emplace_back(group.row_number,
                           option_needs_row(premium, contracts, fees,
                                            ticker_hint(std::nullopt, degiro_option_unreadable_message(source),
                                                        group.product, group.isin),
                                            group.isin, currency, fee_currency_code));
        continue;
      }
      options.push_back(OptionLeg{group.row_number, contract->ticker, contract->option_type, contract->strike,
                                  contract->expiry, contracts, premium, fees, group.isin, currency,
                                  fee_currency_code});
      continue;
    }
    if (group.net.sign() <= 0) continue;
    const std::optional<std::string> guess = degiro_ticker_guess(group.product);
    StockLeg stock{group.row_number, "", whole_part(group.net), average(group.bought_value, group.bought), fees,
                   group.isin, degiro_ticker_hint(group.product, group.isin, guess), "", currency,
                   fee_currency_code, std::nullopt};
    if (!group.net.is_integer()) {
      stock.held = group.net;
      merge_into(stock.hints, fraction_hint("DEGIRO", group.net, "\"" + group.product + "\""));
    }
    stock.pair_key = confirmed_for(confirmed, group.row_number);
    if (stock.pair_key.empty() && guess) stock.pair_key = *guess;
    stocks.push_back(std::move(stock));
  }
  return paired_rows(stocks, options, std::move(needs));
}

std::vector<ReaderRow> Trading212Adapter::rows(std::string_view csv_text, const JsonObject* enrichments) const {
  const char separator = separator_of(delimiter, ',');
  const bool thousands = separator == ',';
  const auto confirmed = confirmed_tickers(enrichments);
  Groups<T212Group> groups;
  Columns columns;
  bool fees_known = false;
  const HeaderIndex header = each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number,
                                                               const auto& cells) {
    if (row_number == 2) fees_known = header.has_any(T212_CONVERSION_FEE) || header.has_any(T212_STAMP_DUTY);
    auto cell = [&](const Names& names) { return columns.cell(header, cells, names); };
    const std::string action = lower_trimmed(cell(T212_ACTION));
    const bool buy = action.ends_with(" buy");
    if (!buy && !action.ends_with(" sell")) return;
    const std::string isin = trim(cell(T212_ISIN));
    const std::string ticker = ascii_upper(trim_view(cell(T212_TICKER)));
    const std::string name = trim(cell(T212_NAME));
    const std::string key = !isin.empty() ? "isin:" + isin : !ticker.empty() ? "ticker:" + ticker : "name:" + name;
    T212Group& group = groups.at(key, row_number);
    if (group.row_number == row_number) {
      group.isin = isin;
      group.name = name;
    }
    if (group.raw_ticker.empty()) group.raw_ticker = trim(cell(T212_TICKER));
    const Decimal quantity = broker_decimal(cell(T212_QUANTITY), thousands).value_or(0);
    const Decimal price = broker_decimal(cell(T212_PRICE), thousands).value_or(0);
    if (!buy) {
      group.net -= quantity;
      return;
    }
    group.net += quantity;
    group.bought += quantity;
    group.bought_value += quantity * price;
    group.price_currencies.push_back(cell(T212_PRICE_CURRENCY));
    if (!fees_known) return;
    for (const auto& [fee_names, currency_names] :
         {std::pair{&T212_CONVERSION_FEE, &T212_CONVERSION_FEE_CURRENCY},
          std::pair{&T212_STAMP_DUTY, &T212_STAMP_DUTY_CURRENCY}}) {
      const std::optional<Decimal> fee = broker_decimal(cell(*fee_names), thousands);
      if (!fee || fee->is_zero()) continue;
      group.fees += fee->abs();
      group.fee_currencies.push_back(cell(*currency_names));
    }
  });
  fees_known = header.has_any(T212_CONVERSION_FEE) || header.has_any(T212_STAMP_DUTY);

  std::vector<StockLeg> stocks;
  std::vector<ReaderRow> needs;
  for (T212Group& group : groups.all()) {
    if (group.net.sign() <= 0) continue;
    const Decimal basis = average(group.bought_value, group.bought);
    const std::optional<Decimal> fees = fees_known ? std::optional<Decimal>(group.fees) : std::nullopt;
    const std::string currency = one_currency(group.price_currencies);
    const std::string fee_currency = one_currency(group.fee_currencies);
    std::string ticker;
    JsonObject hints;
    if (std::optional<std::string> usable = usable_ticker(group.raw_ticker)) {
      ticker = *usable;
    } else {
      const std::string source = trading212_source(group.name, group.isin);
      hints = ticker_hint(std::nullopt,
                          group.raw_ticker.empty() ? trading212_ticker_blank_message(source)
                                                   : trading212_ticker_unusable_message(source, group.raw_ticker),
                          group.name, group.isin);
    }
    if (!group.net.is_integer()) {
      std::vector<std::string> missing = {"shares"};
      if (ticker.empty()) missing.emplace_back("ticker");
      if (!fees) missing.emplace_back("share_fees");
      const std::string net = holding_text(group.net);
      hints["shares"] = JsonObject{{"net", net}, {"message", trading212_fraction_message(net, group.name, group.isin)}};
      needs.emplace_back(group.row_number,
                         needs_row(fractional_prefill(ticker, basis, fees ? decimal_text(*fees) : ""), missing, hints,
                                   group.isin, currency_fields({{"raw_basis", currency}, {"share_fees", fee_currency}})));
      continue;
    }
    // whole_part writes 100.0000000 as 100.
    StockLeg stock{group.row_number, ticker, whole_part(group.net), basis, fees, group.isin, std::move(hints), "", currency,
                   fee_currency, std::nullopt};
    stock.pair_key = confirmed_for(confirmed, group.row_number);
    if (stock.pair_key.empty()) stock.pair_key = ticker;
    stocks.push_back(std::move(stock));
  }
  return paired_rows(stocks, {}, std::move(needs));
}

std::vector<ReaderRow> TradeRepublicAdapter::rows(std::string_view csv_text, const JsonObject* enrichments) const {
  const std::string line = first_non_blank_line(csv_text);
  const char separator = separator_of(delimiter, count_of(line, ';') >= count_of(line, ',') ? ';' : ',');
  const auto confirmed = confirmed_tickers(enrichments);
  Groups<TRGroup> groups;
  Columns columns;
  each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number, const auto& cells) {
    auto cell = [&](const Names& names) { return columns.cell(header, cells, names); };
    const std::string isin = trim(cell(TR_ISIN));
    const std::string type = lower_trimmed(cell(TR_TYPE));
    if (isin.empty() || std::none_of(TR_ORDER_TYPES.begin(), TR_ORDER_TYPES.end(),
                                     [&](std::string_view order) { return type.starts_with(order); })) {
      return;
    }
    TRGroup& group = groups.at(isin, row_number);
    group.isin = isin;
    const std::string note = cell(TR_NOTE);
    if (group.name.empty() && !trim_view(note).empty()) group.name = trade_republic_name(note);
    std::optional<Decimal> shares = trade_republic_decimal(cell(TR_SHARES));
    if (!shares || shares->is_zero()) return;
    const Decimal count = shares->abs();
    const std::optional<Decimal> value = trade_republic_decimal(cell(TR_VALUE));
    const std::string lower_note = lower_trimmed(note);
    const bool sale = value ? value->sign() > 0 : lower_note.starts_with("sell") || lower_note.starts_with("verkauf");
    if (sale) {
      group.net -= count;
      return;
    }
    group.net += count;
    group.bought += count;
    Decimal spent = value ? value->abs() : Decimal(0);
    if (header.has_any(TR_FEE)) {
      if (std::optional<Decimal> fee = trade_republic_decimal(cell(TR_FEE))) {
        spent -= fee->abs();
        group.fees += fee->abs();
      }
    }
    group.cost += spent;
  });

  std::vector<StockLeg> stocks;
  std::vector<ReaderRow> needs;
  for (TRGroup& group : groups.all()) {
    if (group.net.sign() <= 0) continue;
    const Decimal basis = average(group.cost, group.bought);
    const std::string source = trade_republic_source(group.name);
    JsonObject hints =
        ticker_hint(std::nullopt, trade_republic_ticker_message(source, group.isin), group.name, group.isin);
    if (!group.net.is_integer()) {
      const std::string net = holding_text(group.net);
      hints["shares"] = JsonObject{{"net", net}, {"message", trade_republic_fraction_message(net, source)}};
      needs.emplace_back(group.row_number, needs_row(fractional_prefill("", basis, decimal_text(group.fees)),
                                                     {"ticker", "shares"}, hints, group.isin, {}));
      continue;
    }
    StockLeg stock{group.row_number, "", whole_part(group.net), basis, group.fees, group.isin, std::move(hints), "", "", "",
                   std::nullopt};
    stock.pair_key = confirmed_for(confirmed, group.row_number);
    stocks.push_back(std::move(stock));
  }
  return paired_rows(stocks, {}, std::move(needs));
}

}  // namespace marrowkit::imports
