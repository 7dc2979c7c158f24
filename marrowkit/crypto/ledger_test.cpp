/*
 * Exercises a ledger that keeps one JSON record per coin: buys, sales, transfers, coin-paid fees,
 * archiving and undo, and how those records survive damage and failed saves. The tests pass an Env
 * bound to the sandbox folder and a hand-moved clock, then check two views: the answer a call
 * returns, and the stored record read back through raw_state, where amounts are decimal strings.
 * Refused input is caught as a field and a sentence, while undo conflicts come back as JSON
 * errors. Damaged or foreign records are written straight to disk before the ledger reads them.
 * Several tests compare a file's bytes before and after, to show that a refused, repeated or
 * failed call left it unchanged.
 */
#include "marrowkit/crypto/ledger.h"

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::crypto {
namespace {

using marrowkit::testing::list_dir;
using marrowkit::testing::read_file;
using marrowkit::testing::refusal;
using marrowkit::testing::write_file;

// Copies the string out of the JSON value. Callers need the copy, because they often pass a piece
// of a temporary, such as the object last_event returns, which is gone at the end of the
// statement.
std::string text(const Json& value) { return std::string(value.as_string()); }

// Shared ground for the ledger tests: one clock, one Env built on it, and helpers that read a
// coin's stored record afresh on each call, so no helper answers from an older state.
class CryptoLedgerTest : public marrowkit::testing::SandboxTest {
 protected:
  // Starts at 15:00 UTC on 14 March 2026. Advancing by 10 hours gives 01:00 on the 15th, which the
  // date test relies on to cross midnight.
  CryptoLedgerTest()
      : clock_(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 14)) + std::chrono::hours(15)) {}

  // The symbol goes into the name unchanged, so it must be passed in capitals, the form the ledger
  // files a coin under: a buy of "btc" is read back as BTC.
  fs::path record_file(std::string_view symbol) const {
    return data() / ("crypto_" + std::string(symbol) + ".json");
  }
  // Goes through raw_state, so the loading rules apply: defaults are filled in, totals are worked
  // out again and a file that cannot be parsed is moved away. To see the bytes on disk, use
  // read_file instead.
  JsonObject raw(std::string_view symbol) {
    auto state = raw_state(symbol, env_);
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot stand in a
    // function that returns one. The test runs on with an empty object, in which the next lookup
    // finds no key.
    if (!state) ADD_FAILURE() << "no record for " << symbol;
    return state.value_or(JsonObject{});
  }
  // Returns a copy, since the record it is taken from is a temporary. The coin must have at least
  // one event: back() has no meaning on an empty list.
  JsonObject last_event(std::string_view symbol) {
    return raw(symbol).at("events").as_array().back().as_object();
  }
  std::vector<std::string> lot_ids(std::string_view symbol) {
    std::vector<std::string> ids;
    // The record is held in a named variable because a range-for over a member of a temporary
    // would walk a destroyed object.
    const JsonObject state = raw(symbol);
    for (const auto& lot : state.at("lots").as_array()) ids.push_back(text(lot.at("id")));
    return ids;
  }
  std::size_t event_count(std::string_view symbol) { return raw(symbol).at("events").as_array().size(); }

  // Must stay declared above env_: members are built in declaration order, and env_ takes this
  // clock's address.
  ManualClock clock_;
  // Handed to every call: the events' stamps and a transaction's default date follow this clock.
  const Env env_ = in_sandbox({.clock = &clock_});
};

