// The control room over the local API: the dashboard snapshot and the
// option-income context of the open legs.

#include "marrowkit/portfolio/option_income.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

// Registers two read routes whose lambdas turn the request into arguments for the snapshot and
// option-income builders and wrap what comes back as the answer.
Router control_room_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/control-room", .handler = [](RequestContext& request) {
                return control_room_answer(request.env(), snapshot_reader(request));
              }});
  router.add({.method = "GET", .pattern = "/api/option-income-context",
              .query = {text("ticker").opt(), text("account_id").opt()}, .handler = [](RequestContext& request) {
                std::optional<std::string> ticker = query_ticker(request);
                std::optional<std::string> account_id = request.query("account_id");
                // These views point into the two strings above, which must stay alive until
                // build_option_income_context returns. A filter that was not sent stays nullopt
                // and does not turn into an empty string.
                std::optional<std::string_view> ticker_view, account_view;
                if (ticker) ticker_view = *ticker;
                if (account_id) account_view = *account_id;
                JsonObject answer;
                answer["context"] = portfolio::build_option_income_context(ticker_view, account_view, request.env());
                return Answer::json(answer);
              }});
  return router;
}

}  // namespace marrowkit::service
