/*
 * Drives the ledger store through its public calls and checks what each leaves on disk. A typical
 * test builds a field map, writes it under a mutation key, then compares the answer, the refusal
 * sentence or the raw ledger bytes. The fixture's store keeps only paths, so the state shared
 * between steps is the ledger file together with the recovery issue that a quarantine opens.
 * Several tests therefore capture the file first and compare it after a refused or interrupted
 * write.
 */
#include "marrowkit/research/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/research/messages.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::research {
namespace {

namespace fs = std::filesystem;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// A source field map the store accepts, with only the title left to vary. Two calls with the same
// title give equal requests, which the repeated-key checks rely on; a different title makes a
// different request.
Json source_fields(std::string_view title = "Filing") {
  Json fields = parse(R"({"publisher":"SEC","source_type":"primary_filing","url":"https://x.test/a",
    "evidence_grade":"strong","corroboration_state":"single_source","claim":"c","thesis_delta":"t",
    "risk_delta":"r","next_action":"n","workflow_status":"reviewed","linked_assets":["aapl"]})");
  fields.as_object()["title"] = title;
  return fields;
}

// The asset is passed through as written, so a test can hand over " aapl" or "msft" and see how
// the store normalises it.
Json thesis_fields(std::string_view asset) {
  Json fields = parse(R"({"portfolio_role":"core","current_state":"held","decision_state":"hold_monitor",
    "one_sentence_thesis":"s","time_horizon":"3y","drivers":["d"],"assumptions":["a"],
    "bull_case":{"summary":"s","trigger":"t","risk":"r"},"base_case":{"summary":"s","trigger":"t","risk":"r"},
    "bear_case":{"summary":"s","trigger":"t","risk":"r"},"risk_gates":["g"],"invalidation_events":["e"],
    "next_evidence":["n"]})");
  fields.as_object()["asset_identity"] = asset;
  return fields;
}

// Only ResearchLedgerError is turned into text; another exception type escapes and fails the test.
// The closing "(no error)" makes a refusal that never came show up as a mismatch.
std::string sentence_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ResearchLedgerError& error) {
    return error.what();
  }
  return "(no error)";
}

class ResearchStoreTest : public testing::SandboxTest {
 protected:
  ResearchLedgerStore store{product(), env()};
  fs::path ledger() const { return store.ledger_path(); }
  // Goes through snapshot(), so counting also validates the whole document and throws on a damaged
  // one.
  std::size_t count(std::string_view collection) { return store.snapshot().at(collection).as_object().size(); }
};

