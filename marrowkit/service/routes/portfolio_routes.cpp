// The portfolio analysis routes of the local API: manual option marks, the
// valued book and its exposure, what-if comparisons, shock scenarios and the
// price curve, classifications and allocation targets, the saved scenario
// library, the portfolio monitor and the consequence comparison of one open
// option. None of them writes to a financial ledger; each calls one analysis
// operation (or a short chain of them) and answers its result under the key
// the front end reads. The operations' own refusals pass through unchanged.

#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/monitor.h"
#include "marrowkit/portfolio/revaluation.h"
#include "marrowkit/portfolio/scenario_comparison.h"
#include "marrowkit/portfolio/scenario_library.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::service {

namespace {

// Wraps one result under one key, so keyed("deleted", true) answers {"deleted": true}. Handlers
// whose operation already returns the complete document skip it and call Answer::json directly.
Answer keyed(std::string_view key, Json value) {
  JsonObject answer;
  answer[key] = std::move(value);
  return Answer::json(answer);
}

// A validated date member as a day; nothing when absent or null.
std::optional<Date> body_day(const RequestContext& request, std::string_view key) {
  auto text = body_text(request, key);
  if (!text) return std::nullopt;
  return app::parse_iso_date(*text);
}

// The allocation targets of the classification document.
Json classification_targets(const platform::Env& env) {
  // Reads the whole classification document and picks out one member. A document without targets,
  // or one that is not an object, yields an empty object, so the monitor and the targets route
  // both have something to work with.
  Json document = portfolio::read_classifications(env);
  const Json* targets = document.is_object() ? find_member(document.as_object(), "targets") : nullptr;
  return targets ? *targets : Json(JsonObject{});
}

// --- Manual marks --------------------------------------------------------------

Answer save_mark(RequestContext& request) {
  // The mark is addressed by ticker and option id from the path; the body supplies only the
  // values.
  std::string ticker = path_ticker(request);
  wheel::ManualMarkInput input;
  input.underlying_price = body_value(request, "underlying_price");
  input.option_mark = body_value(request, "option_mark");
  input.implied_volatility = body_value(request, "implied_volatility");
  // An absent time or note becomes an empty string, while the prices, volatility and fees stay
  // Json values, so the wheel operation receives those in the form the request gave them.
  input.marked_at = body_text(request, "marked_at").value_or("");
  input.estimated_close_fees = body_value(request, "estimated_close_fees");
  input.estimated_assignment_fees = body_value(request, "estimated_assignment_fees");
  input.estimated_sale_fees = body_value(request, "estimated_sale_fees");
  input.note = body_text(request, "note").value_or("");
  return keyed("mark", wheel::upsert_manual_mark(ticker, request.path_param("option_id"), input, request.env()));
}

Answer delete_mark(RequestContext& request) {
  std::string ticker = path_ticker(request);
  return keyed("deleted", wheel::delete_manual_mark(ticker, request.path_param("option_id"), request.env()));
}

// --- Exposure, what-if and shock scenarios -------------------------------------

Answer exposure(RequestContext& request) {
  // The snapshot has to be built before the book is moved into the answer, because it is computed
  // from that same book. Both are returned, so the exposure can be read beside the positions it
  // came from.
  Json book = portfolio::build_current_book(std::nullopt, request.env());
  Json snapshot = portfolio::build_exposure_snapshot(book);
  JsonObject answer;
  answer["book"] = std::move(book);
  answer["exposure"] = std::move(snapshot);
  return Answer::json(answer);
}

// The book is built afresh for each request and the mutations are applied by the comparison, so
// nothing is carried over from one what-if to the next.
Answer what_if(RequestContext& request) {
  return keyed("comparison", portfolio::compare_what_if(portfolio::build_current_book(std::nullopt, request.env()), body_value(request, "mutations")));
}

// One book and one as_of date feed both the revaluation and the optional curve, so the two results
// describe the same positions on the same day.
Answer shock_scenario(RequestContext& request) {
  Json book = portfolio::build_current_book(std::nullopt, request.env());
  JsonObject shocks;
  // The three shock maps are gathered into one object under the names they have in the body, the
  // form in which revalue_book receives them.
  for (std::string_view key : {"ticker_shocks", "sector_shocks", "volatility_shifts"}) {
    shocks[key] = body_value(request, key);
  }
  // Left empty when the body gives no date; the choice of day then rests with the portfolio
  // operations.
  std::optional<Date> as_of = body_day(request, "as_of_date");
  JsonObject answer;
  answer["revaluation"] = portfolio::revalue_book(book, shocks, as_of);
  // Trimming makes a curve ticker of blanks equal to none at all: " " gives a null curve, and the
  // curve bounds and step count are then not read.
  std::string curve_ticker = trim(body_text(request, "curve_ticker").value_or(""));
  if (curve_ticker.empty()) {
    answer["curve"] = nullptr;
  } else {
    // The ticker is normalised only here, after the blank test, so a request without a curve is
    // not refused over a ticker it never meant to give.
    answer["curve"] = portfolio::price_scenario_curve(book, app::normalize_ticker(std::string_view(curve_ticker)),
                                                      body_value(request, "curve_start"),
                                                      body_value(request, "curve_end"),
                                                      body_value(request, "curve_steps"), as_of);
  }
  return Answer::json(answer);
}

// --- Classifications and targets -----------------------------------------------

Answer save_classification(RequestContext& request) {
  // The operation normalises the ticker itself.
  return keyed("classification",
               portfolio::update_classification(Json(request.path_param("ticker")), body_value(request, "sector"),
                                                body_value(request, "asset_class"), request.env()));
}

// The four members are passed on as they stand; this handler neither fills in nor merges targets.
Answer save_targets(RequestContext& request) {
  return keyed("targets", portfolio::update_targets(body_value(request, "ticker"), body_value(request, "sector"),
                                                    body_value(request, "drift_threshold"),
                                                    body_value(request, "loss_tolerance_budget"), request.env()));
}

// Combines a freshly built book with the stored targets, so saved targets take effect at the next
// read of the monitor.
Answer monitor(RequestContext& request) {
  Json book = portfolio::build_current_book(std::nullopt, request.env());
  return keyed("monitor", portfolio::build_portfolio_monitor(book, classification_targets(request.env()), std::nullopt, request.env()));
}

// --- The scenario library ------------------------------------------------------

Answer list_library(RequestContext& request) {
  // Archived scenarios are included only for a boolean true; an absent member or one of another
  // type counts as false.
  const Json* archived = find_member(request.params(), "include_archived");
  return Answer::json(portfolio::list_scenarios(archived && archived->is_bool() && archived->as_bool(), request.env()));
}

Answer create_library_scenario(RequestContext& request) {
  return keyed("scenario", portfolio::create_scenario(body_value(request, "name"), body_value(request, "ticker_shocks"),
                                                      body_value(request, "sector_shocks"),
                                                      body_value(request, "forward_date"), request.env()));
}

// The caller sends the version it last saw along with the new values, which gives update_scenario
// the means to notice that the scenario changed in between.
Answer update_library_scenario(RequestContext& request) {
  return keyed("scenario",
               portfolio::update_scenario(request.path_param("scenario_id"), body_value(request, "expected_version"),
                                          body_value(request, "name"), body_value(request, "ticker_shocks"),
                                          body_value(request, "sector_shocks"), body_value(request, "forward_date"),
                                          request.env()));
}

Answer archive_library_scenario(RequestContext& request) {
  // The version arrives in the query because the DELETE route declares no body. The route requires
  // an integer of at least 1, so the null fallback covers only a member that is not there.
  const Json* version = find_member(request.params(), "expected_version");
  return keyed("scenario",
               portfolio::archive_scenario(request.path_param("scenario_id"), version ? *version : Json(nullptr),
                                           request.env()));
}

// The saved scenario is run against the book as it is now, not as it was when the scenario was
// created. The result is answered whole, without a wrapping key.
Answer run_library_scenario(RequestContext& request) {
  return Answer::json(portfolio::run_scenario(portfolio::build_current_book(std::nullopt, request.env()),
                                              request.path_param("scenario_id"), body_day(request, "as_of_date"),
                                              request.env()));
}

// --- The consequence comparison of one open option -----------------------------

Answer compare_option(RequestContext& request) {
  std::string ticker = path_ticker(request);
  Json position = wheel::scenario_context(ticker, request.env());
  // The position is looked up by the ticker in the path, and the body is reshaped by
  // scenario_payload before the comparison.
  Json comparison = portfolio::compare_scenarios(position, scenario_payload(request.body()), std::nullopt, request.env());
  // Recorded after the comparison has succeeded, so a request that the comparison refuses is not
  // counted as an opened review.
  record_diagnostic("decision_reviews_opened", std::nullopt, std::nullopt, request.env());
  return keyed("comparison", std::move(comparison));
}

}  // namespace

