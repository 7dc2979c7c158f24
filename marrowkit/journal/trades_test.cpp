/*
 * Exercises the trade journal against a sandboxed records directory: opening, closing, correcting
 * and archiving trades, the statistics, the migration from trades.csv, and the isolation of
 * journals that cannot be used. The fixture owns a hand-driven clock and an Env built on it, and
 * its wrappers pass that Env on, so state travels from one call to the next through the files on
 * disk. Checks therefore look at the answer of an operation and often at the stored JSON or the
 * raw bytes as well. A derived fixture adds the older CSV and its quarantine. Tests of statistics
 * over given rows need no directory and run without a fixture.
 */
#include "marrowkit/journal/trades.h"
#include "marrowkit/platform/source_tree.h"

#include <chrono>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/journal/selectors.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::journal {
namespace {

using namespace std::chrono_literals;
using marrowkit::testing::read_file;
using marrowkit::testing::refusal;
using marrowkit::testing::write_file;

// Days plus seconds gives a time point that counts seconds; the cast brings it to microseconds
// before it is returned. For example 2 March 2026 with 15h is the instant stamped
// "2026-03-02T15:00:00+00:00".
SysTime at(std::chrono::sys_days day, std::chrono::seconds time) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(day + time);
}

// The wrappers carry the names of the free functions and supply the Env, plus defaults for
// arguments that many tests do not care about. Nothing is cached here: each call goes through a
// fresh load of the journal, so a test may damage or remove the file between two calls and see how
// the next one reacts.
class JournalTest : public marrowkit::testing::SandboxTest {
 protected:
  // The clock stays at this instant until a test advances it, which is why stamps can be compared
  // as exact text.
  JournalTest() : clock_(at(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}, 15h)) {}

  // The journal's operations, handed the test's clock.
  JsonArray list_trades(const std::optional<std::string>& status = std::nullopt, bool include_archived = false) {
    // The namespace must be written out: inside the class an unqualified name finds the member
    // first, and the member takes no Env.
    return journal::list_trades(status, include_archived, env_);
  }
  Json add_trade(const NewTrade& trade) { return journal::add_trade(trade, env_); }
  // With no mutation id a repeated close cannot be recognised as the same request and is answered
  // as a conflict.
  Outcome close_trade(std::string_view trade_id, const Json& close_price, const Json& close_fees = 0,
                      const std::optional<std::string>& mutation_id = std::nullopt) {
    return journal::close_trade(trade_id, close_price, close_fees, mutation_id, env_);
  }
  Outcome edit_trade(std::string_view trade_id, const TradeCorrection& correction) {
    return journal::edit_trade(trade_id, correction, env_);
  }
  Outcome delete_trade(std::string_view trade_id, std::string_view reason = DEFAULT_ARCHIVE_REASON,
                       const std::optional<std::string>& mutation_id = std::nullopt) {
    return journal::delete_trade(trade_id, reason, mutation_id, env_);
  }
  Json stats(const std::optional<std::string>& strategy = std::nullopt) { return journal::stats(strategy, env_); }
  // Works on the rows alone and uses no Env, so a test can compare it with the overload above,
  // which reads the journal.
  Json stats(const JsonArray& rows, const std::optional<std::string>& strategy = std::nullopt) {
    return journal::stats(rows, strategy);
  }

  // The name is spelled out instead of taken from JOURNAL_FILE, so a change of that constant shows
  // up as failing tests.
  fs::path journal_file() const { return data() / "journal.json"; }
  Json journal_on_disk() const { return parse_json_or_throw(read_file(journal_file())); }
  // Returns a reference into the journal it is given. The caller has to keep that Json in a named
  // variable; handing in the result of journal_on_disk() directly would leave the reference
  // dangling at the end of the statement.
  const JsonArray& stored_records(const Json& journal) const { return journal.at("records").get_array(); }

  // Ten shares at 100 unless told otherwise, with the multiplier left null so that the stock
  // default of 1 applies. Closed at 110 without fees this gives 10 × (110 − 100) = 100.00.
  static NewTrade stock(std::string_view side = "long_stock", Json qty = "10", Json open_price = "100") {
    NewTrade trade;
    trade.ticker = "aapl";
    trade.strategy = "swing";
    trade.side = std::string(side);
    trade.instrument = "stock";
    trade.qty = std::move(qty);
    trade.open_price = std::move(open_price);
    return trade;
  }

  // One contract sold at 2.00 with an opening fee of 1; the null multiplier becomes 100. Bought
  // back at 0.50 with a closing fee of 1 it earns (2.00 − 0.50) × 100 − 2 = 148.00, the figure
  // several tests expect.
  static NewTrade short_put() {
    NewTrade trade;
    trade.ticker = "SPY";
    trade.strategy = "income";
    trade.side = "short_put";
    trade.instrument = "option";
    trade.qty = "1";
    trade.open_price = "2.00";
    trade.strike = "500";
    trade.expiry = "2026-04-17";
    trade.open_fees = "1";
    return trade;
  }

  // Copies the text out, so the id stays valid when the record was a temporary, as in
  // id_of(add_trade(...)).
  static std::string id_of(const Json& record) { return std::string(record.at("id").get_string()); }

  // Declared before env_, which holds its address: members are built in declaration order and
  // destroyed in reverse, so the clock is there for the whole life of the Env.
  ManualClock clock_;
  const Env env_ = in_sandbox({.clock = &clock_});
};

// ---------------------------------------------------------------- P&L

TEST_F(JournalTest, PnlSignsAndHalfUpCents) {
  // Amounts are given as text, so no binary fraction comes between the case and the journal.
  struct Case {
    const char* instrument;
    const char* side;
    const char* qty;
    const char* open;
    const char* close;
    const char* open_fees;
    const char* close_fees;
    const char* pnl;
  };
  // Both fees are taken off whatever the direction: the long call gives (3.25 − 1.5) × 2 × 100 −
  // 1.30 = 348.70. In the last case 0.3333 − 0.0049 = 0.3284 becomes 0.33. The two cases of 0.125
  // tell half-up from half-even rounding, which would give 0.12 and -0.12.
  const Case cases[] = {
      {"option", "short_put", "1", "2.00", "0.50", "1", "1", "148.00"},
      {"stock", "long_stock", "10", "100", "95", "0", "0", "-50.00"},
      {"stock", "short_stock", "10", "50", "40", "0", "0", "100.00"},
      {"option", "long_call", "2", "1.5", "3.25", "0.65", "0.65", "348.70"},
      {"option", "short_call", "1", "1", "3", "0", "0", "-200.00"},
      {"stock", "long_stock", "1", "0", "0.125", "0", "0", "0.13"},    // ties away from zero
      {"stock", "long_stock", "1", "0.125", "0", "0", "0", "-0.13"},
      {"stock", "short_stock", "3", "10", "10", "0", "0", "0.00"},     // never "-0.00"
      {"stock", "long_stock", "0.3333", "1", "2", "0", "0.0049", "0.33"},
  };
  // The cases share one journal, which grows by a trade each time. Every close addresses its own
  // trade by id, so the order of the cases does not matter. The options carry neither strike nor
  // expiry, which is accepted.
  for (const Case& c : cases) {
    NewTrade trade;
    trade.ticker = "T";
    trade.strategy = "s";
    trade.side = c.side;
    trade.instrument = c.instrument;
    trade.qty = c.qty;
    trade.open_price = c.open;
    trade.open_fees = c.open_fees;
    Json opened = add_trade(trade);
    Json closed = close_trade(id_of(opened), Json(c.close), Json(c.close_fees)).answer();
    // The P&L is compared as text. A numeric comparison would take "-0.00" for "0.00" and would
    // not notice missing decimals.
    EXPECT_EQ(closed.at("pnl"), c.pnl) << c.side << " " << c.open << " -> " << c.close;
    EXPECT_EQ(closed.at("status"), "closed");
    EXPECT_EQ(closed.at("closed_at"), "2026-03-02T15:00:00+00:00");
  }
}