// Follows one lot through two sales and an undo. Cost leaves the lot in proportion to quantity and
// the last sale takes whatever is left, so 30.6 and 20.4 add up to exactly the 51 paid.
TEST_F(CryptoLedgerTest, LotConsumedInStepsHandsOverItsExactCostAndUndoRestoresIt) {
  // 0.5 at 100 is 50, and the fee of 1 joins the cost: 51 in total, or 102 a coin. The fee
  // therefore counts in both cost_total and fees_paid.
  Json status = buy("btc", {.quantity = "0.5", .price = 100, .fees = 1}, env_);
  EXPECT_EQ(status.at("symbol"), "BTC");
  EXPECT_EQ(status.at("quantity"), "0.5");
  EXPECT_EQ(status.at("cost_total").as_double(), 51.0);
  EXPECT_EQ(status.at("fees_paid").as_double(), 1.0);
  EXPECT_EQ(status.at("average_cost").as_double(), 102.0);
  ASSERT_EQ(status.at("lots").as_array().size(), 1u);
  EXPECT_EQ(status.at("lots").at(0).at("unit_cost").as_double(), 102.0);
  EXPECT_EQ(status.at("lots").at(0).at("provenance"), (JsonObject{{"source", "manual"}}));
  const std::string lot = lot_ids("BTC").at(0);

  // Proceeds are 0.3 x 200 less the fee of 1, so 59. The cost consumed is 51 x 0.3 / 0.5 = 30.6,
  // which leaves a gain of 28.4 and 20.4 of cost on the remaining 0.2. A sale's fee lowers the
  // proceeds; a buy's raises the cost.
  status = sell("BTC", {.quantity = "0.3", .price = "200", .fees = "1"}, env_);
  JsonObject state = raw("BTC");
  EXPECT_EQ(state.at("lots").at(0).at("quantity"), "0.2");
  EXPECT_EQ(state.at("lots").at(0).at("cost_total"), "20.4");
  EXPECT_EQ(state.at("lots").at(0).at("original_quantity"), "0.5");
  EXPECT_EQ(state.at("realized_pnl"), "28.4");
  EXPECT_EQ(state.at("fees_paid"), "2");
  JsonObject details = last_event("BTC").at("details").as_object();
  EXPECT_EQ(details.at("proceeds"), "59");
  EXPECT_EQ(details.at("cost_consumed"), "30.6");
  EXPECT_EQ(details.at("realized_pnl"), "28.4");
  EXPECT_EQ(details.at("method"), "fifo");
  EXPECT_EQ(details.at("lots"),
            (JsonArray{JsonObject{{"lot_id", lot}, {"quantity", "0.3"}, {"cost", "30.6"}}}));

  // 0.2 x 150 gives 30 of proceeds against the remaining 20.4 of cost, a gain of 9.6, which brings
  // the realised total from 28.4 to 38.
  status = sell("BTC", {.quantity = "0.2", .price = "150"}, env_);
  EXPECT_EQ(last_event("BTC").at("details").at("cost_consumed"), "20.4");
  state = raw("BTC");
  EXPECT_TRUE(state.at("lots").as_array().empty());
  EXPECT_EQ(state.at("quantity"), "0");
  EXPECT_EQ(state.at("cost_total"), "0");
  EXPECT_EQ(state.at("realized_pnl"), "38");
  // With nothing held there is no quantity to divide the cost by, so the average is null and not
  // 0.
  EXPECT_TRUE(status.at("average_cost").is_null());
  EXPECT_EQ(status.at("quantity"), "0");
  // The emptied lot lives on in the snapshot taken before the sale.
  EXPECT_EQ(text(last_event("BTC").at("before").at("lots").at(0).at("id")), lot);

  // Taken before the undo, because afterwards the last event is the undo itself and the sale sits
  // one place earlier.
  const std::string sale_id = text(last_event("BTC").at("id"));
  // The blanks around the reason are expected to be gone in the stored event. A successful undo is
  // read through answer(); the conflicts further down are read through json().
  status = undo_last_event("BTC", "  Entered the wrong sale  ", std::nullopt, env_).answer();
  state = raw("BTC");
  ASSERT_EQ(state.at("lots").as_array().size(), 1u);
  EXPECT_EQ(state.at("lots").at(0).at("quantity"), "0.2");
  EXPECT_EQ(state.at("lots").at(0).at("cost_total"), "20.4");
  EXPECT_EQ(state.at("realized_pnl"), "28.4");
  EXPECT_EQ(state.at("quantity"), "0.2");
  const auto& events = state.at("events").as_array();
  // Undo appends and does not remove: buy, sell, sell, undo. The reversed sale stays at index 2
  // and points to the undo through reversed_by, while the undo names the sale in its details.
  ASSERT_EQ(events.size(), 4u);
  const auto& undo = events.at(3).as_object();
  EXPECT_EQ(undo.at("event"), "undo");
  EXPECT_EQ(undo.at("reversible"), false);
  EXPECT_EQ(undo.at("details"), (JsonObject{{"reversed_event_id", sale_id},
                                            {"reversed_event", "sell"},
                                            {"reason", "Entered the wrong sale"}}));
  EXPECT_EQ(events.at(2).at("reversed_by"), undo.at("id"));
  // An undo carries its own before and after, so the step from 38 back to 28.4 can be read from
  // the history.
  EXPECT_EQ(undo.at("before").at("realized_pnl"), "38");
  EXPECT_EQ(undo.at("after").at("realized_pnl"), "28.4");
  EXPECT_EQ(status.at("last_event"), "undo");
  EXPECT_EQ(status.at("events"), 4);
}

// Three thirds of a cost of 1 cannot be equal at eight decimal places. Each share is worked out
// from what the lot still holds, not from its original cost, so the rounding is made up along the
// way and the shares add up to exactly 1.
TEST_F(CryptoLedgerTest, ThirdsOfALotAtEightPlacesLeaveNoResidue) {
  // 3 x 0.33333333 is 0.99999999, and the fee of 0.00000001 makes the cost exactly 1.
  buy("ETH", {.quantity = 3, .price = "0.33333333", .fees = "0.00000001"}, env_);
  EXPECT_EQ(raw("ETH").at("cost_total"), "1");

  std::vector<std::string> shares;
  for (int i = 0; i < 3; ++i) {
    sell("ETH", {.quantity = 1, .price = 1}, env_);
    shares.push_back(text(last_event("ETH").at("details").at("cost_consumed")));
  }
  // The first sale takes 1/3, rounded to 0.33333333, leaving 0.66666667. Half of that is
  // 0.333333335, rounded to 0.33333334. The last sale empties the lot and takes the remaining
  // 0.33333333 undivided.
  EXPECT_EQ(shares, (std::vector<std::string>{"0.33333333", "0.33333334", "0.33333333"}));
  JsonObject state = raw("ETH");
  EXPECT_EQ(state.at("cost_total"), "0");
  EXPECT_EQ(state.at("quantity"), "0");
  EXPECT_TRUE(state.at("lots").as_array().empty());
  EXPECT_EQ(state.at("realized_pnl"), "2") << "3 of proceeds less exactly 1 of cost";

  // Only the third sale is reversed, so the realised gain is the sum of the first two: 1 less
  // 0.33333333, and 1 less 0.33333334.
  undo_last_event("ETH", "check the last third", std::nullopt, env_).answer();
  state = raw("ETH");
  EXPECT_EQ(state.at("lots").at(0).at("quantity"), "1");
  EXPECT_EQ(state.at("lots").at(0).at("cost_total"), "0.33333333");
  EXPECT_EQ(state.at("realized_pnl"), "1.33333333");  // 0.66666667 + 0.66666666
}

