/*
 * Gathers what needs attention in a weekly review of option positions, and records that a review
 * was completed. The snapshot combines position statuses, planned decisions, override records,
 * finished cycles and recovery issues, and building it makes no change to the decision store
 * itself. Completing a review takes such a snapshot back, checks its shape and stores only the
 * sizes of its lists. The completion time stored there feeds the next snapshot, which lists only
 * cycles finished after it. Timestamps are compared as text throughout, so their stored format
 * must sort in time order.
 */
#include "marrowkit/desk/weekly_review.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/income.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {

namespace {

// The lists of the snapshot a completion counts, by the summary key they fill.
constexpr std::pair<std::string_view, std::string_view> SUMMARY_LISTS[] = {
    {"past_expiries", "unresolved_past_expiries"},
    {"within_7_days", "expiring_within_7_days"},
    {"within_21_days", "expiring_within_21_days"},
    {"planned_due", "planned_decisions_due"},
    {"policy_exceptions", "policy_exceptions_and_overrides"},
    {"completed_cycles", "completed_cycles_since_previous_review"},
    {"missing_data", "missing_data_preventing_a_decision"},
};

// A figure shown on the review: a stored amount, or zero when it cannot be
// read (the ledger's own load refuses records whose figures are damaged).
Decimal shown_amount(const Json* value) {
  // Only InvalidValueError is turned into zero; any other exception still reaches the caller.
  try {
    return stored_amount(value);
  } catch (const InvalidValueError&) {
    return Decimal();
  }
}

std::string money_of(const Json* value) { return money_text(shown_amount(value)); }

// Takes the day as written in the first ten characters, with no conversion between time zones:
// "2026-01-05T23:30:00Z" gives 5 January wherever it runs.
std::optional<Date> calendar_day_of_timestamp(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = value.get_string();
  if (text.size() < 10) return std::nullopt;
  // The whole text has to be valid, as a timestamp or as a bare date of exactly ten characters. A
  // valid date followed by other text is not accepted on the strength of its beginning.
  if (!parse_timestamp(text) && !(text.size() == 10 && parse_iso_date(text))) return std::nullopt;
  return parse_iso_date(text.substr(0, 10));
}

// Counts calendar days, not elapsed hours: 5 January to 5 February is 31, and a cycle that starts
// and ends on one day is 0. A missing or unreadable end also gives 0.
long duration_days(const JsonObject& cycle) {
  const Json* started = find_member(cycle, "started_at");
  const Json* completed = find_member(cycle, "completed_at");
  if (!started || !completed) return 0;
  auto from = calendar_day_of_timestamp(*started);
  auto to = calendar_day_of_timestamp(*completed);
  if (!from || !to) return 0;
  const long days = (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count();
  // A completion dated before the start is shown as 0 days, not as a negative length.
  return std::max(0L, days);
}

// An absent, null or empty reason means no override. A reason of some other type than text still
// counts as one, so an oddly stored override is not lost from the review.
bool carries_override(const JsonObject& event) {
  const JsonObject* details = wheel::WheelEventView(event).details_or_nothing();
  if (!details) return false;
  const Json* reason = find_member(*details, "policy_override_reason");
  if (!reason || reason->is_null()) return false;
  return !reason->is_string() || !reason->get_string().empty();
}

// cycle_events: by the cycle's event ids when it lists any, else by
// timestamp text between its start and completion (inclusive).
std::vector<const JsonObject*> cycle_events(const JsonArray& events, const JsonObject& cycle) {
  // The result points into `events`, so that array must outlive it and stay unchanged while it is
  // in use.
  std::vector<const JsonObject*> found;
  const JsonArray* ids = list_or_nothing(cycle, "event_ids");
  // A list with entries is final: if none of its ids match, the result is empty and the time range
  // is not tried. Events come back in the order of the record, not of the id list.
  if (ids && !ids->empty()) {
    std::set<std::string, std::less<>> wanted;
    for (const Json& id : *ids) {
      if (id.is_string()) wanted.emplace(id.get_string());
    }
    for (const Json& event : events) {
      if (event.is_object() && wanted.contains(text_or_empty(event.get_object(), "id"))) {
        found.push_back(&event.get_object());
      }
    }
    return found;
  }
  // A missing start reads as empty text, which sorts before any timestamp and leaves the range
  // open at the beginning. A missing completion closes it, since no timestamp sorts at or before
  // empty text.
  const std::string started = text_or_empty(cycle, "started_at");
  const std::string completed = text_or_empty(cycle, "completed_at");
  for (const Json& event : events) {
    if (!event.is_object()) continue;
    const std::string stamp = text_or_empty(event.get_object(), "timestamp");
    if (stamp >= started && stamp <= completed) found.push_back(&event.get_object());
  }
  return found;
}

JsonObject cycle_story(std::string_view ticker, const JsonObject& cycle, const JsonArray& events,
                       const JsonArray& decisions) {
  // Stands in for a missing before or after state, because premium_delta needs an object for both.
  static const JsonObject none;
  const std::vector<const JsonObject*> own = cycle_events(events, cycle);
  Decimal gross;
  long overrides = 0;
  JsonArray timeline;
  for (const JsonObject* event : own) {
    const wheel::WheelEventView shown(*event);
    const JsonObject* before = shown.before_or_nothing();
    const JsonObject* after = shown.after_or_nothing();
    try {
      gross += premium_delta(*event, before ? *before : none, after ? *after : none);
    } catch (const InvalidValueError&) {
      // An unreadable credit adds nothing to the story's premium.
    }
    // Sits outside the try block, so an event whose credit is unreadable still counts as an
    // override and still appears in the timeline.
    if (carries_override(*event)) ++overrides;
    JsonObject entry;
    entry["id"] = copy_or_null(*event, "id");
    entry["timestamp"] = copy_or_null(*event, "timestamp");
    entry["event"] = copy_or_null(*event, "event");
    entry["details"] = copy_or_null(*event, "details");
    timeline.push_back(std::move(entry));
  }
  const Decimal total = shown_amount(find_member(cycle, "total_realized_pnl"));
  const Decimal capital = shown_amount(find_member(cycle, "capital_basis"));
  const Json cycle_id = copy_or_null(cycle, "id");
  long decision_count = 0;
  // A decision belongs to the cycle only if both ticker and cycle id agree. The ids are compared
  // as JSON values, so the text "7" does not match the number 7.
  for (const Json& decision : decisions) {
    if (!decision.is_object()) continue;
    const JsonObject& fields = decision.get_object();
    if (text_or_empty(fields, "ticker") == ticker && copy_or_null(fields, "cycle_id") == cycle_id) ++decision_count;
  }

  JsonObject story;
  story["ticker"] = ticker;
  story["cycle_id"] = cycle_id;
  story["started_at"] = copy_or_null(cycle, "started_at");
  story["completed_at"] = copy_or_null(cycle, "completed_at");
  story["duration_days"] = duration_days(cycle);
  story["gross_premium"] = money_text(gross);
  story["realized_option_pnl"] = money_of(find_member(cycle, "realized_option_pnl"));
  story["realized_stock_pnl"] = money_of(find_member(cycle, "realized_stock_pnl"));
  story["fees"] = money_of(find_member(cycle, "fees_paid"));
  story["total_result"] = money_text(total);
  story["capital_basis"] = money_text(capital);
  JsonObject ret;
  // The return is null unless the capital is above zero, which also keeps the division from
  // meeting a zero. A result of 150 on 6000 gives 0.025, written to six places. The formula and
  // both figures go along so that a reader can check it.
  ret["value"] = capital > Decimal() ? Json(fixed_text(total / capital, 6)) : Json(nullptr);
  ret["formula"] = RETURN_FORMULA;
  ret["numerator"] = money_text(total);
  ret["denominator"] = money_text(capital);
  story["return_on_committed_capital"] = std::move(ret);
  story["decision_count"] = decision_count;
  story["policy_override_count"] = overrides;
  story["timeline"] = std::move(timeline);
  return story;
}

// Takes the decisions from the caller, so a snapshot counts them from the same read that it uses
// for its own lists.
JsonArray stories_from(const JsonArray& decisions, const platform::Env& env) {
  // Must stay alive for the whole loop, because the sorted positions point into it.
  const auto all = wheel::all_positions_status(false, env);
  JsonArray stories;
  for (const auto& [ticker, status] : positions_by_ticker(*all)) {
    (void)status;
    // The status only supplies the ticker; cycles and events come from this record. It lives for
    // one pass of the loop, so cycle_story has to copy whatever it keeps.
    const Json record = wheel::scenario_context(ticker, env);
    if (!record.is_object()) continue;
    const wheel::WheelRecordView view(record.get_object());
    for (const Json& cycle : view.completed_cycles_or_empty()) {
      if (cycle.is_object()) stories.push_back(cycle_story(ticker, cycle.get_object(), view.events_or_empty(), decisions));
    }
  }
  // Newest completion first. Stories with equal completion text keep their ticker order, and those
  // without one come last, as empty text is the smallest.
  std::stable_sort(stories.begin(), stories.end(), [](const Json& a, const Json& b) {
    return text_or_empty(a.get_object(), "completed_at") > text_or_empty(b.get_object(), "completed_at");
  });
  return stories;
}

// last_review_completed_at: the greatest completion text among completed reviews.
Json last_review_completed_at(const JsonObject& store) {
  std::optional<std::string> newest;
  if (const JsonArray* reviews = list_or_nothing(store, "weekly_reviews")) {
    for (const Json& review : *reviews) {
      if (!review.is_object() || text_or_empty(review.get_object(), "status") != "completed") continue;
      const Json* completed = find_member(review.get_object(), "completed_at");
      if (!completed || !completed->is_string()) continue;
      std::string text(completed->get_string());
      // The greatest text wins wherever it stands in the list, so the store need not keep its
      // reviews in order.
      if (!newest || text > *newest) newest = std::move(text);
    }
  }
  return newest ? Json(*newest) : Json(nullptr);
}

// Reports a missing or unreadable number as zero through the parse status, without an exception,
// so one bad field cannot stop the snapshot.
Decimal json_decimal(const Json* value) {
  Decimal out;
  if (value && read_json_decimal(*value, out) == Decimal::ParseStatus::ok) return out;
  return Decimal();
}

// Describes one open leg. A null `dte` tells the caller that the expiry is missing or cannot be
// read, and a leg with no account is shown under "default".
JsonObject expiry_row(std::string_view ticker, const JsonObject& leg, Date review_day) {
  JsonObject row;
  row["ticker"] = ticker;
  const Json* account = find_member(leg, "account_id");
  row["account_id"] = account && !account->is_null() ? *account : Json("default");
  row["option_id"] = copy_or_null(leg, "id");
  row["option_type"] = copy_or_null(leg, "type");
  row["strike"] = copy_or_null(leg, "strike");
  row["contracts"] = copy_or_null(leg, "contracts");
  row["expiry"] = copy_or_null(leg, "expiry");
  const Json* expiry = find_member(leg, "expiry");
  auto dte = expiry ? days_to_expiry(*expiry, review_day) : std::nullopt;
  // Stored as a signed 64-bit number because the snapshot reads it back with as_int64, and it is
  // negative after expiry.
  row["dte"] = dte ? Json(static_cast<std::int64_t>(*dte)) : Json(nullptr);
  return row;
}

// Makes an owned copy, so the key no longer depends on the caller's text.
std::optional<std::string> mutation_key(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  return std::string(*key);
}

// The result points into `store` and is valid only while that object lives and its list is
// unchanged. Both callers copy the record straight away.
const Json* review_with_key(const JsonObject& store, std::string_view key) {
  const JsonArray* reviews = list_or_nothing(store, "weekly_reviews");
  if (!reviews) return nullptr;
  for (const Json& review : *reviews) {
    if (!review.is_object()) continue;
    const Json* stored = find_member(review.get_object(), "mutation_id");
    if (stored && stored->is_string() && std::string_view(stored->get_string()) == key) return &review;
  }
  return nullptr;
}

}  // namespace

// The pointers refer to objects inside `all`, which the caller must keep alive. A status without a
// ticker goes under its map key, and several statuses with one ticker all remain, in their
// original order.
std::vector<std::pair<std::string, const JsonObject*>> positions_by_ticker(const wheel::Statuses& all) {
  std::vector<std::pair<std::string, const JsonObject*>> positions;
  for (const auto& [key, status] : all) {
    if (!status->is_object()) continue;
    std::string ticker = text_or_empty(status->get_object(), "ticker");
    positions.emplace_back(ticker.empty() ? key : ticker, &status->get_object());
  }
  std::stable_sort(positions.begin(), positions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return positions;
}

// Zero on the day of expiry and negative afterwards: an expiry of 20 March seen on 13 March gives
// 7. Nothing is returned when the value is not text or not a date.
std::optional<long> days_to_expiry(const Json& expiry, Date review_day) {
  if (!expiry.is_string()) return std::nullopt;
  auto day = parse_iso_date(expiry.get_string());
  if (!day) return std::nullopt;
  return (std::chrono::sys_days(*day) - std::chrono::sys_days(review_day)).count();
}

// Covers all positions and the whole past, without the ticker exclusion and the cut-off at the
// previous review that the snapshot applies.
JsonArray build_cycle_stories(const platform::Env& env) {
  return stories_from(list_decisions(std::nullopt, std::nullopt, env), env);
}

Json build_weekly_review_snapshot(std::optional<Date> today, const std::set<std::string, std::less<>>& exclude_tickers,
                                  const platform::Env& env) {
  // A given day replaces only the day that expiries and plans are measured against. The generation
  // time still comes from the clock.
  const Date review_day = today ? *today : local_today(*env.clock);
  const std::string generated_at = format_audit_timestamp(env.clock->now());

  // Positions first, with no other store's lock held.
  const auto all = wheel::all_positions_status(false, env);
  const auto positions = positions_by_ticker(*all);

  JsonArray past, within_7, within_21, missing, review_rows, event_overrides;
  Decimal obligation, open_premium;
  for (const auto& [ticker, status] : positions) {
    // Skipping here keeps the position out of both money totals as well as out of the expiry,
    // review and override rows collected in this loop.
    if (exclude_tickers.contains(ticker)) continue;
    open_premium += json_decimal(find_member(*status, "open_premium_at_risk"));
    for (const Json& leg_value : wheel::WheelRecordView(*status).open_options_or_empty()) {
      if (!leg_value.is_object()) continue;
      const JsonObject& leg = leg_value.get_object();
      JsonObject row = expiry_row(ticker, leg, review_day);
      // Copied out first, because the row is moved into one of the lists below.
      const Json dte = row.at("dte");
      // A leg lands in at most one list: -1 is past, 0 to 7 is the first window, 8 to 21 the
      // second. At 22 days or more it is not listed, but it still counts in the put obligation
      // below.
      if (dte.is_null()) {
        row["missing"] = JsonArray{Json(VALID_EXPIRY_MISSING)};
        missing.push_back(std::move(row));
      } else if (dte.as_int64() < 0) {
        past.push_back(std::move(row));
      } else if (dte.as_int64() <= 7) {
        within_7.push_back(std::move(row));
      } else if (dte.as_int64() <= 21) {
        within_21.push_back(std::move(row));
      }
      // What buying the shares would cost if all open puts were assigned, whatever their expiry.
      // Two contracts at a strike of 60 add 60 x 2 x 100 = 12000, where 100 is the multiplier
      // assumed when none is stored.
      if (text_or_empty(leg, "type") == "put") {
        const Json* multiplier = find_member(leg, "multiplier");
        const Decimal times = multiplier && !multiplier->is_null() ? json_decimal(multiplier) : Decimal(100);
        obligation += json_decimal(find_member(leg, "strike")) * json_decimal(find_member(leg, "contracts")) * times;
      }
    }
    if (const JsonObject* review = object_or_nothing(*status, "review")) {
      const Json* required = find_member(*review, "required");
      // Only a real JSON true puts the position on the list; text or a number does not.
      if (required && required->is_bool() && required->get_bool()) {
        JsonObject row;
        row["ticker"] = ticker;
        row["reasons"] = copy_or_null(*review, "reasons");
        review_rows.push_back(std::move(row));
      }
    }
    // These rows are provisional: the override records are read further down, and an event that
    // one of them already covers is dropped there.
    for (const Json& event : wheel::WheelRecordView(*status).events_or_empty()) {
      if (!event.is_object() || !carries_override(event.get_object())) continue;
      const JsonObject& fields = event.get_object();
      JsonObject row;
      row["ticker"] = ticker;
      row["event_id"] = copy_or_null(fields, "id");
      row["event"] = copy_or_null(fields, "event");
      // The details can be used without a check, because carries_override is true only for an
      // event that has them.
      row["reason"] = copy_or_null(*wheel::WheelEventView(fields).details_or_nothing(), "policy_override_reason");
      event_overrides.push_back(std::move(row));
    }
  }

  // Plans: due ones and decision exceptions.
  const JsonArray decisions = list_decisions(std::nullopt, std::nullopt, env);
  JsonArray due, exceptions;
  const std::string review_text = iso_date(review_day);
  for (const Json& decision : decisions) {
    if (!decision.is_object()) continue;
    const JsonObject& fields = decision.get_object();
    if (text_or_empty(fields, "status") == "planned") {
      const Json* planned = find_member(fields, "planned_action_date");
      // Both sides are dates written year first, so text order is date order. A plan for the
      // review day itself is due, and one without a date is not listed.
      if (planned && planned->is_string() && std::string_view(planned->get_string()) <= review_text) due.push_back(decision);
    }
    // Checked apart from the planned date, so one decision can be both due and a policy exception.
    if (const JsonObject* results = object_or_nothing(fields, "policy_results")) {
      const std::string state = text_or_empty(*results, "status");
      if (state == "blocked" || state == "warning") {
        JsonObject row;
        row["decision_id"] = copy_or_null(fields, "id");
        row["ticker"] = copy_or_null(fields, "ticker");
        row["status"] = state;
        row["policy_configured"] = copy_or_null(*results, "configured");
        row["checks"] = copy_or_null(*results, "checks");
        exceptions.push_back(std::move(row));
      }
    }
  }

  // Overrides: a wheel event whose override is on record is listed once, as the record.
  const JsonArray overrides = list_overrides(env);
  std::set<std::string, std::less<>> recorded_events;
  JsonObject by_rule;
  for (const Json& record : overrides) {
    if (!record.is_object()) continue;
    // The outcome's event id links a record to the wheel event it led to. The filter below uses
    // these ids.
    if (const JsonObject* outcome = object_or_nothing(record.get_object(), "outcome")) {
      const Json* event_id = find_member(*outcome, "event_id");
      if (event_id && event_id->is_string()) recorded_events.emplace(event_id->get_string());
    }
    const Json* rule = find_member(record.get_object(), "rule_id");
    // Text is used as it is, any other value in its text form, and a missing or null rule is
    // counted as "unknown", so no record object drops out of the tally.
    const std::string rule_id = rule && rule->is_string() ? std::string(rule->get_string())
                                : rule && !rule->is_null() ? value_text(*rule)
                                                           : std::string("unknown");
    // Looking up a new rule creates a null entry, which is not a number and so starts at 1.
    Json& count = by_rule[rule_id];
    count = count.is_int64() ? count.as_int64() + 1 : std::int64_t{1};
  }
  JsonArray policy_items;
  // Drops an item if its event id appears in an override record. Decision exceptions have no event
  // id and so always stay. Items must be objects, which holds for both lists passed through here.
  auto keep = [&](const Json& item) {
    const Json* event_id = find_member(item.get_object(), "event_id");
    if (event_id && event_id->is_string() && recorded_events.contains(std::string_view(event_id->get_string()))) return;
    policy_items.push_back(item);
  };
  for (const Json& item : exceptions) keep(item);
  for (const Json& item : event_overrides) keep(item);
  for (const Json& record : overrides) policy_items.push_back(record);

  const Json previous = last_review_completed_at(read_decision_store(env));
  JsonArray completed;
  // The temporary array lives until the loop ends, and the reference is not const so that a story
  // can be moved out of it instead of copied.
  for (Json& story : stories_from(decisions, env)) {
    // Excluded positions are left out of the stories like the rest of the review.
    const Json* story_ticker = find_member(story.get_object(), "ticker");
    if (story_ticker && story_ticker->is_string() && exclude_tickers.contains(std::string_view(story_ticker->get_string())))
      continue;
    // Without an earlier completed review all cycles are listed. Otherwise only those completed
    // strictly later are, so a cycle with the same completion text as the review is not shown
    // again.
    if (!previous.is_null()) {
      const Json* at = find_member(story.get_object(), "completed_at");
      if (!at || !at->is_string() || std::string_view(at->get_string()) <= std::string_view(previous.get_string())) continue;
    }
    completed.push_back(std::move(story));
  }

  // Recovery issues share the list with positions that need review. Their rows name a record
  // instead of a ticker, and the exclusion does not apply to them.
  for (const RecoveryIssue& issue : recovery_issues(env)) {
    JsonObject row;
    row["record"] = issue.record;
    row["reason"] = issue.message;
    row["recovery_issue_id"] = issue.id;
    review_rows.push_back(std::move(row));
  }

  JsonObject report;
  report["total"] = static_cast<std::int64_t>(overrides.size());
  report["by_rule"] = std::move(by_rule);
  report["records"] = overrides;
  report["definition"] = OVERRIDE_REPORT_DEFINITION;

  // complete_weekly_review reads this object back. The list names in SUMMARY_LISTS, the review
  // date and the schema version must match what it expects, or it refuses the snapshot.
  JsonObject snapshot;
  snapshot["schema_version"] = WEEKLY_REVIEW_SCHEMA_VERSION;
  snapshot["generated_at"] = generated_at;
  snapshot["review_date"] = review_text;
  snapshot["previous_review_completed_at"] = previous;
  snapshot["unresolved_past_expiries"] = std::move(past);
  snapshot["expiring_within_7_days"] = std::move(within_7);
  snapshot["expiring_within_21_days"] = std::move(within_21);
  snapshot["open_premium_at_risk"] = money_text(open_premium);
  snapshot["gross_put_assignment_obligation"] = money_text(obligation);
  snapshot["planned_decisions_due"] = std::move(due);
  snapshot["policy_exceptions_and_overrides"] = std::move(policy_items);
  snapshot["override_report"] = std::move(report);
  snapshot["records_requiring_review_or_recovery"] = std::move(review_rows);
  snapshot["completed_cycles_since_previous_review"] = std::move(completed);
  snapshot["missing_data_preventing_a_decision"] = std::move(missing);
  return snapshot;
}

// The snapshot is taken as the caller gives it and is not rebuilt. All checks run before the store
// is touched, so a refused snapshot leaves no record behind.
Json complete_weekly_review(const Json& snapshot, std::string_view note, std::optional<std::string_view> mutation_id,
                            const platform::Env& env) {
  const auto invalid = [] { return FinancialValidationError("review", std::string(WEEKLY_REVIEW_INVALID_MESSAGE)); };
  if (!snapshot.is_object()) throw invalid();
  const JsonObject& fields = snapshot.get_object();
  const Json* version = find_member(fields, "schema_version");
  // The version must be a whole number equal to 1; a floating-point 1.0 is refused.
  if (!version || !version->is_number() || version->is_double() || !(version->to_number<std::int64_t>() == 1)) {
    throw invalid();
  }
  const Json* review_date = find_member(fields, "review_date");
  if (!review_date || !review_date->is_string()) throw invalid();
  JsonObject summary;
  // An empty list is fine and counts as 0, but a missing one makes the whole snapshot invalid.
  for (const auto& [key, list] : SUMMARY_LISTS) {
    const JsonArray* items = list_or_nothing(fields, list);
    if (!items) throw invalid();
    summary[key] = static_cast<std::int64_t>(items->size());
  }
  JsonObject research_counts;
  // This section is optional. Its arrays are counted under their own names, other values are
  // ignored, and without the section the summary holds an empty object.
  if (const JsonObject* research = object_or_nothing(fields, "research_review")) {
    for (const auto& [key, value] : *research) {
      if (value.is_array()) research_counts[key] = static_cast<std::int64_t>(value.get_array().size());
    }
  }
  summary["research_review"] = std::move(research_counts);
  const std::string trimmed = trim(note);
  const std::optional<std::string> key = mutation_key(mutation_id);

  // A repeated key answers the first record without writing the store.
  if (key) {
    const JsonObject store = read_decision_store(env);
    if (const Json* stored = review_with_key(store, *key)) return *stored;
  }

  bool appended = false;
  const DecisionStoreMutation written = mutate_decision_store([&](JsonObject& store) -> Json {
    // Checked again inside the mutation, because another caller may have stored the same key since
    // the read above. Without this, two requests with one key could both append a review. The
    // first record is returned even if the note or snapshot now differs.
    if (key) {
      if (const Json* stored = review_with_key(store, *key)) return *stored;
    }
    JsonObject record;
    record["schema_version"] = WEEKLY_REVIEW_SCHEMA_VERSION;
    record["id"] = new_uuid();
    // Null when no key was given. Such a record is never matched by review_with_key, so repeated
    // calls without a key each add a review.
    record["mutation_id"] = key ? Json(*key) : Json(nullptr);
    record["status"] = "completed";
    record["review_date"] = *review_date;
    // The next snapshot compares this text with the completion text of cycles, so both must keep a
    // format that sorts alike.
    record["completed_at"] = format_audit_timestamp(env.clock->now());
    record["note"] = trimmed;
    record["summary"] = summary;
    Json& reviews = store["weekly_reviews"];
    // A store with no reviews yet gives a null entry here, which has to become an array before the
    // append.
    if (!reviews.is_array()) reviews = JsonArray{};
    reviews.get_array().push_back(record);
    appended = true;
    return record;
  }, env);
  // Runs only for a record added by this call, after the store has been written, so answering a
  // repeated key does not raise the count. The review id in the counting key ties the increment to
  // that one review.
  if (appended) {
    const std::string counted = "weekly:" + std::string(text_or_empty(written.result.get_object(), "id"));
    (void)increment_diagnostic_quietly("weekly_reviews_completed", 1, counted, std::nullopt, env);
  }
  return written.result;
}

}  // namespace marrowkit::desk
