/*
 * Keeps the written plans for open option legs, from the moment one is made until an event
 * completes it or the position moves on. A new plan is tied to the position's version and leg, and
 * is stored unless an equal one is already there. Listing compares each open plan with the current
 * position and marks those that no longer fit as stale; looking up one plan goes through the same
 * listing. Completing links a plan to a later event on the same position. Positions are read
 * before the store is locked, so what was learned from them is checked again or applied inside the
 * locked change.
 */
#include "marrowkit/desk/decisions.h"

#include <algorithm>
#include <map>
#include <set>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {

namespace {

// Declared as not returning, so callers can go on using a pointer after a null check that ends
// here, and get_decision can end with it instead of a return.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// Both "planned" and "unreviewed" count as open, though create_decision writes only the first. A
// status that is missing or not text is not open, so such a plan is neither matched as a duplicate
// nor marked stale.
bool is_open(const Json& plan) {
  const Json& status = member_or_null(plan, "status");
  return status.is_string() && (status.get_string() == "planned" || status.get_string() == "unreviewed");
}

// The position's open legs: `open_options`, or `open_option` alone when the list is empty.
JsonArray open_legs(const Json& position) {
  const wheel::WheelRecordView view = wheel::WheelRecordView::over(position);
  if (!view.open_options_or_empty().empty()) return view.open_options_or_empty();
  const JsonObject* single = view.open_option_or_nothing();
  return single ? JsonArray{Json(*single)} : JsonArray{};
}

// A null id never matches. Without that check a plan lacking an option id would match a leg
// lacking one, as both read as null.
bool has_leg(const Json& position, const Json& option_id) {
  for (const Json& leg : open_legs(position))
    if (!option_id.is_null() && member_or_null(leg, "id") == option_id) return true;
  return false;
}

// Gives a reference into the store, so changes to the list are changes to the store. A missing or
// malformed list is replaced by an empty one first.
JsonArray& decisions_of(JsonObject& store) {
  Json& list = store["decisions"];
  if (!list.is_array()) list = JsonArray{};
  return list.get_array();
}

// Works on a copy: the "configured" entry of the policy results is filled in for the answer only,
// and the stored plan keeps what it had. No default is passed, so an unknown value shows as null
// rather than as false.
Json answered(const Json& plan) {
  Json out = plan;
  if (out.is_object()) out.get_object()["policy_results"] = normalize_policy_results(member_or_null(plan, "policy_results"), std::nullopt);
  return out;
}

// The ticker's position for a check made without the decision store's lock;
// nothing when it cannot be read.
std::optional<Json> read_position(const Json& ticker, const platform::Env& env) {
  if (!ticker.is_string()) return std::nullopt;
  // Only these two error types mean that the position cannot be read. Others, such as a file
  // system error, pass on to the caller.
  try {
    return wheel::scenario_context(ticker.get_string(), env);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  } catch (const ArithmeticError&) {
    return std::nullopt;
  }
}

const Json* find_plan(const JsonArray& plans, std::string_view id) {
  for (const Json& plan : plans)
    if (member_or_null(plan, "id").is_string() && member_or_null(plan, "id").get_string() == id) return &plan;
  return nullptr;
}

// Where the completing event stands on the plan's position, found without
// the store's lock.
struct EventPlace {
  // Stays empty when the plan, its position or the event was not found.
  std::optional<std::string> version_before;  // the position version right before the event
  bool after_plan = false;                     // on the plan's position and newer than its version
};

// Walks the position's events in order to place the event against the plan's version. With events
// e1, e2, e3 and a plan made at e1, the plan's index is 0; completing with e2 finds it at index 1,
// so the version before is e1 and the event is after the plan. An event listed before the plan's
// version ends the walk with no plan index, so it does not count as after.
EventPlace place_event(std::string_view decision_id, std::string_view event_id, const platform::Env& env) {
  EventPlace place;
  const JsonObject store = read_decision_store(env);
  const Json* plan = find_plan(store.at("decisions").get_array(), decision_id);
  // An unknown plan is not refused here; complete_decision looks again under the lock and refuses
  // it there.
  if (!plan) return place;
  const std::optional<Json> position = read_position(member_or_null(*plan, "ticker"), env);
  if (!position) return place;
  const Json& record_id = member_or_null(*position, "record_id");
  const JsonArray& list = wheel::WheelRecordView::over(*position).events_or_empty();
  const Json& version = member_or_null(*plan, "position_version");
  std::optional<std::ptrdiff_t> plan_index;
  // A version equal to the record id stands for the position before its first event. Index -1 lets
  // the event at index 0 count as later.
  if (!version.is_null() && version == record_id) plan_index = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Looked at before the event itself, so an event that is the plan's own version gets the same
    // index and fails the strict comparison below.
    if (!plan_index && !version.is_null() && member_or_null(list[i], "id") == version) plan_index = static_cast<std::ptrdiff_t>(i);
    if (member_or_null(list[i], "id").is_string() && member_or_null(list[i], "id").get_string() == event_id) {
      // The first event has no predecessor, so the version before it is the record id, matching
      // the -1 case above.
      place.version_before = i == 0 ? text_or_value_text(record_id) : text_or_value_text(member_or_null(list[i - 1], "id"));
      place.after_plan = plan_index && static_cast<std::ptrdiff_t>(i) > *plan_index &&
                         member_or_null(*plan, "position_id") == record_id;
      break;
    }
  }
  return place;
}

}  // namespace

