// The review of waiting phone entries against real wheel records in a
// sandbox: each hold, the choices, the adding order, and the confirmation
// origin's steps through the real import confirmation.
#include "marrowkit/phone/capture_review.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace storage; }

namespace marrowkit::phone {
namespace {

// ISO date of the local day `offset` days from today, negative for the past: on 10 March, day(-3)
// is 7 March. The sum goes through sys_days, so it carries over month and year ends. Tests date
// their entries relative to the real clock, so that their order against desk records stays the
// same whenever they run.
std::string day(int offset) {
  const platform::Date today = app::local_today(platform::system_clock());
  return platform::iso_date(platform::Date(std::chrono::sys_days(today) + std::chrono::days(offset)));
}

// Each test sends entries to the sandbox's inbox as a phone would, then reads them back through
// the review or a preview, against wheel records made with the desk's own calls. Tests that
// confirm a stage pass origin_ to the import confirmation, which runs the phone steps.
class CaptureReviewTest : public testing::SandboxTest {
 protected:
  // A stage file's bytes with its id written as "<stage>".
  std::string stage_bytes(std::string_view stage_id) {
    // The stage's id is masked because two previews of the same rows still get different ids; with
    // it hidden, their files can be compared byte for byte.
    return testing::read_file_masking(imports::stage_path(stage_id, env()), stage_id, "<stage>");
  }
  // The origin is built with an empty switch check, so confirmations through it do not exercise
  // the service's switched-off refusal. The feature itself is turned on in the sandbox's settings
  // before any test body runs.
  CaptureReviewTest() : origin_(capture_import_origin({})) {
    app::SettingsUpdate update;
    update.features = JsonObject{{"mobile_link", true}};
    (void)app::update_settings(update, env());
  }

  // Puts entries in the inbox as a phone would send them.
  void send(const std::vector<JsonObject>& entries) {
    JsonArray list;
    for (const auto& entry : entries) list.push_back(entry);
    const ReceiveResult result = receive(list, "p00000000000000a1", "Phone", app::local_today(platform::system_clock()),
                                            platform::system_clock().now(), env());
    // A count that differs means the inbox did not take every entry, and the printed result shows
    // its answer. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(result.received.size(), entries.size()) << result.to_json();
  }

  // One entry in the phone's form, with numbers as text. The ticker is AAPL; a test wanting
  // another overwrites the member afterwards. Entries share one creation time unless `created` is
  // given, so a test about typing order has to pass its own.
  static JsonObject entry(std::string id, std::string kind, std::string date, std::string quantity = "1",
                          std::string price = "1.5", std::string strike = "", std::string expiry = "",
                          std::string created = "2026-01-01T10:00:00Z") {
    // The option type follows from the kind. A closing or expiry with a strike is taken as a put,
    // so a test closing a call would have to overwrite optionType. Share entries keep the type
    // empty, which becomes null below.
    std::string type;
    if (kind == "sell_put" || kind == "assigned") type = "put";
    if (kind == "sell_call" || kind == "called_away") type = "call";
    if ((kind == "buy_to_close" || kind == "expired") && !strike.empty()) type = "put";
    // Expiries, assignments and calls away carry a null price whatever the caller passes: the "0"
    // given for an expiry in a later test is dropped here. An empty strike or expiry also turns
    // into null rather than empty text.
    return JsonObject{{"id", id},       {"createdAt", created}, {"eventType", kind},     {"ticker", "AAPL"},
                      {"date", date},   {"quantity", quantity},
                      {"price", kind == "expired" || kind == "assigned" || kind == "called_away" ? Json(nullptr) : Json(price)},        {"fees", "0"},
                      {"optionType", type.empty() ? Json(nullptr) : Json(type)},         {"strike", strike.empty() ? Json(nullptr) : Json(strike)},
                      {"expiry", expiry.empty() ? Json(nullptr) : Json(expiry)},         {"note", ""}};
  }

  // Finds a review by capture id, so that a test need not rely on positions. The pointer leads
  // into the caller's vector and holds only while that vector lives; null means the id has no
  // review.
  static const JsonObject* review_of(const std::vector<Json>& reviews, std::string_view id) {
    for (const Json& review : reviews)
      if (review.at("capture_id") == Json(id)) return &review.as_object();
    return nullptr;
  }

