/*
 * Checks saving, reading and deleting manual marks against files in a test sandbox, with a
 * hand-set clock so that the saved time is known in advance. A save is refused unless its leg is
 * open, so tests that expect one to succeed first put a leg on the ticker's wheel record with
 * open_leg, and close_leg takes it off again. The outcome is then checked in the JSON a call
 * returns, in the text of the marks file, or in what a later read answers. Refusals go through
 * expect_refusal, which compares the field and the full sentence.
 */
#include "marrowkit/wheel/marks.h"

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/wheel/event_kinds.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::write_file;

// Opens a short put with the given leg id on the ticker's wheel record.
void open_leg(std::string_view ticker, std::string_view option_id, const Env& env) {
  // The leg is written into the wheel record itself, because a save looks the leg up through the
  // wheel status and not through anything the marks file holds.
  mutate(ticker, event_kind::sell_put, [&](Json& record) -> Json {
    ensure_cycle(record, std::nullopt, env);
    ensure_account(record, DEFAULT_ACCOUNT_ID);
    JsonObject leg;
    // Legs opened here differ in ticker and id alone, so any difference in how the tests see two
    // legs comes from that pair.
    leg["id"] = option_id;
    leg["account_id"] = DEFAULT_ACCOUNT_ID;
    leg["type"] = "put";
    leg["strike"] = "47.5";
    leg["premium"] = "1.25";
    leg["contracts"] = 1;
    leg["expiry"] = "2026-12-18";
    // Premium times 100 shares times contracts: 1.25 * 100 * 1 = 125. Change the three together to
    // keep the leg consistent.
    leg["opening_credit"] = "125";
    leg["opening_fees"] = "0.65";
    WheelRecord(record).open_options().emplace_back(std::move(leg));
    // Runs after the leg has been added, so that it works on the final list; close_leg keeps the
    // same order.
    sync_compatibility(record);
    return JsonObject();
  }, std::nullopt, std::nullopt, env);
}

// Takes the leg off the record's open legs (as a close would).
void close_leg(std::string_view ticker, std::string_view option_id, const Env& env) {
  mutate(ticker, event_kind::expired_otm, [&](Json& record) -> Json {
    JsonArray& legs = WheelRecord(record).open_options();
    for (auto it = legs.begin(); it != legs.end(); ++it) {
      // The comparison is exact, case included. An id that is not on the record removes nothing
      // and raises no error, so a mistyped id in a test leaves the leg open.
      if (it->as_object().at("id") == Json(option_id)) {
        // Erasing invalidates the iterator, so the loop has to stop here and not step on.
        legs.erase(it);
        break;
      }
    }
    sync_compatibility(record);
    return JsonObject();
  }, std::nullopt, std::nullopt, env);
}

// The smallest input a save accepts: the three required values, with volatility null, the fees 0
// and the note empty by default. Tests start from it and change what they are about, so a refusal
// can be traced to that change.
ManualMarkInput basic_input() {
  ManualMarkInput input;
  input.underlying_price = "101.5";
  input.option_mark = "1.2";
  input.marked_at = "2026-03-01";
  return input;
}

// Fixture that gives each test its own clock and an Env built on it, plus helpers that look at the
// marks file without going through the code under test.
class ManualMarksTest : public testing::SandboxTest {
 protected:
  // The clock stands at noon on 5 October 2026, which is where the expected updated_at of
  // 2026-10-05T12:00:00+00:00 comes from. Changing it here means changing those expectations too.
  ManualMarksTest() : clock_(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
                             std::chrono::hours(12)),
                      env_(in_sandbox({.clock = &clock_})) {}

  // The name is spelled out instead of being taken from manual_marks_path, so renaming the file in
  // the code makes these tests fail.
  fs::path marks_file() const { return product() / "manual-option-marks.json"; }
  // Parses the file directly, without the version check or the quarantine of read_manual_marks.
  // Text that is not JSON throws here, so call it only when a sound file is expected.
  Json stored() const { return boost::json::parse(read_file(marks_file())); }
  // The option ids of the stored marks, as "<ticker>/<option id>", in file order.
  std::vector<std::string> stored_keys() const {
    std::vector<std::string> keys;
    // The parsed store needs a name: looping over a list inside a temporary would leave the
    // references dangling once the temporary is gone.
    const Json store = stored();
    for (const Json& mark : store.at("marks").as_array()) {
      keys.push_back(std::string(mark.at("ticker").as_string()) + "/" +
                     std::string(mark.at("option_id").as_string()));
    }
    return keys;
  }

