/*
 * Runs the import service against a ledger in a sandbox folder and pins what its previews and
 * confirmations answer, store or refuse. A test writes a picked file, previews it into a stage and
 * confirms that stage by its id; the confirmation reads the same path again, so the file has to
 * stay as it was between the two calls. Previews whose rows are checked get a fixed time, which
 * keeps freshness verdicts stable. The failure tests swap in a file system that reports a later
 * time or kills a write, then look at the ledger path or the folders for what was left.
 */
#include "marrowkit/research/importer.h"

#include <gtest/gtest.h>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/research/messages.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::research {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Gives back the text of what the action threw, so a refusal is compared sentence by sentence. An
// action that throws nothing yields "(no error)", which turns a missing refusal into a readable
// mismatch instead of a silent pass.
std::string sentence_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// One intake record that passes validation, without a line ending: the tests add "\n", "\r\n" or
// nothing to steer line splitting. Its timestamp is also a search target for the test that garbles
// it, so the two must change together.
constexpr std::string_view SOURCE_LINE =
    R"({"id":"s-1","type":"investable_signal","title":"Fab capacity","source":"Trade press","url":"https://x.test/fab","summary":"Capacity doubles","thesis_delta":"More supply","risk_delta":"Price pressure","next_action":"Check the filing","created_at":"2026-11-01T09:00:00Z","evidence_quality":"moderate","asset_or_theme":"Semis","status":"open"})";

// Builds a card that is accepted as it stands. The tests cut and replace pieces by searching for
// exact text such as "Growth", "2026-11-20" or "## Risk gates", so a wording change here can make
// a search miss. `extra` lands after the last table row, where a further section can start.
std::string thesis_card(std::string_view asset, std::string_view extra = "") {
  std::string card = "# Card\n## Asset\n- Ticker/name: " + std::string(asset) +
                     "\n- Current state: owned\n- Portfolio role: core income\n"
                     "## Thesis\n- One-sentence thesis: Services carry margins\n- Time horizon: `3 years`\n"
                     "- Key drivers: services; wearables, pricing\n"
                     "## Sources\n- 10-K 2026\n"
                     "## Risk gates\n- Max exposure / concentration: 8%\n- Stale-data cutoff: 90 days\n"
                     "- Invalidation events: margin below 40%; antitrust ruling\n"
                     "## What changed\n- Date checked: 2026-11-20\n- Source quality: good\n"
                     "## Next evidence\n- Q1 call\n"
                     "## Bull / Base / Bear\n| Case | Summary | Evidence | Trigger | Risk |\n|---|---|---|---|---|\n"
                     "| Bull | Growth | 10-K | Beat | Valuation |\n| Base | Steady | | Inline | Churn |\n"
                     "| Bear | Decline | call | Miss | Regulation |\n";
  return card + std::string(extra);
}

class ResearchImporterTest : public testing::SandboxTest {
 protected:
  // Declared before the importer because members are initialised in declaration order and the
  // importer is built from this store.
  ResearchLedgerStore store{product(), env()};
  ResearchImportService importer{store};
  // The 2026-11-01 source is 30 days old at this time and counts as fresh, and the tracker window
  // opening on 2026-12-20 still counts as upcoming. Moving this date can change those verdicts.
  SysTime now = *parse_timestamp("2026-12-01T12:00:00Z");

  // A second call with the same name overwrites the first file, so a stage made from the earlier
  // bytes can then no longer be confirmed.
  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path path = root_ / "picked" / name;
    write_file(path, bytes);
    return path;
  }
  // No selected name is passed, so the name rules are applied to the file's own name; the refusal
  // cases below depend on that.
  Json preview(std::string_view name, std::string_view bytes, std::string_view format) {
    return importer.preview(file(name, bytes), format, std::nullopt, now);
  }
  // Without resolutions an empty object is sent, which is enough as long as the stage holds no
  // conflict row.
  Json confirm(const Json& staged, std::string_view key, const Json& resolutions = JsonObject{}) {
    return importer.confirm(staged.at("stage_id").as_string(), key, resolutions, now);
  }
  // Takes a new snapshot on each call, so it sees what the importer has written since the last
  // one.
  std::size_t count(std::string_view collection) { return store.snapshot().at(collection).as_object().size(); }
};