  std::shared_ptr<const imports::ImportOrigin> origin_;
};

TEST_F(CaptureReviewTest, HoldsAndOrderOfOneTicker) {
  const std::string far = "2030-01-18";
  send({// A closing of a leg that nothing opens: held, and the later sale waits behind it.
        entry("n0000000000000001", "buy_to_close", day(-3), "1", "0.5", "150", far),
        entry("n0000000000000002", "sell_put", day(-2), "1", "2", "150", far)});
  // No choices, no chosen ids, no given date and no ready listing: every waiting entry is reviewed
  // as of today, from a fresh reading of the inbox.
  std::vector<Json> reviews = review_waiting({}, std::nullopt, std::nullopt, nullptr, env());
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].at("code"), Json("no_matching_leg"));
  EXPECT_EQ(reviews[0].at("message"),
            Json("No open AAPL put at 150 expiring 18 Jan 2030 is in your records or in these entries. Record it in "
                 "Positions if it belongs, or set this aside."));
  // The sale would be fine by itself; it is held only because an earlier entry of its ticker is.
  EXPECT_EQ(reviews[1].at("code"), Json("chain"));
  // The sentence must name the day of the entry being waited for, without a leading zero. For
  // 2026-03-07, substr(8) gives "07", stoi makes it 7, and the text looked for is "(7 ".
  EXPECT_NE(reviews[1].at("message").as_string().find("(" + std::to_string(std::stoi(day(-3).substr(8))) + " "),
            std::string::npos);

  // Set the first aside: a closing typed before the sale it closes, same day, comes after it.
  (void)set_aside("n0000000000000001", "not_needed", platform::system_clock().now(), env());
  // Created at 09:00 against the sale's 10:00 on the same date, so ordering by creation time alone
  // would put the closing first and leave it without a leg.
  send({entry("n0000000000000003", "buy_to_close", day(-2), "1", "0.5", "150", far, "2026-01-01T09:00:00Z")});
  reviews = review_waiting({}, std::nullopt, std::nullopt, nullptr, env());
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].at("capture_id"), Json("n0000000000000002"));
  EXPECT_EQ(reviews[1].at("status"), Json("ready")) << reviews[1];
  // The leg is not in any record yet. Its option id is already known because the sale's row will
  // be recorded under "phone-" and its capture id, so the closing row can refer to it before
  // either is imported.
  EXPECT_EQ(reviews[1].at("closes").at("option_id"), Json("phone-n0000000000000002"));
  EXPECT_EQ(reviews[1].at("closes").at("how"), Json("in_these_entries"));
  EXPECT_EQ(reviews[1].at("row").at("option_ref"), Json("phone-n0000000000000002"));
  EXPECT_EQ(reviews[1].at("ticked"), Json(true));
}

TEST_F(CaptureReviewTest, DeskRefusalsExpiryAndHistoryHolds) {
  (void)wheel::sell_put("MSFT", Json("300"), Json("2"), Json(1), Json(day(20)), {.opened_at = Json(day(-5))}, env());
  JsonObject big = entry("n0000000000000011", "buy_shares", day(0), "10000001", "10");
  big["ticker"] = "TSLA";
  // Dated yesterday for a leg that expires in 20 days, so it has a fault of its own, which shows
  // only once nothing earlier holds it back.
  JsonObject early = entry("n0000000000000012", "expired", day(-1), "1", "0", "300", day(20));
  early["ticker"] = "MSFT";
  // Dated nine days ago, while the desk's MSFT leg was opened five days ago: the entry would fall
  // before history already recorded.
  JsonObject before = entry("n0000000000000013", "sell_put", day(-9), "1", "1", "200", day(40));
  before["ticker"] = "MSFT";
  send({big, early, before});
  const std::vector<Json> reviews = review_waiting({}, std::nullopt, std::nullopt, nullptr, env());
  const JsonObject* refused = review_of(reviews, "n0000000000000011");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->at("code"), Json("desk_would_refuse"));
  EXPECT_TRUE(refused->at("message").as_string().starts_with("Positions would refuse this number of shares. "))
      << refused->at("message");
  EXPECT_EQ(review_of(reviews, "n0000000000000013")->at("code"), Json("mid_history"));
  // The earlier MSFT entry is held, so the expiry waits behind it.
  EXPECT_EQ(review_of(reviews, "n0000000000000012")->at("code"), Json("chain"));
  (void)set_aside("n0000000000000013", "not_needed", platform::system_clock().now(), env());
  // With the earlier entry set aside the chain is gone, and the expiry is now judged by itself.
  const std::vector<Json> again = review_waiting({}, std::nullopt, std::nullopt, nullptr, env());
  ASSERT_NE(review_of(again, "n0000000000000012"), nullptr);
  EXPECT_EQ(review_of(again, "n0000000000000012")->at("code"), Json("not_expired_yet"));
}

