// The wheel-ledger routes over a real socket with real record files: a whole
// wheel, replayed idempotency keys, and policy-gated option writes.

#include <httplib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/routes/wheel_routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

const std::string TOKEN = "routes-token-for-tests-123";

std::string day_in(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return platform::iso_date(Date{today + std::chrono::days(days)});
}

class WheelRoutesTest : public SandboxTest {
 protected:
  WheelRoutesTest() {
    ApiServerOptions options;
    options.api_token = TOKEN;
    server_ = std::make_unique<ApiServer>(options, api_routers());
    port_ = server_->bind();
    server_->start();
  }
  ~WheelRoutesTest() override {
    set_before_gated_write({});
    server_->stop();
  }

  struct Reply {
    int status = 0;
    Json body;
  };
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    headers.emplace("Authorization", "Bearer " + TOKEN);
    httplib::Result result = method == "GET"      ? client.Get(path, headers)
                             : method == "PUT"    ? client.Put(path, headers, body, "application/json")
                             : method == "DELETE" ? client.Delete(path, headers)
                                                  : client.Post(path, headers, body, "application/json");
    EXPECT_TRUE(result) << method << " " << path;
    if (!result) return {};
    Json parsed = result->body.empty() ? Json(nullptr) : parse_json_or_throw(result->body);
    return {result->status, parsed};
  }
  Reply post_key(const std::string& path, const std::string& body, const std::string& key) {
    return send("POST", path, body, {{"Idempotency-Key", key}});
  }

  // The answer's snapshot shows the position as its record file now holds it.
  void expect_snapshot_matches_record(const Reply& reply, const std::string& ticker) {
    ASSERT_EQ(reply.status, 200) << write_json(reply.body, {});
    const Json& result = reply.body.at("result");
    Json record = wheel::status(ticker).json();
    EXPECT_EQ(result.at("events").as_array().size(), record.at("events").as_array().size());
    EXPECT_EQ(result.at("shares"), record.at("shares"));
    const Json& snapshot = reply.body.at("snapshot");
    bool shown = false;
    for (const auto& row : snapshot.at("wheel_positions").as_array()) {
      if (row.at("ticker") == Json(ticker)) {
        shown = true;
        if (const Json* shares = row.as_object().if_contains("shares")) { EXPECT_EQ(*shares, record.at("shares")); }
      }
    }
    bool archived = record.as_object().if_contains("archived") && record.at("archived") == Json(true);
    EXPECT_EQ(shown, !archived) << write_json(snapshot.at("wheel_positions"), {});
  }

  std::string newest_open_leg(const std::string& ticker) {
    Json record = wheel::status(ticker).json();
    const auto& legs = record.at("open_options").as_array();
    return legs.empty() ? "" : std::string(legs.back().at("id").as_string());
  }

  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

TEST_F(WheelRoutesTest, AWholeWheelAnswersSnapshotsThatMatchTheRecords) {
  auto own = post_key("/api/portfolio/shares", R"({"ticker":"aapl","shares":100,"basis":150})", "w-own");
  expect_snapshot_matches_record(own, "AAPL");
  EXPECT_EQ(own.body.at("linked_decision"), Json(nullptr));

  auto put = post_key("/api/portfolio/options",
                      R"({"ticker":"AAPL","option_type":"put","strike":140,"premium":2.00,"contracts":1,"expiry":")" +
                          day_in(20) + R"("})",
                      "w-put");
  expect_snapshot_matches_record(put, "AAPL");

  auto assigned = post_key("/api/portfolio/AAPL/events",
                           R"({"action":"assigned","option_id":")" + newest_open_leg("AAPL") + R"("})", "w-assign");
  expect_snapshot_matches_record(assigned, "AAPL");
  EXPECT_EQ(wheel::status("AAPL").json().at("shares"), Json(200));

  auto call = post_key("/api/portfolio/options",
                       R"({"ticker":"AAPL","option_type":"call","strike":160,"premium":1.50,"contracts":2,"expiry":")" +
                           day_in(20) + R"("})",
                       "w-call");
  expect_snapshot_matches_record(call, "AAPL");

  auto roll = post_key("/api/portfolio/AAPL/rolls",
                       R"({"close_price":0.50,"replacement_strike":165,"replacement_expiry":")" + day_in(27) +
                           R"(","replacement_credit":1.80,"replacement_contracts":2})",
                       "w-roll");
  expect_snapshot_matches_record(roll, "AAPL");

  auto away = post_key("/api/portfolio/AAPL/events", R"({"action":"called_away"})", "w-away");
  expect_snapshot_matches_record(away, "AAPL");
  EXPECT_EQ(wheel::status("AAPL").json().at("shares"), Json(0));

  auto undo = post_key("/api/portfolio/AAPL/undo", R"({"reason":"entered too early"})", "w-undo");
  expect_snapshot_matches_record(undo, "AAPL");
  EXPECT_EQ(wheel::status("AAPL").json().at("shares"), Json(200));

  // The control room reads what the writes answered.
  auto room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200);
  EXPECT_EQ(room.body.at("wheel_positions").as_array().size(), 1u);
  EXPECT_TRUE(room.body.as_object().contains("features"));
  EXPECT_TRUE(room.body.as_object().contains("portfolio_monitor"));

  // Archiving asks for the ticker exactly, then for open holdings too.
  auto lower = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "aapl"}});
  EXPECT_EQ(lower.status, 422);
  auto held = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "AAPL"}});
  EXPECT_EQ(held.status, 422);
  auto archived = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "AAPL"}, {"X-Confirm-Open", "AAPL"}});
  expect_snapshot_matches_record(archived, "AAPL");
  auto back = send("POST", "/api/portfolio/AAPL/unarchive");
  expect_snapshot_matches_record(back, "AAPL");
}

