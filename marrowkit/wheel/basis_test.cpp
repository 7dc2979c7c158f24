/*
 * Checks the per-account premium figures first in memory and then through files on disk. Small
 * helpers play the lifecycle steps: settling a leg credits an account, and arriving shares pull
 * that account's waiting premium into its adjustment. A hand-written two-account record under the
 * pooled rule, extended by spliced event text, feeds the replay and split tests. The fixture at
 * the end writes such records into a sandbox and loads them, so that conversion, backup copy,
 * recovery issue and later save are seen together. Expected figures are exact decimals or exact
 * JSON text, so a change in rounding or number format shows up here.
 */
#include "marrowkit/wheel/basis.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using marrowkit::testing::FailingRecordWrites;
using marrowkit::testing::SandboxTest;
using marrowkit::testing::list_dir;
using marrowkit::testing::read_file;
using marrowkit::testing::write_file;

Json parse(std::string_view text) { return parse_json_or_throw(text); }
Decimal dec(std::string_view text) { return Decimal::parse(text); }

// Gives a mutable reference into the record, so what add_account or stamp_ledger does to it
// changes the record under test.
Json& cycle_of(Json& record) { return record.get_object()["current_cycle"]; }

// Builds an untouched lot: quantity and original quantity are equal, and the cost is the total for
// the lot as decimal text, not a price per share. 100 shares at 19 are passed as "1900.00".
Json make_lot(std::string_view account, std::int64_t quantity, std::string_view cost) {
  JsonObject item;
  item["id"] = new_uuid();
  item["account_id"] = account;
  item["quantity"] = quantity;
  item["original_quantity"] = quantity;
  item["cost_total"] = cost;
  return item;
}

// The account rule of a settling leg, as the lifecycle operations apply it.
void settle(Json& record, std::string_view account, const Decimal& net) {
  // Stale figures have to be brought up to date before anything is added. An amount put on top of
  // stale figures would be mixed into totals that are about to be worked out again.
  ensure_account_ledgers(record);
  // The choice depends on the shares this account holds at this moment, not on those of the whole
  // position. With 100 shares in A and none in B, a settlement in B waits under UNALLOCATED.
  const std::string_view key = account_shares(record, account) > 0 ? ADJUSTMENT : UNALLOCATED;
  add_account(cycle_of(record), account, key, net);
}

// The lot goes in before the allocation because the allocation moves premium only for accounts
// that hold shares by then. In the other order the premium of a newly assigned account would stay
// waiting.
void arrive(Json& record, std::string_view account, std::int64_t quantity, std::string_view cost) {
  WheelRecord(record).share_lots().push_back(make_lot(account, quantity, cost));
  sync_compatibility(record);
  allocate_unassigned_premium(record, platform::system_env());
}

// Works out one account's basis independently of combined_basis: the cost of its lots less its own
// adjustment, divided by its shares. The account must hold shares, since the count is the divisor.
Decimal account_basis(const Json& record, std::string_view account) {
  Decimal cost;
  std::int64_t shares = 0;
  for (const Json& item : WheelRecordView(record).share_lots()) {
    const ShareLotView lot(item);
    if (lot.account_id() != account) continue;
    cost += lot.cost_total();
    shares += lot.quantity();
  }
  const Decimal adjustment = account_figure(record.at("current_cycle"), account, ADJUSTMENT);
  return money((cost - adjustment) / Decimal(static_cast<long long>(shares)));
}

