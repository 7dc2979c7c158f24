/*
 * Validates, stores, lists and runs named sets of price shocks kept in one JSON document. Create
 * and update build their content through build_version before the store is opened, so bad input is
 * refused without reaching the file. The change then runs as a callback on the loaded document,
 * where update and archive find the record and compare the caller's version before touching it.
 * Scenarios are answered through present, which lifts the current version's fields to the top
 * level. A run takes such an answer, picks a date and hands both shock maps to revalue_book.
 */
#include "marrowkit/portfolio/scenario_library.h"

#include <map>
#include <utility>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/text.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"
#include "marrowkit/portfolio/revaluation.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::portfolio {

namespace {

// Builds a bundled record in the shape create_scenario stores, so the same code lists, updates and
// archives both kinds. The shock does not pass through shock_text, so it must be given as text
// already at 6 places, such as "-0.150000".
JsonObject starter(std::string_view id, std::string_view name, std::initializer_list<std::string_view> sectors,
                   std::string_view shock) {
  JsonObject sector_shocks;
  for (std::string_view sector : sectors) sector_shocks[sector] = shock;
  JsonObject version;
  version["version"] = 1;
  version["name"] = name;
  version["ticker_shocks"] = JsonObject();
  version["sector_shocks"] = std::move(sector_shocks);
  version["forward_date"] = nullptr;
  version["created_at"] = "bundled";
  version["source"] = STARTER_SOURCE;
  JsonObject record;
  record["id"] = id;
  record["current_version"] = 1;
  record["archived_at"] = nullptr;
  record["versions"] = JsonArray{std::move(version)};
  return record;
}

const StorePolicy& library_policy() {
  static const StorePolicy policy{
      .version = SCENARIO_LIBRARY_SCHEMA_VERSION,
      .make_default = starter_library,
      .other_version = OtherVersion::refuse,
      .refuse = [](std::string_view) { refuse("scenarios", LIBRARY_UNSUPPORTED_MESSAGE); },
      .check_shape =
          [](const JsonObject& document) {
            // Later code calls as_array on scenarios without a test of its own and depends on this
            // one. The elements are not checked here, which is why list_scenarios and find_record
            // skip entries that are not objects.
            const Json* scenarios = document.if_contains("scenarios");
            return scenarios != nullptr && scenarios->is_array() ? Shape::ok : Shape::unsupported;
          },
  };
  return policy;
}

std::string shock_map_message(std::string_view field, std::string_view rest) {
  return std::string(field) + std::string(rest);
}

// A shock above -1 and at most 10, as entered and as stored at 6 places.
std::string shock_text(const Json& value, const std::string& field) {
  Decimal shock;
  // A JSON boolean is turned away before the decimal reader sees it. The two refusing cases have
  // no break and depend on refuse not returning.
  switch (value.is_bool() ? Decimal::ParseStatus::invalid : app::read_json_decimal(value, shock)) {
    case Decimal::ParseStatus::invalid:
      refuse(field, SHOCK_DECIMAL_MESSAGE);
    case Decimal::ParseStatus::not_finite:
      refuse(field, SHOCK_RANGE_MESSAGE);
    case Decimal::ParseStatus::ok:
      break;
  }
  const auto in_range = [](const Decimal& v) { return v > Decimal(-1) && v <= Decimal(10); };
  // Both tests are needed because rounding can move a value across a bound: 10.0000004 would round
  // to an allowed 10.000000, while a value just above -1 can round to -1.000000.
  if (!in_range(shock) || !in_range(ratio_rounded(shock))) refuse(field, SHOCK_RANGE_MESSAGE);
  return ratio_figure(shock);
}

JsonObject shock_map(const Json& value, std::string_view field, bool tickers) {
  if (!value.is_object()) refuse(field, shock_map_message(field, " must be an object."));
  if (value.get_object().size() > SHOCK_MAP_LIMIT) refuse(field, shock_map_message(field, " accepts at most 500 entries."));
  // Keys are cleaned before they are compared, so two spellings that clean to the same key become
  // one entry and the later one wins. The ordered map also makes the output order independent of
  // the input order.
  std::map<std::string, std::string> shocks;
  for (const auto& item : value.get_object()) {
    std::string key = tickers ? app::normalize_ticker(std::string_view(item.key())) : trim(std::string_view(item.key()));
    if (key.empty() || code_points(key) > CLASSIFICATION_TEXT_LIMIT)
      refuse(field, shock_map_message(field, " keys must be non-empty and under 120 characters."));
    std::string text = shock_text(item.value(), std::string(field) + "." + key);
    shocks[std::move(key)] = std::move(text);
  }
  JsonObject out;
  for (auto& [key, text] : shocks) out[key] = text;
  return out;
}

// A version's content, checked; its number is set under the lock.
JsonObject build_version(const Json& name_value, const Json& ticker_shocks, const Json& sector_shocks,
                         const Json& forward_date, const platform::Clock& clock) {
  const std::string name = name_value.is_string() ? trim(std::string_view(name_value.get_string())) : std::string();
  if (name.empty() || code_points(name) > SCENARIO_NAME_LIMIT) refuse("name", SCENARIO_NAME_MESSAGE);
  Json forward = nullptr;
  // Null and blank text both mean no date and are stored as null. Other values that are not text,
  // such as a number, leave day empty below and are refused.
  const bool no_date = forward_date.is_null() ||
                       (forward_date.is_string() && trim_view(std::string_view(forward_date.get_string())).empty());
  if (!no_date) {
    std::optional<Date> day;
    if (forward_date.is_string()) day = app::parse_iso_date(trim_view(std::string_view(forward_date.get_string())));
    if (!day) refuse("forward_date", FORWARD_DATE_MESSAGE);
    forward = iso_date(*day);
  }
  JsonObject tickers = shock_map(ticker_shocks, "ticker_shocks", true);
  JsonObject sectors = shock_map(sector_shocks, "sector_shocks", false);
  if (tickers.empty() && sectors.empty()) refuse("shocks", NO_SHOCKS_MESSAGE);
  JsonObject version;
  version["version"] = 0;
  version["name"] = name;
  version["ticker_shocks"] = std::move(tickers);
  version["sector_shocks"] = std::move(sectors);
  version["forward_date"] = std::move(forward);
  version["created_at"] = utc_now(clock);
  version["source"] = DIRECT_SOURCE;
  return version;
}

// A missing archived_at counts as active, the same as null.
bool is_archived(const JsonObject& record) {
  const Json* archived = record.if_contains("archived_at");
  return archived != nullptr && !archived->is_null();
}

std::int64_t current_version(const JsonObject& record) {
  const Json* value = record.if_contains("current_version");
  return value != nullptr && value->is_int64() ? value->get_int64() : 0;
}

Json present(const JsonObject& record) {
  // Stays null when no entry carries the current number. The lifted fields are then written as
  // null instead of being left out, so callers can still use at on them.
  const JsonObject* version = nullptr;
  if (const Json* versions = record.if_contains("versions"); versions != nullptr && versions->is_array())
    for (const Json& entry : versions->get_array())
      if (entry.is_object()) {
        const Json* number = entry.get_object().if_contains("version");
        if (number != nullptr && number->is_int64() && number->get_int64() == current_version(record))
          version = &entry.get_object();
      }
  JsonObject out;
  out["id"] = record.contains("id") ? record.at("id") : Json(nullptr);
  for (std::string_view key : {"name", "ticker_shocks", "sector_shocks", "forward_date", "created_at", "source"}) {
    const Json* value = version != nullptr ? version->if_contains(key) : nullptr;
    out[key] = value != nullptr ? *value : Json(nullptr);
  }
  // The record's own fields are written last, so one that shared a name with a lifted field would
  // replace it.
  for (const auto& item : record)
    if (item.key() != "id") out[item.key()] = item.value();
  return out;
}

// The active (or, when asked, any) record with that id in a loaded library.
JsonObject* find_record(JsonObject& document, std::string_view identifier, bool include_archived) {
  // The returned pointer aims into the document passed in, so edits through it change that
  // document, and it must not be used after the array grows. A record without a text id never
  // matches.
  for (Json& item : document["scenarios"].as_array()) {
    if (!item.is_object()) continue;
    JsonObject& record = item.get_object();
    const auto id = find_string(record, "id");
    if (id == identifier && (include_archived || !is_archived(record))) return &record;
  }
  return nullptr;
}

// Whether the caller's version is the record's, both as whole numbers.
bool version_matches(const JsonObject& record, const Json& expected) {
  Decimal value;
  // Text such as "2" is accepted as well as the number 2. A boolean, a fraction or an unreadable
  // value counts as a mismatch, so the caller gets the changed-scenario refusal instead of a
  // format error.
  if (expected.is_bool() || app::read_json_decimal(expected, value) != Decimal::ParseStatus::ok ||
      !value.is_integer())
    return false;
  return value == Decimal(static_cast<long long>(current_version(record)));
}

}  // namespace

