/*
 * Checks how a wheel record, kept as plain JSON, is built, read, changed and stored. The tests
 * make a record with new_record or from a JSON literal, edit it through WheelRecord or the free
 * functions, and read it back through views that look into the same JSON. Derived fields such as
 * shares, state and open_option follow the lists once sync_compatibility or normalize_v3 has run,
 * so edits come first and reads after. Strict readers throw MalformedWheelRecord on a wrong kind,
 * while the lenient ones give an empty or null result. Time zones and file paths are tested in
 * sandbox fixtures.
 */
#include "marrowkit/wheel/record.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/wheel/event_kinds.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::wheel {
namespace {

using marrowkit::testing::SandboxTest;
using marrowkit::testing::ScopedEnv;
using marrowkit::testing::refusal;
using Refusal = std::pair<std::string, std::string>;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Builds a lot with just the fields the derivations need. The cost is passed as text because
// amounts are stored as decimal text, and a fresh id per call keeps two otherwise equal lots
// apart.
Json lot(std::string_view account, std::int64_t quantity, std::string_view cost) {
  JsonObject item;
  item["id"] = new_uuid();
  item["account_id"] = account;
  item["quantity"] = quantity;
  item["cost_total"] = cost;
  return item;
}

// An empty type leaves the key out instead of storing "", which is how the tests get a leg without
// a type.
Json leg(std::string_view type) {
  JsonObject item;
  item["id"] = new_uuid();
  if (!type.empty()) item["type"] = type;
  item["contracts"] = 1;
  return item;
}

TEST(WheelRecordState, FollowsTheLotsAndLegs) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> lots;
    std::vector<std::string_view> legs;  // "" is a leg without a type
    std::string_view state;
  };
  // Open legs decide the state before shares do: 100 shares with one put is still short_put. Mixed
  // types, or a leg with no type, give multi_leg, and without legs a share count above zero is
  // needed for holding_shares.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, position_state::flat},
      {"shares", {100}, {}, position_state::holding_shares},
      {"a lot of zero shares", {0}, {}, position_state::flat},
      {"negative shares count as none", {-5}, {}, position_state::flat},
      {"one put", {}, {"put"}, position_state::short_put},
      {"a put while holding shares", {100}, {"put"}, position_state::short_put},
      {"shares and only calls", {100}, {"call", "call"}, position_state::covered_call},
      {"one put and one call", {100}, {"put", "call"}, position_state::multi_leg},
      {"a leg without a type", {}, {""}, position_state::multi_leg},
  };
  for (const auto& c : cases) {
    Json record = new_record("abc");
    WheelRecord view(record);
    for (auto quantity : c.lots) view.share_lots().push_back(lot("default", quantity, "10"));
    for (auto type : c.legs) view.open_options().push_back(leg(type));
    // The pushes above touch only the two lists. This call brings the derived fields in line with
    // them, so the state is read after it.
    sync_compatibility(record);
    EXPECT_EQ(WheelRecordView(record).state(), c.state) << c.name;
  }
}

TEST(WheelRecordSync, DerivesSharesCostAndTheFirstLeg) {
  Json record = new_record("ABC");
  WheelRecord view(record);
  // Shares come to 100 + 50 = 150, since the lot of -10 is left out of the count. The costs add up
  // to 2150.3333 + 0 + 1075.17 = 3225.5033, with all four decimals kept.
  view.share_lots().push_back(lot("default", 100, "2150.3333"));
  view.share_lots().push_back(lot("B", -10, "0"));
  view.share_lots().push_back(lot("B", 50, "1075.17"));
  // Kept in a variable because its generated id is needed again below, to prove that open_option
  // mirrors the first leg and not the second.
  Json first = leg("call");
  view.open_options().push_back(first);
  view.open_options().push_back(leg("call"));
  sync_compatibility(record);
  // This one view serves both halves of the test: it reads through to the record, so it also sees
  // the changes made after it was built.
  const WheelRecordView read(record);
  EXPECT_EQ(read.shares(), 150);
  EXPECT_EQ(read.json().at("share_cost_total"), Json("3225.5033"));
  EXPECT_EQ(*read.open_option(), first.get_object());
  // Clearing the list does not touch open_option by itself. The next sync drops the mirrored leg,
  // and the state falls back to what the shares alone give.
  view.open_options().clear();
  sync_compatibility(record);
  EXPECT_EQ(read.open_option(), nullptr);
  EXPECT_EQ(read.state(), position_state::holding_shares);
}

