// How far an import may grow a record, over real record files in a sandbox:
// the measure against the file the placement writes, the confirmation's
// refusal before anything is written, the preview's rows and a fetch that
// leaves the rest for the next one.

#include "marrowkit/imports/record_size.h"

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/record.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {
namespace {

using testing::list_dir;
using testing::refusal;

constexpr std::string_view kHeader =
    "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,"
    "expiry,multiplier,option_ref,leg_group_id\n";

std::string day_of(int day) {
  return std::string("2026-") + (day > 31 ? "02-" : "01-") + ((day > 31 ? day - 31 : day) < 10 ? "0" : "") +
         std::to_string(day > 31 ? day - 31 : day);
}

std::string fill_rows(std::string_view ticker, int count, int first_day = 1) {
  std::string rows;
  for (int i = 0; i < count; ++i)
    rows += std::string(ticker) + "-" + std::to_string(first_day + i) + ",acct-1,IBKR," + std::string(ticker) +
            ",buy_shares," + day_of(first_day + i) + ",1,50,1,,,,1,,\n";
  return rows;
}

// 1 MiB for an import: 128 KiB for all its records, 64 KiB for one.
constexpr std::uint64_t kTogether = std::uint64_t{1} << 17;
constexpr std::uint64_t kSmall = kTogether / 2;

class RecordSizeTest : public testing::SandboxTest {
 protected:
  static std::string id(const Json& stage) { return std::string(stage.at("stage_id").as_string()); }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& name : list_dir(data()))
      if (name.starts_with("wheel_") || name.find(".import-") != std::string::npos) out.push_back(name);
    return out;
  }
  std::size_t audits() const { return app::read_decision_store(env()).at("import_audits").as_array().size(); }
  // The stage's rows of one status.
  static std::vector<const JsonObject*> rows_with(const Json& stage, std::string_view status) {
    std::vector<const JsonObject*> out;
    for (const Json& row : stage.at("rows").as_array())
      if (row.at("status") == Json(status)) out.push_back(&row.as_object());
    return out;
  }
};

TEST(RecordGrowth, NeverFallsShortOfTheFileThePlacementWrites) {
  // Lots, a covered call opened and bought back: the measure stays above
  // the file, by little.
  Json record = wheel::new_record("AAPL");
  RecordGrowth growth(0, record);
  auto row = [](std::string id, std::string type, std::string day) {
    wheel::ImportedHistoryEvent event;
    event.event_id = id;
    event.account_id = "acct-1";
    event.broker = "IBKR";
    event.event_type = type;
    event.event_date = day;
    event.quantity = type == "buy_shares" ? 100 : 1;
    event.price = "2.5";
    event.fees = "1";
    event.multiplier = type == "buy_shares" ? 1 : 100;
    event.source_name = "history.csv";
    if (type != "buy_shares") {
      event.strike = "60";
      event.expiry = "2026-08-21";
      event.option_ref = "ref-" + id;
    }
    return event;
  };
  for (int i = 0; i < 30; ++i) {
    const std::string day = day_of(i + 1);
    wheel::apply_imported_history_event(record, row("b" + std::to_string(i), "buy_shares", day), std::string(36, '1'), platform::system_env());
    growth.count_new_events(record);
    if (i % 3 == 0) {
      wheel::apply_imported_history_event(record, row("c" + std::to_string(i), "sell_call", day), std::string(36, '1'), platform::system_env());
      auto closing = row("c" + std::to_string(i), "buy_to_close", day);
      closing.event_id = "x" + std::to_string(i);
      wheel::apply_imported_history_event(record, closing, std::string(36, '1'), platform::system_env());
      growth.count_new_events(record);
    }
  }
  wheel::ledger_before_save(record, platform::system_env());
  const std::uint64_t file = store_text(record).size();
  EXPECT_GE(growth.bytes(), file);
  EXPECT_LE(growth.bytes(), file + file / 20);
}