// Handlers that need only one or two calls are written in place as lambdas. The router names no
// feature switch, and each route with a body names its schema, which is what the handlers rely on
// when they read members by name.
Router portfolio_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/manual-marks",
              .handler = [](RequestContext& request) { return Answer::json(wheel::read_manual_marks(request.env())); }});
  router.add({.method = "PUT", .pattern = "/api/manual-marks/{ticker}/{option_id}",
              .body = &schemas::ManualMarkRequest, .handler = save_mark});
  router.add({.method = "DELETE", .pattern = "/api/manual-marks/{ticker}/{option_id}", .handler = delete_mark});

  router.add({.method = "GET", .pattern = "/api/portfolio/exposure", .handler = exposure});
  router.add({.method = "POST", .pattern = "/api/portfolio/exposure/what-if", .body = &schemas::ExposureWhatIfRequest,
              .handler = what_if});
  router.add({.method = "POST", .pattern = "/api/portfolio/exposure/scenario",
              .body = &schemas::ExposureScenarioRequest, .handler = shock_scenario});

  router.add({.method = "GET", .pattern = "/api/portfolio/classifications",
              .handler = [](RequestContext& request) {
                return Answer::json(portfolio::read_classifications(request.env()));
              }});
  router.add({.method = "PUT", .pattern = "/api/portfolio/classifications/{ticker}",
              .body = &schemas::PortfolioClassificationRequest, .handler = save_classification});

  // The default of false means that archived scenarios are left out unless the query asks for
  // them.
  router.add({.method = "GET", .pattern = "/api/portfolio/scenarios",
              .query = {boolean("include_archived").def(false)}, .handler = list_library});
  router.add({.method = "POST", .pattern = "/api/portfolio/scenarios", .body = &schemas::PortfolioScenarioRequest,
              .handler = create_library_scenario});
  router.add({.method = "PUT", .pattern = "/api/portfolio/scenarios/{scenario_id}",
              .body = &schemas::PortfolioScenarioUpdateRequest, .handler = update_library_scenario});
  // Without opt() or a default the version is a required query member, and ge(1) refuses zero and
  // negative numbers.
  router.add({.method = "DELETE", .pattern = "/api/portfolio/scenarios/{scenario_id}",
              .query = {integer("expected_version").ge(1)}, .handler = archive_library_scenario});
  router.add({.method = "POST", .pattern = "/api/portfolio/scenarios/{scenario_id}/run",
              .body = &schemas::PortfolioScenarioRunRequest, .handler = run_library_scenario});

  // Reads the targets through the same helper as the monitor, so both see the same value,
  // including the empty object when none are stored.
  router.add({.method = "GET", .pattern = "/api/portfolio/targets", .handler = [](RequestContext& request) {
                return keyed("targets", classification_targets(request.env()));
              }});
  router.add({.method = "PUT", .pattern = "/api/portfolio/targets", .body = &schemas::PortfolioTargetsRequest,
              .handler = save_targets});
  router.add({.method = "GET", .pattern = "/api/portfolio/monitor", .handler = monitor});

  // The ticker segment is a wildcard beside fixed names such as exposure. The paths stay distinct
  // because this one ends in scenarios, while the exposure route ends in the singular scenario; a
  // new POST route of the same length ending in scenarios would overlap with it.
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/scenarios", .body = &schemas::ScenarioRequest,
              .handler = compare_option});
  return router;
}

}  // namespace marrowkit::service