// Hashes the canonical text of what makes two plans the same: leg and position version, chosen
// plan, date and input snapshot. The rationale and policy results are left out, so sending the
// same plan with another rationale still finds the open one.
std::string decision_fingerprint(const Json& identity, std::string_view selected_plan,
                                 std::string_view planned_action_date, const Json& input_snapshot) {
  JsonObject payload;
  payload["identity"] = identity;
  payload["selected_plan"] = selected_plan;
  payload["planned_action_date"] = planned_action_date;
  payload["input_snapshot"] = input_snapshot;
  return sha256_hex(canonical_text(payload, true));
}

// Keeps a "configured" value that is already a boolean; anything else is replaced by the default,
// or by null without one. Input that is not an object becomes an object holding just that entry.
Json normalize_policy_results(const Json& policy_results, std::optional<bool> default_configured) {
  JsonObject out = policy_results.is_object() ? policy_results.get_object() : JsonObject{};
  const Json* configured = out.if_contains("configured");
  if (!configured || !configured->is_bool())
    out["configured"] = default_configured ? Json(*default_configured) : Json(nullptr);
  return out;
}

// Checks the input in a fixed order (plan, rationale, date, leg), so the first problem decides
// which field is refused. Calling it again with the same mutation id, or with equal content while
// the plan is open, returns the stored plan instead of adding another.
Json create_decision(const Json& position, const Json& scenario_comparison, const Json& policy_results,
                     std::string_view selected_plan, std::string_view rationale, std::string_view planned_action_date,
                     std::optional<std::string_view> mutation_id, const platform::Env& env) {
  const std::string plan = ascii_lower(trim_view(selected_plan));
  if (std::find(PLANS.begin(), PLANS.end(), plan) == PLANS.end()) refuse("selected_plan", PLAN_MESSAGE);
  const std::string reason = trim(rationale);
  // Counts characters, not bytes: two accented letters may take four bytes in UTF-8 but are still
  // too short.
  if (code_points(reason) < 3) refuse("rationale", RATIONALE_MESSAGE);
  const std::optional<Date> day = parse_iso_date(trim_view(planned_action_date));
  if (!day) refuse("planned_action_date", PLANNED_DATE_MESSAGE);
  const Json& option_id = member_or_null(scenario_comparison, "option_id");
  const Json* leg = nullptr;
  // The legs are returned by value, and the leg pointer refers into this local array, so the array
  // must outlive every use of the pointer.
  const JsonArray legs = open_legs(position);
  for (const Json& candidate : legs)
    if (!option_id.is_null() && member_or_null(candidate, "id") == option_id) leg = &candidate;
  if (!leg) refuse("option", PLAN_LEG_MESSAGE);

  // The leg's terms come from the position, not from the comparison, which supplies only the
  // option id. The position version stored here is what list_decisions later compares to find a
  // stale plan.
  JsonObject identity;
  identity["position_id"] = member_or_null(position, "record_id");
  identity["position_version"] = member_or_null(position, "position_version");
  identity["ticker"] = member_or_null(position, "ticker");
  identity["cycle_id"] = copy_or_null(wheel::WheelRecordView::over(position).current_cycle_or_nothing(), "id");
  identity["option_id"] = member_or_null(*leg, "id");
  identity["option_type"] = member_or_null(*leg, "type");
  identity["strike"] = member_or_null(*leg, "strike");
  identity["expiry"] = member_or_null(*leg, "expiry");
  identity["contracts"] = member_or_null(*leg, "contracts");
  const std::string planned_day = iso_date(*day);
  const Json& input_snapshot = member_or_null(scenario_comparison, "input_snapshot");
  const std::string fingerprint = decision_fingerprint(identity, plan, planned_day, input_snapshot);
  // A blank mutation id counts as none, so that unrelated calls sending blanks do not match each
  // other. A real one is kept exactly as sent, including spaces around it.
  const std::optional<std::string> key =
      mutation_id && !trim_view(*mutation_id).empty() ? std::optional<std::string>(std::string(*mutation_id))
                                                      : std::nullopt;
  const bool configured = operating_policy_configured(env);
  const auto object_or_empty = [](const Json& value) { return value.is_object() ? value : Json(JsonObject{}); };

  auto written = mutate_decision_store([&](JsonObject& store) -> Json {
    JsonArray& plans = decisions_of(store);
    // The duplicate search and the insertion share one locked change, so two equal calls cannot
    // both add a plan.
    for (const Json& stored : plans) {
      const Json& stored_key = member_or_null(stored, "mutation_id");
      // A mutation id matches a plan of any status, so a late retry gets its own plan back even
      // after completion. The fingerprint counts only for open plans: once a plan is completed or
      // stale, an equal one may be made again.
      if (key && stored_key.is_string() && stored_key.get_string() == *key) return answered(stored);
      if (is_open(stored) && member_or_null(stored, "duplicate_fingerprint") == Json(fingerprint)) return answered(stored);
    }
    const std::string now = platform::format_audit_timestamp(env.clock->now());
    JsonObject record;
    record["schema_version"] = DECISION_SCHEMA_VERSION;
    record["id"] = new_uuid();
    record["mutation_id"] = key ? Json(*key) : Json(nullptr);
    record["duplicate_fingerprint"] = fingerprint;
    // Puts the identity fields at the top level of the record, where the staleness and completion
    // checks look for them.
    for (const auto& entry : identity) record[entry.key()] = entry.value();
    record["input_snapshot"] = object_or_empty(input_snapshot);
    record["scenario_outputs_reviewed"] = object_or_empty(member_or_null(scenario_comparison, "scenarios"));
    record["scenario_rounding"] = object_or_empty(member_or_null(scenario_comparison, "rounding"));
    record["policy_results"] = normalize_policy_results(policy_results, configured);
    record["selected_plan"] = plan;
    record["rationale"] = reason;
    record["planned_action_date"] = planned_day;
    record["status"] = "planned";
    record["completion_event_id"] = nullptr;
    record["completed_at"] = nullptr;
    record["planned_vs_actual"] = nullptr;
    record["stale_reason"] = nullptr;
    record["created_at"] = now;
    record["updated_at"] = now;
    plans.push_back(record);
    return answered(record);
  }, env);
  return std::move(written.result);
}