TEST_F(CaptureReviewTest, AnOpeningInATickerHeldInTwoAccountsAsksWhichOne) {
  (void)wheel::own("AAPL", Json(100), Json("150"), {.account_id = "ira", .account_name = "IRA", .acquired_at = Json(day(-10))}, env());
  (void)wheel::own("AAPL", Json(100), Json("150"), {.account_id = "tax", .broker = "Schwab", .acquired_at = Json(day(-10))}, env());
  send({entry("n0000000000000021", "sell_put", day(0), "1", "2", "140", "2030-01-18")});
  // The review is copied out of the temporary vector; a reference to it would dangle after this
  // statement.
  const Json held = review_waiting({}, std::nullopt, std::nullopt, nullptr, env()).at(0);
  EXPECT_EQ(held.at("code"), Json("needs_choice"));
  EXPECT_EQ(held.at("message"), Json("AAPL is held in more than one account. Choose which one."));
  // Each option pairs the account id, which a choice must hand back, with a label for the person.
  // The named account shows its name alone; the one without a name shows its id with the broker in
  // brackets.
  EXPECT_EQ(held.at("choice"),
            Json(JsonObject{{"field", "account_id"},
                            {"options", JsonArray{JsonObject{{"value", "ira"}, {"label", "IRA"}},
                                                  JsonObject{{"value", "tax"}, {"label", "tax (Schwab)"}}}}}));
  const Json chosen = review_waiting({{"n0000000000000021", JsonObject{{"account_id", "tax"}}}}, std::nullopt, std::nullopt, nullptr, env()).at(0);
  EXPECT_EQ(chosen.at("status"), Json("ready")) << chosen;
  EXPECT_EQ(chosen.at("row").at("account_id"), Json("tax"));
  // One wrong choice names an account that was not offered, the other answers with a leg where an
  // account was asked for. Both are refused by exception instead of coming back as a held review.
  for (const JsonObject& wrong : {JsonObject{{"account_id", "other"}}, JsonObject{{"option_id", "x"}}}) {
    const auto [field, message] = testing::refusal([&] { (void)review_waiting({{"n0000000000000021", wrong}}, std::nullopt, std::nullopt, nullptr, env()); });
    EXPECT_EQ(field, "choices");
    EXPECT_EQ(message, NOT_OFFERED_MESSAGE);
  }
}

TEST_F(CaptureReviewTest, PreviewHoldsWhatIsNotWaiting) {
  // Three ids, one of them repeated, give two held entries. As neither is in the inbox, nothing is
  // ready and no stage is made.
  const Json none = preview_captures({"n00000000000000ff", "n00000000000000ff", "n00000000000000fe"}, {}, env());
  EXPECT_EQ(none.at("preview"), Json(nullptr));
  EXPECT_EQ(none.at("held").as_array().size(), 2u);
  EXPECT_EQ(none.at("held").at(0).at("code"), Json("not_waiting"));
  for (const std::vector<std::string>& bad : {std::vector<std::string>{}, std::vector<std::string>{"nope"},
                                              std::vector<std::string>(201, "")}) {
    std::vector<std::string> ids = bad;
    // The list of 201 blanks is filled with distinct ids of the right form, such as
    // n00000000000000c8 for 200, so that only their number can be the reason for the refusal. The
    // other two lists are tried as they are.
    for (std::size_t i = 0; i < ids.size() && bad.size() == 201; ++i) {
      char text[20];
      std::snprintf(text, sizeof(text), "n%016zx", i);
      ids[i] = text;
    }
    EXPECT_EQ(testing::refusal([&] { (void)preview_captures(ids, {}, env()); }).first, "capture_ids");
  }
}

