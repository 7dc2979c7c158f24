// The weekly review, its completion and downloads, the income summary with
// its CSV and the tax-year CSV over a real socket with real record files.
// Every download is read back by a reader that did not write it.

#include <httplib.h>

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/independent_readers.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

// ApiServerOptions takes this as the API token, and get() and post() send the same constant as a
// bearer header, so both sides change together.
const std::string TOKEN = "reports-token-for-tests-123";

// Counts from the local day of the system clock, so a positive offset gives an expiry that is
// still ahead whenever the suite runs. The sum is done on sys_days, which carries over month ends:
// 3 days after 30 January is 2 February.
Json day_in(int days) {
  return Json(iso_date(Date{std::chrono::sys_days{local_today(system_clock())} + std::chrono::days(days)}));
}

// Runs one live server for each test, because the test framework builds a new fixture object every
// time. Tests write records straight through the wheel functions with env() and then read them
// over HTTP, so both sides must work on the same environment.
class ReportRoutesTest : public SandboxTest {
 protected:
  ReportRoutesTest() {
    const WiringPtr wiring = std::make_shared<Wiring>(env());
    ApiServerOptions options;
    options.api_token = TOKEN;
    options.env = wiring_env(wiring);
    server_ = std::make_unique<ApiServer>(options, api_routers(wiring));
    // The port is only known once bind() returns, so it is kept here for the clients, and no fixed
    // port number is needed.
    port_ = server_->bind();
    server_->start();
  }
  // This body runs before the base class is torn down, so the server stops while the sandbox it
  // works in still exists.
  ~ReportRoutesTest() override { server_->stop(); }

  // Opens a new client for each call, so no connection state passes between requests. The result
  // is empty when the exchange itself fails, and it must be tested before its status or body is
  // read.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, {{"Authorization", "Bearer " + TOKEN}});
  }
  // Takes the headers by value so that the authorization header can be added to whatever the
  // caller passed, such as an Idempotency-Key.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    headers.emplace("Authorization", "Bearer " + TOKEN);
    return client.Post(path, headers, body, "application/json");
  }
  static Json json(const httplib::Result& result) { return parse_json_or_throw(result->body); }
  // The refused fields of a 422 envelope.
  static JsonObject refused_fields(const httplib::Result& result) {
    // An ASSERT cannot be used in a function that returns a value, so a wrong status is recorded
    // and the lookup below still runs.
    EXPECT_EQ(result->status, 422) << result->body;
    return json(result).at("error").at("fields").as_object();
  }
  // The ASSERT here leaves only this helper. The calling test carries on after a failed download.
  static void expect_download(const httplib::Result& result, std::string_view media_type, std::string_view file_name) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), std::string(media_type) + "; charset=utf-8");
    EXPECT_EQ(result->get_header_value("Content-Disposition"),
              "attachment; filename=\"" + std::string(file_name) + "\"");
  }

  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