TEST_F(ResearchStoreTest, AMissingLedgerReadsEmptyAndWritesNothing) {
  EXPECT_EQ(store.snapshot(), default_research_ledger());
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(ResearchStoreTest, AKeyAnswersItsOwnChangeAgainAndIsRefusedForAnyOther) {
  // The key is stored trimmed: " key-1 " here and "key-1" in the next call are the same key, so
  // the second call gets the first result back.
  const Json first = store.create(RecordKind::source, source_fields(), " key-1 ");
  EXPECT_EQ(store.create(RecordKind::source, source_fields(), "key-1"), first);
  const std::string before = testing::read_file(ledger());
  const std::string reused(MUTATION_KEY_REUSED);
  EXPECT_EQ(sentence_of([&] { (void)store.create(RecordKind::source, source_fields("Other"), "key-1"); }), reused);
  EXPECT_EQ(sentence_of([&] {
              (void)store.create(RecordKind::theme, parse(R"({"name":"Energy","description":"d"})"), "key-1");
            }),
            reused);
  EXPECT_EQ(testing::read_file(ledger()), before);
  // One audit entry for the one change that landed: neither the repeat nor the two refusals added
  // any.
  EXPECT_EQ(store.snapshot().at("audit").as_array().size(), 1u);

  const std::string id(first.at("id").as_string());
  // This moves the record from version 1 to 2 and key-3 moves it to 3. The later repeat of key-2
  // still expects version 1, so it succeeds only if the key is looked up before the version is
  // compared.
  const Json reviewed = store.update(RecordKind::source, id, parse(R"({"next_action":"m"})"), "key-2", 1);
  (void)store.update(RecordKind::source, id, parse(R"({"next_action":"o"})"), "key-3", 2);
  // A repeated update answers its stored result after the record moved on.
  EXPECT_EQ(store.update(RecordKind::source, id, parse(R"({"next_action":"m"})"), "key-2", 1), reviewed);
  // Both the body and the expected version are wrong by now; the answer must be the reused key,
  // not a version conflict.
  EXPECT_EQ(sentence_of([&] { (void)store.update(RecordKind::source, id, parse(R"({"next_action":"x"})"), "key-2", 1); }),
            reused);
  // 129 characters, one past the longest key allowed.
  EXPECT_EQ(sentence_of([&] { (void)store.create(RecordKind::source, source_fields(), std::string(129, 'k')); }),
            std::string(MUTATION_ID_LENGTH));
}

TEST_F(ResearchStoreTest, UniquenessVersionsAndImmutableFields) {
  const Json aapl = store.create(RecordKind::thesis, thesis_fields("AAPL"), "t1");
  // " aapl" is trimmed and upper-cased before the comparison, so it collides with the AAPL thesis,
  // and the sentence shows the normalised form.
  EXPECT_EQ(sentence_of([&] { (void)store.create(RecordKind::thesis, thesis_fields(" aapl"), "t2"); }),
            "A thesis for AAPL already exists.");
  const Json msft = store.create(RecordKind::thesis, thesis_fields("msft"), "t3");
  const std::string msft_id(msft.at("id").as_string());
  // The rule holds on update too.
  EXPECT_EQ(sentence_of([&] {
              (void)store.update(RecordKind::thesis, msft_id, parse(R"({"asset_identity":"aapl"})"), "t4", 1);
            }),
            "A thesis for AAPL already exists.");
  (void)store.create(RecordKind::theme, parse(R"({"name":"energy","description":"d"})"), "th1");
  (void)store.create(RecordKind::theme, parse(R"({"name":"Energy","description":"d"})"), "th2");
  // Theme names are compared with their case: "energy" and "Energy" stand side by side, and only
  // the second "Energy" is refused.
  EXPECT_EQ(sentence_of([&] {
              (void)store.create(RecordKind::theme, parse(R"({"name":"Energy","description":"e"})"), "th3");
            }),
            "A theme for Energy already exists.");

  (void)store.update(RecordKind::thesis, msft_id, parse(R"({"time_horizon":"5y"})"), "t5", 1);
  // The refused t4 left the thesis at version 1 and t5 made it 2, so expecting 1 is now stale.
  EXPECT_EQ(sentence_of([&] {
              (void)store.update(RecordKind::thesis, msft_id, parse(R"({"time_horizon":"6y"})"), "t6", 1);
            }),
            "Version conflict: expected 1, current 2.");
  // The expected version 2 is current here, so the refusal can only come from the fields. They are
  // named in sorted order, although the request gives id first.
  EXPECT_EQ(sentence_of([&] {
              (void)store.update(RecordKind::thesis, msft_id, parse(R"({"id":"x","created_at":"y"})"), "t7", 2);
            }),
            "Immutable research fields cannot be changed: created_at, id.");
  EXPECT_EQ(sentence_of([&] { (void)store.update(RecordKind::thesis, "nope", JsonObject{}, "t8", 1); }),
            "Research record nope was not found.");
  const Json document = store.snapshot();
  const JsonObject& entry = document.at("theses").at(msft_id).as_object();
  // Only t5 landed: version 2 is current, version 1 moved into the history, and the creation time
  // carried over unchanged.
  EXPECT_EQ(entry.at("current").at("version"), 2);
  EXPECT_EQ(entry.at("history").as_array().size(), 1u);
  EXPECT_EQ(entry.at("current").at("created_at"), msft.at("created_at"));
  (void)aapl;
}

TEST_F(ResearchStoreTest, AnImportBatchIsAllOrNothing) {
  const Json target = store.create(RecordKind::source, source_fields(), "s1");
  const std::string before = testing::read_file(ledger());
  // The first two operations are valid and the third names a source that does not exist. The
  // failure comes last, so the unchanged file shows that the earlier two were discarded with it.
  std::vector<ImportOperation> operations = {
      {"create", "sources", source_fields("A"), "row-1", "", std::nullopt},
      {"create", "theses", thesis_fields("NVDA"), "row-2", "", std::nullopt},
      {"version", "sources", source_fields("B"), "row-3", "00000000-0000-4000-8000-000000000000", 1},
  };
  EXPECT_EQ(sentence_of([&] { (void)store.apply_import_batch(operations, "imp", "sha256:ab", "stage"); }),
            "Research import target 00000000-0000-4000-8000-000000000000 no longer exists.");
  EXPECT_EQ(testing::read_file(ledger()), before);

  operations[2].record_id = std::string(target.at("id").as_string());
  // The same key works after the failed attempt because a refused batch leaves no receipt. The
  // target is still at version 1, as the third operation expects.
  const Json result = store.apply_import_batch(operations, "imp", "sha256:ab", "stage");
  EXPECT_EQ(result.at("created"), 2);
  EXPECT_EQ(result.at("versioned"), 1);
  EXPECT_EQ(result.at("receipt_id"), Json(ResearchLedgerStore::import_receipt_key("sha256:ab", "imp")));
  EXPECT_EQ(store.apply_import_batch(operations, "imp", "sha256:ab", "stage"), result);
  // The source from s1, now at its second version, and the one from row-1; repeating the batch
  // added nothing.
  EXPECT_EQ(count("sources"), 2u);
  // A failing final check inside the lock writes nothing.
  const std::string after = testing::read_file(ledger());
  // Even a batch without operations reaches the check, so the throw alone is what stops the write.
  EXPECT_THROW((void)store.apply_import_batch({}, "imp2", "sha256:cd", "stage",
                                              std::nullopt, [] { throw ResearchLedgerError("changed"); }),
               ResearchLedgerError);
  EXPECT_EQ(testing::read_file(ledger()), after);
}

// A reading is shared only while the ledger's bytes stay exactly the same:
// a write, or an edit of the file from outside that keeps its size, is read
// and validated in full again.
TEST_F(ResearchStoreTest, AReadingIsSharedOnlyWhileTheBytesStayTheSame) {
  (void)store.create(RecordKind::source, source_fields("Filing"), "key-1");
  const auto first = store.reading();
  // Compares the pointers, not the contents: the very same document must be handed out again.
  EXPECT_EQ(store.reading(), first);
  EXPECT_EQ(*first, store.snapshot());

  (void)store.create(RecordKind::source, source_fields("Letter"), "key-2");
  const auto second = store.reading();
  // The first reading is still held here, so its address cannot be reused and different pointers
  // do mean different documents.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->at("sources").as_object().size(), 2u);

  // The same length, one byte changed: a title edited outside the program.
  std::string bytes = testing::read_file(ledger());
  const auto at = bytes.find("\"Letter\"");
  ASSERT_NE(at, std::string::npos);
  // Changes each occurrence of the quoted title, turning "Letter" into "Better". The replaced text
  // no longer matches, so searching again from the same position moves on to the next one.
  for (auto found = at; found != std::string::npos; found = bytes.find("\"Letter\"", found))
    bytes[found + 1] = 'B';
  testing::write_file(ledger(), bytes);
  bool renamed = false;
  const auto edited = store.reading();
  // Sources are keyed by generated ids, so the edited one is found by its title.
  for (const auto& member : edited->at("sources").as_object())
    renamed = renamed || member.value().at("current").at("title") == "Better";
  EXPECT_TRUE(renamed);

  // Damage of the same length is found as damage, not answered from the kept reading.
  bytes[at] = '\x01';
  testing::write_file(ledger(), bytes);
  EXPECT_EQ(sentence_of([&] { (void)store.reading(); }), std::string(LEDGER_UNREADABLE));
}

TEST_F(ResearchStoreTest, AnUnreadableLedgerIsQuarantinedOnceAndGuardedUntilDismissed) {
  testing::write_file(ledger(), "\x01\xff not json");
  // The read that meets the damage is the one that reports it and moves the file away; the checks
  // below look at what it left behind.
  EXPECT_EQ(sentence_of([&] { (void)store.snapshot(); }), std::string(LEDGER_UNREADABLE));
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_EQ(testing::list_dir(ledger().parent_path() / "quarantine").size(), 1u);
  EXPECT_EQ(testing::list_dir(ledger().parent_path() / "backups" / "files").size(), 1u);
  const Json list = parse(testing::read_file(ledger().parent_path() / "recovery" / "issues.json"));
  EXPECT_EQ(list.at("issues").at(0).at("code"), "corrupt_research_ledger");
  // The program-wide recovery issue, and no silent new ledger over it.
  const auto issues = issues_with("corrupt_research_ledger");
  ASSERT_EQ(issues.size(), 1u);
  // With the file gone, a second read no longer throws but answers an empty ledger. The notice is
  // then what tells a caller that data was set aside.
  EXPECT_EQ(store.snapshot(), default_research_ledger());
  EXPECT_EQ(store.quarantine_notice(), std::string(LEDGER_UNREADABLE_RECOVERY));
  EXPECT_EQ(sentence_of([&] { (void)store.create(RecordKind::source, source_fields(), "k"); }),
            std::string(LEDGER_QUARANTINED_WRITE));
  // Dismissing the issue lifts the refusal. Key "k" is still free because the refused create
  // stored no receipt for it.
  ASSERT_TRUE(clear_recovery_issue(issues[0].id, env()));
  (void)store.create(RecordKind::source, source_fields(), "k");
  EXPECT_EQ(count("sources"), 1u);
}

TEST_F(ResearchStoreTest, DamagedDocumentsFailWithTheirSentenceAndStayInPlace) {
  // The window starts on 2026-03-10 and ends on 2026-03-01, the wrong way round. The text still
  // parses as JSON, so the refusal comes from validating the entry.
  const Json catalyst = parse(R"({"schema_version":1,"id":"6f1c2c1e-5b7a-4d3e-9a55-0c2f4b7d9e10","version":1,
    "created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",
    "audit_provenance":{"actor":"operator","origin":"manual","mutation_id":"m"},
    "catalyst_type":"earnings","verification_status":"verified","description":"d","watch_for":"w",
    "implication":"i","status":"upcoming","window_start":"2026-03-10","window_end":"2026-03-01"})");
  struct Case {
    std::string text, sentence;
  };
  // "mutations":{} must stay last: one case below cuts off the final 14 characters, exactly that
  // member, and puts a list in its place.
  const std::string empty_maps = R"("sources":{},"theses":{},"catalysts":{},"themes":{},"mutations":{})";
  // These texts all parse as JSON, unlike the quarantined one, and each expects its own sentence.
  // The last has no schema_version, so it is read as an older ledger, whose collections must be
  // lists.
  const std::vector<Case> cases = {
      {R"({"schema_version":"1"})", std::string(LEDGER_SCHEMA_INVALID)},
      {R"([1])", std::string(LEDGER_ROOT_NOT_OBJECT)},
      {R"({"schema_version":-2})", "Research schema -2 is not supported."},
      {"{\"schema_version\":1," + empty_maps + ",\"audit\":{}}", std::string(AUDIT_INVALID)},
      {"{\"schema_version\":1," + empty_maps.substr(0, empty_maps.size() - 14) + "\"mutations\":[],\"audit\":[]}",
       std::string(COLLECTIONS_INVALID)},
      {R"({"schema_version":1,"sources":{},"theses":{},"themes":{},"mutations":{},"audit":[],"catalysts":{"6f1c2c1e-5b7a-4d3e-9a55-0c2f4b7d9e10":{"current":)" +
           store_text(catalyst) + R"(,"history":[]}}})",
       "Research entry 6f1c2c1e-5b7a-4d3e-9a55-0c2f4b7d9e10 is invalid."},
      {R"({"sources":{}})", "Legacy sources must be a list."},
  };
  for (const Case& c : cases) {
    testing::write_file(ledger(), c.text);
    EXPECT_EQ(sentence_of([&] { (void)store.snapshot(); }), c.sentence) << c.text;
    // The file must be left byte for byte as it was, neither moved to quarantine nor rewritten by
    // a migration that failed.
    EXPECT_EQ(testing::read_file(ledger()), c.text);
  }
}

