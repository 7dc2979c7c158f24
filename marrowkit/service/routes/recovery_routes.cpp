// Recovery issues over the local API: the control room lists them; the user
// dismisses one by its id, confirmed by the same id in X-Confirm-Record
// (compared exactly). Dismissing only removes the notice: the isolated file
// stays where the notice said.

#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

Answer dismiss_issue(RequestContext& request) {
  const std::string& issue_id = request.path_param("issue_id");
  if (request.header("X-Confirm-Record") != issue_id) {
    throw FinancialValidationError("confirmation", std::string(CONFIRM_DISMISSAL_MESSAGE));
  }
  if (!storage::clear_recovery_issue(issue_id, request.env())) throw HttpError(ErrorKind::not_found, Json(ISSUE_NOT_FOUND_MESSAGE));
  JsonObject answer;
  answer["dismissed"] = issue_id;
  answer["snapshot"] = build_control_room_snapshot(request.env());
  return Answer::json(answer);
}

}  // namespace

Router recovery_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "DELETE", .pattern = "/api/recovery/{issue_id}", .handler = dismiss_issue});
  return router;
}

}  // namespace marrowkit::service
