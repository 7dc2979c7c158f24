// The research routes over a real service on 127.0.0.1: a thesis recorded
// with a source reaches the position's research context in the control
// room, refusals come in their order, and the export carries no financial
// value.

#include <optional>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/process.h"
#include "tests/support/api_client.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit {
namespace {

using testing::ApiReply;
using testing::field_message;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Builds a complete, valid source in the "record" envelope that the route expects. Only the asset
// and the local reference vary, so a test that sends this body and is refused knows the record's
// fields are not the cause.
std::string source_body(std::string_view asset, std::string_view local = "") {
  Json record = parse(R"({"title":"10-K","publisher":"SEC","source_type":"primary_filing","url":"https://x.test/k",
    "evidence_grade":"strong","corroboration_state":"corroborated","claim":"Margins grew","thesis_delta":"t",
    "risk_delta":"r","next_action":"Read the notes","workflow_status":"unreviewed"})");
  // The asset goes in exactly as given, which lets a test send "aapl" and check that the service
  // stores "AAPL".
  record.as_object()["linked_assets"] = JsonArray{Json(asset)};
  // Two days before the current day, so the source stays recent however late the suite is run.
  record.as_object()["published_at"] = testing::day_from_today(-2) + "T09:00:00Z";
  // An empty argument leaves the key out altogether instead of sending an empty string.
  if (!local.empty()) record.as_object()["local_reference"] = local;
  JsonObject body;
  body["record"] = record;
  return store_text(body);
}

// Builds a complete thesis linked to one source id. The id need not belong to a stored source: the
// import conflict test passes one that it never created, and the thesis is accepted.
std::string thesis_body(std::string_view asset, std::string_view source_id) {
  Json record = parse(R"({"portfolio_role":"core","current_state":"held","decision_state":"operator_review",
    "one_sentence_thesis":"Durable margins","time_horizon":"3y","drivers":["services"],"assumptions":["a"],
    "bull_case":{"summary":"s","trigger":"t","risk":"r"},"base_case":{"summary":"s","trigger":"t","risk":"r"},
    "bear_case":{"summary":"s","trigger":"t","risk":"r"},"risk_gates":["g"],"invalidation_events":["e"],
    "next_evidence":["n"]})");
  record.as_object()["asset_identity"] = asset;
  record.as_object()["linked_source_ids"] = JsonArray{Json(source_id)};
  // Midnight of the current day, so the review date does not age along with the test.
  record.as_object()["last_reviewed_at"] = testing::day_from_today(0) + "T00:00:00Z";
  JsonObject body;
  body["record"] = record;
  return store_text(body);
}

// Adds nothing of its own: the running service, send(), post_key(), product() and wiring() all
// come from the base class. send() is the call without an idempotency key, post_key() the one with
// it.
class ResearchRoutesTest : public testing::LiveApiTest {};

