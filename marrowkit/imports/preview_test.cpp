/*
 * Runs whole import texts and held rows through the preview in a sandboxed workspace under a
 * hand-moved clock, then checks the answer, the refusal sentence and the stage files on disk. Most
 * cases go through the fixture's `preview`, which hands over the fixture's Env; `refusal` turns a
 * thrown validation error into a string that can be compared. The held-row and caller-storage
 * cases build the same input two ways and demand equal results, evening out the stage id, which
 * differs from stage to stage. Since time stands still unless a test advances it, `created_at` can
 * be compared exactly.
 */
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/preview.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/monotonic_resource.hpp>

#include "marrowkit/core/csv.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::imports {
namespace {

using testing::list_dir;

// The header of a current-state file. A row appended to it needs ten cells, so nine commas:
// "AAPL,100,185.50,0,,,,,," fills four and leaves the six option cells blank.
const std::string CURRENT = "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees\n";

// Each test gets a fresh fixture starting at noon UTC on 2026-03-02, so stages written by one test
// never count in another's listing or sweep.
class PreviewTest : public testing::SandboxTest {
 protected:
  PreviewTest() : clock_(*parse_timestamp("2026-03-02T12:00:00Z")) {}

  // A file's preview, handed the test's clock.
  Json preview(std::string_view text, std::string_view source_name = DEFAULT_SOURCE_NAME,
               const ImportAdapter* adapter = nullptr, const JsonObject* enrichments = nullptr,
               const SetAsides& set_aside = {}) const {
    return preview_csv_import(text, source_name, adapter, enrichments, set_aside, env_);
  }

  // Gives "field: message" for a refused text and "" for one that previews. Any other exception
  // type passes through and fails the test, so a refusal of the wrong kind is not mistaken for the
  // expected one.
  std::string refusal(std::string_view text, const JsonObject* enrichments = nullptr) {
    try {
      preview(text, DEFAULT_SOURCE_NAME, nullptr, enrichments);
    } catch (const FinancialValidationError& error) {
      return error.field() + ": " + error.message();
    }
    return "";
  }

  // Must stay declared before `env_`, which is given its address: members are built in this order
  // and destroyed in reverse, so the clock outlives the Env that reads it.
  ManualClock clock_;
  Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(PreviewTest, WholeTextRefusalsWriteNothing) {
  const std::string one_cell =
      "import: This file separates its cells with spaces, so its header reads as one cell. Save it again as CSV "
      "with commas or semicolons between cells, then choose it again.";
  // Keyed by row number as text: "2" is the first row under the header. The history template sent
  // with it previews without trouble when there are no enrichments, so these alone cause that
  // case's refusal.
  const JsonObject enrichments{{"2", JsonObject{{"price", "1"}}}};
  struct Case {
    std::string text;
    std::string refusal;
    const JsonObject* enrichments = nullptr;
  };
  // Texts with NULs are given an explicit length, since a string built from a plain literal would
  // end at the first NUL. The length must follow any edit of the bytes: "t\0i\0c\0k\0e\0r\0" is
  // 12, six letters and six NULs. Every other byte being NUL is what tells UTF-16 from the
  // pictures further down, whose NULs fall irregularly.
  const std::vector<Case> cases = {
      {"", "import: The selected CSV file is empty."},
      {" \r\n\t\n", "import: The selected CSV file is empty."},
      {"\xEF\xBB\xBF", "import: The selected CSV file is empty."},
      {std::string("t\0i\0c\0k\0e\0r\0", 12), "import: " + std::string(UTF16_READ_AS_UTF8)},
      // UTF-16 with its byte-order mark as a browser reads it (two
      // replacement characters), a workbook as sent and as read, a picture.
      {std::string("\xEF\xBF\xBD\xEF\xBF\xBDt\0i\0c\0k\0e\0r\0,\0", 20), "import: " + std::string(UTF16_READ_AS_UTF8)},
      {std::string("PK\x03\x04\x14\0\x06\0\x08\0\0\0!\0", 14), "import: " + std::string(SPREADSHEET_WORKBOOK_MESSAGE)},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10), "import: " + std::string(SPREADSHEET_WORKBOOK_MESSAGE)},
      {std::string("\xEF\xBF\xBDPNG\r\n\x1A\n\0\0\0\rIHDR\0\0\x01\0", 22), "import: " + std::string(NOT_TEXT_FILE_MESSAGE)},
      {std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\0\x10JFIF\0\x01\x01\0\0\x01", 24), "import: " + std::string(NOT_TEXT_FILE_MESSAGE)},
      {"symbol,qty\nAAPL,1\n", "import: " + std::string(UNRECOGNISED_FORMAT_MESSAGE)},
      {"event_id account_id broker ticker event_type event_date quantity price fees option_type strike expiry "
       "multiplier option_ref leg_group_id\n",
       one_cell},
      {"ticker|shares|raw_basis\n",
       "import: This file separates its cells with '|', so its header reads as one cell. Save it again as CSV "
       "with commas or semicolons between cells, then choose it again."},
      // Recognised by its names, then held to the exact column names.
      {"Event ID,Account ID,Broker,Ticker,Event Type,Event Date,Quantity,Price,Fees,Option Type,Strike,Expiry,"
       "Multiplier,Option Ref,Leg Group ID\n",
       "import: Missing history columns: event_id, account_id, broker, ticker, event_type, event_date, quantity, "
       "price, fees, option_type, strike, expiry, multiplier, option_ref, leg_group_id."},
      {history_import_template(),
       "enrichments: Transaction history must be corrected in the source file; row values are never guessed or "
       "patched during preview.",
       &enrichments},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text, c.enrichments), c.refusal) << c.text;
  // Looked at once after the whole loop, so a stage left behind by any one of the cases shows
  // here.
  EXPECT_TRUE(list_dir(staging_dir(env())).empty());
}