TEST_F(ResearchStoreTest, AnOlderLedgerMigratesWithItsThemesReceiptsAndAudit) {
  // A second store in its own folder makes genuine records to build the old document from, without
  // touching the ledger under test.
  ResearchLedgerStore scratch(root_.path() / "scratch", env());
  const Json source = scratch.create(RecordKind::source, source_fields(), "a");
  const Json theme = scratch.create(RecordKind::theme, parse(R"({"name":"Energy","description":"d"})"), "b");
  // The older shape has no schema_version and keeps records in plain lists; catalysts are left out
  // altogether.
  JsonObject old;
  old["sources"] = JsonArray{source};
  old["themes"] = JsonArray{theme};
  old["theses"] = JsonArray{};
  old["mutations"] = parse(R"({"a":{"action":"create_source","result":null}})");
  old["audit"] = parse(R"([{"id":"audit:a"}])");
  old["notes"] = "kept";
  testing::write_file(ledger(), store_text(old));
  const Json migrated = store.snapshot();
  EXPECT_EQ(migrated.at("schema_version"), 1);
  // A listed record becomes an entry keyed by its own id, with the record itself as the current
  // version.
  EXPECT_EQ(migrated.at("themes").at(std::string(theme.at("id").as_string())).at("current"), theme);
  EXPECT_EQ(migrated.at("sources").as_object().size(), 1u);
  EXPECT_EQ(migrated.at("mutations"), old["mutations"]);
  EXPECT_EQ(migrated.at("audit"), old["audit"]);
  // A member the store has no collection for survives the migration too.
  EXPECT_EQ(migrated.at("notes"), "kept");
  // The snapshot wrote the migrated document back, so the file itself now carries the schema
  // version.
  EXPECT_EQ(parse(testing::read_file(ledger())).at("schema_version"), 1);
  EXPECT_EQ(testing::list_dir(ledger().parent_path() / "backups" / "files").size(), 1u);
}

