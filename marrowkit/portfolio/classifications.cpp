/*
 * Checks the operator's classifications and targets, turns them into normalised text and
 * fixed-place figures, and keeps them in one versioned JSON file. Reads and saves share a single
 * store policy, which supplies the default document, the upgrade from schema 1 and the shape
 * check. The two update functions run their input through the validators first and open the store
 * only with finished values. A validator leaves through `refuse`, which does not return, so the
 * code after such a call can assume a good value.
 */
#include "marrowkit/portfolio/classifications.h"

#include <map>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::portfolio {

std::string targets_object_message(std::string_view field) {
  return std::string(field) + " targets must be an object.";
}

namespace {

JsonObject default_targets() {
  JsonObject targets;
  targets["ticker"] = JsonObject();
  targets["sector"] = JsonObject();
  targets["drift_threshold"] = DEFAULT_DRIFT_THRESHOLD;
  targets["loss_tolerance_budget"] = nullptr;
  return targets;
}

// Built once and shared by every read and save here, so both accept and refuse the same files.
const StorePolicy& classifications_policy() {
  static const StorePolicy policy{
      .version = CLASSIFICATION_SCHEMA_VERSION,
      .make_default = empty_classifications,
      .migrations = {Migration{.from = 1,
                               .apply =
                                   [](JsonObject& document) {
                                     // The upgrade starts from an empty document instead of
                                     // editing the old one: default targets are filled in and
                                     // other old keys, such as `notes`, are dropped.
                                     JsonObject upgraded = empty_classifications();
                                     const Json* tickers = document.if_contains("tickers");
                                     upgraded["tickers"] = tickers != nullptr ? *tickers : Json(JsonObject());
                                     upgraded["upgraded_from_schema_version"] = 1;
                                     // `tickers` points into `document`, so its content must be
                                     // copied out before this assignment replaces it.
                                     document = std::move(upgraded);
                                   }}},
      .other_version = OtherVersion::refuse,
      .refuse = [](std::string_view) { refuse("classifications", CLASSIFICATIONS_UNSUPPORTED_MESSAGE); },
      .check_shape =
          [](const JsonObject& document) {
            // Only these two containers are checked, which is what lets the savers call
            // `as_object()` on `tickers`; the entries inside are not examined.
            return object_or_nothing(document, "tickers") != nullptr && object_or_nothing(document, "targets") != nullptr
                       ? Shape::ok
                       : Shape::unsupported;
          },
  };
  return policy;
}

// Trimmed text of 1 to 120 characters, or the refusal.
std::string classification_text(const Json& value, std::string_view field, std::string_view message) {
  // A value that is not a string becomes empty text and so gets the same refusal as a blank one.
  const std::string text = value.is_string() ? trim(std::string_view(value.get_string())) : std::string();
  if (text.empty() || code_points(text) > CLASSIFICATION_TEXT_LIMIT) refuse(field, message);
  return text;
}

// target_value: a finite, non-negative value of at most 10^12, rounded
// half up to `places`.
Decimal target_value(const Json& value, std::string_view field, int places) {
  Decimal out;
  // The refusing cases need no `break`, because `refuse` never comes back.
  switch (app::read_json_decimal(value, out)) {
    case Decimal::ParseStatus::invalid:
      refuse(field, TARGET_DECIMAL_MESSAGE);
    case Decimal::ParseStatus::not_finite:
      refuse(field, TARGET_NEGATIVE_MESSAGE);
    case Decimal::ParseStatus::ok:
      break;
  }
  // Sign and size are tested before rounding: -0.0000001 is refused although it would round to
  // zero at 6 places.
  if (out.sign() < 0) refuse(field, TARGET_NEGATIVE_MESSAGE);
  if (out > Decimal(LARGEST_TARGET_VALUE)) refuse(field, TARGET_TOO_LARGE_MESSAGE);
  return rounded(out, places);
}

JsonObject weight_map(const Json& value, std::string_view field) {
  if (!value.is_object()) refuse(field, targets_object_message(field));
  // The ordered map puts the output in key order, whatever order the input had.
  std::map<std::string, Decimal> weights;
  for (const auto& item : value.get_object()) {
    // Tickers go through the ticker rules, sector names are only trimmed. Keys that come out equal
    // share one entry, the later value replacing the earlier, so the total counts a name once.
    std::string key = field == "ticker" ? app::normalize_ticker(std::string_view(item.key()))
                                        : trim(std::string_view(item.key()));
    if (key.empty() || code_points(key) > CLASSIFICATION_TEXT_LIMIT) refuse(field, TARGET_IDENTITY_MESSAGE);
    // A bad number is reported under its own key, such as `ticker.AAPL`; the range and total
    // refusals name the whole map.
    const Decimal weight = target_value(item.value(), std::string(field) + "." + key, RATIO_PLACES);
    // Compares the rounded weight: 1.0000004 has become 1.000000 and passes, while 1.0000005 has
    // become 1.000001 and is refused.
    if (weight > Decimal(1)) refuse(field, TARGET_WEIGHT_RANGE_MESSAGE);
    weights[std::move(key)] = weight;
  }
  Decimal total;
  JsonObject out;
  for (const auto& [key, weight] : weights) {
    total += weight;
    out[key] = ratio_figure(weight);
  }
  // The sum is over rounded weights, so three thirds stored as 0.333333 make 0.999999 and are
  // refused; one of them must be 0.333334. An empty map means no targets and skips the rule.
  if (!weights.empty() && total != Decimal(1)) refuse(field, TARGET_TOTAL_MESSAGE);
  return out;
}

}  // namespace