// Each value goes in untidy or in another type and has to come out as one canonical text:
// "2.50000" as "2.5", the number 50 as "50", the compact date "20260417" as "2026-04-17". Later
// comparisons, such as matching against wheel events, can then rest on one spelling.
TEST_F(JournalTest, AddStoresNormalisedTextsInThePublicForm) {
  NewTrade option = short_put();
  option.ticker = " brk.b ";
  option.side = " Short_Put ";
  option.open_price = "2.50000";
  option.strike = 50;
  option.expiry = "20260417";
  option.notes = "  first  ";
  Json record = add_trade(option);

  // Has to stop the test when it fails: the loop below indexes FIELDS once per member, and a
  // record with more members would read past the end of the array.
  ASSERT_EQ(record.get_object().size(), FIELDS.size());
  std::size_t i = 0;
  // Boost.JSON objects iterate in insertion order, so this checks the order of the fields as well
  // as their names.
  for (const auto& member : record.get_object()) EXPECT_EQ(member.key(), FIELDS[i++]);
  EXPECT_EQ(record.at("ticker"), "BRK.B");
  EXPECT_EQ(record.at("side"), "short_put");
  EXPECT_EQ(record.at("qty"), "1");
  EXPECT_EQ(record.at("multiplier"), "100");
  EXPECT_EQ(record.at("open_price"), "2.5");
  EXPECT_EQ(record.at("strike"), "50");
  EXPECT_EQ(record.at("expiry"), "2026-04-17");
  EXPECT_EQ(record.at("open_fees"), "1");
  // An open trade has closing fees of "0" but an empty closing price and P&L: empty text, not
  // zero, marks a value that does not exist yet.
  EXPECT_EQ(record.at("close_fees"), "0");
  EXPECT_EQ(record.at("close_price"), "");
  EXPECT_EQ(record.at("pnl"), "");
  EXPECT_EQ(record.at("notes"), "first");
  EXPECT_EQ(record.at("opened_at"), "2026-03-02T15:00:00+00:00");
  EXPECT_EQ(record.at("review_status"), "ok");
  EXPECT_EQ(record.at("review_reasons"), JsonArray{});

  // A fraction is fine for shares; the same 1.5 is refused as a number of contracts.
  NewTrade shares = stock("long_stock", "1.5");
  shares.strike = "10";  // ignored for a stock
  shares.expiry = "2026-01-01";
  Json stock_record = add_trade(shares);
  EXPECT_EQ(stock_record.at("qty"), "1.5");
  EXPECT_EQ(stock_record.at("multiplier"), "1");
  EXPECT_EQ(stock_record.at("strike"), "");
  EXPECT_EQ(stock_record.at("expiry"), "");

  // Strike and expiry go together. Leaving out both is accepted, while giving just one is refused,
  // as the cases of the next test show.
  NewTrade bare = short_put();
  bare.strike = nullptr;
  bare.expiry = nullptr;
  Json bare_record = add_trade(bare);
  EXPECT_EQ(bare_record.at("strike"), "");
  EXPECT_EQ(bare_record.at("expiry"), "");

  // The stored file keeps what the public form leaves out.
  const Json on_disk = journal_on_disk();
  // Index 0 is the first trade added above, since records are stored in the order of their
  // creation.
  const JsonObject& stored = stored_records(on_disk)[0].get_object();
  EXPECT_EQ(stored.at("archived"), false);
  EXPECT_TRUE(stored.at("mutation_id").is_null());
  EXPECT_EQ(stored.at("corrections"), JsonArray{});
  EXPECT_EQ(journal_on_disk().at("schema_version"), 2);
}

// Each case starts from a valid short put and spoils one thing, so the refusal can be traced to
// that change alone.
TEST_F(JournalTest, RefusalsNameTheirFieldAndWriteNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(NewTrade&);
    const char* field;
    const char* message;
  };
  // Several cases sit one step past a limit: 1,000,001 against 1,000,000, 81 characters against 80
  // for a strategy, 501 against 500 for notes. An empty expiry counts as a missing one, and a
  // strategy of spaces as an empty one. The refusal speaks of "quantity" although the record's
  // field is qty, so code that maps errors to inputs must use the refusal's name.
  const Case cases[] = {
      {"no instrument", [](NewTrade& t) { t.instrument = nullptr; }, "instrument", CHOOSE_INSTRUMENT},
      {"bad ticker", [](NewTrade& t) { t.ticker = "1ABC"; }, "ticker",
       "Use 1–12 characters: a leading letter followed by letters, numbers, . or -."},
      {"bad instrument", [](NewTrade& t) { t.instrument = "bond"; }, "instrument", "Choose stock or option."},
      {"multiplier", [](NewTrade& t) { t.multiplier = 1000001; }, "multiplier", "Enter no more than 1,000,000."},
      {"zero quantity", [](NewTrade& t) { t.qty = "0"; }, "quantity", "Enter a value greater than zero."},
      {"fractional contracts", [](NewTrade& t) { t.qty = "1.5"; }, "quantity", OPTION_QUANTITY_WHOLE},
      {"negative price", [](NewTrade& t) { t.open_price = "-1"; }, "open_price", "Enter a value zero or greater."},
      {"fees", [](NewTrade& t) { t.open_fees = "abc"; }, "open_fees", "Enter a numeric value."},
      {"only an expiry", [](NewTrade& t) { t.strike = nullptr; }, "strike", ENTER_STRIKE},
      {"only a strike", [](NewTrade& t) { t.expiry = ""; }, "expiry", ENTER_EXPIRY},
      {"zero strike", [](NewTrade& t) { t.strike = "0"; }, "strike", "Enter a value greater than zero."},
      {"bad expiry", [](NewTrade& t) { t.expiry = "2026-02-30"; }, "expiry", INVALID_EXPIRY},
      {"stock side for an option", [](NewTrade& t) { t.side = "long_stock"; }, "side",
       "Choose a option direction: long_call, long_put, short_call, short_put."},
      {"empty strategy", [](NewTrade& t) { t.strategy = "   "; }, "strategy", ENTER_STRATEGY},
      {"long strategy", [](NewTrade& t) { t.strategy = std::string(81, 'x'); }, "strategy", STRATEGY_TOO_LONG},
      {"long notes", [](NewTrade& t) { t.notes = std::string(501, 'n'); }, "notes", NOTES_TOO_LONG},
      {"source", [](NewTrade& t) { t.source = "broker"; }, "source", INVALID_SOURCE},
      {"wheel row without link", [](NewTrade& t) { t.source = "wheel"; }, "linked_wheel_event_id",
       WHEEL_ROW_NEEDS_LINK},
  };
  for (const Case& c : cases) {
    NewTrade trade = short_put();
    c.change(trade);
    const auto [field, sentence] = refusal([&] { add_trade(trade); });
    EXPECT_EQ(field, c.field) << c.name;
    EXPECT_STREQ(sentence.c_str(), c.message) << c.name;
  }
  // Checked once after all the cases: a single write by one of them would have left the file
  // behind. Validation comes before the lock and the load, so not even an empty journal is
  // created.
  EXPECT_FALSE(fs::exists(journal_file()));

  // Limits are counted in characters, not bytes.
  NewTrade accented = stock();
  // 40 plain letters and 40 of "é" make 80 characters, exactly the limit, but 120 bytes, since "é"
  // takes two bytes in UTF-8. A limit counted in bytes would refuse this text.
  accented.strategy = std::string(80 / 2, 'x') + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "é";
    return s;
  }();
  EXPECT_EQ(add_trade(accented).at("strategy").get_string().size(), 120u);
}