  // Declared before env_, which is built from its address. Members are destroyed in reverse order,
  // so the clock outlives env_.
  ManualClock clock_;
  Env env_;  // the real file system, the test's clock
};

void expect_refusal(const std::function<void()>& action, std::string_view field, std::string_view message) {
  const auto [refused_field, sentence] = testing::refusal(action);
  EXPECT_EQ(refused_field, field);
  EXPECT_EQ(sentence, message);
}

TEST_F(ManualMarksTest, SavedMarkIsStoredAsTextWithProvenance) {
  open_leg("AAPL", "leg-1", env_);
  ManualMarkInput input;
  input.underlying_price = 187.123456;  // a number: read through its shortest text
  // The digit after the fourth place is an exact 5, so the rounding rule decides: half up gives
  // 2.0001, while half to even would give 2.0000.
  input.option_mark = "2.00005";        // half up at four places
  // Volatility keeps six places where prices keep four: 0.123456789 becomes 0.123457.
  input.implied_volatility = 0.123456789;
  input.marked_at = "  2026-03-01T15:30:00Z ";
  input.estimated_close_fees = "0.65";
  input.note = "  after the earnings call  ";

  // Ticker and leg id are passed untidy on purpose: the ticker is trimmed and put in capitals, the
  // leg id only trimmed, since its case matters.
  const Json mark = upsert_manual_mark(" aapl ", " leg-1 ", input, env_);
  // Decimals are stored without padding, so fees read "0.65" and "0", not "0.6500" and "0.0000".
  // The marked time loses its blanks but keeps the "Z" as typed, unlike updated_at, which is
  // written with "+00:00".
  const Json expected = boost::json::parse(R"({
    "ticker": "AAPL", "option_id": "leg-1",
    "underlying_price": "187.1235", "option_mark": "2.0001",
    "implied_volatility": "0.123457",
    "marked_at": "2026-03-01T15:30:00Z",
    "estimated_close_fees": "0.65", "estimated_assignment_fees": "0", "estimated_sale_fees": "0",
    "note": "after the earnings call",
    "updated_at": "2026-10-05T12:00:00+00:00",
    "provenance": {"source": "manual", "provider": null, "network_used": false,
                   "definition": "User-entered local mark; not a broker order or live-chain quote."}
  })");
  EXPECT_EQ(mark, expected);

  JsonObject store;
  store["schema_version"] = 1;
  store["marks"] = JsonArray{expected};
  // Comparing JSON objects ignores the order of their members; comparing the text also fixes the
  // order and the layout of the file.
  EXPECT_EQ(read_file(marks_file()), store_text(store));
  EXPECT_EQ(read_manual_marks(env_), Json(store));
}

