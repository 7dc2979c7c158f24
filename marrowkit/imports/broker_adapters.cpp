#include "marrowkit/imports/broker_adapters.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/broker_files.h"
#include "marrowkit/imports/messages.h"

namespace marrowkit { using namespace core; using namespace app; }

namespace marrowkit::imports {

namespace {

using Names = std::vector<std::string_view>;

// ------------------------------------------------------------ header names

// DEGIRO writes its transactions export in the language of the account:
// English, Dutch, German, French, Spanish, Italian, Portuguese, Czech,
// Polish, Swedish, Danish, Norwegian and Finnish headers are read.
const Names DEGIRO_PRODUCT = {"Product", "Produkt", "Produit", "Producto", "Prodotto", "Produto", "Tuote"};
const Names DEGIRO_ISIN = {"ISIN", "Code ISIN", "Kod ISIN"};
const Names DEGIRO_QUANTITY = {"Quantity", "Aantal",     "Anzahl", "Quantité", "Número", "Cantidad", "Quantità",
                               "Quantidade", "Počet", "Liczba", "Antal",    "Antall", "Määrä"};
const Names DEGIRO_PRICE = {"Price", "Koers", "Kurs", "Cours", "Precio", "Prezzo", "Preço", "Preços", "Cena", "Kurssi"};
const Names DEGIRO_FEES = {"Transaction and/or third party fees", "Fees", "Transactiekosten",
                           "Transaktionsgebühren", "Transaction costs", "Transaktionskosten"};
// A fee column is also found under a longer header that begins with one of
// these (DEGIRO writes "Transactiekosten en/of kosten van derden", older
// English layouts "Transaction and/or third…", and the layout that names
// its currency in the header "Transaction and/or third party fees EUR").
const Names DEGIRO_FEE_PREFIXES = {"Transaction and/or third", "Transactiekosten", "Transaktionsgebühren",
                                   "Transaction costs", "Transaktionskosten", "Frais de courtage",
                                   "Frais de transaction", "Costes de transacción", "Costi di transazione",
                                   "Commissioni di transazione", "Custos de transação", "Transakční",
                                   "Opłaty transakcyjne", "Transaktionsavgift", "Transaktionsomkostninger",
                                   "Transaksjonskostnader", "Transaktiokulut"};
// The currency conversion fee of an order in a foreign currency, charged
// beside the transaction fee: every language names it AutoFX.
constexpr std::string_view DEGIRO_AUTOFX = "autofx";
// The order's value and its total in the account currency, each written
// alone or followed by the account currency ("Value EUR", "Wert in EUR").
const Names DEGIRO_VALUES = {"Value", "Waarde", "Wert", "Montant", "Valor", "Valore", "Hodnota", "Wartość",
                             "Värde", "Værdi", "Verdi", "Arvo"};
const Names DEGIRO_TOTALS = {"Total", "Totaal", "Gesamt", "Totale", "Celkem", "Razem", "Totalt", "I alt",
                             "Yhteensä"};
// The order a fill belongs to: DEGIRO writes the order's fee on one of its
// fills and leaves the others' fee cells empty.
const Names DEGIRO_ORDER_ID = {"Order ID", "Order Id", "Order-ID", "Order-Id", "ID Ordre", "ID Orden", "ID Ordine",
                               "ID da Ordem", "ID objednávky", "Identyfikator zlecenia", "Ordre-ID", "Tilaustunnus"};

const Names T212_ACTION = {"Action"};
const Names T212_ISIN = {"ISIN"};
const Names T212_TICKER = {"Ticker"};
const Names T212_NAME = {"Name"};
const Names T212_QUANTITY = {"No. of shares"};
const Names T212_PRICE = {"Price / share"};
// Every fee column of the export, written "<name>" with its currency in
// "Currency (<name>)", or, in older exports, "<name> (GBP)" with the
// currency in the header.
const Names T212_FEES = {"Currency conversion fee", "Stamp duty reserve tax", "Stamp duty", "Transaction fee",
                         "Finra fee", "French transaction tax"};
const Names T212_PRICE_CURRENCY = {"Currency (Price / share)"};

const Names TR_DATE = {"Date", "Datum"};
const Names TR_TYPE = {"Type", "Typ"};
// English, German and Dutch exports.
const Names TR_VALUE = {"Value", "Wert", "Betrag", "Waarde", "Bedrag"};
const Names TR_FEE = {"Fee", "Fees", "Gebühr", "Gebühren", "Gebuehr", "Gebuehren", "Kosten", "Transactiekosten"};
const Names TR_NOTE = {"Note", "Notiz", "Beschreibung", "Notitie", "Omschrijving"};
const Names TR_ISIN = {"ISIN"};
const Names TR_SHARES = {"Shares", "Anteile", "Stück", "Stueck", "Aandelen", "Stuks"};
const Names TR_ORDER_TYPES = {"trade",   "savings plan", "saving plan", "sparplan", "handel",  "kauf",
                              "verkauf", "buy",          "sell",        "aankoop",  "verkoop", "spaarplan",
                              "beleggingsplan", "transactie", "koop"};
// Order types that are sales whatever the value cell says.
const Names TR_SALE_TYPES = {"sell", "verkauf", "verkoop"};
const Names TR_NOTE_PREFIXES = {"buy trade ", "sell trade ", "savings plan ", "saving plan ", "kauf ",
                                "verkauf ",   "sparplan ",   "aankoop ",      "verkoop ",     "spaarplan ",
                                "beleggingsplan "};

const Names IBKR_ASSET_CLASS = {"Asset Category", "AssetClass"};
const Names IBKR_SYMBOL = {"Symbol"};
const Names IBKR_DESCRIPTION = {"Description"};
const Names IBKR_ISIN = {"ISIN"};
const Names IBKR_QUANTITY = {"Quantity"};
// A Flex query may carry the cost as CostBasisPrice alone.
const Names IBKR_COST = {"Cost Price", "CostPrice", "OpenPrice", "CostBasisPrice"};
// One position with lot detail comes as its Summary row and its Lot rows:
// DataDiscriminator in Activity statements, LevelOfDetail in Flex queries.
const Names IBKR_LEVEL = {"DataDiscriminator", "LevelOfDetail"};
// Columns of a trades section, whose rows are no holdings.
const Names IBKR_TRADE_COLUMNS = {"TradeDate", "TradePrice", "Buy/Sell", "TradeID", "T. Price"};
// The section names an Activity statement gives its open positions.
const Names IBKR_POSITION_SECTIONS = {"Open Positions", "Long Open Positions", "Short Open Positions"};
const Names IBKR_COMMISSION = {"IBCommission", "Commission"};
const Names IBKR_CURRENCY = {"Currency", "CurrencyPrimary"};
const Names IBKR_COMMISSION_CURRENCY = {"IBCommissionCurrency", "CommissionCurrency"};
// Units of the underlying one contract stands for.
const Names IBKR_MULTIPLIER = {"Mult", "Multiplier"};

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
  int summaries = 0;  // rows marked as a position's summary
  int lots = 0;       // lot rows passed over
};

// Whether a section's header describes holdings: asset class, symbol and
// quantity, and none of a trade's columns.
bool positions_header(const HeaderIndex& header) {
  return header.has_any(IBKR_ASSET_CLASS) && header.has_any(IBKR_SYMBOL) && header.has_any(IBKR_QUANTITY) &&
         !header.has_any(IBKR_TRADE_COLUMNS);
}

std::optional<OptionContract> ibkr_option(std::string_view text);
std::optional<std::string> ibkr_ticker(std::string_view text);

void read_ibkr_record(const HeaderIndex& header, std::int64_t row_number, const std::vector<std::string>& cells,
                      bool thousands, const std::map<std::string, std::string>& confirmed, IbkrLegs& legs) {
  const std::string level = ascii_upper(trim(header.field(cells, IBKR_LEVEL)));
  if (!level.empty() && level != "SUMMARY") {  // a lot of a position its summary row counts
    ++legs.lots;
    return;
  }
  if (level == "SUMMARY") ++legs.summaries;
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
    std::optional<OptionContract> contract = ibkr_option(symbol);
    if (!contract) contract = ibkr_option(description);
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
    OptionLeg leg{row_number, contract->ticker, contract->option_type, contract->strike, contract->expiry,
                  contracts, premium, fees, isin, currency, fee_currency, true, {}, true};
    if (!cost || cost->is_zero()) {  // a premium the export does not give is asked for, never taken as 0
      leg.premium_known = false;
      leg.hints["premium"] = JsonObject{{"message", no_premium_message(symbol.empty() ? description : symbol)}};
    }
    // The program counts contracts of 100 shares: a contract of another
    // size (an index option of Mult 5) asks rather than count 5 as 100.
    const std::string multiplier = trim(header.field(cells, IBKR_MULTIPLIER));
    if (!multiplier.empty()) {
      const std::optional<Decimal> units = broker_decimal(multiplier, thousands);
      if (units && *units != Decimal(100)) {
        leg.contracts_known = false;
        leg.hints["contracts"] = JsonObject{
            {"message", ibkr_multiplier_message(symbol.empty() ? description : symbol, decimal_text(*units),
                                                decimal_text(contracts))}};
      }
    }
    legs.options.push_back(std::move(leg));
    return;
  }
  if (asset.find("STK") != std::string::npos || asset.find("STOCK") != std::string::npos) {
    if (quantity.sign() <= 0) return;  // short stock is not part of the wheel
    const std::string symbol_text = symbol.empty() ? description : symbol;
    if (!cost || cost->sign() <= 0) {
      // A holding without its cost asks for it rather than leaving the preview.
      const std::optional<std::string> ticker = ibkr_ticker(symbol_text);
      const bool whole = quantity.is_integer();
      JsonObject hints{{"raw_basis", JsonObject{{"message", no_cost_message("IBKR row \"" + symbol_text + "\"",
                                                                            " (no Cost Price, CostBasisPrice or OpenPrice)")}}}};
      std::vector<std::string> missing{"raw_basis"};
      if (!ticker) {
        missing.emplace_back("ticker");
        merge_into(hints, ticker_hint(std::nullopt, ibkr_symbol_unusable_message(symbol_text), symbol_text, isin));
      }
      if (!whole) {
        missing.emplace_back("shares");
        merge_into(hints, fraction_hint("IBKR", quantity, "\"" + symbol_text + "\""));
      }
      if (!fees) missing.emplace_back("share_fees");
      JsonObject prefilled = fractional_prefill(ticker.value_or(""), Decimal(0), fees ? decimal_text(*fees) : "");
      prefilled["raw_basis"] = "";
      prefilled["shares"] = whole ? decimal_text(quantity) : "";
      legs.needs.emplace_back(row_number, needs_row(prefilled, missing, hints, isin,
                                                    currency_fields({{"raw_basis", currency}, {"share_fees", fee_currency}})));
      return;
    }
    StockLeg stock{row_number, "", whole_part(quantity), cost->abs(), fees, isin, {}, "", currency, fee_currency,
                   std::nullopt, true};
    if (!quantity.is_integer()) {
      stock.held = quantity;
      stock.hints = fraction_hint("IBKR", quantity, "\"" + symbol_text + "\"");
    }
    if (std::optional<std::string> ticker = ibkr_ticker(symbol_text)) {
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

// IBKR writes a share class after a blank ("BRK B", and as an option's root
// "BRK B  260918C00450000"): the ticker is written with a point (BRK.B).
// Nothing when the text does not begin that way.
std::optional<std::string> ibkr_class_share_text(std::string_view text) {
  const std::string_view trimmed = trim_view(text);
  std::size_t i = 0;
  while (i < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[i]))) ++i;
  if (i == 0 || i + 2 > trimmed.size() || trimmed[i] != ' ' ||
      !std::isalpha(static_cast<unsigned char>(trimmed[i + 1])) ||
      (i + 2 < trimmed.size() && trimmed[i + 2] != ' '))
    return std::nullopt;
  std::string out(trimmed);
  out[i] = '.';
  return out;
}

std::optional<OptionContract> ibkr_option(std::string_view text) {
  if (std::optional<OptionContract> contract = option_metadata(text)) return contract;
  if (std::optional<std::string> classed = ibkr_class_share_text(text)) return option_metadata(*classed);
  return std::nullopt;
}

std::optional<std::string> ibkr_ticker(std::string_view text) {
  if (std::optional<std::string> ticker = usable_ticker(text)) return ticker;
  if (std::optional<std::string> classed = ibkr_class_share_text(text)) return usable_ticker(*classed);
  return std::nullopt;
}

bool is_cell(const std::vector<std::string>& cells, std::size_t i, std::string_view text) {
  return i < cells.size() && trim_view(cells[i]) == text;
}

// ------------------------------------------------------------ DEGIRO

// One fill of a DEGIRO order.
struct DegiroFill {
  bool purchase = false;
  std::optional<Decimal> fee;  // its transaction and AutoFX fees; nothing when the export cannot say
  std::string order;           // its order id, blank when the export has none
  std::string fee_currency;
  bool total_disagrees = false;  // its Total is not its Value plus its fees
};

struct DegiroGroup {
  std::int64_t row_number = 0;
  std::string product;
  std::string isin;
  Decimal net;
  Decimal bought, bought_value, sold, sold_value;
  std::vector<DegiroFill> fills;
  std::vector<std::string> price_currencies;
  bool purchase_unpriced = false, sale_unpriced = false;