TEST_F(ResearchImporterTest, SourceIntakeRowsArePreviewedAndConfirmedOnce) {
  const std::string text = std::string(SOURCE_LINE) + "\n\n" + std::string(SOURCE_LINE) + "\r\n" +
                           R"({"type":"rumour","title":"x","extra":1})" + "\r" + "not json\n" + "[1]\n";
  const Json staged = preview("intake.jsonl", text, "source-intake-jsonl");
  const JsonArray& rows = staged.at("rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::int64_t> indexes;
  for (const Json& row : rows) indexes.push_back(row.at("source_index").as_int64());
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{1, 3, 4, 5, 6}));  // the blank line keeps its number

  EXPECT_EQ(rows[0].at("action"), "create");
  const Json& mapped = rows[0].at("mapped_fields");
  EXPECT_EQ(mapped.at("publisher"), "Trade press");
  EXPECT_EQ(mapped.at("workflow_status"), "unreviewed");
  EXPECT_EQ(mapped.at("corroboration_state"), "single_source");
  EXPECT_EQ(mapped.at("observed_at"), "2026-11-01T09:00:00Z");
  // The single text in `asset_or_theme` becomes a list of one theme.
  EXPECT_EQ(mapped.at("linked_themes"), parse(R"(["Semis"])"));
  EXPECT_TRUE(mapped.at("source_hash").as_string().starts_with("sha256:"));
  EXPECT_EQ(rows[0].at("freshness").at("state"), "fresh");
  EXPECT_EQ(rows[0].at("missing_evidence"), parse(R"(["publication timestamp","corroborating source"])"));
  // A row id is the kind, the line number and 20 more characters, here "source-1-" plus 20.
  EXPECT_EQ(rows[0].at("row_id").as_string().size(), std::string("source-1-").size() + 20);

  EXPECT_EQ(rows[1].at("action"), "skip");
  EXPECT_TRUE(rows[1].at("duplicate").as_bool());
  EXPECT_TRUE(rows[1].at("affected_target").is_null());

  EXPECT_EQ(rows[2].at("action"), "reject");
  EXPECT_EQ(rows[2].at("rejected_fields"), parse(R"(["extra"])"));
  // Validation collects its findings instead of stopping at the first: the unknown type, the
  // absent timestamp and the unknown field `extra` are all reported for one row.
  EXPECT_EQ(rows[2].at("validation_errors").at("type"), Json(ROW_SOURCE_TYPE));
  EXPECT_EQ(rows[2].at("validation_errors").at("created_at"), Json(ROW_TIMESTAMP_REQUIRED));
  EXPECT_EQ(rows[3].at("action"), "reject");
  EXPECT_TRUE(rows[3].at("mapped_fields").as_object().empty());
  EXPECT_EQ(rows[3].at("freshness").at("rule"), Json(ROW_UNPARSABLE_RULE));
  // `[1]` is valid JSON but not an object, so it gets a different error from the unparsable line
  // before it.
  EXPECT_EQ(rows[4].at("validation_errors").at("record"), Json(ROW_EXPECTED_OBJECT));
  EXPECT_EQ(staged.at("summary"), parse(R"({"create":1,"version":0,"skip":1,"reject":3,"conflict":0})"));
  EXPECT_FALSE(staged.as_object().contains("source_path"));
  EXPECT_EQ(count("sources"), 0u);  // a preview writes nothing to the ledger

  // Rejected rows do not hold up the rest: one row is created, one skipped and three are only
  // counted.
  const Json result = confirm(staged, "import-1");
  EXPECT_EQ(result.at("created"), 1);
  EXPECT_EQ(result.at("skipped"), 1);
  EXPECT_EQ(result.at("rejected"), 3);
  EXPECT_TRUE(result.at("source_preserved").as_bool());
  EXPECT_EQ(result.at("records").at(0).at("audit_provenance").at("staged_import_id"), staged.at("stage_id"));
  // The same key again answers the first batch and creates nothing more.
  const Json again = confirm(staged, "import-1");
  EXPECT_EQ(again.at("receipt_id"), result.at("receipt_id"));
  EXPECT_EQ(count("sources"), 1u);

  const Json later = preview("intake.jsonl", text, "source-intake-jsonl");
  const std::string stored_id(result.at("records").at(0).at("id").as_string());
  // Now that the record is stored, both lines match the ledger, and even the second one names the
  // stored record as its target.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(later.at("rows").at(i).at("action"), "skip");
    EXPECT_EQ(later.at("rows").at(i).at("affected_target").at("id"), Json(stored_id));
  }
  EXPECT_EQ(later.at("stage_id"), staged.at("stage_id"));  // the same bytes give the same stage
}