TEST_F(ManualMarksTest, OptionalValuesAndLimitsThatAreAccepted) {
  open_leg("AAPL", "leg-1", env_);
  struct Case {
    const char* name;
    ManualMarkInput input;
    std::string key;
    Json stored;
  };
  // Builds a row's input from a fresh copy of basic_input, so no change leaks into another row.
  auto with = [](auto change) {
    ManualMarkInput input = basic_input();
    change(input);
    return input;
  };
  // Edges that must be accepted. "-0" counts as zero and loses its sign, and the 21-digit option
  // mark comes back digit for digit, which a double could not hold. Null is allowed for a fee and
  // becomes "0", but for volatility blank text becomes null.
  const std::vector<Case> cases = {
      {"empty volatility", with([](auto& i) { i.implied_volatility = ""; }), "implied_volatility", Json(nullptr)},
      {"blank volatility", with([](auto& i) { i.implied_volatility = "   "; }), "implied_volatility", Json(nullptr)},
      {"zero price", with([](auto& i) { i.underlying_price = 0; }), "underlying_price", Json("0")},
      {"negative zero", with([](auto& i) { i.option_mark = "-0"; }), "option_mark", Json("0")},
      {"null fees", with([](auto& i) { i.estimated_sale_fees = nullptr; }), "estimated_sale_fees", Json("0")},
      {"trailing zeros", with([](auto& i) { i.estimated_assignment_fees = "19.9000"; }),
       "estimated_assignment_fees", Json("19.9")},
      {"no upper bound", with([](auto& i) { i.option_mark = "123456789012345678901.5"; }), "option_mark",
       Json("123456789012345678901.5")},
      {"plain date", with([](auto& i) { i.marked_at = "2026-03-01"; }), "marked_at", Json("2026-03-01")},
      {"offset time", with([](auto& i) { i.marked_at = "2026-03-01T15:30:00.5-05:00"; }), "marked_at",
       Json("2026-03-01T15:30:00.5-05:00")},
      {"note of 500", with([](auto& i) { i.note = std::string(500, 'n'); }), "note", Json(std::string(500, 'n'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upsert_manual_mark("AAPL", "leg-1", c.input, env_).at(c.key), c.stored);
    // Every row saves to the same leg and replaces the row before it, so index 0 is the only mark
    // in the file.
    EXPECT_EQ(stored().at("marks").at(0).at(c.key), c.stored);
  }
}

TEST_F(ManualMarksTest, NoteLengthCountsCharactersNotBytes) {
  open_leg("AAPL", "leg-1", env_);
  std::string five_hundred;
  // The letter takes two bytes in UTF-8, so the note is 500 characters but 1000 bytes; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  ManualMarkInput input = basic_input();
  input.note = five_hundred;
  EXPECT_EQ(upsert_manual_mark("AAPL", "leg-1", input, env_).at("note"), Json(five_hundred));
  input.note = five_hundred + "é";
  expect_refusal([&] { upsert_manual_mark("AAPL", "leg-1", input, env_); }, "note",
                 "Keep the manual-mark note under 500 characters.");
}

TEST_F(ManualMarksTest, RefusalsNameTheFieldAndChangeNothing) {
  open_leg("AAPL", "leg-1", env_);
  open_leg("MSFT", "leg-m", env_);
  // KO keeps a wheel record after its leg is closed, so its refusal falls on option_id. A ticker
  // with no record, such as NVDA, is refused on ticker instead.
  open_leg("KO", "leg-gone", env_);
  close_leg("KO", "leg-gone", env_);

  struct Case {
    const char* name;
    std::string ticker;
    std::string option_id;
    ManualMarkInput input;
    std::string field;
    std::string message;
  };
  auto with = [](auto change) {
    ManualMarkInput input = basic_input();
    change(input);
    return input;
  };
  const auto same = basic_input();
  // The same sentence answers for a leg that belongs to another ticker, one that has closed and
  // one whose id differs in case: in each, the ticker has no open leg with exactly that id.
  const std::string not_open = "Manual marks can only be attached to a currently open option leg.";
  const std::string value = "Enter a finite non-negative value.";
  // Up to the ordering rows at the end, each row has one thing wrong. Missing, wordy, infinite,
  // boolean and negative numbers share one sentence, while a finite number that is too large gets
  // its own. An empty fee is refused although a null one is stored as "0".
  const std::vector<Case> cases = {
      {"invalid ticker", "1ABC", "leg-1", same, "ticker", std::string(TICKER_MESSAGE)},
      {"no wheel record", "nvda", "leg-1", same, "ticker", "Open position NVDA was not found."},
      {"damaged record", "BAD", "leg-1", same, "ticker", "Open position BAD was not found."},
      {"blank option id", "AAPL", "  ", same, "option_id", "Choose an open option leg."},
      {"leg of another ticker", "MSFT", "leg-1", same, "option_id", not_open},
      {"closed leg", "KO", "leg-gone", same, "option_id", not_open},
      {"leg id differs in case", "AAPL", "LEG-1", same, "option_id", not_open},
      {"words for a time", "AAPL", "leg-1", with([](auto& i) { i.marked_at = "yesterday"; }), "marked_at",
       "Use a valid mark timestamp."},
      {"no time", "AAPL", "leg-1", with([](auto& i) { i.marked_at = " "; }), "marked_at",
       "Use a valid mark timestamp."},
      {"impossible day", "AAPL", "leg-1", with([](auto& i) { i.marked_at = "2026-02-30"; }), "marked_at",
       "Use a valid mark timestamp."},
      {"hour out of range", "AAPL", "leg-1", with([](auto& i) { i.marked_at = "2026-03-01T25:00"; }),
       "marked_at", "Use a valid mark timestamp."},
      {"note of 501", "AAPL", "leg-1", with([](auto& i) { i.note = std::string(501, 'n'); }), "note",
       "Keep the manual-mark note under 500 characters."},
      {"note not text", "AAPL", "leg-1", with([](auto& i) { i.note = "\xff\xfe"; }), "note",
       "Enter the note as plain text."},
      {"price missing", "AAPL", "leg-1", with([](auto& i) { i.underlying_price = nullptr; }),
       "underlying_price", value},
      {"price words", "AAPL", "leg-1", with([](auto& i) { i.underlying_price = "abc"; }), "underlying_price",
       value},
      {"price NaN", "AAPL", "leg-1", with([](auto& i) { i.underlying_price = "NaN"; }), "underlying_price",
       value},
      {"price infinite", "AAPL", "leg-1",
       with([](auto& i) { i.underlying_price = std::numeric_limits<double>::infinity(); }), "underlying_price",
       value},
      {"price a boolean", "AAPL", "leg-1", with([](auto& i) { i.underlying_price = true; }), "underlying_price",
       value},
      {"mark negative", "AAPL", "leg-1", with([](auto& i) { i.option_mark = "-0.01"; }), "option_mark", value},
      {"mark empty", "AAPL", "leg-1", with([](auto& i) { i.option_mark = ""; }), "option_mark", value},
      {"volatility negative", "AAPL", "leg-1", with([](auto& i) { i.implied_volatility = -0.2; }),
       "implied_volatility", value},
      {"close fees words", "AAPL", "leg-1", with([](auto& i) { i.estimated_close_fees = "free"; }),
       "estimated_close_fees", value},
      {"assignment fees negative", "AAPL", "leg-1", with([](auto& i) { i.estimated_assignment_fees = -1; }),
       "estimated_assignment_fees", value},
      {"sale fees empty", "AAPL", "leg-1", with([](auto& i) { i.estimated_sale_fees = ""; }),
       "estimated_sale_fees", value},
      {"mark too large to store", "AAPL", "leg-1", with([](auto& i) { i.option_mark = "1e30"; }),
       "option_mark", "This value is too large to store; enter a smaller value."},
      {"volatility too large to store", "AAPL", "leg-1",
       with([](auto& i) { i.implied_volatility = "1e22"; }), "implied_volatility",
       "This value is too large to store; enter a smaller value."},
      // The checks run in order: the first failing one is reported.
      {"time before numbers", "AAPL", "leg-1", with([](auto& i) {
         // Both values are bad, and the time is reported because it is checked before any number.
         i.marked_at = "soon";
         i.underlying_price = "x";
       }),
       "marked_at", "Use a valid mark timestamp."},
      {"record before time", "NVDA", "leg-1", with([](auto& i) { i.marked_at = "soon"; }), "ticker",
       "Open position NVDA was not found."},
      {"price before fees", "AAPL", "leg-1", with([](auto& i) {
         // Fees are set first here, yet the price is reported: the order of the checks follows
         // ManualMarkInput, not the order of assignment.
         i.estimated_close_fees = "x";
         i.underlying_price = "-1";
       }),
       "underlying_price", value},
  };
  // JSON that breaks off midway stands in for the BAD record. A save reports it as a position that
  // was not found, not as a parsing error.
  write_file(data() / "wheel_BAD.json", "{\"schema_version\": 3,");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal([&] { upsert_manual_mark(c.ticker, c.option_id, c.input, env_); }, c.field, c.message);
    // No save in this test succeeds, so the file must still be absent after every row; finding it
    // would mean something was written before the checks had finished.
    EXPECT_FALSE(fs::exists(marks_file()));
  }
}

TEST_F(ManualMarksTest, ResavingReplacesTheMarkAndMarksAreOrderedByTickerThenLeg) {
  open_leg("MSFT", "m-1", env_);
  open_leg("AAPL", "b-leg", env_);
  open_leg("AAPL", "B-leg", env_);
  open_leg("AAPL", "a-leg", env_);
  // "AA" is a prefix of "AAPL" and its mark is saved after the others, so it comes first only if
  // the marks are really sorted.
  open_leg("AA", "z-leg", env_);

  ManualMarkInput input = basic_input();
  for (const char* leg : {"b-leg", "a-leg", "B-leg"}) upsert_manual_mark("AAPL", leg, input, env_);
  upsert_manual_mark("MSFT", "m-1", input, env_);
  upsert_manual_mark("AA", "z-leg", input, env_);

  input.option_mark = "3.3";
  input.note = "second look";
  // The small-letter ticker must reach the mark saved under "AAPL". If it did not, the list below
  // would hold six entries instead of five.
  upsert_manual_mark("aapl", "a-leg", input, env_);

  // Text order: "AA" before "AAPL", capital letters before small ones.
  EXPECT_EQ(stored_keys(),
            (std::vector<std::string>{"AA/z-leg", "AAPL/B-leg", "AAPL/a-leg", "AAPL/b-leg", "MSFT/m-1"}));
  // find_manual_mark returns a pointer into the store it is given, so the store is kept in a
  // variable for as long as the pointer is used.
  const Json store = read_manual_marks(env_);
  const JsonObject* replaced = find_manual_mark(store, "AAPL", "a-leg");
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->at("option_mark"), "3.3");
  EXPECT_EQ(replaced->at("note"), "second look");
}

