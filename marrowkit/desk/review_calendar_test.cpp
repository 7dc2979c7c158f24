/*
 * Checks the calendar in two ways: against complete expected text, and by reading it back through
 * testing::read_ics. The fixture supplies a sandbox and a manual clock; tests put positions in
 * through the wheel functions, plans through store_plan and research as plain JSON, then call
 * render. A position has to exist before a plan is stored on it. The last test checks ics_escape
 * alone and needs no fixture.
 */
#include "marrowkit/desk/review_calendar.h"

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/independent_readers.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Relative dates in the tests and the clock's start both derive from this fixed day, so results do
// not depend on when the tests run.
const Date TODAY = std::chrono::year{2026} / 3 / 10;
Json day_plus(int count) { return Json(iso_date(Date{sys_days{TODAY} + days{count}})); }
Json parse(std::string_view text) { return parse_json_or_throw(text); }

constexpr const char* HEADER = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillmarrow//Decision Desk//EN\r\n"
                               "CALSCALE:GREGORIAN\r\n";

class ReviewCalendarTest : public testing::SandboxTest {
 protected:
  // Starts at 15:00:07 UTC, which the expected stamps show as T150007Z; the single-digit second
  // also checks the zero padding.
  ReviewCalendarTest() : clock_(SysTime(sys_days{TODAY}) + std::chrono::hours(15) + std::chrono::seconds(7)) {}
  std::string render(const Json& research = JsonObject{}, const std::set<std::string, std::less<>>& exclude = {}) {
    // Naming the result keeps it alive until the render has returned; an unnamed temporary would
    // be gone before it starts.
    auto pass = wheel::one_status_pass();
    return render_weekly_review_ics(research, exclude, env_);
  }
  // A plan on the ticker's current first leg, as the decision store keeps
  // it (what the calendar and the staleness check read).
  void store_plan(std::string_view id, std::string_view ticker, std::string_view status, std::string_view day) {
    // The ticker must already have an open option, because at(0) below throws on an empty list.
    const Json position = wheel::scenario_context(ticker, env_);
    const Json option_id = position.at("open_options").at(0).at("id");
    (void)mutate_decision_store([&](JsonObject& store) -> Json {
      // The version and option id are taken from the position as it stands, so the plan matches
      // it. A plan that no longer had the status "planned" would be missing from the calendar.
      store["decisions"].as_array().push_back(JsonObject{{"schema_version", 1}, {"id", id}, {"ticker", ticker},
                                                         {"position_version", position.at("position_version")},
                                                         {"option_id", option_id},
                                                         {"status", status}, {"planned_action_date", day},
                                                         {"created_at", "2026-03-01T00:00:00+00:00"}});
      return nullptr;
    }, env_);
  }

  // Declared before env_, which holds its address, so it is built first and destroyed last.
  ManualClock clock_;
  // The calendar, the decision store and the wheel ledger's records and
  // statuses read this clock and the real file system.
  const platform::Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(ReviewCalendarTest, AnEmptyWorkspaceHoldsTheHeaderAndTheEndOnly) {
  // With no positions, plans or catalysts the three passes add nothing, yet the text must still be
  // a calendar the reader accepts.
  const std::string ics = render();
  EXPECT_EQ(ics, std::string(HEADER) + "END:VCALENDAR\r\n");
  EXPECT_TRUE(testing::read_ics(ics).at("events").as_array().empty());
}

TEST_F(ReviewCalendarTest, GoldenEntriesWithStableUidsAndEscapedTexts) {
  // day_plus(-2) is 2026-03-08. The render sets no limit on dates, so a past expiry still gets its
  // entry.
  const Json sale = wheel::sell_put("AAA", "20", "1.00", 1, day_plus(-2), {}, env_);  // expired, still in the ledger
  const std::string leg_id(sale.at("open_options").at(0).at("id").as_string());
  store_plan("plan-1", "AAA", "planned", "2026-04-01");
  // Must not appear: with the expiry, plan-1 and two catalysts, the calendar holds four events and
  // not five.
  store_plan("plan-2", "AAA", "completed", "2026-04-02");
  // The JSON parser decodes the escapes, so the render receives real control characters. The CRLF
  // and the lone CR each turn into a line feed, while U+0007 and U+0085 vanish, leaving "later!".
  // The second catalyst has no assets and so takes the "Research" label.
  const Json research = parse(R"({"near_verified_catalysts": [
      {"id": "cat-1", "description": "Vote; then\r\nresult, maybe\rlater\u0007\u0085!", "boundary": "2026-03-20",
       "linked_assets": ["AAA", "BBB"]},
      {"id": "cat-2", "description": "No assets", "boundary": "2026-03-21"}]})");

  const std::string ics = render(research);
  // The domain is written out instead of using the constant, so a change to it fails here; it
  // would alter every UID.
  const auto uid = [](std::string_view seed) { return sha256_hex(seed).substr(0, 24) + "@quillmarrow.local"; };
  const std::string expected =
      std::string(HEADER) +
      "BEGIN:VEVENT\r\nUID:" + uid("expiry:AAA:" + leg_id + ":2026-03-08") +
      "\r\nDTSTAMP:20260310T150007Z\r\nDTSTART;VALUE=DATE:20260308\r\nSUMMARY:AAA option expiry\r\n"
      "DESCRIPTION:Review the recorded put outcome in quillmarrow. This calendar entry contains no "
      "recommendation.\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid("decision:plan-1") +
      "\r\nDTSTAMP:20260310T150007Z\r\nDTSTART;VALUE=DATE:20260401\r\nSUMMARY:AAA planned decision review\r\n"
      "DESCRIPTION:Open quillmarrow and reconcile the recorded plan before acting.\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid("research-catalyst:cat-1:2026-03-20") +
      "\r\nDTSTAMP:20260310T150007Z\r\nDTSTART;VALUE=DATE:20260320\r\nSUMMARY:AAA\\, BBB research catalyst\r\n"
      "DESCRIPTION:Review the verified catalyst in quillmarrow: Vote\\; then\\nresult\\, maybe\\nlater!. This "
      "calendar entry contains no recommendation or financial action.\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid("research-catalyst:cat-2:2026-03-21") +
      "\r\nDTSTAMP:20260310T150007Z\r\nDTSTART;VALUE=DATE:20260321\r\nSUMMARY:Research research catalyst\r\n"
      "DESCRIPTION:Review the verified catalyst in quillmarrow: No assets. This calendar entry contains no "
      "recommendation or financial action.\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // Comparing the whole text pins the order of the entries, the line endings and the absence of
  // folding.
  EXPECT_EQ(ics, expected);

  // icalendar reads every entry back: all-day dates, the texts unescaped.
  const Json read = testing::read_ics(ics);
  ASSERT_TRUE(read.is_object());
  const JsonArray& events = read.at("events").as_array();
  // Stops the test on a wrong count, since the checks below index into the list.
  ASSERT_EQ(events.size(), 4u);
  for (const Json& event : events) EXPECT_TRUE(event.at("dtstart_is_date").as_bool()) << event.at("uid");
  EXPECT_EQ(events[0].at("dtstart"), "2026-03-08");
  EXPECT_EQ(events[2].at("summary"), "AAA, BBB research catalyst");
  EXPECT_EQ(events[2].at("description"),
            "Review the verified catalyst in quillmarrow: Vote; then\nresult, maybe\nlater!. This calendar entry "
            "contains no recommendation or financial action.");

  // A later download: the same UIDs, a new stamp.
  clock_.advance(std::chrono::hours(1));
  // Only the clock has moved, from 15:00:07 to 16:00:07, so the stamp is what makes the two texts
  // differ.
  const std::string later = render(research);
  EXPECT_NE(later, ics);
  EXPECT_EQ(testing::read_ics(later).at("events").at(0).at("uid"), events[0].at("uid"));
  EXPECT_NE(later.find("DTSTAMP:20260310T160007Z\r\n"), std::string::npos);
}

