// The settings, recovery, diagnostics and feedback routes over a real socket
// with real stores: partial saves, a feature switch that takes a guarded
// route away, the one-time migration notice, a recovery issue listed and
// dismissed, the counters' download and the feedback draft.

#include <atomic>

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/text.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/api_client.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

// The program's routers plus one route behind the crypto switch.
std::vector<service::Router> routers_with_guarded_route(const service::WiringPtr& wiring) {
  auto routers = service::api_routers(wiring);
  // The guarded route has to sit on the same environment as the program's own routers, since the
  // switch that opens it is saved through /api/settings. The list names the features the router
  // requires, here crypto alone.
  service::Router guarded(service::wiring_env(wiring), {"crypto"});
  guarded.add({.method = "GET", .pattern = "/api/test/guarded", .handler = [](service::RequestContext&) {
                 return service::Answer::json(JsonObject{{"served", true}});
               }});
  routers.push_back(std::move(guarded));
  return routers;
}

// Member order matters here. The listener captures this and counts into listener_calls, so the
// counter is declared first; api is built from wiring, so it comes last. Destruction runs the
// other way round, so api goes before the wiring and the counter it uses.
class SettingsRoutesTest : public SandboxTest {
 protected:
  std::atomic<int> listener_calls{0};
  service::WiringPtr wiring = [this] {
    auto made = std::make_shared<service::Wiring>(env());
    made->feature_switches_listener = [this] { ++listener_calls; };
    return made;
  }();
  ApiService api{routers_with_guarded_route(wiring), service::wiring_env(wiring)};
};

// The first save sets mode and density, the second sends mode alone. The service has to merge at
// the level of single keys: replacing the whole appearance block would lose compact.
TEST_F(SettingsRoutesTest, ASavePassesOnOnlyTheSentKeysAndTellsTheListenerAboutSwitches) {
  ASSERT_EQ(api.send("PUT", "/api/settings", R"({"appearance":{"mode":"dark","density":"compact"}})").status, 200);
  auto saved = api.send("PUT", "/api/settings", R"({"appearance":{"mode":"paper"}})");
  ASSERT_EQ(saved.status, 200) << saved.text;
  const Json& appearance = saved.body.at("settings").at("appearance");
  EXPECT_EQ(appearance.at("mode"), Json("paper"));
  EXPECT_EQ(appearance.at("density"), Json("compact"));
  EXPECT_EQ(listener_calls.load(), 0);

  // A null block counts as not sent: the currency changes to EUR while mode stays paper from the
  // save before.
  auto currency = api.send("PUT", "/api/settings", R"({"currency":"EUR","appearance":null})");
  ASSERT_EQ(currency.status, 200);
  EXPECT_EQ(currency.body.at("settings").at("currency"), Json("EUR"));
  EXPECT_EQ(currency.body.at("settings").at("appearance").at("mode"), Json("paper"));

  auto refused = api.send("PUT", "/api/settings", R"({"currency":"JPY"})");
  ASSERT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.at("error").at("fields").as_object().contains("currency"));
  // Read from the store and not from the reply, to show that a refused body left the saved EUR
  // alone.
  EXPECT_EQ(app::load_settings(env()).at("currency"), Json("EUR"));
  EXPECT_EQ(listener_calls.load(), 0);

  // A feature switch guards its routes from the next request on.
  EXPECT_EQ(api.send("GET", "/api/test/guarded").status, 404);
  ASSERT_EQ(api.send("PUT", "/api/settings", R"({"features":{"crypto":true}})").status, 200);
  // Turning a switch on and turning it off both reach the listener, so the count goes from 0 to 1
  // here and to 2 after the next save.
  EXPECT_EQ(listener_calls.load(), 1);
  EXPECT_EQ(api.send("GET", "/api/test/guarded").status, 200);
  auto off = api.send("PUT", "/api/settings", R"({"features":{"crypto":false}})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body.at("settings").at("features").at("crypto"), Json(false));
  EXPECT_EQ(listener_calls.load(), 2);
  auto gone = api.send("GET", "/api/test/guarded");
  ASSERT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body.at("error").at("code"), Json("feature_off"));
  EXPECT_EQ(gone.body.at("error").at("feature"), Json("crypto"));

  // A listener that fails never fails the save.
  wiring->feature_switches_listener = [] { throw std::runtime_error("phone link down"); };
  // The throwing listener took the place of the counting one in the shared wiring, while the
  // service was running. The save carries a features block so that the listener is due to be
  // called.
  auto still = api.send("PUT", "/api/settings", R"({"features":{"mobile_link":false}})");
  EXPECT_EQ(still.status, 200) << still.text;
}