TEST(WheelRecordNew, IsCompleteAndWritesNothing) {
  // Surrounding blanks are trimmed and letters upper-cased, while the dot inside the ticker is
  // kept.
  Json record = new_record("  brk.b ");
  const WheelRecordView view(record);
  EXPECT_EQ(view.ticker(), "BRK.B");
  EXPECT_EQ(view.json().at("schema_version"), Json(3));
  // The pattern fixes the version digit 4 and a variant digit of 8, 9, a or b, as a random UUID
  // has them.
  EXPECT_TRUE(std::regex_match(view.record_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The same ticker gives a new id each time, so a record is identified by its id and not by what
  // it tracks.
  EXPECT_NE(view.record_id(), WheelRecordView(new_record("BRK.B")).record_id());
  EXPECT_EQ(view.state(), "flat");
  EXPECT_FALSE(view.archived());
  EXPECT_EQ(view.accounts().size(), 1u);
  EXPECT_EQ(view.accounts()[0], parse(R"({"id":"default","name":"Default account","broker":null,"external_id":null})"));
  EXPECT_FALSE(view.current_cycle().has_value());
  EXPECT_EQ(view.json().at("review"), parse(R"({"required":false,"reasons":[]})"));
  // Every core field is there, so the snapshot can be taken at once.
  Json snapshot = core_snapshot(record);
  // The keys are compared as a vector, so the snapshot must hold the core fields in the order of
  // CORE_FIELDS, with none extra and none missing.
  std::vector<std::string> keys;
  for (const auto& item : snapshot.get_object()) keys.emplace_back(item.key());
  EXPECT_EQ(keys, std::vector<std::string>(CORE_FIELDS.begin(), CORE_FIELDS.end()));
  // A ticker that begins with a digit is refused, so no record is made for it.
  EXPECT_THROW(new_record("1ABC"), FinancialValidationError);
}

TEST(WheelRecordSnapshot, RestoreLeavesNonCoreFieldsAlone) {
  Json record = new_record("ABC");
  // The values planted here lie outside the core fields. They go in before the snapshot is taken,
  // so the later checks can tell a restore that skips them from one that wipes them.
  JsonObject& object = record.get_object();
  object["events"].get_array().push_back(parse(R"({"id":"e1","event":"own_shares"})"));
  object["migration"] = parse(R"({"from_schema":2})");
  object["per_account_basis"] = parse(R"({"method":"replayed"})");
  object["provenance"] = parse(R"({"source":"sample"})");
  object["unknown_key"] = parse(R"({"kept":[1,2]})");
  const Json before = core_snapshot(record);

  // The edits that follow mix both sorts: lots, the archived flag, fees and the cycle must be
  // rolled back, while record_id and the event list must keep their new values.
  WheelRecord view(record);
  view.share_lots().push_back(lot("default", 100, "2000"));
  view.set_archived(true);
  set_decimal(object, "fees_paid", Decimal::parse("1.25"));
  ensure_cycle(record, std::nullopt, platform::system_env());
  sync_compatibility(record);
  object["record_id"] = "changed-id";
  object["events"].get_array().push_back(parse(R"({"id":"e2","event":"undo"})"));

  restore_core(record, before);
  // Taking a second snapshot compares all core fields at once, including the derived ones that
  // sync_compatibility rewrote.
  EXPECT_EQ(core_snapshot(record), before);
  EXPECT_EQ(record.at("record_id"), Json("changed-id"));
  // Both events survive, e1 from before the snapshot and e2 from after it, so going back to an
  // earlier state does not shorten the history.
  EXPECT_EQ(record.at("events").as_array().size(), 2u);
  EXPECT_EQ(record.at("unknown_key"), parse(R"({"kept":[1,2]})"));
  EXPECT_EQ(record.at("provenance"), parse(R"({"source":"sample"})"));
  EXPECT_EQ(record.at("per_account_basis"), parse(R"({"method":"replayed"})"));

  // The restored fields are copies: changing the record leaves the snapshot as it was.
  view.share_lots().push_back(lot("default", 1, "1"));
  EXPECT_EQ(before.at("share_lots").as_array().size(), 0u);
}

TEST(WheelRecordSnapshot, IncompleteSnapshotsAndRecordsAreMalformed) {
  Json record = new_record("ABC");
  Json partial = core_snapshot(record);
  partial.get_object().erase("review");
  EXPECT_FALSE(is_complete_snapshot(partial));
  // The copy is taken before the failing restore. Equality afterwards shows that the missing field
  // is noticed before any other field is written.
  const Json copy = record;
  // A try block is used in place of EXPECT_THROW because the test also looks at the field and kind
  // the exception carries. FAIL covers the path where nothing is thrown.
  try {
    restore_core(record, partial);
    FAIL() << "restored from an incomplete snapshot";
  } catch (const MalformedWheelRecord& error) {
    EXPECT_EQ(error.field(), "review");
    EXPECT_STREQ(error.kind(), "MalformedWheelRecord");
  }
  EXPECT_EQ(record, copy);  // nothing was changed

  // Taking a snapshot needs the core field to be present, even though its value may be null, as it
  // is in a new record.
  record.get_object().erase("current_cycle");
  EXPECT_THROW(core_snapshot(record), MalformedWheelRecord);
  // A record without its cycle still reads: it has no active cycle.
  EXPECT_FALSE(WheelRecordView(record).current_cycle().has_value());
}

TEST(WheelRecordRead, DecimalsFollowTheRecordRules) {
  struct Case {
    const char* json;
    const char* value;  // nullptr: malformed
  };
  // Null and "" count as zero, but a text of blanks is malformed. The plain numbers 0.1 and 2.675
  // have no exact binary form, so these cases require the short decimal value and not the long
  // expansion of the double.
  const std::vector<Case> cases = {
      {R"(null)", "0"},        {R"("")", "0"},          {R"("0")", "0"},
      {R"("12.50")", "12.5"},  {R"("-3.1")", "-3.1"},   {R"(7)", "7"},
      {R"(0.1)", "0.1"},       {R"(2.675)", "2.675"},   {R"("1e3")", "1000"},
      {R"("abc")", nullptr},   {R"(true)", nullptr},    {R"("Infinity")", nullptr},
      {R"("NaN")", nullptr},   {R"(NaN)", nullptr},     {R"([1])", nullptr},
      {R"({"a":1})", nullptr}, {R"("  ")", nullptr},
  };
  for (const auto& c : cases) {
    // Parsing happens outside the EXPECT_THROW, so the bare NaN has to get through the parser. The
    // refusal under test is then the one from read_decimal.
    const Json value = parse(c.json);
    if (c.value == nullptr) {
      EXPECT_THROW(read_decimal(value, "amount"), MalformedWheelRecord) << c.json;
    } else {
      EXPECT_EQ(read_decimal(value, "amount"), Decimal::parse(c.value)) << c.json;
    }
  }
  // A nullptr argument gives zero too, the same result as the JSON null in the table.
  EXPECT_EQ(read_decimal(nullptr, "amount"), Decimal());
}

TEST(WheelRecordRead, FieldsRefuseTheWrongKind) {
  Json record = parse(R"({"ticker":"ABC","shares":"100","archived":"yes",
                          "share_lots":{"id":"x"},"gross_premium_collected":"1"})");
  // Building the view checks that the value is a map, as the "[]" case below shows. The fields
  // inside are checked when they are read, so one bad field does not block the others.
  const WheelRecordView view(record);
  // A whole-number field does not accept digits as text, whereas a decimal field such as
  // gross_premium_collected does, because decimals are stored as text.
  EXPECT_THROW(view.shares(), MalformedWheelRecord);
  EXPECT_THROW(view.archived(), MalformedWheelRecord);
  EXPECT_THROW(view.share_lots(), MalformedWheelRecord);
  EXPECT_THROW(view.record_id(), MalformedWheelRecord);          // missing
  EXPECT_THROW(view.realized_option_pnl(), MalformedWheelRecord); // missing, and not filled by a load
  EXPECT_EQ(view.gross_premium_collected(), Decimal(1));
  EXPECT_EQ(view.fees_paid(), Decimal());                         // absent counts 0
  EXPECT_EQ(view.open_options().size(), 0u);                      // absent reads as empty
  EXPECT_THROW(WheelRecordView(parse("[]")), MalformedWheelRecord);

  // The quantity 100.0 is accepted as 100 because it has no fraction, while 1.5 further down is
  // refused. An empty account id, a missing original quantity and a missing provenance fall back
  // to "default", the current quantity and "manual".
  const Json item = parse(R"({"id":"l1","quantity":100.0,"cost_total":"x","account_id":""})");
  const ShareLotView lot_view(item);
  EXPECT_EQ(lot_view.quantity(), 100);
  EXPECT_EQ(lot_view.account_id(), "default");
  EXPECT_EQ(lot_view.original_quantity(), 100);
  EXPECT_EQ(lot_view.provenance_source(), "manual");
  EXPECT_THROW(lot_view.cost_total(), MalformedWheelRecord);
  EXPECT_THROW(ShareLotView(parse(R"({"quantity":1.5})")).quantity(), MalformedWheelRecord);
}

// The lenient readers never raise: a list of another kind reads empty, a
// map of another kind as nothing, and a value that is not a map as an empty
// record.
TEST(WheelRecordLenient, ListsAndMapsOfAnotherKindReadAsNone) {
  struct Case {
    const char* name;
    const char* record;
    std::size_t lists;  // the size each of the five lists reads
    bool maps;          // whether open_option and current_cycle are found
  };
  // The well-formed case has one entry in each list, so a size of 1 cannot be mistaken for the
  // empty fallback that the other cases expect.
  const Case cases[] = {
      {"well formed",
       R"({"accounts":[{}],"share_lots":[{}],"open_options":[{}],"completed_cycles":[{}],"events":[{}],
           "open_option":{},"current_cycle":{}})",
       1, true},
      {"absent", "{}", 0, false},
      {"null", R"({"accounts":null,"share_lots":null,"open_options":null,"completed_cycles":null,"events":null,
                   "open_option":null,"current_cycle":null})",
       0, false},
      {"another kind", R"({"accounts":{},"share_lots":"x","open_options":1,"completed_cycles":{},"events":true,
                           "open_option":[],"current_cycle":"c"})",
       0, false},
      {"not a map", "[1, 2]", 0, false},
      {"text", R"("record")", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = parse(c.record);
    // Made with over() and not the constructor, because the last two cases are not maps and the
    // constructor throws on those.
    const WheelRecordView view = WheelRecordView::over(record);
    EXPECT_EQ(view.accounts_or_empty().size(), c.lists);
    EXPECT_EQ(view.share_lots_or_empty().size(), c.lists);
    EXPECT_EQ(view.open_options_or_empty().size(), c.lists);
    EXPECT_EQ(view.completed_cycles_or_empty().size(), c.lists);
    EXPECT_EQ(view.events_or_empty().size(), c.lists);
    EXPECT_EQ(view.open_option_or_nothing() != nullptr, c.maps);
    EXPECT_EQ(view.current_cycle_or_nothing() != nullptr, c.maps);
  }
}

