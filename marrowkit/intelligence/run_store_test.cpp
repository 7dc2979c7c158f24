/*
 * Exercises the run store against files in a sandbox, and the accounting functions against
 * documents built in memory. The store tests call the store and then parse its runs and drafts
 * files, so they pin both the returned answers and the stored JSON. Costs reach the summaries from
 * the usage of stored completed runs, or from the pruned aggregate once a run has been folded
 * away. A clock moved by hand makes the expected times exact. The accounting tests need no store;
 * they feed in odd values to fix what counts as a task and what counts as a price.
 */
#include "marrowkit/intelligence/run_store.h"

#include <gtest/gtest.h>

#include "marrowkit/intelligence/accounting.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/intelligence_support.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {
namespace {

using namespace std::chrono_literals;

// Goes through the real validator, so the store receives a normalised request: "aapl" becomes
// "AAPL", and flags left out here carry the defaults that the stored run later shows.
JsonObject analysis(std::string_view id, std::initializer_list<std::string_view> tickers,
                    std::string_view provider = "openrouter", std::string_view model = "m/one") {
  JsonArray list;
  for (auto t : tickers) list.emplace_back(t);
  return validate_analysis_request(
      JsonObject{{"request_id", id}, {"tickers", list}, {"analysis_provider", provider}, {"model", model}});
}

// Replaces only the two money fields of the sample draft before validating it. A null cost makes
// an unpriced task, a number in USD a priced one.
Json draft_costing(std::string_view ticker, std::string_view id, Json cost, std::string_view currency = "USD") {
  JsonObject draft = testing::sample_draft(ticker, id);
  draft["usage"].as_object()["cost"] = cost;
  draft["usage"].as_object()["currency"] = currency;
  return validate_provider_draft(draft);
}

// A completed run record as the store keeps it (for documents built by hand).
JsonObject completed_run(std::string_view id, std::string started, JsonArray usage,
                         std::string_view provider = "openrouter", std::string_view model = "m/one") {
  JsonArray outcomes;
  // One outcome is made for each usage entry, so the two lists have the same length and index i
  // describes the same task in both.
  for (std::size_t i = 0; i < usage.size(); ++i) {
    outcomes.emplace_back(JsonObject{{"ticker", "T"}, {"quality", "unreviewed"}, {"confirmed_at", nullptr},
                                     {"provider_attempt_count", 1}, {"retry_count", 0},
                                     {"paid_tool_spend_usd", nullptr}});
  }
  return JsonObject{{"request_id", id},           {"analysis_provider", provider}, {"requested_model", model},
                    {"status", "completed"},       {"started_at", std::move(started)}, {"usage", std::move(usage)},
                    {"task_outcomes", std::move(outcomes)}};
}

// Ten tokens by default lets a token total be checked by counting entries: two tasks give 20. The
// cost is a Json so that tests can also pass null, a bool or a negative number.
JsonObject usage(Json cost, std::string_view currency = "USD", Json tokens = 10) {
  return JsonObject{{"total_tokens", tokens}, {"cost", cost}, {"currency", currency}};
}

// Fixture for tests that need a store on disk. The clock is declared before the store, which is
// given its address: members are built in declaration order and destroyed in reverse, so the clock
// outlives the store.
class RunStoreTest : public testing::SandboxTest {
 protected:
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00 UTC, the base of the timestamps
  // expected below; advancing by 5s gives 08:00:05.
  platform::ManualClock clock_{SysTime{std::chrono::seconds(1'800'000'000)}};
  TickerIntelligenceRunStore store_{in_sandbox({.clock = &clock_})};
  // Parses the file afresh on each call, so a test sees what was written and not what the store
  // may hold in memory.
  JsonObject runs() { return parse_json_or_throw(testing::read_file(store_.runs_path())).as_object(); }
  JsonObject drafts() { return parse_json_or_throw(testing::read_file(store_.drafts_path())).as_object(); }
};

TEST_F(RunStoreTest, RunLifecycle) {
  EXPECT_EQ(store_.root(), product() / "ticker-intelligence");
  store_.record_started(analysis("r1", {"aapl", "msft"}));
  // Compares the whole record, so an added, dropped or renamed key fails here. Values known only
  // at the end are already present, as null or as empty lists.
  EXPECT_EQ(runs().at("runs").at("r1"), parse_json_or_throw(R"({
    "request_id": "r1", "tickers": ["AAPL", "MSFT"], "analysis_provider": "openrouter", "requested_model": "m/one",
    "public_web_enabled": false, "web_provider": null, "web_model": null, "live_market_data_enabled": false,
    "position_context_included": false, "status": "running", "started_at": "2027-01-15T08:00:00+00:00",
    "completed_at": null, "returned_models": [], "usage": [], "error_code": null})"));
  EXPECT_EQ(store_.run_status("r1"), "running");
  EXPECT_EQ(store_.run_status("nope"), std::nullopt);

  clock_.advance(5s);
  // The second draft has no price, yet it must still count as a completed task; the total of two
  // successful tasks further down depends on it.
  const JsonArray produced{draft_costing("AAPL", "r1", 0.01), draft_costing("MSFT", "r1", nullptr)};
  EXPECT_TRUE(store_.record_completed("r1", produced));
  const JsonObject run = runs().at("runs").at("r1").as_object();
  EXPECT_EQ(run.at("status"), "completed");
  EXPECT_EQ(run.at("completed_at"), "2027-01-15T08:00:05+00:00");
  // One name for each draft with repeats kept, taken from the drafts and not from the requested
  // "m/one".
  EXPECT_EQ(run.at("returned_models"), (JsonArray{"llama3", "llama3"}));
  EXPECT_EQ(run.at("usage").at(0).at("cost"), 0.01);
  EXPECT_EQ(run.at("task_outcomes").at(1), parse_json_or_throw(R"({"ticker": "MSFT", "quality": "unreviewed",
    "confirmed_at": null, "provider_attempt_count": 1, "retry_count": 0, "paid_tool_spend_usd": null})"));
  EXPECT_EQ(drafts().at("drafts").at("r1"), Json(produced));
  EXPECT_EQ(drafts().at("schema_version"), 1);

  // A failure never overrides a stopped run; a long code is cut to 80 characters.
  store_.record_started(analysis("r2", {"AAPL"}));
  store_.record_failed("r2", std::string(100, 'x'));
  EXPECT_EQ(runs().at("runs").at("r2").at("error_code").as_string().size(), 80u);
  EXPECT_EQ(store_.run_status("r2"), "failed");
  store_.record_started(analysis("r3", {"AAPL"}));
  // Late results must not revive a discarded run: the failure is ignored, completion answers
  // false, completed_at stays null and no drafts are stored.
  store_.discard("r3");
  store_.record_failed("r3", "late");
  EXPECT_FALSE(store_.record_completed("r3", JsonArray{draft_costing("AAPL", "r3", 0.5)}));
  EXPECT_EQ(store_.run_status("r3"), "discarded");
  EXPECT_EQ(runs().at("runs").at("r3").at("completed_at"), nullptr);
  EXPECT_FALSE(drafts().at("drafts").as_object().contains("r3"));
  // An id that was never started is refused with false; completion does not create a run.
  EXPECT_FALSE(store_.record_completed("unknown", produced));

  // Cancelling a completed run removes its drafts and its totals.
  EXPECT_EQ(store_.inference_summary().at("successful_tasks"), 2);
  // Cancelling, unlike failing, leaves error_code null.
  store_.record_cancelled("r1");
  EXPECT_EQ(store_.run_status("r1"), "cancelled");
  EXPECT_EQ(runs().at("runs").at("r1").at("error_code"), nullptr);
  EXPECT_FALSE(drafts().at("drafts").as_object().contains("r1"));
  EXPECT_EQ(store_.inference_summary().at("successful_tasks"), 0);
  EXPECT_EQ(store_.task_value_summary().at("unreviewed_completed_tasks"), 0);

  // A restarted id replaces the earlier run, whatever its state.
  store_.record_started(analysis("r1", {"AAPL"}));
  EXPECT_EQ(store_.run_status("r1"), "running");
  // Refreshes live in the drafts file under their own key, apart from the drafts stored by run id.
  store_.save_refresh("ref-1", JsonObject{{"accepted", false}});
  EXPECT_EQ(drafts().at("refreshes").at("ref-1"), (Json(JsonObject{{"accepted", false}})));
}

TEST_F(RunStoreTest, ConfirmingOneOfTwoBriefs) {
  store_.record_started(analysis("r1", {"A", "B"}));
  // An assertion that stops the test, because the checks below index into the stored outcomes.
  ASSERT_TRUE(store_.record_completed("r1", JsonArray{draft_costing("A", "r1", 0.2), draft_costing("B", "r1", 0.3)}));
  store_.record_task_confirmed("r1", "C");  // nothing matches: nothing written
  clock_.advance(1s);
  // The ticker picks the outcome within the run. Only B's 0.3 becomes useful cost; A's 0.2 stays
  // out because A is unreviewed. Attempts and paid tools are tallied over both tasks, and as
  // neither has a paid-tool spend, both count as unpriced there.
  store_.record_task_confirmed("r1", "B");
  const Json value = store_.task_value_summary();
  EXPECT_EQ(value, parse_json_or_throw(R"({"operator_confirmed_useful_tasks": 1, "unreviewed_completed_tasks": 1,
    "known_inference_cost_usd_for_useful_tasks": 0.3, "priced_useful_tasks": 1, "unpriced_useful_tasks": 0,
    "known_inference_cost_per_priced_useful_task_usd": 0.3, "known_paid_tool_spend_usd": 0.0,
    "priced_paid_tool_tasks": 0, "unpriced_paid_tool_tasks": 2, "provider_attempt_count": 2, "retry_count": 0})"));
  EXPECT_EQ(runs().at("runs").at("r1").at("task_outcomes").at(1).at("confirmed_at"), "2027-01-15T08:00:01+00:00");
  clock_.advance(1s);
  // Confirming again moves confirmed_at forward to the later time instead of keeping the first
  // one.
  store_.record_task_confirmed("r1", "B");
  EXPECT_EQ(runs().at("runs").at("r1").at("task_outcomes").at(1).at("confirmed_at"), "2027-01-15T08:00:02+00:00");
}

TEST_F(RunStoreTest, The501stRunPrunesTheOldest) {
  JsonObject stored;
  // Ids run-1000 to run-1499 sort as text in the same order as by number, since they all have four
  // digits.
  for (int i = 0; i < 500; ++i) {
    const std::string id = "run-" + std::to_string(1000 + i);
    stored[id] = completed_run(id, "2026-06-01T00:00:00+00:00", JsonArray{usage(0.1)});
  }
  // The same start as the others: the smaller id goes first.
  stored["run-0999"] = completed_run("run-0999", "2026-06-01T00:00:00+00:00", JsonArray{usage(0.2)}, "ollama", "llama3");
  // Adding run-0999 made 501 entries; removing one brings the file back to exactly 500, so the
  // next started run is the one that goes over the limit.
  stored.erase("run-1499");
  // Written straight to the file because starting and completing 500 runs through the store is not
  // what is tested here.
  testing::write_file(store_.runs_path(), store_text(JsonObject{{"schema_version", 1}, {"runs", stored}}));
  // Taken before pruning as the reference: 499 tasks at 0.1 and one at 0.2. Folding a run into the
  // aggregate must leave both summaries equal to these.
  const Json before = store_.inference_summary();
  const Json value_before = store_.task_value_summary();
  EXPECT_EQ(before.at("successful_tasks"), 500);

  store_.record_started(analysis("run-new", {"AAPL"}));
  const JsonObject after_runs = runs();
  EXPECT_EQ(after_runs.at("runs").as_object().size(), 500u);
  EXPECT_FALSE(after_runs.at("runs").as_object().contains("run-0999"));
  EXPECT_TRUE(after_runs.at("runs").as_object().contains("run-new"));
  EXPECT_EQ(after_runs.at("pruned_aggregate").at("pruned_runs"), 1);
  // The pruned run was the only one from ollama, so the aggregate shows its numbers alone. The
  // stored form holds sums and counts without an average.
  EXPECT_EQ(after_runs.at("pruned_aggregate").at("inference").at("provider_models"), parse_json_or_throw(R"([
    {"provider": "ollama", "model": "llama3", "successful_tasks": 1, "priced_successful_tasks": 1,
     "unpriced_successful_tasks": 0, "total_tokens": 10, "known_cost_usd": 0.2}])"));
  EXPECT_EQ(store_.inference_summary(), before);
  EXPECT_EQ(store_.task_value_summary(), value_before);
  // The store is at 500 again, so the default limit leaves nothing to remove. A limit of 498 then
  // removes two more, and with the first one that makes three in pruned_runs.
  EXPECT_EQ(store_.prune(), 0u);
  EXPECT_EQ(store_.prune(498), 2u);
  EXPECT_EQ(runs().at("pruned_aggregate").at("pruned_runs"), 3);
  EXPECT_EQ(store_.inference_summary(), before) << "a running run counts nowhere; folded runs still count";
}

TEST(InferenceAccounting, SumsRoundAndPrice) {
  // Runs a and b give one priced task each. In c, 0.0 is a price, while null, EUR, true and -1.0
  // are not, and the bare array is no usage object and makes no task. That gives 3 priced and 4
  // unpriced, 7 in all. The failed run d and the string e add nothing, whatever cost they carry.
  const Json document = JsonObject{
      {"schema_version", 1},
      {"runs", JsonObject{{"a", completed_run("a", "1", JsonArray{usage(0.1)})},
                          {"b", completed_run("b", "2", JsonArray{usage(0.2)})},
                          {"c", completed_run("c", "3", JsonArray{usage(0.0), usage(nullptr), usage(1.0, "EUR"),
                                                                  usage(true), usage(-1.0), JsonArray{}},
                                              "ollama", "llama3")},
                          {"d", JsonObject{{"status", "failed"}, {"usage", JsonArray{usage(9.0)}}}},
                          {"e", "not a run"}}}};
  const Json summary = summarize_completed_inference_tasks(document);
  EXPECT_EQ(summary.at("successful_tasks"), 7);
  EXPECT_EQ(summary.at("priced_successful_tasks"), 3);
  EXPECT_EQ(summary.at("unpriced_successful_tasks"), 4);
  // 0.1 + 0.2 + 0.0 is not exactly 0.3 in binary, so equality holds only because the sum is
  // rounded. The average divides by the 3 priced tasks, not by all 7.
  EXPECT_EQ(summary.at("known_cost_usd"), 0.3);
  EXPECT_EQ(summary.at("known_cost_per_priced_successful_task_usd"), 0.1);
  // Groups do not come in order of first appearance: openrouter is met first, in run a, yet ollama
  // stands at index 0.
  EXPECT_EQ(summary.at("provider_models").at(1), parse_json_or_throw(R"({"provider": "openrouter", "model": "m/one",
    "successful_tasks": 2, "priced_successful_tasks": 2, "unpriced_successful_tasks": 0, "total_tokens": 20,
    "known_cost_usd": 0.3, "known_cost_per_priced_successful_task_usd": 0.15})"));
  // A price of zero still counts as priced, so the average is 0.0 and not null.
  EXPECT_EQ(summary.at("provider_models").at(0).at("known_cost_per_priced_successful_task_usd"), 0.0);
  EXPECT_EQ(round_cost(0.1 + 0.2), 0.3);
  EXPECT_EQ(round_cost(0.123456785), 0.12345678) << "from the exact binary value, which lies below the tie";
  // With no priced task there is nothing to divide by, and the average is null.
  EXPECT_EQ(summarize_completed_inference_tasks(JsonObject{}).at("known_cost_per_priced_successful_task_usd"), nullptr);
}

TEST(InferenceAccounting, StoredAggregateIsReadTolerantly) {
  const Json document = parse_json_or_throw(R"({"runs": {}, "pruned_aggregate": {
    "pruned_runs": -3,
    "inference": {"overall": {"successful_tasks": "five", "priced_successful_tasks": true, "known_cost_usd": 1.5},
                  "provider_models": [{"successful_tasks": 2, "known_cost_usd": 0.5}, 3]},
    "task_value": {"retry_count": 4, "operator_confirmed_useful_tasks": "x", "known_inference_cost_per_priced_useful_task_usd": 9}}})");
  // Unusable values fall back one by one without spoiling their neighbours: the negative count,
  // "five" and true all become 0, while the cost of 1.5 beside them is kept.
  const Json aggregate = read_aggregate(document);
  EXPECT_EQ(aggregate.at("pruned_runs"), 0);
  EXPECT_EQ(aggregate.at("inference").at("overall"), parse_json_or_throw(R"({"successful_tasks": 0,
    "priced_successful_tasks": 0, "unpriced_successful_tasks": 0, "total_tokens": 0, "known_cost_usd": 1.5})"));
  // An entry without a provider name is kept under "unknown", so its tasks and cost are not lost.
  EXPECT_EQ(aggregate.at("inference").at("provider_models").at(0).at("provider"), "unknown");
  EXPECT_EQ(aggregate.at("task_value").at("retry_count"), 4);
  EXPECT_EQ(aggregate.at("task_value").at("operator_confirmed_useful_tasks"), 0);
  // The stored average of 9 is not taken over: no priced useful tasks are recorded, so the answer
  // is null.
  EXPECT_EQ(aggregate.at("task_value").at("known_inference_cost_per_priced_useful_task_usd"), nullptr);
  EXPECT_EQ(read_aggregate(Json("junk")).at("pruned_runs"), 0);
}

TEST_F(RunStoreTest, FilesOfAnotherVersionAreSetAsideNotReplaced) {
  const std::string runs_v2 = "{\"schema_version\": 2, \"runs\": {\"old\": {\"status\": \"completed\"}}}\n";
  const std::string drafts_v2 = "{\"schema_version\": 2, \"drafts\": {\"old\": []}}\n";
  testing::write_file(store_.runs_path(), runs_v2);
  testing::write_file(store_.drafts_path(), drafts_v2);
  // Each file is dealt with when the store needs it: starting a run touches the runs file, and
  // completing it also needs the drafts file.
  store_.record_started(analysis("r1", {"AAPL"}));
  EXPECT_TRUE(store_.record_completed("r1", JsonArray{draft_costing("AAPL", "r1", 0.1)}));
  EXPECT_EQ(runs().at("schema_version"), 1);
  // Only r1 is present; the "old" entry of the version 2 file is not carried into the new one.
  EXPECT_EQ(runs().at("runs").as_object().size(), 1u);
  const auto issues = issues_with(storage::UNSUPPORTED_SCHEMA_CODE);
  ASSERT_EQ(issues.size(), 2u);
  std::set<std::string> kept;
  for (const auto& issue : issues) {
    EXPECT_EQ(issue.message, issue.record + " was written in a form this version of quillmarrow does not read and was "
                                            "isolated for recovery.");
    // Collecting the contents in a set makes the check independent of the order of the issues, and
    // comparing full text shows that the files were kept byte for byte.
    kept.insert(testing::read_file(*issue.quarantined_path));
  }
  EXPECT_EQ(kept, (std::set<std::string>{runs_v2, drafts_v2}));
  const auto backups = testing::list_dir(store_.root() / "backups" / "files");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_TRUE(backups[0].starts_with("drafts.json.unsupported-version."));
  EXPECT_TRUE(backups[1].starts_with("runs.json.unsupported-version."));

  // JSON cut off in the middle. Reading it answers that r1 is unknown instead of throwing, and the
  // issue is filed under a different code from the version mismatch above.
  testing::write_file(store_.runs_path(), "{\"schema_version\": 1, \"runs\": [");
  EXPECT_EQ(store_.run_status("r1"), std::nullopt);
  const auto damaged = issues_with(storage::CORRUPT_JSON_CODE);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].message, "runs.json could not be read and was isolated for recovery.");
}

}  // namespace
}  // namespace marrowkit::intelligence