// ---------------------------------------------------------------- idempotency and conflicts

TEST_F(JournalTest, AddWithAUsedMutationIdReturnsTheFirstRecord) {
  NewTrade first = short_put();
  first.mutation_id = "key-1";
  Json created = add_trade(first);
  // The second request differs in its content, a stock instead of a put, so an equal answer shows
  // that the first record is returned and the new values are ignored.
  NewTrade again = stock();
  again.mutation_id = "key-1";
  EXPECT_EQ(add_trade(again), created);
  EXPECT_EQ(list_trades().size(), 1u);

  // Archived records still answer for their key.
  delete_trade(id_of(created)).answer();
  // If archiving freed the key, a late retry of the first request would create the trade again.
  EXPECT_EQ(add_trade(again), created);
  EXPECT_EQ(list_trades(std::nullopt, true).size(), 1u);
}

TEST_F(JournalTest, CloseIsIdempotentPerKeyAndRefusesASecondClose) {
  std::string id = id_of(add_trade(short_put()));
  Json closed = close_trade(id, Json("0.50"), Json("1"), "close-1").answer();
  EXPECT_EQ(closed.at("pnl"), "148.00");

  // Time moves on before the repeat, so a close that was carried out a second time would betray
  // itself by a new closed_at.
  clock_.advance(1h);
  // The price of 9 and the fee of 0 have no effect: under a key already used, the stored result is
  // the answer.
  EXPECT_EQ(close_trade(id, Json("9"), Json("0"), "close-1").json(), closed);
  // The amounts equal those of the first close but the key is new, and that makes it a conflict: a
  // repeat is recognised by its key, not by its values.
  EXPECT_EQ(close_trade(id, Json("0.50"), Json("1"), "close-2").json(),
            Json(JsonObject{{"error", "Trade " + id + " is already closed."}}));
  EXPECT_EQ(close_trade(id, Json("0.50")).json(), Json(JsonObject{{"error", "Trade " + id + " is already closed."}}));
  // An unknown id is a state conflict and comes back inside the Outcome; it is not raised like
  // refused input.
  EXPECT_EQ(close_trade("nope", Json("1")).json(), Json(JsonObject{{"error", "Trade nope was not found."}}));

  const Json on_disk = journal_on_disk();
  const JsonObject& stored = stored_records(on_disk)[0].get_object();
  // The key of the close has a field of its own beside the mutation_id of the creation, so neither
  // overwrites the other.
  EXPECT_EQ(stored.at("close_mutation_id"), "close-1");
  EXPECT_EQ(stored.at("closed_at"), "2026-03-02T15:00:00+00:00");

  // A refused closing price is refused before anything is read.
  EXPECT_THROW((void)close_trade(id, Json("-1")), FinancialValidationError);
  // The trade is closed by now, so a throw in place of the "already closed" conflict shows that
  // the amounts are checked before the state of the trade.
  EXPECT_THROW((void)close_trade(id, Json("1"), Json("-1")), FinancialValidationError);
}

// Doubling the quantity reworks the P&L from the corrected values: (2.00 − 0.50) × 2 × 100 − 2 =
// 298.00, where one contract gave 148.00.
TEST_F(JournalTest, CorrectionIsAuditedAndReworksThePnl) {
  std::string id = id_of(add_trade(short_put()));
  close_trade(id, Json("0.50"), Json("1")).answer();
  Json before = list_trades()[0];

  TradeCorrection fix;
  fix.ticker = "spy";
  fix.strategy = "income";
  fix.side = "short_put";
  fix.instrument = "option";
  fix.qty = "2";
  // A correction gives every field anew, and null here asks for the option default of 100, on
  // which the expected 298.00 rests.
  fix.multiplier = nullptr;
  fix.open_price = "2.00";
  fix.close_price = "0.50";
  fix.open_fees = "1";
  fix.close_fees = "1";
  fix.notes = "two contracts, not one";
  fix.reason = "Broker statement shows 2 contracts";
  fix.strike = "500";
  fix.expiry = "2026-04-17";
  fix.mutation_id = "fix-1";
  // Separates the stamp of the correction, 16:00, from the closing time, 15:00, which the
  // correction must leave alone.
  clock_.advance(1h);
  Json after = edit_trade(id, fix).answer();
  EXPECT_EQ(after.at("qty"), "2");
  EXPECT_EQ(after.at("pnl"), "298.00");
  EXPECT_EQ(after.at("closed_at"), before.at("closed_at"));

  EXPECT_EQ(edit_trade(id, fix).json(), after) << "a repeated key records nothing";
  const Json on_disk = journal_on_disk();
  const JsonArray& corrections = stored_records(on_disk)[0].at("corrections").get_array();
  ASSERT_EQ(corrections.size(), 1u);
  // The audit entry holds whole public records, so the state before the correction can be read
  // from it without replaying anything.
  EXPECT_EQ(corrections[0].at("before"), before);
  EXPECT_EQ(corrections[0].at("after"), after);
  EXPECT_EQ(corrections[0].at("reason"), "Broker statement shows 2 contracts");
  EXPECT_EQ(corrections[0].at("mutation_id"), "fix-1");
  EXPECT_EQ(corrections[0].at("timestamp"), "2026-03-02T16:00:00+00:00");

  // A closed trade must keep its closing price: refused after the record was
  // found, and nothing is written.
  const std::string bytes = read_file(journal_file());
  TradeCorrection no_close = fix;
  no_close.close_price = nullptr;
  // A fresh key is needed: under "fix-1" the request could be answered as a repeat and the missing
  // closing price would go unnoticed.
  no_close.mutation_id = "fix-2";
  const auto [field, sentence] = refusal([&] { (void)edit_trade(id, no_close); });
  EXPECT_EQ(field, "close_price");
  EXPECT_STREQ(sentence.c_str(), CLOSED_NEEDS_CLOSE_PRICE);
  TradeCorrection vague = fix;
  // Too short to serve as a reason once trimmed. The copy still carries the used key "fix-1" and
  // is refused all the same, so the reason is checked before a repeat is recognised.
  vague.reason = " ok ";
  EXPECT_THROW((void)edit_trade(id, vague), FinancialValidationError);
  EXPECT_EQ(read_file(journal_file()), bytes);

  // An open trade ignores a closing price.
  std::string open_id = id_of(add_trade(stock()));
  // Copied from the fix for the closed put, so it still brings a closing price, closing fee,
  // strike and expiry. None of them keeps the open stock trade from being corrected.
  TradeCorrection open_fix = fix;
  open_fix.instrument = "stock";
  open_fix.side = "long_stock";
  open_fix.qty = "5";
  // Without a key this request cannot be taken for a repeat of the earlier correction.
  open_fix.mutation_id = std::nullopt;
  Json open_after = edit_trade(open_id, open_fix).answer();
  EXPECT_EQ(open_after.at("close_price"), "");
  EXPECT_EQ(open_after.at("pnl"), "");
  EXPECT_EQ(open_after.at("status"), "open");
  EXPECT_EQ(edit_trade("nope", open_fix).json(), Json(JsonObject{{"error", "Trade nope was not found."}}));
}