TEST_F(ResearchImporterTest, ASourceTimestampWithoutOffsetOrFormIsRejected) {
  std::string line(SOURCE_LINE);
  const std::string no_offset = line.replace(line.find("2026-11-01T09:00:00Z"), 20, "2026-11-01T09:00:00");
  // `replace` changes `line` itself, so it is restored before the second variant is cut from it.
  // The 20 is the length of "2026-11-01T09:00:00Z".
  line = SOURCE_LINE;
  const std::string garbled = line.replace(line.find("2026-11-01T09:00:00Z"), 20, "first of November");
  const Json staged = preview("two.jsonl", no_offset + "\n" + garbled + "\n", "source-intake-jsonl");
  EXPECT_EQ(staged.at("rows").at(0).at("validation_errors").at("created_at"), Json(TIMESTAMP_OFFSET_REQUIRED));
  EXPECT_EQ(staged.at("rows").at(1).at("validation_errors").at("created_at"), Json(ROW_TIMESTAMP_FORM));
}

TEST_F(ResearchImporterTest, AThesisCardCreatesThenConflictsAndAVersionKeepsItsLinks) {
  const Json first = preview("aapl.md", thesis_card("AAPL"), "thesis-card-markdown");
  const Json& row = first.at("rows").at(0);
  ASSERT_EQ(row.at("action"), "create") << store_text(row);
  const Json& m = row.at("mapped_fields");
  // The card's words are translated on the way in: "owned" is stored as "held". The decision state
  // is not on the card at all and falls back to "needs_more_data".
  EXPECT_EQ(m.at("current_state"), "held");
  EXPECT_EQ(m.at("decision_state"), "needs_more_data");
  EXPECT_EQ(m.at("time_horizon"), "3 years");
  // Drivers split at semicolons and at commas: "services; wearables, pricing" gives three entries.
  EXPECT_EQ(m.at("drivers"), parse(R"(["services","wearables","pricing"])"));
  EXPECT_EQ(m.at("risk_gates"), parse(R"(["Max exposure / concentration: 8%","Stale-data cutoff: 90 days"])"));
  // The evidence cell of the Base row is blank, which gives an empty list rather than a list
  // holding an empty text.
  EXPECT_EQ(m.at("base_case").at("evidence"), JsonArray{});
  // A bare date becomes midnight UTC of that day.
  EXPECT_EQ(m.at("last_reviewed_at"), "2026-11-20T00:00:00Z");
  // "10-K 2026" under Sources is free text and not a link to a stored source, so the row still
  // reports the link as missing.
  EXPECT_EQ(row.at("missing_evidence"), parse(R"(["stable linked source IDs"])"));
  EXPECT_EQ(row.at("external_id"), "AAPL");
  ASSERT_EQ(confirm(first, "card-1").at("created"), 1);

  // The stored thesis gains links and its own assumptions.
  const std::string id(store.snapshot().at("theses").as_object().begin()->key());
  const std::string link = "0b9c1f57-3e0a-4c6b-9a43-1f2a3b4c5d6e";
  // The last argument is the version the thesis stands at: 1 after the import, 2 after this
  // update. The second update makes it 3, the version that the conflict row must show.
  store.update(RecordKind::thesis, id, parse(R"({"assumptions":["Buybacks continue"]})"), "own-1", 1);
  JsonObject links;
  links["linked_source_ids"] = JsonArray{Json(link)};
  links["linked_catalyst_ids"] = JsonArray{Json(link)};
  store.update(RecordKind::thesis, id, links, "own-2", 2);

  // The lower-case asset still finds the thesis stored as AAPL. The changed Bull summary is what
  // makes the row a conflict instead of a skip.
  std::string card = thesis_card("aapl");
  card.replace(card.find("Growth"), 6, "Faster growth");
  const Json second = preview("aapl-2.md", card, "thesis-card-markdown");
  const Json& conflict = second.at("rows").at(0);
  ASSERT_EQ(conflict.at("action"), "conflict") << store_text(conflict);
  EXPECT_TRUE(conflict.at("conflict").as_bool());
  EXPECT_EQ(conflict.at("affected_target").at("id"), Json(id));
  EXPECT_EQ(conflict.at("affected_target").at("version"), 3);
  const std::string row_id(conflict.at("row_id").as_string());

  EXPECT_EQ(sentence_of([&] { confirm(second, "card-2"); }),
            replace_placeholder(IMPORT_RESOLUTION_REQUIRED, "{row_id}", row_id));
  // The real conflict has a valid decision here, but one id that names no conflict row is enough
  // to refuse the whole confirmation.
  JsonObject wrong;
  wrong[row_id] = "version";
  wrong["source-9-abc"] = "skip";
  EXPECT_EQ(sentence_of([&] { confirm(second, "card-2", wrong); }), IMPORT_RESOLUTION_UNKNOWN);

  // Skipping leaves the thesis at version 3 and does not use up the stage: the same stage is
  // confirmed again below under another key, and the thesis then becomes version 4.
  JsonObject skip;
  skip[row_id] = "skip";
  const Json skipped = confirm(second, "card-skip", skip);
  EXPECT_EQ(skipped.at("skipped"), 1);
  EXPECT_EQ(skipped.at("versioned"), 0);

  JsonObject version;
  version[row_id] = "version";
  const Json versioned = confirm(second, "card-3", version);
  ASSERT_EQ(versioned.at("versioned"), 1);
  const Json& thesis = versioned.at("records").at(0);
  EXPECT_EQ(thesis.at("version"), 4);
  EXPECT_EQ(thesis.at("bull_case").at("summary"), "Faster growth");
  EXPECT_EQ(thesis.at("linked_source_ids"), JsonArray{Json(link)});
  EXPECT_EQ(thesis.at("linked_catalyst_ids"), JsonArray{Json(link)});
  EXPECT_EQ(thesis.at("assumptions"), parse(R"(["Buybacks continue"])"));
}