// The two lots are recorded in the opposite order to their acquisition dates, so a ledger that
// sorted by date would pick lot B first and fail on both the lot id and the cost.
TEST_F(CryptoLedgerTest, FirstInFirstOutFollowsRecordingOrderAndNamedLotsTheirOwnOrder) {
  buy("SOL", {.quantity = 2, .price = 10, .acquired_at = "2026-03-01"}, env_);  // A
  buy("SOL", {.quantity = 2, .price = 20, .acquired_at = "2025-01-01"}, env_);  // B, acquired earlier
  auto ids = lot_ids("SOL");
  const std::string a = ids.at(0), b = ids.at(1);

  sell("SOL", {.quantity = 1, .price = 30}, env_);
  EXPECT_EQ(text(last_event("SOL").at("details").at("lots").at(0).at("lot_id")), a);
  EXPECT_EQ(last_event("SOL").at("details").at("cost_consumed"), "10");

  // Named lots are used up in the order given: B gives all of its 2 coins at a cost of 40, then A
  // gives the 1 it has left at a cost of 10, so 50 of cost moves out.
  transfer_out("SOL", {.quantity = 3, .lot_ids = std::vector<std::string>{b, a}, .destination = "cold wallet"}, env_);
  JsonObject details = last_event("SOL").at("details").as_object();
  EXPECT_EQ(details.at("method"), "specific_id");
  EXPECT_EQ(details.at("cost_transferred"), "50");
  EXPECT_EQ(details.at("lots"), (JsonArray{JsonObject{{"lot_id", b}, {"quantity", "2"}, {"cost", "40"}},
                                           JsonObject{{"lot_id", a}, {"quantity", "1"}, {"cost", "10"}}}));
  JsonObject state = raw("SOL");
  EXPECT_EQ(state.at("quantity"), "0");
  // The 20 comes from the earlier sale alone: 30 of proceeds less 10 of cost.
  EXPECT_EQ(state.at("realized_pnl"), "20") << "a transfer realises nothing";
  EXPECT_EQ(state.at("fees_paid"), "0");
}

// Four ways in which lots cannot serve a request. The bytes are compared once at the end, so they
// cover all four calls.
TEST_F(CryptoLedgerTest, NamedLotRefusalsChangeNothing) {
  buy("SOL", {.quantity = 1, .price = 10}, env_);
  buy("SOL", {.quantity = 1, .price = 20}, env_);
  auto ids = lot_ids("SOL");
  const std::string before = read_file(record_file("SOL"));

  // The first named lot could cover 0.5 by itself, yet the unknown id still refuses the whole
  // call: ids are checked even when they would not be needed.
  auto unknown = refusal([&] {
    sell("SOL", {.quantity = "0.5", .price = 1, .lot_ids = std::vector<std::string>{ids[0], "nope"}}, env_);
  });
  EXPECT_EQ(unknown.first, "lot_ids");
  EXPECT_EQ(unknown.second, "Unknown lot id: nope.");

  // The coin holds 2 in all, enough for 1.5, but only the named lot counts and it holds 1.
  auto short_lots = refusal([&] {
    fee("SOL", {.quantity = "1.5", .lot_ids = std::vector<std::string>{ids[1]}}, env_);
  });
  EXPECT_EQ(short_lots.first, "lot_ids");
  EXPECT_EQ(short_lots.second, "The named lots hold 1 SOL, less than 1.5.");

  // Naming a lot twice does not double it. It holds 1, short of 1.5, and the refusal comes under
  // quantity with its own sentence, not under lot_ids.
  auto twice = refusal([&] {
    transfer_out("SOL", {.quantity = "1.5", .lot_ids = std::vector<std::string>{ids[0], ids[0]}}, env_);
  });
  EXPECT_EQ(twice.first, "quantity");
  EXPECT_EQ(twice.second, "Lots could not cover the quantity.");

  // One step of 0.00000001 above the 2 held is enough to refuse; no tolerance is applied.
  auto over = refusal([&] { sell("SOL", {.quantity = "2.00000001", .price = 1}, env_); });
  EXPECT_EQ(over.first, "quantity");
  EXPECT_EQ(over.second, "Only 2 SOL is held; 2.00000001 cannot leave.");

  EXPECT_EQ(read_file(record_file("SOL")), before);
}

