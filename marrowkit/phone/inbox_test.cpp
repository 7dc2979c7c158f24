/*
 * Exercises the inbox from the check of a single entry to the states reported back, working on
 * files in a sandbox folder. Tests usually send variations of one valid entry through receive,
 * then write wheel records as raw JSON and read the states again. Times derive from a fixed day,
 * so the results do not depend on when the tests run. The raw records tie the tests to the field
 * names that ledger_links looks for.
 */
#include "marrowkit/phone/inbox.h"

#include <gtest/gtest.h>

#include "marrowkit/phone/messages.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::phone {
namespace {

using platform::SysTime;

// The dates in sell_put are written to match this day, so moving it alone breaks the date cases.
const platform::Date TODAY{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(10)};
const SysTime NOW = std::chrono::sys_days(TODAY) + std::chrono::hours(15);

// Valid as it stands, so a refusal in a test comes from the field that the test changed. It has to
// stay valid when the entry rules change.
JsonObject sell_put(std::string id = "n0123456789abcdef") {
  return JsonObject{{"id", id},           {"createdAt", "2026-03-10T14:30:00.123Z"},
                    {"eventType", "sell_put"}, {"ticker", "AAPL"},
                    {"date", "2026-03-10"},    {"quantity", "2"},
                    {"price", "1.5"},          {"fees", "0.65"},
                    {"optionType", "put"},     {"strike", "180"},
                    {"expiry", "2026-04-17"},  {"note", "rolled from March"}};
}

// Pads the number with zeros to sixteen hex digits, the form a capture id needs: id_of(6000) is
// n0000000000001770. The padding also makes text order follow number order, which the test of
// equal times relies on.
std::string id_of(int i) {
  // Room for one letter, sixteen digits and the closing null character.
  char text[18];
  std::snprintf(text, sizeof(text), "n%016x", i);
  return text;
}

class InboxTest : public testing::SandboxTest {
 protected:
  // Replaces the whole record of the ticker. events_json is pasted in as it stands and must be a
  // complete JSON array.
  void write_record(std::string_view ticker, const std::string& events_json) {
    std::filesystem::create_directories(data());
    testing::write_file(data() / ("wheel_" + std::string(ticker) + ".json"), "{\"events\": " + events_json + "}\n");
  }
  // Writes just the fields that ledger_links looks at. reversed_by names the event that undid the
  // import; when it is empty the key is left out and the import stands.
  static std::string import_event(std::string_view event_id, std::string_view capture, std::string_view at,
                                  std::string_view reversed_by = "") {
    std::string text = "{\"id\": \"" + std::string(event_id) + "\", \"timestamp\": \"" + std::string(at) +
                       "\", \"details\": {\"provenance\": {\"event_id\": \"phone-" + std::string(capture) + "\"}}";
    if (!reversed_by.empty()) text += ", \"reversed_by\": \"" + std::string(reversed_by) + "\"";
    return text + "}";
  }
  // states_of leaves out an id that is not held, and at then throws, so a lost entry fails the
  // test instead of passing as empty text.
  std::string state_of(const std::string& id) { return states_of({id}, env()).at(id); }
};

// Each case makes one change to a valid entry, or the few that belong together, and names the
// expected code; no code means accepted. Several stand on either side of a limit, such as a
// quantity of 1000000000 and one of 1000000001.
TEST_F(InboxTest, EntriesAreCheckedKeyByKey) {
  struct Case {
    const char* what;
    std::function<void(JsonObject&)> change;
    std::optional<std::string> code;
  };
  const std::optional<std::string> ok;
  const std::string bad(UNREADABLE_CODE);
  // One character over the limit of 280.
  std::string long_note(281, 'x'), wide_note;
  // 280 characters but 560 bytes, so this case fails if the limit is ever counted in bytes.
  for (int i = 0; i < 280; ++i) wide_note += "é";
  const std::vector<Case> cases = {
      {"as sent", [](JsonObject&) {}, ok},
      {"a 13th key", [](JsonObject& e) { e["extra"] = nullptr; }, bad},
      {"a key missing", [](JsonObject& e) { e.erase("note"); }, bad},
      {"amount as a JSON number", [](JsonObject& e) { e["price"] = 1.5; }, bad},
      {"quantity as a JSON number", [](JsonObject& e) { e["quantity"] = 2; }, bad},
      {"price 1.50", [](JsonObject& e) { e["price"] = "1.50"; }, bad},
      {"price 01", [](JsonObject& e) { e["price"] = "01"; }, bad},
      {"price 0 and fees 0", [](JsonObject& e) { e["price"] = "0"; e["fees"] = "0"; }, ok},
      {"price 0.45", [](JsonObject& e) { e["price"] = "0.45"; }, ok},
      {"price 1000000000", [](JsonObject& e) { e["price"] = "1000000000"; }, ok},
      {"price 1000000000.5", [](JsonObject& e) { e["price"] = "1000000000.5"; }, bad},
      {"price 11 digits", [](JsonObject& e) { e["price"] = "10000000000"; }, bad},
      {"price -1", [](JsonObject& e) { e["price"] = "-1"; }, bad},
      {"fees 1.", [](JsonObject& e) { e["fees"] = "1."; }, bad},
      {"strike 0", [](JsonObject& e) { e["strike"] = "0"; }, bad},
      {"quantity 0", [](JsonObject& e) { e["quantity"] = "0"; }, bad},
      {"quantity 01", [](JsonObject& e) { e["quantity"] = "01"; }, bad},
      {"quantity 1000000000", [](JsonObject& e) { e["quantity"] = "1000000000"; }, ok},
      {"quantity 1000000001", [](JsonObject& e) { e["quantity"] = "1000000001"; }, bad},
      {"capture id upper case", [](JsonObject& e) { e["id"] = "n0123456789ABCDEF"; }, bad},
      {"createdAt with offset", [](JsonObject& e) { e["createdAt"] = "2026-03-10T14:30:00+00:00"; }, bad},
      {"createdAt 7 fraction digits", [](JsonObject& e) { e["createdAt"] = "2026-03-10T14:30:00.1234567Z"; }, bad},
      {"unknown kind", [](JsonObject& e) { e["eventType"] = "sell_shares"; }, bad},
      {"ticker not normalised", [](JsonObject& e) { e["ticker"] = "aapl"; }, bad},
      {"not a calendar day", [](JsonObject& e) { e["date"] = "2026-02-30"; }, bad},
      {"sell_put of a call", [](JsonObject& e) { e["optionType"] = "call"; }, bad},
      {"fill expiring before its date", [](JsonObject& e) { e["expiry"] = "2026-03-09"; }, bad},
      {"ending with a price", [](JsonObject& e) { e["eventType"] = "expired"; }, bad},
      {"expired after its expiry",
       [](JsonObject& e) { e["eventType"] = "expired"; e["price"] = nullptr; e["expiry"] = "2026-03-06"; }, ok},
      {"assigned call", [](JsonObject& e) { e["eventType"] = "assigned"; e["price"] = nullptr; e["optionType"] = "call"; }, bad},
      {"buy_shares", [](JsonObject& e) { e["eventType"] = "buy_shares"; e["optionType"] = nullptr; e["strike"] = nullptr; e["expiry"] = nullptr; }, ok},
      {"buy_shares with a strike", [](JsonObject& e) { e["eventType"] = "buy_shares"; e["optionType"] = nullptr; e["expiry"] = nullptr; }, bad},
      {"note of 281", [&](JsonObject& e) { e["note"] = long_note; }, bad},
      {"note of 280 two-byte characters", [&](JsonObject& e) { e["note"] = wide_note; }, ok},
      {"note null", [](JsonObject& e) { e["note"] = nullptr; }, bad},
      {"dated tomorrow", [](JsonObject& e) { e["date"] = "2026-03-11"; }, ok},
      {"dated the day after", [](JsonObject& e) { e["date"] = "2026-03-12"; }, std::string(FUTURE_DATE_CODE)},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that no change carries over to the next.
    JsonObject entry = sell_put();
    c.change(entry);
    EXPECT_EQ(validate_entry(entry, TODAY), c.code) << c.what;
  }
  // Text has no keys to look up, so it has to be refused before the fields are read.
  EXPECT_EQ(validate_entry(Json("text"), TODAY), bad);
}

// Computes the digest a second time with Python's json and hashlib modules. Comparing against the
// project's own canonical text alone would not reveal a mistake in it.
TEST_F(InboxTest, DigestsMatchAnIndependentCanonicalForm) {
  JsonObject entry = sell_put();
  // Accents, typographic quotes and Japanese text would give a different digest if one side
  // escaped non-ASCII characters and the other did not.
  entry["note"] = "Zoë sold 2 × puts — “café” 日本";
  const std::string text = canonical_text(entry);
  testing::TempDir dir;
  testing::write_file(dir / "entry.json", text);
  // Needs Python at the fixed path below. The script parses the file and sorts the keys itself, so
  // it does not depend on the order in which they were written.
  platform::SystemProcessRunner runner;
  const auto result = runner.run({.argv = {"/usr/bin/python3", "-c",
                                           "import hashlib, json, sys\n"
                                           "e = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                           "t = json.dumps(e, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                                           "print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n",
                                           (dir / "entry.json").string()},
                                  .stdin_text = std::nullopt});
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  // Python's print ends its output with a line break, hence the one added here.
  EXPECT_EQ(entry_digest(entry) + "\n", result.stdout_text);
}

// A single batch covers the four outcomes: new, repeated, changed and refused. A good entry comes
// last to show that the refused one before it does not stop the batch.
TEST_F(InboxTest, ReceiveKeepsFirstVersionsAndAnswersDuplicatesAndConflicts) {
  JsonObject changed = sell_put();
  changed["price"] = "1.6";
  JsonObject bad = sell_put("bad-id");
  JsonArray first{sell_put(), sell_put(), changed, bad, sell_put(id_of(2))};
  const ReceiveResult r = receive(first, "p0123456789abcdef", "Pat", TODAY, NOW, env());
  EXPECT_EQ(r.received, (std::vector<std::string>{"n0123456789abcdef", id_of(2)}));
  EXPECT_EQ(r.already, (std::vector<std::string>{"n0123456789abcdef"}));
  EXPECT_EQ(r.conflict, (std::vector<std::string>{"n0123456789abcdef"}));
  ASSERT_EQ(r.refused.size(), 1u);
  // bad-id does not have the form of a capture id, so it is not echoed. Index 3, its place in the
  // batch counted from 0, is what identifies it.
  EXPECT_FALSE(r.refused[0].id.has_value());
  EXPECT_EQ(r.refused[0].index, 3u);
  EXPECT_EQ(r.refused[0].code, "unreadable");
  const Json ack = r.to_json();
  EXPECT_TRUE(ack.at("refused").at(0).at("id").is_null());

  JsonObject kept = load_inbox(env()).at("captures").at("n0123456789abcdef").as_object();
  // The later version with price 1.6 went to the conflicts, and the entry itself still holds 1.5.
  EXPECT_EQ(kept.at("entry"), Json(sell_put()));
  EXPECT_EQ(kept.at("digest"), Json(entry_digest(sell_put())));
  EXPECT_EQ(kept.at("received_from").at(0).at("name"), Json("Pat"));
  EXPECT_EQ(kept.at("conflicts").as_array().size(), 1u);

  // An unchanged resend writes nothing.
  const std::string before = testing::read_file(inbox_path(env()));
  // The resend comes from another phone. Only id and digest decide that it is a repeat, so the
  // second sender is not noted either.
  const ReceiveResult again = receive(JsonArray{sell_put()}, "p1111111111111111", "Other", TODAY, NOW, env());
  EXPECT_EQ(again.already.size(), 1u);
  EXPECT_EQ(testing::read_file(inbox_path(env())), before);
  // Up to five other versions are kept; a sixth is answered but not stored.
  for (int i = 0; i < 6; ++i) {
    // The version with price 1.6 already takes one of the five places. Fees 1 to 4 fill the rest,
    // and fees 5 and 6 are answered as conflicts without being stored.
    JsonObject version = sell_put();
    version["fees"] = std::to_string(i + 1);
    EXPECT_EQ(receive(JsonArray{version}, "p0123456789abcdef", "Pat", TODAY, NOW, env()).conflict.size(), 1u);
  }
  kept = load_inbox(env()).at("captures").at("n0123456789abcdef").as_object();
  EXPECT_EQ(kept.at("conflicts").as_array().size(), MAX_CONFLICTS);
  EXPECT_EQ(kept.at("entry"), Json(sell_put()));
}

TEST_F(InboxTest, AFullInboxRefusesOnlyNewIdsAndAddedEntriesDoNotCount) {
  JsonObject captures;
  // Equals MAX_WAITING, so a change of that constant needs a change here. The file is written
  // directly instead of sending the entries through receive.
  for (int i = 0; i < 5000; ++i) {
    JsonObject entry = sell_put(id_of(i));
    // The empty log makes each entry count as waiting. The digest has to be the real one, because
    // the resend of id_of(7) is matched by it.
    captures[id_of(i)] = JsonObject{{"entry", entry}, {"digest", entry_digest(entry)}, {"received_at", "2026-03-01T00:00:00+00:00"},
                                    {"received_from", JsonArray{}}, {"conflicts", JsonArray{}}, {"log", JsonArray{}}};
  }
  storage::atomic_write_json(inbox_path(env()), JsonObject{{"schema_version", 1}, {"captures", captures}}, env());
  // The first id is new and finds no room. The second is already held, so it is recognised as a
  // repeat although the inbox is full.
  const ReceiveResult full = receive(JsonArray{sell_put(id_of(6000)), sell_put(id_of(7))}, "p0123456789abcdef", "Pat", TODAY, NOW, env());
  ASSERT_EQ(full.refused.size(), 1u);
  EXPECT_EQ(full.refused[0].code, "inbox_full");
  EXPECT_EQ(full.refused[0].id, id_of(6000));
  EXPECT_EQ(full.already, (std::vector<std::string>{id_of(7)}));
  // One entry added to the records: room for exactly one more.
  write_record("AAPL", "[" + import_event("e1", id_of(7), "2026-03-05T00:00:00+00:00") + "]");
  // By the logs alone 5000 entries still wait, so receive reads the records and finds 4999.
  // id_of(6000) takes the free place, and id_of(6001) meets the limit again within the same batch.
  const ReceiveResult room = receive(JsonArray{sell_put(id_of(6000)), sell_put(id_of(6001))}, "p0123456789abcdef", "Pat", TODAY, NOW, env());
  EXPECT_EQ(room.received, (std::vector<std::string>{id_of(6000)}));
  ASSERT_EQ(room.refused.size(), 1u);
  EXPECT_EQ(room.refused[0].code, "inbox_full");
}

// Leads one entry through its log while no records exist, then writes records that decide the
// states of the two others.
TEST_F(InboxTest, StatesComeFromTheRecordsThenFromTheLog) {
  const std::string a = id_of(1), b = id_of(2), c = id_of(3);
  (void)receive(JsonArray{sell_put(a), sell_put(b), sell_put(c)}, "p0123456789abcdef", "Pat", TODAY, NOW, env());
  EXPECT_EQ(state_of(a), "waiting");

  const SysTime later = NOW + std::chrono::minutes(5);
  (void)set_aside(a, "not_needed", later, env());
  (void)set_aside(a, "not_needed", later + std::chrono::minutes(1), env());
  // Two calls with not_needed came before this one. broker_fetch means the same state, so the log
  // keeps its first item alone.
  Json view = set_aside(a, "broker_fetch", later, env());
  EXPECT_EQ(view.at("state"), Json("set_aside"));
  EXPECT_EQ(view.at("log").as_array().size(), 1u) << "set aside twice for reasons of one kind logs once";
  // by_hand is a different state, so a second item is logged although the entry was set aside
  // already.
  view = set_aside(a, "recorded_by_hand", later, env());
  EXPECT_EQ(view.at("state"), Json("by_hand"));
  EXPECT_EQ(view.at("log").as_array().size(), 2u);
  view = put_back(a, later + std::chrono::minutes(2), env());
  EXPECT_EQ(view.at("state"), Json("waiting"));
  // The time comes from the last log item and not from the arrival of the entry.
  EXPECT_EQ(view.at("changed_at"), Json(platform::format_audit_timestamp(later + std::chrono::minutes(2))));
  try {
    (void)set_aside(a, "lost", later, env());
    ADD_FAILURE();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "reason");
    EXPECT_EQ(error.message(), SET_ASIDE_REASON_MESSAGE);
  }
  EXPECT_THROW((void)put_back(id_of(99), later, env()), CaptureNotFound);

  // b: imported, then undone; c: two import events, one reversed, one standing.
  write_record("AAPL", "[" + import_event("e1", b, "2026-03-10T16:00:00+00:00", "e2") + ", " +
                           "{\"id\": \"e2\", \"timestamp\": \"2026-03-10T17:00:00+00:00\"}, " +
                           import_event("e3", c, "2026-03-10T16:30:00+00:00", "e4") + ", " +
                           "{\"id\": \"e4\", \"timestamp\": \"2026-03-10T17:30:00+00:00\"}, " +
                           import_event("e5", c, "2026-03-10T18:00:00+00:00") + "]");
  // b was imported by e1 at 16:00 and takes its time from the reversal e2 at 17:00. For c, e3 was
  // reversed by e4 but e5 stands, so c counts as added with the 18:00 of e5.
  const JsonObject views = list_captures(env());
  EXPECT_EQ(views.at(b).at("state"), Json("undone"));
  EXPECT_EQ(views.at(b).at("changed_at"), Json("2026-03-10T17:00:00+00:00"));
  EXPECT_EQ(views.at(c).at("state"), Json("added"));
  EXPECT_EQ(views.at(c).at("changed_at"), Json("2026-03-10T18:00:00+00:00"));
  EXPECT_TRUE(views.at(c).at("photo").is_null());
  // The inbox cannot override the records: an added entry cannot be set aside, and an undone one
  // cannot be put back.
  try {
    (void)set_aside(c, "not_needed", later, env());
    ADD_FAILURE();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "capture");
    EXPECT_EQ(error.message(), ALREADY_ADDED_MESSAGE);
  }
  try {
    (void)put_back(b, later, env());
    ADD_FAILURE();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.message(), ALREADY_UNDONE_MESSAGE);
  }
  // An unreadable record is passed over, untouched.
  testing::write_file(data() / "wheel_MSFT.json", "{not json");
  EXPECT_EQ(list_captures(env()).at(c).at("state"), Json("added"));
  EXPECT_EQ(testing::read_file(data() / "wheel_MSFT.json"), "{not json");
}