TEST_F(PreviewTest, TemplatesPreviewOnAnEmptyWorkspace) {
  EXPECT_EQ(history_import_template(),
            "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,"
            "multiplier,option_ref,leg_group_id\n"
            "event-001,account-1,IBKR,AAPL,buy_shares,2026-01-05,100,185.50,1.00,,,,1,,\n"
            "event-002,account-1,IBKR,AAPL,sell_call,2026-01-12,1,2.25,0.65,call,195,2026-08-21,100,aapl-call-001,"
            "covered-001\n");
  EXPECT_EQ(import_template(), CURRENT +
                                   "AAPL,100,185.50,0,call,195,1.25,1,2026-08-21,0\n"
                                   "MSFT,0,0,0,put,400,3.50,1,2026-08-21,0\n");
  // Present but empty, unlike a null pointer: a history text takes it, whereas one with any entry
  // is refused.
  const JsonObject empty;
  Json history = preview(history_import_template(), "/home/me/Downloads/history.csv", nullptr, &empty);
  EXPECT_EQ(history.at("summary"), (JsonObject{{"valid", 2}, {"duplicate", 0}, {"invalid", 0}, {"needs_input", 0}}));
  // The stage keeps just the last part of the path. Both separators count whatever the platform,
  // as the Windows path below shows, so a person's folder names stay out of the stage.
  EXPECT_EQ(history.at("source_name"), "history.csv");
  EXPECT_EQ(history.at("appends_to"), JsonArray{});
  Json current = preview(import_template(), "C:\\Users\\me\\positions.csv");
  EXPECT_EQ(current.at("summary"), (JsonObject{{"valid", 2}, {"duplicate", 0}, {"invalid", 0}, {"needs_input", 0}}));
  EXPECT_EQ(current.at("source_name"), "positions.csv");
  EXPECT_EQ(current.at("schema_version"), 1);
  EXPECT_EQ(current.at("created_at"), "2026-03-02T12:00:00+00:00");
  EXPECT_TRUE(is_stage_id(current.at("stage_id").as_string()));
  EXPECT_EQ(list_dir(staging_dir(env())).size(), 4u) << "two stages and their lock files";
}

