/*
 * Exercises the reminder digest, the once-per-day check and the macOS banner command against one
 * fixed calendar day. The digest tests hand in positions, plans and findings as literal JSON, or
 * leave them out so that they are read from a sandboxed product directory. The check tests first
 * record shares and short calls through the wheel functions, then inject a poster callback and
 * compare the returned counts with the state file on disk. The banner test swaps in a recording
 * process runner, so no real banner is raised.
 */
#include "marrowkit/desk/notifications.h"

#include <chrono>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::desk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The expected texts and ids below spell out literal dates counted from this day, so moving it
// means rewriting them too.
const Date kToday{std::chrono::year(2026), std::chrono::month(10), std::chrono::day(5)};

// Goes through sys_days, so offsets may be negative and may cross a month end: 7 gives 2026-10-12
// and -2 gives 2026-10-03.
std::string day_after(int days) {
  return platform::iso_date(Date{std::chrono::sys_days(kToday) + std::chrono::days(days)});
}

// The expiry is plain text on purpose of the callers: one leg below carries "not a date".
Json leg(std::string id, std::string expiry) { return JsonObject{{"id", id}, {"expiry", expiry}}; }

// Keeps the digest's order, so comparing the result checks the ordering as well as the wording.
std::vector<std::string> bodies(const JsonArray& digest) {
  std::vector<std::string> out;
  for (const auto& item : digest) out.emplace_back(item.at("body").as_string());
  return out;
}

// The bare notifications block; `narrow` further down wraps the same keys in a whole settings
// record, so both accepted shapes are covered.
const Json kEnabled = JsonObject{{"enabled", true}};

// The input sits on both sides of each limit, and the expected list fixes the order: legs by
// expiry date, then plans, then findings.
TEST(NotificationDigest, ItemsTheirTimingAndOrder) {
  JsonObject wheels;
  // With the default window of seven days, m1 is exactly on the limit and kept, m2 is one day
  // beyond and left out, m3 is already past, and m4 gives no item rather than an error.
  wheels["MSFT"] = JsonObject{{"ticker", "MSFT"},
                              {"open_options", JsonArray{leg("m1", day_after(7)), leg("m2", day_after(8)),
                                                         leg("m3", day_after(-2)), leg("m4", "not a date")}}};
  // No list: the single leg; a leg without an id.
  wheels["AAPL"] = JsonObject{{"ticker", "AAPL"},
                              {"open_options", JsonArray{}},
                              {"open_option", JsonObject{{"expiry", day_after(0)}}}};
  // Due tomorrow, which checks the singular "1 day". It must land between AAPL and MSFT's m1,
  // since legs are ordered by date across tickers and not grouped by ticker.
  wheels["ZZZ"] = JsonObject{{"ticker", "ZZZ"}, {"open_options", JsonArray{leg("z1", day_after(1))}}};
  // Only p1 and p2 give items: p3 is not in the planned status, p4 is due tomorrow, and p5 names a
  // month 13. p2 has no ticker and so appears as "Portfolio".
  JsonArray plans{
      JsonObject{{"id", "p1"}, {"ticker", "MSFT"}, {"status", "planned"}, {"planned_action_date", day_after(-1)}},
      JsonObject{{"id", "p2"}, {"status", "planned"}, {"planned_action_date", day_after(0)}},
      JsonObject{{"id", "p3"}, {"ticker", "AAPL"}, {"status", "stale"}, {"planned_action_date", day_after(-1)}},
      JsonObject{{"id", "p4"}, {"ticker", "AAPL"}, {"status", "planned"}, {"planned_action_date", day_after(1)}},
      JsonObject{{"id", "p5"}, {"ticker", "AAPL"}, {"status", "planned"}, {"planned_action_date", "2026-13-01"}}};
  // The drift finding is given second but expected first, and the rule outside the two generated
  // constraints yields nothing.
  JsonArray findings{JsonObject{{"rule_id", "loss_tolerance_budget"}},
                     JsonObject{{"rule_id", "allocation_drift_ceiling"}, {"ticker", "MSFT"}},
                     JsonObject{{"rule_id", "my_own_rule"}, {"ticker", "MSFT"}}};
  const JsonArray digest = build_notification_digest(
      kToday, {.settings = kEnabled, .wheels = Json(wheels), .decisions = plans, .policy_findings = findings}, platform::system_env());
  // The em dash as its three UTF-8 bytes.
  const std::string dash = "\xe2\x80\x94";
  EXPECT_EQ(bodies(digest),
            (std::vector<std::string>{
                "MSFT " + dash + " unresolved open option expired on 2026-10-03.",
                "AAPL " + dash + " open option expires today on 2026-10-05.",
                "ZZZ " + dash + " open option expires in 1 day on 2026-10-06.",
                "MSFT " + dash + " open option expires in 7 days on 2026-10-12.",
                "MSFT " + dash + " recorded decision was due for action or review on 2026-10-04.",
                "Portfolio " + dash + " recorded decision was due for action or review on 2026-10-05.",
                "MSFT " + dash + " allocation drift is beyond its operator-authored constraint.",
                "Portfolio " + dash + " saved-scenario loss budget is beyond its operator-authored constraint."}));
  // The id joins the code, the ticker, the leg's id and the leg's own expiry, so it stays the same
  // from one check day to the next.
  EXPECT_EQ(digest[0].at("id"), "past_expiry:MSFT:m3:2026-10-03");
  // A leg without an id gets the fixed part "open-option" in its place.
  EXPECT_EQ(digest[1].at("id"), "expiry_due:AAPL:open-option:2026-10-05");
  EXPECT_EQ(digest[5].at("id"), "planned_decision_due:Portfolio:p2:2026-10-05");
  // A finding has no due date, so its id ends in the check day and differs every day the breach
  // lasts.
  EXPECT_EQ(digest[6].at("id"), "continuous_policy:allocation_drift_ceiling:MSFT:2026-10-05");
  EXPECT_EQ(digest[6].at("code"), "continuous_policy_breach");
  EXPECT_EQ(digest[6].at("title"), "quillmarrow decision due");

  // Plans left out by the setting; a wider window; positions given without
  // findings computes none.
  const Json narrow = JsonObject{{"notifications", JsonObject{{"enabled", true},
                                                              {"include_planned_decisions", false},
                                                              {"expiry_days_ahead", 8}}}};
  // The window of 8 now lets m2 in beside the four legs from before, which makes five; the plans
  // are switched off and no findings are computed.
  const JsonArray wider = build_notification_digest(kToday, {.settings = narrow, .wheels = Json(wheels), .decisions = plans, .policy_findings = std::nullopt}, platform::system_env());
  EXPECT_EQ(wider.size(), 5u);
  EXPECT_EQ(wider[4].at("id"), "expiry_due:MSFT:m2:2026-10-13");
}

