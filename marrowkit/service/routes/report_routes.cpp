// The weekly review, its completion and its two downloads, the cycle
// stories, the income summary with its CSV, and the tax-year CSV.
//
// The downloads leave the sample workspace out: the income CSV and both
// weekly-review files pass its tickers as excluded, the tax export leaves
// them out by itself. The JSON summary and the JSON review include them.

#include <set>
#include <string>

#include "marrowkit/app/validation.h"
#include "marrowkit/desk/income.h"
#include "marrowkit/desk/review_calendar.h"
#include "marrowkit/desk/review_report.h"
#include "marrowkit/desk/tax.h"
#include "marrowkit/desk/weekly_review.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// An absent parameter and one that holds something other than a string both come back as nullopt,
// so a caller's value_or covers the two cases alike. The text is copied out, so the result does
// not depend on the request's parameters staying in place.
std::optional<std::string> param_text(const RequestContext& request, std::string_view name) {
  const Json* value = find_member(request.params(), name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The names are copied into a set with the transparent comparator std::less<>, which is a
// different type from the plain set that sample_tickers returns. It lets a string_view be looked
// up without building a string first.
std::set<std::string, std::less<>> sample_excluded(const platform::Env& env) {
  const std::set<std::string> samples = sample::sample_tickers(env);
  return {samples.begin(), samples.end()};
}

// The JSON summary and the CSV both start from these options, so the two filter by ticker and
// account in the same way. The exclusion list is left untouched here; the CSV handler fills it in
// afterwards.
desk::IncomeOptions income_options(const RequestContext& request) {
  desk::IncomeOptions options;
  options.ticker = query_ticker(request);
  options.account_id = param_text(request, "account_id");
  return options;
}

// The file name is put between the quotes as it stands, with no escaping, so callers must pass one
// without quotes or line breaks. The charset is appended here, so the media type is given bare, as
// in "text/csv".
Answer download(std::string body, std::string_view media_type, std::string_view file_name) {
  Answer answer = Answer::bytes(std::move(body), std::string(media_type) + "; charset=utf-8");
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\"");
  return answer;
}

// The review in the service's form, without the sample's positions.
Json export_review(const platform::Env& env) {
  // The iterator pair rebuilds the names in the container type the snapshot builder takes. An
  // empty list in this place, as the JSON review passes, would keep the sample's positions in the
  // files.
  const auto excluded = sample_excluded(env);
  return build_weekly_review_snapshot({excluded.begin(), excluded.end()}, env);
}

}  // namespace