TEST_F(CryptoLedgerTest, RefusalsUseTheExactSentencesAndWriteNothing) {
  // The call is wrapped in a function so that it runs inside refusal, which hands back the field
  // and the sentence it was refused with.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string field;
    std::string message;
  };
  const std::string numeric = "Enter a numeric value.";
  const std::string not_finite = "NaN and infinity are not valid.";
  // Some rows also fix the order of the checks. With symbol "B" and quantity "abc" both wrong,
  // quantity is reported. A quantity of -1, or a fee dated "yesterday", is refused for itself
  // although no BTC is held. A short undo reason is refused before the absent record is noticed.
  // The bound rows go just past the limit, such as 1000000000.00000001.
  const std::vector<Case> cases = {
      {"bool quantity", [this] { buy("BTC", {.quantity = true, .price = 1}, env_); }, "quantity", numeric},
      {"text quantity", [this] { buy("BTC", {.quantity = "1,000", .price = 1}, env_); }, "quantity", numeric},
      {"absent price", [this] { buy("BTC", {.quantity = 1}, env_); }, "price", numeric},
      {"NaN", [this] { buy("BTC", {.quantity = "NaN", .price = 1}, env_); }, "quantity", not_finite},
      {"infinity", [this] { buy("BTC", {.quantity = 1, .price = "-Infinity"}, env_); }, "price", not_finite},
      {"zero quantity", [this] { buy("BTC", {.quantity = 0, .price = 1}, env_); }, "quantity",
       "Enter a value greater than zero."},
      {"negative quantity", [this] { sell("BTC", {.quantity = "-1", .price = 1}, env_); }, "quantity",
       "Enter a value greater than zero."},
      {"quantity bound", [this] { buy("BTC", {.quantity = "1000000000.00000001", .price = 1}, env_); }, "quantity",
       "Enter a value no greater than 1000000000."},
      {"negative price", [this] { buy("BTC", {.quantity = 1, .price = -1}, env_); }, "price",
       "Enter a value zero or greater."},
      {"price bound", [this] { sell("BTC", {.quantity = 1, .price = "100000000.1"}, env_); }, "price",
       "Enter a value no greater than 100000000."},
      {"fee bound", [this] { buy("BTC", {.quantity = 1, .price = 1, .fees = 100000001}, env_); }, "fees",
       "Enter a value no greater than 100000000."},
      {"negative fees", [this] { sell("BTC", {.quantity = 1, .price = 1, .fees = "-0.01"}, env_); }, "fees",
       "Enter a value zero or greater."},
      {"transfer cost bound",
       [this] { transfer_in("BTC", {.quantity = 1, .cost_total = "100000000000000000.5"}, env_); }, "cost_total",
       "Enter a value no greater than 100000000000000000."},
      {"negative transfer cost", [this] { transfer_in("BTC", {.quantity = 1, .cost_total = -1}, env_); },
       "cost_total", "Enter a value zero or greater."},
      {"short symbol", [this] { buy("B", {.quantity = 1, .price = 1}, env_); }, "symbol",
       "Enter a crypto symbol of 2 to 12 letters or digits, such as BTC."},
      {"pair symbol", [this] { (void)status("BTC-USD", env_); }, "symbol",
       "Enter a crypto symbol of 2 to 12 letters or digits, such as BTC."},
      {"amount before symbol", [this] { buy("B", {.quantity = "abc", .price = 1}, env_); }, "quantity", numeric},
      {"nothing held", [this] { sell("BTC", {.quantity = 1, .price = 1}, env_); }, "quantity",
       "Only 0 BTC is held; 1 cannot leave."},
      {"nothing held to send", [this] { transfer_out("BTC", {.quantity = "0.1"}, env_); }, "quantity",
       "Only 0 BTC is held; 0.1 cannot leave."},
      {"nothing held to pay", [this] { fee("BTC", {.quantity = "0.1"}, env_); }, "quantity",
       "Only 0 BTC is held; 0.1 cannot leave."},
      {"undo reason", [this] { (void)undo_last_event("BTC", "  ok  ", std::nullopt, env_); }, "reason",
       "Explain why this event is being reversed."},
      {"impossible date", [this] { buy("BTC", {.quantity = 1, .price = 1, .acquired_at = "2026-02-30"}, env_); },
       "acquired_at", "Enter the date as YYYY-MM-DD."},
      {"not a date", [this] { fee("BTC", {.quantity = 1, .paid_at = "yesterday"}, env_); }, "paid_at",
       "Enter the date as YYYY-MM-DD."},
  };
  // The rows all use a coin without a record, and none may create one, or the "Only 0 BTC is held"
  // rows would meet a different state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = refusal(c.call);
    EXPECT_EQ(error.first, c.field);
    EXPECT_EQ(error.second, c.message);
  }
  EXPECT_FALSE(fs::exists(record_file("BTC"))) << "a refused call created a record";
  // Checks the whole folder as well: with no active record the listing answers an info text, not
  // an empty object.
  EXPECT_EQ(status(env_), (JsonObject{{"info", "no crypto holdings tracked yet"}}));
}

// A mutation id that the coin's record already holds turns the call into a plain read of the
// current state. The match is on the key alone, whatever the operation or its amounts.
TEST_F(CryptoLedgerTest, RepeatedMutationIdChangesNothingOnThatCoinOnly) {
  buy("BTC", {.quantity = 1, .price = 100, .mutation_id = "row-1"}, env_);
  const std::string stored = read_file(record_file("BTC"));

  // The replay asks for 5 coins at another price, yet the answer still shows the 1 coin and single
  // event of the first call.
  Json again = buy("BTC", {.quantity = 5, .price = 1, .mutation_id = "row-1"}, env_);
  EXPECT_EQ(again.at("quantity"), "1");
  EXPECT_EQ(again.at("events"), 1);
  // A sale and an archive under the buy's key are replays too. Keys therefore need to be unique
  // across all kinds of operation on a coin.
  sell("BTC", {.quantity = 1, .price = 1, .mutation_id = "row-1"}, env_);
  archive("BTC", "tidy", "row-1", env_);
  EXPECT_EQ(read_file(record_file("BTC")), stored) << "a replay wrote the record";

  // Exact text: a key that differs only in case or blanks is a new one.
  sell("BTC", {.quantity = "0.25", .price = 1, .mutation_id = "ROW-1"}, env_);
  // The first buy and this sale; the three replays above added nothing.
  EXPECT_EQ(event_count("BTC"), 2u);

  // Keys are looked up per coin, so the one BTC used is still free for ETH.
  buy("ETH", {.quantity = 2, .price = 10, .mutation_id = "row-1"}, env_);
  EXPECT_EQ(raw("ETH").at("quantity"), "2");
  EXPECT_EQ(last_event("ETH").at("mutation_id"), "row-1");

  // An empty key counts as none.
  buy("DOT", {.quantity = 1, .price = 1, .mutation_id = ""}, env_);
  buy("DOT", {.quantity = 1, .price = 1, .mutation_id = ""}, env_);
  EXPECT_EQ(event_count("DOT"), 2u);
  EXPECT_TRUE(last_event("DOT").at("mutation_id").is_null());

  // An undo's key is honoured too, also after newer events.
  undo_last_event("DOT", "second buy was a duplicate", "undo-1", env_).answer();
  buy("DOT", {.quantity = 3, .price = 1}, env_);
  // After two buys of 1, an undo and a buy of 3, the coin holds 4 over four events. Were the
  // repeated key not recognised, this call would reverse the newest buy, leaving 1 coin and a
  // fifth event.
  Json replay = undo_last_event("DOT", "second buy was a duplicate", "undo-1", env_).answer();
  EXPECT_EQ(replay.at("quantity"), "4");
  EXPECT_EQ(event_count("DOT"), 4u);
}

