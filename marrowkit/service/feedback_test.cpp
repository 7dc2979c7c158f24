// The feedback draft: its lines in order, the platform line, the switch
// list from the saved settings, and the counters appended only when asked.

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/text.h"
#include "marrowkit/service/feedback.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {
namespace {

using testing::SandboxTest;
using testing::ScopedEnv;

// Fixed facts keep the expected text the same on whichever machine runs the tests.
const PlatformFacts LINUX{"linux", "6.1.0-18-amd64", "x86_64"};

// Keeps empty lines, so an index here matches the draft's own line order: "a\n\nb" gives "a", ""
// and "b". An empty body gives one empty line, so the result always has an element 0.
std::vector<std::string> lines_of(const Json& draft) {
  std::vector<std::string> lines;
  std::string body(draft.at("body").as_string());
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find('\n', start);
    lines.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

class FeedbackDraftTest : public SandboxTest {
 protected:
  // All three names are left without a value before each test, so one set on the machine running
  // the tests cannot turn "(development)" into "(packaged)".
  ScopedEnv packaged_{"QUILLMARROW_PACKAGED", std::nullopt};
  ScopedEnv tesselby_{"TESSELBY_PACKAGED", std::nullopt};
  ScopedEnv legacy_{"LEGACY_PACKAGED", std::nullopt};
};

TEST(FeedbackPlatformLine, NamesEachPlatformItsOwnWay) {
  struct Case {
    PlatformFacts facts;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {LINUX, "Linux 6.1.0-18-amd64 (x86_64)"},
           {{"darwin", "14.5", "arm64"}, "macOS 14.5 (arm64)"},
           {{"win32", "10.0.22631", "AMD64"}, "Windows 10.0.22631 (AMD64)"},
           {{"freebsd", "14.0-RELEASE", "amd64"}, "freebsd 14.0-RELEASE (amd64)"},
       }) {
    EXPECT_EQ(platform_line(c.facts), c.line);
  }
  // Asks the real system, so this test passes only when run on Linux.
  EXPECT_EQ(running_platform().platform_id, "linux");
}

// Compares the whole list, so an added, missing or moved line fails. No feature was switched on in
// this test, hence every switch reads "off".
TEST_F(FeedbackDraftTest, WithoutDiagnosticsItEndsWithTheClosingLines) {
  Json draft = build_feedback_draft(false, LINUX, env());
  EXPECT_EQ(draft.at("subject"), Json("quillmarrow " + std::string(app::VERSION) + " feedback"));
  EXPECT_EQ(draft.at("to"), Json(app::FEEDBACK_ADDRESS));
  EXPECT_EQ(draft.at("diagnostics_included"), Json(false));
  std::vector<std::string> expected = {
      "quillmarrow " + std::string(app::VERSION) + " (development)",
      "Platform: Linux 6.1.0-18-amd64 (x86_64)",
      "Features: market_data=off, ai_research=off, notifications=off, crypto=off, connectors=off, mobile_link=off",
      "",
      "What happened:",
      "",
      "",
      "What I expected:",
      "",
      "",
      std::string(DRAFT_FILLED_IN_LINE),
      std::string(DRAFT_NOTHING_PRIVATE_LINE),
  };
  EXPECT_EQ(lines_of(draft), expected);
}

TEST_F(FeedbackDraftTest, SwitchesPackagingAndCountersComeFromWhereTheyLive) {
  app::SettingsUpdate update;
  update.features = JsonObject{{"crypto", true}, {"notifications", true}};
  app::update_settings(update, env());
  app::increment_diagnostic("plans_recorded", 1, std::string_view("decision:one"), std::nullopt, env());
  ScopedEnv packaged("QUILLMARROW_PACKAGED", "1");

  Json draft = build_feedback_draft(true, LINUX, env());
  EXPECT_EQ(draft.at("diagnostics_included"), Json(true));
  std::vector<std::string> lines = lines_of(draft);
  EXPECT_EQ(lines[0], "quillmarrow " + std::string(app::VERSION) + " (packaged)");
  // The list follows FEATURE_NAMES, not the order of the update: crypto was set first but stands
  // after notifications.
  EXPECT_EQ(lines[2],
            "Features: market_data=off, ai_research=off, notifications=on, crypto=on, connectors=off, mobile_link=off");
  EXPECT_EQ(lines[11], DRAFT_NOTHING_PRIVATE_LINE);
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], DIAGNOSTICS_DIVIDER);

  std::string body(draft.at("body").as_string());
  // The extra 1 skips the newline after the divider, leaving exactly the export.
  std::string exported = body.substr(body.find(DIAGNOSTICS_DIVIDER) + DIAGNOSTICS_DIVIDER.size() + 1);
  // The draft drops the export's final newline, so it is put back before comparing with a fresh
  // export.
  EXPECT_EQ(exported + "\n", store_text(Json(app::export_design_partner_diagnostics(env()))));
  EXPECT_EQ(parse_json_or_throw(exported).at("counts").at("plans_recorded"), Json(1));

  // Only "1" means packaged.
  ScopedEnv yes("QUILLMARROW_PACKAGED", "yes");
  // This later value stands in for the "1" set above, and the draft built now must already follow
  // it.
  EXPECT_EQ(lines_of(build_feedback_draft(false, LINUX, env()))[0],
            "quillmarrow " + std::string(app::VERSION) + " (development)");
}

}  // namespace
}  // namespace marrowkit::service