// Walks two puts in B through to assignment while A holds shares throughout, and checks after each
// step that A's figures do not move.
TEST(WheelBasisRule, PremiumLowersOnlyItsOwnAccountsBasis) {
  Json record = new_record("ABC");
  ensure_cycle(record, std::nullopt, platform::system_env());
  arrive(record, "A", 100, "2000.00");
  settle(record, "B", dec("50.00"));  // a put in B expires; B holds no shares
  // This is a reference into the record, not a snapshot, so the expectations further down see what
  // the later settle and arrive calls change.
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(account_figure(cycle, "B", UNALLOCATED), dec("50"));
  EXPECT_EQ(account_figure(cycle, "A", ADJUSTMENT), Decimal());
  EXPECT_EQ(premium_waiting_with_shares(record, "B"), Decimal());  // B has no shares

  // B still has no shares when this settles, so 80 joins the 50 already waiting and makes 130. The
  // shares arrive only afterwards and then take the whole 130 along.
  settle(record, "B", dec("80.00"));  // the next put is assigned: its net waits first
  EXPECT_EQ(account_figure(cycle, "B", UNALLOCATED), dec("130"));
  arrive(record, "B", 100, "1900.00");  // assigned at 19, no fees
  EXPECT_EQ(account_figure(cycle, "B", UNALLOCATED), Decimal());
  EXPECT_EQ(account_figure(cycle, "B", ADJUSTMENT), dec("130"));
  // B: (1900 − 130) ÷ 100 = 17.70. A has no adjustment, so it stays at 2000 ÷ 100 = 20.00.
  // Combined: (2000 + 1900 − 130) ÷ 200 = 18.85.
  EXPECT_EQ(account_basis(record, "B"), dec("17.70"));
  EXPECT_EQ(account_basis(record, "A"), dec("20.00"));
  EXPECT_EQ(combined_basis(record), dec("18.85"));
  // Totals are stored as text without trailing zeros: 50.00 + 80.00 is kept as "130", not
  // "130.00". Comparing with Json checks that form as well as the value.
  EXPECT_EQ(cycle.at(ADJUSTMENT), Json("130"));
  EXPECT_EQ(cycle.at(UNALLOCATED), Json("0"));
  EXPECT_TRUE(ledgers_consistent(cycle));
  EXPECT_EQ(premium_waiting_with_shares(record, "B"), Decimal());
}

TEST(WheelBasisRule, WaitingPremiumWithSharesIsReported) {
  Json record = new_record("ABC");
  ensure_cycle(record, std::nullopt, platform::system_env());
  // The lot is pushed directly instead of through arrive, so no allocation runs and the premium
  // added next can stand beside shares in the same account.
  WheelRecord(record).share_lots().push_back(make_lot("A", 100, "2000"));
  add_account(cycle_of(record), "A", UNALLOCATED, dec("12.5"));  // as an older import left it
  stamp_ledger(cycle_of(record));
  EXPECT_EQ(premium_waiting_with_shares(record, "A"), dec("12.5"));
  EXPECT_EQ(premium_waiting_with_shares(record, "B"), Decimal());
}

TEST(WheelBasisTotals, ZeroCreatesNoEntryAndTotalsFollowEntries) {
  Json cycle = new_cycle(std::nullopt, {}, platform::system_env());
  // A zero amount must leave `by_account` an empty map. An entry made here would also make the
  // account count as touched in the exact comparison below.
  add_account(cycle, "A", ADJUSTMENT, Decimal());
  EXPECT_TRUE(cycle.at("by_account").as_object().empty());
  // Amounts are added unrounded, so the half cent survives. The entry is created with both keys,
  // the untouched one as "0", and a loss is stored as a negative figure.
  add_account(cycle, "A", ADJUSTMENT, dec("10.005"));
  add_account(cycle, "B", UNALLOCATED, dec("-3"));
  EXPECT_EQ(cycle.at("by_account"), parse(R"({
      "A":{"basis_adjustment_remaining":"10.005","unallocated_option_pnl":"0"},
      "B":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"-3"}})"));
  EXPECT_EQ(cycle.at(ADJUSTMENT), Json("10.005"));
  EXPECT_EQ(cycle.at(UNALLOCATED), Json("-3"));
  EXPECT_TRUE(ledgers_consistent(cycle));
  // Only the total is altered, so the entries add up to 10.005 against a stored 11. The sync then
  // works from the entries to the totals: the entries win and 11 is dropped.
  cycle.as_object()[ADJUSTMENT] = "11";
  EXPECT_FALSE(ledgers_consistent(cycle));
  sync_account_totals(cycle);
  EXPECT_EQ(cycle.at(ADJUSTMENT), Json("10.005"));
}