// Lists the plans, optionally by exact status and by ticker in any letter case. This is not a pure
// read: open plans whose position has moved on are marked stale in the store before the filters
// apply, so a filter on "planned" does not return them.
JsonArray list_decisions(std::optional<std::string_view> status, std::optional<std::string_view> ticker,
                         const platform::Env& env) {
  JsonObject store = read_decision_store(env);
  // Positions are read with no store lock held.
  std::map<std::string, std::optional<Json>> positions;
  std::set<std::string> stale;
  for (const Json& plan : store.at("decisions").get_array()) {
    if (!is_open(plan)) continue;
    const std::string plan_ticker = text_or_value_text(member_or_null(plan, "ticker"));
    // Each ticker's position is read once per listing. A failed read is kept too, so all of that
    // ticker's plans are judged alike.
    auto found = positions.find(plan_ticker);
    if (found == positions.end()) found = positions.emplace(plan_ticker, read_position(member_or_null(plan, "ticker"), env)).first;
    const std::optional<Json>& position = found->second;
    // Any one of these is enough: the position cannot be read, its version has changed, or the leg
    // is no longer open. A plan made at version e1 is stale once the position stands at e2.
    if (!position || member_or_null(*position, "position_version") != member_or_null(plan, "position_version") ||
        !has_leg(*position, member_or_null(plan, "option_id")))
      stale.insert(text_or_value_text(member_or_null(plan, "id")));
  }

  if (!stale.empty()) {
    // Compare and set: only a plan still as it was read is marked.
    std::map<std::string, Json> seen;
    // Keeps each stale plan as it was read, for the comparison under the lock.
    for (const Json& plan : store.at("decisions").get_array())
      if (stale.count(text_or_value_text(member_or_null(plan, "id"))))
        seen.emplace(text_or_value_text(member_or_null(plan, "id")), plan);
    const auto mark = [&](Json& plan, const std::string& now) {
      JsonObject& record = plan.get_object();
      record["status"] = "stale";
      record["stale_reason"] = STALE_REASON;
      // The fallback below passes an empty time, so a plan that is only shown as stale keeps its
      // stored update time.
      if (!now.empty()) record["updated_at"] = now;
    };
    try {
      auto written = mutate_decision_store([&](JsonObject& current) -> Json {
        const std::string now = platform::format_audit_timestamp(env.clock->now());
        for (Json& plan : decisions_of(current)) {
          const auto read = seen.find(text_or_value_text(member_or_null(plan, "id")));
          if (read == seen.end()) continue;
          // If another call completed the plan between the read and the lock, its status no longer
          // equals the one read. It is then skipped, and the completion is not overwritten.
          bool unchanged = true;
          for (std::string_view key : {"status", "position_version", "option_id", "updated_at"})
            unchanged &= member_or_null(plan, key) == member_or_null(read->second, key);
          if (!unchanged) continue;
          mark(plan, now);
        }
        return nullptr;
      }, env);
      // Continues with the store as written, so the listing also shows changes made by others
      // since the first read.
      store = std::move(written.store);
    } catch (const std::system_error& error) {
      // A records folder that refuses writes (or a full disk) still lists
      // the plans: those found stale are shown so, and marked at a listing
      // that can write.
      if (!storage::write_failure_cause(error)) throw;
      // Changes only the copy in memory, so the next listing finds these plans open again and
      // retries.
      for (Json& plan : decisions_of(store))
        if (stale.count(text_or_value_text(member_or_null(plan, "id")))) mark(plan, {});
    }
  }

  const std::optional<std::string> wanted_ticker =
      ticker ? std::optional<std::string>(ascii_upper(*ticker)) : std::nullopt;
  JsonArray out;
  for (const Json& plan : decisions_of(store)) {
    if (status && text_or_value_text(member_or_null(plan, "status")) != *status) continue;
    if (wanted_ticker && ascii_upper(text_or_value_text(member_or_null(plan, "ticker"))) != *wanted_ticker) continue;
    out.push_back(answered(plan));
  }
  // Sorts by planned date, then by creation time. The dates are stored in ISO form, so comparing
  // text gives calendar order: 2025-09-30 comes before 2025-10-01. Full ties keep the store's
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const auto key = [](const Json& plan) {
      return std::make_pair(text_or_value_text(member_or_null(plan, "planned_action_date")),
                            text_or_value_text(member_or_null(plan, "created_at")));
    };
    return key(a) < key(b);
  });
  return out;
}