std::filesystem::path scenarios_path(const platform::Env& env) { return product_dir(env) / SCENARIOS_FILE_NAME; }

// The ids are fixed, not generated, so an id listed before the file exists still names the same
// scenario once the starters have been written out.
JsonObject starter_library() {
  JsonArray scenarios;
  scenarios.emplace_back(starter("starter-technology-direct-down-15", "Technology direct -15%", {"Technology"},
                                 "-0.150000"));
  scenarios.emplace_back(starter("starter-financials-direct-down-10", "Financials direct -10%", {"Financials"},
                                 "-0.100000"));
  scenarios.emplace_back(starter("starter-book-direct-down-10", "Classified sectors direct -10%",
                                 {"Technology", "Financials", "Healthcare", "Consumer"}, "-0.100000"));
  JsonObject document;
  document["schema_version"] = SCENARIO_LIBRARY_SCHEMA_VERSION;
  document["scenarios"] = std::move(scenarios);
  return document;
}

Json list_scenarios(bool include_archived, const platform::Env& env) {
  const JsonObject document = read_store(scenarios_path(env), library_policy(), env).document;
  JsonArray scenarios;
  for (const Json& item : document.at("scenarios").as_array())
    if (item.is_object() && (include_archived || !is_archived(item.get_object())))
      scenarios.emplace_back(present(item.get_object()));
  JsonObject out;
  out["schema_version"] = SCENARIO_LIBRARY_SCHEMA_VERSION;
  out["scenarios"] = std::move(scenarios);
  out["definition"] = LIBRARY_DEFINITION;
  out["financial_ledger_effect"] = "none";
  return out;
}