TEST_F(JournalTest, ArchiveKeepsTheRecordAndWritesOnce) {
  std::string id = id_of(add_trade(stock()));
  EXPECT_EQ(delete_trade(id).json(), Json(JsonObject{{"archived", id}}));
  const std::string bytes = read_file(journal_file());
  // The second reason is dropped: the trade is already archived, so the answer is the same and the
  // first audit entry stands.
  EXPECT_EQ(delete_trade(id, "again").json(), Json(JsonObject{{"archived", id}}));
  EXPECT_EQ(read_file(journal_file()), bytes) << "archiving twice writes nothing";

  EXPECT_TRUE(list_trades().empty());
  ASSERT_EQ(list_trades(std::nullopt, true).size(), 1u);
  const Json on_disk = journal_on_disk();
  const JsonObject& stored = stored_records(on_disk)[0].get_object();
  EXPECT_EQ(stored.at("archived"), true);
  // Archiving is audited in the same list as corrections and told apart by its action. It is entry
  // 0 because this trade was not corrected before.
  const JsonObject& entry = stored.at("corrections").get_array()[0].get_object();
  EXPECT_EQ(entry.at("action"), "archive");
  EXPECT_EQ(entry.at("reason"), DEFAULT_ARCHIVE_REASON);

  // To closing and correcting, an archived trade looks like an unknown id. Archiving is the
  // exception: it still finds the trade and repeats its answer.
  Json not_found(JsonObject{{"error", "Trade " + id + " was not found."}});
  EXPECT_EQ(close_trade(id, Json("1")).json(), not_found);
  // The correction must be valid in itself. Refused input raises before the trade is looked up,
  // and the conflict expected here would not be reached.
  TradeCorrection fix;
  fix.ticker = "AAPL";
  fix.strategy = "swing";
  fix.side = "long_stock";
  fix.instrument = "stock";
  fix.qty = "1";
  fix.open_price = "1";
  fix.reason = "typo in quantity";
  EXPECT_EQ(edit_trade(id, fix).json(), not_found);
  EXPECT_EQ(delete_trade("nope").json(), Json(JsonObject{{"error", "Trade nope was not found."}}));
}

TEST_F(JournalTest, ListFiltersByStatus) {
  std::string a = id_of(add_trade(stock()));
  add_trade(stock("short_stock"));
  close_trade(a, Json("101")).answer();
  EXPECT_EQ(list_trades("closed").size(), 1u);
  EXPECT_EQ(list_trades("open").size(), 1u);
  EXPECT_EQ(list_trades().size(), 2u);
  // There was no trades.csv, so there was nothing to migrate and no note may appear.
  EXPECT_FALSE(fs::exists(data() / LEGACY_MIGRATED_NOTE_FILE));
}

// ---------------------------------------------------------------- statistics

JsonArray closed_rows(std::initializer_list<const char*> pnls) {
  // The rows carry just the fields that the statistics look at, set so that each row counts. A
  // test can then spoil one field and see that row drop out.
  JsonArray rows;
  for (const char* pnl : pnls) {
    rows.emplace_back(JsonObject{{"status", "closed"}, {"review_status", "ok"}, {"source", "manual"},
                                 {"linked_wheel_event_id", ""}, {"strategy", "s"}, {"pnl", pnl}});
  }
  return rows;
}

TEST(JournalStats, MixedResultsGiveTheDocumentedFigures) {
  // The flat trade counts among the losses: the win rate is 1/3 = 0.333 and the average loss (0 +
  // 50) / 2 = 25. Expectancy is 50 / 3 = 16.67 and the profit factor 100 / 50 = 2. The running
  // total goes 100, 100, 50, a fall of 50.
  Json answer = stats(closed_rows({"100.00", "0.00", "-50.00"}));
  // Comparing the whole text also fixes the order of the keys and the form of the numbers, such as
  // 50.0 and not 50.
  EXPECT_EQ(answer_text(answer),
            R"({
  "trades_closed": 3,
  "eligible_trades": 3,
  "total_pnl": 50.0,
  "win_rate": 0.333,
  "avg_win": 100.0,
  "avg_loss": 25.0,
  "expectancy_per_trade": 16.67,
  "profit_factor": 2.0,
  "max_drawdown_$": 50.0,
  "largest_loss": -50.0,
  "largest_win": 100.0,
  "warning": "Only 3 reviewed closed trades. Treat the statistics as preliminary."
})");
}