TEST_F(InboxTest, ThePhoneSeesWaitingEntriesAndRecentChangesNewestFirst) {
  // All four arrive at NOW, so what separates them is the log: the last item of old_one is dated
  // 181 days back, that of recent one hour ahead. The other two have no log items and keep their
  // arrival time.
  const std::string old_one = id_of(1), recent = id_of(2), waiting = id_of(3), waiting_too = id_of(4);
  (void)receive(JsonArray{sell_put(old_one), sell_put(recent), sell_put(waiting), sell_put(waiting_too)},
                "p0123456789abcdef", "Pat", TODAY, NOW, env());
  (void)set_aside(old_one, "not_needed", NOW - std::chrono::hours(24 * 181), env());
  (void)set_aside(recent, "not_needed", NOW + std::chrono::hours(1), env());
  const JsonArray states = states_for_phone(NOW + std::chrono::hours(2), env());
  // old_one is not waiting and lies beyond the 180 days, so three of the four remain.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].at("id"), Json(recent));
  EXPECT_EQ(states[0].at("state"), Json("set_aside"));
  EXPECT_EQ(states[1].at("id"), Json(waiting_too)) << "same time: the larger id first";
  EXPECT_EQ(states[2].at("id"), Json(waiting));
}

// The states of entries come from the wheel records: a records folder that
// cannot be listed fails the reading, where taking it for an empty one
// would show an entry already added as waiting to be added again.
TEST_F(InboxTest, ARecordsFolderThatCannotBeListedFailsTheStates) {
  const std::string added = id_of(1);
  (void)receive(JsonArray{sell_put(added)}, "p0123456789abcdef", "Pat", TODAY, NOW, env());
  write_record("AAPL", "[" + import_event("e1", added, "2026-03-10T16:00:00+00:00") + "]");
  // Confirms the state while the folder can be listed, so that the failures below come from the
  // listing and not from the record.
  ASSERT_EQ(list_captures(env()).at(added).at("state"), Json("added"));

  testing::FailingListing unlisted(data());
  const platform::Env failing = in_sandbox({.fs = &unlisted});
  EXPECT_THROW((void)list_captures(failing), std::system_error);
  EXPECT_THROW((void)states_for_phone(NOW, failing), std::system_error);
  // Both calls got as far as the listing, so neither failed earlier for some other reason.
  EXPECT_EQ(unlisted.failed(), 2);
  // Entries named one by one are looked up in their own records.
  EXPECT_EQ(states_of({added}, failing).at(added), "added");
}