TEST_F(ResearchImporterTest, ACardWithAStraySectionOrMissingSectionsIsRejected) {
  // An unknown section rejects the whole card even though its required parts are all present; it
  // is listed as "heading:" followed by its title.
  std::string card = thesis_card("MSFT", "## Notes\n- anything\n");
  const Json extra = preview("msft.md", card, "thesis-card-markdown");
  EXPECT_EQ(extra.at("rows").at(0).at("action"), "reject");
  EXPECT_EQ(extra.at("rows").at(0).at("rejected_fields"), parse(R"(["heading:Notes"])"));

  card = thesis_card("MSFT");
  card.erase(card.find("## Sources"), std::string("## Sources\n- 10-K 2026\n").size());
  // Cuts from the Thesis heading up to Risk gates. This works only because Sources, which stood
  // between them, is already gone; otherwise this cut would take it as well.
  card.erase(card.find("## Thesis"), card.find("## Risk gates") - card.find("## Thesis"));
  card.replace(card.find("2026-11-20"), 10, "20 Nov");
  const Json missing = preview("msft-2.md", card, "thesis-card-markdown");
  const Json& errors = missing.at("rows").at(0).at("validation_errors");
  // The missing headings share one sentence, which names Sources before Thesis although the card
  // has them the other way round. The lost Thesis section also shows up as an error on its own
  // field.
  EXPECT_EQ(errors.at("headings"), "Missing headings: Sources, Thesis");
  EXPECT_EQ(errors.at("last_reviewed_at"), Json(ROW_DATE_CHECKED));
  EXPECT_TRUE(errors.as_object().contains("one_sentence_thesis"));
}