TEST_F(ManualMarksTest, MarkOutlivesItsLegAndDeletingDoesNotAskAboutTheLeg) {
  open_leg("AAPL", "leg-1", env_);
  open_leg("AAPL", "leg-2", env_);
  upsert_manual_mark("AAPL", "leg-1", basic_input(), env_);
  upsert_manual_mark("AAPL", "leg-2", basic_input(), env_);
  // Closing changes the wheel record and leaves the marks file alone, which is why both keys are
  // still there below.
  close_leg("AAPL", "leg-1", env_);

  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"AAPL/leg-1", "AAPL/leg-2"}));
  // A closed leg can no longer be marked, but its old mark can be deleted.
  expect_refusal([&] { upsert_manual_mark("AAPL", "leg-1", basic_input(), env_); }, "option_id",
                 "Manual marks can only be attached to a currently open option leg.");
  // Deleting tidies the ticker and leg id as saving does, so the same untidy spelling finds the
  // mark.
  EXPECT_TRUE(delete_manual_mark(" aapl ", " leg-1 ", env_));
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"AAPL/leg-2"}));
  EXPECT_EQ(stored().at("schema_version"), 1);
}

TEST_F(ManualMarksTest, DeletingWhatIsNotThereAnswersFalseAndWritesNothing) {
  EXPECT_FALSE(delete_manual_mark("AAPL", "leg-1", env_));
  EXPECT_FALSE(fs::exists(marks_file()));

  open_leg("AAPL", "leg-1", env_);
  upsert_manual_mark("AAPL", "leg-1", basic_input(), env_);
  const std::string before = read_file(marks_file());
  // The time of the last write is compared as well as the text, since rewriting the file with
  // identical contents would pass the text check.
  const auto written = fs::last_write_time(marks_file());
  EXPECT_FALSE(delete_manual_mark("AAPL", "leg-2", env_));
  // This leg id does exist, but under AAPL: a mark is found by ticker and leg id together.
  EXPECT_FALSE(delete_manual_mark("MSFT", "leg-1", env_));
  EXPECT_EQ(read_file(marks_file()), before);
  EXPECT_EQ(fs::last_write_time(marks_file()), written);

  expect_refusal([&] { delete_manual_mark("1ABC", "leg-1", env_); }, "ticker", TICKER_MESSAGE);
}