TEST_F(PreviewTest, SpreadsheetSeparatorsAreDetected) {
  // With semicolons between cells a comma may be the decimal mark. "185,50" passes, so the first
  // row's refusal names `share_fees`: "1.234" has one point before three digits and reads either
  // way. "1.234,5" holds both marks, which settles their roles and gives 1234.5.
  Json semicolon = preview(
      "\xEF\xBB\xBF" "ticker;shares;raw_basis;share_fees;option_type;strike;premium;contracts;expiry;option_fees\r\n"
      "AAPL;100;185,50;1.234;;;;;;\r\n"
      "MSFT;100;1.234,5;0;;;;;;\r\n");
  EXPECT_EQ(semicolon.at("rows").at(0).at("status"), "invalid");
  EXPECT_EQ(semicolon.at("rows").at(0).at("field"), "share_fees");
  EXPECT_EQ(semicolon.at("rows").at(0).at("message"),
            "1.234 could be 1234 or 1,234: write 1234 for the whole number, or 1,234 with a decimal comma.");
  EXPECT_EQ(semicolon.at("rows").at(1).at("parsed").at("raw_basis"), "1234.5");

  // The same doubt with a comma: two digits after it, as in "185,50", can only be decimals, while
  // the three in "1,200" could be a thousands group, so that row is refused rather than guessed
  // at.
  Json tab = preview(
      "ticker\tshares\traw_basis\tshare_fees\toption_type\tstrike\tpremium\tcontracts\texpiry\toption_fees\n"
      "AAPL\t100\t185,50\t0\t\t\t\t\t\t\n"
      "MSFT\t1,200\t10\t0\t\t\t\t\t\t\n");
  EXPECT_EQ(tab.at("rows").at(0).at("parsed").at("raw_basis"), "185.5");
  EXPECT_EQ(tab.at("rows").at(1).at("status"), "invalid");
  EXPECT_EQ(tab.at("rows").at(1).at("message"),
            "1,200 could be 1200 or 1.200: write it without the comma, or as 1.200 if that is what it is.");

  // The quotes keep 185,50 in one cell, yet it gets the plain numeric refusal and not the sentence
  // about two readings: decimal commas are not considered when commas separate the cells.
  Json comma = preview(CURRENT + "AAPL,100,\"185,50\",0,,,,,,\n");
  EXPECT_EQ(comma.at("rows").at(0).at("message"), "Enter a finite numeric value.") << "a comma file is read as it is";
}

TEST_F(PreviewTest, UnreadableLettersAndTheChecksum) {
  const std::string text = CURRENT + "AAPL,100,185.50,0,,,,,,\n";
  // \xE9 is an accented letter in Latin-1 but no valid UTF-8 here. Both become U+FFFD, three bytes
  // each in the expected ticker, which is also upper-cased; the notice still appears once for the
  // whole text.
  Json latin1 = preview(CURRENT + "AAPL,100,185.50,0,,,,,,\n\"Soci\xE9t\xE9\",1,1,0,,,,,,\n");
  EXPECT_EQ(latin1.at("notices"), (JsonArray{UNREADABLE_LETTERS}));
  EXPECT_EQ(latin1.at("rows").at(1).at("ticker"), "SOCI\xEF\xBF\xBDT\xEF\xBF\xBD");

  Json plain = preview(text);
  // With nothing to report the key is absent, not an empty array.
  EXPECT_FALSE(plain.as_object().contains("notices"));
  EXPECT_EQ(plain.at("checksum"), preview("\xEF\xBB\xBF" + text).at("checksum"));
  EXPECT_EQ(plain.at("checksum"), Json(intake_checksum(text, nullptr)));
  const JsonObject none;
  // The source name differs here too, so this also shows that the checksum does not depend on it.
  EXPECT_EQ(plain.at("checksum"), preview(text, "x.csv", nullptr, &none).at("checksum"))
      << "no enrichments count as {}";
  // The same two corrections in opposite key order. They must hash alike, or an unchanged import
  // would look like a new one merely because its keys arrived in another order.
  const JsonObject enrichments{{"2", JsonObject{{"share_fees", "1"}, {"raw_basis", "185.5"}}}};
  const JsonObject reordered{{"2", JsonObject{{"raw_basis", "185.5"}, {"share_fees", "1"}}}};
  const Json enriched = preview(text, "x.csv", nullptr, &enrichments).at("checksum");
  EXPECT_NE(enriched, plain.at("checksum"));
  EXPECT_EQ(enriched, preview(text, "x.csv", nullptr, &reordered).at("checksum")) << "canonical JSON";
  EXPECT_EQ(std::string(enriched.as_string()),
            intake_checksum(text, &enrichments));
}