TEST_F(RecordSizeTest, AConfirmationPastTheLimitsIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      // One record of 40 lots passes 64 KiB by itself.
      {"one record", fill_rows("AAPL", 40), record_too_large_message("AAPL", kSmall)},
      // Three of 6 lots (about 48 KiB each) stay within it each, not within
      // 128 KiB together.
      {"together", fill_rows("AAPL", 6) + fill_rows("KO", 6, 7) + fill_rows("MSFT", 6, 13),
       import_memory_message("MSFT", kTogether)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Previewed where the limits are wide, confirmed where they are not.
    const Json stage = preview_csv_import(std::string(kHeader) + c.rows, "history.csv", nullptr, nullptr, {}, env());
    ASSERT_TRUE(rows_with(stage, "invalid").empty());
    testing::ScopedEnv narrow(std::string(IMPORT_MEMORY_ENV), "1");
    EXPECT_EQ(refusal([&] { confirm_csv_import(id(stage), "key-" + c.name, env()); }),
              (std::pair<std::string, std::string>{"import", c.message}));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(audits(), 0u);
  }
}

TEST_F(RecordSizeTest, ThePreviewMarksTheRowsFromWhichARecordWouldPassAndConfirmRefusesThem) {
  testing::ScopedEnv narrow(std::string(IMPORT_MEMORY_ENV), "1");
  const Json stage = preview_csv_import(std::string(kHeader) + fill_rows("AAPL", 40) + fill_rows("KO", 2, 41), imports::DEFAULT_SOURCE_NAME, nullptr, nullptr, {}, env());
  const auto invalid = rows_with(stage, "invalid");
  const auto valid = rows_with(stage, "valid");
  ASSERT_FALSE(invalid.empty());
  ASSERT_EQ(invalid.size() + valid.size(), 42u);
  for (const JsonObject* row : invalid) {
    EXPECT_EQ(row->at("ticker"), Json("AAPL"));
    EXPECT_EQ(row->at("field"), Json("import"));
    EXPECT_EQ(row->at("message"), Json(record_too_large_row_message("AAPL", kSmall)));
    EXPECT_EQ(row->at("event_type"), Json("buy_shares"));
  }
  // The first rows fit; the marked ones are the last of AAPL's; KO's stay.
  EXPECT_EQ(invalid.front()->at("row_number").as_int64(), static_cast<std::int64_t>(valid.size()));
  EXPECT_EQ(valid.back()->at("ticker"), Json("KO"));
  EXPECT_EQ(stage.at("summary").at("invalid"), Json(static_cast<std::int64_t>(invalid.size())));
  EXPECT_EQ(stage.at("summary").at("valid"), Json(static_cast<std::int64_t>(valid.size())));
  EXPECT_EQ(refusal([&] { confirm_csv_import(id(stage), "key", env()); }).second, BLOCKED_HISTORY);
  EXPECT_TRUE(records().empty());
}