// Tries a foreign version number, and then the right version with a list under captures. Both have
// to be treated as unsupported, the second through check_shape.
TEST_F(InboxTest, AnInboxOfAnotherVersionIsIsolatedAndNeverOverwritten) {
  for (const std::string& other : {std::string("{\"schema_version\": 2, \"captures\": {}}\n"),
                                   std::string("{\"schema_version\": 1, \"captures\": []}\n")}) {
    testing::write_file(inbox_path(env()), other);
    const ReceiveResult r = receive(JsonArray{sell_put()}, "p0123456789abcdef", "Pat", TODAY, NOW, env());
    // The entry is accepted into a fresh store; the old file does not make receive fail.
    EXPECT_EQ(r.received.size(), 1u);
    const auto issues = issues_with(storage::UNSUPPORTED_SCHEMA_CODE);
    ASSERT_FALSE(issues.empty());
    ASSERT_TRUE(issues.back().quarantined_path.has_value());
    // The file moved out of the way must keep its content byte for byte.
    EXPECT_EQ(testing::read_file(*issues.back().quarantined_path), other);
    EXPECT_EQ(load_inbox(env()).at("captures").as_object().size(), 1u);
    // Removes the inbox this round created, so that the next one starts without it.
    std::filesystem::remove(inbox_path(env()));
  }
  // Besides the quarantined files, backup copies must have been left in the product folder.
  EXPECT_FALSE(testing::list_dir(product() / "backups" / "files").empty());
}

}  // namespace
}  // namespace marrowkit::phone
