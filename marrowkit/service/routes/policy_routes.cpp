// The operating policy over the local API: read and save it, evaluate a
// proposed short option (or the whole book) against it, and list the
// override ledger. Evaluations write nothing.
//
// The evaluation route takes either body: a proposed option
// (OptionPositionRequest) or the book ({"mode": "book"}). A body that fits
// neither is refused with the field messages of both; where both schemas
// speak about one field, the one the body aims at (the book when it carries
// `mode`) is the message shown, and a key that one schema declares is not
// reported as "not accepted" by the other.


#include "marrowkit/desk/candidate.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::service {

namespace {

Answer read_policy(RequestContext& request) {
  JsonObject answer;
  answer["policy"] = desk::load_operating_policy(request.env());
  answer["configured"] = desk::operating_policy_configured(request.env());
  return Answer::json(answer);
}

Answer save_policy(RequestContext& request) {
  JsonObject answer;
  answer["policy"] = desk::update_operating_policy(Json(request.body()), request.env());
  answer["configured"] = true;
  return Answer::json(answer);
}

Answer list_overrides(RequestContext& request) {
  JsonObject answer;
  answer["overrides"] = desk::list_overrides(request.env());
  return Answer::json(answer);
}

double body_number(const RequestContext& request, std::string_view key) {
  Json value = body_value(request, key);
  return value.is_number() ? value.to_number<double>() : 0.0;
}

Answer evaluate_option(const RequestContext& request) {
  std::string ticker(body_value(request, "ticker").as_string());
  Json position = wheel::scenario_context(ticker, request.env());
  Json contracts = body_value(request, "contracts");
  JsonObject candidate = policy_candidate(body_text(request, "option_type").value_or(""),
                                          body_number(request, "strike"), body_number(request, "premium"),
                                          contracts.is_int64() ? contracts.as_int64() : 0,
                                          body_text(request, "expiry").value_or(""), body_number(request, "fees"),
                                          std::nullopt, request.env());
  JsonObject answer;
  answer["configured"] = desk::operating_policy_configured(request.env());
  answer["evaluation"] =
      desk::evaluate_candidate(position, Json(candidate), desk::load_operating_policy(request.env()), std::nullopt,
                               request.env());
  return Answer::json(answer);
}

Answer evaluate_book(const RequestContext& request) {
  std::optional<std::string> as_of = body_text(request, "as_of_date");
  std::optional<Date> parsed = as_of ? app::parse_iso_date(*as_of) : std::nullopt;
  Date day = parsed ? *parsed : app::local_day(request.now());
  const desk::ControlRoomSources sources = desk::program_control_room_sources(request.env());
  desk::ControlRoomSources::Book book = sources.book(day);
  JsonArray findings = sources.continuous_findings(book);

  JsonObject evaluation;
  evaluation["schema_version"] = 2;
  evaluation["status"] = desk::overall_status(findings, true);
  evaluation["checks"] = std::move(findings);
  const Json* summary = book.exposure.is_object() ? find_member(book.exposure.as_object(), "summary") : nullptr;
  evaluation["exposure_summary"] = summary ? *summary : Json(nullptr);
  evaluation["portfolio_monitor"] = book.monitor;

  JsonObject answer;
  answer["configured"] = desk::operating_policy_configured(request.env());
  answer["mode"] = "book";
  answer["evaluation"] = std::move(evaluation);
  return Answer::json(answer);
}

bool is_undeclared_key_of(const SchemaIssue& issue, const Schema& other) {
  if (issue.message != FIELD_NOT_ACCEPTED || issue.location.size() != 2) return false;
  const auto* key = std::get_if<std::string>(&issue.location[1]);
  return key && other.field(*key);
}

// The issues of both schemas, the aimed-at schema's last so that its
// message stands where both name one field.
std::vector<SchemaIssue> issues_of_both(const SchemaError& option, const SchemaError& book, bool aims_at_book) {
  const SchemaError& first = aims_at_book ? option : book;
  const SchemaError& last = aims_at_book ? book : option;
  const Schema& first_schema = aims_at_book ? schemas::OptionPositionRequest : schemas::BookPolicyEvaluationRequest;
  const Schema& last_schema = aims_at_book ? schemas::BookPolicyEvaluationRequest : schemas::OptionPositionRequest;
  std::vector<SchemaIssue> issues;
  for (const SchemaIssue& issue : first.issues()) {
    if (!is_undeclared_key_of(issue, last_schema)) issues.push_back(issue);
  }
  for (const SchemaIssue& issue : last.issues()) {
    if (!is_undeclared_key_of(issue, first_schema)) issues.push_back(issue);
  }
  return issues;
}

bool body_names_mode(std::string_view bytes) {
  auto parsed = parse_request_json(bytes);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& member : parsed->members) {
    if (member.first == "mode") return true;
  }
  return false;
}

Answer evaluate(RequestContext& request) {
  std::optional<SchemaError> option_refusal;
  try {
    request.set_body(request.validate(schemas::OptionPositionRequest));
  } catch (const SchemaError& refusal) {
    option_refusal = refusal;
  }
  if (!option_refusal) return evaluate_option(request);
  try {
    request.set_body(request.validate(schemas::BookPolicyEvaluationRequest));
  } catch (const SchemaError& book_refusal) {
    const auto& issues = option_refusal->issues();
    // An empty body or one that is not a JSON object: one refusal, the same for both.
    if (issues.size() == 1 && issues.front().location.size() == 1) throw *option_refusal;
    throw SchemaError(issues_of_both(*option_refusal, book_refusal, body_names_mode(request.raw_body())));
  }
  return evaluate_book(request);
}

}  // namespace

Router policy_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/operating-policy", .handler = read_policy});
  router.add({.method = "PUT", .pattern = "/api/operating-policy", .body = &schemas::OperatingPolicyRequest,
              .handler = save_policy});
  router.add({.method = "POST", .pattern = "/api/operating-policy/evaluate", .reads_body = true,
              .body_choices = {&schemas::OptionPositionRequest, &schemas::BookPolicyEvaluationRequest},
              .handler = evaluate});
  router.add({.method = "GET", .pattern = "/api/overrides", .handler = list_overrides});
  return router;
}

}  // namespace marrowkit::service
