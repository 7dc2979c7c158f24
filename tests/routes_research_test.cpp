// The research routes over a real service on 127.0.0.1: a thesis recorded
// with a source reaches the position's research context in the control
// room, refusals come in their order, and the export carries no financial
// value.

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/process.h"
#include "tests/support/api_client.h"

namespace marrowkit {
namespace {

using testing::ApiReply;
using testing::field_message;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

std::string source_body(std::string_view asset, std::string_view local = "") {
  Json record = parse(R"({"title":"10-K","publisher":"SEC","source_type":"primary_filing","url":"https://x.test/k",
    "evidence_grade":"strong","corroboration_state":"corroborated","claim":"Margins grew","thesis_delta":"t",
    "risk_delta":"r","next_action":"Read the notes","workflow_status":"unreviewed"})");
  record.as_object()["linked_assets"] = JsonArray{Json(asset)};
  record.as_object()["published_at"] = testing::day_from_today(-2) + "T09:00:00Z";
  if (!local.empty()) record.as_object()["local_reference"] = local;
  JsonObject body;
  body["record"] = record;
  return store_text(body);
}

std::string thesis_body(std::string_view asset, std::string_view source_id) {
  Json record = parse(R"({"portfolio_role":"core","current_state":"held","decision_state":"operator_review",
    "one_sentence_thesis":"Durable margins","time_horizon":"3y","drivers":["services"],"assumptions":["a"],
    "bull_case":{"summary":"s","trigger":"t","risk":"r"},"base_case":{"summary":"s","trigger":"t","risk":"r"},
    "bear_case":{"summary":"s","trigger":"t","risk":"r"},"risk_gates":["g"],"invalidation_events":["e"],
    "next_evidence":["n"]})");
  record.as_object()["asset_identity"] = asset;
  record.as_object()["linked_source_ids"] = JsonArray{Json(source_id)};
  record.as_object()["last_reviewed_at"] = testing::day_from_today(0) + "T00:00:00Z";
  JsonObject body;
  body["record"] = record;
  return store_text(body);
}

class ResearchRoutesTest : public testing::LiveApiTest {};

TEST_F(ResearchRoutesTest, AThesisWithAReviewedSourceReachesThePositionInTheControlRoom) {
  ApiReply created = post_key("/api/research/sources", source_body("aapl"), "s-1");
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string source_id(created.body.at("source").at("id").as_string());
  EXPECT_EQ(created.body.at("source").at("linked_assets"), parse(R"(["AAPL"])"));

  ApiReply inbox = send("GET", "/api/research/inbox");
  EXPECT_EQ(inbox.body.at("inbox").at("best_next_action"), "Review the oldest unreviewed source.");

  ApiReply reviewed = post_key("/api/research/sources/" + source_id + "/review",
                               R"({"expected_version":1,"next_action":"Watch margins"})", "s-2");
  ASSERT_EQ(reviewed.status, 200) << reviewed.text;
  EXPECT_EQ(reviewed.body.at("source").at("workflow_status"), "reviewed");
  // A stale version is the store's conflict, reported under `version`.
  ApiReply stale = post_key("/api/research/sources/" + source_id + "/review",
                            R"({"expected_version":1,"next_action":"again"})", "s-3");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(field_message(stale, "version"), "Version conflict: expected 1, current 2.");

  ApiReply thesis = post_key("/api/research/theses", thesis_body("AAPL", source_id), "t-1");
  ASSERT_EQ(thesis.status, 200) << thesis.text;
  ApiReply detail = send("GET", "/api/research/theses/aapl");
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body.at("thesis").at("evidence_rollup").at("sufficiency_state"), "adequate");
  EXPECT_EQ(detail.body.at("thesis").at("presented_decision_state"), "operator_review");

  // A share position in two accounts: one context per account, the same source.
  for (std::string_view account : {"ibkr", "default"}) {
    std::string body = R"({"ticker":"AAPL","shares":100,"basis":150,"account_id":")" + std::string(account) +
                       R"("})";
    ApiReply shares = post_key("/api/portfolio/shares", body, std::string("p-") + std::string(account));
    ASSERT_EQ(shares.status, 200) << shares.text;
  }
  ApiReply room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200);
  const JsonObject& contexts = room.body.at("research_context_by_position").as_object();
  ASSERT_TRUE(contexts.contains("AAPL@ibkr")) << store_text(room.body.at("research_context_by_position"));
  ASSERT_TRUE(contexts.contains("AAPL@default"));
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("source").at("id"), Json(source_id));
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("links").at("thesis"), "#/research/theses/AAPL");
  EXPECT_EQ(room.body.at("evidence_coverage").at("adequate_count"), 2);
  EXPECT_TRUE(room.body.at("research_boundary").at("recovery_notice").is_null());
}

TEST_F(ResearchRoutesTest, RefusalsComeInTheirOrder) {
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
  EXPECT_EQ(bad.body.at("error").at("message"), "Please correct the highlighted research fields.");
  EXPECT_EQ(field_message(bad, "record"), "Source URL must use http or https.");
  // The thesis lookup's 404 before the key; the ticker's 422 before that.
  ApiReply missing = send("POST", "/api/research/theses/NVDA/versions", R"({"expected_version":1,"changes":{}})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.at("detail"), "Research thesis was not found.");
  EXPECT_EQ(send("GET", "/api/research/theses/1ABC").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources/nope").body.at("detail"), "Research record was not found.");
  EXPECT_EQ(send("GET", "/api/research/sources?limit=101").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources?offset=-1").status, 422);
  EXPECT_EQ(send("GET", "/api/research/sources?status=open").status, 422);
  ApiReply page = send("GET", "/api/research/sources?limit=100&offset=100000");
  EXPECT_EQ(page.body.at("pagination"), parse(R"({"limit":100,"offset":100000,"total":0})"));
  // A key reused for another change is refused.
  ASSERT_EQ(post_key("/api/research/themes", R"({"record":{"name":"Energy","description":"d","aliases":["Power"]}})",
                     "k").status,
            200);
  ApiReply reused = post_key("/api/research/sources", source_body("MSFT"), "k");
  EXPECT_EQ(reused.status, 409);
  ApiReply found = send("GET", "/api/research/themes?query=pOwEr");
  EXPECT_EQ(found.body.at("pagination").at("total"), 1);
}

TEST_F(ResearchRoutesTest, TheExportCarriesResearchOnlyAndRedactsLocalReferences) {
  ASSERT_EQ(post_key("/api/research/sources", source_body("AAPL", "/home/me/notes.pdf"), "e-1").status, 200);
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150.25})", "e-2").status,
            200);
  ApiReply exported = send("GET", "/api/research/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body.at("sources").at(0).at("local_reference"), "[redacted local reference]");
  EXPECT_EQ(send("GET", "/api/research/export?redact_local_references=false").body.at("sources").at(0).at("local_reference"),
            "/home/me/notes.pdf");
  // An independent reader: Python's json, and no financial value in it.
  const testing::fs::path file = root_.path() / "export.json";
  testing::write_file(file, exported.text);
  platform::ProcessRequest python;
  python.argv = {"python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1])); t=json.dumps(d); "
       "assert d['scope']=='research_only_no_financial_values_or_holdings'; "
       "assert '150.25' not in t and 'basis' not in t and 'shares' not in t; print(len(d['sources']))",
       file.string()};
  const platform::ProcessResult checked = platform::process_runner().run(python);
  EXPECT_EQ(checked.exit_code, 0) << checked.stderr_text;
  EXPECT_EQ(checked.stdout_text, "1\n");
}

}  // namespace
}  // namespace marrowkit
