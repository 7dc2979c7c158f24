/*
 * Checks the duplicate rule from the formatting of a number up to the final split of rows. The
 * earlier tests pin the text form of numbers and the keys built from wheel records and journal
 * rows. The later ones hand eligible_journal_rows a written-out key set, so they do not depend on
 * the wheel reader. Journal cases start from the one valid row made by journal_row and change just
 * the members under test.
 */
#include "marrowkit/journal/selectors.h"
#include "marrowkit/platform/source_tree.h"

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::journal {
namespace {

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The table fixes the form both ledgers share: text, integers and doubles land on one spelling,
// and a value without a finite number gives no string rather than a zero.
TEST(FingerprintNumber, WritesTheBinaryValueWithFourDecimals) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"("0.6")", "0.6000"},
      {R"("0.60")", "0.6000"},
      {"1", "1.0000"},
      {"2.5", "2.5000"},
      {R"(" 1.5 ")", "1.5000"},
      {R"("480.00")", "480.0000"},
      {R"("-0")", "0.0000"},
      // Binary, not decimal, rounding: 0.00015 is stored just below the tie.
      {R"("0.00015")", "0.0001"},
      {R"("0.00025")", "0.0003"},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("Infinity")", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_number(parse(c.json)), c.expected) << c.json;
  }
}

class WheelFingerprints : public testing::SandboxTest {};

TEST_F(WheelFingerprints, FingerprintsEveryOptionSaleIncludingUndoneOnes) {
  // The fixture is a schema-3 wheel record as the wheel ledger writes it,
  // read from a records directory the way callers read it.
  fs::create_directories(data());
  fs::copy_file(source_tree() / "testdata/journal/wheel_SPY.json", data() / "wheel_SPY.json");
  Json record = safe_load_json(data() / "wheel_SPY.json", Json(nullptr), boost::json::kind::object, {}, env());
  ASSERT_TRUE(record.is_object());
  JsonObject wheels;
  wheels["SPY"] = record;
  // A status-shaped value carries the same events list.
  wheels["QQQ"] = parse(R"({"ticker": "QQQ", "shares": 0, "events": [
      {"event": "import_sell_call", "details": {"contracts": 3, "premium": 2, "strike": 400.5, "expiry": "2026-09-18"}},
      {"event": "buy_to_close", "details": {"contracts": 3, "premium": "1", "strike": "400", "expiry": "2026-09-18"}}]})");
  // An events member that is not a list has to add nothing and must not disturb the other tickers.
  wheels["BAD"] = parse(R"({"events": "none"})");

  // Numbers appear in their four-decimal form: the QQQ strike 400.5 becomes 400.5000 and the
  // integer premium 2 becomes 2.0000. The buy_to_close event has no entry, and neither has BAD.
  FingerprintSet expected = {
      {"QQQ", "call", "3.0000", "2.0000", "400.5000", "2026-09-18"},
      {"SPY", "call", "2.0000", "1.2500", "520.0000", "2026-05-15"},  // undone, still fingerprinted
      {"SPY", "put", "1.0000", "0.6000", "500.0000", "2026-04-17"},
      {"SPY", "put", "1.0000", "0.8000", "480.0000", "2026-06-19"},  // imported sale
  };
  EXPECT_EQ(wheel_fingerprints(wheels), expected);
}

// The unchanged row has review status ok, a manual source and no link, so it passes the first two
// tests of eligible_journal_rows and reaches the duplicate test. Overrides replace members by key.
JsonObject journal_row(std::string_view overrides) {
  JsonObject row = parse(R"({
      "id": "t1", "ticker": "SPY", "instrument": "option", "side": "short_put", "qty": "1",
      "open_price": "0.60", "strike": "500", "expiry": "2026-04-17", "status": "open",
      "source": "manual", "linked_wheel_event_id": "", "review_status": "ok", "review_reasons": []})")
                       .get_object();
  Json changes = parse(overrides);
  for (const auto& [key, value] : changes.get_object()) row[key] = value;
  return row;
}