  // The fees a position still open carries: those of the fills that opened
  // it (purchases for a holding, sales for a short option), in proportion to
  // the part still open. A closing fill's fee belongs to the close. Nothing
  // when an opening fill's fee is unknown: a fill whose fee cell is empty
  // counts as paid by its order when another fill of that order carries the
  // fee, unless its own Total says otherwise.
  std::optional<Decimal> opening_fees(bool purchases) const {
    Decimal sum;
    for (const DegiroFill& fill : fills) {
      if (fill.purchase != purchases) continue;
      if (fill.fee) {
        sum += *fill.fee;
        continue;
      }
      if (fill.total_disagrees || fill.order.empty()) return std::nullopt;
      const bool paid = std::any_of(fills.begin(), fills.end(), [&](const DegiroFill& other) {
        return other.order == fill.order && other.fee.has_value();
      });
      if (!paid) return std::nullopt;
    }
    const Decimal opened = purchases ? bought : sold;
    const Decimal open = net.abs();
    if (opened.sign() <= 0 || open >= opened) return sum;
    return (sum * open / opened).round_places(2);
  }
  bool any_total_disagrees(bool purchases) const {
    return std::any_of(fills.begin(), fills.end(),
                       [&](const DegiroFill& fill) { return fill.purchase == purchases && fill.total_disagrees; });
  }
  std::vector<std::string> opening_fee_currencies(bool purchases) const {
    std::vector<std::string> out;
    for (const DegiroFill& fill : fills)
      if (fill.purchase == purchases && fill.fee && !fill.fee->is_zero()) out.push_back(fill.fee_currency);
    return out;
  }
};

// The currency a header names at its end ("Transaction and/or third party
// fees EUR" → "EUR"); "" when it names none.
std::string header_currency(std::string_view header) {
  const std::string text = trim(header);
  if (text.size() < 5 || text[text.size() - 4] != ' ') return "";
  const std::string code = text.substr(text.size() - 3);
  for (char c : code)
    if (c < 'A' || c > 'Z') return "";
  return code;
}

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

// The columns of a DEGIRO layout: every fee column (a layout may split the
// transaction fee from third parties' costs), the AutoFX fee, and the
// account-currency value and total.
struct DegiroColumns {
  std::vector<std::size_t> fees;
  std::optional<std::size_t> autofx, value, total;
};

// The left-most column named one of `names`, alone or followed by the
// account currency ("Value EUR", "Wert in EUR").
std::optional<std::size_t> degiro_amount_column(const HeaderIndex& header, const Names& names) {
  const auto& cells = header.cells();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string name = normalized_header_name(cells[i]);
    const std::string code = header_currency(cells[i]);
    std::string bare;
    if (!code.empty()) {
      const std::string text = trim(cells[i]);
      bare = normalized_header_name(std::string_view(text).substr(0, text.size() - 4));
      if (bare.ends_with("in")) bare.resize(bare.size() - 2);
    }
    for (std::string_view wanted : names) {
      const std::string key = normalized_header_name(wanted);
      if (name == key || (!bare.empty() && bare == key)) return i;
    }
  }
  return std::nullopt;
}