// On Linux the daily check cannot be scheduled and banners are not shown:
// the agent routes say so, refuse an install on its field, and are gone
// while the notifications switch is off.
TEST_F(SettingsRoutesTest, TheNotificationAgentRoutesBehindTheirSwitch) {
  ASSERT_EQ(api.send("PUT", "/api/settings", R"({"features":{"notifications":false}})").status, 200);
  // The action is not a valid one. A 404 here and a 422 for the same body at the end of the test
  // show that the switch is checked before the action is.
  auto off = api.send("POST", "/api/notifications/agent", R"({"action":"sideways"})");
  ASSERT_EQ(off.status, 404);
  EXPECT_EQ(off.body.at("error").at("code"), Json("feature_off"));

  ASSERT_EQ(api.send("PUT", "/api/settings", R"({"features":{"notifications":true}})").status, 200);
  auto status = api.send("GET", "/api/notifications/agent");
  ASSERT_EQ(status.status, 200) << status.text;
  EXPECT_EQ(status.body.at("agent").at("eligible"), Json(false));
  EXPECT_EQ(status.body.at("agent").at("reason"),
            Json("Scheduled daily checks are available on macOS and Windows only. quillmarrow still checks while it is open."));
  EXPECT_EQ(status.body.at("os_notifications"),
            parse_json_or_throw(R"({"supported":false,"reason":"Desktop notification banners are available on macOS only. )"
                                R"(Due decisions still appear in quillmarrow every time you open it."})"));
  auto install = api.send("POST", "/api/notifications/agent", R"({"action":"install"})");
  ASSERT_EQ(install.status, 422);
  EXPECT_EQ(field_message(install, "notifications_agent"),
            "Scheduled daily checks are available on macOS and Windows only. quillmarrow still checks while it is open.");
  // Uninstalling is answered with 200 where installing is refused, so a client may ask for removal
  // without first checking eligible.
  auto uninstall = api.send("POST", "/api/notifications/agent", R"({"action":"uninstall"})");
  ASSERT_EQ(uninstall.status, 200) << uninstall.text;
  EXPECT_EQ(uninstall.body.at("agent").at("eligible"), Json(false));
  EXPECT_EQ(api.send("POST", "/api/notifications/agent", R"({"action":"sideways"})").status, 422);
}

TEST_F(SettingsRoutesTest, TheMigrationNoticeIsReadOnce) {
  app::record_legacy_migration_notice("Tesselby", env());
  auto first = api.send("GET", "/api/settings");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.at("notice").at("event"), Json("legacy_state_migrated"));
  EXPECT_EQ(first.body.at("notice").at("message"),
            Json("Your existing Tesselby data was copied into quillmarrow. The original files were left unchanged."));
  // Nothing but a read lies between the two requests, so it is the first GET that uses the notice
  // up. A client that reads settings through this route for another purpose must not drop the
  // notice it gets.
  auto second = api.send("GET", "/api/settings");
  EXPECT_EQ(second.body.at("notice"), Json(nullptr));
  const JsonArray& currencies = second.body.at("supported_currencies").as_array();
  // The size is asserted before front and back are used, since both need a non-empty array. The
  // list's order is part of the answer: USD first, CZK last.
  ASSERT_EQ(currencies.size(), 7u);
  EXPECT_EQ(currencies.front(), Json("USD"));
  EXPECT_EQ(currencies.back(), Json("CZK"));
  EXPECT_TRUE(second.body.at("market_data_disclosure").is_string());
}