TEST(JournalDuplicateFingerprint, ReadsOptionRowsOnlyAndIgnoresDirection) {
  auto fingerprint = journal_duplicate_fingerprint(journal_row("{}"));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, (Fingerprint{"SPY", "put", "1.0000", "0.6000", "500.0000", "2026-04-17"}));
  EXPECT_EQ(journal_duplicate_fingerprint(journal_row(R"({"side": "long_put"})")), fingerprint);
  EXPECT_EQ(journal_duplicate_fingerprint(journal_row(R"({"side": "Covered CALL"})"))->option_type, "call");

  // These overrides break one requirement at a time: the instrument, a side naming a call or put,
  // the strike, the expiry, and a quantity that parses. "strangle" contains neither word, so the
  // side test refuses it.
  for (const char* overrides : {R"({"instrument": "stock"})", R"({"instrument": "unknown"})",
                                R"({"side": "strangle"})", R"({"strike": ""})", R"({"expiry": ""})",
                                R"({"qty": "many"})"}) {
    EXPECT_FALSE(journal_duplicate_fingerprint(journal_row(overrides))) << overrides;
  }
}

TEST(EligibleJournalRows, SetsRowsAsideWithTheFirstReasonThatApplies) {
  // This key equals the one the default journal_row gives, so an empty override is a duplicate,
  // and a case becomes eligible by changing a term or by giving no key.
  FingerprintSet wheel = {{"SPY", "put", "1.0000", "0.6000", "500.0000", "2026-04-17"}};
  struct Case {
    const char* name;
    const char* overrides;
    const char* reason;  // nullptr: eligible
  };
  // The first case meets the review and wheel conditions together and so proves the order of the
  // tests. The wheel source case moves the strike to 1, which keeps it from matching the key and
  // leaves the source as the reason.
  const Case cases[] = {
      {"needs review beats every other reason",
       R"({"review_status": "needs_review", "source": "wheel", "linked_wheel_event_id": "e1"})",
       JOURNAL_NEEDS_REVIEW_REASON},
      {"missing review status", R"({"review_status": ""})", JOURNAL_NEEDS_REVIEW_REASON},
      {"linked to a wheel event", R"({"linked_wheel_event_id": "e1"})", JOURNAL_WHEEL_DERIVED_REASON},
      {"wheel source", R"({"source": "wheel", "strike": "1"})", JOURNAL_WHEEL_DERIVED_REASON},
      {"duplicate of a wheel sale", "{}", JOURNAL_POSSIBLE_DUPLICATE_REASON},
      {"duplicate whatever the direction", R"({"side": "long_put", "open_price": 0.6})",
       JOURNAL_POSSIBLE_DUPLICATE_REASON},
      {"another strike", R"({"strike": "505"})", nullptr},
      {"a call against a put sale", R"({"side": "short_call"})", nullptr},
      {"another ticker", R"({"ticker": "QQQ"})", nullptr},
      {"a stock row", R"({"instrument": "stock", "side": "long_stock"})", nullptr},
      {"an option without contract terms", R"({"strike": "", "expiry": ""})", nullptr},
  };
  JsonArray rows;
  for (const Case& c : cases) rows.emplace_back(journal_row(c.overrides));
  const JsonArray input = rows;

  JournalSelection selection = eligible_journal_rows(rows, wheel);

  EXPECT_EQ(rows, input) << "the input rows must not change";
  std::size_t eligible = 0, excluded = 0;
  // Two counters walk the output lists while i walks the input, so the loop checks order as well
  // as contents. The bounds assertions come first because the following lines index the lists; the
  // counts after the loop catch surplus rows.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.reason == nullptr) {
      ASSERT_LT(eligible, selection.eligible.size()) << c.name;
      EXPECT_EQ(selection.eligible[eligible++], input[i]) << c.name;
    } else {
      ASSERT_LT(excluded, selection.excluded.size()) << c.name;
      JsonObject expected = input[i].get_object();
      expected[AGGREGATE_EXCLUDED_REASON_KEY] = c.reason;
      EXPECT_EQ(selection.excluded[excluded++], Json(expected)) << c.name;
    }
  }
  EXPECT_EQ(eligible, selection.eligible.size());
  EXPECT_EQ(excluded, selection.excluded.size());
}

TEST(EligibleJournalRows, NonObjectRowIsSetAsideNotDropped) {
  JsonArray rows;
  rows.emplace_back("not a row");
  JournalSelection selection = eligible_journal_rows(rows, {});
  EXPECT_TRUE(selection.eligible.empty());
  ASSERT_EQ(selection.excluded.size(), 1u);
  EXPECT_EQ(selection.excluded[0].at(AGGREGATE_EXCLUDED_REASON_KEY), JOURNAL_NEEDS_REVIEW_REASON);
}

}  // namespace
}  // namespace marrowkit::journal