TEST(JournalStats, EdgeShapes) {
  Json winners = stats(closed_rows({"10.00", "20.00"}));
  // JSON has no number for infinity, so the factor is given as text; readers of this field must
  // accept both a number and a string.
  EXPECT_EQ(winners.at("profit_factor"), "inf");
  EXPECT_EQ(winners.at("avg_loss"), 0.0);
  EXPECT_EQ(winners.at("max_drawdown_$"), 0.0);
  // The largest loss is simply the smallest P&L, so with winners alone it is a positive number.
  EXPECT_EQ(winners.at("largest_loss"), 10.0);

  Json only_flat = stats(closed_rows({"0.00"}));
  EXPECT_EQ(only_flat.at("profit_factor"), "inf") << "zero P&L is a loss, but not a negative sum";
  EXPECT_EQ(only_flat.at("win_rate"), 0.0);

  // Losses before any gain count from zero.
  EXPECT_EQ(stats(closed_rows({"-30.00", "-20.00", "100.00"})).at("max_drawdown_$"), 50.0);

  // Ties round to even on the binary value: 0.625 → 0.62, 0.125 → 0.12.
  EXPECT_EQ(stats(closed_rows({"1.00", "0.25"})).at("avg_win"), 0.62);
  // One win in eight is 0.125, and it stays so because the win rate keeps three decimals; rounding
  // to two, as for the amounts, would give 0.12.
  Json eighth = stats(closed_rows({"1.00", "-1.00", "-1.00", "-1.00", "-1.00", "-1.00", "-1.00", "-1.00"}));
  EXPECT_EQ(eighth.at("win_rate"), 0.125);

  // Without rows the counts and the total are zero, but every figure that would need at least one
  // trade is null, and a message takes the place of the warning.
  Json none = stats(JsonArray{});
  EXPECT_EQ(answer_text(none), R"({
  "trades_closed": 0,
  "eligible_trades": 0,
  "total_pnl": 0.0,
  "win_rate": null,
  "avg_win": null,
  "avg_loss": null,
  "expectancy_per_trade": null,
  "profit_factor": null,
  "max_drawdown_$": null,
  "largest_loss": null,
  "largest_win": null,
  "message": "No reviewed closed journal trades yet."
})");

  // Thirty counted trades are enough for the warning to go away that three trades still carry.
  JsonArray thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(closed_rows({"1.00"})[0]);
  EXPECT_FALSE(stats(thirty).as_object().contains("warning"));
}

TEST(JournalStats, CountsOnlyReviewedClosedStandaloneRows) {
  // Each amount is double the one before, so every choice of rows has its own sum and a wrong
  // total tells which row slipped through: 30 instead of 10 would mean that the row needing review
  // was counted.
  JsonArray rows = closed_rows({"10.00", "20.00", "40.00", "80.00", "160.00", "320.00", "640.00"});
  rows[1].as_object()["review_status"] = "needs_review";
  rows[2].as_object()["linked_wheel_event_id"] = "e1";
  rows[3].as_object()["source"] = "wheel";
  rows[4].as_object()["status"] = "open";
  rows[5].as_object()["strategy"] = "other";
  rows[6].as_object()["pnl"] = "";  // nothing to count
  // The strategy filter leaves row 0 alone. Without it row 5, of strategy "other", joins in: 10 +
  // 320 = 330.
  EXPECT_EQ(stats(rows, "s").at("total_pnl"), 10.0);
  EXPECT_EQ(stats(rows).at("total_pnl"), 330.0);
}

// The clock does not move, so all three trades have the same opening and closing stamps. The order
// can therefore come only from the position in the stored list, not from sorting by time.
TEST_F(JournalTest, StatisticsFollowCreationOrderNotClosingOrder) {
  // Created in the order A, B, C; closed C, A, B.
  std::string a = id_of(add_trade(stock("long_stock", "1", "100")));
  std::string b = id_of(add_trade(stock("long_stock", "1", "100")));
  std::string c = id_of(add_trade(stock("long_stock", "1", "100")));
  close_trade(c, Json("20")).answer();   // −80
  close_trade(a, Json("50")).answer();   // −50
  close_trade(b, Json("200")).answer();  // +100
  // Creation order −50, +100, −80: the deepest fall is 80 (from +50 to −30);
  // closing order −80, −50, +100 would give 130.
  Json answer = stats();
  EXPECT_EQ(answer.at("max_drawdown_$"), 80.0);
  EXPECT_EQ(answer.at("trades_closed"), 3);
  // A strategy without trades gets the same message as an empty journal, although closed trades of
  // another strategy exist.
  EXPECT_EQ(stats("other").at("message"), NO_TRADES_MESSAGE);
}

// ---------------------------------------------------------------- selectors over the journal

TEST_F(JournalTest, SelectorsKeepWheelDuplicatesOutOfTotals) {
  fs::copy_file(source_tree() / "testdata/journal/wheel_SPY.json", data() / "wheel_SPY.json");
  JsonObject wheels;
  wheels["SPY"] = safe_load_json(data() / "wheel_SPY.json", Json(nullptr), boost::json::kind::object, {}, env());

  NewTrade duplicate = short_put();  // the wheel's sell_put: 1 × 500 put at 0.6
  // Written as "0.60" while the wheel has 0.6: the match must hold across the two spellings of the
  // price.
  duplicate.open_price = "0.60";
  std::string dup = id_of(add_trade(duplicate));
  NewTrade derived = short_put();
  // The source "wheel" needs the link on the next line; without it the trade would be refused.
  derived.source = "wheel";
  derived.linked_wheel_event_id = "e-sell-put";
  std::string der = id_of(add_trade(derived));
  std::string standalone = id_of(add_trade(stock()));
  for (const std::string& id : {dup, der}) close_trade(id, Json("0.10")).answer();
  close_trade(standalone, Json("110")).answer();

  JournalSelection selection = eligible_journal_rows(list_trades(), wheel_fingerprints(wheels));
  // Stops the test on a wrong count, since the checks below index into the list.
  ASSERT_EQ(selection.eligible.size(), 1u);
  EXPECT_EQ(selection.eligible[0].at("id"), Json(standalone));
  ASSERT_EQ(selection.excluded.size(), 2u);
  EXPECT_EQ(selection.excluded[0].at("aggregate_excluded_reason"), JOURNAL_POSSIBLE_DUPLICATE_REASON);
  EXPECT_EQ(selection.excluded[1].at("aggregate_excluded_reason"), JOURNAL_WHEEL_DERIVED_REASON);

  EXPECT_EQ(stats(selection.eligible).at("total_pnl"), 100.0);
  // Without the selectors the duplicate would count too.
  EXPECT_EQ(stats().at("trades_closed"), 2);
}

// ---------------------------------------------------------------- the older CSV journal

class LegacyJournalTest : public JournalTest {
 protected:
  // From here on any journal call may migrate the file, a listing included, so a test has to
  // prepare everything else before its first call.
  void copy_fixture() {
    fs::copy_file(source_tree() / "testdata/journal/trades.csv", data() / "trades.csv");
  }
  // The reference points into the given rows. With a temporary array, as in
  // by_legacy_id(list_trades(), "L2").at("status"), it is valid until the end of that full
  // expression and must not be stored.
  const Json& by_legacy_id(const JsonArray& rows, std::string_view legacy_id) {
    for (const Json& row : rows) {
      if (row.at("legacy_id") == Json(legacy_id)) return row;
    }
    // Static, so that a reference can still be returned when no row matches; the failure is
    // recorded first.
    static const Json missing;
    ADD_FAILURE() << "no row " << legacy_id;
    return missing;
  }
  // Gives a copy of the first issue with this code, or nothing, so callers assert on the result
  // before they read it.
  std::optional<RecoveryIssue> issue(std::string_view code) {
    for (const RecoveryIssue& i : recovery_issues(env())) {
      if (i.code == code) return i;
    }
    return std::nullopt;
  }
  std::vector<std::string> quarantined(std::string_view suffix) {
    std::vector<std::string> out;
    for (const std::string& name : marrowkit::testing::list_dir(data() / "quarantine")) {
      // The length is compared first: the subtraction is unsigned and would wrap round for a name
      // shorter than the suffix.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(name);
      }
    }
    return out;
  }
};

