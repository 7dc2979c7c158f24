#pragma once
// Decision records: the user's written plan for one open option leg (one of
// six courses, why, by which day, against which consequence comparison and
// policy evaluation). Plans never change the wheel ledger. A plan stays
// `planned` until the wheel event that carries it out is linked to it
// (`completed`), or until its position changes under it (`stale`).
//
// Stored in the `decisions` list of the decision store (decision_desk.json),
// changed only through mutate_decision_store.
// Locks, in the program's order: positions are read (records-directory lock,
// then the record's) only while no decision-store lock is held; the store's
// lock is then taken for one read-change-write. Listing marks stale plans
// with a compare-and-set write made without any wheel lock.
//
//   Json position = wheel::scenario_context("AAPL");
//   Json comparison = /* the consequence comparison of the chosen leg */;
//   Json evaluation = evaluate_candidate(position, leg_as_candidate);
//   Json plan = create_decision(position, comparison, evaluation, "roll", "Earnings next week", "2026-06-12", key);
//   ... the roll is recorded as event E ...
//   complete_decision(plan.at("id").as_string(), E.id, E.details);
//
// Refusals are FinancialValidationError (fields and sentences in messages.h);
// nothing is stored when one is raised. The stamps a plan gets (created,
// updated, completed) are read from the clock of the Env each call is handed,
// and the decision store and the operating policy are read and written
// through its file system.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr int DECISION_SCHEMA_VERSION = 1;
inline constexpr std::array<std::string_view, 6> PLANS = {"hold", "roll", "close", "expire", "assignment",
                                                          "called_away"};

// The plan's identity fingerprint: SHA-256 (64 lower-case hex digits) of
// the canonical JSON (keys sorted at every level, no blanks, non-ASCII as
// \u escapes) of {identity, selected_plan, planned_action_date, input_snapshot}.
std::string decision_fingerprint(const Json& identity, std::string_view selected_plan,
                                 std::string_view planned_action_date, const Json& input_snapshot);

// The new plan, or the stored one with the same `mutation_id` (whatever its
// status), or the open one (planned or unreviewed) with the same fingerprint.
// `position` is the ticker's record with its `position_version`;
// `scenario_comparison` the comparison of the chosen leg (its `option_id`,
// `input_snapshot`, `scenarios` and `rounding` are kept); `policy_results`
// the candidate evaluation the user saw.
Json create_decision(const Json& position, const Json& scenario_comparison, const Json& policy_results,
                     std::string_view selected_plan, std::string_view rationale, std::string_view planned_action_date,
                     std::optional<std::string_view> mutation_id, const platform::Env& env);

// Plans (after marking the stale ones), optionally of one status and one
// ticker, by planned action day, then creation time.
JsonArray list_decisions(std::optional<std::string_view> status,
                         std::optional<std::string_view> ticker, const platform::Env& env);
// The plan with that id from a full listing; refused on `decision_id`.
Json get_decision(std::string_view decision_id, const platform::Env& env);
// Links the plan to the wheel event that carried it out. A planned plan
// takes only an event recorded on its own position after the plan was made;
// a stale plan only the event right after its version, when it went stale by
// that very event.
Json complete_decision(std::string_view decision_id, std::string_view completion_event_id,
                       const Json& actual_values, const platform::Env& env);

// A copy of the results (an empty map when not a map) whose `configured` is
// the stored boolean, else `default_configured` (null: not verified).
Json normalize_policy_results(const Json& policy_results, std::optional<bool> default_configured);

// {total, planned, completed, stale} of one plain read (nothing marked).
Json decision_store_counts(const platform::Env& env);

}  // namespace marrowkit::desk
