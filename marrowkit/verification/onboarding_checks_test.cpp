// The appearance check against stand-ins of the local service: it passes
// only when the reload holds the appearance it chose.

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"
#include "tests/support/http_stub.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// The settings each case starts from. All four values differ from those the check is expected to
// choose, so a reload of them cannot be mistaken for a kept change.
Json defaults() {
  return parse_json_or_throw(R"({"mode":"system","accent":"emerald","density":"comfortable","text_scale":"standard"})");
}

// The PUT and the GET both answer in this shape, so a case varies nothing but the appearance
// inside it.
StubResponse settings_answer(const Json& appearance) {
  JsonObject settings{{"appearance", appearance}, {"currency", "USD"}};
  return StubResponse{200, {}, write_json(Json(JsonObject{{"settings", settings}}), {})};
}

TEST(ThemePersistence, PassesOnlyWhenTheReloadHoldsTheChosenAppearance) {
  struct Case {
    std::string_view name;
    bool keeps;           // the change reaches the stored settings
    bool answers_change;  // the PUT's answer shows the change
    bool passes;
  };
  // The third case is the one that needs the reload: its PUT answer shows dark and navy, and the
  // GET that follows still holds system and emerald.
  for (const Case& c : {Case{"keeps the change", true, true, true},
                        Case{"ignores the change and answers the settings as they were", false, false, false},
                        Case{"answers the change but keeps the former settings", false, true, false}}) {
    HttpStub service;
    Json stored = defaults();
    service.on("PUT", "/api/settings", [&](const StubRequest& request) {
      const Json requested = parse_json_or_throw(request.body).at("appearance");
      // The GET handler below reads the same variable by reference, so what is kept here is what
      // the reload answers.
      if (c.keeps) stored = requested;
      return settings_answer(c.answers_change ? requested : stored);
    });
    service.on("GET", "/api/settings", [&](const StubRequest&) { return settings_answer(stored); });
    const LocalApi api(service.port(), "token");
    if (c.passes) {
      const JsonObject evidence = verify_theme_persistence(api);
      EXPECT_EQ(Json(evidence), parse_json_or_throw(
                                    R"({"mode":"dark","accent":"navy","density":"compact","text_scale":"large"})"))
          << c.name;
    } else {
      try {
        (void)verify_theme_persistence(api);
        // Notes the failure without leaving the loop, so the cases after this one still run.
        ADD_FAILURE() << c.name << ": the check passed";
      } catch (const CheckFailed& failed) {
        EXPECT_EQ(std::string(failed.what()), APPEARANCE_MESSAGE) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace marrowkit::verification