TEST_F(CaptureReviewTest, APreviewStagesWhatAFileOfItsRowsWould) {
  // Both previews are handed one stopped clock, so that their stages are
  // stamped alike.
  platform::ManualClock still(platform::system_clock().now());
  const platform::Env env = in_sandbox({.clock = &still});
  (void)wheel::sell_put("AAPL", Json("150"), Json("2"), Json(2), Json("2030-01-18"), {.opened_at = Json(day(-10))}, this->env());
  JsonObject shares = entry("n0000000000000052", "buy_shares", day(0), "100", "10.5");
  shares["ticker"] = "MSFT";
  // The three cover a closing of a desk leg, a ticker without a record, and a second AAPL entry
  // that has to be replayed after the first.
  send({entry("n0000000000000051", "buy_to_close", day(-1), "1", "0.5", "150", "2030-01-18"), shares,
        entry("n0000000000000053", "sell_put", day(0), "1", "2", "140", "2030-01-18")});
  const std::vector<std::string> ids{"n0000000000000051", "n0000000000000052", "n0000000000000053"};
  // The rows come from the same ids, clock and empty choices as the preview below, so both routes
  // start from equal cells.
  const auto rows = captures_to_rows(review_waiting({}, ids, std::nullopt, nullptr, env));
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> columns(imports::HISTORY_COLUMNS.begin(), imports::HISTORY_COLUMNS.end());
  std::string file = csv_line(columns);
  for (const auto& [id, row] : rows) {
    std::vector<std::string> cells;
    for (const auto& column : columns) cells.push_back(imports::row_cell(row, column));
    file += csv_line(cells);
  }

  const Json staged = preview_captures(ids, {}, env);
  // The adapter carries the phone's name because the stage stores it, and the files could not
  // match otherwise.
  const imports::HistoryTemplateAdapter phone(std::string(PHONE_CAPTURE_ADAPTER), true);
  const Json uploaded = imports::preview_csv_import(file, CAPTURE_SOURCE_NAME, &phone, nullptr, {}, env);
  const std::string staged_id(staged.at("preview").at("stage_id").as_string());
  const std::string uploaded_id(uploaded.at("stage_id").as_string());
  // A plain upload does not carry the phone's origin, so it is written into the stored stage
  // before the bytes are compared.
  Json named = imports::read_stage(uploaded_id, env);
  named.as_object()[imports::ORIGIN_KEY] = PHONE_ORIGIN_NAME;  // the file's stage, named as the phone's
  storage::atomic_write_json(imports::stage_path(uploaded_id, env), named, env);
  EXPECT_EQ(stage_bytes(staged_id), stage_bytes(uploaded_id));
  // The answers should differ in the stage id alone, so the phone's answer takes over the upload's
  // id before the comparison.
  JsonObject answer = staged.at("preview").as_object();
  answer["stage_id"] = uploaded_id;
  EXPECT_EQ(answer_text(answer), answer_text(uploaded));
  EXPECT_EQ(staged.at("rows"), Json(JsonArray{JsonObject{{"row_number", 2}, {"capture_id", "n0000000000000051"}},
                                              JsonObject{{"row_number", 3}, {"capture_id", "n0000000000000052"}},
                                              JsonObject{{"row_number", 4}, {"capture_id", "n0000000000000053"}}}));
}

TEST_F(CaptureReviewTest, AtTheRecordsLimitWhatAPreviewStagesWholeIsRecordedWhole) {
  // Import memory of 1 MiB: a record may reach 64 KiB, which five one-share
  // fills come near. With the record's file grown a byte at a time, the most
  // it may hold for a preview to stage every entry is the most for the
  // confirmation to record them: the preview measures each entry as the
  // confirmation records it.
  testing::ScopedEnv narrow(std::string(imports::IMPORT_MEMORY_ENV), "1");
  // One stopped clock: every replay stamps its events alike.
  platform::ManualClock still(platform::system_clock().now());
  const platform::Env env = in_sandbox({.clock = &still});
  (void)wheel::sell_put("AAPL", Json("150"), Json("2"), Json(1), Json("2030-01-18"), {.opened_at = Json(day(-90))}, env);
  const std::filesystem::path record = wheel::record_path("AAPL", env);
  const std::string bytes = testing::read_file(record);
  std::vector<JsonObject> entries;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    char id[20];
    std::snprintf(id, sizeof(id), "n%016x", 0x100 + i);
    ids.emplace_back(id);
    // The fills run from 60 to 56 days ago, after the desk's sale of 90 days ago, so none is held
    // for falling in the middle of history.
    entries.push_back(entry(id, "buy_shares", day(-60 + i), "1", std::to_string(50 + i)));
  }
  send(entries);
  // The preview with the record's file `extra` bytes longer (blanks after
  // its last line), and whether it stages every entry.
  auto preview_with = [&](std::size_t extra) {
    // Trailing blanks make the file longer without changing the JSON it holds, so size is the only
    // thing that varies between trials.
    testing::write_file(record, bytes + std::string(extra, ' '));
    return preview_captures(ids, {}, env).at("preview");
  };
  auto whole = [&](const Json& preview) {
    return preview.at("summary").at("valid") == Json(static_cast<std::int64_t>(ids.size()));
  };
  // The search keeps one rule: at `low` extra bytes every entry is staged, at `high` not. The
  // upper end is 65536, the whole 64 KiB limit, so the record's own bytes already push it over.
  // Both ends are checked first, since halving proves nothing without them.
  std::size_t low = 0, high = 1 << 16;
  ASSERT_TRUE(whole(preview_with(low)));
  ASSERT_FALSE(whole(preview_with(high)));
  // Each round halves the gap, trying 32768 first, and stops when the two are neighbours. `low` is
  // then the largest size that still stages everything.
  while (high - low > 1) {
    const std::size_t middle = (low + high) / 2;
    (whole(preview_with(middle)) ? low : high) = middle;
  }
  // The last trial may have left the file one byte too long. Previewing again at `low` puts the
  // record back to that size and gives a stage made from the record as it now stands, which the
  // confirmation checks against.
  const Json staged = preview_with(low);
  ASSERT_TRUE(whole(staged));
  EXPECT_NO_THROW((void)imports::confirm_csv_import(std::string(staged.at("stage_id").as_string()), "key-limit",
                                                    *origin_, env));
  for (const std::string& id : ids) EXPECT_EQ(states_of({id}, env).at(id), "added") << id;
}