TEST_F(ManualMarksTest, AWriteStoresTheVersionAndTheMarksOnly) {
  // A store edited by hand, its members reordered and one added: saving and
  // deleting write the version first, then the marks, and nothing else.
  open_leg("AAPL", "leg-1", env_);
  open_leg("AAPL", "leg-2", env_);
  // Starts with an extra member and the version last; the first save has to drop the one and move
  // the other to the front.
  write_file(marks_file(), R"({"marks": [], "note": "kept by hand", "schema_version": 1})");
  upsert_manual_mark("AAPL", "leg-1", basic_input(), env_);
  upsert_manual_mark("AAPL", "leg-2", basic_input(), env_);
  JsonObject expected;
  expected["schema_version"] = 1;
  // The marks are copied from the file itself, so the comparison is about what surrounds them: the
  // version first, then the list, nothing more.
  expected["marks"] = stored().at("marks");
  EXPECT_EQ(read_file(marks_file()), store_text(expected));

  // Taken before the file is edited. leg-2 sorts after leg-1, so index 1 is the mark that must
  // survive the deletion unchanged.
  const Json second = stored().at("marks").at(1);
  JsonObject edited;
  edited["marks"] = stored().at("marks");
  edited["extra"] = true;
  edited["schema_version"] = 1;
  write_file(marks_file(), store_text(edited));
  EXPECT_TRUE(delete_manual_mark("AAPL", "leg-1", env_));
  expected["marks"] = JsonArray{second};
  EXPECT_EQ(read_file(marks_file()), store_text(expected));
}