// Goes through the full listing so that a single plan gets the same staleness check, and may be
// marked stale by being looked up.
Json get_decision(std::string_view decision_id, const platform::Env& env) {
  const JsonArray plans = list_decisions(std::nullopt, std::nullopt, env);
  if (const Json* plan = find_plan(plans, decision_id)) return *plan;
  refuse("decision_id", DECISION_NOT_FOUND_MESSAGE);
}

// Links the plan to the event and keeps the planned and actual values side by side. The event's
// place is worked out before the lock is taken; the plan's status is judged inside it.
Json complete_decision(std::string_view decision_id, std::string_view completion_event_id, const Json& actual_values,
                       const platform::Env& env) {
  const std::string event_id = trim(completion_event_id);
  if (event_id.empty()) refuse("completion_event_id", COMPLETION_EVENT_MESSAGE);
  const std::string id(decision_id);
  const EventPlace place = place_event(id, event_id, env);

  auto written = mutate_decision_store([&](JsonObject& store) -> Json {
    Json* found = nullptr;
    for (Json& plan : decisions_of(store))
      if (member_or_null(plan, "id").is_string() && member_or_null(plan, "id").get_string() == id) found = &plan;
    if (!found) refuse("decision_id", DECISION_NOT_FOUND_MESSAGE);
    const std::string status = text_or_value_text(member_or_null(*found, "status"));
    if (status == "completed") {
      // Repeating a completion with the same event returns the plan unchanged. This comes before
      // the checks on the event's place, so a retry works even if the position can no longer be
      // read.
      if (text_or_value_text(member_or_null(*found, "completion_event_id")) == event_id) return answered(*found);
      refuse("decision_id", ALREADY_LINKED_MESSAGE);
    }
    if (status == "stale") {
      // Recording the completing event itself moves the position on, so a listing in between marks
      // the plan stale. With a plan at e1, completing with e2 finds e1 as the version before and
      // is accepted; completing with e3 finds e2 and is refused. A plan stale for another stated
      // reason stays refused.
      const bool own_action = member_or_null(*found, "stale_reason") == Json(STALE_REASON) && place.version_before &&
                              Json(*place.version_before) == member_or_null(*found, "position_version");
      if (!own_action) refuse("decision_id", STALE_DECISION_MESSAGE);
    }
    // Only an event recorded on the plan's own position after the plan completes it.
    if (!place.after_plan) refuse("completion_event_id", COMPLETION_EVENT_POSITION_MESSAGE);

    JsonObject& plan = found->get_object();
    const std::string now = platform::format_audit_timestamp(env.clock->now());
    const std::string selected = text_or_value_text(member_or_null(*found, "selected_plan"));
    // Refers to a value inside the record, so it is copied into the planned part before the record
    // is changed below.
    const Json& reviewed = member_or_null(member_or_null(*found, "scenario_outputs_reviewed"), selected);
    JsonObject planned;
    planned["selected_plan"] = member_or_null(*found, "selected_plan");
    planned["input_snapshot"] = member_or_null(*found, "input_snapshot");
    planned["scenario"] = reviewed;
    // Removes the member rather than setting it to null, so a plan revived from stale carries no
    // old reason.
    plan.stable_erase("stale_reason");
    plan["status"] = "completed";
    plan["completion_event_id"] = event_id;
    plan["completed_at"] = now;
    plan["updated_at"] = now;
    plan["planned_vs_actual"] = JsonObject{{"planned", std::move(planned)}, {"actual", actual_values}};
    return answered(*found);
  }, env);
  return std::move(written.result);
}

// Counts the statuses as stored, without checking positions, so an outdated plan counts as planned
// until a listing marks it. Plans with another status, such as "unreviewed", appear only in the
// total, which can therefore exceed the sum of the other three.
Json decision_store_counts(const platform::Env& env) {
  const JsonObject store = read_decision_store(env);
  std::int64_t total = 0, planned = 0, completed = 0, stale = 0;
  for (const Json& plan : store.at("decisions").get_array()) {
    ++total;
    const std::string status = text_or_value_text(member_or_null(plan, "status"));
    planned += status == "planned";
    completed += status == "completed";
    stale += status == "stale";
  }
  return JsonObject{{"total", total}, {"planned", planned}, {"completed", completed}, {"stale", stale}};
}

}  // namespace marrowkit::desk
