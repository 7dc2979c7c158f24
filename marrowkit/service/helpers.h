#pragma once
// The helpers every router shares: the idempotency key of a request, the
// answer of a wheel or journal write with a fresh control-room snapshot, the
// policy steps around an option write, the usage counters, and the two
// checks that keep the journal from repeating the wheel ledger.
//
// The control-room snapshot, the weekly review, the operating policy, the
// findings, the override audit and the decisions belong to the decision
// desk; these helpers call it directly (the snapshot over the program's
// sources, desk::program_control_room_sources()) and add what the API
// answers carry on top: the research joins, the research boundary and the
// feature switches.
//
// The calls around a policy-gated option write, in order:
//   position = wheel::scenario_context(ticker)          (the record as it stands)
//   candidate = policy_candidate(...)
//   evaluation = evaluate_policy_for_mutation(position, candidate)
//   require_override_decision(evaluation, override_reason, decision_id)
//   require_decision_linkable(decision_id)               (before the write)
//   result = wheel::sell_put(..., evaluation, override_reason, mutation_id)
//   record_diagnostic(...)
//   record_policy_override(evaluation, override_reason, decision_id, result, replay)
//   return mutation_response(result, decision_id)
// The stores each step writes take their own locks in turn; the steps are
// not one transaction. Any worker thread may call them. Each takes the Env
// its stamps, the desk's stores and the research ledger go through (a
// route hands in request.env()), and so do
// the portfolio book, the wheel ledger and the local today of the snapshots.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/held_snapshot.h"

namespace marrowkit::service {

// --- Idempotency keys ----------------------------------------------------------

// mutation_id: nothing stays nothing; else trimmed, 1 to 128 characters,
// or FinancialValidationError on `idempotency_key`.
std::optional<std::string> mutation_id(const std::optional<std::string>& header);
// required_mutation_id: as mutation_id, and an absent key is refused with
// "<action> requires an idempotency key.".
std::string required_mutation_id(const std::optional<std::string>& header, std::string_view action);
// The keys mutation_id takes, as a regular expression (ECMAScript, counting
// code points) of the header as sent, for the API document.
inline constexpr std::string_view IDEMPOTENCY_KEY_PATTERN =
    "^[\\t-\\r\\x1c-\\x1f ]*[^\\t-\\r\\x1c-\\x1f ](?:.{0,126}[^\\t-\\r\\x1c-\\x1f ])?[\\t-\\r\\x1c-\\x1f ]*$";
// Whether a position (record or status) already holds an event with this key:
// the write with it is a replay and changes nothing.
bool mutation_already_recorded(const Json& position, const std::optional<std::string>& key);

// --- Answers of writes ----------------------------------------------------------

// `build_control_room_snapshot`, API form: inside one status pass, the base
// snapshot with research_context_by_position, theme_exposure,
// evidence_coverage, research_boundary and features added in this order.
Json build_control_room_snapshot(const platform::Env& env);
// The text of that snapshot as Answer::json writes it, appended to
// `answer.pieces`, sharing the statuses' kept texts; the rows the request's
// reader holds unchanged are left out, and the headers that say so added to
// `answer.headers` (held_snapshot.h).
// `result`: the text the answer's `result` status is written from, less its
// closing brace, which a row showing that status may take.
// The rows, and `result`, are in the reader's shape.
void write_control_room_snapshot(Answer& answer, const SnapshotReader& reader, const core::SharedText& result,
                                 const platform::Env& env);
// GET /api/control-room: Answer::json(build_control_room_snapshot()) byte for
// byte for a reader holding nothing in the whole shape, less the rows its
// reader holds.
Answer control_room_answer(const platform::Env& env, const SnapshotReader& reader = {});
// `build_weekly_review_snapshot`, API form.
Json build_weekly_review_snapshot(const std::set<std::string>& exclude_tickers, const platform::Env& env);

// mutation_response: for the ledger's answer `result`, the findings of the
// newest event, the decision completed by it when `decision_id` is given,
// and {result, linked_decision, snapshot}. The write is committed by then, so
// a link that fails here answers 200 with linked_decision null and a
// `warning`. `result` and the snapshot's rows are in the reader's shape.
// Given an Outcome, its conflict is 409 {"detail": <sentence>} (HttpError,
// answer_or_raise) and nothing else runs.
Answer mutation_response(const Json& result, const std::optional<std::string>& decision_id,
                         const platform::Env& env, const SnapshotReader& reader = {});
// The same for a result the caller is done with: taken apart afterwards on
// a thread of its own (drop_later), not before the answer is sent.
Answer mutation_response(Json&& result, const std::optional<std::string>& decision_id,
                         const platform::Env& env, const SnapshotReader& reader = {});
// The same for the request being answered: its Env and its reader.
Answer mutation_response(const Json& result, const std::optional<std::string>& decision_id,
                         const RequestContext& request);
Answer mutation_response(Json&& result, const std::optional<std::string>& decision_id, const RequestContext& request);
Answer mutation_response(core::Outcome&& outcome, const std::optional<std::string>& decision_id,
                         const RequestContext& request);
// The same answer as a JSON value (for routes that add to it).
Json mutation_response_json(const Json& result, const std::optional<std::string>& decision_id,
                            const platform::Env& env);
Json mutation_response_json(const core::Outcome& outcome, const std::optional<std::string>& decision_id,
                            const platform::Env& env);

// --- Policy around option writes ---------------------------------------------------

// scenario_payload: the request's JSON form without its null members.
JsonObject scenario_payload(const JsonObject& request);
// position_committed_capital (floating point, rounded to cents).
double position_committed_capital(const Json& position);
// current_total_committed: over every active position; 0.0 with none.
double current_total_committed(const platform::Env& env);
// policy_candidate. Without `committed`, the book's current total;
// with it, rounded to cents and raised to 0 when negative.
JsonObject policy_candidate(std::string_view option_type, double strike, double premium, std::int64_t contracts,
                            std::string_view expiry, double fees, std::optional<double> committed,
                            const platform::Env& env);
// evaluate_policy_for_mutation: the unconfigured pass form when no policy was
// ever saved; else evaluated on the local today of `env`'s clock.
Json evaluate_policy_for_mutation(const Json& position, const JsonObject& candidate,
                                  const platform::Env& env);
// require_override_decision: a warning overridden with a reason may name
// only a decision that exists.
void require_override_decision(const Json& evaluation, const std::optional<std::string>& override_reason,
                               const std::optional<std::string>& decision_id, const platform::Env& env);
// Before the write: a decision that the write is to complete must be one it can complete.
void require_decision_linkable(const std::optional<std::string>& decision_id, const platform::Env& env);
// record_policy_override: the audit of an overridden warning, once per
// write: nothing for a replay, a refused write or a write without an event.
void record_policy_override(const Json& evaluation, const std::optional<std::string>& override_reason,
                            const std::optional<std::string>& decision_id, const Json& result, bool replay,
                            const platform::Env& env);

// --- Counters and the journal's checks ---------------------------------------------

// record_diagnostic: counts once per key; a failure is logged and the request goes on.
void record_diagnostic(std::string_view name, const std::optional<std::string>& mutation_key,
                       const std::optional<std::string>& once_key,
                       const platform::Env& env);
// possible_wheel_duplicate: a journal option trade (TradeRequest JSON form)
// that repeats a recorded wheel sale of the same ticker.
bool possible_wheel_duplicate(const JsonObject& trade, const platform::Env& env);
// validate_option_contract: an option trade needs whole contracts, a strike and an expiry.
void validate_option_contract(const JsonObject& trade);

}  // namespace marrowkit::service