// Writes a cell as CSV does, in quotes and with inner quotes doubled: a"b becomes "a""b". The raw
// rows in the quarantine file are JSON, full of quotes and commas, so the expected text has to
// pass through this.
std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

TEST_F(LegacyJournalTest, AnOlderJournalThatIsALinkIsNotReadThroughIt) {
  testing::TempDir outside;
  fs::copy_file(source_tree() / "testdata/journal/trades.csv", outside / "trades.csv");
  // The target is the fixture that gives seven rows when it is a plain file, so an empty list
  // shows that the link was not followed.
  fs::create_symlink(outside / "trades.csv", data() / "trades.csv");
  EXPECT_TRUE(list_trades().empty());
  EXPECT_FALSE(fs::exists(data() / "journal.json"));
  EXPECT_FALSE(fs::exists(data() / "backups"));
  EXPECT_EQ(read_file(outside / "trades.csv"), read_file(source_tree() / "testdata/journal/trades.csv"));
}

TEST_F(LegacyJournalTest, MigratesTheFixtureOnce) {
  copy_fixture();
  // Read before the first load, to be compared later with both the backup and the file left in
  // place.
  const std::string csv_bytes = read_file(data() / "trades.csv");
  // This first listing carries out the migration; everything below examines what it left behind.
  JsonArray rows = list_trades();

  // Twelve data rows: five malformed, seven migrated.
  ASSERT_EQ(rows.size(), 7u);
  const Json journal = journal_on_disk();
  const JsonObject& migration = journal.at("migrations").get_array().at(0).get_object();
  EXPECT_EQ(migration.at("source"), "trades.csv");
  EXPECT_EQ(migration.at("records_migrated"), 7);
  EXPECT_EQ(migration.at("rows_quarantined"), 5);
  EXPECT_EQ(migration.at("migrated_at"), "2026-03-02T15:00:00+00:00");
  ASSERT_TRUE(migration.at("backup").is_string());
  // The recorded backup is opened by its stored path as it stands, so the journal must keep a path
  // that can be used directly.
  EXPECT_EQ(read_file(std::string(migration.at("backup").get_string())), csv_bytes);
  // rfind with position 0 can match only at the start of the name, so this is a test for a prefix.
  EXPECT_EQ(fs::path(std::string(migration.at("backup").get_string())).filename().string().rfind(
                "trades.csv.legacy-journal.", 0),
            0u);
  EXPECT_EQ(read_file(data() / "trades.csv"), csv_bytes) << "the older file stays as it was";
  EXPECT_TRUE(fs::exists(data() / LEGACY_MIGRATED_NOTE_FILE));

  const Json& l1 = by_legacy_id(rows, "L1");
  EXPECT_EQ(l1.at("ticker"), "AAPL");
  EXPECT_EQ(l1.at("instrument"), "stock");
  EXPECT_EQ(l1.at("status"), "closed");
  EXPECT_EQ(l1.at("pnl"), "-50.00");
  EXPECT_EQ(l1.at("close_price"), "95");
  // The older date is kept in its own form; it is not turned into a full stamp or replaced by the
  // time of the migration.
  EXPECT_EQ(l1.at("opened_at"), "2024-01-02");
  EXPECT_EQ(l1.at("open_fees"), "0");
  EXPECT_EQ(l1.at("review_status"), "ok");

  const Json& l2 = by_legacy_id(rows, "L2");
  EXPECT_EQ(l2.at("instrument"), "option");
  // Free text that is none of the known directions is kept as it stands and flagged, so the row
  // stays out of the totals until it is corrected.
  EXPECT_EQ(l2.at("side"), "covered call");
  EXPECT_EQ(l2.at("strategy"), "legacy");
  EXPECT_EQ(l2.at("notes"), "note, with comma");
  EXPECT_EQ(l2.at("review_status"), "needs_review");
  EXPECT_EQ(l2.at("review_reasons"), (JsonArray{LEGACY_SIDE_REASON}));

  const Json& l3 = by_legacy_id(rows, "L3");
  EXPECT_EQ(l3.at("instrument"), "unknown");
  EXPECT_EQ(l3.at("multiplier"), "10");
  // Reasons add up, and since the arrays are compared whole, their order is part of the check.
  EXPECT_EQ(l3.at("review_reasons"), (JsonArray{LEGACY_OPTION_MULTIPLIER_REASON, LEGACY_SIDE_REASON}));

  const Json& l9 = by_legacy_id(rows, "L9");
  EXPECT_EQ(l9.at("status"), "open");
  EXPECT_EQ(l9.at("review_reasons"), (JsonArray{LEGACY_STATUS_REASON}));

  const Json& l10 = by_legacy_id(rows, "L10");
  // An unreadable amount stays in the record as text with reasons beside it; the row is migrated,
  // not sent to quarantine.
  EXPECT_EQ(l10.at("close_price"), "abc");
  EXPECT_EQ(l10.at("review_reasons"), (JsonArray{LEGACY_CLOSE_REASON, LEGACY_MISSING_PNL_REASON}));

  const Json& l11 = by_legacy_id(rows, "L11");
  EXPECT_EQ(l11.at("review_reasons"), (JsonArray{LEGACY_UNKNOWN_INSTRUMENT_REASON, LEGACY_SIDE_REASON}));

  const Json& l12 = by_legacy_id(rows, "L12");
  // The note is a quoted cell with a line break inside, which must be read as one row and not
  // split in two.
  EXPECT_EQ(l12.at("notes"), "multi\nline note");
  EXPECT_EQ(l12.at("review_status"), "ok");

  // The malformed rows, by line: the blank line between L4 and L5 is not counted.
  std::vector<std::string> csvs = quarantined("-rows.csv");
  ASSERT_EQ(csvs.size(), 1u);
  const std::string quarantine = read_file(data() / "quarantine" / csvs[0]);
  EXPECT_EQ(quarantine.substr(0, quarantine.find("\r\n")), "line,error,raw");
  // The raw text is a JSON object with its keys sorted, whatever the order of the columns. It
  // includes cells the journal has no field for, such as broker, so the row can be rebuilt in
  // full.
  const std::string l4_raw =
      R"({"broker": "", "close_price": "", "closed_at": "", "id": "L4", "multiplier": "100", "notes": "", )"
      R"("open_price": "1", "opened_at": "2024-03-01", "pnl": "", "qty": "abc", "side": "short_put", )"
      R"("status": "open", "strategy": "x", "ticker": "tsla"})";
  EXPECT_NE(quarantine.find("\r\n5,Enter a numeric value.," + csv_quoted(l4_raw) + "\r\n"), std::string::npos)
      << quarantine;
  // The sentence contains a comma, so the error cell itself must be quoted or the row would gain a
  // column.
  EXPECT_NE(quarantine.find("\r\n6," +
                            csv_quoted("Use 1–12 characters: a leading letter followed by letters, numbers, . or -.") +
                            ","),
            std::string::npos);
  EXPECT_NE(quarantine.find(std::string("\r\n7,") + CSV_MULTIPLIER_ERROR + ","), std::string::npos);
  EXPECT_NE(quarantine.find(std::string("\r\n8,") + CSV_MULTIPLIER_NOT_WHOLE + ","), std::string::npos);
  EXPECT_NE(quarantine.find(std::string("\r\n9,") + CSV_COLUMNS_ERROR + ","), std::string::npos);
  EXPECT_NE(quarantine.find("extra"), std::string::npos) << "surplus cells are kept in the raw text";
  auto csv_issue = issue(MALFORMED_CSV_ROWS_CODE);
  ASSERT_TRUE(csv_issue);
  EXPECT_EQ(csv_issue->record, "trades.csv");
  EXPECT_EQ(fs::path(migration.at("quarantine").get_string().c_str()).filename(), csvs[0]);

  // Reading again migrates nothing more.
  EXPECT_EQ(list_trades(), rows);
  EXPECT_EQ(journal_on_disk().at("migrations").get_array().size(), 1u);

  // Only the reviewed rows count.
  JournalSelection selection = eligible_journal_rows(rows, {});
  // L1 and L12 are the two rows without a review reason. L1 lost 50.00 and the total is 98.0, so
  // L12 brings in 148.00.
  ASSERT_EQ(selection.eligible.size(), 2u);
  EXPECT_EQ(stats().at("total_pnl"), 98.0);
}