class NotificationCheck : public testing::SandboxTest {
 protected:
  // Writes both the feature flag and the reminder block to the saved settings, because
  // run_notification_check takes no settings argument and reads them through `env`.
  void enable(bool on) {
    app::SettingsUpdate update;
    update.features = JsonObject{{"notifications", on}};
    update.notifications = JsonObject{{"enabled", on}};
    app::update_settings(update, env());
  }
  fs::path state() const { return product() / "notifications-state.json"; }
};

// The digest's policy findings come from the book as the control room reads
// it: the held shares at their cached spots against the saved targets.
TEST_F(NotificationCheck, TheBooksAllocationDriftIsADigestItem) {
  // Equal lots at the same cached spot make each ticker half of the holdings: 100 shares at 40 is
  // 4000 apiece.
  wheel::own("ACME", 100, "25", {}, env());
  wheel::own("BOLT", 100, "25", {}, env());
  JsonObject entries;
  for (const char* ticker : {"ACME", "BOLT"}) {
    entries[ticker] = JsonObject{{"spot", market::provider_value(40, market::YAHOO_PROVIDER_NAME, market::OK,
                                                                 "2026-10-02T20:00:00+00:00", "2026-10-02T19:59:00+00:00")
                                              .to_json()}};
  }
  market::MarketDataCache(std::nullopt, env()).update(entries);
  const std::string drift = "Portfolio \xe2\x80\x94 allocation drift is beyond its operator-authored constraint.";

  // Leaves plans and findings absent each time, and positions too unless given, so the digest has
  // to go to the stores under env().
  const auto digest_bodies = [this](std::optional<Json> wheels = std::nullopt) {
    return bodies(build_notification_digest(
        kToday, {.settings = kEnabled, .wheels = wheels, .decisions = std::nullopt, .policy_findings = std::nullopt}, env()));
  };

  // No targets saved: no drift to flag.
  EXPECT_EQ(digest_bodies(), std::vector<std::string>{});
  // All on ACME while the book holds half of each: 0.5 beyond a 0.05 threshold.
  portfolio::update_targets(JsonObject{{"ACME", "1"}}, JsonObject{}, Json("0.05"), Json(nullptr), env());
  // The drift comes out once, under "Portfolio" rather than under ACME.
  EXPECT_EQ(digest_bodies(), std::vector<std::string>{drift});
  // Positions handed in: the findings are not computed.
  EXPECT_EQ(digest_bodies(Json(JsonObject{})), std::vector<std::string>{});
}

// The settings are left untouched, so this also pins the default to off. The poster fails the test
// if it is ever called.
TEST_F(NotificationCheck, DisabledReadsNothing) {
  wheel::own("AAPL", 100, 150, {}, env());
  const auto result = run_notification_check(kToday, [](std::string_view, std::string_view) {
    ADD_FAILURE() << "posted while switched off";
    return true;
  }, env());
  EXPECT_EQ(result.to_json(), parse_json_or_throw(R"({"enabled": false, "candidates": 0, "posted": 0, "failed": 0,
                                                      "os_notifications": false})"));
  EXPECT_FALSE(fs::exists(state()));
}