// Six threads make 36 calls under 7 distinct keys, so 7 events must remain. The key lookup and the
// save have to be one step under a lock: otherwise two threads could both find the key absent, or
// one could overwrite the other's event.
TEST_F(CryptoLedgerTest, ConcurrentCallsWithOneMutationIdRecordOneEvent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The index t is captured by value, since the loop changes it while the threads run. An
    // exception leaving this function would end the whole test program, because nothing in the
    // thread catches it.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 3; ++i) {
        // The quantity depends on the thread, so the winner of the shared key varies from run to
        // run. For that reason the checks below count events and do not look at the total held.
        buy("ADA", {.quantity = t + 1, .price = 1, .mutation_id = "same-key"}, env_);
        buy("ADA", {.quantity = "0.1", .price = 1, .mutation_id = "key-" + std::to_string(t)}, env_);
      }
    });
  }
  // All threads must be finished before the record is read, or the count could be taken too early.
  for (auto& thread : threads) thread.join();
  JsonObject state = raw("ADA");
  EXPECT_EQ(state.at("events").as_array().size(), 7u);
  int same = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& event : state.at("events").as_array()) same += event.at("mutation_id") == "same-key";
  EXPECT_EQ(same, 1);
}

// Only the newest event can be reversed, and an undo is itself stored as not reversible. Two undos
// in a row therefore stop at the second, until a new event is recorded.
TEST_F(CryptoLedgerTest, UndoIsOneLevelDeepAndAnswersItsConflicts) {
  EXPECT_EQ(undo_last_event("XRP", "nothing here", std::nullopt, env_).json(),
            (JsonObject{{"error", "Crypto holding XRP was not found."}}));
  EXPECT_FALSE(fs::exists(record_file("XRP")));

  // A record without an events list loads as one with no events, which gives a different answer
  // from a missing record.
  write_file(record_file("XRP"), R"({"schema_version": 1, "symbol": "XRP", "record_id": "r1"})");
  EXPECT_EQ(undo_last_event("XRP", "nothing here", std::nullopt, env_).json(), (JsonObject{{"error", "There is no event to undo."}}));

  // Leaves two lots costing 100 and 60. Undoing the second buy brings back 2 coins at a cost of
  // 100, the state the fee check below starts from.
  buy("LTC", {.quantity = 2, .price = 50}, env_);
  buy("LTC", {.quantity = 1, .price = 60}, env_);
  Json undone = undo_last_event("LTC", "duplicate entry", std::nullopt, env_).answer();
  EXPECT_EQ(undone.at("quantity"), "2") << "undoing a buy removes its lot";
  EXPECT_EQ(undone.at("lots").as_array().size(), 1u);
  const std::string after_first = read_file(record_file("LTC"));
  EXPECT_EQ(undo_last_event("LTC", "once more", std::nullopt, env_).json(),
            (JsonObject{{"error", "The most recent event cannot be reversed automatically."}}));
  EXPECT_EQ(read_file(record_file("LTC")), after_first);

  // A fee paid in coins: its cost is a fee, never a loss; undo gives the coins back.
  fee("LTC", {.quantity = "0.5", .reason = "network fee"}, env_);
  JsonObject state = raw("LTC");
  EXPECT_EQ(state.at("fees_paid"), "25");
  EXPECT_EQ(state.at("realized_pnl"), "0");
  EXPECT_EQ(state.at("quantity"), "1.5");
  undo_last_event("LTC", "fee was refunded", std::nullopt, env_).answer();
  state = raw("LTC");
  EXPECT_EQ(state.at("fees_paid"), "0");
  EXPECT_EQ(state.at("quantity"), "2");
  EXPECT_EQ(state.at("cost_total"), "100");
}

TEST_F(CryptoLedgerTest, UndoRefusesAnEventWhoseSnapshotCannotBeRestored) {
  buy("LTC", {.quantity = 1, .price = 1}, env_);
  JsonObject state = raw("LTC");
  // Undo needs the lots from the snapshot of the state before the event. With that member gone the
  // ledger must decline, not restore a record without lots.
  state["events"].as_array().back().as_object()["before"].as_object().erase("lots");
  write_file(record_file("LTC"), store_text(state));
  EXPECT_EQ(undo_last_event("LTC", "broken snapshot", std::nullopt, env_).json(),
            (JsonObject{{"error", "The most recent event cannot be reversed automatically."}}));
  EXPECT_EQ(raw("LTC").at("quantity"), "1");
}

// Archiving only sets a flag that hides the coin from the full listing. Buys and transfers in
// clear the flag; a sale does not.
TEST_F(CryptoLedgerTest, ArchiveNeverDeletesAndANewBuyReactivates) {
  // The coin has no record yet, and archiving creates one, so the file check below sees a file
  // written by this call.
  Json archived = archive("DOGE", DEFAULT_ARCHIVE_REASON, std::nullopt, env_);
  EXPECT_EQ(archived.at("archived"), true);
  EXPECT_EQ(archived.at("last_event"), "archive_record");
  EXPECT_TRUE(fs::exists(record_file("DOGE")));
  EXPECT_EQ(last_event("DOGE").at("details"), (JsonObject{{"reason", "Archived by user"}}));
  EXPECT_EQ(status(env_), (JsonObject{{"info", "no crypto holdings tracked yet"}}));
  EXPECT_EQ(status("doge", env_).answer().at("archived"), true) << "still readable one at a time";

  buy("DOGE", {.quantity = 100, .price = "0.1"}, env_);
  buy("BTC", {.quantity = 1, .price = 1}, env_);
  EXPECT_EQ(status(env_).as_object().size(), 2u);

  archive("DOGE", "moved to another tracker", std::nullopt, env_);
  sell("DOGE", {.quantity = 50, .price = "0.2"}, env_);
  EXPECT_EQ(raw("DOGE").at("archived"), true) << "a sale leaves the archive flag";
  Json all = status(env_);
  EXPECT_EQ(all.as_object().size(), 1u);
  EXPECT_TRUE(all.as_object().contains("BTC"));

  // Reverses the sale, not the archive, because the sale is the newest event.
  undo_last_event("DOGE", "sold on the wrong coin", std::nullopt, env_).answer();
  undo_last_event("BTC", "remove the test buy", std::nullopt, env_).answer();
  buy("DOGE", {.quantity = 1, .price = 1}, env_);
  // Takes back the buy that had reactivated the coin, so that the last check is about the transfer
  // in and not about this buy. The flag between the two is not checked here.
  undo_last_event("DOGE", "not this one", std::nullopt, env_).answer();
  transfer_in("DOGE", {.quantity = 1, .cost_total = 0, .source = "friend"}, env_);
  EXPECT_EQ(raw("DOGE").at("archived"), false) << "a transfer in reactivates";
}