DegiroColumns degiro_columns(const HeaderIndex& header) {
  DegiroColumns out;
  std::vector<std::string> exact;
  for (std::string_view name : DEGIRO_FEES) exact.push_back(normalized_header_name(name));
  const auto& names = header.cells();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = normalized_header_name(names[i]);
    if (name.empty()) continue;
    if (name.find(DEGIRO_AUTOFX) != std::string::npos) {
      if (!out.autofx) out.autofx = i;
      continue;
    }
    if (std::find(exact.begin(), exact.end(), name) != exact.end() || degiro_fee_name(name)) out.fees.push_back(i);
  }
  out.value = degiro_amount_column(header, DEGIRO_VALUES);
  out.total = degiro_amount_column(header, DEGIRO_TOTALS);
  return out;
}

// A fill's fees by the export's own arithmetic: where its Total is its Value
// plus its AutoFX fee plus its transaction fees (empty cells reading 0),
// every fee of the fill is known and an empty fee cell is no fee. Where the
// fill has no Total to check, the fee cells say what they say and an empty
// one is unknown; where the Total disagrees, nothing is known.
struct DegiroFillFee {
  std::optional<Decimal> fee;
  bool total_disagrees = false;
};

DegiroFillFee degiro_fill_fee(const DegiroColumns& columns, const std::vector<std::string>& cells) {
  std::optional<Decimal> written;  // the sum of the fee cells that are not empty
  Decimal signed_sum;
  for (std::size_t column : columns.fees) {
    if (std::optional<Decimal> fee = broker_decimal(cell_at(cells, column))) {
      written = written.value_or(Decimal(0)) + fee->abs();
      signed_sum += *fee;
    }
  }
  const std::optional<Decimal> autofx = broker_decimal(cell_at(cells, columns.autofx));
  const std::optional<Decimal> value = broker_decimal(cell_at(cells, columns.value));
  const std::optional<Decimal> total = broker_decimal(cell_at(cells, columns.total));
  if (value && total) {
    if (*total == *value + autofx.value_or(Decimal(0)) + signed_sum)
      return {written.value_or(Decimal(0)) + (autofx ? autofx->abs() : Decimal(0)), false};
    return {std::nullopt, true};
  }
  if (written) return {*written + (autofx ? autofx->abs() : Decimal(0)), false};
  return {std::nullopt, false};
}