TEST_F(CaptureReviewTest, TwoPartialClosesOfADeskLegLinkItOnce) {
  (void)wheel::sell_put("AAPL", Json("150"), Json("2"), Json(2), Json("2030-01-18"), {.opened_at = Json(day(-10))}, env());
  // The leg has two contracts and each entry closes one, so it is still open, and already linked,
  // when the second arrives.
  send({entry("n0000000000000031", "buy_to_close", day(-1), "1", "0.5", "150", "2030-01-18"),
        entry("n0000000000000032", "buy_to_close", day(0), "1", "0.4", "150", "2030-01-18")});
  const Json staged = preview_captures({"n0000000000000031", "n0000000000000032"}, {}, env());
  ASSERT_TRUE(staged.at("preview").is_object()) << staged;
  EXPECT_EQ(staged.at("rows").as_array().size(), 2u);
  EXPECT_EQ(staged.at("held").as_array().size(), 0u);
  const std::string stage_id(staged.at("preview").at("stage_id").as_string());
  (void)imports::confirm_csv_import(stage_id, "key-1", *origin_, env());

  const Json record = testing::load_wheel_record("AAPL", env());
  int links = 0, closes = 0;
  for (const Json& event : record.at("events").as_array()) {
    if (event.at("event") == Json("link_option_reference")) {
      ++links;
      EXPECT_TRUE(event.at("details").at("option_ref").as_string().starts_with("leg:"));
      EXPECT_EQ(event.at("details").at("provenance").at("source"), Json("phone-capture-link"));
    }
    if (event.at("event") == Json("import_buy_to_close")) ++closes;
  }
  // The first closing gives the desk leg its reference; the second finds it there and adds no
  // further link event, while both closings are recorded.
  EXPECT_EQ(links, 1);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(states_of({"n0000000000000031", "n0000000000000032"}, env()).at("n0000000000000031"), "added");
  // The same key again answers the earlier audit, although nothing waits now.
  EXPECT_NO_THROW((void)imports::confirm_csv_import(stage_id, "key-1", *origin_, env()));
}

TEST_F(CaptureReviewTest, AStageWhoseEntryMovedOnIsRefusedWhole) {
  send({entry("n0000000000000041", "sell_put", day(0), "1", "2", "150", "2030-01-18"),
        entry("n0000000000000042", "buy_shares", day(0), "100", "10")});
  const Json staged = preview_captures({"n0000000000000041", "n0000000000000042"}, {}, env());
  ASSERT_TRUE(staged.at("preview").is_object()) << staged;
  (void)set_aside("n0000000000000042", "recorded_by_hand", platform::system_clock().now(), env());
  const std::string stage_id(staged.at("preview").at("stage_id").as_string());
  const auto [field, message] = testing::refusal([&] { (void)imports::confirm_csv_import(stage_id, "key-2", *origin_, env()); });
  EXPECT_EQ(field, "import");
  EXPECT_EQ(message, MOVED_ON_MESSAGE);
  // The AAPL sale was still waiting and could have been recorded alone. That no record exists
  // shows the refusal came before any row was replayed.
  EXPECT_FALSE(std::filesystem::exists(wheel::record_path("AAPL", env())));
  // Put back, the same stage goes through: the refusal used up nothing.
  (void)put_back("n0000000000000042", platform::system_clock().now(), env());
  EXPECT_NO_THROW((void)imports::confirm_csv_import(stage_id, "key-2", *origin_, env()));
  EXPECT_EQ(states_of({"n0000000000000042"}, env()).at("n0000000000000042"), "added");
}

}  // namespace
}  // namespace marrowkit::phone