TEST_F(ResearchImporterTest, TrackerItemsSkipConflictOrRejectAgainstTheLedger) {
  // The asset is stored in lower case, and the status fields are ones the tracker items below
  // leave out. Neither keeps item "a" from counting as the same catalyst.
  Json stored = parse(R"({"linked_assets":["nvda"],"event_date":"2026-12-10","catalyst_type":"earnings",
    "verification_status":"verified","description":"Q4 results","watch_for":"guide","implication":"margin",
    "status":"upcoming"})");
  store.create(RecordKind::catalyst, stored, "c-1");
  // Items "a" and "b" use other field names and letter case for the stored catalyst: `summary`
  // stands for the description, with its outer spaces dropped, and `portfolio_implication` for the
  // implication. Item "d" gives a window instead of a single date.
  const std::string tracker = R"({"as_of":"2026-12-01","catalysts":[
    {"id":"a","asset":"NVDA","date":"2026-12-10","type":"earnings","summary":" Q4 results ","watch_for":"guide","implication":"margin"},
    {"id":"b","asset":"Nvda","date":"2026-12-10","type":"earnings","description":"Q4 results","watch_for":"guide","portfolio_implication":"other"},
    {"id":"c","asset":"AMD","date":"2026-12-12","type":"earnings","description":"d","watch_for":"w","implication":"i","source_ids":["nope"]},
    {"id":"d","asset":"AMD","window_start":"2026-12-20","window_end":"2026-12-30","type":"product","description":"d","watch_for":"w","implication":"i"},
    "not an item"]})";
  const Json staged = preview("tracker.json", tracker, "catalyst-tracker-json");
  const JsonArray& rows = staged.at("rows").as_array();
  EXPECT_EQ(rows[0].at("action"), "skip");  // the same as the stored one
  // Its implication differs from the stored one, so it is flagged as a conflict, but the earlier
  // row with the same identity wins and the action stays "skip". It therefore asks for no
  // resolution.
  EXPECT_EQ(rows[1].at("action"), "skip");  // repeats row 1's identity
  EXPECT_TRUE(rows[1].at("duplicate").as_bool());
  EXPECT_TRUE(rows[1].at("conflict").as_bool());
  EXPECT_EQ(rows[2].at("action"), "reject");
  // The error for the linked source "nope" is filed under the key "0".
  EXPECT_TRUE(rows[2].at("validation_errors").as_object().contains("0"));
  EXPECT_EQ(rows[3].at("action"), "create");
  EXPECT_EQ(rows[3].at("missing_evidence"), parse(R"(["linked source ID"])"));
  EXPECT_EQ(rows[3].at("freshness").at("state"), "upcoming");
  EXPECT_EQ(rows[4].at("validation_errors").at("record"), Json(ROW_EXPECTED_OBJECT));

  // Same asset, date, type and description as the stored catalyst, with only the implication
  // changed, so the row needs a decision. The top-level `as_of` may be left out.
  const std::string other = R"({"catalysts":[{"asset":"nvda","date":"2026-12-10","type":"earnings",
    "description":"Q4 results","watch_for":"guide","implication":"a new margin view"}]})";
  const Json second = preview("tracker-2.json", other, "catalyst-tracker-json");
  const Json& conflict = second.at("rows").at(0);
  ASSERT_EQ(conflict.at("action"), "conflict");
  JsonObject version;
  version[conflict.at("row_id").as_string()] = "version";
  const Json result = confirm(second, "t-1", version);
  const Json& record = result.at("records").at(0);
  EXPECT_EQ(record.at("implication"), "a new margin view");
  EXPECT_EQ(record.at("verification_status"), "verified");  // the item leaves it out: kept

  const Json extra = preview("tracker-3.json", R"({"as_of":"x","owner":"me","catalysts":[{"id":"z","zz":1},{}]})",
                             "catalyst-tracker-json");
  // An unknown key at the top of the tracker is charged to each row, after the row's own unknown
  // fields. The known `as_of` is not listed, even with the value "x".
  EXPECT_EQ(extra.at("rows").at(0).at("rejected_fields"), parse(R"(["zz","owner"])"));
  EXPECT_EQ(extra.at("rows").at(1).at("rejected_fields"), parse(R"(["owner"])"));
}

