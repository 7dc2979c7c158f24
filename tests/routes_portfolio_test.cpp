// The portfolio analysis routes over a real socket: manual marks, the valued
// book and its shocks, classifications and targets, the scenario library,
// the monitor and the comparison of one open option. One small position
// (100 AAPL with a covered call, marked by hand) is enough to value every
// figure; the analyses themselves are tested in their own folder.

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

// The names come back in the order the object holds them, so comparing with a vector pins the
// order of a reply's members as well as their names.
std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// Every test starts from the same small book, recorded through the routes: 100 shares at 150 and
// one call at 160 that expires in 30 days. These make two ledger events, the number that the
// valuation test expects to find unchanged. No mark is saved yet, so a test that values the book
// calls mark() first.
class PortfolioRoutesTest : public LiveApiTest {
 protected:
  PortfolioRoutesTest() {
    // The shares go in first, so the call recorded next is covered by them. Each request has its
    // own key, since they are separate operations.
    EXPECT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})", "own").status, 200);
    EXPECT_EQ(post_key("/api/portfolio/options",
                       R"({"ticker":"AAPL","option_type":"call","strike":160,"premium":2.00,"contracts":1,"expiry":")" +
                           day_from_today(30) + R"("})",
                       "call")
                  .status,
              200);
    // The service makes the leg's id, so it is read back from the ledger; the call is the only
    // open option, hence front().
    call_id_ = std::string(wheel::status("AAPL", env()).json().at("open_options").as_array().front().at("id").as_string());
  }

  // Saves a mark dated today, with the underlying at 155 and the option at 2.5. Ticker and id go
  // into the URL as given and the reply is returned unchecked, so tests can also pass wrong ones.
  // The spaces in the note are there to be trimmed.
  ApiReply mark(const std::string& ticker, const std::string& option_id) {
    return send("PUT", "/api/manual-marks/" + ticker + "/" + option_id,
                R"({"underlying_price":155,"option_mark":2.5,"implied_volatility":0.3,"marked_at":")" +
                    day_from_today(0) + R"(","note":" by hand "})");
  }

  std::string call_id_;
};

TEST_F(PortfolioRoutesTest, ManualMarksAreSavedOnOpenLegsAndDeletedOnce) {
  auto empty = send("GET", "/api/manual-marks");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.at("marks").as_array().size(), 0u);
  EXPECT_EQ(empty.body.at("schema_version"), Json(1));

  // The ticker is sent in small letters and comes back as AAPL, and the padded note comes back
  // trimmed.
  auto saved = mark("aapl", call_id_);
  ASSERT_EQ(saved.status, 200) << write_json(saved.body, {});
  EXPECT_EQ(keys_of(saved.body), std::vector<std::string>{"mark"});
  EXPECT_EQ(saved.body.at("mark").at("ticker"), Json("AAPL"));
  EXPECT_EQ(saved.body.at("mark").at("note"), Json("by hand"));
  EXPECT_EQ(send("GET", "/api/manual-marks").body.at("marks").as_array().size(), 1u);

  // The ticker is held and the mark is valid, so the refusal rests on the leg alone.
  EXPECT_EQ(field_message(mark("AAPL", "not-a-leg"), "option_id"),
            "Manual marks can only be attached to a currently open option leg.");
  auto bad_ticker = mark("1AAPL", call_id_);
  EXPECT_EQ(bad_ticker.status, 422);
  EXPECT_EQ(field_message(bad_ticker, "ticker"), "Use 1–12 characters: a leading letter followed by letters, numbers, . or -.");
  // Ticker and leg are right here; the underlying price of -1 is what makes the request fail.
  auto schema = send("PUT", "/api/manual-marks/AAPL/" + call_id_, R"({"underlying_price":-1,"option_mark":1,"marked_at":"2026-01-01"})");
  EXPECT_EQ(schema.status, 422);

  auto deleted = send("DELETE", "/api/manual-marks/aapl/" + call_id_);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.at("deleted"), Json(true));
  // Deleting a mark that is already gone is no error: the status stays 200 and deleted turns
  // false, so a client can repeat the request.
  auto again = send("DELETE", "/api/manual-marks/AAPL/" + call_id_);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.at("deleted"), Json(false));
}