TEST_F(LegacyJournalTest, AnIsolatedJournalDoesNotBringTheCsvBackAgain) {
  copy_fixture();
  // Has to come first: this listing migrates the rows and writes the note on which the rest of the
  // test depends.
  ASSERT_EQ(list_trades().size(), 7u);

  // The journal is damaged and isolated: the journal reads as empty, and the
  // rows of trades.csv are not migrated a second time.
  write_file(journal_file(), "{ not json");
  EXPECT_TRUE(list_trades().empty());
  EXPECT_FALSE(fs::exists(journal_file())) << "nothing is written until a change";
  EXPECT_TRUE(issue(CORRUPT_JSON_CODE));
  // Now there is no journal at all next to an unchanged trades.csv, just the state in which a
  // first migration would run. The note is what prevents it.
  EXPECT_TRUE(list_trades().empty());

  add_trade(stock());
  Json journal = journal_on_disk();
  EXPECT_EQ(stored_records(journal).size(), 1u);
  // The new journal knows nothing of the earlier migration; that knowledge lives in the note
  // alone.
  EXPECT_EQ(journal.at("migrations"), JsonArray{});

  // The same holds after an unsupported version was isolated.
  JsonObject newer = journal.as_object();
  newer["schema_version"] = 3;
  write_file(journal_file(), store_text(newer));
  EXPECT_TRUE(list_trades().empty());
  // Listed twice on purpose: the first call isolates the file, the second meets the directory
  // without a journal.
  EXPECT_TRUE(list_trades().empty());
  EXPECT_FALSE(fs::exists(journal_file()));
}

TEST_F(LegacyJournalTest, AJournalMigratedWithoutTheNoteGetsIt) {
  // A journal whose migration was recorded before the note existed.
  copy_fixture();
  // The journal has no records but does record a migration from trades.csv, and that entry alone
  // must keep the CSV from being read again.
  JsonObject journal{{"schema_version", 2},
                     {"records", JsonArray{}},
                     {"migrations", JsonArray{JsonObject{{"id", "m1"},
                                                         {"source", "trades.csv"},
                                                         {"migrated_at", "2025-01-01T00:00:00+00:00"}}}}};
  write_file(journal_file(), store_text(journal));
  EXPECT_TRUE(list_trades().empty());
  ASSERT_TRUE(fs::exists(data() / LEGACY_MIGRATED_NOTE_FILE));
  // The note takes over the id of the migration already recorded, so both tell of the same event.
  EXPECT_EQ(parse_json_or_throw(read_file(data() / LEGACY_MIGRATED_NOTE_FILE)).at("migration_id"), "m1");

  // With the journal gone, the note just written is the one thing left to stop a second migration.
  fs::remove(journal_file());
  EXPECT_TRUE(list_trades().empty());
}

TEST_F(LegacyJournalTest, ALegacySideOutsideTheSixDirectionsWaitsForACorrection) {
  copy_fixture();
  JsonArray rows = list_trades();
  std::string id = id_of(by_legacy_id(rows, "L2"));  // "covered call": short, but its text does not say so

  // The sign of the P&L depends on the direction, so closing is answered as a conflict as long as
  // the side is not one of the known ones.
  EXPECT_EQ(close_trade(id, Json("0.5")).json(),
            Json(JsonObject{{"error", "Trade " + id + " needs its side corrected before it can be closed."}}));
  EXPECT_EQ(by_legacy_id(list_trades(), "L2").at("status"), "open");

  TradeCorrection fix;
  fix.ticker = "MSFT";
  fix.strategy = "covered calls";
  fix.side = "short_call";
  fix.instrument = "option";
  fix.qty = "1";
  fix.open_price = "2.5";
  fix.reason = "The legacy side was a short call";
  Json corrected = edit_trade(id, fix).answer();
  // The side was the only reason against this row, so correcting it empties the list and the
  // status returns to ok.
  EXPECT_EQ(corrected.at("review_status"), "ok");
  EXPECT_EQ(corrected.at("review_reasons"), JsonArray{});
  Json closed = close_trade(id, Json("0.5")).answer();
  // (2.5 − 0.5) × 1 × 100 = 200.00, with no fees given.
  EXPECT_EQ(closed.at("pnl"), "200.00") << "a short call bought back cheaper is a gain";
  EXPECT_EQ(eligible_journal_rows(JsonArray{closed}, {}).eligible.size(), 1u);

  // A row held back for other reasons too stays under review.
  std::string l3 = id_of(by_legacy_id(rows, "L3"));
  fix.ticker = "NVDA";
  Json still = edit_trade(l3, fix).answer();
  EXPECT_EQ(still.at("review_status"), "needs_review");
  // The valid side removes the reason about the side, but the one about the multiplier stays,
  // although the correction also set the multiplier anew.
  EXPECT_EQ(still.at("review_reasons"), (JsonArray{LEGACY_OPTION_MULTIPLIER_REASON}));
}