TEST_F(WheelRoutesTest, AReplayedKeyChangesNothing) {
  const std::string body = R"({"ticker":"KO","shares":50,"basis":60})";
  auto first = post_key("/api/portfolio/shares", body, "same-key");
  ASSERT_EQ(first.status, 200);
  auto again = post_key("/api/portfolio/shares", body, "same-key");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(wheel::status("KO").json().at("events").as_array().size(), 1u);
  EXPECT_EQ(again.body.at("result").at("shares"), Json(50));

  auto blank = post_key("/api/portfolio/shares", body, std::string(129, 'k'));
  EXPECT_EQ(blank.status, 422);
  auto close = post_key("/api/portfolio/KO/events", R"({"action":"buy_to_close"})", "no-price");
  EXPECT_EQ(close.status, 409);
  EXPECT_EQ(close.body.at("detail"), Json("Closing price is required for a buy-to-close event."));
  EXPECT_EQ(wheel::status("KO").json().at("events").as_array().size(), 1u);
}

TEST_F(WheelRoutesTest, GatedOptionsPassWarnAndAuditOneOverridePerWrite) {
  const auto option = [](const std::string& expiry, const std::string& extra) {
    return R"({"ticker":"MSFT","option_type":"put","strike":100,"premium":1.00,"contracts":1,"expiry":")" + expiry +
           "\"" + extra + "}";
  };
  // No policy saved: a pass.
  auto pass = post_key("/api/portfolio/options", option(day_in(20), ""), "g-pass");
  ASSERT_EQ(pass.status, 200) << write_json(pass.body, {});

  desk::update_operating_policy(parse_json_or_throw("{}"));
  const std::string far = day_in(200);
  auto refused = post_key("/api/portfolio/options", option(far, ""), "g-warn");
  EXPECT_EQ(refused.status, 422) << write_json(refused.body, {});
  EXPECT_TRUE(refused.body.at("error").at("fields").as_object().contains("override_reason"));

  auto missing = post_key("/api/portfolio/options", option(far, R"(,"override_reason":"wide","decision_id":"nope")"),
                          "g-missing");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body.at("error").at("fields").at("decision_id"),
            Json("The policy warning override references a decision that does not exist."));

  auto overridden = post_key("/api/portfolio/options", option(far, R"(,"override_reason":"longer runway")"), "g-over");
  ASSERT_EQ(overridden.status, 200) << write_json(overridden.body, {});
  ASSERT_EQ(desk::list_overrides().size(), 1u);
  auto replay = post_key("/api/portfolio/options", option(far, R"(,"override_reason":"longer runway")"), "g-over");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(desk::list_overrides().size(), 1u);
  EXPECT_EQ(wheel::status("MSFT").json().at("events").as_array().size(), 2u);
}

TEST_F(WheelRoutesTest, AnEvaluationGoneStaleIsRefusedWithAConflict) {
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"IBM","shares":100,"basis":120})", "s1").status, 200);
  set_before_gated_write([](std::string_view ticker) {
    // Another program writes to the position after the policy looked at it.
    (void)wheel::own(ticker, 100, "121");
  });
  auto stale = post_key("/api/portfolio/options",
                        R"({"ticker":"IBM","option_type":"call","strike":130,"premium":1.00,"contracts":1,"expiry":")" +
                            day_in(20) + R"("})",
                        "stale");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body.at("detail"), Json(std::string(POSITION_CHANGED_MESSAGE)));
  EXPECT_TRUE(wheel::status("IBM").json().at("open_options").as_array().empty());
}

}  // namespace
}  // namespace marrowkit::testing