// The archived flag is part of what an undo restores, so the coin returns to the full listing
// without a new buy.
TEST_F(CryptoLedgerTest, UndoingAnArchiveMakesTheCoinActiveAgain) {
  buy("BNB", {.quantity = 1, .price = 300}, env_);
  archive("BNB", DEFAULT_ARCHIVE_REASON, std::nullopt, env_);
  EXPECT_EQ(status(env_), (JsonObject{{"info", "no crypto holdings tracked yet"}}));
  Json back = undo_last_event("BNB", "archived by mistake", std::nullopt, env_).answer();
  EXPECT_EQ(back.at("archived"), false);
  EXPECT_TRUE(status(env_).as_object().contains("BNB"));
}

// Fails the folder sync that follows the replacement of one record: the new
// bytes are in place when the failure reaches the ledger.
class FailingSyncAfterReplace : public FileSystem {
 public:
  explicit FailingSyncAfterReplace(std::string name) : name_(std::move(name)) {}
  // The real rename runs first, so the new content is on disk before anything fails. The flag is
  // assigned, not just set: a rename onto another name disarms it, and each new rename onto the
  // watched name arms it again.
  void rename(const fs::path& from, const fs::path& to) override {
    FileSystem::rename(from, to);
    armed_ = to.filename() == name_;
  }
  // Disarms before throwing, so each matching rename causes one failure. Folder syncs that follow
  // other renames go through as normal.
  void sync_directory(const fs::path& folder) override {
    if (armed_) {
      armed_ = false;
      throw std::system_error(EIO, std::generic_category(), "fsync");
    }
    FileSystem::sync_directory(folder);
  }

 private:
  std::string name_;
  bool armed_ = false;
};

// A change whose save fails after the file was replaced is reported as
// failed, so the file goes back to the bytes it had: for a buy, an undo and
// the first record of a coin (which then has no file at all).
TEST_F(CryptoLedgerTest, AFailedSaveLeavesTheFileAsItWas) {
  // The first buy uses the ordinary file system, so there is a complete earlier state to return
  // to.
  buy("BTC", {.quantity = 1, .price = 10}, env_);
  const std::string before = read_file(record_file("BTC"));
  FailingSyncAfterReplace failing("crypto_BTC.json");
  // Same sandbox and clock, with only the file system replaced. One instance serves both the buy
  // and the undo, since each rename of the BTC record arms it anew.
  const Env env = in_sandbox({.clock = &clock_, .fs = &failing});
  EXPECT_THROW(buy("BTC", {.quantity = 2, .price = 11}, env), std::system_error);
  EXPECT_EQ(read_file(record_file("BTC")), before);
  EXPECT_THROW((void)undo_last_event("BTC", "typed twice", std::nullopt, env), std::system_error);
  EXPECT_EQ(read_file(record_file("BTC")), before);
  // A separate instance that watches the ETH file. With no earlier bytes to put back, undoing the
  // failed save means removing the new file.
  FailingSyncAfterReplace failing_new("crypto_ETH.json");
  EXPECT_THROW(buy("ETH", {.quantity = 1, .price = 2000}, in_sandbox({.clock = &clock_, .fs = &failing_new})), std::system_error);
  EXPECT_FALSE(fs::exists(record_file("ETH")));
}

// The text breaks off in the middle of a list, so it is not valid JSON. A mere status read moves
// it to quarantine, after which the coin counts as not found and a buy opens a new record.
TEST_F(CryptoLedgerTest, DamagedFileIsQuarantinedAndTheCoinStartsAfresh) {
  write_file(record_file("BTC"), "{\"schema_version\": 1, \"lots\": [");
  EXPECT_EQ(status("BTC", env_).json(), (JsonObject{{"error", "Crypto holding BTC was not found."}}));
  EXPECT_FALSE(fs::exists(record_file("BTC")));
  auto isolated = list_dir(data() / "quarantine");
  ASSERT_EQ(isolated.size(), 2u);  // the file and its note
  auto issues = recovery_issues(env());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "corrupt_json");
  EXPECT_EQ(issues[0].record, "crypto_BTC.json");

  Json fresh = buy("BTC", {.quantity = 1, .price = 10}, env_);
  EXPECT_EQ(fresh.at("events"), 1);
  EXPECT_EQ(fresh.at("quantity"), "1");
  EXPECT_EQ(recovery_issues(env()).size(), 1u) << "the issue stays for the user";
}