TEST_F(PortfolioRoutesTest, TheBookIsValuedShockedAndComparedWithoutWritingAnything) {
  ASSERT_EQ(mark("AAPL", call_id_).status, 200);
  auto exposure = send("GET", "/api/portfolio/exposure");
  ASSERT_EQ(exposure.status, 200) << write_json(exposure.body, {});
  EXPECT_EQ(keys_of(exposure.body), (std::vector<std::string>{"book", "exposure"}));
  const JsonArray& positions = exposure.body.at("book").at("positions").as_array();
  // One position for the shares and one for the call.
  ASSERT_EQ(positions.size(), 2u);

  const std::string today = day_from_today(0);
  // The text stops before its closing brace so that each request can add its own curve members and
  // then close it.
  const std::string shock = R"({"ticker_shocks":{"AAPL":"-0.10"},"as_of_date":")" + today + "\"";
  auto no_curve = send("POST", "/api/portfolio/exposure/scenario", shock + R"(,"curve_ticker":""})");
  ASSERT_EQ(no_curve.status, 200) << write_json(no_curve.body, {});
  EXPECT_EQ(keys_of(no_curve.body), (std::vector<std::string>{"revaluation", "curve"}));
  // Without a curve the member is still there as null, so clients always find both keys.
  EXPECT_TRUE(no_curve.body.at("curve").is_null());
  auto curve = send("POST", "/api/portfolio/exposure/scenario", shock + R"(,"curve_ticker":"aapl","curve_steps":3})");
  ASSERT_EQ(curve.status, 200) << write_json(curve.body, {});
  EXPECT_EQ(curve.body.at("curve").at("ticker"), Json("AAPL"));
  // The book is dated today, so yesterday is the nearest date that must be refused.
  auto early = send("POST", "/api/portfolio/exposure/scenario",
                    R"({"ticker_shocks":{"AAPL":"-0.10"},"as_of_date":")" + day_from_today(-1) + "\"}");
  EXPECT_EQ(field_message(early, "as_of_date"), "Scenario date cannot precede the book as-of date.");
  // The range runs from 0.2 down to 0.1, and the message is attached to range, not to either end.
  auto reversed = send("POST", "/api/portfolio/exposure/scenario",
                       shock + R"(,"curve_ticker":"AAPL","curve_start":"0.2","curve_end":"0.1"})");
  EXPECT_EQ(field_message(reversed, "range"), "Scenario start must be below scenario end.");

  // positions refers into exposure.body, so that reply must stay alive and unchanged up to here.
  // The id itself is copied.
  std::string share_id(positions.front().at("id").as_string());
  auto what_if = send("POST", "/api/portfolio/exposure/what-if",
                      R"({"mutations":[{"operation":"close","position_id":")" + share_id + R"("}]})");
  ASSERT_EQ(what_if.status, 200) << write_json(what_if.body, {});
  // Closing a position here is only a calculation, and the reply says so itself; the event count
  // at the end of the test confirms it.
  EXPECT_EQ(what_if.body.at("comparison").at("persisted"), Json(false));
  auto unknown = send("POST", "/api/portfolio/exposure/what-if",
                      R"({"mutations":[{"operation":"close","position_id":"nowhere"}]})");
  EXPECT_EQ(field_message(unknown, "position_id"), "What-if target position was not found.");
  auto empty = send("POST", "/api/portfolio/exposure/what-if", R"({"mutations":[]})");
  EXPECT_EQ(empty.status, 422);

  // None of it reached the ledger.
  EXPECT_EQ(wheel::status("AAPL", env()).json().at("events").as_array().size(), 2u);
}