TEST_F(ReportRoutesTest, CompletingTheReviewWithOneKeyStoresOneRecord) {
  // An expiry 3 days out falls inside the review's 7-day window, which is what the two counts of 1
  // further down rely on.
  wheel::sell_put("AAA", "50", "1.00", 2, day_in(3), {}, env());
  const auto shown = get("/api/weekly-review");
  ASSERT_EQ(shown->status, 200);
  const Json review = json(shown).at("review");
  EXPECT_EQ(review.at("expiring_within_7_days").as_array().size(), 1u);
  // 2 contracts of 100 shares at a strike of 50 give 2 × 100 × 50 = 10000.00.
  EXPECT_EQ(review.at("gross_put_assignment_obligation"), "10000.00");
  EXPECT_EQ(review.at("research_review").at("stale_theses"), Json(JsonArray{}));
  EXPECT_EQ(review.at("theme_exposure").at("themes"), Json(JsonArray{}));
  EXPECT_TRUE(review.at("research_recovery_notice").is_null());

  const auto first = post("/api/weekly-review/complete", R"({"note": " Checked AAA. "})", {{"Idempotency-Key", "wk-1"}});
  ASSERT_EQ(first->status, 200) << first->body;
  const auto again = post("/api/weekly-review/complete", R"({"note": "other"})", {{"Idempotency-Key", "wk-1"}});
  ASSERT_EQ(again->status, 200) << again->body;
  const Json record = json(first).at("record");
  // The second request carries the same key but the note "other". Equal records show that the
  // first result is replayed and the new body is ignored.
  EXPECT_EQ(json(again).at("record"), record);
  EXPECT_EQ(record.at("note"), "Checked AAA.");
  EXPECT_EQ(record.at("summary").at("within_7_days"), 1);
  EXPECT_EQ(record.at("summary").at("research_review").as_object().size(), 8u);
  EXPECT_EQ(json(first).at("review").at("review_date"), record.at("review_date"));
  EXPECT_EQ(read_decision_store(env()).at("weekly_reviews").as_array().size(), 1u);

  EXPECT_TRUE(refused_fields(post("/api/weekly-review/complete", "{}", {{"Idempotency-Key", std::string(129, 'k')}}))
                  .contains("idempotency_key"));
  EXPECT_EQ(post("/api/weekly-review/complete", R"({"note": ")" + std::string(2001, 'x') + R"("})")->status, 422);
  // The 129-character key and the 2001-character note were both refused, so the count is still
  // one: a refusal stores no review.
  EXPECT_EQ(read_decision_store(env()).at("weekly_reviews").as_array().size(), 1u);
}

TEST_F(ReportRoutesTest, ReviewDownloadsLeaveTheSampleOutAndReadBack) {
  sample::seed_sample_workspace(std::nullopt, false, env());
  // The one real position beside the sample. Its premium is 1 × 100 × 1.00 = 100.00, the figure
  // expected in the downloaded page.
  wheel::sell_put("AAA", "20", "1.00", 1, day_in(10), {}, env());

  const auto page = get("/api/weekly-review/report?note=" + httplib::detail::encode_query_param("It's <b>done</b>"));
  const std::string today = iso_date(local_today(system_clock()));
  expect_download(page, "text/html", "quillmarrow-weekly-review-" + today + ".html");
  const Json read = read_html(page->body);
  ASSERT_TRUE(read.is_object());
  const JsonArray& texts = read.at("texts").as_array();
  // The note holds an apostrophe and tags. Finding it as one whole text means the page escaped the
  // angle brackets instead of letting them become an element.
  EXPECT_NE(std::find(texts.begin(), texts.end(), Json("It's <b>done</b>")), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), Json("AAA")), texts.end());
  EXPECT_EQ(page->body.find(sample::SAMPLE_TICKER), std::string::npos);
  EXPECT_NE(page->body.find("<strong>Open premium at risk</strong><br>100.00</div>"), std::string::npos);
  EXPECT_EQ(tidy_report(page->body), "");

  const auto calendar = get("/api/weekly-review/calendar");
  expect_download(calendar, "text/calendar", "quillmarrow-decisions.ics");
  const Json events = read_ics(calendar->body).at("events");
  ASSERT_EQ(events.as_array().size(), 1u);
  EXPECT_EQ(events.at(0).at("summary"), "AAA option expiry");
  EXPECT_TRUE(events.at(0).at("dtstart_is_date").as_bool());

  // The on-screen review keeps the sample (its call: 3 contracts at 0.80).
  const Json review = json(get("/api/weekly-review")).at("review");
  // The real put adds 100.00 and the sample call 3 × 100 × 0.80 = 240.00, so the screen shows
  // 340.00 where the download shows 100.00.
  EXPECT_EQ(review.at("open_premium_at_risk"), "340.00");
}