// The handlers capture nothing and reach the workspace through request.env(), so none of them
// holds on to the env parameter or to anything else local to this function.
Router report_router(const SharedEnv& env) {
  Router router(env);

  router.add({.method = "GET", .pattern = "/api/cycles", .handler = [](RequestContext& request) {
                return Answer::json(JsonObject{{"cycles", desk::build_cycle_stories(request.env())}});
              }});

  router.add({.method = "GET", .pattern = "/api/weekly-review", .handler = [](RequestContext& request) {
                return Answer::json(JsonObject{{"review", build_weekly_review_snapshot({}, request.env())}});
              }});

  router.add({.method = "POST",
              .pattern = "/api/weekly-review/complete",
              .body = &schemas::ReviewCompleteRequest,
              .handler = [](RequestContext& request) {
                // The key is optional on this route: without the header's key the completion is
                // still recorded, just without one.
                const std::optional<std::string> key = mutation_id(request.header("Idempotency-Key"));
                // The review is built before the completion is recorded, and the same object is
                // both recorded and sent back. The caller therefore sees exactly what was
                // completed, not a review rebuilt afterwards.
                const Json review = build_weekly_review_snapshot({}, request.env());
                const std::optional<std::string> note = body_text(request, "note");
                // The string_view points into key, which lives until the handler returns, so it
                // stays valid for the whole call. A missing note is recorded as empty text.
                const Json record = desk::complete_weekly_review(
                    review, note.value_or(""), key ? std::optional<std::string_view>(*key) : std::nullopt, request.env());
                return Answer::json(JsonObject{{"record", record}, {"review", review}});
              }});

  router.add({.method = "GET",
              .pattern = "/api/weekly-review/report",
              .query = {text("note").def("")},
              .handler = [](RequestContext& request) {
                const Json review = export_review(request.env());
                const std::string html = desk::render_weekly_review_html(review, param_text(request, "note").value_or(""));
                // The date only serves the file name. With "2024-05-03" the file is
                // quillmarrow-weekly-review-2024-05-03.html; if the field is missing or not a
                // string, the name ends in "review-.html" and the download still goes out.
                const Json* day = review.is_object() ? find_member(review.as_object(), "review_date") : nullptr;
                const std::string review_date = day && day->is_string() ? std::string(day->as_string()) : std::string();
                return download(html, "text/html", "quillmarrow-weekly-review-" + review_date + ".html");
              }});

  router.add({.method = "GET", .pattern = "/api/weekly-review/calendar", .handler = [](RequestContext& request) {
                const Json review = export_review(request.env());
                const Json* research = review.is_object() ? find_member(review.as_object(), "research_review") : nullptr;
                // Without a research section the renderer is given an empty object, so it is
                // always called with an object and never with null.
                const Json queues = research && research->is_object() ? *research : Json(JsonObject{});
                std::string ics;
                {
                  // The pass is held only while the calendar is rendered and ends at the closing
                  // brace, before the answer is put together. That is why ics is declared outside
                  // the block.
                  auto pass = wheel::one_status_pass();
                  ics = desk::render_weekly_review_ics(queues, sample_excluded(request.env()), request.env());
                }
                return download(std::move(ics), "text/calendar", "quillmarrow-decisions.ics");
              }});

  router.add({.method = "GET",
              .pattern = "/api/income-summary",
              .query = {text("ticker").opt(), text("account_id").opt()},
              .handler = [](RequestContext& request) {
                return Answer::json(JsonObject{{"income_summary", desk::build_income_summary(income_options(request), request.env())}});
              }});

  router.add({.method = "GET",
              .pattern = "/api/income-summary/export",
              .query = {choice("period", {"monthly", "annual"}).def("monthly"), text("ticker").opt(),
                        text("account_id").opt()},
              .handler = [](RequestContext& request) {
                // The exclusion is added on top of the caller's own filters, so asking for a
                // sample ticker by name does not lift it. The period goes to the renderer and into
                // the file name: "annual" gives quillmarrow-income-annual.csv.
                desk::IncomeOptions options = income_options(request);
                options.exclude_tickers = sample_excluded(request.env());
                const std::string period = param_text(request, "period").value_or("monthly");
                std::string csv = desk::render_income_csv(desk::build_income_summary(options, request.env()), period);
                return download(std::move(csv), "text/csv", "quillmarrow-income-" + period + ".csv");
              }});

  router.add({.method = "GET",
              .pattern = "/api/tax-export",
              .query = {choice("country", {"de", "nl", "cz"}), integer("year").between(2000, 2100)},
              .handler = [](RequestContext& request) {
                desk::TaxOptions options;
                options.country = param_text(request, "country").value_or("");
                const Json* year = find_member(request.params(), "year");
                // The route's bounds of 2000 to 2100 make the narrowing to int lossless. Country
                // and year also form the file name, so "de" and 2024 give
                // quillmarrow-tax-de-2024.csv.
                options.year = year ? static_cast<int>(year->to_number<std::int64_t>()) : 0;
                std::string csv = desk::render_tax_csv(desk::build_tax_export(options, request.env()));
                return download(std::move(csv), "text/csv",
                                "quillmarrow-tax-" + options.country + "-" + std::to_string(options.year) + ".csv");
              }});

  return router;
}

}  // namespace marrowkit::service