// Breaks the two conditions one at a time: first the stamp by a new event, then the figures while
// the stamp still matches.
TEST(WheelBasisStamp, CurrentOnlyWhenTheStampMatchesTheEvents) {
  Json cycle = new_cycle(std::nullopt, {}, platform::system_env());
  EXPECT_TRUE(ledger_current(cycle));
  // Appending an id without stamping leaves the stamp describing an empty event list, which makes
  // the figures stale although no amount has changed.
  cycle.as_object()["event_ids"].as_array().push_back("e1");
  EXPECT_FALSE(ledger_current(cycle));
  stamp_ledger(cycle);
  EXPECT_EQ(cycle.at(LEDGER_STAMP), parse(R"({"events":1,"last_event_id":"e1"})"));
  EXPECT_TRUE(ledger_current(cycle));
  // The stamp still matches the events here, so the refusal comes from the figures alone: an entry
  // that is not a map is reported as inconsistent rather than raising an error.
  cycle.as_object()["by_account"] = parse(R"({"A":"not a map"})");
  EXPECT_FALSE(ledger_current(cycle));
  cycle.as_object().erase("by_account");
  EXPECT_FALSE(ledger_current(cycle));  // no by_account is never consistent
  // A record without an active cycle carries null, and stamping must leave it null instead of
  // turning it into an object that looks like a cycle.
  Json null_cycle = nullptr;
  stamp_ledger(null_cycle);
  EXPECT_TRUE(null_cycle.is_null());
}

// Covers the fewest accounts possible. No lot, leg or event names one, so the zero totals go to
// "default".
TEST(WheelBasisEnsure, AStaleEmptyCycleBecomesSingleAccount) {
  Json record = new_record("ABC");
  ensure_cycle(record, std::nullopt, platform::system_env());
  JsonObject& cycle = cycle_of(record).as_object();
  cycle.erase("by_account");
  EXPECT_FALSE(ledger_current(cycle_of(record)));
  EXPECT_EQ(ensure_account_ledgers(record), LedgerMethod::single_account);
  EXPECT_EQ(cycle_of(record).at("by_account"),
            parse(R"({"default":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"0"}})"));
  // The first call also stamps its result, so a second call finds nothing to do. Callers can tell
  // "converted now" from "already current" by the empty result.
  EXPECT_EQ(ensure_account_ledgers(record), std::nullopt);  // current now
  Json no_cycle = new_record("ABC");
  EXPECT_EQ(ensure_account_ledgers(no_cycle), std::nullopt);
}

// A two-account cycle written by an older build under the pooled rule: put
// premium of 50 earned in B (no shares) while A held shares joined the
// adjustment at once. No by_account, no stamp.
Json pooled_record(std::string_view extra_events = "", std::string_view extra_ids = "") {
  // Both arguments are spliced in raw behind existing array items, so each non-empty one must
  // begin with a comma. An added event needs its id in `extra_ids` too, because the replay goes by
  // the events that belong to the cycle.
  std::string text = R"({
    "schema_version": 3, "record_id": "r-1", "ticker": "ABC", "state": "holding_shares",
    "archived": false, "shares": 100, "share_cost_total": "2000",
    "gross_premium_collected": "50", "realized_option_pnl": "50", "realized_stock_pnl": "0",
    "fees_paid": "0",
    "accounts": [{"id":"A","name":"A","broker":null,"external_id":null},
                 {"id":"B","name":"B","broker":null,"external_id":null}],
    "share_lots": [{"id":"lot-a","account_id":"A","instrument":"stock","multiplier":1,
                    "quantity":100,"original_quantity":100,"cost_total":"2000","fees":"0",
                    "acquired_at":null,"provenance":{"source":"manual"}}],
    "open_options": [], "open_option": null, "completed_cycles": [],
    "review": {"required": false, "reasons": []},
    "current_cycle": {"id":"c-1","started_at":"2026-01-02T00:00:00+00:00",
      "realized_option_pnl":"50","realized_stock_pnl":"0","fees_paid":"0","capital_basis":"2000",
      "basis_adjustment_remaining":"50","unallocated_option_pnl":"0",
      "event_ids":["e1","e2","e3")";
  text += extra_ids;
  text += R"(]},
    "events": [
      {"id":"e1","event":"own_shares","details":{"account_id":"A","shares":100},
       "before":{"shares":0,"share_lots":[]},
       "after":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]}},
      {"id":"e2","event":"sell_put","details":{"account_id":"B"},
       "before":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]},
       "after":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]}},
      {"id":"e3","event":"expired_otm","details":{"account_id":"B","realized_option_pnl":"50"},
       "before":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]},
       "after":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]}})";
  text += extra_events;
  text += "]}";
  return parse(text);
}

// The same holding before and after: 100 shares, all in A. An event carrying it changes no share
// count, so whatever it does to the figures comes from its details.
constexpr std::string_view kSnapshot =
    R"("before":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]},
       "after":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]})";

