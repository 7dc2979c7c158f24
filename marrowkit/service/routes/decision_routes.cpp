// Decision records over the local API: list the plans, record a plan for one
// open leg (with its consequence comparison and the policy's evaluation of
// the leg it would leave open), and link a plan to the wheel event that
// carried it out. Plans never change the wheel ledger; recording and
// completing answer the record with a fresh control-room snapshot.

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/wheel/record.h"

#include "marrowkit/desk/candidate.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/portfolio/scenario_comparison.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// Turns a chosen plan for an open option leg into a stored decision. record_plan loads the
// position, compares the scenarios, refuses a plan that does not apply, then finds the leg, builds
// the resulting candidate, has the policy evaluate it and stores all of this together.
// number_or_zero feeds the candidate and reads missing or unreadable numbers as 0. Both writing
// handlers note a diagnostic and build the snapshot only after the change, so the snapshot is
// taken from the new state.
double number_or_zero(const Json* value) {
  if (!value || value->is_null()) return 0.0;
  if (value->is_number()) return value->to_number<double>();
  Decimal parsed;
  return app::read_json_decimal(*value, parsed) == Decimal::ParseStatus::ok ? parsed.to_double() : 0.0;
}

Answer list_plans(RequestContext& request) {
  std::optional<std::string> status;
  // The status counts only when it is present as a string; otherwise it stays nullopt, which is
  // passed on as no status given.
  if (const Json* given = find_member(request.params(), "status"); given && given->is_string()) {
    status = std::string(given->as_string());
  }
  std::optional<std::string> ticker = query_ticker(request);
  JsonObject answer;
  answer["decisions"] = desk::list_decisions(status, ticker, request.env());
  return Answer::json(answer);
}

// The open leg the comparison is about (an empty object when none).
JsonObject leg_under_decision(const Json& position, const Json& comparison) {
  // The comparison names its leg by id, and the ids are compared as text. The first leg that
  // matches wins.
  std::string option_id = text_or_value_text(member_of(comparison, "option_id"));
  for (const auto& leg : wheel::WheelRecordView::over(position).open_options_or_empty()) {
    if (leg.is_object() && text_or_value_text(member_of(leg, "id")) == option_id) return leg.as_object();
  }
  return {};
}

// The option the plan would leave open: for a roll, the replacement priced
// against the book without this position's own commitment; otherwise the
// leg as recorded.
JsonObject plan_candidate(const Json& position, const JsonObject& leg, const JsonObject& inputs,
                          std::string_view plan, const platform::Env& env) {
  // The option type comes from the recorded leg in both cases, so a roll keeps the type and takes
  // only its terms from the inputs.
  std::string type = text_or_value_text(find_member(leg, "type"));
  if (plan == "roll") {
    const Json* contracts = find_member(inputs, "replacement_contracts");
    // The position's own commitment is taken out so that the leg being replaced is not counted
    // beside its replacement: with 50,000 committed in total and 12,000 of it in this position,
    // the candidate is measured against 38,000. The contract count is cut to a whole number.
    return policy_candidate(type, number_or_zero(find_member(inputs, "replacement_strike")),
                            number_or_zero(find_member(inputs, "replacement_credit")),
                            static_cast<std::int64_t>(number_or_zero(contracts)),
                            text_or_value_text(find_member(inputs, "replacement_expiry")),
                            number_or_zero(find_member(inputs, "replacement_fees")),
                            current_total_committed(env) - position_committed_capital(position), env);
  }
  // No committed total is given here, which leaves that figure to policy_candidate.
  return policy_candidate(type, number_or_zero(find_member(leg, "strike")), number_or_zero(find_member(leg, "premium")),
                          static_cast<std::int64_t>(number_or_zero(find_member(leg, "contracts"))),
                          text_or_value_text(find_member(leg, "expiry")),
                          number_or_zero(find_member(leg, "opening_fees")), std::nullopt, env);
}