TEST_F(ManualMarksTest, MissingFileReadsAsTheEmptyStore) {
  EXPECT_EQ(read_manual_marks(env_), boost::json::parse(R"({"schema_version": 1, "marks": []})"));
  // Reading a missing store must not create it; the first save does that.
  EXPECT_FALSE(fs::exists(marks_file()));
}

TEST_F(ManualMarksTest, FileOfAnotherVersionOrMalformedIsRefusedEverywhereAndLeftInPlace) {
  // The leg must be open, because a save checks it before it reads the marks file. Without it the
  // save would be refused on another field and never reach the file.
  open_leg("AAPL", "leg-1", env_);
  struct Case {
    const char* name;
    const char* contents;
    const char* message;
  };
  const char* unsupported = "Manual marks use an unsupported schema version.";
  const char* malformed_list = "Manual marks are malformed.";
  // The version must be the number 1, so the text "1" is refused too. One entry that is not an
  // object refuses the whole store, even when the entry before it carries the ticker and leg id
  // being asked for.
  const std::vector<Case> cases = {
      {"newer version", R"({"schema_version": 2, "marks": []})", unsupported},
      {"no version", R"({"marks": []})", unsupported},
      {"version as text", R"({"schema_version": "1", "marks": []})", unsupported},
      {"marks not a list", R"({"schema_version": 1, "marks": {}})", malformed_list},
      {"no marks", R"({"schema_version": 1})", malformed_list},
      {"an entry not an object", R"({"schema_version": 1, "marks": [{"ticker": "AAPL", "option_id": "leg-1"}, 7]})",
       malformed_list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(marks_file(), c.contents);
    expect_refusal([&] { read_manual_marks(env_); }, "manual_marks", c.message);
    expect_refusal([&] { upsert_manual_mark("AAPL", "leg-1", basic_input(), env_); }, "manual_marks", c.message);
    expect_refusal([&] { delete_manual_mark("AAPL", "leg-1", env_); }, "manual_marks", c.message);
    // Checked after a read, a save and a delete, so none of the three may repair or rewrite a file
    // it refuses.
    EXPECT_EQ(read_file(marks_file()), c.contents);
  }
  // Apart from the marks file there is only its lock: no quarantine directory and no leftover
  // temporary file.
  EXPECT_EQ(list_dir(product()), (std::vector<std::string>{".manual-option-marks.json.lock",
                                                           "manual-option-marks.json"}));
  EXPECT_TRUE(recovery_issues(env()).empty());
}

TEST_F(ManualMarksTest, DamagedFileIsIsolatedAndTheStoreStartsEmpty) {
  open_leg("AAPL", "leg-1", env_);
  // Three kinds of damage: JSON cut off midway, sound JSON that is a list and not an object, and a
  // sound store behind a UTF-8 byte order mark, which is treated as damage as well.
  const std::vector<std::string> damaged = {"{\"schema_version\": 1, \"marks\": [", "[]",
                                            "\xEF\xBB\xBF{\"schema_version\": 1, \"marks\": []}"};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    write_file(marks_file(), damaged[i]);
    EXPECT_EQ(read_manual_marks(env_), boost::json::parse(R"({"schema_version": 1, "marks": []})"));
    // The damaged file has been moved away, so the next round writes a new one and does not
    // overwrite evidence of the last.
    EXPECT_FALSE(fs::exists(marks_file()));
  }
  // Each damaged file sits in quarantine with its note; one issue names the store.
  std::size_t isolated = 0;
  for (const auto& name : list_dir(product() / "quarantine")) {
    // The directory holds notes beside the isolated files, so only names that end in ".corrupt"
    // are counted.
    if (name.find("-manual-option-marks.json") != std::string::npos && name.ends_with(".corrupt")) ++isolated;
  }
  EXPECT_EQ(isolated, damaged.size());
  const auto issues = recovery_issues(env());
  // Three damaged files lead to one issue, because it is the store that is reported, not each
  // incident.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, CORRUPT_JSON_CODE);
  EXPECT_EQ(issues[0].record, "manual-option-marks.json");

  // A save after damage starts a fresh store.
  write_file(marks_file(), "not json");
  // Here the save itself meets the damaged file, with no read before it. It must succeed and leave
  // its own mark as the only one.
  upsert_manual_mark("AAPL", "leg-1", basic_input(), env_);
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"AAPL/leg-1"});
}