TEST_F(PortfolioRoutesTest, ClassificationsTargetsAndTheMonitor) {
  // The sector saved here is the one the sector targets refer to further down.
  auto classified = send("PUT", "/api/portfolio/classifications/aapl", R"({"sector":"Tech","asset_class":"equity"})");
  ASSERT_EQ(classified.status, 200) << write_json(classified.body, {});
  EXPECT_EQ(classified.body.at("classification").at("ticker"), Json("AAPL"));
  auto listed = send("GET", "/api/portfolio/classifications");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.at("tickers").at("AAPL").at("sector"), Json("Tech"));
  auto bad = send("PUT", "/api/portfolio/classifications/1x", R"({"sector":"Tech","asset_class":"equity"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_FALSE(field_message(bad, "ticker").empty());

  // A lone weight of 0.5 leaves half of the book without a target and is refused, while a weight
  // of 1 is accepted below.
  auto uneven = send("PUT", "/api/portfolio/targets", R"({"ticker":{"AAPL":"0.5"},"drift_threshold":"0.05"})");
  EXPECT_EQ(uneven.status, 422);
  // The weights add up to 1 this time, so only the threshold of 2 can be the cause.
  auto wide = send("PUT", "/api/portfolio/targets", R"({"ticker":{"AAPL":"1"},"drift_threshold":"2"})");
  EXPECT_EQ(field_message(wide, "drift_threshold"), "Drift threshold must be between 0 and 1.");
  auto saved = send("PUT", "/api/portfolio/targets",
                    R"({"ticker":{"AAPL":"1"},"sector":{"Tech":"1"},"drift_threshold":"0.1","loss_tolerance_budget":"5000"})");
  ASSERT_EQ(saved.status, 200) << write_json(saved.body, {});
  auto read = send("GET", "/api/portfolio/targets");
  ASSERT_EQ(read.status, 200);
  // Saving and reading give the same body, so a client can use the reply to its save without
  // loading again.
  EXPECT_EQ(read.body, saved.body);
  // The threshold was sent as 0.1 and is kept as text with six decimals, so comparing it with the
  // text that was sent would fail.
  EXPECT_EQ(read.body.at("targets").at("drift_threshold"), Json("0.100000"));

  // The monitor reads the valued book, so the call gets its mark first.
  ASSERT_EQ(mark("AAPL", call_id_).status, 200);
  auto monitor = send("GET", "/api/portfolio/monitor");
  ASSERT_EQ(monitor.status, 200) << write_json(monitor.body, {});
  EXPECT_EQ(keys_of(monitor.body), std::vector<std::string>{"monitor"});
  EXPECT_EQ(monitor.body.at("monitor").at("financial_ledger_effect"), Json("none"));
}

