/*
 * Checks the three correction offers with GoogleTest, on records built in memory and, for the
 * replay, on one recorded step by step through mutate and loaded back. Helpers add lots and build
 * events with fixed snapshots; each test then adds premium or review reasons and compares the
 * offer with exact JSON. The date tests fix the time zone because a moment is turned into a local
 * day.
 */
#include "marrowkit/wheel/offers.h"

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/wheel/event_kinds.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::wheel {
namespace {

Json parse(std::string_view text) { return boost::json::parse(text); }

// Makes sure of the cycle and the account before adding the lot that names that account, and
// normalizes only once the lot is in place. The cost is passed as decimal text, as the record
// keeps it.
void add_lot(Json& record, std::string_view account, std::int64_t shares, std::string_view cost) {
  ensure_cycle(record, std::nullopt, platform::system_env());
  ensure_account(record, account);
  JsonObject lot;
  lot["id"] = new_uuid();
  lot["account_id"] = account;
  lot["quantity"] = shares;
  lot["cost_total"] = cost;
  WheelRecord(record).share_lots().emplace_back(std::move(lot));
  normalize_v3(record);
}

// Indexing adds a null value when the key is missing, so call this only after ensure_cycle or
// add_lot has given the record a cycle.
Json& cycle_of(Json& record) { return record.as_object()["current_cycle"]; }

// ----------------------------------------------------------------- event days

Json dated_event(std::string_view kind, std::string_view day, Json details) {
  JsonObject event;
  event["id"] = new_uuid();
  event["event"] = kind;
  // Both date keys get the same day, so an event is misdated exactly when its details or snapshots
  // give it another one.
  event["date"] = day;
  event["effective_date"] = day;
  event["details"] = std::move(details);
  // The leg appears only in the before snapshot and the lot only in the after one, so looking in
  // the wrong snapshot would find no day.
  event["before"] = parse(R"({"open_options": [{"id": "leg-1", "expiry": "2026-06-19"}]})");
  event["after"] = parse(R"({"share_lots": [{"id": "lot-1", "acquired_at": "2026-06-19T20:00:00Z"}]})");
  return event;
}

class EventDatesTest : public testing::SandboxTest {};

TEST_F(EventDatesTest, OwnDayOfEachKind) {
  // Own days depend on the user's zone; without a fixed one, the results for moments would change
  // with the machine running the test.
  testing::ScopedEnv tz("TZ", "America/New_York");
  struct Case {
    std::string_view kind;
    std::string_view details;
    std::optional<std::string> day;
  };
  // 02:00 UTC on 3 March is 21:00 on 2 March in New York. The lot's 20:00 UTC is 16:00 there, so
  // it stays on 19 June. A day-first date and an unlisted lot give nothing, and so does
  // buy_to_close despite its `closed_at`.
  const std::vector<Case> cases = {
      {"own_shares", R"({"acquired_at": "2026-09-30"})", "2026-09-30"},
      {"own_shares", R"({"acquired_at": null})", std::nullopt},
      {"own_shares", R"({"acquired_at": "30/09/2026"})", std::nullopt},
      // A moment counts on the user's local day: west of UTC, the day before.
      {"sell_put", R"({"opened_at": "2026-03-03T02:00:00+00:00"})", "2026-03-02"},
      {"sell_call", R"({"opened_at": "2026-03-03"})", "2026-03-03"},
      {"called_away", R"({"called_at": "2025-12-31"})", "2025-12-31"},
      {"put_assigned", R"({"lot_id": "lot-1"})", "2026-06-19"},
      {"put_assigned", R"({"lot_id": "lot-9"})", std::nullopt},
      {"expired_otm", R"({"option_id": "leg-1"})", "2026-06-19"},
      {"buy_to_close", R"({"closed_at": "2026-01-01"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(own_day(dated_event(c.kind, "2026-10-05", parse(c.details))), c.day)
        << c.kind << " " << c.details;
}

TEST_F(EventDatesTest, MisdatedEventsAreOfferedOnceUntilCorrectedOrUndone) {
  testing::ScopedEnv tz("TZ", "America/New_York");
  Json record = new_record("AAPL");
  JsonArray& events = WheelRecord(record).events();
  events.push_back(dated_event("own_shares", "2026-10-05", parse(R"({"acquired_at": "2026-09-30"})")));
  // Dated by the UTC day, one day later than the local day of its opening, so it is listed.
  events.push_back(dated_event("sell_put", "2026-03-03",
                               parse(R"({"opened_at": "2026-03-03T02:00:00+00:00"})")));
  events.push_back(dated_event("sell_put", "2026-03-02",
                               parse(R"({"opened_at": "2026-03-03T02:00:00+00:00"})")));  // right
  // The only event here whose correction changes the year, from 2026 to 2025; it accounts for
  // `other_year` being 1.
  events.push_back(dated_event("called_away", "2026-01-02", parse(R"({"called_at": "2025-12-31"})")));
  Json corrected = dated_event("own_shares", "2026-10-05", parse(R"({"acquired_at": "2026-01-01"})"));
  // The own day still differs from the date, so `recorded_on` alone keeps this event out of the
  // list.
  corrected.as_object()["recorded_on"] = "2026-10-05";
  events.push_back(corrected);
  Json undone = dated_event("own_shares", "2026-10-05", parse(R"({"acquired_at": "2026-01-01"})"));
  // Likewise, only `reversed_by` excludes this one; its value does not matter as long as it is not
  // null.
  undone.as_object()["reversed_by"] = "u";
  events.push_back(undone);
  events.push_back(dated_event("roll_option", "2026-10-05", parse(R"({"opened_at": "2026-01-01"})")));

  auto misdated = misdated_events(record);
  // The own-shares event, the first put and the call-away remain, in stored order.
  ASSERT_EQ(misdated.size(), 3u);
  EXPECT_EQ(misdated[0].to_json(),
            parse(R"({"event_id": ")" + std::string(events[0].at("id").as_string()) +
                  R"(", "event": "own_shares", "from": "2026-10-05", "to": "2026-09-30"})"));
  EXPECT_EQ(misdated[1].from, "2026-03-03");
  EXPECT_EQ(misdated[1].to, "2026-03-02");
  // The own days are 2026-09-30, 2026-03-02 and 2025-12-31, so `first` comes from the last event
  // stored and `last` from the first.
  EXPECT_EQ(event_dates_offer(record),
            parse(R"({"events": 3, "other_year": 1, "first": "2025-12-31", "last": "2026-09-30"})"));

  EXPECT_FALSE(event_dates_offer(new_record("MSFT")));
}

// --------------------------------------------------------- premium allocation

class PremiumOfferTest : public testing::SandboxTest {};

TEST_F(PremiumOfferTest, OneAccountReplaysThePartialCallAway) {
  // An older import left a put's 100.00 waiting beside shares: expired while
  // flat, then 200 shares bought, then 100 called away by a call netting 50.
  mutate("KO", event_kind::import_expired, [this](Json& record) -> Json {
    // Premium is set waiting while no shares are held, so this event's after snapshot ends the
    // backward walk and the window starts at the purchase.
    ensure_cycle(record, std::nullopt, env());
    add_account(cycle_of(record), "default", UNALLOCATED, Decimal(100));
    return JsonObject();
  }, std::nullopt, std::nullopt, env());
  // The returned record is kept because its newest event is the purchase, whose id the offer must
  // give as `since_event_id`.
  Json bought = mutate("KO", event_kind::import_buy_shares, [](Json& record) -> Json {
    add_lot(record, "default", 200, "4000");
    return JsonObject();
  }, std::nullopt, std::string("2026-04-01"), env());
  mutate("KO", event_kind::import_called_away, [](Json& record) -> Json {
    // Half the lot goes while adjustment and waiting premium are left alone, so the newest
    // snapshot still shows 0 and 100 and the replay can run.
    JsonObject& lot = WheelRecord(record).share_lots()[0].as_object();
    lot["quantity"] = 100;
    lot["cost_total"] = "2000";
    sync_compatibility(record);
    return parse(R"({"shares": 100, "realized_option_pnl": "50"})");
  }, std::nullopt, std::nullopt, env());

  Json record = testing::load_wheel_record("KO", env());
  auto offer = premium_allocation_correction(record);
  ASSERT_TRUE(offer);
  const std::string since_id(bought.at("events").as_array().back().at("id").as_string());
  // The replay starts at 0 + 100. The call-away takes 100 × 100 ÷ 200 + 50 = 100 out of 150,
  // leaving 50. The basis goes from 2000 ÷ 100 = 20 to 1950 ÷ 100 = 19.5.
  EXPECT_EQ(*offer, parse(R"({"unallocated_option_pnl": "100",
      "basis_adjustment_remaining_before": "0", "basis_adjustment_remaining_after": "50",
      "moved_into_basis_adjustment": "50", "left_with_called_away_shares": "50",
      "premium_adjusted_basis_before": "20", "premium_adjusted_basis_after": "19.5",
      "partial_call_aways": 1, "since_event_id": ")" + since_id + R"(",
      "since": "2026-04-01", "replayed": true, "account": "default"})"));

  // The status shows its money figures.
  EXPECT_EQ(status("KO", env()).answer().at("premium_allocation_correction"),
            parse(R"({"unallocated_option_pnl": 100.0, "moved_into_basis_adjustment": 50.0,
                "left_with_called_away_shares": 50.0, "premium_adjusted_basis_after": 19.5,
                "since": "2026-04-01"})"));
}

TEST_F(PremiumOfferTest, NotReplayedMovesAllOfTheWaitingPremium) {
  // The record has no events, so the window is empty and the fallback moves all 12.50: (2000 −
  // 12.5) ÷ 100 = 19.875.
  Json record = new_record("KO");
  add_lot(record, "default", 100, "2000");
  add_account(cycle_of(record), "default", UNALLOCATED, Decimal::parse("12.5"));
  auto offer = premium_allocation_correction(record);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->at("replayed"), false);
  EXPECT_EQ(offer->at("moved_into_basis_adjustment"), "12.5");
  EXPECT_EQ(offer->at("left_with_called_away_shares"), "0");
  EXPECT_EQ(offer->at("premium_adjusted_basis_after"), "19.88");  // 19.875 half up
  EXPECT_TRUE(offer->at("since").is_null());
}

TEST_F(PremiumOfferTest, SeveralAccountsEachMoveWhole) {
  Json record = new_record("KO");
  add_lot(record, "A", 100, "2000");
  add_lot(record, "B", 50, "1000");
  add_account(cycle_of(record), "A", ADJUSTMENT, Decimal(10));
  add_account(cycle_of(record), "A", UNALLOCATED, Decimal(30));
  add_account(cycle_of(record), "B", UNALLOCATED, Decimal(20));
  auto offer = premium_allocation_correction(record);
  ASSERT_TRUE(offer);
  // Over both accounts, (3000 − 10) ÷ 150 = 19.933 becomes 19.93, and (3000 − 60) ÷ 150 = 19.6.
  // The 10 already in A's adjustment is not part of what moves.
  EXPECT_EQ(*offer, parse(R"({"unallocated_option_pnl": "50",
      "basis_adjustment_remaining_before": "10", "basis_adjustment_remaining_after": "60",
      "moved_into_basis_adjustment": "50", "left_with_called_away_shares": "0",
      "premium_adjusted_basis_before": "19.93", "premium_adjusted_basis_after": "19.6",
      "partial_call_aways": 0, "since_event_id": null, "since": null, "replayed": false,
      "accounts": {"A": "30", "B": "20"}})"));
}

TEST_F(PremiumOfferTest, NoOfferWithoutSharesOrWaitingPremium) {
  Json flat = new_record("KO");
  EXPECT_FALSE(premium_allocation_correction(flat));
  Json waiting_without_shares = new_record("KO");
  ensure_cycle(waiting_without_shares, std::nullopt, env());
  // A cycle with premium waiting but no shares is turned away by the first check, before any
  // ledger is read.
  add_account(cycle_of(waiting_without_shares), "default", UNALLOCATED, Decimal(5));
  EXPECT_FALSE(premium_allocation_correction(waiting_without_shares));
  // Premium waiting in an account without shares, beside another account's shares.
  Json other = new_record("KO");
  add_lot(other, "A", 100, "2000");
  // The record as a whole holds shares and passes the first check; B is then skipped for holding
  // none, which leaves nothing waiting.
  add_account(cycle_of(other), "B", UNALLOCATED, Decimal(5));
  EXPECT_FALSE(premium_allocation_correction(other));
}

// --------------------------------------------------------------- account split

TEST_F(PremiumOfferTest, AccountSplitOnlyAfterASplitByShares) {
  Json record = new_record("KO");
  add_lot(record, "A", 100, "2000");
  add_lot(record, "B", 50, "1000");
  // The account already exists from add_lot; this call gives it a name, while A keeps none of its
  // own and is shown by its id.
  ensure_account(record, "B", std::string_view("Broker B"));
  // One amount sits in the adjustment and the other is waiting, to show that both count as
  // premium. Their exact sum is 50, while each ends in half a cent and rounds up, to 33.34 and
  // 16.67.
  add_account(cycle_of(record), "A", ADJUSTMENT, Decimal::parse("33.335"));
  add_account(cycle_of(record), "B", UNALLOCATED, Decimal::parse("16.665"));
  // Two accounts with premium are not enough: without the review reason there is no offer.
  EXPECT_FALSE(account_split_offer(record));

  JsonObject& review = record.as_object()["review"].as_object();
  review["required"] = true;
  review["reasons"].as_array().emplace_back(SPLIT_BY_SHARES_REASON);
  EXPECT_EQ(account_split_offer(record), parse(R"({"total": 50.0, "accounts": [
      {"account_id": "A", "name": "A", "shares": 100, "premium": 33.34},
      {"account_id": "B", "name": "Broker B", "shares": 50, "premium": 16.67}]})"));
}

}  // namespace
}  // namespace marrowkit::wheel