TEST_F(ReportRoutesTest, IncomeSummaryAndItsCsv) {
  sample::seed_sample_workspace(std::nullopt, false, env());
  const Json sale = wheel::sell_put("AAA", "20", "1.00", 1, day_in(10), {}, env());
  wheel::buy_to_close("AAA", "0.40", {}, env());

  const auto summary = get("/api/income-summary");
  ASSERT_EQ(summary->status, 200) << summary->body;
  std::set<std::string> tickers;
  // The parsed document needs a name here: looping over rows reached through a temporary would
  // leave the loop reading freed memory.
  const Json answered = json(summary);
  for (const Json& row : answered.at("income_summary").at("ledger_rows").as_array()) {
    tickers.emplace(row.at("ticker").as_string());
  }
  EXPECT_EQ(tickers, (std::set<std::string>{"AAA", std::string(sample::SAMPLE_TICKER)}));
  const auto one = get("/api/income-summary?ticker=aaa&account_id=default");
  ASSERT_EQ(one->status, 200) << one->body;
  const Json filtered = json(one);
  const JsonArray& aaa_rows = filtered.at("income_summary").at("ledger_rows").as_array();
  EXPECT_EQ(aaa_rows.size(), 2u);  // the sale and the buy-back
  for (const Json& row : aaa_rows) EXPECT_EQ(row.at("ticker"), "AAA");
  EXPECT_TRUE(refused_fields(get("/api/income-summary?ticker=not%20a%20ticker!")).contains("ticker"));

  const auto monthly = get("/api/income-summary/export");
  expect_download(monthly, "text/csv", "quillmarrow-income-monthly.csv");
  const Json rows = read_csv(monthly->body);
  // The header and a single month, because the sale and the buy-back are made on the same day.
  ASSERT_EQ(rows.as_array().size(), 2u) << monthly->body;
  EXPECT_EQ(rows.at(0).at(0), "month");
  EXPECT_EQ(rows.at(1).at(1), "60.00");  // AAA only: 100 credit − 40 debit
  const auto annual = get("/api/income-summary/export?period=annual&ticker=DEMO-CO");
  expect_download(annual, "text/csv", "quillmarrow-income-annual.csv");
  EXPECT_EQ(read_csv(annual->body).as_array().size(), 1u);  // the sample is never exported
  EXPECT_TRUE(refused_fields(get("/api/income-summary/export?period=weekly")).contains("period"));
}

TEST_F(ReportRoutesTest, TaxExportChecksItsQueryBeforeBuildingAnything) {
  // Each query has exactly one bad or missing parameter, so the field to blame is unambiguous: a
  // year alone must name the country, and a country alone must name the year.
  const std::pair<const char*, const char*> refusals[] = {
      {"country=de&year=1999", "year"}, {"country=de&year=2101", "year"},     {"country=us&year=2026", "country"},
      {"country=de", "year"},           {"year=2026", "country"},             {"country=de&year=twenty", "year"}};
  for (const auto& [query, field] : refusals) {
    const auto refused = get(std::string("/api/tax-export?") + query);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused_fields(refused).contains(field)) << query << " " << refused->body;
  }
  // The order matters: 100 shares are owned first, one call is sold against them, and calling them
  // away closes the position, which gives the export something to report.
  wheel::own("AAA", 100, "10", {.acquired_at = "2025-03-01"}, env());
  wheel::sell_call("AAA", "11", "0.50", 1, day_in(10), {}, env());
  wheel::called_away("AAA", {}, env());
  // The first four characters of an ISO date are the year, so the export asks for the year in
  // which the shares were just called away.
  const std::string year = iso_date(local_today(system_clock())).substr(0, 4);
  const auto exported = get("/api/tax-export?country=de&year=" + year);
  expect_download(exported, "text/csv", "quillmarrow-tax-de-" + year + ".csv");
  const Json rows = read_csv(exported->body);
  ASSERT_GE(rows.as_array().size(), 2u) << exported->body;
  EXPECT_EQ(rows.at(0).at(0), "country");
  EXPECT_EQ(rows.at(1).at(4), "AAA");
}

}  // namespace
}  // namespace marrowkit::testing