TEST_F(ResearchRoutesTest, AThesisWithAReviewedSourceReachesThePositionInTheControlRoom) {
  ApiReply created = post_key("/api/research/sources", source_body("aapl"), "s-1");
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string source_id(created.body.at("source").at("id").as_string());
  EXPECT_EQ(created.body.at("source").at("linked_assets"), parse(R"(["AAPL"])"));

  ApiReply inbox = send("GET", "/api/research/inbox");
  EXPECT_EQ(inbox.body.at("inbox").at("best_next_action"), "Review the oldest unreviewed source.");

  // A new source is at version 1, and the caller must name the version it has seen. This review
  // matches and moves the source on to version 2.
  ApiReply reviewed = post_key("/api/research/sources/" + source_id + "/review",
                               R"({"expected_version":1,"next_action":"Watch margins"})", "s-2");
  ASSERT_EQ(reviewed.status, 200) << reviewed.text;
  EXPECT_EQ(reviewed.body.at("source").at("workflow_status"), "reviewed");
  // A stale version is the store's conflict, reported under `version`.
  ApiReply stale = post_key("/api/research/sources/" + source_id + "/review",
                            R"({"expected_version":1,"next_action":"again"})", "s-3");
  // The request used the new key s-3. With s-2 it would have repeated an earlier key, and the
  // version check might not be what answered.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(field_message(stale, "version"), "Version conflict: expected 1, current 2.");

  // The thesis is posted only after its source is reviewed. The source is graded strong and
  // corroborated, and with that one link the evidence is expected to count as adequate.
  ApiReply thesis = post_key("/api/research/theses", thesis_body("AAPL", source_id), "t-1");
  ASSERT_EQ(thesis.status, 200) << thesis.text;
  // The path uses lower case although the thesis was stored as AAPL, so the lookup has to
  // normalise the ticker.
  ApiReply detail = send("GET", "/api/research/theses/aapl");
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body.at("thesis").at("evidence_rollup").at("sufficiency_state"), "adequate");
  EXPECT_EQ(detail.body.at("thesis").at("presented_decision_state"), "operator_review");

  // A share position in two accounts: one context per account, the same source.
  for (std::string_view account : {"ibkr", "default"}) {
    std::string body = R"({"ticker":"AAPL","shares":100,"basis":150,"account_id":")" + std::string(account) +
                       R"("})";
    // The key includes the account, giving p-ibkr and p-default. One shared key would make the
    // second position a reuse of the first request.
    ApiReply shares = post_key("/api/portfolio/shares", body, std::string("p-") + std::string(account));
    ASSERT_EQ(shares.status, 200) << shares.text;
  }
  ApiReply room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200);
  // Contexts are keyed by ticker and account joined with "@", so the same ticker held in two
  // accounts does not collapse into one entry.
  const JsonObject& contexts = room.body.at("research_context_by_position").as_object();
  ASSERT_TRUE(contexts.contains("AAPL@ibkr")) << store_text(room.body.at("research_context_by_position"));
  ASSERT_TRUE(contexts.contains("AAPL@default"));
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("source").at("id"), Json(source_id));
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("links").at("thesis"), "#/research/theses/AAPL");
  // The count goes by position, not by thesis: the single AAPL thesis is counted once for ibkr and
  // once for default.
  EXPECT_EQ(room.body.at("evidence_coverage").at("adequate_count"), 2);
  EXPECT_TRUE(room.body.at("research_boundary").at("recovery_notice").is_null());
}

// The clock handed in through the wiring stamps a write and moves what a
// read counts as recent; the wiring is read at each request.
TEST_F(ResearchRoutesTest, WritesAndReadsTakeTheirTimeFromTheWiringsClock) {
  // The fraction of a second is there to show that microseconds survive into the stored stamp. The
  // +00:00 offset comes back written as Z.
  platform::ManualClock manual(*platform::parse_timestamp("2030-03-04T05:06:07.250000+00:00"));
  // The wiring holds only the address of this local clock, so it must be pointed elsewhere before
  // the clock goes out of scope. The reset near the end of the test does that.
  wiring().env.clock = &manual;
  ApiReply created = post_key("/api/research/sources", source_body("AAPL"), "s-1");
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body.at("source").at("created_at"), "2030-03-04T05:06:07.250000Z");
  const std::string source_id(created.body.at("source").at("id").as_string());

  // One hour moves 05:06:07 to 06:06:07. The review must change updated_at by that much and leave
  // created_at alone.
  manual.advance(std::chrono::hours(1));
  ApiReply reviewed = post_key("/api/research/sources/" + source_id + "/review",
                               R"({"expected_version":1,"next_action":"Watch margins"})", "s-2");
  ASSERT_EQ(reviewed.status, 200) << reviewed.text;
  EXPECT_EQ(reviewed.body.at("source").at("updated_at"), "2030-03-04T06:06:07.250000Z");
  EXPECT_EQ(reviewed.body.at("source").at("created_at"), "2030-03-04T05:06:07.250000Z");

  // Back on the system clock, the next write is stamped now, not in 2030.
  wiring().env = env();
  ApiReply later = post_key("/api/research/sources", source_body("MSFT"), "s-3");
  ASSERT_EQ(later.status, 200) << later.text;
  // Comparing as text works because ISO timestamps sort in time order: any stamp from an earlier
  // year is less than "2030".
  EXPECT_LT(later.body.at("source").at("created_at").as_string(), "2030");
}