// Builds one event with a leading comma, ready to be appended to the array in pooled_record.
// `details` is inserted as raw JSON. Passing false for `snapshots` leaves out the before and after
// states that the replay needs.
std::string event_text(std::string_view id, std::string_view kind, std::string_view details,
                       bool snapshots = true) {
  std::string text = R"(,{"id":")";
  text += id;
  text += R"(","event":")";
  text += kind;
  text += R"(","details":)";
  text += details;
  if (snapshots) {
    text += ",";
    text += kSnapshot;
  }
  text += "}";
  return text;
}

// Shows the two rules giving different results for the same events, and that the pooled result
// serves as proof that the history was followed correctly.
TEST(WheelBasisReplay, ExplainsThePooledTotalsAndMovesPremiumToItsAccount) {
  Json record = pooled_record();
  // A comes first through its lot. B has neither lots nor open legs and is found only through the
  // events.
  EXPECT_EQ(cycle_accounts(record), (std::vector<std::string>{"A", "B"}));
  const auto replayed = replay_account_figures(record);
  ASSERT_TRUE(replayed.has_value());
  // When the 50 was earned the position held 100 shares, so the pooled rule puts it into the
  // adjustment although it came from B. This equals the stored totals of 50 and 0, which is what
  // lets the replay be accepted.
  EXPECT_EQ(replayed->pooled.adjustment, dec("50"));
  EXPECT_EQ(replayed->pooled.waiting, Decimal());

  // This has to be read before the conversion, which changes the totals themselves: (2000 − 50) ÷
  // 100 = 19.50 before, and 2000 ÷ 100 = 20.00 once B's 50 waits outside the adjustment.
  const auto before = combined_basis(record);
  EXPECT_EQ(before, dec("19.50"));
  EXPECT_EQ(ensure_account_ledgers(record), LedgerMethod::replayed);
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(account_figure(cycle, "A", ADJUSTMENT), Decimal());
  EXPECT_EQ(account_figure(cycle, "B", UNALLOCATED), dec("50"));
  EXPECT_EQ(cycle.at(ADJUSTMENT), Json("0"));
  EXPECT_EQ(cycle.at(UNALLOCATED), Json("50"));
  EXPECT_TRUE(ledger_current(cycle));
  EXPECT_EQ(combined_basis(record), dec("20.00"));
}

TEST(WheelBasisReplay, WhatItCannotFollowIsSplitByShares) {
  struct Case {
    const char* name;
    std::string events;
    std::string ids;
  };
  // Each row adds a single event e4 that the replay cannot account for. The three settled events
  // before it are the same in each row, so e4 alone decides the outcome.
  const std::vector<Case> cases = {
      {"a phone-capture link",
       event_text("e4", "link_option_reference", R"({"account_id":"B","option_id":"o1"})"), R"(,"e4")"},
      {"a premium-allocation correction", event_text("e4", "correct_premium_allocation", "{}"), R"(,"e4")"},
      {"an event without snapshots", event_text("e4", "sell_call", R"({"account_id":"A"})", false),
       R"(,"e4")"},
      {"a settlement without its figure", event_text("e4", "buy_to_close", R"({"account_id":"B"})"),
       R"(,"e4")"},
      {"an unreadable figure",
       event_text("e4", "buy_to_close", R"({"account_id":"B","realized_option_pnl":"x"})"), R"(,"e4")"},
      {"a call-away from no shares",
       event_text("e4", "called_away",
                  R"({"account_id":"B","shares":100,"realized_option_pnl":"1"})"),
       R"(,"e4")"},
  };
  for (const auto& c : cases) {
    Json record = pooled_record(c.events, c.ids);
    EXPECT_FALSE(replay_account_figures(record).has_value()) << c.name;
    // Unlike the replay, the split keeps the stored totals of 50 and 0. A holds all 100 shares and
    // gets the full 50; B's two parts are zero, so it has no entry.
    EXPECT_EQ(ensure_account_ledgers(record), LedgerMethod::split_by_shares) << c.name;
    // All premium goes to the account holding the shares.
    EXPECT_EQ(record.at("current_cycle").at("by_account"),
              parse(R"({"A":{"basis_adjustment_remaining":"50","unallocated_option_pnl":"0"}})"))
        << c.name;
  }
}