TEST_F(PreviewTest, HeldRowsAreReadAsAFileOfThemWouldBe) {
  // The fifteen history columns plus `currency` make sixteen, the width that full rows, short rows
  // and the overlong last row are measured against.
  std::vector<std::string> columns(HISTORY_COLUMNS.begin(), HISTORY_COLUMNS.end());
  columns.emplace_back("currency");
  const std::vector<std::vector<std::string>> rows = {
      // separators and quotes in cells, padding, decimal text as written, empty cells
      {"a,1", "acct \"1\"", " IBKR ", " aapl ", "buy_shares", "2026-01-05", "100.0", "3e1", "", "", "", "", "1", "",
       "", "usd"},
      {"a2", "acct-1", "IBKR", "AAPL", "sell_call", "2026-01-05", "1", "2.250", "0.65", "call", "60", "2026-08-21",
       "100", "line\r\nbreak", "", ""},
      // a short row, and a cell that is no UTF-8
      {"a3", "acct-1", "IBKR", "Soci\xE9t\xE9", "buy_shares", "2026-01-06", "1", "1", "0"},
      {},    // an empty line
      {""},  // so is this
      std::vector<std::string>(16, ""),
      {"a4", "acct-1", "IBKR", "KO", "buy_shares", "2026-01-07", "10", "50", "1", "", "", "", "1", "", "", "EUR",
       "beyond the header"}};
  // The text a file of these rows would hold, written by the same CSV writer, so quoting of
  // commas, quotes and line breaks is part of the comparison.
  std::string file = csv_line(columns);
  for (const auto& row : rows) file += csv_line(row);

  const Json held = preview_import({.content = HeldRows{columns, rows},
                                    .origin = "fetch",
                                    .source_name = "dir/fetch.csv",
                                    .set_aside = {{{"acct-1", "a4"}, {"not_needed", false}}},
                                    .stage_keys = {{"fetched", JsonObject{{"id", "x"}}}}},
                                   env_);
  const Json uploaded =
      preview(file, "dir/fetch.csv", nullptr, nullptr, {{{"acct-1", "a4"}, {"not_needed", false}}});
  EXPECT_EQ(held.at("notices"), (JsonArray{UNREADABLE_LETTERS}));
  // Seven rows go in. The two empty lines yield nothing, while the row of sixteen blank cells
  // still counts as a row, leaving five.
  EXPECT_EQ(held.at("rows").as_array().size(), 5u);
  const std::string held_id(held.at("stage_id").as_string());
  JsonObject answer = held.as_object();
  // The id is evened out before comparing the answers. `created_at` needs no such step because the
  // clock has not moved between the two previews.
  answer["stage_id"] = uploaded.at("stage_id");
  EXPECT_EQ(answer_text(answer), answer_text(uploaded)) << "the answer leaves the origin's keys out";
  // Starts from the uploaded file's stage on disk and changes what a held-row origin may change:
  // the id, the origin's name and its own key. The files are then compared byte for byte, so any
  // other difference fails.
  Json expected = read_stage(std::string(uploaded.at("stage_id").as_string()), env_);
  expected.as_object()["stage_id"] = held_id;
  expected.as_object()["origin"] = "fetch";
  expected.as_object()["fetched"] = JsonObject{{"id", "x"}};
  EXPECT_EQ(testing::read_file(stage_path(held_id, env())), store_text(expected));

  // Refused as the file would be, and nothing written.
  auto refused = [](const std::function<void()>& preview) {
    try {
      preview();
    } catch (const FinancialValidationError& error) {
      return error.field() + ": " + error.message();
    }
    return std::string();
  };
  std::vector<std::vector<std::string>> with_nul = rows;
  with_nul[1][3] = std::string("A\0B", 3);
  std::string nul_file = csv_line(columns);
  for (const auto& row : with_nul) nul_file += csv_line(row);
  // Leaves out `event_id`, the first column, so both sides are refused for the header alone,
  // without any rows.
  const std::vector<std::string> short_header(columns.begin() + 1, columns.end());
  const std::vector<std::pair<std::function<void()>, std::function<void()>>> pairs = {
      {[&] { preview_import({.content = HeldRows{columns, with_nul}}, env_); }, [&] { preview(nul_file); }},
      {[&] { preview_import({.content = HeldRows{short_header, {}}}, env_); },
       [&] {
         // Held rows fall back to the history template, but a file without a named reader goes
         // through detection. Naming it puts both sides before the same reader.
         const HistoryTemplateAdapter reader;
         preview(csv_line(short_header), DEFAULT_SOURCE_NAME, &reader);
       }}};
  const std::size_t stages = list_dir(staging_dir(env())).size();
  for (const auto& [from_rows, from_file] : pairs) {
    const std::string sentence = refused(from_rows);
    // Needed beside the comparison: if neither side were refused, both would give "" and count as
    // equal.
    EXPECT_FALSE(sentence.empty());
    EXPECT_EQ(sentence, refused(from_file));
  }
  EXPECT_EQ(list_dir(staging_dir(env())).size(), stages);
  EXPECT_THROW(preview_import({.content = HeldRows{columns, {}}, .stage_keys = {{"rows", JsonArray{}}}}, env_),
               std::logic_error);
}