TEST_F(LegacyJournalTest, UndecodableAndUnterminatedFilesKeepTheRowsReadBeforeTheFault) {
  const std::string header = "id,ticker,side,qty,multiplier,open_price,status\n";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // Row A is sound in each file and the fault lies in row B. The literal is split after \xff
  // because the following "e" would be read as another hex digit. The NUL case states its length
  // of 30, since a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"invalid UTF-8", header + "A,aapl,long_stock,1,1,10,open\nB,msft,long_stock,1,1,10,op\xff" "en\n",
       "trades.csv is not valid UTF-8 text."},
      {"unterminated quote", header + "A,aapl,long_stock,1,1,10,open\nB,msft,\"long_stock,1,1,10,open\n",
       "trades.csv ends inside a quoted cell."},
      {"NUL", header + "A,aapl,long_stock,1,1,10,open\n" + std::string("B,msft,long\0stock,1,1,10,open\n", 30),
       "trades.csv contains a NUL character."},
  };
  for (const Case& c : cases) {
    // Each case needs an empty directory: the note of the previous one would block the migration,
    // and its quarantined file would upset the count.
    fs::remove_all(data());
    fs::create_directories(data());
    write_file(data() / "trades.csv", c.body);
    JsonArray rows = list_trades();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].at("legacy_id"), "A") << c.name;
    std::vector<std::string> csvs = quarantined("-rows.csv");
    ASSERT_EQ(csvs.size(), 1u) << c.name;
    EXPECT_NE(read_file(data() / "quarantine" / csvs[0]).find(std::string("\r\n0,") + c.error + ","),
              std::string::npos)
        << c.name;
  }
}

TEST_F(LegacyJournalTest, AByteOrderMarkDoesNotHideTheFirstColumn) {
  // The three bytes in front are the UTF-8 byte order mark. Taken as text they would become part
  // of the first column's name, and the id would not be found. The lines end in CRLF here, unlike
  // in the other CSV texts.
  write_file(data() / "trades.csv",
             "\xEF\xBB\xBFid,ticker,side,qty,multiplier,open_price,status\r\nA1,aapl,long_stock,1,1,10,open\r\n");
  JsonArray rows = list_trades();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("legacy_id"), "A1");
  EXPECT_EQ(rows[0].at("review_status"), "ok");
}

// A closed row's P&L must be a finite decimal that can be written in cents.
TEST_F(LegacyJournalTest, AClosedRowsPnlMustRoundToCents) {
  struct Case {
    const char* pnl;
    bool flagged;
  };
  // The limit lies between 1e25 and 1e26: written with cents the first has 28 digits, the second
  // 29. A value with more than two decimals, such as -3.505, passes because it can be rounded.
  const Case cases[] = {
      {"148.00", false}, {"-3.505", false}, {"1e3", false}, {"1e25", false},
      {"1e26", true},    {"1e30", true},    {"NaN", true},  {"abc", true},
  };
  std::string csv = "id,ticker,side,qty,multiplier,open_price,close_price,pnl,status\n";
  // The P&L text serves as the id as well, so each row can be looked up by the value it tests.
  for (const Case& c : cases) csv += std::string(c.pnl) + ",xom,short_put,1,100,2,0.5," + c.pnl + ",closed\n";
  write_file(data() / "trades.csv", csv);
  JsonArray rows = list_trades();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const Case& c : cases) {
    const Json& row = by_legacy_id(rows, c.pnl);
    EXPECT_EQ(row.at("pnl"), Json(c.pnl)) << "kept as it stands";
    EXPECT_EQ(row.at("review_reasons"), c.flagged ? JsonArray{LEGACY_CLOSE_REASON} : JsonArray{}) << c.pnl;
  }
  // The four flagged rows are left out, which also keeps NaN and "abc" away from the sums.
  EXPECT_EQ(stats().at("trades_closed"), 4);
}

// ---------------------------------------------------------------- damaged and unsupported journals

// Only the JSON integer 2 names the journal's version, by the rule every
// store follows: 2.0, "2" or no version at all name another one.
TEST_F(JournalTest, UnsupportedJournalIsBackedUpIsolatedAndReadAsEmpty) {
  // Each text is spliced in after the records; the last, an empty one, leaves the version out
  // altogether.
  for (const char* version : {R"(, "schema_version": 1)", R"(, "schema_version": 2.0)",
                              R"(, "schema_version": "2")", ""}) {
    SCOPED_TRACE(version);
    // Clears what the previous version left, or its backup and its recovery issue could satisfy
    // the checks of this pass.
    fs::remove_all(data());
    write_file(journal_file(), std::string(R"({"records": [{"id": "x"}])") + version + "}");
    EXPECT_TRUE(list_trades().empty());
    EXPECT_FALSE(fs::exists(journal_file()));
    // The backup is looked for as well as the isolation: a journal of another version may be
    // perfectly good data, so a copy must remain.
    bool backed_up = false;
    for (const std::string& name : marrowkit::testing::list_dir(data() / "backups" / "files")) {
      backed_up |= name.rfind("journal.json.unsupported-journal.", 0) == 0;
    }
    EXPECT_TRUE(backed_up);
    std::optional<RecoveryIssue> found;
    for (const RecoveryIssue& i : recovery_issues(env())) {
      if (i.code == "unsupported_schema") found = i;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->record, "journal.json");
    EXPECT_EQ(found->message, UNSUPPORTED_JOURNAL);
  }
}

TEST_F(JournalTest, JournalWhoseRecordsAreNotAListIsIsolatedNotOverwritten) {
  // Valid JSON of the right version but the wrong shape. Were it merely read as empty, the next
  // added trade would overwrite it, so it has to be moved aside first.
  write_file(journal_file(), R"({"records": {"id": "x"}, "schema_version": 2})");
  EXPECT_TRUE(list_trades().empty());
  EXPECT_FALSE(fs::exists(journal_file()));
  bool isolated = false;
  for (const std::string& name : marrowkit::testing::list_dir(data() / "quarantine")) {
    isolated |= name.find("journal.json.corrupt") != std::string::npos;
  }
  EXPECT_TRUE(isolated);
}

// Whether a stored journal lists a trade, under either key it has had.
TEST(JournalListsTrades, EitherListWithAnItem) {
  // One item in either list is enough, even an empty object. A map under records does not count as
  // a list, and a journal that is itself an array has no keys to look under.
  const std::pair<const char*, bool> cases[] = {
      {R"({"records": [{}]})", true},
      {R"({"trades": [{}]})", true},
      {R"({"records": [], "trades": []})", false},
      {R"({"records": {"a": 1}})", false},
      {R"({})", false},
      {R"([[1]])", false},
  };
  for (const auto& [text, lists] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(journal_lists_trades(parse_json_or_throw(text)), lists);
  }
}

}  // namespace
}  // namespace marrowkit::journal