// On its own e4 would stop the replay, as the table above shows. Because e5 names it in
// `reversed_event_id`, both leave the list, and three of the five events remain.
TEST(WheelBasisReplay, AnUndoneEventDropsOutWithItsUndo) {
  const std::string events =
      event_text("e4", "correct_premium_allocation", "{}") +
      event_text("e5", "undo", R"({"reversed_event_id":"e4","reversed_event":"correct_premium_allocation"})");
  Json record = pooled_record(events, R"(,"e4","e5")");
  const auto standing = standing_events(record.at("events").as_array());
  ASSERT_EQ(standing.size(), 3u);
  EXPECT_EQ(standing.back()->at("id"), Json("e3"));
  EXPECT_EQ(ensure_account_ledgers(record), LedgerMethod::replayed);
}

// Follows one adjustment through a partial call-away and two kinds of roll, then checks a
// correction that replaces figures instead of adding to them.
TEST(WheelBasisReplay, FollowsCallAwaysRollsAndSplitCorrections) {
  // A call-away of half of A's shares takes half of A's adjustment plus the call's net.
  const std::string call_away = R"(,{"id":"e4","event":"called_away",
      "details":{"account_id":"A","shares":50,"realized_option_pnl":"20"},
      "before":{"shares":100,"share_lots":[{"account_id":"A","quantity":100}]},
      "after":{"shares":50,"share_lots":[{"account_id":"A","quantity":50}]}})";
  // The account of a roll is read from the old contract, since it is the old leg that settles. The
  // negative figure is a loss.
  const std::string roll = event_text(
      "e5", "roll_option", R"({"old_contract":{"account_id":"B"},"old_leg_realized_option_pnl":"-4"})");
  // In a roll of several legs each leg carries its own figure and its own account, here found
  // under `replacement`.
  const std::string legs = event_text(
      "e6", "roll_option_legs",
      R"({"legs":[{"replacement":{"account_id":"A"},"realized_option_pnl":"6"}]})");
  Json record = pooled_record(call_away + roll + legs, R"(,"e4","e5","e6")");
  // First settle A 10 by an earlier expiry so that A has an adjustment to split.
  record.at("events").as_array()[2].as_object()["details"].as_object()["account_id"] = "A";
  // With e3 now booked to A, its 50 is A's adjustment. The call-away leaves 50 + 20 − (50 × 50 ÷
  // 100 + 20) = 25.
  const auto replayed = replay_account_figures(record);
  ASSERT_TRUE(replayed.has_value());
  // Pooled: 50 + 20 − cents(50 × 50 ÷ 100 + 20) = 25; then −4 and +6 (shares held).
  EXPECT_EQ(replayed->pooled.adjustment, dec("27"));
  // Both rules end with the same sum, 27, but place it differently: A has 25 + 6 = 31 in its
  // adjustment, while B's −4 waits because B holds no shares.
  ASSERT_EQ(replayed->accounts.size(), 2u);
  EXPECT_EQ(replayed->accounts[0].first, "A");
  EXPECT_EQ(replayed->accounts[0].second.adjustment, dec("31"));  // 25 + 6
  EXPECT_EQ(replayed->accounts[1].first, "B");
  EXPECT_EQ(replayed->accounts[1].second.waiting, dec("-4"));     // B holds no shares

  // The figures under `after` are final values, not amounts to add. The 50 from e3 is overwritten:
  // the pooled figures become 12 and 3, the sums over both accounts, not 62 and 3.
  const std::string split = event_text(
      "e7", "correct_account_split",
      R"({"after":{"A":{"basis_adjustment_remaining":"12","unallocated_option_pnl":"0"},
                   "B":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"3"}}})");
  Json corrected = pooled_record(split, R"(,"e7")");
  const auto after_split = replay_account_figures(corrected);
  ASSERT_TRUE(after_split.has_value());
  EXPECT_EQ(after_split->pooled.adjustment, dec("12"));
  EXPECT_EQ(after_split->pooled.waiting, dec("3"));
}