// The fee currency a header names: that of the transaction-fee header, else
// that of any header naming one (the account currency: "Value EUR",
// "Total EUR"); "" when none does.
std::string degiro_header_fee_currency(const HeaderIndex& header) {
  std::string any;
  for (const auto& name : header.cells()) {
    const std::string code = header_currency(name);
    if (code.empty()) continue;
    if (degiro_fee_name(normalized_header_name(name))) return code;
    if (any.empty()) any = code;
  }
  return any;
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
  Decimal split_closed;  // shares a stock split's close took out, waiting for its open
  Decimal split_opened;  // shares a split's open brought in, waiting for its close (either may come first)
  bool split_unmatched() const { return split_closed.sign() > 0 || split_opened.sign() > 0; }
  bool purchased = false;        // a buy gave shares a cost
  bool price_missing = false;    // a buy whose price the export leaves out
  bool distributed = false;      // shares came in by a distribution
};

struct T212FeeColumn {
  std::size_t column;
  std::optional<std::size_t> currency_column;
  std::string named_currency;  // the code of a "(GBP)" header
};

// The fee columns of a Trading 212 header.
std::vector<T212FeeColumn> trading212_fee_columns(const HeaderIndex& header) {
  std::vector<T212FeeColumn> out;
  const auto& cells = header.cells();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string text = trim(cells[i]);
    std::string base = text, code;
    const std::size_t open = text.rfind(" (");
    if (text.ends_with(")") && open != std::string::npos && text.size() - open == 6) {
      code = text.substr(open + 2, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        base = text.substr(0, open);
      } else {
        code.clear();
      }
    }
    const std::string name = normalized_header_name(base);
    for (std::string_view fee : T212_FEES) {
      if (name != normalized_header_name(fee)) continue;
      const std::string currency_name = "Currency (" + std::string(fee) + ")";
      out.push_back(T212FeeColumn{i, header.first_column(Names{currency_name}), code});
      break;
    }
  }
  return out;
}