TEST(WheelRecordLenient, OpenLegsAreTheListedMapsOrTheSingleLeg) {
  struct Case {
    const char* record;
    std::vector<std::string> ids;
  };
  // The single open_option is used when the list yields no map at all. With "x" as the sole entry
  // the result is therefore "s", but with two maps beside "x" the single leg is ignored.
  const Case cases[] = {
      {R"({"open_options":[{"id":"a"},"x",{"id":"b"}],"open_option":{"id":"s"}})", {"a", "b"}},
      {R"({"open_options":["x"],"open_option":{"id":"s"}})", {"s"}},
      {R"({"open_options":[],"open_option":{"id":"s"}})", {"s"}},
      {R"({"open_option":{"id":"s"}})", {"s"}},
      {R"({"open_options":[],"open_option":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Json record = parse(c.record);
    std::vector<std::string> ids;
    // The ids are collected in the order the legs are returned, so the comparison also holds the
    // list order.
    for (const JsonObject* leg : WheelRecordView(record).open_legs()) ids.push_back(text_or_empty(*leg, "id"));
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(WheelRecordLenient, ListedLotsAndLegsByTheirId) {
  // The first lot is no map and must be passed over, two lots share the id "l1", and the last has
  // no id. These are the shapes that a search by id has to survive.
  const Json record = parse(R"({"share_lots":["x",{"id":"l1","n":1},{"id":"l1","n":2},{"n":3}],
                                "open_options":[{"id":"o1"},{"id":7}]})");
  const WheelRecordView view(record);
  // An assertion, not an expectation, because the next line dereferences the pointer.
  ASSERT_NE(view.listed_lot("l1"), nullptr);
  EXPECT_EQ(view.listed_lot("l1")->at("n"), 1);  // the first
  EXPECT_EQ(view.listed_lot("")->at("n"), 3);    // a missing id reads ""
  EXPECT_EQ(view.listed_lot("o1"), nullptr);     // lots and legs are apart
  EXPECT_NE(view.listed_leg("o1"), nullptr);
  EXPECT_EQ(view.listed_leg("7"), nullptr);      // an id that is not text reads ""
}

// What the lenient event readers give for events of each shape.
TEST(WheelRecordLenient, EventsReadWithoutRaising) {
  // A "-" in the id and reversed_by columns means that the reader returned no value, which keeps
  // it apart from an empty text.
  struct Case {
    const char* name;
    const char* event;
    bool maps;  // before, after and details found
    std::string id, timestamp, timestamp_stored /* its value_text */, day, reversed_by;
    bool reversed;
    std::string shown;  // the event without its figures
  };
  // The day shown comes from effective_date, then date, then the timestamp, and an empty text is
  // passed over. The effective date is shown whole, time included, while the timestamp is cut to
  // its day: "2026-03-04T10:00:00" gives "2026-03-04".
  const Case cases[] = {
      {"well formed",
       R"({"id":"e1","timestamp":"2026-03-04T10:00:00+00:00","date":"2026-03-02","effective_date":"2026-03-01T00:00:00",
           "before":{},"after":{},"details":{"k":1},"reversed_by":"e2"})",
       true, "e1", "2026-03-04T10:00:00+00:00", "2026-03-04T10:00:00+00:00", "2026-03-01T00:00:00", "e2", true,
       "{'id': 'e1', 'timestamp': '2026-03-04T10:00:00+00:00', 'date': '2026-03-02', "
       "'effective_date': '2026-03-01T00:00:00', 'details': {'k': 1}, 'reversed_by': 'e2'}"},
      {"date when the effective date is empty", R"({"date":"2026-03-02","effective_date":"","timestamp":"2026-03-04"})",
       false, "-", "2026-03-04", "2026-03-04", "2026-03-02", "-", false,
       "{'date': '2026-03-02', 'effective_date': '', 'timestamp': '2026-03-04'}"},
      {"the timestamp's day last", R"({"timestamp":"2026-03-04T10:00:00","reversed_by":null})", false, "-",
       "2026-03-04T10:00:00", "2026-03-04T10:00:00", "2026-03-04", "-", false,
       "{'timestamp': '2026-03-04T10:00:00', 'reversed_by': None}"},
      {"another kind", R"({"id":7,"timestamp":5,"date":1,"before":[],"after":"x","details":null,"reversed_by":3})",
       false, "-", "", "5", "", "-", true, "{'id': 7, 'timestamp': 5, 'date': 1, 'details': None, 'reversed_by': 3}"},
      {"empty", "{}", false, "-", "", "None", "", "-", false, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json event = parse(c.event);
    const WheelEventView view(event);
    EXPECT_EQ(view.before_or_nothing() != nullptr, c.maps);
    EXPECT_EQ(view.after_or_nothing() != nullptr, c.maps);
    EXPECT_EQ(view.details_or_nothing() != nullptr, c.maps);
    EXPECT_EQ(view.id_if_text().value_or("-"), c.id);
    EXPECT_EQ(view.timestamp_or_empty(), c.timestamp);
    // The two timestamp readers differ for another kind: the number 5 reads as "" through
    // timestamp_or_empty, but timestamp_or_null hands over the stored value, which prints as "5".
    EXPECT_EQ(value_text(view.timestamp_or_null()), c.timestamp_stored);
    EXPECT_EQ(view.shown_day(), c.day);
    EXPECT_EQ(view.reversed_by_if_text().value_or("-"), c.reversed_by);
    // A reversed_by of 3 marks the event as reversed although it yields no text id. Null and a
    // missing key do not.
    EXPECT_EQ(view.is_reversed(), c.reversed);
    // The before and after fields are dropped whatever they hold, and the rest keeps its order. A
    // details of null stays and prints as None.
    EXPECT_EQ(value_text(view.without_snapshots()), c.shown);
  }
}

// The parts copied as stored, and the lists tagged in place without
// creating any.
TEST(WheelRecordLenient, PartsAsStoredAndListsInPlace) {
  const Json record = parse(R"({"ticker":"A","open_options":[{"id":"o1"}],"current_cycle":null,"accounts":"x"})");
  // The target already holds a ticker, which must stay in front. The parts are added behind it in
  // a fixed order.
  JsonObject parts{{"ticker", "A"}};
  // A part missing from the record is written as null, and one of the wrong kind, such as the text
  // in accounts, is copied unchanged.
  WheelRecordView(record).copy_position_parts(parts);
  EXPECT_EQ(value_text(parts),
            "{'ticker': 'A', 'completed_cycles': None, 'current_cycle': None, 'open_options': [{'id': 'o1'}], "
            "'share_lots': None, 'accounts': 'x'}");

  struct Case {
    const char* record;
    const char* after;  // once the first leg is copied to open_option
    bool lots, legs;
  };
  // The copy happens when open_options is a list and the open_option key already exists. An empty
  // list then sets the key to null, a missing key is not created, and a value that is no list
  // leaves the old leg alone.
  const Case cases[] = {
      {R"({"open_options":[{"id":"o1"},{"id":"o2"}],"open_option":null,"share_lots":[]})",
       "{'open_options': [{'id': 'o1'}, {'id': 'o2'}], 'open_option': {'id': 'o1'}, 'share_lots': []}", true, true},
      {R"({"open_options":[],"open_option":{"id":"old"}})", "{'open_options': [], 'open_option': None}", false, true},
      {R"({"open_options":[{"id":"o1"}]})", "{'open_options': [{'id': 'o1'}]}", false, true},
      {R"({"open_options":{},"open_option":{"id":"old"},"share_lots":"x"})",
       "{'open_options': {}, 'open_option': {'id': 'old'}, 'share_lots': 'x'}", false, false},
      {R"({"open_option":{"id":"old"}})", "{'open_option': {'id': 'old'}}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Json changed = parse(c.record);
    WheelRecord view(changed);
    // A null pointer here means there is no list to work on. An empty list still gives a pointer,
    // as the first case shows for share_lots.
    EXPECT_EQ(view.share_lots_if_listed() != nullptr, c.lots);
    EXPECT_EQ(view.open_options_if_listed() != nullptr, c.legs);
    view.copy_first_leg_to_open_option();
    EXPECT_EQ(value_text(changed), c.after);
  }
}

TEST(WheelRecordNormalize, FillsDefaultsAndKeepsWhatIsThere) {
  Json record = parse(R"({
    "ticker": "ABC", "schema_version": 3, "mystery": {"x": 1},
    "share_lots": [
      {"id": "l1", "quantity": 100, "cost_total": "2000"},
      {"id": "l2", "account_id": "B", "instrument": "stock", "multiplier": 1, "quantity": 50,
       "original_quantity": 80, "cost_total": "900", "fees": "1", "acquired_at": "2026-01-02",
       "provenance": {"source": "put-assignment", "option_id": "o1"}}
    ],
    "open_options": [{"id": "o2", "type": "call", "contracts": 1}]
  })");
  // This lot already has every field, so the copy taken before normalising must match it
  // afterwards. Its original quantity of 80 must not be reset to the current 50.
  const Json second_lot = record.at("share_lots").at(1);
  normalize_v3(record);
  const JsonObject& object = record.get_object();
  EXPECT_EQ(object.at("accounts"), parse(R"([{"id":"default","name":"Default account","broker":null,"external_id":null}])"));
  // Missing fields are filled in behind the existing ones, and original_quantity is taken from the
  // lot's own quantity, here 100.
  EXPECT_EQ(object.at("share_lots").at(0), parse(R"({"id":"l1","quantity":100,"cost_total":"2000",
      "account_id":"default","instrument":"stock","multiplier":1,"original_quantity":100,
      "fees":"0","acquired_at":null,"provenance":{"source":"manual"}})"));
  EXPECT_EQ(object.at("share_lots").at(1), second_lot);
  EXPECT_EQ(object.at("open_options").at(0), parse(R"({"id":"o2","type":"call","contracts":1,
      "account_id":"default","leg_group_id":null,"original_contracts":1,"provenance":{"source":"manual"}})"));
  // The totals use current quantities and costs: 100 + 50 = 150 shares and 2000 + 900 = 2900. The
  // second lot's original 80 and its fee of 1 do not enter.
  EXPECT_EQ(object.at("shares"), Json(150));
  EXPECT_EQ(object.at("share_cost_total"), Json("2900"));
  EXPECT_EQ(object.at("state"), Json("covered_call"));
  EXPECT_EQ(object.at("open_option"), object.at("open_options").at(0));
  EXPECT_EQ(object.at("mystery"), parse(R"({"x":1})"));
  // A second normalisation changes nothing.
  const Json once = record;
  normalize_v3(record);
  EXPECT_EQ(record, once);
}

TEST(WheelRecordAccounts, FoundOrCreated) {
  Json record = new_record("ABC");
  // No id and a blank id both mean the default account, which a new record already lists.
  EXPECT_EQ(ensure_account(record, std::nullopt).id(), "default");
  EXPECT_EQ(ensure_account(record, std::string_view("  ")).id(), "default");

  // The id is trimmed before use. A blank name falls back to that id, and a blank broker is stored
  // as null.
  WheelAccount created = ensure_account(record, std::string_view(" ira "), std::string_view("  "),
                                        std::string_view(" "));
  EXPECT_EQ(created.json(), parse(R"({"id":"ira","name":"ira","broker":null,"external_id":null})").get_object());

  // The id is already listed, so this call updates the account in place. The blank values in the
  // call after it must not erase the name and broker set here.
  ensure_account(record, std::string_view("ira"), std::string_view(" Retirement "), std::string_view("IBKR"));
  ensure_account(record, std::string_view("ira"), std::string_view(""), std::string_view(""));
  const auto found = WheelRecordView(record).account("ira");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name(), "Retirement");
  EXPECT_EQ(found->broker(), "IBKR");
  // Four calls name or default to an existing account and one creates "ira", which leaves two
  // accounts and no duplicate.
  EXPECT_EQ(WheelRecordView(record).accounts().size(), 2u);

  // A listed account without a name takes its id when an empty name is given.
  record.at("accounts").as_array()[0].as_object()["name"] = "";
  ensure_account(record, std::string_view("default"), std::string_view(""));
  EXPECT_EQ(record.at("accounts").at(0).at("name"), Json("default"));
}