TEST_F(ManualMarksTest, ViewReadsStoredMarksForValuation) {
  open_leg("AAPL", "leg-1", env_);
  ManualMarkInput input = basic_input();
  input.implied_volatility = "0.25";
  input.estimated_close_fees = "1.3";
  upsert_manual_mark("AAPL", "leg-1", input, env_);

  const Json store = read_manual_marks(env_);
  // Passes the bare list, while the lookup of leg-2 below passes the whole store; both forms are
  // accepted.
  const JsonObject* found = find_manual_mark(store.at("marks"), "AAPL", "leg-1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(find_manual_mark(store, "AAPL", "leg-2"), nullptr);
  // The view keeps a pointer to the mark and copies nothing, so store has to outlive it.
  const ManualMarkView mark(*found);
  EXPECT_EQ(mark.ticker(), "AAPL");
  EXPECT_EQ(mark.option_id(), "leg-1");
  EXPECT_EQ(mark.underlying_price(), Decimal::parse("101.5"));
  EXPECT_EQ(mark.option_mark(), Decimal::parse("1.2"));
  EXPECT_EQ(mark.implied_volatility(), Decimal::parse("0.25"));
  EXPECT_EQ(mark.estimated_close_fees(), Decimal::parse("1.3"));
  // This fee was never set: its default of 0 was stored as "0" and reads back as a zero Decimal.
  EXPECT_EQ(mark.estimated_sale_fees(), Decimal());
  EXPECT_EQ(mark.marked_at(), "2026-03-01");
  EXPECT_EQ(mark.updated_at(), "2026-10-05T12:00:00+00:00");

  const Json hand_edited = boost::json::parse(R"({"ticker": "AAPL", "option_id": "leg-1", "option_mark": "x",
                                                  "implied_volatility": null})");
  // Building the view succeeds although fields are bad or absent, since each is checked when it is
  // read. A null volatility is a valid "nothing", whereas the unreadable mark and the absent price
  // are refused.
  const ManualMarkView edited(hand_edited);
  EXPECT_EQ(edited.implied_volatility(), std::nullopt);
  expect_refusal([&] { (void)edited.option_mark(); }, "manual_marks", "Manual marks are malformed.");
  expect_refusal([&] { (void)edited.underlying_price(); }, "manual_marks", "Manual marks are malformed.");
  // A value that is not an object is refused by the constructor itself, before any field is asked
  // for.
  expect_refusal([] { ManualMarkView view(Json(3)); }, "manual_marks", "Manual marks are malformed.");
}

}  // namespace
}  // namespace marrowkit::wheel