TEST_F(ReviewCalendarTest, LegsWithoutAnIsoExpiryAndExcludedTickersAreLeftOut) {
  wheel::sell_put("AAA", "20", "1.00", 1, day_plus(5), {}, env_);
  wheel::sell_put("BBB", "20", "1.00", 1, day_plus(6), {}, env_);
  Json record = testing::load_wheel_record("BBB", env_);
  // Month 13 is not a date, and the rest would open a second event if the text were copied into
  // the calendar. The leg is expected to be skipped whole.
  record.at("open_options").at(0).as_object()["expiry"] = "2026-13-40\r\nBEGIN:VEVENT";
  // Overwrites the stored record directly, so the render meets the bad expiry as ledger data.
  testing::write_file(data() / "wheel_BBB.json", store_text(record));
  const std::string ics = render();
  const Json read = testing::read_ics(ics);
  ASSERT_EQ(read.at("events").as_array().size(), 1u);
  EXPECT_EQ(read.at("events").at(0).at("summary"), "AAA option expiry");
  // AAA is now excluded and BBB still has no usable date, so only the frame remains.
  EXPECT_EQ(render(JsonObject{}, {"AAA"}), std::string(HEADER) + "END:VCALENDAR\r\n");
}

TEST_F(ReviewCalendarTest, TheSamplePositionIsLeftOutButAPlanOnItsTickerIsNot) {
  // Seeding comes before store_plan, which reads the first open leg of the sample ticker.
  sample::seed_sample_workspace(TODAY, false, env_);
  store_plan("plan-demo", sample::SAMPLE_TICKER, "planned", "2026-03-12");
  const std::set<std::string> samples = sample::sample_tickers(env_);
  // Copied element by element because the exclusion set has a different comparator, which makes it
  // a different type.
  const std::string ics = render(JsonObject{}, {samples.begin(), samples.end()});
  // Taken as a copy: the parsed result is a temporary, and a reference into it would dangle after
  // this line.
  const JsonArray events = testing::read_ics(ics).at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("summary"), "DEMO-CO planned decision review");
  // Without the exclusion the sample's open call is there too.
  EXPECT_EQ(testing::read_ics(render()).at("events").as_array().size(), 2u);
}

TEST(ReviewCalendarEscapeTest, EscapesInOrderAndDropsControlCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Between them the cases cover each escaped character, both forms of carriage return, and
  // dropped controls, which leave no space behind. A backslash followed by the letter n gets its
  // backslash doubled, so it cannot be mistaken for an escaped line feed. In the last case the
  // bytes c3 a9 stay and c2 85, a C1 control, goes.
  const Case cases[] = {
      {"a\\b;c,d\ne", "a\\\\b\\;c\\,d\\ne"}, {"one\r\ntwo\rthree", "one\\ntwo\\nthree"},
      {"tab\there\x01\x1f\x7f", "tabhere"},   {"\\n", "\\\\n"},
      {"caf\xc3\xa9 \xc2\x85x", "caf\xc3\xa9 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ics_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marrowkit::desk