TEST_F(ResearchImporterTest, FilesAreRefusedInOrderAndLeaveNoStage) {
  struct Case {
    std::string name, bytes, format, sentence;
  };
  // The order of the checks shows in the cases. The advisor notes hold a valid card and are
  // refused for their name alone, and "{}" as a snapshot would also fail for lacking a catalysts
  // list, yet the name is judged first. In the card case, byte C3 opens a two-byte UTF-8 character
  // that 28 cannot finish.
  const std::vector<Case> cases = {
      {"notes.csv", "x", "csv-notes", std::string(IMPORT_FORMAT_UNSUPPORTED)},
      {"advisor-notes.md", thesis_card("AAPL"), "thesis-card-markdown", std::string(IMPORT_NOT_RESEARCH_INPUT)},
      {"Portfolio_Snapshot.json", "{}", "catalyst-tracker-json", std::string(IMPORT_NOT_RESEARCH_INPUT)},
      {"my_financial_context.jsonl", "{}", "source-intake-jsonl", std::string(IMPORT_NOT_RESEARCH_INPUT)},
      {"notes.txt", thesis_card("AAPL"), "thesis-card-markdown", std::string(IMPORT_EXTENSION_MISMATCH)},
      {"intake.jsonl", "\xff\xfe{}", "source-intake-jsonl", std::string(IMPORT_SOURCES_NOT_UTF8)},
      {"card.md", "## Asset\n\xc3\x28", "thesis-card-markdown", std::string(IMPORT_CARD_NOT_UTF8)},
      {"tracker.json", "{\"catalysts\":", "catalyst-tracker-json", std::string(IMPORT_TRACKER_NOT_JSON)},
      {"tracker.json", R"({"catalysts":{}})", "catalyst-tracker-json", std::string(IMPORT_TRACKER_NO_LIST)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentence_of([&] { preview(c.name, c.bytes, c.format); }), c.sentence) << c.name;
  }
  EXPECT_EQ(sentence_of([&] { importer.preview(root_ / "absent.md", "thesis-card-markdown"); }), IMPORT_CHOOSE_FILE);
  // A refusal comes before the stage is written, and a preview never creates the ledger file.
  EXPECT_TRUE(testing::list_dir(importer.stage_folder()).empty());
  EXPECT_FALSE(fs::exists(store.ledger_path()));
}

TEST_F(ResearchImporterTest, StagesAreCheckedBeforeAnythingIsWritten) {
  // Each step gets one check further: an id of the wrong form, a well-formed id with no stage, a
  // stage cut off in the middle of its JSON, and a stage that parses but carries schema version 2.
  // The files are planted under `<stage_id>.json`, the name that confirm looks up.
  EXPECT_EQ(sentence_of([&] { importer.confirm("research-stage-XYZ", "k", JsonObject{}); }), IMPORT_STAGE_ID_INVALID);
  const std::string absent = "research-stage-" + std::string(32, 'a');
  EXPECT_EQ(sentence_of([&] { importer.confirm(absent, "k", JsonObject{}); }), IMPORT_STAGE_NOT_FOUND);
  write_file(importer.stage_folder() / (absent + ".json"), "{\"schema_version\":");
  EXPECT_EQ(sentence_of([&] { importer.confirm(absent, "k", JsonObject{}); }), IMPORT_STAGE_UNREADABLE);
  write_file(importer.stage_folder() / (absent + ".json"), R"({"schema_version":2,"rows":[]})");
  EXPECT_EQ(sentence_of([&] { importer.confirm(absent, "k", JsonObject{}); }), IMPORT_STAGE_VERSION);
}

