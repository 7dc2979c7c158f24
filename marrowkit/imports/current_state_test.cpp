/*
 * Checks the import of current holdings from one CSV line up to a saved record. The first tests
 * parse single rows with parse_current_state_row and compare the refusal text, the JSON form and
 * the currency hints. The fixture tests then run preview_csv_import in a sandbox whose clock is
 * fixed, so that today's date and the stored timestamps are known values. Several of them save the
 * valid rows and preview again, because the state shared between two previews is the records on
 * disk. AskingReader takes the place of a broker reader where a test needs rows that still lack
 * values. Messages are compared word for word, so a change of wording in the importer has to be
 * made here too.
 */
#include "marrowkit/imports/current_state.h"

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::imports {
namespace {

// Lines given to these tests need their ten cells in this order. It counts as row 1 of the file,
// so the first data row is row 2.
const std::string HEADER = "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees\n";

// Reads the line through the real template adapter, so the cells reach the parser as they would
// from a file. Only the cells are kept; the row number the adapter found is dropped, and callers
// pass their own number to the parser.
JsonObject row_of(std::string_view line) { return LegacyTemplateAdapter().rows(HEADER + std::string(line)).at(0).second; }

// Turns the outcome into one string that a table can hold: empty when the row is accepted,
// otherwise the field, a colon and the message. Another type of exception is not caught here and
// fails the test.
std::string refusal_of(std::string_view line) {
  try {
    // The number 2 is what the first row under the header would have; no refusal text depends on
    // it.
    parse_current_state_row(row_of(line), 2);
    return "";
  } catch (const FinancialValidationError& error) {
    return error.field() + ": " + error.message();
  }
}

// Walks the rules for one row, with accepted rows placed beside refused ones to fix where each
// limit lies.
TEST(CurrentStateRow, Refusals) {
  struct Case {
    const char* line;
    const char* refusal;
  };
  // A contract covers 100 shares, so two calls need 200: the row with 150 is refused and the row
  // with exactly 200 passes. Zero shares and blank shares count alike as no shares, and without an
  // option such a row holds nothing. A basis of 0 without shares is accepted while 12 is refused,
  // and with shares it is the reverse: 0 is refused. The expiry may also be written as an ISO week
  // date, as in 2026-W34-5.
  const std::vector<Case> cases = {
      {"AAPL,150,100,0,call,195,1.25,2,2026-08-21,0",
       "contracts: Imported covered calls require enough shares in the same row."},
      {"AAPL,200,100,0,call,195,1.25,2,2026-08-21,0", ""},
      {"AAPL,100,100,0,put,195,1.25,1,2026-08-21,0",
       "option_type: Import a current short put without a share lot in the same row."},
      {"AAPL,0,,0,,,,,,", "row: Each row must contain shares, one open option, or both."},
      {"AAPL,,,,,,,,,", "row: Each row must contain shares, one open option, or both."},
      {"AAPL,0,12,0,put,100,1,1,2026-08-21,0", "raw_basis: Leave raw basis blank when no shares are imported."},
      {"AAPL,0,0,0,put,100,1,1,2026-08-21,0", ""},
      {"AAPL,0,,0,put,100,1,1,2026-W34-5,0", ""},
      {"AAPL,10,,0,,,,,,", "raw_basis: Shares require a raw average basis greater than zero."},
      {"AAPL,10,0,0,,,,,,", "raw_basis: Shares require a raw average basis greater than zero."},
      {"AAPL,1.5,10,0,,,,,,", "shares: Enter a whole number."},
      {"AAPL,-1,10,0,,,,,,", "shares: Enter a whole number zero or greater."},
      {"AAPL,10,10,-1,,,,,,", "share_fees: Negative values are not valid here."},
      {"AAPL,0,,0,straddle,100,1,1,2026-08-21,0", "option_type: Choose call, put, or leave blank."},
      {"AAPL,0,,0,put,,1,1,2026-08-21,0", "strike: Enter a finite numeric value."},
      {"AAPL,0,,0,put,0,1,1,2026-08-21,0", "option: Strike and opening premium must be greater than zero."},
      {"AAPL,0,,0,put,100,0,1,2026-08-21,0", "option: Strike and opening premium must be greater than zero."},
      {"AAPL,0,,0,put,100,1,0,2026-08-21,0", "contracts: Enter a whole number greater than zero."},
      {"AAPL,0,,0,put,100,1,1,21/08/2026,0", "expiry: Use a valid option expiry."},
      {"AAPL,0,,0,put,100,1,1,2026-08-21,x", "option_fees: Enter a finite numeric value."},
      {"9X,10,10,0,,,,,,", "ticker: Use 1–12 characters: a leading letter followed by letters, numbers, . or -."},
  };
  // The CSV line is printed with a failure, since the table gives its cases no names.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.line), c.refusal) << c.line;
}

// Shows what parsing normalises: the ticker is trimmed and put in capitals, the option type is
// lowered, and the blank option fees become "0".
TEST(CurrentStateRow, PositionAndItsJsonForm) {
  CurrentStatePosition position = parse_current_state_row(row_of(" msft ,200,185.505,1.5,Call,195,1.25,2,2026-08-21,"), 7);
  Json json = position.to_json();
  // Amounts are held as decimal text and counts as whole numbers, so 185.505 keeps its digits and
  // never passes through a double. The row number is the 7 given by the caller.
  EXPECT_EQ(json, (JsonObject{{"row_number", 7},
                              {"ticker", "MSFT"},
                              {"shares", 200},
                              {"raw_basis", "185.505"},
                              {"share_fees", "1.5"},
                              {"option", JsonObject{{"type", "call"},
                                                    {"strike", "195"},
                                                    {"premium", "1.25"},
                                                    {"contracts", 2},
                                                    {"expiry", "2026-08-21"},
                                                    {"opening_fees", "0"}}}}));
  // Reading the JSON back and writing it again must give the same value, because a staged position
  // is stored in this form between preview and confirmation.
  EXPECT_EQ(CurrentStatePosition::from_json(json).to_json(), json);
  // Without shares a blank basis is written as "0", so the member is present as decimal text in
  // either case.
  EXPECT_EQ(parse_current_state_row(row_of("MSFT,0,,,put,1,1,1,2026-08-21,0"), 2).to_json().at("raw_basis"), "0");
  // A staged object that lacks members raises InvalidValueError, not the FinancialValidationError
  // that a bad CSV cell raises.
  EXPECT_THROW(CurrentStatePosition::from_json(JsonObject{{"ticker", "X"}}), InvalidValueError);
}

// A staged position read back names the member it cannot read and what that
// member must be.
TEST(CurrentStateRow, StagedPositionRefusalsNameTheMember) {
  // The base that the cases below change one member at a time. Its null option is the form of a
  // position with shares only.
  const JsonObject good{{"row_number", 7}, {"ticker", "MSFT"}, {"shares", 200}, {"raw_basis", "185.505"},
                        {"share_fees", "1.5"}, {"option", nullptr}};
  struct Case {
    const char* name;
    const char* key;
    std::optional<Json> value;  // removed when nullopt
    std::string message;
  };
  // Types are checked strictly: 7.0 is refused although its value is whole, and 185.5 is refused
  // because a basis must be text. Members inside the option are named on their own, "type" and not
  // "option.type".
  const Case cases[] = {
      {"row number missing", "row_number", std::nullopt, "row_number must be a whole number."},
      {"row number a whole double", "row_number", Json(7.0), "row_number must be a whole number."},
      {"shares as text", "shares", Json("200"), "shares must be a whole number."},
      {"ticker missing", "ticker", std::nullopt, "ticker must be text."},
      {"ticker a number", "ticker", Json(1), "ticker must be text."},
      {"basis a number", "raw_basis", Json(185.5), "raw_basis must be decimal text."},
      {"fees null", "share_fees", Json(nullptr), "share_fees must be decimal text."},
      {"option a list", "option", Json(JsonArray{}), "option must be a map or null."},
      {"option type a number", "option",
       Json(JsonObject{{"type", 3}, {"strike", "195"}, {"premium", "1.25"}, {"contracts", 2},
                       {"expiry", "2026-08-21"}, {"opening_fees", "0"}}),
       "type must be text."},
      {"option contracts missing", "option",
       Json(JsonObject{{"type", "call"}, {"strike", "195"}, {"premium", "1.25"}, {"expiry", "2026-08-21"},
                       {"opening_fees", "0"}}),
       "contracts must be a whole number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new copy, so that no case inherits the change of the one before.
    JsonObject staged = good;
    if (c.value) staged[c.key] = *c.value;
    else staged.erase(c.key);
    try {
      (void)CurrentStatePosition::from_json(staged);
      // Reached only if the damaged position was read without an exception. It records a failure
      // and the loop goes on to the next case.
      ADD_FAILURE() << "read";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The unchanged base has to be readable, otherwise the refusals above would prove nothing about
  // the one member each case changes.
  EXPECT_EQ(CurrentStatePosition::from_json(good).to_json(), Json(good));
}

// Covers when an amount in another currency gets a hint and how the hint is worded. The amounts
// are not converted; the text asks the user to do it.
TEST(CurrentStateHints, ForeignCurrencies) {
  // Every column here leads to a different outcome: a normal amount, a zero, text that is no
  // number, mixed currencies, a column that gets no hints and one without a currency.
  const JsonObject prefilled{{"raw_basis", "1234"}, {"share_fees", "0.00"}, {"premium", "abc"},
                             {"option_fees", "2"},  {"strike", "5"},        {"ticker", "VOD"}};
  JsonObject hints = foreign_currency_hints(
      prefilled,
      JsonObject{{"raw_basis", "gbx"}, {"share_fees", "EUR"}, {"premium", "EUR"}, {"option_fees", "EUR/USD"},
                 {"strike", "EUR"}},
      "GBP");
  // The lower-case gbx is recognised. Since 100 pence make a pound and the display currency is
  // GBP, the message can add the worked amount: 1234 / 100 = 12.34.
  EXPECT_EQ(hints.at("raw_basis").at("message"),
            "The export gives the cost per share as 1234 GBX. GBX is pence: 1234 GBX is 12.34 GBP. quillmarrow "
            "shows every amount in GBP and converts nothing: enter the cost per share in GBP.");
  EXPECT_EQ(hints.at("raw_basis").at("currency"), "GBX");
  // The hint carries the amount as exported, in pence, not the 12.34 from the message.
  EXPECT_EQ(hints.at("raw_basis").at("amount"), "1234");
  EXPECT_FALSE(hints.contains("share_fees")) << "a zero amount needs no conversion";
  // An amount that is not a number still gets its hint and is quoted as it stands, because the
  // currency alone is reason enough to ask.
  EXPECT_EQ(hints.at("premium").at("message"),
            "The export gives the option premium per share as abc EUR. quillmarrow shows every amount in GBP and "
            "converts nothing: enter the option premium per share in GBP.");
  // A slash in the currency means the amount mixes several. No figure is quoted then, and the
  // codes are listed with commas.
  EXPECT_EQ(hints.at("option_fees").at("message"),
            "The export gives the option fees in more than one currency (EUR, USD). quillmarrow shows every amount "
            "in GBP and converts nothing: enter the option fees in GBP.");
  EXPECT_FALSE(hints.contains("strike")) << "only the four amount columns";

  // With USD as the display currency the message explains that GBX is pence but gives no pound
  // amount, which would not help a user who has to enter dollars.
  EXPECT_EQ(foreign_currency_hints({{"raw_basis", "1234.5"}}, {{"raw_basis", "GBX"}}, "USD")
                .at("raw_basis")
                .at("message"),
            "The export gives the cost per share as 1234.5 GBX. GBX is pence. quillmarrow shows every amount in USD "
            "and converts nothing: enter the cost per share in USD.");
  // The pence conversion is exact: 1234.5 GBX becomes 12.345 GBP and is not rounded to two places.
  const std::string exact(
      foreign_currency_hints({{"raw_basis", "1234.5"}}, {{"raw_basis", "GBX"}}, "GBP").at("raw_basis").at("message").as_string());
  EXPECT_NE(exact.find(" GBX is pence: 1234.5 GBX is 12.345 GBP. "), std::string::npos) << exact;
  // The currency is trimmed and its case ignored before it is compared, so " gbp " is the display
  // currency and needs no hint.
  EXPECT_TRUE(foreign_currency_hints({{"raw_basis", "10"}}, {{"raw_basis", " gbp "}}, "GBP").empty());
  // An empty amount gives nothing to convert, whatever its currency.
  EXPECT_TRUE(foreign_currency_hints({{"raw_basis", ""}}, {{"raw_basis", "EUR"}}, "GBP").empty());
}

// A broker reader stands in for the ones that turn exports into rows: it
// yields rows that ask for values.
class AskingReader : public ImportAdapter {
 public:
  explicit AskingReader(std::vector<ReaderRow> rows) : rows_(std::move(rows)) {}
  std::string name() const override { return "test-broker-v1"; }
  // Ignores the text and the enrichments and returns a copy of the same rows on every call. Two
  // previews with one reader can therefore differ only through the enrichments, the settings or
  // the records.
  std::vector<ReaderRow> rows(std::string_view, const JsonObject*) const override { return rows_; }

 private:
  std::vector<ReaderRow> rows_;
};

// Gives each test a sandbox of its own and a fixed clock, with helpers to preview a text, save its
// valid rows and list the outcomes.
class CurrentStatePreviewTest : public testing::SandboxTest {
 protected:
  // Noon UTC on 2026-03-02 is "today" for every test here. The expected expiry warning, the
  // opening time and the event date below follow from it.
  CurrentStatePreviewTest() : clock_(*parse_timestamp("2026-03-02T12:00:00Z")) {}

  // A file's preview, handed the test's clock.
  Json preview(std::string_view text, std::string_view source_name = DEFAULT_SOURCE_NAME,
               const ImportAdapter* adapter = nullptr, const JsonObject* enrichments = nullptr,
               const SetAsides& set_aside = {}) const {
    return preview_csv_import(text, source_name, adapter, enrichments, set_aside, env_);
  }

  // Writes the stage's valid rows as new records, as a confirmation does.
  void record_valid_rows(const Json& stage) {
    // Rows are saved one by one, each under its own locks. Every record gets the id import-1.
    for (const Json& row : stage.at("rows").get_array()) {
      // Other rows are left out, since a refused row has a null position that could not be built
      // into a record.
      if (row.at("status") != "valid") continue;
      Json record = build_imported_state(row.at("parsed"), "import-1", env_);
      const auto path = wheel::record_path(row.at("ticker"), env());
      // The state lock is taken before the lock on the record's file, and both are held while
      // save_unlocked writes. At the end of each pass they are released in reverse order.
      FileLock records = state_lock(data(), env_);
      FileLock lock = file_lock(path, env_);
      wheel::save_unlocked(record, path, env_);
    }
  }

  // Joins status and message into one string per row, in stage order, so one comparison covers
  // both and also the number of rows.
  static std::vector<std::string> statuses(const Json& stage) {
    std::vector<std::string> out;
    for (const Json& row : stage.at("rows").get_array()) {
      out.push_back(std::string(row.at("status").get_string()) + ": " + std::string(row.at("message").get_string()));
    }
    return out;
  }

  // env_ keeps the address of this clock, so it is declared first: members are built in order of
  // declaration and destroyed in reverse, and the clock outlives the environment that points to
  // it.
  ManualClock clock_;
  Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(CurrentStatePreviewTest, AnOptionThatExpiredBeforeTodayIsReadyOnlyIfMeant) {
  // Today is 2026-03-02: an expiry the day before asks to be meant; today's
  // own expiry and shares without an option do not.
  const Json stage = preview(HEADER +
                                 "MSFT,0,0,0,put,400,3.50,1,2026-03-01,0\n"
                                 "AAPL,100,185.50,0,call,195,1.25,1,2026-03-02,0\n"
                                 "NVDA,10,100,0,,,,,,\n",
                             "positions.csv");
  // The warning is added to the message and leaves the status at valid, so the row with the past
  // expiry can still be confirmed. It is also counted as valid in the summary.
  EXPECT_EQ(statuses(stage),
            (std::vector<std::string>{"valid: Ready to import after confirmation. The option's expiry 2026-03-01 is in "
                                      "the past: confirm the import only if you mean it.",
                                      "valid: Ready to import after confirmation.",
                                      "valid: Ready to import after confirmation."}));
  // The four counters are present even at zero. No set_aside member appears, as nothing was set
  // aside.
  EXPECT_EQ(stage.at("summary"), (JsonObject{{"valid", 3}, {"duplicate", 0}, {"invalid", 0}, {"needs_input", 0}}));
}

// Previews a file, saves it, then previews it twice more: unchanged, where the rows must be seen
// as duplicates, and with one value altered per ticker, where they must be refused.
TEST_F(CurrentStatePreviewTest, PreviewedAgainAfterRecordingMatches) {
  // The last row repeats AAPL in lower case with other values, to show that tickers are compared
  // without regard to case and that the first row wins.
  const std::string text = HEADER +
                           "AAPL,100,185.50,4.95,call,195,1.25,1,2026-08-21,0.65\n"
                           "MSFT,0,0,0,put,400,3.50,1,2026-08-21,0\n"
                           "NVDA,10,100,0,,,,,,\n"
                           "aapl,300,1,0,,,,,,\n";
  Json first = preview(text, "positions.csv");
  EXPECT_EQ(first.at("mode"), "current_state");
  EXPECT_EQ(first.at("adapter"), "quillmarrow-current-state-v1");
  // A current-state stage does not have this member, which belongs to imports that add events to
  // existing records.
  EXPECT_FALSE(first.as_object().contains("appends_to"));
  EXPECT_EQ(statuses(first), (std::vector<std::string>{"valid: Ready to import after confirmation.",
                                                       "valid: Ready to import after confirmation.",
                                                       "valid: Ready to import after confirmation.",
                                                       "duplicate: The same ticker already appeared in this import."}));
  EXPECT_EQ(first.at("rows").at(3).at("parsed").at("shares"), 300) << "a same-ticker row keeps its position";
  EXPECT_EQ(first.at("summary"), (JsonObject{{"valid", 3}, {"duplicate", 1}, {"invalid", 0}, {"needs_input", 0}}));
  // Puts three records on disk; the duplicate AAPL row is not among them. The previews that follow
  // are compared with these.
  record_valid_rows(first);

  // The row with share fees matches the record its own confirmation made:
  // its cost is compared as the record keeps it, fees included.
  Json again = preview(text, "positions.csv");
  EXPECT_EQ(statuses(again),
            (std::vector<std::string>{"duplicate: This row already matches the current quillmarrow record.",
                                      "duplicate: This row already matches the current quillmarrow record.",
                                      "duplicate: This row already matches the current quillmarrow record.",
                                      "duplicate: The same ticker already appeared in this import."}));

  // Anything else differs.
  Json changed = preview(HEADER +
                                    "AAPL,100,185.50,0,call,195,1.25,1,2026-08-21,0.65\n"
                                    "MSFT,0,0,0,put,400,3.50,1,2026-09-18,0\n"
                                    "NVDA,11,100,0,,,,,,\n");
  // Each ticker differs in one value. AAPL loses its share fees, so its cost is 18550 against the
  // recorded 18554.95; MSFT has a later expiry; NVDA has 11 shares instead of 10.
  for (const std::string& status : statuses(changed)) {
    EXPECT_EQ(status,
              "invalid: This ticker already has different current state. Correct it or archive it before importing.");
  }
}

TEST_F(CurrentStatePreviewTest, ArchivedRecordIsNotImportable) {
  // Nothing was recorded for TSLA before, so the archived record exists through this call alone.
  wheel::archive("TSLA", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env_);
  Json stage = preview(HEADER + "TSLA,0,,0,put,100,1,1,2026-08-21,0\n");
  const JsonObject& row = stage.at("rows").at(0).get_object();
  // The row itself is well formed; only the archived record makes it invalid, and the field points
  // to the ticker.
  EXPECT_EQ(row.at("status"), "invalid");
  EXPECT_EQ(row.at("field"), "ticker");
  EXPECT_EQ(row.at("message"),
            "TSLA is archived in your records, and an import never replaces an archived record. Bring it back in "
            "Positions and record it there, or leave this row out.");
  EXPECT_EQ(stage.at("summary").at("valid"), 0);
}

TEST_F(CurrentStatePreviewTest, RefusedRowKeepsItsTickerCell) {
  Json stage = preview(HEADER + " aapl ,150,100,0,call,195,1.25,2,2026-08-21,0\n,1,1,0,,,,,,\n");
  // The parser refused this row, yet the ticker cell is still shown, trimmed and in capitals, so
  // that the user can find the row. Its number is 2 because the header is row 1, and no half-read
  // position is kept.
  EXPECT_EQ(stage.at("rows").at(0),
            (JsonObject{{"row_number", 2}, {"ticker", "AAPL"}, {"status", "invalid"},
                        {"message", "Imported covered calls require enough shares in the same row."},
                        {"field", "contracts"}, {"parsed", nullptr}}));
  // A blank ticker cell is staged as null and not as empty text.
  EXPECT_EQ(stage.at("rows").at(1).at("ticker"), nullptr);
}

// Follows broker rows that lack values through two previews: the first asks for them, the second
// supplies them by row number.
TEST_F(CurrentStatePreviewTest, BrokerRowsAskUntilEnrichmentsSupplyTheValues) {
  // The currency is saved in lower case, and the messages below show it as GBP.
  SettingsUpdate update;
  update.currency = "gbp";
  update_settings(update, env_);
  JsonObject prefilled{{"ticker", "VOD"},  {"shares", "100"}, {"raw_basis", "1234"}, {"share_fees", ""},
                       {"option_type", ""}, {"strike", ""},   {"premium", ""},       {"contracts", ""},
                       {"expiry", ""},      {"option_fees", "0"}};
  JsonObject asking = prefilled;
  // An asking row carries its cells twice: on the top level, where they are parsed, and under this
  // key, as the values to offer in the form.
  asking[PREFILLED_KEY] = prefilled;
  asking[MISSING_FIELDS_KEY] = JsonArray{"share_fees"};
  // Padding round the message shows that it is trimmed before it is joined to the row's text. The
  // ticker hint has to disappear, since the ticker is not missing.
  asking[HINTS_KEY] = JsonObject{{"share_fees", JsonObject{{"message", " The export does not give fees. "}}},
                                 {"ticker", JsonObject{{"message", "unused"}}}};
  // This turns raw_basis into a missing field although its cell holds 1234, because that amount is
  // in pence and not in the display currency.
  asking[CURRENCY_KEY] = JsonObject{{"raw_basis", "GBX"}};
  asking[ISIN_KEY] = " GB00BH4HKS39 ";
  // The second row has its values filled in and none of the reserved keys, so it is validated
  // directly and asks for nothing.
  JsonObject complete = prefilled;
  complete["ticker"] = "BP";
  complete["raw_basis"] = "4.5";
  complete["share_fees"] = "0";
  // The numbers 5 and 6 are not positions in the list. They show that enrichments are matched by
  // row number.
  const AskingReader reader({{5, asking}, {6, complete}});

  Json stage = preview("any export text", "export.csv", &reader);
  const JsonObject& row = stage.at("rows").at(0).get_object();
  EXPECT_EQ(row.at("status"), "needs_input");
  EXPECT_EQ(row.at("ticker"), "VOD");
  EXPECT_EQ(row.at("isin"), "GB00BH4HKS39");
  // The reader's own missing fields come first, and those added because of a currency follow.
  EXPECT_EQ(row.at("missing_fields"), (JsonArray{"share_fees", "raw_basis"}));
  EXPECT_EQ(row.at("message"),
            "Broker data needs the missing values before it can be staged. The export does not give fees. The "
            "export gives the cost per share as 1234 GBX. GBX is pence: 1234 GBX is 12.34 GBP. quillmarrow shows "
            "every amount in GBP and converts nothing: enter the cost per share in GBP.");
  EXPECT_EQ(row.at("prefilled").at("raw_basis"), "") << "the foreign amount is cleared";
  EXPECT_EQ(row.at("hints").as_object().size(), 2u) << "only hints of the fields still missing";
  EXPECT_EQ(stage.at("rows").at(1).at("status"), "valid");
  EXPECT_EQ(stage.at("adapter"), "test-broker-v1");

  // Three uses of an enrichment: answering an asking row, replacing a cell that was already
  // complete, and naming a row 9 that does not exist.
  const JsonObject enrichments{{"5", JsonObject{{"raw_basis", "12.34"}, {"share_fees", "1"}}},
                               {"6", JsonObject{{"raw_basis", "5"}}},
                               {"9", JsonObject{{"ticker", "NOPE"}}}};
  Json enriched = preview("any export text", "export.csv", &reader, &enrichments);
  // Once the user has typed 12.34 the currency question for that cell is settled, and the amount
  // is taken as GBP.
  EXPECT_EQ(enriched.at("rows").at(0).at("status"), "valid");
  EXPECT_EQ(enriched.at("rows").at(0).at("parsed").at("raw_basis"), "12.34");
  EXPECT_EQ(enriched.at("rows").at(1).at("parsed").at("raw_basis"), "5") << "an enrichment overrides a cell";
  // The enrichment for row 9 adds no row.
  EXPECT_EQ(enriched.at("rows").as_array().size(), 2u);
  // The enrichments are kept in the stage as given, including the entry that matched nothing.
  EXPECT_EQ(enriched.at("enrichments"), enrichments);
  // The same text with other enrichments needs another checksum, otherwise two different stages
  // would look like one.
  EXPECT_NE(enriched.at("checksum"), stage.at("checksum"));
}

TEST_F(CurrentStatePreviewTest, ImportedRecords) {
  // The row has share fees of 5 but no shares, to show what becomes of a fee without a lot.
  CurrentStatePosition put = parse_current_state_row(row_of("MSFT,0,,5,put,400,3.505,2,2026-08-21,1.30"), 3);
  Json record = build_imported_state(put, "import-7", env_);
  const wheel::WheelRecordView view(record);
  EXPECT_EQ(view.state(), "short_put");
  EXPECT_TRUE(view.share_lots().empty());
  // Only the option fee of 1.30 counts; with the 5 it would be 6.3.
  EXPECT_EQ(view.fees_paid().to_string(), "1.3") << "share fees without shares are not recorded";
  // Premium per share times 100 shares times contracts: 3.505 x 100 x 2 = 701.00.
  EXPECT_EQ(view.gross_premium_collected(), Decimal::parse("701.00"));
  EXPECT_EQ(record.at("accounts"), (JsonArray{JsonObject{
                                       {"id", "default"}, {"name", "default"}, {"broker", nullptr}, {"external_id", nullptr}}}));
  const JsonObject& leg = record.at("open_options").at(0).get_object();
  EXPECT_EQ(leg.at("import_id"), "import-7");
  EXPECT_EQ(leg.at("provenance"), (JsonObject{{"source", "csv-import"}, {"import_id", "import-7"}}));
  EXPECT_EQ(leg.at("contracts"), 2);
  // The file gives no opening time, so the leg takes the moment of the import from the clock.
  EXPECT_EQ(leg.at("opened_at"), "2026-03-02T12:00:00+00:00");
  ASSERT_EQ(view.events().size(), 1u);
  const JsonObject& event = view.events().at(0).get_object();
  EXPECT_EQ(event.at("event"), "import_current_state");
  EXPECT_EQ(event.at("mutation_id"), "import-7");
  EXPECT_EQ(event.at("date"), "2026-03-02");
  EXPECT_EQ(event.at("details").at("scope"), "current_state_only");
  // The event stores the option exactly as the position writes it, so the two JSON forms have to
  // stay the same.
  EXPECT_EQ(event.at("details").at("open_option"), put.to_json().at("option"));
  EXPECT_TRUE(matches_existing(put, record));

  CurrentStatePosition shares = parse_current_state_row(row_of("AAPL,100,185.505,4.95,,,,,,"), 2);
  Json held = build_imported_state(shares, "import-8", env_);
  const wheel::WheelRecordView held_view(held);
  EXPECT_EQ(held_view.state(), "holding_shares");
  // 100 x 185.505 = 18550.50, and the fees of 4.95 make it 18555.45. Share fees are part of the
  // cost.
  EXPECT_EQ(held_view.share_cost_total().to_string(), "18555.45");
  const JsonObject& lot = held.at("share_lots").at(0).get_object();
  EXPECT_EQ(lot.at("quantity"), 100);
  EXPECT_EQ(lot.at("provenance"), (JsonObject{{"source", "csv-import"}, {"import_id", "import-8"}}));
  EXPECT_EQ(held.at("current_cycle").at("capital_basis"), "18555.45");
  EXPECT_TRUE(matches_existing(shares, held));
  // A short put does not match a record that holds shares only.
  EXPECT_FALSE(matches_existing(put, held));
  // A record that makes no sense gives false and no exception, so the comparison can be used on
  // whatever was loaded.
  EXPECT_FALSE(matches_existing(shares, Json(JsonObject{{"shares", "many"}}))) << "unreadable holds nothing";
}

// Shows that a row with missing values is compared with the records before any question is put,
// and that a bad answer does not lose the question.
TEST_F(CurrentStatePreviewTest, RowsThatAskMeetTheRecordsFirstAndARefusedValueStaysAsked) {
  record_valid_rows(preview(HEADER +
                                       "AAPL,100,185.50,1,call,195,1.25,1,2026-08-21,0.65\n"
                                       "MSFT,11,400,0,,,,,,\n"));
  // A statement read again: its rows lack the fees, which the records hold.
  auto asking = [](std::string ticker, std::string shares, std::string basis, bool call) {
    JsonObject prefilled{{"ticker", ticker},  {"shares", shares},   {"raw_basis", basis},
                         {"share_fees", ""},  {"option_type", ""},  {"strike", ""},
                         {"premium", ""},     {"contracts", ""},    {"expiry", ""},
                         {"option_fees", ""}};
    if (call) {
      prefilled["option_type"] = "call";
      prefilled["strike"] = "195";
      prefilled["premium"] = "1.25";
      prefilled["contracts"] = "1";
      prefilled["expiry"] = "2026-08-21";
    }
    // The cells are copied to the top level first and the reserved keys added after, so the copy
    // under PREFILLED_KEY holds plain cells only.
    JsonObject row = prefilled;
    row[PREFILLED_KEY] = prefilled;
    // Option fees are asked for only when the row has an option; a row of shares lacks just the
    // share fees.
    row[MISSING_FIELDS_KEY] = call ? JsonArray{"share_fees", "option_fees"} : JsonArray{"share_fees"};
    row[HINTS_KEY] = JsonObject{{"share_fees", JsonObject{{"message", "The statement gives no commissions."}}}};
    return row;
  };
  // One row for each outcome: AAPL agrees with its record in all it states, MSFT has 10 shares
  // where the record has 11, and NVDA has no record.
  const AskingReader reader({{2, asking("AAPL", "100", "185.5", true)},
                             {3, asking("MSFT", "10", "400", false)},
                             {4, asking("NVDA", "10", "100", false)}});
  Json stage = preview("statement", "statement.csv", &reader);
  // For AAPL the missing fees do not prevent a match, and 185.5 equals the recorded 185.50. Only
  // NVDA, which no record can settle, is left to ask.
  EXPECT_EQ(statuses(stage),
            (std::vector<std::string>{
                "duplicate: This row already matches the current quillmarrow record.",
                "invalid: This ticker already has different current state. Correct it or archive it before importing.",
                "needs_input: Broker data needs the missing values before it can be staged. The statement gives no "
                "commissions."}));
  EXPECT_EQ(stage.at("rows").at(0).at("parsed").at("shares"), 100);

  // A refused value keeps the row's questions, with the value as typed.
  struct Case {
    std::string fee, message;
  };
  // The first value is not a number. The second is one, with 29 digits, but exceeds the limit of
  // 1000000000.
  for (const auto& c : std::vector<Case>{{"abc", "Enter a finite numeric value."},
                                         {"12345678901234567890123456789", "Enter a value no greater than 1000000000."}}) {
    const JsonObject enrichments{{"4", JsonObject{{"share_fees", c.fee}}}};
    Json refused = preview("statement", "statement.csv", &reader, &enrichments);
    // Index 2 is the row numbered 4, the one the enrichment names.
    const JsonObject& row = refused.at("rows").at(2).get_object();
    // The status becomes invalid instead of needs_input, but the missing fields and hints stay, so
    // the form can be shown again with the typed text in it.
    EXPECT_EQ(row.at("status"), "invalid") << c.fee;
    EXPECT_EQ(row.at("field"), "share_fees") << c.fee;
    EXPECT_EQ(row.at("message"), Json(c.message)) << c.fee;
    EXPECT_EQ(row.at("missing_fields"), (JsonArray{"share_fees"})) << c.fee;
    EXPECT_EQ(row.at("prefilled").at("share_fees"), Json(c.fee)) << c.fee;
    EXPECT_EQ(row.at("hints").at("share_fees").at("message"), "The statement gives no commissions.") << c.fee;
  }
}

}  // namespace
}  // namespace marrowkit::imports
