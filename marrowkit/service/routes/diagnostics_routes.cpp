// The usage counters and the feedback draft over the local API: the
// counters' export as a download, the one counter the front end reports
// (a decision review opened), and the pre-filled feedback mail.

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/service/feedback.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

Answer export_counters(RequestContext& request) {
  std::string name = "quillmarrow-design-partner-" + std::string(app::VERSION) + ".json";
  Answer answer = Answer::bytes(store_text(Json(app::export_design_partner_diagnostics(request.env()))), "application/json");
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return answer;
}

Answer review_opened(RequestContext& request) {
  record_diagnostic("decision_reviews_opened", std::nullopt, std::nullopt, request.env());
  JsonObject answer;
  answer["recorded"] = true;
  return Answer::json(answer);
}

Answer feedback_draft(RequestContext& request) {
  const Json* wanted = find_member(request.params(), "diagnostics");
  JsonObject answer;
  answer["draft"] =
      build_feedback_draft(wanted && wanted->is_bool() && wanted->as_bool(), running_platform(), request.env());
  return Answer::json(answer);
}

}  // namespace

Router diagnostics_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/diagnostics/export", .handler = export_counters});
  router.add({.method = "POST", .pattern = "/api/diagnostics/decision-review-opened", .handler = review_opened});
  router.add({.method = "GET", .pattern = "/api/feedback/draft", .query = {boolean("diagnostics").def(false)},
              .handler = feedback_draft});
  return router;
}

}  // namespace marrowkit::service