// A stage kept in the caller's own storage is the same stage, written and
// answered the same, and it is of that storage (moved there, not copied).
TEST_F(PreviewTest, AStageInTheCallersStorageIsTheSameStage) {
  // Adds a row with blank shares and basis and one whose share count is no number, so rows that
  // are not simply valid are also built in the caller's storage.
  const std::string current = import_template() + "KO,,,0,,,,,,0\nBAD,x,1,0,,,,,,0\n";
  const std::string history = history_import_template() + "event-003,account-1,IBKR,MSFT,buy_shares,2026-01-06,1,400,0,,,,1,,\n";
  for (const std::string& text : {current, history}) {
    SCOPED_TRACE(text);
    const Json on_heap = preview(text, "mine.csv");
    // A monotonic resource releases its memory in one go at the end. The storage pointer is
    // reference-counted, so `kept` holds the arena alive by itself.
    const boost::json::storage_ptr arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    const Json kept = preview_csv_import(text, "mine.csv", nullptr, nullptr, {}, env_, arena);
    EXPECT_EQ(kept.storage().get(), arena.get());
    Json on_disk = read_stage(kept.at("stage_id").as_string(), env_);
    EXPECT_EQ(on_disk.at(ORIGIN_KEY), Json(FILE_ORIGIN_NAME));
    // The origin's name is on disk but left out of the answer, so it is taken off before the two
    // are compared.
    on_disk.as_object().erase(ORIGIN_KEY);
    EXPECT_EQ(on_disk, kept);
    JsonObject left = on_heap.as_object(), right = kept.as_object();
    // Erasing in a Boost.JSON object moves the last member into the gap. Both copies go through
    // the same erase, so their member order still matches and the text comparison below remains
    // fair.
    for (JsonObject* stage : {&left, &right}) stage->erase("stage_id");
    EXPECT_EQ(write_json(Json(left), {}), write_json(Json(right), {}));
    EXPECT_GE(kept.at("rows").as_array().size(), 2u);
  }
}

TEST_F(PreviewTest, HistoryPreviewsSweepExpiredStages) {
  // Copied into a string because the preview's result is a temporary that is gone after this
  // statement.
  const std::string old(preview(import_template()).at("stage_id").as_string());
  clock_.advance(std::chrono::hours(24));
  preview(history_import_template());
  // The limit is inclusive: the history preview above did sweep, and a stage aged exactly 24 hours
  // survived it.
  EXPECT_NO_THROW(read_stage(old, env_)) << "exactly 24 hours old";

  clock_.advance(std::chrono::seconds(1));
  preview(import_template());
  EXPECT_NO_THROW(read_stage(old, env_)) << "a current-state preview sweeps nothing";
  // The stage is now 24 hours and one second old. The read just before still succeeded at that
  // age, so the refusal below comes from this sweep removing it, not from reading an old stage.
  preview(history_import_template());
  EXPECT_THROW(read_stage(old, env_), FinancialValidationError);
}

}  // namespace
}  // namespace marrowkit::imports