std::filesystem::path classifications_path(const platform::Env& env) { return product_dir(env) / CLASSIFICATIONS_FILE_NAME; }

JsonObject empty_classifications() {
  JsonObject document;
  document["schema_version"] = CLASSIFICATION_SCHEMA_VERSION;
  document["tickers"] = JsonObject();
  document["targets"] = default_targets();
  return document;
}

Json read_classifications(const platform::Env& env) {
  return read_store(classifications_path(env), classifications_policy(), env).document;
}

Json update_classification(const Json& ticker_value, const Json& sector_value, const Json& asset_class_value,
                           const platform::Env& env) {
  const std::string ticker = app::normalize_ticker(ticker_value);
  const std::string sector = classification_text(sector_value, "sector", SECTOR_TEXT_MESSAGE);
  const std::string asset_class = classification_text(asset_class_value, "asset_class", ASSET_CLASS_TEXT_MESSAGE);
  JsonObject entry;
  entry["sector"] = sector;
  entry["asset_class"] = asset_class;
  // Changes one entry in the document the store has loaded, so other tickers, the targets and any
  // upgrade marker survive.
  with_store(classifications_path(env), classifications_policy(),
             [&](JsonObject& document) { document["tickers"].as_object()[ticker] = entry; }, env);
  JsonObject answer;
  answer["ticker"] = ticker;
  answer["sector"] = sector;
  answer["asset_class"] = asset_class;
  return answer;
}

Json update_targets(const Json& ticker, const Json& sector, const Json& drift_threshold,
                    const Json& loss_tolerance_budget, const platform::Env& env) {
  const Decimal threshold = target_value(drift_threshold, "drift_threshold", RATIO_PLACES);
  if (threshold > Decimal(1)) refuse("drift_threshold", DRIFT_THRESHOLD_RANGE_MESSAGE);
  Json budget = nullptr;
  // Null and blank text both mean no budget and are stored as null; "0" is a real budget, stored
  // as "0.00".
  const bool no_budget = loss_tolerance_budget.is_null() ||
                         (loss_tolerance_budget.is_string() &&
                          trim_view(std::string_view(loss_tolerance_budget.get_string())).empty());
  if (!no_budget) budget = money_figure(target_value(loss_tolerance_budget, "loss_tolerance_budget", MONEY_PLACES));
  JsonObject targets;
  targets["ticker"] = weight_map(ticker, "ticker");
  targets["sector"] = weight_map(sector, "sector");
  targets["drift_threshold"] = ratio_figure(threshold);
  targets["loss_tolerance_budget"] = std::move(budget);

  with_store(classifications_path(env), classifications_policy(), [&](JsonObject& document) {
    // Copied, not moved, since `targets` is also the answer returned below.
    document["targets"] = targets;
    document.erase("upgraded_from_schema_version");
  }, env);
  return targets;
}

}  // namespace marrowkit::portfolio