// Fixes how cents are shared out when a total does not divide evenly, and what serves as the
// weight when no shares are held.
TEST(WheelBasisSplit, RoundingTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> lots;
    std::vector<std::pair<std::string, std::int64_t>> legs;
    const char* adjustment;
    const char* waiting;
    const char* expected;  // by account: adjustment/waiting
  };
  // The smaller holders get their share rounded to cents and the largest, the first one on a tie,
  // takes the rest: 100 over three gives 33.33 twice and 33.34 to A. For 0.01 over two, B's 0.005
  // rounds up to 0.01, A is left with zero and drops out. For 10.005, B gets 5.00 and A keeps
  // 5.005.
  const std::vector<Case> cases = {
      {"three equal holdings", {{"A", 100}, {"B", 100}, {"C", 100}}, {}, "100", "0",
       R"([["A","33.34","0"],["B","33.33","0"],["C","33.33","0"]])"},
      {"one cent over two equal holdings", {{"A", 100}, {"B", 100}}, {}, "0.01", "0",
       R"([["B","0.01","0"]])"},
      {"the largest holding takes the remainder", {{"A", 100}, {"B", 200}}, {}, "10", "-1",
       R"([["A","3.33","-0.33"],["B","6.67","-0.67"]])"},
      {"sub-cent digits stay with the largest", {{"A", 100}, {"B", 100}}, {}, "10.005", "0",
       R"([["A","5.005","0"],["B","5","0"]])"},
      {"by contracts without shares", {}, {{"A", 1}, {"B", 3}}, "8", "4",
       R"([["A","2","1"],["B","6","3"]])"},
      {"lots of one account add up", {{"A", 50}, {"B", 100}, {"A", 50}}, {}, "1", "0",
       R"([["A","0.5","0"],["B","0.5","0"]])"},
      {"a leg of no contracts weighs nothing", {}, {{"A", 0}, {"B", 2}}, "5", "0",
       R"([["B","5","0"]])"},
  };
  for (const auto& c : cases) {
    Json record = new_record("ABC");
    WheelRecord view(record);
    // The cost of 1 plays no part, since the weights are share counts. Two lots of 50 in A weigh
    // as much as one lot of 100 in B.
    for (const auto& [account, quantity] : c.lots) view.share_lots().push_back(make_lot(account, quantity, "1"));
    for (const auto& [account, contracts] : c.legs) {
      JsonObject leg;
      leg["id"] = new_uuid();
      leg["account_id"] = account;
      leg["contracts"] = contracts;
      view.open_options().push_back(std::move(leg));
    }
    const auto parts = split_by_shares(record, {dec(c.adjustment), dec(c.waiting)});
    JsonArray got;
    Decimal adjustment_sum, waiting_sum;
    for (const auto& [account, figures] : parts) {
      got.push_back(JsonArray{Json(account), Json(decimal_text(figures.adjustment)),
                              Json(decimal_text(figures.waiting))});
      adjustment_sum += figures.adjustment;
      waiting_sum += figures.waiting;
    }
    EXPECT_EQ(Json(got), parse(c.expected)) << c.name;
    // Adding the parts back must give the exact total, including the half cent in 10.005. Rounding
    // each part on its own would break this.
    EXPECT_EQ(adjustment_sum, dec(c.adjustment)) << c.name;
    EXPECT_EQ(waiting_sum, dec(c.waiting)) << c.name;
  }
  // Neither shares nor legs: everything to the first account of the cycle.
  Json record = pooled_record();
  record.as_object()["share_lots"] = JsonArray();
  // With the lots gone and no legs open, the first account comes from the events, where e1 names
  // A.
  const auto parts = split_by_shares(record, {dec("7"), dec("0")});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].first, "A");
  EXPECT_EQ(parts[0].second.adjustment, dec("7"));
}