TEST_F(PortfolioRoutesTest, TheScenarioLibraryGuardsEveryChangeByVersion) {
  auto starters = send("GET", "/api/portfolio/scenarios");
  ASSERT_EQ(starters.status, 200);
  // The library may come with scenarios of its own, so the later counts are measured from this
  // number and not from zero.
  std::size_t starting = starters.body.at("scenarios").as_array().size();

  auto created = send("POST", "/api/portfolio/scenarios", R"({"name":"Tech slump","ticker_shocks":{"AAPL":"-0.2"}})");
  ASSERT_EQ(created.status, 200) << write_json(created.body, {});
  // A reference into created, which is therefore never reassigned; the id is copied because the
  // later URLs need it.
  const Json& scenario = created.body.at("scenario");
  std::string id(scenario.at("id").as_string());
  EXPECT_EQ(scenario.at("current_version"), Json(1));
  EXPECT_EQ(field_message(send("POST", "/api/portfolio/scenarios", R"({"name":"Nothing"})"), "shocks"),
            "Add at least one direct ticker or sector price shock.");

  // The expected version is left open at the end: edit + "1}" completes the body.
  const std::string edit = R"({"name":"Deeper slump","ticker_shocks":{"AAPL":"-0.3"},"expected_version":)";
  auto updated = send("PUT", "/api/portfolio/scenarios/" + id, edit + "1}");
  ASSERT_EQ(updated.status, 200) << write_json(updated.body, {});
  EXPECT_EQ(updated.body.at("scenario").at("current_version"), Json(2));
  // The very same body that just succeeded now fails, because that update moved the scenario from
  // version 1 to 2.
  auto stale = send("PUT", "/api/portfolio/scenarios/" + id, edit + "1}");
  EXPECT_EQ(field_message(stale, "expected_version"), "Scenario changed; reload before saving.");
  auto missing = send("PUT", "/api/portfolio/scenarios/nowhere", edit + "1}");
  EXPECT_EQ(field_message(missing, "scenario_id"), "Scenario was not found.");

  // Running a scenario revalues the book, which needs the mark; the run itself is not saved.
  ASSERT_EQ(mark("AAPL", call_id_).status, 200);
  auto run = send("POST", "/api/portfolio/scenarios/" + id + "/run", "{}");
  ASSERT_EQ(run.status, 200) << write_json(run.body, {});
  EXPECT_EQ(keys_of(run.body), (std::vector<std::string>{"scenario", "result", "persisted", "recommendation"}));
  EXPECT_EQ(run.body.at("persisted"), Json(false));

  // A delete must name a version: leaving it out and sending 0, which is below the first version,
  // are both refused.
  EXPECT_EQ(send("DELETE", "/api/portfolio/scenarios/" + id).status, 422);
  EXPECT_EQ(send("DELETE", "/api/portfolio/scenarios/" + id + "?expected_version=0").status, 422);
  auto old = send("DELETE", "/api/portfolio/scenarios/" + id + "?expected_version=1");
  EXPECT_EQ(field_message(old, "expected_version"), "Scenario changed; reload before archiving.");
  // Version 2 is the current one, so this succeeds. The scenario is archived with a time and not
  // erased, and the two listings below differ by exactly that one.
  auto archived = send("DELETE", "/api/portfolio/scenarios/" + id + "?expected_version=2");
  ASSERT_EQ(archived.status, 200) << write_json(archived.body, {});
  EXPECT_FALSE(archived.body.at("scenario").at("archived_at").is_null());

  EXPECT_EQ(send("GET", "/api/portfolio/scenarios").body.at("scenarios").as_array().size(), starting);
  EXPECT_EQ(send("GET", "/api/portfolio/scenarios?include_archived=true").body.at("scenarios").as_array().size(),
            starting + 1);
}

TEST_F(PortfolioRoutesTest, EveryComparisonOfAnOpenOptionCountsAsAReview) {
  // Exports the diagnostics anew on each call, so every use sees the count as it stands at that
  // moment.
  auto counted = [this] {
    return app::export_design_partner_diagnostics(env()).at("counts").at("decision_reviews_opened").as_int64();
  };
  const std::string inputs = R"({"current_option_closing_debit":1.2,"closing_fees":0.65})";
  // No option id is sent; the ticker has a single open leg, and the comparison is made for that
  // one.
  auto first = send("POST", "/api/portfolio/aapl/scenarios", inputs);
  ASSERT_EQ(first.status, 200) << write_json(first.body, {});
  EXPECT_EQ(keys_of(first.body), std::vector<std::string>{"comparison"});
  EXPECT_EQ(first.body.at("comparison").at("ticker"), Json("AAPL"));
  EXPECT_EQ(first.body.at("comparison").at("option_id"), Json(call_id_));
  // The same inputs again still count as another review, which brings the total to 2.
  ASSERT_EQ(send("POST", "/api/portfolio/AAPL/scenarios", inputs).status, 200);
  EXPECT_EQ(counted(), 2);

  // KO was never recorded, so there is no open leg to compare.
  auto no_leg = send("POST", "/api/portfolio/KO/scenarios", inputs);
  EXPECT_EQ(no_leg.status, 422);
  EXPECT_EQ(field_message(no_leg, "option_id"), "Scenario comparison requires a selected open option leg.");
  // The leg exists and the other replacement values are filled in, but February has no 30th day.
  auto bad_expiry = send("POST", "/api/portfolio/AAPL/scenarios",
                         R"({"current_option_closing_debit":1.2,"replacement_strike":165,"replacement_credit":1,"replacement_contracts":1,"replacement_expiry":"2026-02-30"})");
  EXPECT_EQ(bad_expiry.status, 422);
  // Still 2: neither of the refused requests was counted as a review.
  EXPECT_EQ(counted(), 2);
}

}  // namespace
}  // namespace marrowkit::testing