// ------------------------------------------------------------ Trade Republic

// An amount of a Trade Republic row that reads two ways.
struct TRQuestion {
  std::int64_t row_number = 0;
  std::string cell;
  std::pair<Decimal, Decimal> readings;
  char mark = '.';
};

struct TRGroup {
  std::int64_t row_number = 0;
  std::string isin, name;
  Decimal net, bought, cost, fees;
  // The net under each reading of the share counts that read two ways.
  Decimal net_as_point, net_as_grouped;
  bool cost_unknown = false;  // a purchase without its amount
  // The first amount read two ways of the share counts, of what a purchase
  // spent, and of a purchase's fees.
  std::optional<TRQuestion> shares_question, cost_question, fee_question;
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
  // An Activity statement: open-position sections, each with its header.
  // A Flex query with header and trailer records: HEADER and DATA records,
  // each under the header of its section code.
  bool statement = false, records = false;
  std::optional<HeaderIndex> section;
  std::map<std::string, HeaderIndex> flex_sections;
  std::int64_t number = 0;
  for_each_csv_record(csv_text, separator, [&](CsvRecord& record) {
    ++number;
    const auto& cells = record.cells;
    auto rest = [&] { return std::vector<std::string>(cells.begin() + 2, cells.end()); };
    if (cells.size() >= 3 && std::any_of(IBKR_POSITION_SECTIONS.begin(), IBKR_POSITION_SECTIONS.end(),
                                         [&](std::string_view name) { return is_cell(cells, 0, name); })) {
      if (is_cell(cells, 1, "Header")) {
        section = HeaderIndex(rest());
      } else if (is_cell(cells, 1, "Data") && section) {
        statement = true;
        read_ibkr_record(*section, number, rest(), thousands, confirmed, legs);
      }
    } else if (cells.size() >= 2 && is_cell(cells, 0, "HEADER")) {
      records = true;
      flex_sections[trim(cells[1])] = HeaderIndex(rest());
    } else if (cells.size() >= 2 && is_cell(cells, 0, "DATA")) {
      records = true;
      auto found = flex_sections.find(trim(cells[1]));
      if (found != flex_sections.end() && positions_header(found->second))
        read_ibkr_record(found->second, number, rest(), thousands, confirmed, legs);
    }
    return true;
  });
  if (!statement && !records) {
    // A Flex query: a header line and its rows; in a query of several
    // sections each section starts with its own header line, which names
    // the same first column as the first header.
    HeaderIndex header;
    std::string first_name;
    bool positions = false;
    std::int64_t row_number = 0;
    for_each_csv_record(csv_text, separator, [&](CsvRecord& record) {
      if (blank_record(record)) return true;
      ++row_number;
      const std::string name = record.cells.empty() ? "" : normalized_header_name(record.cells.front());
      if (row_number == 1 || (!first_name.empty() && name == first_name)) {
        if (row_number == 1) first_name = name;
        header = HeaderIndex(std::move(record.cells));
        positions = row_number == 1 ? !header.has_any(IBKR_TRADE_COLUMNS) : positions_header(header);
        return true;
      }
      if (positions) read_ibkr_record(header, row_number, record.cells, thousands, confirmed, legs);
      return true;
    });
  }
  if (legs.lots > 0 && legs.summaries == 0)
    throw FinancialValidationError("import", std::string(IBKR_LOTS_WITHOUT_SUMMARY_MESSAGE));
  return paired_rows(legs.stocks, legs.options, std::move(legs.needs));
}