TEST_F(ResearchRoutesTest, RefusalsComeInTheirOrder) {
  // The body is valid, so the missing key is the only possible ground for refusal.
  ApiReply no_key = send("POST", "/api/research/sources", source_body("MSFT"));
  EXPECT_EQ(no_key.status, 422);
  EXPECT_EQ(field_message(no_key, "idempotency_key"), "Research source creation requires an idempotency key.");
  ApiReply long_key = post_key("/api/research/sources", source_body("MSFT"), std::string(129, 'k'));
  EXPECT_EQ(field_message(long_key, "idempotency_key"), "Use a non-empty idempotency key of 128 characters or fewer.");
  // The record rules: 422 with the research sentence and the field.
  ApiReply bad = post_key("/api/research/sources",
                          R"({"record":{"title":"t","publisher":"p","source_type":"other","url":"ftp://x",
                              "evidence_grade":"weak","corroboration_state":"unverified","claim":"c",
                              "thesis_delta":"t","risk_delta":"r","next_action":"n","workflow_status":"unreviewed"}})",
                          "bad-1");
  EXPECT_EQ(bad.status, 422);
  // The ftp address breaks a record rule, so the general message speaks of research fields, while
  // the detailed sentence is filed under "record" and not under "url".
  EXPECT_EQ(bad.body.at("error").at("message"), "Please correct the highlighted research fields.");
  EXPECT_EQ(field_message(bad, "record"), "Source URL must use http or https.");
  // The thesis lookup's 404 before the key; the ticker's 422 before that.
  ApiReply missing = send("POST", "/api/research/theses/NVDA/versions", R"({"expected_version":1,"changes":{}})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.at("detail"), "Research thesis was not found.");
  // A ticker that starts with a digit fails the format check, so the answer is 422 and not the 404
  // of an unknown thesis.
  EXPECT_EQ(send("GET", "/api/research/theses/1ABC").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources/nope").body.at("detail"), "Research record was not found.");
  // 101 is one past the largest page: the request below with a limit of 100 is accepted.
  EXPECT_EQ(send("GET", "/api/research/sources?limit=101").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources?offset=-1").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources?status=open").status, 422);
  ApiReply page = send("GET", "/api/research/sources?limit=100&offset=100000");
  // An offset far beyond the end is a valid, empty page. The total of 0 also shows that none of
  // the refused sources above was stored.
  EXPECT_EQ(page.body.at("pagination"), parse(R"({"limit":100,"offset":100000,"total":0})"));
  // A key reused for another change is refused.
  ASSERT_EQ(post_key("/api/research/themes", R"({"record":{"name":"Energy","description":"d","aliases":["Power"]}})",
                     "k").status,
            200);
  // The key "k" was first used to create a theme. The conflict on a source shows that a key is not
  // separate for each route.
  ApiReply reused = post_key("/api/research/sources", source_body("MSFT"), "k");
  EXPECT_EQ(reused.status, 409);
  // The theme is named Energy, so the match comes through its alias "Power", and letter case is
  // ignored.
  ApiReply found = send("GET", "/api/research/themes?query=pOwEr");
  EXPECT_EQ(found.body.at("pagination").at("total"), 1);
}

TEST_F(ResearchRoutesTest, TheExportCarriesResearchOnlyAndRedactsLocalReferences) {
  ASSERT_EQ(post_key("/api/research/sources", source_body("AAPL", "/home/me/notes.pdf"), "e-1").status, 200);
  // The odd basis of 150.25 is chosen to be recognisable: the script below searches the whole
  // export for that text.
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150.25})", "e-2").status,
            200);
  ApiReply exported = send("GET", "/api/research/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body.at("sources").at(0).at("local_reference"), "[redacted local reference]");
  // Redaction is the default and has to be switched off by name. Only then does the stored path
  // come back unchanged.
  EXPECT_EQ(send("GET", "/api/research/export?redact_local_references=false").body.at("sources").at(0).at("local_reference"),
            "/home/me/notes.pdf");
  // An independent reader: Python's json, and no financial value in it.
  const testing::fs::path file = root_.path() / "export.json";
  testing::write_file(file, exported.text);
  platform::ProcessRequest python;
  // The file path goes in as its own argument and is read from sys.argv, so its characters never
  // need quoting inside the script. A failed assert ends Python with a non-zero exit code and a
  // traceback on standard error, which the check below prints.
  python.argv = {"python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1])); t=json.dumps(d); "
       "assert d['scope']=='research_only_no_financial_values_or_holdings'; "
       "assert '150.25' not in t and 'basis' not in t and 'shares' not in t; print(len(d['sources']))",
       file.string()};
  const platform::ProcessResult checked = platform::system_process_runner().run(python);
  EXPECT_EQ(checked.exit_code, 0) << checked.stderr_text;
  EXPECT_EQ(checked.stdout_text, "1\n");
}

