// The exposure snapshot of a book (book.h).

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {

namespace {

// Gross adds up magnitudes and net adds signed values: a position worth 100 and one worth -40 give
// gross 140 and net 60.
struct Bucket {
  Decimal gross, net;
};

// Slice rows, largest gross first, then by key.
std::vector<std::pair<std::string, Bucket>> ordered(const std::map<std::string, Bucket>& buckets) {
  std::vector<std::pair<std::string, Bucket>> rows(buckets.begin(), buckets.end());
  // The map arrives in key order; sorting by gross with the key as tie-break gives equal slices a
  // fixed order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.gross != b.second.gross) return a.second.gross > b.second.gross;
    return a.first < b.first;
  });
  return rows;
}

// `key` is the name of the column that holds the slice's name, so one function serves tickers,
// sectors and asset classes.
JsonArray slice_rows(const std::map<std::string, Bucket>& buckets, std::string_view key) {
  JsonArray rows;
  for (const auto& [name, bucket] : ordered(buckets)) {
    JsonObject row;
    row[key] = name;
    row["gross_exposure"] = money_figure(bucket.gross);
    row["net_exposure"] = money_figure(bucket.net);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Goes over the positions twice. Share holdings must be complete before any short call is measured
// against them, because a call may come before its shares in the list. The second pass writes the
// rows and fills the totals and buckets from which the summary, slices and weights are then made.
Json build_exposure_snapshot(const Json& book_value) {
  const JsonObject& book = object_or_empty(book_value);
  const JsonArray& positions = find_list_or_empty(book, "positions");

  // First pass: shares per ticker, and the last known share price.
  std::map<std::string, Decimal> share_quantity;
  std::map<std::string, Decimal> share_price;
  for (const Json& item : positions) {
    // Throwing here for an item that is not an object is what lets the second pass call
    // `get_object()` without a check.
    if (!item.is_object()) throw FinancialValidationError("kind", std::string(KIND_ERROR));
    const JsonObject& position = item.get_object();
    if (position_kind(position) != KIND_SHARES) continue;
    const std::string ticker = position_ticker(position);
    share_quantity[ticker] += position_number(position, "quantity");
    // Quantities of several share positions add up, but the price is the last one stated; a blank
    // price leaves an earlier one in place.
    if (!is_blank(position.if_contains("unit_price")))
      share_price[ticker] = position_number(position, "unit_price");
  }

  Decimal gross, net, obligation_total, covered_total;
  long long valued = 0, unvalued = 0;
  std::map<std::string, Bucket> by_ticker, by_sector, by_class;
  JsonArray rows;
  for (const Json& item : positions) {
    const JsonObject& position = item.get_object();
    const std::string_view kind = position_kind(position);
    const std::optional<Decimal> value = position_value(position);
    const std::string id = position_id(position);
    const std::string ticker = position_ticker(position);
    const std::string sector = position_sector(position);
    // Crypto has a fixed asset class, whatever the position states; other kinds fall back to the
    // unclassified label when theirs is absent or empty.
    std::string asset_class(KIND_CRYPTO);
    if (kind != KIND_CRYPTO) {
      const auto stated = find_string(position, "asset_class");
      asset_class = stated && !stated->empty() ? std::string(*stated) : std::string(UNCLASSIFIED);
    }

    JsonObject row;
    row["row_type"] = "position";
    row["position_id"] = id;
    row["kind"] = kind;
    row["ticker"] = ticker;
    row["sector"] = sector;
    row["asset_class"] = asset_class;
    row["value"] = money_json(value);
    row["estimate"] = kind == KIND_OPTION;
    const Json mark_source = copy_or_null(position, "mark_source");
    // The mark's source wins over the price's. The timestamp below is chosen separately by the
    // same rule.
    row["source"] = mark_source.is_null() ? copy_or_null(position, "price_source") : mark_source;
    const Json mark_time = copy_or_null(position, "mark_timestamp");
    row["timestamp"] = mark_time.is_null() ? copy_or_null(position, "price_timestamp") : mark_time;
    JsonArray missing;
    if (!value) missing.emplace_back(kind == KIND_OPTION ? "option_mark" : "unit_price");
    row["missing_inputs"] = std::move(missing);
    rows.emplace_back(std::move(row));
    // A position without a value keeps its row and is counted, but it adds nothing to totals or
    // slices, and for a short option no obligation or coverage row follows.
    if (!value) {
      ++unvalued;
      continue;
    }
    ++valued;
    const Decimal magnitude = value->abs();
    gross += magnitude;
    net += *value;
    // Indexing creates a zero bucket on first use, so a slice exists only where some position had
    // a value.
    for (auto* bucket : {&by_ticker[ticker], &by_sector[sector], &by_class[asset_class]}) {
      bucket->gross += magnitude;
      bucket->net += *value;
    }

    // From here on only short options matter: a put may oblige the holder to buy shares, and a
    // call may be covered by shares held.
    if (kind != KIND_OPTION || option_direction(position) != -1) continue;
    const auto type = find_string(position, "option_type");
    const Decimal shares_per_contract =
        position_number(position, "contracts") * position_number(position, "multiplier", Decimal(100));
    if (type == "put") {
      // One contract at strike 20 with the default multiplier of 100 gives 2000.00. Rounding
      // before adding keeps the total equal to the sum of the rows shown.
      const Decimal obligation = money_rounded(position_number(position, "strike") * shares_per_contract);
      obligation_total += obligation;
      JsonObject context;
      context["row_type"] = "assignment_obligation";
      context["position_id"] = id;
      context["ticker"] = ticker;
      context["value"] = money_figure(obligation);
      // Tells readers of the mixed `rows` list that this amount is context and is not part of
      // gross or net.
      context["included_in_gross_net"] = false;
      rows.emplace_back(std::move(context));
    } else if (type == "call") {
      // `count` avoids inserting an empty entry for a ticker without shares; a net short holding
      // counts as zero.
      const Decimal held = std::max(share_quantity.count(ticker) ? share_quantity[ticker] : Decimal(0), Decimal(0));
      // Holding 100 shares against two contracts of 100 covers 100, not 200.
      const Decimal covered = std::min(held, shares_per_contract);
      std::optional<Decimal> spot;
      // The option's own underlying price comes first, then the last share price from the first
      // pass.
      if (!is_blank(position.if_contains("underlying_price"))) spot = position_number(position, "underlying_price");
      else if (share_price.count(ticker)) spot = share_price[ticker];
      std::optional<Decimal> exposure;
      // With 100 shares covered and a price of 41.5 the exposure is 4150.00. Without any price the
      // row still states the covered quantity, its value is null and the total is unchanged.
      if (spot) {
        exposure = money_rounded(covered * *spot);
        covered_total += *exposure;
      }
      JsonObject context;
      context["row_type"] = "covered_shares";
      context["position_id"] = id;
      context["ticker"] = ticker;
      context["covered_quantity"] = ratio_figure(covered);
      context["value"] = money_json(exposure);
      context["included_in_gross_net"] = false;
      rows.emplace_back(std::move(context));
    }
  }

  JsonArray concentration;
  for (const auto& [ticker, bucket] : ordered(by_ticker)) {
    JsonObject row;
    row["ticker"] = ticker;
    row["gross_exposure"] = money_figure(bucket.gross);
    // Gross is zero when nothing was valued or every value was zero; the weight is then written as
    // zero, avoiding a division by zero.
    row["gross_weight"] = gross.is_zero() ? ratio_figure(Decimal(0)) : ratio_figure(bucket.gross / gross);
    concentration.emplace_back(std::move(row));
  }

  JsonObject summary;
  summary["gross_exposure"] = money_figure(gross);
  summary["net_exposure"] = money_figure(net);
  summary["assignment_obligation"] = money_figure(obligation_total);
  summary["covered_share_exposure"] = money_figure(covered_total);
  summary["valued_positions"] = valued;
  summary["unvalued_positions"] = unvalued;

  JsonObject definitions;
  definitions["gross_exposure"] = GROSS_EXPOSURE_DEFINITION;
  definitions["assignment_obligation"] = ASSIGNMENT_OBLIGATION_DEFINITION;
  definitions["covered_share_exposure"] = COVERED_SHARE_EXPOSURE_DEFINITION;
  definitions["by_asset_class"] = BY_ASSET_CLASS_DEFINITION;

  JsonObject out;
  out["schema_version"] = EXPOSURE_SCHEMA_VERSION;
  const Json* day = book.if_contains("as_of_date");
  // A missing day, or one that is not a string, becomes empty text, so the field is always a
  // string.
  out["as_of_date"] = day != nullptr && day->is_string() ? *day : Json("");
  out["summary"] = std::move(summary);
  out["by_underlying"] = slice_rows(by_ticker, "ticker");
  out["by_sector"] = slice_rows(by_sector, "sector");
  out["by_asset_class"] = slice_rows(by_class, "asset_class");
  out["concentration"] = std::move(concentration);
  out["rows"] = std::move(rows);
  out["recommendation"] = nullptr;
  out["definitions"] = std::move(definitions);
  return out;
}

}  // namespace marrowkit::portfolio