// Makes three notes in a row, one through the save's hook and two directly, to check what is
// carried over from note to note.
TEST(WheelBasisNote, SplitAsksForReviewOnceAndRemembersOneEarlierNote) {
  ManualClock manual(SysTime(std::chrono::seconds(1767225600)));
  const Env env{.clock = &manual};
  Json record = pooled_record(event_text("e4", "link_option_reference", R"({"account_id":"B"})"),
                              R"(,"e4")");
  // The linked reference cannot be replayed, so this splits by shares. A split leaves the totals
  // alone, which is why the combined basis reads 19.50 both before and after.
  ledger_before_save(record, env);
  EXPECT_EQ(record.at("per_account_basis"),
            parse(R"({"converted_at":"2026-01-01T00:00:00+00:00","method":"split-by-shares",
                      "combined_before":"19.50","combined_after":"19.50"})"));
  EXPECT_EQ(record.at("review"), parse(std::string(R"({"required":true,"reasons":[")") +
                                       std::string(SPLIT_BY_SHARES_REASON) + R"("]})"));
  // Moves the clock a day on, so the date tells the first note from the later ones.
  manual.advance(std::chrono::hours(24));
  note_conversion(record, LedgerMethod::split_by_shares, std::nullopt, env);
  note_conversion(record, LedgerMethod::replayed, dec("20"), env);
  // Two splits were noted but the reason is listed once, and the replayed note after them does not
  // take it away. `earlier` holds the second note; the first is gone, so notes do not pile up.
  EXPECT_EQ(record.at("review").at("reasons").as_array().size(), 1u);
  EXPECT_EQ(record.at("per_account_basis").at("earlier"),
            parse(R"({"converted_at":"2026-01-02T00:00:00+00:00","method":"split-by-shares"})"));
  // The note writes its basis with two decimals, "20.00" for 20, unlike the cycle totals, which
  // drop trailing zeros.
  EXPECT_EQ(record.at("per_account_basis").at("combined_before"), Json("20.00"));
  // Current figures: the save's hook does nothing.
  const Json before = record;
  ledger_before_save(record, env);
  EXPECT_EQ(record, before);
}

// Runs the conversion against real files in the sandbox's data folder and reads back what a load
// or save leaves there: the record file, the backup copies and the open recovery issues.
class WheelBasisConversion : public SandboxTest {
 protected:

  // The file name has to match the ticker that the tests load. The text is written directly and
  // not through save_unlocked, because a save brings the figures up to date and nothing would be
  // left for the load to convert.
  std::filesystem::path write_record(const Json& record) {
    const auto path = data() / "wheel_ABC.json";
    write_file(path, store_text(record));
    return path;
  }
  std::vector<std::string> backups() const { return list_dir(data() / "backups" / "files"); }
  std::vector<std::string> issue_codes() const {
    std::vector<std::string> codes;
    for (const auto& issue : recovery_issues(env())) codes.push_back(issue.code);
    return codes;
  }

  // Filled by the sink handed to the load. The failing test reads it after the load to check what
  // a warning line gives away.
  std::vector<std::string> warnings_;
};

TEST_F(WheelBasisConversion, ReplayedOnLoadWithBackupAndRewrittenFile) {
  const auto path = write_record(pooled_record());
  // Taken before the load, which rewrites the file. It is the only way to show later that the
  // backup holds the bytes from before the conversion.
  const std::string old_bytes = read_file(path);
  const Json record = *load_unlocked("ABC", false, {}, env());
  EXPECT_EQ(record.at("per_account_basis").at("method"), Json("replayed"));
  EXPECT_EQ(record.at("per_account_basis").at("combined_before"), Json("19.50"));
  EXPECT_EQ(record.at("per_account_basis").at("combined_after"), Json("20.00"));
  EXPECT_FALSE(record.at("per_account_basis").as_object().contains("saved"));
  // The note has to be in the record before it is written; otherwise the file would differ from
  // the record that was returned.
  EXPECT_EQ(parse(read_file(path)), record);  // written as converted
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("wheel_ABC.json.per-account-basis.", 0), 0u) << copies[0];
  EXPECT_EQ(read_file(data() / "backups" / "files" / copies[0]), old_bytes);
  EXPECT_FALSE(record.at("review").at("required").as_bool());
  // Loading again converts nothing.
  const std::string converted = read_file(path);
  // The written stamp makes the figures current, so a second load neither rewrites the file nor
  // adds a copy. Without it each load would leave another backup.
  load_unlocked("ABC", false, {}, env());
  EXPECT_EQ(read_file(path), converted);
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(WheelBasisConversion, SplitOnLoadFlagsTheReview) {
  write_record(pooled_record(event_text("e4", "correct_premium_allocation", "{}"), R"(,"e4")"));
  const Json record = *load_unlocked("ABC", false, {}, env());
  EXPECT_EQ(record.at("per_account_basis").at("method"), Json("split-by-shares"));
  EXPECT_TRUE(record.at("review").at("required").as_bool());
  EXPECT_EQ(record.at("review").at("reasons").at(0), Json(SPLIT_BY_SHARES_REASON));
  EXPECT_EQ(backups().size(), 1u);
}