std::vector<ReaderRow> DEGIROTransactionsAdapter::rows(std::string_view csv_text, const JsonObject* enrichments) const {
  const std::string line = first_non_blank_line(csv_text);
  const char separator = separator_of(delimiter, count_of(line, ';') > count_of(line, ',') ? ';' : ',');
  const auto confirmed = confirmed_tickers(enrichments);
  Groups<DegiroGroup> groups;
  std::optional<std::size_t> price_currency, fee_currency;
  std::string named_fee_currency;
  DegiroColumns layout;
  bool columns_found = false;
  each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number, const auto& cells) {
    if (!columns_found) {
      price_currency = degiro_currency_index(header, DEGIRO_PRICE, false);
      fee_currency = degiro_currency_index(header, DEGIRO_FEES, true);
      named_fee_currency = degiro_header_fee_currency(header);
      layout = degiro_columns(header);
      columns_found = true;
    }
    const std::string product = trim(header.field(cells, DEGIRO_PRODUCT));
    DegiroGroup& group = groups.at(product, row_number);
    group.product = product;
    if (group.isin.empty()) group.isin = trim(header.field(cells, DEGIRO_ISIN));
    const Decimal quantity = broker_decimal(header.field(cells, DEGIRO_QUANTITY)).value_or(0);
    const std::optional<Decimal> read_price = broker_decimal(header.field(cells, DEGIRO_PRICE));
    const Decimal price = read_price.value_or(0);
    // A fill without its price leaves the cost (or premium) to the user.
    if (!read_price || read_price->sign() <= 0) {
      if (quantity.sign() > 0) group.purchase_unpriced = true;
      if (quantity.sign() < 0) group.sale_unpriced = true;
    }
    group.net += quantity;
    if (quantity.sign() > 0) {
      group.bought += quantity;
      group.bought_value += quantity * price;
    } else if (quantity.sign() < 0) {
      group.sold += quantity.abs();
      group.sold_value += quantity.abs() * price;
    }
    // The fee currency: the blank column after the fee, else the code the
    // fee's header (or the layout's amounts) names.
    std::string fee_code = cell_at(cells, fee_currency);
    if (!fee_currency) fee_code = named_fee_currency;
    const DegiroFillFee fee = degiro_fill_fee(layout, cells);
    if (!quantity.is_zero())
      group.fills.push_back(DegiroFill{quantity.sign() > 0, fee.fee, trim(header.field(cells, DEGIRO_ORDER_ID)),
                                       fee_code, fee.total_disagrees});
    group.price_currencies.push_back(cell_at(cells, price_currency));
  });

  std::vector<StockLeg> stocks;
  std::vector<OptionLeg> options;
  std::vector<ReaderRow> needs;
  for (DegiroGroup& group : groups.all()) {
    if (group.net.is_zero()) continue;  // a closed position
    // A holding carries its purchases' fees, a short option its sales'.
    const bool long_position = group.net.sign() > 0;
    const std::optional<Decimal> fees = group.opening_fees(long_position);
    const std::string currency = one_currency(group.price_currencies);
    const std::string fee_currency_code = one_currency(group.opening_fee_currencies(long_position));
    const std::optional<OptionContract> contract = option_metadata(group.product);
    const bool option = contract || ascii_upper(group.product).find("OPTION") != std::string::npos ||
                        ascii_upper(group.isin).starts_with("OPT");
    if (option) {
      if (group.net.sign() >= 0) continue;  // only a net-short option is a wheel leg
      const Decimal premium = group.sale_unpriced ? Decimal(0) : average(group.sold_value, group.sold);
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
      OptionLeg leg{group.row_number, contract->ticker, contract->option_type, contract->strike, contract->expiry,
                    contracts, premium, fees, group.isin, currency, fee_currency_code, true, {}, true};
      if (group.sale_unpriced) {
        leg.premium_known = false;
        leg.hints["premium"] =
            JsonObject{{"message", degiro_no_premium_message(degiro_source(group.product, group.isin))}};
      }
      options.push_back(std::move(leg));
      continue;
    }
    if (group.net.sign() <= 0) continue;
    const std::optional<std::string> guess = degiro_ticker_guess(group.product);
    StockLeg stock{group.row_number, "", whole_part(group.net), average(group.bought_value, group.bought), fees,
                   group.isin, degiro_ticker_hint(group.product, group.isin, guess), "", currency,
                   fee_currency_code, std::nullopt, true};
    if (!group.net.is_integer()) {
      stock.held = group.net;
      merge_into(stock.hints, fraction_hint("DEGIRO", group.net, "\"" + group.product + "\""));
    }
    // Every DEGIRO holding asks for its ticker: its question says how the
    // fees of a holding partly sold were carried.
    if (fees && group.net < group.bought) {
      JsonObject& hint = stock.hints["ticker"].as_object();
      hint["message"] = std::string(hint["message"].as_string()) + " " +
                        degiro_fees_in_proportion_message(decimal_text(*fees), holding_text(group.net),
                                                          holding_text(group.bought));
    }
    if (group.purchase_unpriced) {
      stock.basis_known = false;
      stock.hints["raw_basis"] =
          JsonObject{{"message", no_cost_message(degiro_source(group.product, group.isin), DEGIRO_NO_PRICE)}};
    }
    if (!fees && group.any_total_disagrees(true))
      stock.hints["share_fees"] =
          JsonObject{{"message", degiro_total_disagrees_message(degiro_source(group.product, group.isin))}};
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
  std::vector<T212FeeColumn> fee_columns;
  const HeaderIndex header = each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number,
                                                               const auto& cells) {
    if (row_number == 2) fee_columns = trading212_fee_columns(header);
    auto cell = [&](const Names& names) { return columns.cell(header, cells, names); };
    const std::string action = lower_trimmed(cell(T212_ACTION));
    const bool buy = action.ends_with(" buy");
    const bool sell = action.ends_with(" sell");
    const bool split_open = action == "stock split open";
    const bool split_close = action == "stock split close";
    const bool distribution = action.find("stock distribution") != std::string::npos;
    if (!buy && !sell && !split_open && !split_close && !distribution) return;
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
    const Decimal quantity = broker_decimal(cell(T212_QUANTITY), thousands).value_or(0).abs();
    const std::optional<Decimal> read_price = broker_decimal(cell(T212_PRICE), thousands);
    const Decimal price = read_price.value_or(0);
    if (sell) {
      group.net -= quantity;
      return;
    }
    // A split: the shares before it leave by its close, those after it come
    // in by its open and take over the cost, whichever row comes first.
    if (split_close || split_open) {
      group.net += split_open ? quantity : -quantity;
      (split_open ? group.split_opened : group.split_closed) += quantity;
      if (group.split_closed.sign() > 0 && group.split_opened.sign() > 0) {
        group.bought = group.bought * group.split_opened / group.split_closed;
        group.split_closed = group.split_opened = Decimal(0);
      }
      return;
    }
    if (distribution) {  // shares at no cost of their own spread the holding's cost
      group.net += quantity;
      group.bought += quantity;
      group.distributed = true;
      return;
    }
    group.net += quantity;
    group.bought += quantity;
    group.bought_value += quantity * price;
    group.purchased = true;
    if (!read_price || read_price->sign() <= 0) group.price_missing = true;
    group.price_currencies.push_back(cell(T212_PRICE_CURRENCY));
    for (const T212FeeColumn& fee_column : fee_columns) {
      const std::optional<Decimal> fee = broker_decimal(cell_at(cells, fee_column.column), thousands);
      if (!fee || fee->is_zero()) continue;
      group.fees += fee->abs();
      group.fee_currencies.push_back(fee_column.currency_column ? cell_at(cells, fee_column.currency_column)
                                                                : fee_column.named_currency);
    }
  });
  if (fee_columns.empty()) fee_columns = trading212_fee_columns(header);
  const bool fees_known = !fee_columns.empty();

  std::vector<StockLeg> stocks;
  std::vector<ReaderRow> needs;
  for (T212Group& group : groups.all()) {
    // A split's close without its open leaves the count unknown: it asks
    // rather than let the holding disappear.
    const bool closed_by_split = group.split_closed.sign() > 0 && group.split_opened.is_zero();
    if (group.net.sign() <= 0 && !closed_by_split) continue;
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
    // A split without its close, or shares that only came in by a
    // distribution, leave the cost per share to the user.
    const bool basis_unknown =
        group.split_unmatched() || (group.distributed && !group.purchased) || group.price_missing;
    if (basis_unknown) {
      const std::string source = trading212_source(group.name, group.isin);
      hints["raw_basis"] = JsonObject{
          {"message", group.split_unmatched()             ? trading212_split_basis_message(source)
                      : group.distributed && !group.purchased ? trading212_distribution_basis_message(source)
                                                          : no_cost_message(source, TRADING212_NO_PRICE)}};
      std::vector<std::string> missing = {"raw_basis"};
      const bool count_known = group.net.is_integer() && !closed_by_split;
      if (!count_known) missing.emplace_back("shares");
      if (ticker.empty()) missing.emplace_back("ticker");
      if (!fees) missing.emplace_back("share_fees");
      const std::string net = holding_text(group.net);
      if (!group.net.is_integer())
        hints["shares"] = JsonObject{{"net", net}, {"message", trading212_fraction_message(net, group.name, group.isin)}};
      JsonObject prefilled = fractional_prefill(ticker, basis, fees ? decimal_text(*fees) : "");
      prefilled["raw_basis"] = "";
      if (count_known) prefilled["shares"] = decimal_text(whole_part(group.net));
      needs.emplace_back(group.row_number,
                         needs_row(prefilled, missing, hints, group.isin,
                                   currency_fields({{"raw_basis", currency}, {"share_fees", fee_currency}})));
      continue;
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
                   fee_currency, std::nullopt, true};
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
  // The decimal marks the file's numbers show: one, or both in a file that
  // mixes "1.234,56" and "1234.56".
  bool comma = false, point = false;
  each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t, const auto& cells) {
    for (const Names* names : {&TR_VALUE, &TR_FEE, &TR_SHARES}) {
      const char shown = decimal_mark_of(columns.cell(header, cells, *names));
      comma = comma || shown == ',';
      point = point || shown == '.';
    }
  });
  const DecimalMarks marks{comma, point};
  std::vector<std::string> unread_types;
  bool any_order = false;
  each_row(csv_text, separator, [&](const HeaderIndex& header, std::int64_t row_number, const auto& cells) {
    auto cell = [&](const Names& names) { return columns.cell(header, cells, names); };
    const std::string isin = trim(cell(TR_ISIN));
    const std::string type = lower_trimmed(cell(TR_TYPE));
    if (isin.empty()) return;
    if (std::none_of(TR_ORDER_TYPES.begin(), TR_ORDER_TYPES.end(),
                     [&](std::string_view order) { return type.starts_with(order); })) {
      const std::string shown = trim(cell(TR_TYPE));
      if (std::find(unread_types.begin(), unread_types.end(), shown) == unread_types.end()) unread_types.push_back(shown);
      return;
    }
    any_order = true;
    TRGroup& group = groups.at(isin, row_number);
    group.isin = isin;
    const std::string note = cell(TR_NOTE);
    if (group.name.empty() && !trim_view(note).empty()) group.name = trade_republic_name(note);
    auto question = [&](const std::string& text, const TradeRepublicNumber& number) {
      return TRQuestion{row_number, trim(text), *number.readings, number.mark};
    };
    const std::string shares_cell = cell(TR_SHARES);
    const TradeRepublicNumber shares = trade_republic_number(shares_cell, marks);
    // A count read two ways counts under each reading.
    const Decimal as_point = shares.ambiguous() ? shares.readings->first.abs() : shares.value.value_or(0).abs();
    const Decimal as_grouped = shares.ambiguous() ? shares.readings->second.abs() : as_point;
    if (as_point.is_zero() && as_grouped.is_zero()) return;
    const std::string value_cell = cell(TR_VALUE);
    const TradeRepublicNumber value = trade_republic_number(value_cell, marks);
    const std::optional<Decimal> signed_value = value.ambiguous() ? value.readings->first : value.value;
    const std::string lower_note = lower_trimmed(note);
    const bool sale_type = std::any_of(TR_SALE_TYPES.begin(), TR_SALE_TYPES.end(),
                                       [&](std::string_view sale) { return type.starts_with(sale); });
    const bool sale = sale_type || (signed_value ? signed_value->sign() > 0
                                                 : lower_note.starts_with("sell") || lower_note.starts_with("verkauf"));
    if (shares.ambiguous() && !group.shares_question) group.shares_question = question(shares_cell, shares);
    if (sale) {
      group.net -= as_point;
      group.net_as_point -= as_point;
      group.net_as_grouped -= as_grouped;
      return;
    }
    group.net += as_point;
    group.net_as_point += as_point;
    group.net_as_grouped += as_grouped;
    group.bought += as_point;
    // What a purchase spent rests on its amount and its shares: a count read
    // two ways leaves the cost per share to the user too.
    if (shares.ambiguous() && !group.cost_question) group.cost_question = question(shares_cell, shares);
    if (value.ambiguous() && !group.cost_question) group.cost_question = question(value_cell, value);
    // A purchase whose amount the export leaves out has no cost to read:
    // the holding asks for its cost per share rather than take it as 0.
    if (!signed_value || signed_value->is_zero()) group.cost_unknown = true;
    Decimal spent = signed_value ? signed_value->abs() : Decimal(0);
    if (header.has_any(TR_FEE)) {
      const std::string fee_cell = cell(TR_FEE);
      const TradeRepublicNumber fee = trade_republic_number(fee_cell, marks);
      if (fee.ambiguous()) {
        if (!group.fee_question) group.fee_question = question(fee_cell, fee);
        if (!group.cost_question) group.cost_question = question(fee_cell, fee);
      } else if (fee.value) {
        spent -= fee.value->abs();
        group.fees += fee.value->abs();
      }
    }
    group.cost += spent;
  });
  // Rows of instruments, none of them an order this reader knows: say so
  // rather than answer an empty preview.
  if (!any_order && !unread_types.empty()) {
    std::string types;
    for (const auto& type : unread_types) types += (types.empty() ? "" : ", ") + (type.empty() ? "(blank)" : type);
    throw FinancialValidationError("import", trade_republic_no_orders_message(types));
  }

  std::vector<StockLeg> stocks;
  std::vector<ReaderRow> needs;
  for (TRGroup& group : groups.all()) {
    if (group.net_as_point.sign() <= 0 && group.net_as_grouped.sign() <= 0) continue;
    const Decimal basis = average(group.cost, group.bought);
    const std::string source = trade_republic_source(group.name);
    JsonObject hints =
        ticker_hint(std::nullopt, trade_republic_ticker_message(source, group.isin), group.name, group.isin);
    auto ask = [&](const std::string& column, const TRQuestion& q, std::string_view what) {
      hints[column] = JsonObject{
          {"message", trade_republic_two_readings_message(source, q.row_number, q.cell, q.mark,
                                                          decimal_text(q.readings.first),
                                                          decimal_text(q.readings.second), what)}};
    };
    const bool questions = group.shares_question || group.cost_question || group.fee_question;
    if (questions || !group.net.is_integer()) {
      std::vector<std::string> missing{"ticker"};
      JsonObject prefill = fractional_prefill("", basis, decimal_text(group.fees));
      if (group.shares_question) {
        missing.emplace_back("shares");
        ask("shares", *group.shares_question, "whole-share count to track");
      } else if (!group.net.is_integer()) {
        missing.emplace_back("shares");
        const std::string net = holding_text(group.net);
        hints["shares"] = JsonObject{{"net", net}, {"message", trade_republic_fraction_message(net, source)}};
      } else {
        prefill["shares"] = decimal_text(whole_part(group.net));
      }
      if (group.cost_question || group.cost_unknown) {
        missing.emplace_back("raw_basis");
        prefill["raw_basis"] = "";
        if (group.cost_question)
          ask("raw_basis", *group.cost_question, "cost per share");
        else
          hints["raw_basis"] = JsonObject{{"message", no_cost_message(source, TRADE_REPUBLIC_NO_AMOUNT)}};
      }
      if (group.fee_question) {
        missing.emplace_back("share_fees");
        prefill["share_fees"] = "";
        ask("share_fees", *group.fee_question, "share fees");
      }
      needs.emplace_back(group.row_number, needs_row(prefill, missing, hints, group.isin, {}));
      continue;
    }
    StockLeg stock{group.row_number, "", whole_part(group.net), basis, group.fees, group.isin, std::move(hints), "", "", "",
                   std::nullopt, !group.cost_unknown};
    if (group.cost_unknown)
      stock.hints["raw_basis"] = JsonObject{{"message", no_cost_message(source, TRADE_REPUBLIC_NO_AMOUNT)}};
    stock.pair_key = confirmed_for(confirmed, group.row_number);
    stocks.push_back(std::move(stock));
  }
  return paired_rows(stocks, {}, std::move(needs));
}

}  // namespace marrowkit::imports