// Covers a version number the ledger does not know and a record with no version at all. Both are
// valid JSON, so they are reported as unsupported_schema and not as corrupt_json.
TEST_F(CryptoLedgerTest, UnsupportedVersionIsBackedUpAndIsolated) {
  const std::string future = R"({"schema_version": 2, "symbol": "ETH", "lots": [], "events": []})";
  for (const std::string& body : {future, std::string(R"({"symbol": "ETH", "lots": []})")}) {
    SCOPED_TRACE(body);
    write_file(record_file("ETH"), body);
    // Reading is what moves the file away, so the second pass can write the same path again.
    EXPECT_FALSE(raw_state("ETH", env_).has_value());
    EXPECT_FALSE(fs::exists(record_file("ETH")));
  }
  auto backups = list_dir(data() / "backups" / "files");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_TRUE(backups[0].starts_with("crypto_ETH.json.unsupported-crypto.")) << backups[0];
  // Either position is accepted, because the order of the two backup names is not relied on.
  EXPECT_EQ(read_file(data() / "backups" / "files" / backups[0]) == future ||
                read_file(data() / "backups" / "files" / backups[1]) == future,
            true);
  auto issues = recovery_issues(env());
  // Two isolations of the same record leave two backups but one issue, and that issue points to
  // the later body, as the last check on its path shows.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "unsupported_schema");
  EXPECT_EQ(issues[0].record, "crypto_ETH.json");
  EXPECT_EQ(issues[0].message,
            "crypto_ETH.json uses an unsupported crypto record version and was isolated. "
            "Restore a compatible quillmarrow backup to recover it.");
  ASSERT_TRUE(issues[0].quarantined_path.has_value());
  EXPECT_EQ(read_file(*issues[0].quarantined_path), R"({"symbol": "ETH", "lots": []})");

  // The isolated file does not block the coin: a new record starts with just the transferred cost.
  transfer_in("ETH", {.quantity = 1, .cost_total = 2000}, env_);
  EXPECT_EQ(raw("ETH").at("cost_total"), "2000");
}

// Totals are summed from the lots, whatever the file claims: 2.5 + 0 + 1 gives 3.5 and not 999,
// and 1.25 + 0 + 0 gives 1.25 and not 5. An empty cost text counts as 0.
TEST_F(CryptoLedgerTest, LoadFillsDefaultsAndNeverTrustsStoredTotals) {
  write_file(record_file("ADA"), R"({
    "schema_version": 1, "record_id": "r-ada", "symbol": "ADA", "quantity": "999", "cost_total": "5",
    "lots": [
      {"id": "l1", "quantity": "2.5", "cost_total": "1.25", "acquired_at": null, "origin": "buy"},
      {"id": "l2", "quantity": "0", "cost_total": "0", "origin": "buy"},
      {"id": "l3", "quantity": 1, "cost_total": "", "origin": "transfer_in", "provenance": {"source": "kraken"}}
    ]
  })");
  JsonObject state = raw("ADA");
  EXPECT_EQ(state.at("quantity"), "3.5");
  EXPECT_EQ(state.at("cost_total"), "1.25");
  EXPECT_EQ(state.at("archived"), false);
  EXPECT_EQ(state.at("realized_pnl"), "0");
  EXPECT_EQ(state.at("fees_paid"), "0");
  EXPECT_TRUE(state.at("events").as_array().empty());
  const auto& lots = state.at("lots").as_array();
  ASSERT_EQ(lots.size(), 2u) << "the emptied lot is dropped";
  // The file gives no original quantity, so the lot's present 2.5 takes its place; a missing
  // provenance becomes manual.
  EXPECT_EQ(lots[0].at("original_quantity"), "2.5");
  EXPECT_EQ(lots[0].at("provenance"), (JsonObject{{"source", "manual"}}));
  EXPECT_EQ(lots[1].at("provenance"), (JsonObject{{"source", "kraken"}}));

  Json view = status("ADA", env_).answer();
  EXPECT_EQ(view.at("lots").at(1).at("quantity"), 1) << "the stored value as it stands";
  EXPECT_EQ(view.at("lots").at(1).at("unit_cost").as_double(), 0.0);
  EXPECT_EQ(view.at("events"), 0);
  EXPECT_TRUE(view.at("last_event").is_null());

  std::vector<std::string> keys;
  for (const auto& member : view.as_object()) keys.emplace_back(member.key());
  // The keys are compared as a list, so their order in the answer is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "record_id", "symbol", "archived", "quantity",
                                            "cost_total", "realized_pnl", "fees_paid", "average_cost", "lots",
                                            "events", "last_event"}));
}

// Valid JSON of the supported version but with contents of the wrong kind. Unlike damaged or
// unsupported files it is not moved: reads and writes both throw, so a buy cannot replace it with
// a fresh record.
TEST_F(CryptoLedgerTest, MalformedRecordIsRefusedAndLeftInPlace) {
  const std::string body = R"({"schema_version": 1, "symbol": "SUI", "lots": "many"})";
  write_file(record_file("SUI"), body);
  // Written out instead of EXPECT_THROW because the message is checked too. FAIL ends the test at
  // once if nothing is thrown.
  try {
    (void)status("SUI", env_);
    FAIL() << "a record with an unreadable lot list was read";
  } catch (const MalformedCryptoRecordError& error) {
    EXPECT_STREQ(error.what(),
                 "crypto_SUI.json holds a value that cannot be read as a crypto record. "
                 "Restore a compatible quillmarrow backup to recover it.");
  }
  EXPECT_THROW(buy("SUI", {.quantity = 1, .price = 1}, env_), MalformedCryptoRecordError);
  // Here the list itself is well formed and one lot's quantity is not a number; that is enough to
  // refuse the whole record.
  write_file(record_file("SUI"), R"({"schema_version": 1, "lots": [{"id": "x", "quantity": "lots"}]})");
  EXPECT_THROW(raw_state("SUI", env_), MalformedCryptoRecordError);
  EXPECT_TRUE(fs::exists(record_file("SUI")));
}

// The coins are bought out of alphabetical order, so the sorted result cannot come from the order
// of recording.
TEST_F(CryptoLedgerTest, AllHoldingsAreSortedByFileNameAndSkipOtherNames) {
  buy("ETH", {.quantity = 1, .price = 1}, env_);
  buy("BTC", {.quantity = 1, .price = 1}, env_);
  buy("AVAX", {.quantity = 1, .price = 1}, env_);
  // The copies hold a complete record, so only the file name can exclude them: a character that is
  // neither letter nor digit, no symbol at all, or one letter where two are needed. DIR would be a
  // valid symbol, but it is a folder.
  const std::string copy = read_file(record_file("BTC"));
  write_file(data() / "crypto_B!.json", copy);
  write_file(data() / "crypto_.json", copy);
  write_file(data() / "crypto_X.json", copy);
  fs::create_directories(data() / "crypto_DIR.json");

  Json all = status(env_);
  std::vector<std::string> keys;
  for (const auto& member : all.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"AVAX", "BTC", "ETH"}));
  EXPECT_EQ(all.at("BTC").at("symbol"), "BTC");
}