// Builds the body a browser would send for a chosen file. The size is normally worked out from the
// text; a test passes one only to make it disagree. The modification time is fixed, so expected
// values can be written out in full.
std::string preview_body(std::string_view format, std::string_view name, std::string_view text,
                         std::optional<std::int64_t> size = std::nullopt, std::int64_t modified_ms = 1'765'000'000'000) {
  JsonObject body;
  body["format_id"] = format;
  body["source_name"] = name;
  body["source_text"] = text;
  // The length of the string is its number of UTF-8 bytes, so "é" counts as two.
  body["source_size"] = size.value_or(static_cast<std::int64_t>(text.size()));
  body["source_last_modified_ms"] = modified_ms;
  return store_text(body);
}

// Lists the stored upload copies by name, which lets tests check both how many there are and what
// they are called.
std::vector<std::string> uploads_in(const testing::fs::path& product) {
  return testing::list_dir(product / "research" / "imports" / "uploads");
}

TEST_F(ResearchRoutesTest, AnImportIsPreviewedKeptAtItsContentPathAndConfirmed) {
  // The accented title and address make byte and character counts differ, and they must also come
  // through the import unaltered.
  const std::string line =
      R"({"type":"process_signal","title":"Étude de marché","source":"Press","url":"https://x.test/é","summary":"s",)"
      R"("thesis_delta":"t","risk_delta":"r","next_action":"n","created_at":"2026-11-01T09:00:00+01:00","evidence_quality":"weak"})";
  const std::string text = line + "\n";
  // No key is needed for a preview; the same bytes land at one upload path.
  ApiReply first = send("POST", "/api/research/import/preview", preview_body("source-intake-jsonl", "intake.jsonl", text));
  ASSERT_EQ(first.status, 200) << first.text;
  // This refers into the first reply and is used again for the confirmation, so that reply must
  // stay alive and unchanged.
  const Json& preview = first.body.at("preview");
  EXPECT_EQ(preview.at("source_name"), "intake.jsonl");
  EXPECT_EQ(preview.at("selected_file_metadata"),
            parse(R"({"size":)" + std::to_string(text.size()) + R"(,"last_modified_ms":1765000000000})"));
  // Milliseconds become nanoseconds by a factor of 1,000,000: 1,765,000,000,000 ms is
  // 1,765,000,000,000,000,000 ns, which still fits in a signed 64-bit integer.
  EXPECT_EQ(preview.at("source_mtime_ns"), std::int64_t{1'765'000'000'000'000'000});
  EXPECT_EQ(preview.at("summary").at("create"), 1);
  ASSERT_EQ(send("POST", "/api/research/import/preview", preview_body("source-intake-jsonl", "again.jsonl", text)).status,
            200);
  // The second preview used the name again.jsonl with the same bytes, and there is still one copy,
  // so the given name does not decide the stored path.
  EXPECT_EQ(uploads_in(product()).size(), 1u);
  EXPECT_TRUE(uploads_in(product()).front().starts_with("selected-"));

  const std::string confirm = R"({"stage_id":")" + std::string(preview.at("stage_id").as_string()) + R"("})";
  // The refusal for a missing key must not use up the stage, because the same stage id is
  // confirmed successfully just below.
  ApiReply keyless = send("POST", "/api/research/import/confirm", confirm);
  EXPECT_EQ(field_message(keyless, "idempotency_key"), "Research import confirmation requires an idempotency key.");
  ApiReply done = post_key("/api/research/import/confirm", confirm, "imp-1");
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body.at("result").at("created"), 1);
  EXPECT_EQ(send("GET", "/api/research/sources").body.at("sources").at(0).at("title"), "Étude de marché");

  // The upload copy touched between preview and confirmation.
  const std::string card = "## Asset\n- Ticker/name: AAPL\n";
  ApiReply staged = send("POST", "/api/research/import/preview", preview_body("thesis-card-markdown", "a.md", card));
  ASSERT_EQ(staged.status, 200) << staged.text;
  // The folder may also hold the .jsonl upload from the first half, so the extension picks out the
  // card's copy. Only its modification time is changed, not its bytes, and that alone must count
  // as a changed source.
  for (const std::string& name : uploads_in(product())) {
    const testing::fs::path copy = product() / "research" / "imports" / "uploads" / name;
    if (copy.extension() == ".md") testing::fs::last_write_time(copy, testing::fs::file_time_type::clock::now());
  }
  // Taken after the successful import and before the refused one, so comparing the whole file
  // shows that the refusal wrote nothing to the ledger.
  const std::string before = testing::read_file(product() / "research" / "ledger.json");
  ApiReply changed = post_key("/api/research/import/confirm",
                              R"({"stage_id":")" + std::string(staged.body.at("preview").at("stage_id").as_string()) +
                                  R"("})",
                              "imp-2");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(field_message(changed, "source"),
            "The selected source changed after preview; preview it again before confirmation.");
  EXPECT_EQ(testing::read_file(product() / "research" / "ledger.json"), before);
}