TEST(WheelRecordCycles, NewCycleIsCurrentAndCarriesPremium) {
  // A clock set by hand makes "now" a known moment, so the start time can be compared exactly.
  ManualClock manual(SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  const Env env{.clock = &manual};
  Json plain = new_cycle(std::nullopt, {}, env);
  EXPECT_EQ(plain.at("started_at"), Json("2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(plain.at("by_account"), Json(JsonObject()));
  // A fresh cycle begins with an empty ledger stamp: no events counted and no last event.
  EXPECT_EQ(plain.at(LEDGER_STAMP), parse(R"({"events":0,"last_event_id":null})"));
  // With no premium to carry, the key is left out altogether and not stored as an empty map.
  EXPECT_FALSE(plain.as_object().contains("carried"));
  // An empty start is no moment: the cycle starts now.
  EXPECT_EQ(new_cycle(std::string(), {}, env).at("started_at"), Json("2026-01-01T00:00:00+00:00"));

  // All three accounts are listed under carried, but C, with zero, gets no by_account entry. The
  // unallocated total is 50 + 0 - 2.5 = 47.5.
  Json carried = new_cycle(std::string("2026-02-20T00:00:00+00:00"),
                           {{"B", Decimal::parse("50.00")}, {"C", Decimal()}, {"D", Decimal::parse("-2.5")}}, env);
  EXPECT_EQ(carried.at("started_at"), Json("2026-02-20T00:00:00+00:00"));
  EXPECT_EQ(carried.at("carried"), parse(R"({"B":"50","C":"0","D":"-2.5"})"));
  EXPECT_EQ(carried.at("by_account"), parse(R"({
      "B":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"50"},
      "D":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"-2.5"}})"));
  EXPECT_EQ(carried.at(UNALLOCATED), Json("47.5"));
  EXPECT_EQ(carried.at(ADJUSTMENT), Json("0"));

  Json record = new_record("ABC");
  // The id is copied out as text, so it can be compared after the record has been passed to
  // ensure_cycle again.
  const std::string id = ensure_cycle(record, std::string("2026-03-01T00:00:00+00:00"), env).id();
  EXPECT_EQ(ensure_cycle(record, std::nullopt, env).id(), id);  // the active cycle is kept
  EXPECT_EQ(record.at("current_cycle").at("started_at"), Json("2026-03-01T00:00:00+00:00"));
}

TEST(WheelRecordDecimals, SetAndAddStoreText) {
  JsonObject map;
  // A missing key counts as zero, and the sum is rounded to four places before it is stored:
  // 1.23456 becomes "1.2346".
  add_decimal(map, "x", Decimal::parse("1.23456"));
  EXPECT_EQ(map.at("x"), Json("1.2346"));
  // 1.2346 - 1.2346 is stored as plain "0", without trailing zeros. In the same way 100.00 becomes
  // "100".
  add_decimal(map, "x", Decimal::parse("-1.2346"));
  EXPECT_EQ(map.at("x"), Json("0"));
  set_decimal(map, "y", Decimal::parse("100.00"));
  EXPECT_EQ(map.at("y"), Json("100"));
  map["z"] = "bad";
  // A stored text that is no number stops the addition instead of being treated as zero.
  EXPECT_THROW(add_decimal(map, "z", Decimal(1)), MalformedWheelRecord);
}

class WheelTradeDay : public SandboxTest {};

TEST_F(WheelTradeDay, PlainDatesAsTheyAreMomentsByLocalDay) {
  struct Case {
    const char* zone;
    const char* value;
    const char* day;  // nullptr: refused
  };
  // A moment with an offset is moved to the local zone before its day is taken. 23:30 UTC is 08:30
  // the next morning in Tokyo, and 03:30 UTC is 22:30 the evening before in New York. A plain date
  // does not move with the zone.
  const std::vector<Case> cases = {
      {"UTC", "2026-03-02", "2026-03-02"},
      {"Asia/Tokyo", "2026-03-02", "2026-03-02"},
      {"UTC", "2026-03-02T23:30:00+00:00", "2026-03-02"},
      {"Asia/Tokyo", "2026-03-02T23:30:00+00:00", "2026-03-03"},
      {"America/New_York", "2026-03-02T03:30:00+00:00", "2026-03-01"},
      {"America/New_York", "2026-03-02T23:30:00Z", "2026-03-02"},
      {"Asia/Tokyo", "2026-03-05T10:00:00", "2026-03-05"},  // no offset: local already
      {"UTC", "03/02/2026", nullptr},
      {"UTC", "2026-02-30", nullptr},
      {"UTC", "2026-3-2", nullptr},
      {"UTC", "20260302", nullptr},
      {"UTC", "2026-03-02 and more", nullptr},
      {"UTC", "2026-03-02T25:00:00+00:00", nullptr},
  };
  for (const auto& c : cases) {
    // Sets the zone for this round of the loop, so it has to be in place before trade_day is
    // called.
    ScopedEnv zone("TZ", c.zone);
    if (c.day == nullptr) {
      EXPECT_EQ(refusal([&] { trade_day(std::string_view(c.value), "opened_at"); }),
                Refusal("opened_at", "Enter the date as YYYY-MM-DD."))
          << c.value;
    } else {
      EXPECT_EQ(trade_day(std::string_view(c.value), "opened_at"), std::optional<std::string>(c.day))
          << c.zone << " " << c.value;
    }
  }
  // Null, an empty text and a null pointer all mean that no day was given. A number is refused
  // even when its digits look like a date.
  const Json null_value = nullptr, empty = "", number = 20260302;
  EXPECT_EQ(trade_day(&null_value, "f"), std::nullopt);
  EXPECT_EQ(trade_day(&empty, "f"), std::nullopt);
  EXPECT_EQ(trade_day(nullptr, "f"), std::nullopt);
  EXPECT_THROW(trade_day(&number, "f"), FinancialValidationError);
  // A plain day becomes midnight UTC, which gives it the same form as the other stored moments.
  EXPECT_EQ(history_moment("2026-01-02"), "2026-01-02T00:00:00+00:00");
}

class WheelRecordPath : public SandboxTest {};

TEST_F(WheelRecordPath, OneRuleFromTickerToFile) {
  // The ticker is cleaned as in new_record, so " ko " and "KO" lead to one file. The overload that
  // takes JSON follows the same rule.
  EXPECT_EQ(record_path(" ko ", env()), data() / "wheel_KO.json");
  EXPECT_EQ(record_path(Json("brk.b"), env()), data() / "wheel_BRK.B.json");
  // Text with path parts is refused as a ticker, so it cannot lead to a file outside the data
  // directory.
  EXPECT_EQ(refusal([this] { record_path("../etc", env()); }).first, "ticker");
  EXPECT_EQ(ticker_of_file_name("wheel_KO.json"), "KO");
  // A name with nothing between prefix and suffix gives no ticker, and neither does a file with
  // another prefix.
  EXPECT_EQ(ticker_of_file_name("wheel_.json"), std::nullopt);
  EXPECT_EQ(ticker_of_file_name("crypto_BTC.json"), std::nullopt);
  // Working out a path must not create a file or folder as a side effect.
  EXPECT_TRUE(marrowkit::testing::list_dir(data()).empty());
}

TEST(WheelRecordUuid, RandomAndWellFormed) {
  std::set<std::string> seen;
  // The set drops repeats, so it reaches 200 entries only if every id differs.
  for (int i = 0; i < 200; ++i) seen.insert(new_uuid());
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace marrowkit::wheel