// The date given sets the event's effective date and the lot's acquisition date, while the
// timestamp stays with the clock. Without a date, the clock's UTC day is used.
TEST_F(CryptoLedgerTest, DatesAreKeptAsGivenElseToday) {
  buy("BTC", {.quantity = 1, .price = 1, .acquired_at = "2025-12-31"}, env_);
  JsonObject event = last_event("BTC");
  EXPECT_EQ(event.at("date"), "2025-12-31");
  EXPECT_EQ(event.at("effective_date"), "2025-12-31");
  EXPECT_EQ(event.at("timestamp"), "2026-03-14T15:00:00+00:00");
  EXPECT_EQ(raw("BTC").at("lots").at(0).at("acquired_at"), "2025-12-31");

  sell("BTC", {.quantity = "0.5", .price = 1, .sold_at = "2026-01-05", .venue = "Kraken"}, env_);
  EXPECT_EQ(last_event("BTC").at("effective_date"), "2026-01-05");
  EXPECT_EQ(last_event("BTC").at("details").at("venue"), "Kraken");

  clock_.advance(std::chrono::hours(10));  // the next day in UTC
  transfer_out("BTC", {.quantity = "0.1"}, env_);
  EXPECT_EQ(last_event("BTC").at("effective_date"), "2026-03-15");
  EXPECT_TRUE(last_event("BTC").at("details").at("destination").is_null());
  // An undo takes no date argument, so its event is dated by the clock.
  undo_last_event("BTC", "sent nothing", std::nullopt, env_).answer();
  EXPECT_EQ(last_event("BTC").at("date"), "2026-03-15");
}

// A positive quantity below half a step at 8 places would open a lot of
// nothing (and a transfer's cost would vanish with it): it is refused.
TEST_F(CryptoLedgerTest, QuantityThatRoundsAwayIsRefused) {
  // These are 0.4 and 0.49 of a step of 0.00000001, so both round to 0. The greater-than-zero rule
  // must therefore hold for the rounded quantity and not just for the one entered.
  for (const char* quantity : {"0.000000004", "0.0000000049"}) {
    SCOPED_TRACE(quantity);
    auto error = refusal([&] { buy("BTC", {.quantity = quantity, .price = 1, .fees = "0.5"}, env_); });
    EXPECT_EQ(error.first, "quantity");
    EXPECT_EQ(error.second, "Enter a value greater than zero.");
    error = refusal([&] { transfer_in("BTC", {.quantity = quantity, .cost_total = 5}, env_); });
    EXPECT_EQ(error.second, "Enter a value greater than zero.");
  }
  EXPECT_FALSE(fs::exists(record_file("BTC")));
  // Exactly half a step rounds up to one full step. Rounding halves to the even digit would give 0
  // here and refuse the buy.
  Json smallest = buy("BTC", {.quantity = "0.000000005", .price = 1}, env_);
  EXPECT_EQ(smallest.at("quantity"), "0.00000001");
}

// A link in place of one coin's lock file affects that coin alone: the listing leaves it out and
// still shows the others, while a direct call on it throws.
TEST_F(CryptoLedgerTest, ACoinWhoseLockFileIsALinkIsLeftOutOfTheListingAndRefusedAlone) {
  buy("BTC", {.quantity = 1, .price = 100}, env_);
  buy("ETH", {.quantity = 2, .price = 10}, env_);
  const fs::path lock = data() / ".crypto_BTC.json.lock";
  // The buy above has left a lock file at this path, and create_symlink fails if the name is
  // taken.
  fs::remove(lock);
  fs::create_symlink(data() / "elsewhere", lock);
  const Json listing = status(env_);
  EXPECT_FALSE(listing.as_object().contains("BTC"));
  EXPECT_TRUE(listing.as_object().contains("ETH"));
  EXPECT_THROW(buy("BTC", {.quantity = 1, .price = 100}, env_), platform::LinkedEntryError);
  // The link points to a name that does not exist. Opening the lock through the link could have
  // created that file, so its absence shows the link was not followed.
  EXPECT_FALSE(fs::exists(data() / "elsewhere"));
}

// The record as read models see it: its lots and events, a lot by its id,
// and lists of another kind read empty.
TEST_F(CryptoLedgerTest, TheRecordViewListsLotsAndEventsLeniently) {
  (void)buy("eth", {.quantity = "2", .price = 10, .fees = 0}, env_);
  (void)buy("eth", {.quantity = "1", .price = 12, .fees = 0}, env_);
  const JsonObject state = raw("ETH");
  const CryptoRecordView view(state);
  ASSERT_EQ(view.lots_or_empty().size(), 2u);
  EXPECT_EQ(view.events_or_empty().size(), 2u);
  const std::string second = lot_ids("ETH").at(1);
  ASSERT_NE(view.listed_lot(second), nullptr);
  EXPECT_EQ(view.listed_lot(second)->at("quantity"), "1");
  EXPECT_EQ(view.listed_lot("no-such-lot"), nullptr);

  // Neither member is an array. Loading a stored record with such lots throws, as the malformed
  // record test shows, whereas the view reads them as empty and finds no lot.
  const JsonObject odd{{"lots", "x"}, {"events", JsonObject{}}};
  EXPECT_TRUE(CryptoRecordView(odd).lots_or_empty().empty());
  EXPECT_TRUE(CryptoRecordView(odd).events_or_empty().empty());
  EXPECT_EQ(CryptoRecordView(odd).listed_lot(""), nullptr);
}

}  // namespace
}  // namespace marrowkit::crypto