TEST_F(ResearchRoutesTest, ARefusedImportFileLeavesNothingBehind) {
  // One bad upload with the field and sentence expected in the refusal. The status has a default
  // because every case listed is answered with 422.
  struct Case {
    std::string body, field, message;
    int status = 422;
  };
  // This text is 10 characters but 11 bytes, since "é" takes two. The first case claims a size of
  // 10, which would match if characters were counted and must be refused because bytes are.
  const std::string text = "{\"a\":\"é\"}\n";
  const std::vector<Case> cases = {
      // Sizes count UTF-8 bytes, not characters.
      {preview_body("source-intake-jsonl", "x.jsonl", text, static_cast<std::int64_t>(text.size()) - 1), "source_size",
       "Selected-file size does not match the supplied bytes."},
      {preview_body("source-intake-jsonl", "../x.jsonl", text), "source_name",
       "Use the selected file name without a filesystem path."},
      {preview_body("source-intake-jsonl", "C:\\notes\\x.jsonl", text), "source_name",
       "Use the selected file name without a filesystem path."},
      {preview_body("thesis-card-markdown", "advisor-notes.md", "## Asset\n"), "source",
       "This file is not a supported research input."},
      {preview_body("thesis-card-markdown", "notes.txt", "## Asset\n"), "source",
       "The selected file extension does not match the format."},
      {preview_body("catalyst-tracker-json", "t.json", "{\"catalysts\":{}}"), "source",
       "Catalyst tracker requires a catalysts array."},
      {preview_body("catalyst-tracker-json", "t.json", "[1"), "source", "Catalyst tracker must be valid UTF-8 JSON."},
  };
  for (const Case& c : cases) {
    ApiReply reply = send("POST", "/api/research/import/preview", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    EXPECT_EQ(field_message(reply, c.field), c.message) << reply.text;
  }
  // Kept out of the table because only the status is checked for an unknown format.
  EXPECT_EQ(send("POST", "/api/research/import/preview", preview_body("csv", "x.csv", "a")).status, 422);
  // These checks run after all the refusals, so one upload, stage or ledger left by any of them
  // would fail the test.
  EXPECT_TRUE(uploads_in(product()).empty());
  EXPECT_TRUE(testing::list_dir(product() / "research" / "imports" / "stages").empty());
  EXPECT_FALSE(testing::fs::exists(product() / "research" / "ledger.json"));
}

TEST_F(ResearchRoutesTest, AnImportConflictNeedsAnExplicitResolution) {
  // Stores version 1 of the AAPL thesis, so that the card imported below has something to clash
  // with.
  ASSERT_EQ(post_key("/api/research/theses", thesis_body("AAPL", "0b9c1f57-3e0a-4c6b-9a43-1f2a3b4c5d6e"), "t-1").status,
            200);
  // The card names the asset in lower case and must still be matched to the stored AAPL. Its
  // Sources section is empty and it says nothing about the current state, which is what the last
  // checks build on.
  const std::string card =
      "## Asset\n- Ticker/name: aapl\n- Portfolio role: core\n## Thesis\n- One-sentence thesis: s\n"
      "- Time horizon: 3y\n- Key drivers: d\n## Sources\n## Risk gates\n- Invalidation events: e\n"
      "- Stale-data cutoff: 90d\n## What changed\n## Next evidence\n- n\n## Bull / Base / Bear\n"
      "| Bull | a | | b | c |\n| Base | a | | b | c |\n| Bear | a | | b | c |\n";
  ApiReply staged = send("POST", "/api/research/import/preview", preview_body("thesis-card-markdown", "aapl.md", card));
  ASSERT_EQ(staged.status, 200) << staged.text;
  // Refers into the staged reply, whose row id is needed for both the expected message and the
  // resolution.
  const Json& row = staged.body.at("preview").at("rows").at(0);
  ASSERT_EQ(row.at("action"), "conflict") << staged.text;
  const std::string stage(staged.body.at("preview").at("stage_id").as_string());
  ApiReply unresolved = post_key("/api/research/import/confirm", R"({"stage_id":")" + stage + R"("})", "c-1");
  EXPECT_EQ(unresolved.status, 409);
  EXPECT_EQ(field_message(unresolved, "resolutions"),
            "Conflict " + std::string(row.at("row_id").as_string()) + " requires an explicit resolution.");
  // Resolutions map a row id to a choice. The earlier refusal left the stage usable, so the same
  // stage is confirmed again, under a new key.
  ApiReply versioned = post_key("/api/research/import/confirm",
                                R"({"stage_id":")" + stage + R"(","resolutions":{")" +
                                    std::string(row.at("row_id").as_string()) + R"(":"version"}})",
                                "c-2");
  ASSERT_EQ(versioned.status, 200) << versioned.text;
  const Json& thesis = versioned.body.at("result").at("records").at(0);
  EXPECT_EQ(thesis.at("version"), 2);
  // The card listed no sources, yet the link from version 1 is still there: the new version keeps
  // what the card does not supply.
  EXPECT_EQ(thesis.at("linked_source_ids"), parse(R"(["0b9c1f57-3e0a-4c6b-9a43-1f2a3b4c5d6e"])"));
  EXPECT_EQ(thesis.at("current_state"), "held");  // the card leaves it out
}