// A writer killed at a sampled set of its file operations leaves either the
// ledger before the write or the one after it, whole and valid.
TEST_F(ResearchStoreTest, AKilledWriterLeavesOneWholeLedger) {
  (void)store.create(RecordKind::source, source_fields("first"), "k0");
  const std::string before = testing::read_file(ledger());
  int points = 0;
  {
    // A trial run on a copy counts the file operations of one create, so the real ledger stays as
    // it was. Point 0 kills nothing. The copy starts from the same bytes, so the count fits the
    // real runs below.
    testing::TempDir copy;
    fs::create_directories(copy / "research");
    testing::write_file(copy / "research" / "ledger.json", before);
    testing::KillAt counter(0, testing::KillAt::Flushes::skipped);
    (void)ResearchLedgerStore(copy.path(), in_sandbox({.fs = &counter}))
        .create(RecordKind::source, source_fields("second"), "k1");
    points = counter.seen();
  }
  ASSERT_GT(points, 0);
  // A fixed seed, so each run of the test draws the same points.
  std::mt19937 random(38);
  // The first and last operations are always included, and random ones fill up to eight. With
  // fewer than eight operations, say five, the loop ends once all five are in the set.
  std::set<int> sampled{1, points};
  while (sampled.size() < std::min<std::size_t>(8, static_cast<std::size_t>(points))) {
    sampled.insert(1 + static_cast<int>(random() % static_cast<unsigned>(points)));
  }
  for (int point : sampled) {
    // An earlier child may have finished its write, so each round starts again from the one-source
    // ledger.
    testing::write_file(ledger(), before);
    // The kill ends a whole process, so the writer runs in a child and the parent lives on to
    // inspect the file. The child leaves through _exit, so it never returns into the test runner
    // or cleans up the sandbox it shares with the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testing::KillAt killer(point, testing::KillAt::Flushes::skipped);
      try {
        (void)ResearchLedgerStore(product(), in_sandbox({.fs = &killer}))
            .create(RecordKind::source, source_fields("second"), "k1");
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // This read takes the ledger's lock and validates the document, so it also shows that a killed
    // writer neither blocks the next user nor leaves half a file. One source means the old ledger,
    // two the new one.
    const std::size_t sources = count("sources");
    EXPECT_TRUE(sources == 1 || sources == 2) << "point " << point;
    if (sources == 1) {
      EXPECT_EQ(testing::read_file(ledger()), before) << "point " << point;
    }
  }
}

}  // namespace
}  // namespace marrowkit::research