// Searches the presented list, so an archived scenario is reported as not found unless
// include_archived is set, and editing the result does not alter the store.
Json get_scenario(std::string_view identifier, bool include_archived, const platform::Env& env) {
  const Json listed = list_scenarios(include_archived, env);
  for (const Json& scenario : listed.at("scenarios").as_array())
    if (find_string(scenario.get_object(), "id") == identifier) return scenario;
  refuse("scenario_id", SCENARIO_NOT_FOUND_MESSAGE);
}

Json create_scenario(const Json& name, const Json& ticker_shocks, const Json& sector_shocks,
                     const Json& forward_date, const platform::Env& env) {
  JsonObject version = build_version(name, ticker_shocks, sector_shocks, forward_date, *env.clock);
  version["version"] = 1;
  JsonObject record;
  record["id"] = new_uuid();
  record["current_version"] = 1;
  record["archived_at"] = nullptr;
  record["versions"] = JsonArray{std::move(version)};
  // The callback copies record instead of moving it, because present still needs it afterwards.
  with_store(scenarios_path(env), library_policy(),
             [&](JsonObject& document) { document["scenarios"].as_array().emplace_back(record); }, env);
  return present(record);
}

Json update_scenario(std::string_view identifier, const Json& expected_version, const Json& name,
                     const Json& ticker_shocks, const Json& sector_shocks, const Json& forward_date,
                     const platform::Env& env) {
  // The content is built entirely from the arguments and nothing carries over from the previous
  // version, so a caller changing only the name must send the shocks and date again.
  JsonObject version = build_version(name, ticker_shocks, sector_shocks, forward_date, *env.clock);
  return with_store(scenarios_path(env), library_policy(), [&](JsonObject& document) {
           JsonObject* record = find_record(document, identifier, false);
           if (record == nullptr) refuse("scenario_id", SCENARIO_NOT_FOUND_MESSAGE);
           // The comparison uses the document about to be changed. If two editors both saw version
           // 1, the first save makes it 2 and the second is refused.
           if (!version_matches(*record, expected_version))
             refuse("expected_version", SCENARIO_CHANGED_SAVE_MESSAGE);
           // Earlier versions stay untouched: a record at 2 gains an entry numbered 3 and then
           // points at it. The callback moves version into the array, so it can run only once per
           // call.
           const std::int64_t next = current_version(*record) + 1;
           version["version"] = next;
           (*record)["versions"].as_array().emplace_back(std::move(version));
           (*record)["current_version"] = next;
           return present(*record);
         }, env)
      .result;
}

Json archive_scenario(std::string_view identifier, const Json& expected_version, const platform::Env& env) {
  // Only archived_at changes. A second archive call finds no active record and gets the not-found
  // refusal, whatever version it sends.
  return with_store(scenarios_path(env), library_policy(), [&](JsonObject& document) {
           JsonObject* record = find_record(document, identifier, false);
           if (record == nullptr) refuse("scenario_id", SCENARIO_NOT_FOUND_MESSAGE);
           if (!version_matches(*record, expected_version))
             refuse("expected_version", SCENARIO_CHANGED_ARCHIVE_MESSAGE);
           (*record)["archived_at"] = utc_now(*env.clock);
           return present(*record);
         }, env)
      .result;
}

Json run_scenario(const Json& book, std::string_view identifier, std::optional<Date> as_of_date,
                  const platform::Env& env) {
  const Json scenario = get_scenario(identifier, false, env);
  std::optional<Date> day = as_of_date;
  // A null forward_date yields no text here, which leaves day empty and the choice of date to
  // revalue_book.
  if (!day)
    if (const auto forward = find_string(scenario.get_object(), "forward_date")) day = app::parse_iso_date(*forward);
  JsonObject shocks;
  shocks["ticker_shocks"] = scenario.at("ticker_shocks");
  shocks["sector_shocks"] = scenario.at("sector_shocks");
  JsonObject out;
  out["scenario"] = scenario;
  out["result"] = revalue_book(book, shocks, day);
  out["persisted"] = false;
  out["recommendation"] = nullptr;
  return out;
}

}  // namespace marrowkit::portfolio