TEST_F(RecordSizeTest, RowsAnOriginRehearsedAreSizedByItsMeasuresAndStagedAsItReadThem) {
  testing::ScopedEnv narrow(std::string(IMPORT_MEMORY_ENV), "1");
  const std::vector<std::string> columns(HISTORY_COLUMNS.begin(), HISTORY_COLUMNS.end());
  struct Case {
    std::string name;
    std::uint64_t measure;  // what the origin's rehearsal says each row added
    std::vector<std::string> statuses;
  };
  // A one-share fill adds about 1 KiB when replayed; the measure handed in
  // is what counts.
  const std::vector<Case> cases = {
      {"within", 1000, {"valid", "valid"}},
      {"past the record's limit", kSmall / 2 + 1, {"valid", "invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRows held{.columns = columns, .rows = {}};
    for (int day = 1; day <= 2; ++day) {
      std::vector<std::string> cells = {"AAPL-" + std::to_string(day), "acct-1", "IBKR", "AAPL", "buy_shares",
                                        day_of(day), "1", "50", "1", "", "", "", "1", "", ""};
      JsonObject row;
      for (std::size_t i = 0; i < columns.size(); ++i) row[columns[i]] = cells[i];
      Json parsed = parse_history_row(row, 0);
      parsed.as_object()["broker"] = "as rehearsed";  // the cells are not read again
      held.rows.push_back(std::move(cells));
      held.rehearsed.push_back({std::move(parsed), c.measure});
    }
    const Json stage = preview_import({.content = held, .origin = "rehearsed", .source_name = "rehearsed.csv"}, env());
    std::vector<std::string> statuses;
    for (const Json& row : stage.at("rows").as_array()) statuses.emplace_back(row.at("status").as_string());
    EXPECT_EQ(statuses, c.statuses);
    const JsonObject& first = stage.at("rows").at(0).as_object();
    EXPECT_EQ(first.at("parsed").at("broker"), Json("as rehearsed"));
    EXPECT_EQ(first.at("parsed").at("row_number"), Json(2));
    if (c.statuses.back() == "invalid") {
      EXPECT_EQ(stage.at("rows").at(1).at("message"), Json(record_too_large_row_message("AAPL", kSmall)));
    }
  }
}

TEST_F(RecordSizeTest, AFetchStagesWhatOneConfirmationCanPlaceAndShowsWhyWhenNothingMoreFits) {
  testing::ScopedEnv narrow(std::string(IMPORT_MEMORY_ENV), "1");
  auto fetch = [&](int from) {
    HeldRows held;
    for (auto column : {"event_id", "account_id", "broker", "ticker", "event_type", "event_date", "quantity",
                        "price", "fees", "option_type", "strike", "expiry", "multiplier", "option_ref",
                        "leg_group_id"})
      held.columns.emplace_back(column);
    for (int day = from; day <= 40; ++day)
      held.rows.push_back({"AAPL-" + std::to_string(day), "acct-1", "IBKR", "AAPL", "buy_shares", day_of(day), "1",
                           "50", "1", "", "", "", "1", "", ""});
    held.rows.push_back({"KO-1", "acct-1", "IBKR", "KO", "buy_shares", day_of(40), "1", "50", "1", "", "", "", "1",
                         "", ""});
    std::optional<std::string> resume;
    Json stage = preview_import({.content = held,
                                 .origin = "x-fetch",
                                 .source_name = "x-fetch.csv",
                                 .leave_over = true,
                                 .left_over = [&](JsonObject&, const LeftOver& left) { resume = left.first_day; }}, env());
    return std::pair{stage, resume};
  };
  const auto [first, resume] = fetch(1);
  const auto staged = rows_with(first, "valid");
  ASSERT_TRUE(rows_with(first, "invalid").empty());
  ASSERT_LT(staged.size(), 41u);
  const int placed = static_cast<int>(staged.size()) - 1;  // KO's row is staged too
  EXPECT_EQ(resume, day_of(placed + 1));
  EXPECT_EQ(first.at("notices"), Json(JsonArray{Json(left_for_next_fetch_notice("AAPL", 40 - placed))}));
  // It is confirmed whole; its record is within what can be opened again.
  confirm_csv_import(id(first), "first", env());
  EXPECT_LE(std::filesystem::file_size(data() / "wheel_AAPL.json"), kSmall);

  // The next fetch starts on the first day left out; AAPL's record is full
  // now, so its rows stay, refused, to be recorded otherwise and set aside.
  const auto [second, again] = fetch(placed + 1);
  EXPECT_FALSE(again);
  const auto refused = rows_with(second, "invalid");
  ASSERT_EQ(refused.size(), static_cast<std::size_t>(40 - placed));
  EXPECT_EQ(refused.front()->at("message"), Json(record_too_large_row_message("AAPL", kSmall)));
  EXPECT_EQ(refused.front()->at("event_id"), Json("AAPL-" + std::to_string(placed + 1)));
}

}  // namespace
}  // namespace marrowkit::imports