// A store refusal names its field by how it was raised, never by the words
// of its sentence: a record whose id reads like a version conflict is still
// the record's refusal.
TEST_F(ResearchRoutesTest, AStoreRefusalNamesItsFieldByItsKindNotItsWords) {
  ApiReply created = post_key("/api/research/sources", source_body("aapl"), "s-1");
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string source_id(created.body.at("source").at("id").as_string());
  struct Case {
    std::string id;
    int expected_version;
    std::string sentence, field;
  };
  // The first case is a real conflict, with 7 expected and 1 stored. In the second, %20 decodes to
  // a space, so the unknown id reads "Version conflict" and appears in the sentence, but the field
  // must still be "record".
  const std::vector<Case> cases = {
      {source_id, 7, "Version conflict: expected 7, current 1.", "version"},
      {"Version%20conflict", 1, "Research record Version conflict was not found.", "record"},
  };
  for (const Case& c : cases) {
    // Adds the id to any failure message, since both cases run through the same checks.
    SCOPED_TRACE(c.id);
    ApiReply refused = post_key("/api/research/sources/" + c.id + "/review",
                                R"({"expected_version":)" + std::to_string(c.expected_version) + R"(,"next_action":"n"})",
                                "r-" + c.id);
    EXPECT_EQ(refused.status, 409);
    // The whole body is compared as text, so an extra field, a different order or a second message
    // would also fail.
    EXPECT_EQ(refused.text, R"({"error":{"message":")" + c.sentence + R"(","fields":{")" + c.field + R"(":")" +
                                c.sentence + R"("}}})");
  }
}

}  // namespace
}  // namespace marrowkit