// With one account there is nothing to divide, so the load adds no note, copies nothing and leaves
// the file as it was. B still stands in the record's `accounts` list, but being listed there does
// not make it an account of the cycle.
TEST_F(WheelBasisConversion, OneAccountConvertsInMemoryOnly) {
  Json single = pooled_record();
  JsonObject& object = single.as_object();
  // Every item in one account: the whole of the totals is that account's.
  for (Json& event : object["events"].as_array()) event.as_object()["details"].as_object()["account_id"] = "A";
  const auto path = write_record(single);
  const std::string bytes = read_file(path);
  const Json record = *load_unlocked("ABC", false, {}, env());
  EXPECT_EQ(record.at("current_cycle").at("by_account"),
            parse(R"({"A":{"basis_adjustment_remaining":"50","unallocated_option_pnl":"0"}})"));
  EXPECT_FALSE(record.as_object().contains("per_account_basis"));
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_TRUE(backups().empty());
}

TEST_F(WheelBasisConversion, AFailedWriteKeepsTheFileAndOpensAnIssueUntilASave) {
  const auto path = write_record(pooled_record());
  const std::string old_bytes = read_file(path);
  Json record;
  {
    FailingRecordWrites failing;
    // Only the file system is exchanged, so the load still works in the sandbox folder. The
    // environment points at `failing` and therefore stays inside this block.
    const Env env = in_sandbox({.fs = &failing});
    record = *load_unlocked(
        "ABC", false, [this](std::string_view line) { warnings_.emplace_back(line); }, env);
  }
  // The new figures are shown; the file is byte for byte as it was.
  EXPECT_EQ(record.at("current_cycle").at(UNALLOCATED), Json("50"));
  // The flag exists only in the record in memory, as the file could not be written. It tells a
  // later save that the conversion still has to be completed.
  EXPECT_EQ(record.at("per_account_basis").at("saved"), Json(false));
  EXPECT_EQ(read_file(path), old_bytes);
  ASSERT_EQ(issue_codes(), std::vector<std::string>{"per_account_basis_unsaved"});
  const auto issue = recovery_issues(env()).front();
  EXPECT_EQ(issue.record, "wheel_ABC.json");
  // The id is derived from the path alone, so a later save or load of the same file can find and
  // remove the issue without having kept it.
  EXPECT_EQ(issue.id, unsaved_conversion_id(path));
  EXPECT_EQ(issue.message,
            "wheel_ABC.json now keeps its premium-adjusted basis per account, but the change could "
            "not be saved (the disk may be full or the data folder read-only). The figures shown "
            "are the new ones; nothing was changed in the file. Free some space and open the "
            "position again.");
  // The log line carries the error's class only, never the ticker or the file.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("event=per_account_basis_unsaved type=", 0), 0u) << warnings_[0];
  EXPECT_EQ(warnings_[0].find("ABC"), std::string::npos) << warnings_[0];

  // A save that fails too leaves the old bytes, the issue and the flag.
  {
    FailingRecordWrites failing;
    const Env env = in_sandbox({.fs = &failing});
    // A load carries on with the new figures when writing fails, but a save passes the error to
    // its caller. The flag and the issue must outlast it, or the next save would not know that the
    // conversion is still open.
    EXPECT_THROW(save_unlocked(record, path, env), std::system_error);
  }
  EXPECT_EQ(read_file(path), old_bytes);
  EXPECT_EQ(issue_codes(), std::vector<std::string>{"per_account_basis_unsaved"});
  EXPECT_EQ(record.at("per_account_basis").at("saved"), Json(false));

  // The next successful save completes the conversion.
  for (const auto& name : backups()) std::filesystem::remove(data() / "backups" / "files" / name);
  // One successful save does three things: it copies the old file under the conversion's label,
  // writes the record without `saved`, and closes the issue. The copy equals `old_bytes` because
  // the failed attempts never touched the file.
  save_unlocked(record, path, env());
  const Json saved = parse(read_file(path));
  EXPECT_FALSE(saved.at("per_account_basis").as_object().contains("saved"));
  EXPECT_EQ(saved.at("per_account_basis").at("method"), Json("replayed"));
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("wheel_ABC.json.per-account-basis.", 0), 0u);
  EXPECT_EQ(read_file(data() / "backups" / "files" / copies[0]), old_bytes);
  EXPECT_TRUE(issue_codes().empty());
}

}  // namespace
}  // namespace marrowkit::wheel