Answer record_plan(RequestContext& request) {
  // as_string throws on a value that is not a string, so this line relies on the body schema
  // having been applied first.
  std::string ticker(body_value(request, "ticker").as_string());
  std::string plan = body_text(request, "selected_plan").value_or("");
  Json position = wheel::scenario_context(ticker, request.env());
  Json inputs_value = body_value(request, "scenario_inputs");
  // The same prepared inputs go into the comparison and later into the candidate, so both describe
  // the same replacement. Inputs that are not an object are treated as empty.
  JsonObject inputs = scenario_payload(inputs_value.is_object() ? inputs_value.as_object() : JsonObject{});
  Json comparison = portfolio::compare_scenarios(position, Json(inputs), std::nullopt, request.env());

  const Json* scenarios = member_of(comparison, "scenarios");
  // The plan's name is the key into the scenarios, so an unknown or empty plan leaves this null
  // and is refused below.
  const Json* scenario = scenarios ? member_of(*scenarios, plan) : nullptr;
  const Json* applicable = scenario ? member_of(*scenario, "applicable") : nullptr;
  // Only an explicit true lets the plan through; a missing scenario, a missing flag or a flag that
  // is not a boolean is refused like false. This happens before create_decision, so a refused plan
  // leaves no record.
  if (!applicable || !applicable->is_bool() || !applicable->as_bool()) {
    std::string warnings;
    if (const Json* list = scenario ? member_of(*scenario, "warnings") : nullptr; list && list->is_array()) {
      for (const auto& warning : list->as_array()) {
        // Joins the warnings with single spaces: "A." and "B." become "A. B.". If there are none,
        // the general sentence is used.
        if (!warnings.empty()) warnings += ' ';
        warnings += text_or_value_text(&warning);
      }
    }
    throw FinancialValidationError("selected_plan",
                                   warnings.empty() ? std::string(SCENARIO_UNAVAILABLE_MESSAGE) : warnings);
  }

  JsonObject leg = leg_under_decision(position, comparison);
  Json evaluation =
      desk::evaluate_candidate(position, Json(plan_candidate(position, leg, inputs, plan, request.env())),
                               desk::load_operating_policy(request.env()), std::nullopt, request.env());
  auto key = mutation_id(request.header("Idempotency-Key"));
  // The view points into key, which must stay alive until create_decision has returned.
  std::optional<std::string_view> key_view;
  if (key) key_view = *key;
  Json record = desk::create_decision(position, comparison, evaluation, plan, body_text(request, "rationale").value_or(""),
                                      body_text(request, "planned_action_date").value_or(""), key_view, request.env());
  // Must come before the record is moved into the answer, because it still reads the id from it.
  record_diagnostic("plans_recorded", "decision:" + text_or_value_text(member_of(record, "id")), std::nullopt, request.env());

  JsonObject answer;
  answer["decision"] = std::move(record);
  // Built after the decision is stored, so the client can refresh its view from this one answer.
  answer["snapshot"] = build_control_room_snapshot(request.env());
  return Answer::json(answer);
}

Answer complete_plan(RequestContext& request) {
  // An absent event id is passed as an empty string, and the actual values go through as they
  // arrived; judging both is left to complete_decision.
  Json completed = desk::complete_decision(request.path_param("decision_id"),
                                           body_text(request, "completion_event_id").value_or(""),
                                           body_value(request, "actual_values"), request.env());
  record_diagnostic("plans_completed", "decision-complete:" + text_or_value_text(member_of(completed, "id")), std::nullopt,
                    request.env());
  JsonObject answer;
  answer["decision"] = std::move(completed);
  answer["snapshot"] = build_control_room_snapshot(request.env());
  return Answer::json(answer);
}

}  // namespace

// The status filter accepts only the four listed words, so list_plans does not check the word
// itself.
Router decision_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/decisions",
              .query = {choice("status", {"unreviewed", "planned", "completed", "stale"}).opt(),
                        text("ticker").opt()},
              .handler = list_plans});
  router.add({.method = "POST", .pattern = "/api/decisions", .body = &schemas::DecisionCreateRequest,
              .handler = record_plan});
  router.add({.method = "POST", .pattern = "/api/decisions/{decision_id}/complete",
              .body = &schemas::DecisionCompleteRequest, .handler = complete_plan});
  return router;
}

}  // namespace marrowkit::service