TEST_F(ResearchImporterTest, ASourceChangedAfterPreviewIsRefusedAndWritesNothing) {
  const fs::path path = file("intake.jsonl", std::string(SOURCE_LINE) + "\n");
  const Json staged = importer.preview(path, "source-intake-jsonl", std::nullopt, now);
  // Same bytes, a new modification time.
  const fs::path copy = keep_upload_copy(root_.path(), read_file(path), "source-intake-jsonl", 1'000'000'000, env());
  fs::rename(copy, path);
  EXPECT_EQ(sentence_of([&] { confirm(staged, "k-1"); }), IMPORT_CHANGED_AFTER_PREVIEW);
  EXPECT_FALSE(fs::exists(store.ledger_path()));
  // The stage stays for another attempt after a fresh preview.
  const Json again = importer.preview(path, "source-intake-jsonl", std::nullopt, now);
  // The refused attempt did not use up its key: "k-1" now creates the record.
  EXPECT_EQ(confirm(again, "k-1").at("created"), 1);
}

// Reports the source file one second newer from the `n`th look on.
class TouchedAt : public platform::FileSystem {
 public:
  TouchedAt(fs::path watched, int n) : watched_(std::move(watched)), n_(n) {}
  platform::EntryInfo entry_info(const fs::path& path, bool follow_links) override {
    // The real entry is read first and only the reported time is shifted; the file on disk stays
    // untouched.
    platform::EntryInfo info = FileSystem::entry_info(path, follow_links);
    // The path is compared first, so looks at other files do not count. With n = 3, looks 1 and 2
    // report the true time and look 3 and later ones report it a second newer. Paths are compared
    // as written, so the source must be asked for under the same spelling.
    if (path == watched_ && ++looks_ >= n_) info.modified.tv_sec += 1;
    return info;
  }

 private:
  fs::path watched_;
  int n_;
  int looks_ = 0;
};

TEST_F(ResearchImporterTest, TheLastLookAtTheSourceRunsBeforeTheBatchIsWritten) {
  const fs::path path = file("intake.jsonl", std::string(SOURCE_LINE) + "\n");
  const Json staged = importer.preview(path, "source-intake-jsonl", std::nullopt, now);
  // The confirmation's first two looks (around its read) see the file
  // unchanged; the one inside the batch sees it touched.
  TouchedAt touched(path, 3);
  // This second service works on the same product folder and so finds the stage written by the
  // plain importer. Previewing through the plain one keeps the preview's own looks out of the
  // count.
  ResearchImportService watched(ResearchLedgerStore(product(), in_sandbox({.fs = &touched})));
  EXPECT_EQ(sentence_of([&] { watched.confirm(staged.at("stage_id").as_string(), "k-1", JsonObject{}, now); }),
            IMPORT_CONFIRMATION_CHANGED_SOURCE);
  EXPECT_FALSE(fs::exists(store.ledger_path()));
}

TEST_F(ResearchImporterTest, TheSameBytesLandAtOneUploadPathWithTheGivenTime) {
  // Both times fall within the same second, 1,700,000,000, so the check on whole seconds below
  // holds whichever fraction is kept.
  const fs::path a = keep_upload_copy(store.research_folder(), "abc", "thesis-card-markdown", 1'700'000'000'123'456'789, env());
  const fs::path b = keep_upload_copy(store.research_folder(), "abc", "thesis-card-markdown", 1'700'000'000'000'000'000, env());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.parent_path(), store.research_folder() / "imports" / "uploads");
  // The expected digest is the well-known SHA-256 of "abc", so the name is checked against a fixed
  // value and not against the code's own hash.
  EXPECT_EQ(a.filename().string(),
            "selected-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.md");
  EXPECT_EQ(platform::system_file_system().entry_info(b, true).modified.tv_sec, 1'700'000'000);
  // One entry means the second write replaced the first and left no temporary. The folder's lock
  // lies one level up and is not counted.
  EXPECT_EQ(testing::list_dir(a.parent_path()).size(), 1u);
}

// What a killed writer of an upload or a stage left behind is swept by the
// next write into the same folder, whatever file that writes.
TEST_F(ResearchImporterTest, TemporariesLeftByAKilledWriterAreSweptByTheNextUploadOrStage) {
  const fs::path uploads = store.research_folder() / "imports" / "uploads";
  // The assertion makes sure that a temporary really was left behind; without one, the sweep check
  // below would pass while proving nothing.
  ASSERT_TRUE(testing::kill_until_temporary_left(uploads, [&](platform::FileSystem& seam) {
    keep_upload_copy(store.research_folder(), "first", "thesis-card-markdown", 1'000'000'000,
                     in_sandbox({.fs = &seam}));
  }));
  // Other bytes give another target name, so the sweep cannot depend on writing the same file
  // again.
  keep_upload_copy(store.research_folder(), "second", "thesis-card-markdown", 1'000'000'000, env());
  EXPECT_TRUE(testing::temporaries_in(uploads).empty());
  EXPECT_EQ(testing::list_dir(uploads).size(), 1u);

  const fs::path stages = importer.stage_folder();
  // Written through the ordinary file system before the kill, so the interruption can only strike
  // the preview's own work.
  const fs::path first = file("first.md", thesis_card("AAPL"));
  ASSERT_TRUE(testing::kill_until_temporary_left(stages, [&](platform::FileSystem& seam) {
    ResearchImportService(ResearchLedgerStore(product(), in_sandbox({.fs = &seam})))
        .preview(first, "thesis-card-markdown", std::nullopt, now);
  }));
  const Json staged = preview("second.md", thesis_card("MSFT"), "thesis-card-markdown");
  EXPECT_TRUE(testing::temporaries_in(stages).empty());
  // Only the second card's stage is present: the killed preview left neither a finished stage nor,
  // after the sweep, its temporary.
  EXPECT_EQ(testing::list_dir(stages), std::vector<std::string>{std::string(staged.at("stage_id").as_string()) + ".json"});
}

}  // namespace
}  // namespace marrowkit::research