// The two calls expire in 2 and 3 days, inside the default window, so each run has two candidates.
TEST_F(NotificationCheck, OncePerDayFailuresRetriedNextDayAgain) {
  enable(true);
  wheel::own("AAPL", 100, 150, {}, env());
  wheel::sell_call("AAPL", 160, "1.5", 1, Json(day_after(2)), {}, env());
  wheel::own("MSFT", 100, 300, {}, env());
  wheel::sell_call("MSFT", 320, "2", 1, Json(day_after(3)), {}, env());

  // Without a poster on a platform without banners: counted, nothing written.
  const auto counted = run_notification_check(kToday, {}, env());
  EXPECT_TRUE(counted.enabled);
  EXPECT_EQ(counted.candidates, 2);
  EXPECT_EQ(counted.posted, 0);
  EXPECT_FALSE(fs::exists(state()));

  std::vector<std::string> posted;
  bool fail_msft = true;
  // Throwing stands for a refused banner: the check must count it as failed instead of passing the
  // exception on. `posted` grows only after the throw, so it lists accepted items alone.
  auto poster = [&](std::string_view title, std::string_view body) {
    EXPECT_EQ(title, NOTIFICATION_TITLE);
    if (fail_msft && body.starts_with("MSFT")) throw std::runtime_error("banner refused");
    posted.emplace_back(body);
    return true;
  };
  // AAPL is recorded for the day; MSFT is not, which is what leaves it open for the next run.
  auto first = run_notification_check(kToday, poster, env());
  EXPECT_EQ(first.posted, 1);
  EXPECT_EQ(first.failed, 1);
  fail_msft = false;
  auto second = run_notification_check(kToday, poster, env());  // only the failed one again
  EXPECT_EQ(second.posted, 1);
  EXPECT_EQ(second.failed, 0);
  auto third = run_notification_check(kToday, poster, env());
  EXPECT_EQ(third.posted, 0);
  // Three runs with two deliveries in all: neither item was repeated on the same day.
  EXPECT_EQ(posted.size(), 2u);
  const Json stored = parse_json_or_throw(read_file(state()));
  EXPECT_EQ(stored.at("schema_version"), 1);
  EXPECT_EQ(stored.at("dates").at("2026-10-05").as_array().size(), 2u);

  // The leg ids have not changed overnight, so posting again depends on the state being kept per
  // day.
  const Date tomorrow{std::chrono::sys_days(kToday) + std::chrono::days(1)};
  EXPECT_EQ(run_notification_check(tomorrow, poster, env()).posted, 2);
  EXPECT_EQ(posted.size(), 4u);
}

TEST_F(NotificationCheck, KeepsTheNewestThirtyOneDays) {
  enable(true);
  wheel::own("AAPL", 100, 150, {}, env());
  wheel::sell_call("AAPL", 160, "1.5", 1, Json(day_after(2)), {}, env());
  // 31 newer days already recorded: the check day is cut again after posting.
  JsonObject dates;
  // Fills 2026-10-06 to 2026-11-05. Adding the check day makes 32 entries with 2026-10-05 the
  // oldest, so that is the one dropped, although its item was still posted.
  for (int i = 1; i <= 31; ++i) dates[day_after(i)] = JsonArray{"x"};
  testing::write_file(state(), store_text(JsonObject{{"schema_version", 1}, {"dates", dates}}));
  EXPECT_EQ(run_notification_check(kToday, [](std::string_view, std::string_view) { return true; }, env()).posted, 1);
  const Json stored = parse_json_or_throw(read_file(state()));
  EXPECT_EQ(stored.at("dates").as_object().size(), 31u);
  EXPECT_FALSE(stored.at("dates").as_object().contains("2026-10-05"));
}

// The queued exit codes 0 and 1 stand for a banner taken and one refused, and must come back as
// true and false in that order.
TEST(NotificationBanner, OsascriptGetsTheTextsAsArguments) {
  RecordingProcessRunner runner;
  runner.queue_exit(0);
  runner.queue_exit(1);
  EXPECT_TRUE(post_macos_notification("quillmarrow decision due", "AAPL \"quoted\" & more", runner));
  EXPECT_FALSE(post_macos_notification("t", "b", runner));
  const auto requests = runner.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The script is a fixed text and the title and body follow as separate arguments, so quotes in
  // them need no escaping. The "--" ends option parsing, so a text that starts with a dash is not
  // read as an option.
  EXPECT_EQ(requests[0].argv,
            (std::vector<std::string>{"osascript", "-e",
                                      "on run argv\ndisplay notification (item 2 of argv) with title (item 1 of "
                                      "argv)\nend run",
                                      "--", "quillmarrow decision due", "AAPL \"quoted\" & more"}));
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(10));
  // Presumes a host other than macOS.
  EXPECT_FALSE(os_notifications_supported());
}

}  // namespace
}  // namespace marrowkit::desk