TEST_F(SettingsRoutesTest, ARecoveryIssueIsListedThenDismissedByItsExactId) {
  auto issue = storage::register_recovery_issue("corrupt_json", "trades.json", "trades.json could not be read.", std::nullopt, env());
  auto listed = api.send("GET", "/api/control-room");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.at("recovery").at("issues").as_array().size(), 1u) << listed.text;

  const std::string path = "/api/recovery/" + issue.id;
  // Three ways to get the confirmation wrong: no header, the ID in upper case, and the ID with one
  // character too many. The second differs from the right one only if the ID holds a lower-case
  // letter, so a purely numeric ID format would break this case.
  for (const std::multimap<std::string, std::string>& headers :
       {std::multimap<std::string, std::string>{}, {{"X-Confirm-Record", ascii_upper(issue.id)}},
        {{"X-Confirm-Record", issue.id + "x"}}}) {
    auto refused = api.send("DELETE", path, "", headers);
    ASSERT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body.at("error").at("fields").at("confirmation"),
              Json("Confirm dismissal with the exact recovery issue ID."));
  }
  EXPECT_EQ(storage::recovery_issues(env()).size(), 1u);

  auto dismissed = api.send("DELETE", path, "", {{"X-Confirm-Record", issue.id}});
  ASSERT_EQ(dismissed.status, 200) << dismissed.text;
  EXPECT_EQ(dismissed.body.at("dismissed"), Json(issue.id));
  EXPECT_TRUE(dismissed.body.at("snapshot").at("recovery").at("issues").as_array().empty());
  EXPECT_TRUE(storage::recovery_issues(env()).empty());

  auto again = api.send("DELETE", path, "", {{"X-Confirm-Record", issue.id}});
  ASSERT_EQ(again.status, 404);
  EXPECT_EQ(again.body, parse_json_or_throw(R"({"detail":"Recovery issue was not found."})"));
}

TEST_F(SettingsRoutesTest, CountersDownloadAndTheReviewOpenedCounter) {
  for (int i = 0; i < 2; ++i) {
    auto recorded = api.send("POST", "/api/diagnostics/decision-review-opened");
    ASSERT_EQ(recorded.status, 200);
    EXPECT_EQ(recorded.body, parse_json_or_throw(R"({"recorded":true})"));
  }
  auto download = api.send("GET", "/api/diagnostics/export");
  ASSERT_EQ(download.status, 200);
  const std::string name = "quillmarrow-design-partner-" + std::string(app::VERSION) + ".json";
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  // rfind with position 0 is a prefix test: it returns 0 only when the header starts with
  // application/json, and it leaves room for a charset after it.
  EXPECT_EQ(download.header("content-type").rfind("application/json", 0), 0u);
  // The export is taken a second time and must give the same text as the download, so neither the
  // download nor the export may change what it reports.
  EXPECT_EQ(download.text, store_text(Json(app::export_design_partner_diagnostics(env()))));
  EXPECT_EQ(download.text.back(), '\n');
  EXPECT_EQ(download.body.at("counts").at("decision_reviews_opened"), Json(2));
  EXPECT_EQ(download.body.at("product"), Json("quillmarrow"));
}

TEST_F(SettingsRoutesTest, TheFeedbackDraftIsOnlyReturned) {
  auto plain = api.send("GET", "/api/feedback/draft");
  ASSERT_EQ(plain.status, 200);
  const Json& draft = plain.body.at("draft");
  EXPECT_EQ(draft.at("to"), Json(app::FEEDBACK_ADDRESS));
  EXPECT_EQ(draft.at("diagnostics_included"), Json(false));
  // Left out, diagnostics counts as false; true turns it on; a word that is no boolean is refused
  // with 422 and not read as false.
  auto with = api.send("GET", "/api/feedback/draft?diagnostics=true");
  ASSERT_EQ(with.status, 200);
  EXPECT_EQ(with.body.at("draft").at("diagnostics_included"), Json(true));
  EXPECT_EQ(api.send("GET", "/api/feedback/draft?diagnostics=maybe").status, 422);
}

}  // namespace
}  // namespace marrowkit::testing
