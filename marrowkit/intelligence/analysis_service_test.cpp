/*
 * Drives the ticker analysis service from request to stored result, with a stub HTTP server
 * answering as the Ollama chat endpoint. The fixture saves settings that pass the consent gates,
 * builds the service from real stores plus injected loaders, and lets a test step in while an
 * answer is being generated. Tests then compare three things: the drafts returned, the prompts the
 * stub received, and what the run store and research ledger hold afterwards. Settings, runs and
 * ledger all live under the sandbox environment, so separately built services and stores see the
 * same state.
 */
#include "marrowkit/intelligence/analysis_service.h"

#include <atomic>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/providers.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/research/store.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/http_stub.h"
#include "tests/support/intelligence_support.h"
#include "tests/support/recording_http_transport.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// The analysis prompt of one Ollama chat request: {task, request, evidence, schema_title}.
JsonObject prompt_of(const StubRequest& request) {
  // The request body is JSON, and the content of its second message is JSON text again, so two
  // parses are needed to reach the prompt.
  const Json body = parse_json_or_throw(request.body);
  return parse_json_or_throw(body.at("messages").at(1).at("content").as_string()).as_object();
}

// A valid draft answering one prompt: its ticker and request id, citing the evidence it was given.
JsonObject draft_for(const JsonObject& prompt) {
  const JsonObject& request = prompt.at("request").as_object();
  JsonObject draft = testing::sample_draft(request.at("tickers").at(0).as_string(), request.at("request_id").as_string());
  // The sources are exactly the evidence found in the prompt, so a test can read from a finished
  // draft which evidence the service sent for that ticker.
  draft["sources"] = prompt.at("evidence");
  draft["verified_facts"] = JsonArray{};
  // A provider name the service has no reason to report. Tests look for it to be gone, which shows
  // that the service sets this field itself.
  draft["retrieval_providers"] = JsonArray{"made-up"};
  return draft;
}

// Wraps a draft as a chat reply. The draft goes in as a JSON string inside the message content,
// mirroring how prompt_of unpacks the request. The model name is a parameter because the cloud
// model test needs the reply to name another model.
StubResponse chat_answer(const Json& draft, std::string_view model = "llama3") {
  JsonObject body{{"model", model},
                  {"message", JsonObject{{"role", "assistant"}, {"content", write_json(draft, {})}}},
                  {"prompt_eval_count", 5},
                  {"eval_count", 7}};
  return StubResponse{200, {}, write_json(body, {})};
}

// Shared setup for the tests below. The saved provider, model and position context setting match
// what request() asks for, so a test changes only the setting or request field it is about.
class AnalysisServiceTest : public testing::SandboxTest {
 protected:
  AnalysisServiceTest() {
    // Members are initialised before this body runs, so the development features variable is
    // already set and the stub already exists when the first settings are saved.
    save({}, JsonObject{{"ai_research", true}});
    stub_.on("POST", "/api/chat", [this](const StubRequest& request) {
      // Counted before the hook and the answer, so a call still counts when the hook cancels the
      // run.
      ++calls_;
      // The hook runs while the service is waiting for this answer, which lets a test change the
      // run store in the middle of a generation.
      if (during_call_) during_call_(prompt_of(request));
      return chat_answer(draft_for(prompt_of(request)));
    });
    save({{"ai_assistance_enabled", true}, {"analysis_provider", "ollama"}, {"analysis_model", "llama3"},
          {"include_position_context", true}, {"ollama_base_url", stub_.base_url()}});
  }

  // A source run with the features that packaged builds leave out.
  testing::ScopedEnv dev_features_{"QUILLMARROW_DEV_FEATURES", "1"};

  // Saves part of the settings. Fields that are not given keep their stored value, and tests rely
  // on that: the cloud model test saves the model first and later only the remote confirmation.
  // Without a features argument the feature switches are not part of the update.
  void save(JsonObject block, std::optional<JsonObject> features = std::nullopt) {
    app::SettingsUpdate update;
    update.ticker_intelligence = std::move(block);
    update.features = std::move(features);
    (void)app::update_settings(update, env());
  }

  // Builds a new service on each call, so anything carried from one call to the next has to come
  // from the stores or the draft and not from the object. Provider resolution and position context
  // use the real code; only market evidence is supplied by the test. The lambdas capture the
  // fixture, which must outlive the service.
  TickerIntelligenceService service() {
    ServiceParts parts;
    parts.env = env();
    parts.provider_resolver = [this](std::string_view name, const JsonObject& settings) {
      app::CredentialStore credentials(env());
      return resolve_ticker_provider(name, settings, credentials, platform::shared_http_transport(),
                                     platform::system_clock());
    };
    parts.position_context_loader = [this](const std::vector<std::string>& tickers) {
      return private_ticker_context(tickers, research::ResearchLedgerStore(product(), env()), env());
    };
    // Ignores the tickers it is given and hands back the whole list, so sorting evidence by ticker
    // is left to the service. The list is read at call time, so a test may fill it after building
    // the service.
    parts.market_evidence_loader = [this](const std::vector<std::string>&) { return market_; };
    return TickerIntelligenceService(std::move(parts));
  }

  // A request that agrees with the saved provider and model. An empty id leaves the request_id key
  // out altogether, which is a different input from an empty string.
  static JsonObject request(std::string_view id, JsonArray tickers) {
    JsonObject r{{"tickers", std::move(tickers)}, {"analysis_provider", "ollama"}, {"model", "llama3"}};
    if (!id.empty()) r["request_id"] = id;
    return r;
  }

  // A new store is built for each look, so these helpers report what was persisted and not what
  // some service object remembers.
  std::optional<std::string> status(std::string_view id) { return TickerIntelligenceRunStore(env()).run_status(id); }
  JsonObject runs() { return TickerIntelligenceRunStore(env()).runs_document().at("runs").as_object(); }

  // The prompts of the chat calls, in the order the stub lists its requests. Tests index this list
  // by ticker position, so the order matters.
  std::vector<JsonObject> prompts() {
    std::vector<JsonObject> out;
    for (const StubRequest& r : stub_.requests()) {
      if (r.path == "/api/chat") out.push_back(prompt_of(r));
    }
    return out;
  }

  HttpStub stub_;
  // Counts only calls answered by the handler the constructor registers. A handler that a test
  // registers in its place does not touch this counter or the hook.
  std::atomic<int> calls_{0};
  // Empty unless a test sets it. It may capture a test's locals by reference, so no chat call may
  // reach it after those locals are gone.
  std::function<void(const JsonObject&)> during_call_;
  JsonArray market_;
};

// Turns a throwing call into the text it refused with. Validation errors give their own message,
// other exceptions their what(), and a call that returns normally gives an empty string, so
// comparing with an empty string tells whether anything was thrown.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const IntelligenceValidationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Several cases break more than one gate at once, so the sentence that comes back also proves
// which gate is checked first.
TEST_F(AnalysisServiceTest, TheConsentGatesRefuseOneByOneInOrderAndRecordNothing) {
  struct Case {
    JsonObject saved;            // laid over the saved block
    JsonObject asked;            // laid over the request
    std::optional<JsonObject> features;
    std::string_view sentence;
  };
  const JsonObject web{{"public_web_enabled", true}, {"web_provider", "openrouter"}, {"web_model", "w/one"}};
  // Takes the base by value and returns the merged copy, so the shared web and base objects stay
  // as they are. On equal keys the second argument wins.
  auto with = [](JsonObject base, const JsonObject& more) {
    for (const auto& m : more) base[m.key()] = m.value();
    return base;
  };
  // In the second case, for example, both provider and model differ from the saved ones and the
  // provider sentence is expected. The third differs in the model alone and gets the model
  // sentence. A saved model of null also refuses, even though the request names one.
  const std::vector<Case> cases = {
      {{{"ai_assistance_enabled", false}}, {{"analysis_provider", "openai"}}, std::nullopt, GATE_AI_ASSISTANCE},
      {{}, {{"analysis_provider", "openai"}, {"model", "other"}}, std::nullopt, GATE_PROVIDER},
      {{}, {{"model", "other"}}, std::nullopt, GATE_MODEL},
      {{{"analysis_model", nullptr}}, {}, std::nullopt, GATE_MODEL},
      {{}, with(web, {{"web_provider", "openai"}}), std::nullopt, GATE_WEB},
      {with(web, {{"web_provider", "openai"}}), with(web, {{"web_model", "x"}}), std::nullopt, GATE_WEB_PROVIDER},
      {web, with(web, {{"web_model", "x"}, {"live_market_data_enabled", true}}), std::nullopt, GATE_WEB_MODEL},
      {{}, {{"live_market_data_enabled", true}, {"include_position_context", true}}, std::nullopt, GATE_LIVE_DATA},
      {{{"live_market_data_enabled", true}},
       {{"live_market_data_enabled", true}, {"include_position_context", true}},
       JsonObject{{"market_data", false}},
       GATE_MARKET_SWITCH},
      {{{"include_position_context", false}}, {{"include_position_context", true}}, std::nullopt,
       GATE_POSITION_CONTEXT},
  };
  // Spells out each field that a case may change, because a save keeps whatever the case before it
  // stored. The first case turns AI assistance off, and without this base the second would be
  // refused for that reason too.
  const JsonObject base{{"ai_assistance_enabled", true},   {"analysis_provider", "ollama"},
                        {"analysis_model", "llama3"},      {"public_web_enabled", false},
                        {"web_provider", nullptr},         {"web_model", nullptr},
                        {"live_market_data_enabled", false}, {"include_position_context", true},
                        {"ollama_base_url", stub_.base_url()}};
  for (const Case& c : cases) {
    // The market data feature is on unless a case supplies its own features, so only the market
    // switch case can fail on it.
    save(with(base, c.saved), c.features.value_or(JsonObject{{"market_data", true}}));
    // The cases share one run id, so the single lookup after the loop covers them all.
    const JsonObject asked = with(request("gate-run", JsonArray{"AAPL"}), c.asked);
    EXPECT_EQ(refusal([&] { (void)service().analyze(asked); }), c.sentence) << c.sentence;
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_FALSE(runs().contains("gate-run"));
}

// One run over two tickers with different holdings. The service sends one prompt per ticker, and
// each must be cut down to that ticker before it leaves.
TEST_F(AnalysisServiceTest, EachPromptCarriesOnlyItsOwnTickersEvidenceAndHoldings) {
  (void)wheel::own("AAPL", Json(100), Json("150.25"), {}, env());
  (void)wheel::sell_call("AAPL", Json("160"), Json("2.50"), Json(1), Json("2099-01-15"), {}, env());
  (void)wheel::own("MSFT", Json(300), Json("400"), {}, env());
  // The lower case tickers are deliberate: the drafts and prompts below carry them in upper case.
  JsonObject asked = request("ctx-run", JsonArray{"aapl", "msft"});
  asked["include_position_context"] = true;
  // Only MSFT gets a note, so any trace of it in the first prompt would be a leak between tickers.
  asked["local_evidence"] = JsonArray{testing::sample_evidence("MSFT", "msft-note")};
  const JsonArray drafts = service().analyze(asked);

  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].at("ticker"), "AAPL");
  EXPECT_EQ(drafts[1].at("ticker"), "MSFT");
  // What the service sets replaces what the model wrote.
  EXPECT_EQ(drafts[0].at("retrieval_providers"), JsonArray{});
  const std::vector<JsonObject> sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  const JsonObject& a = sent[0].at("request").as_object();
  const JsonObject& b = sent[1].at("request").as_object();
  EXPECT_EQ(a.at("tickers"), JsonArray{"AAPL"});
  // Evidence travels under the prompt's own evidence key, as the last check on the second prompt
  // shows, and not inside the request.
  EXPECT_FALSE(a.contains("local_evidence"));
  const JsonObject& a_context = a.at("position_context").as_object();
  ASSERT_EQ(a_context.size(), 1u);
  EXPECT_EQ(a_context.at("AAPL").at("shares"), 100);
  EXPECT_EQ(a_context.at("AAPL").at("open_options").at(0).at("type"), "call");
  // The strike was entered as the text 160 and reaches the prompt as a number.
  EXPECT_EQ(a_context.at("AAPL").at("open_options").at(0).at("strike"), 160.0);
  EXPECT_EQ(b.at("position_context").as_object().size(), 1u);
  EXPECT_EQ(b.at("position_context").at("MSFT").at("shares"), 300);
  // MSFT's holdings and its note never reach AAPL's prompt.
  EXPECT_EQ(write_json(sent[0], {}).find("msft-note"), std::string::npos);
  EXPECT_EQ(write_json(sent[0], {}).find("MSFT"), std::string::npos);
  EXPECT_EQ(sent[1].at("evidence").at(0).at("evidence_id"), "msft-note");

  EXPECT_EQ(status("ctx-run"), "completed");
  EXPECT_EQ(runs().at("ctx-run").at("position_context_included"), true);
}

// Follows a market spot value from the context document to an evidence item, then into the sources
// of the right draft.
TEST_F(AnalysisServiceTest, MarketEvidenceIsCitedAndNamedAsARetrievalProvider) {
  save({{"live_market_data_enabled", true}}, JsonObject{{"market_data", true}});
  // AAPL has a spot value and MSFT has a null one. The null one yields no evidence item, which is
  // why the list below has a single entry for two tickers.
  JsonObject context{{"tickers", JsonObject{{"AAPL", JsonObject{{"spot", JsonObject{{"value", 187.5},
                                                                                  {"provider", "yahoo-direct"},
                                                                                  {"retrieval_timestamp",
                                                                                   "2026-12-01T10:00:00+00:00"},
                                                                                  {"market_timestamp", nullptr},
                                                                                  {"currency", "USD"}}}}},
                                            {"MSFT", JsonObject{{"spot", JsonObject{{"value", nullptr}}}}}}}};
  market_ = market_evidence_from_context(context, "2026-12-01T11:00:00+00:00");
  ASSERT_EQ(market_.size(), 1u);
  // The id is built from the ticker and the time the value was retrieved, 10:00, not from the
  // 11:00 passed as the second argument.
  EXPECT_EQ(market_[0].at("evidence_id"), "market:AAPL:2026-12-01T10:00:00+00:00");
  EXPECT_EQ(market_[0].at("excerpt"), "Delayed or provider-timestamped spot value: 187.5.");
  EXPECT_EQ(market_[0].at("retrieved_by"), "yahoo-direct");

  JsonObject asked = request("live-run", JsonArray{"AAPL", "MSFT"});
  // Live data has to be asked for in the request as well as enabled in the settings; the gate test
  // shows the refusal when the setting is off.
  asked["live_market_data_enabled"] = true;
  const JsonArray drafts = service().analyze(asked);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].at("sources").at(0).at("source_type"), "market_data");
  // The loader returned AAPL's item for the whole run, so empty sources here show that the service
  // matched evidence to the ticker.
  EXPECT_EQ(drafts[1].at("sources"), JsonArray{});
  // The draft names the service's fixed label for market data, not the yahoo-direct that retrieved
  // the value, and the stub's invented name is gone.
  EXPECT_EQ(drafts[0].at("retrieval_providers"), JsonArray{"existing-market-data-provider"});
}

// Covers two failures that come after the run was recorded as started: one in the supplied
// evidence, one in a later answer. Both must leave a failed run behind, unlike the refusals that
// happen before the start.
TEST_F(AnalysisServiceTest, AFailureAfterTheStartRecordsTheRunFailedAndKeepsNoDrafts) {
  JsonObject bad = testing::sample_evidence("AAPL", "bad-url");
  bad["canonical_url"] = "ftp://example.com/x";
  JsonObject asked = request("bad-run", JsonArray{"AAPL"});
  asked["local_evidence"] = JsonArray{bad};
  EXPECT_EQ(refusal([&] { (void)service().analyze(asked); }), EVIDENCE_URL_SCHEME);
  EXPECT_EQ(status("bad-run"), "failed");
  EXPECT_EQ(runs().at("bad-run").at("error_code"), "provider_or_validation_failure");

  // The second ticker's answer fails the schema: the first one's draft is not kept either.
  stub_.on("POST", "/api/chat", [](const StubRequest& request) {
    // AAPL gets a complete draft and MSFT one without its thesis, so the run fails with one good
    // draft already in hand.
    JsonObject draft = draft_for(prompt_of(request));
    if (draft.at("ticker") == "MSFT") draft.erase("one_sentence_thesis");
    return chat_answer(draft);
  });
  EXPECT_NE(refusal([&] { (void)service().analyze(request("half-run", JsonArray{"AAPL", "MSFT"})); }), "");
  EXPECT_EQ(status("half-run"), "failed");
  // Neither run finished, so the drafts file was never created. Drafts are stored for a whole run
  // and not ticker by ticker.
  EXPECT_FALSE(entry_exists(TickerIntelligenceRunStore(env()).drafts_path()));
}

TEST_F(AnalysisServiceTest, AProviderRefusalBeforeTheStartRecordsNothing) {
  // Settings and request both name openai, so the provider gate passes and the refusal comes from
  // the missing key.
  save({{"analysis_provider", "openai"}});
  JsonObject asked = request("no-key", JsonArray{"AAPL"});
  asked["analysis_provider"] = "openai";
  // Removes the key from the environment for this scope, so a key set on the developer's machine
  // cannot change the result.
  testing::ScopedEnv no_key(std::string(app::OPENAI_KEY_ENV), std::nullopt);
  EXPECT_EQ(refusal([&] { (void)service().analyze(asked); }), OPENAI_CREDENTIAL_NEEDED);
  EXPECT_FALSE(runs().contains("no-key"));
}

// Cancellation is not an error for analyze: it returns an empty list and the run stays cancelled.
TEST_F(AnalysisServiceTest, ACancelledRunAnswersNoDraftsAndStoresNone) {
  // The two rounds cancel at different points. With MSFT, two of three tickers are asked for
  // before the run stops; with NVDA, both tickers are asked for and the cancellation comes during
  // the last answer. That makes 2 + 2 = 4 calls.
  for (std::string_view last : {"MSFT", "NVDA"}) {
    const std::string id = "cancel-" + std::string(last);
    // The hook holds references to this round's id and ticker, so it is assigned anew in each
    // round before the service runs.
    during_call_ = [&](const JsonObject& prompt) {
      if (prompt.at("request").at("tickers").at(0).as_string() == last) TickerIntelligenceRunStore(env()).record_cancelled(id);
    };
    // Cancelled while the second of three, or the last, is generated.
    JsonArray tickers = last == "MSFT" ? JsonArray{"AAPL", "MSFT", "NVDA"} : JsonArray{"AAPL", "NVDA"};
    EXPECT_EQ(service().analyze(request(id, tickers)), JsonArray{}) << id;
    EXPECT_EQ(status(id), "cancelled");
    // The file is read and parsed here, so a cancelled run still leaves a readable drafts
    // document, only without an entry for its id.
    const Json drafts = parse_json_or_throw(testing::read_file(TickerIntelligenceRunStore(env()).drafts_path()));
    EXPECT_FALSE(drafts.at("drafts").as_object().contains(id));
  }
  EXPECT_EQ(calls_.load(), 4);  // the third ticker of the first run was never asked for
}

// A request without an id and one whose id is the word pending must not end up sharing a run. Each
// gets its own entry, and both complete.
TEST_F(AnalysisServiceTest, AnalysesWithoutAnIdEachKeepTheirOwnRun) {
  const JsonArray first = service().analyze(request("", JsonArray{"AAPL"}));
  const JsonArray second = service().analyze(request("pending", JsonArray{"AAPL"}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const std::string a(first[0].at("request_id").as_string()), b(second[0].at("request_id").as_string());
  EXPECT_NE(a, b);
  EXPECT_NE(a, "pending");
  EXPECT_EQ(status(a), "completed");
  EXPECT_EQ(status(b), "completed");

  // An id whose run is still running is refused, and that run is untouched.
  TickerIntelligenceRunStore(env()).record_started(validate_analysis_request(request("busy", JsonArray{"AAPL"})));
  EXPECT_EQ(refusal([&] { (void)service().analyze(request("busy", JsonArray{"AAPL"})); }), RUN_ALREADY_RUNNING);
  EXPECT_EQ(status("busy"), "running");
  // Only the first two analyses reached the model; the refused one sent nothing.
  EXPECT_EQ(calls_.load(), 2);
}

// Walks one thesis through its life: analysis, an edited confirmation, changes by the user, a
// refresh, and the confirmation of that refresh.
TEST_F(AnalysisServiceTest, ConfirmationMakesResearchRecordsOnceAndARefreshReplacesTheThesisWhole) {
  const JsonArray drafts = service().analyze(request("first", JsonArray{"AAPL"}));
  // A copy of the draft, edited as an operator might do before confirming. The first source has a
  // URL, the second has none and rests on a single source.
  JsonObject reviewed = drafts[0].as_object();
  reviewed["sources"] = JsonArray{testing::sample_evidence("AAPL", "ev-1"), [] {
                                    JsonObject note = testing::sample_evidence("AAPL", "ev-2");
                                    note["canonical_url"] = nullptr;
                                    note["verification_state"] = "single_source";
                                    return note;
                                  }()};
  // Three catalysts, the middle one without a date. The ledger gets records for the two dated ones
  // only, so result index 1 below is the launch and not the undated entry.
  reviewed["catalysts"] = JsonArray{
      JsonObject{{"description", testing::sample_claim("Earnings.", {"ev-1"})}, {"event_date", "2027-01-30"},
                 {"status", "expected"}},
      JsonObject{{"description", testing::sample_claim("Undated.")}, {"event_date", nullptr}, {"status", "expected"}},
      JsonObject{{"description", testing::sample_claim("Launch.")}, {"event_date", "2026-11-01"},
                 {"status", "completed"}}};
  reviewed["uncertain_or_missing_facts"] = JsonArray{testing::sample_claim("Guidance unknown.")};

  TickerIntelligenceService svc = service();
  const Json result = svc.confirm(reviewed, "confirm-1");
  EXPECT_EQ(svc.confirm(reviewed, "confirm-1"), result);  // a repeated key writes nothing new
  research::ResearchLedgerStore ledger(product(), env());
  Json snapshot = ledger.snapshot();
  ASSERT_EQ(result.at("source_ids").as_array().size(), 2u);
  ASSERT_EQ(result.at("catalyst_ids").as_array().size(), 2u);
  EXPECT_EQ(result.at("audit_ids").as_array().size(), 5u);
  EXPECT_EQ(snapshot.at("sources").as_object().size(), 2u);
  const JsonObject& second_source =
      snapshot.at("sources").at(result.at("source_ids").at(1).as_string()).at("current").as_object();
  EXPECT_EQ(second_source.at("url"), nullptr);
  // Without a URL the record points back to the evidence through a local reference made from its
  // id, ev-2.
  EXPECT_EQ(second_source.at("local_reference"), "ticker-intelligence:ev-2");
  EXPECT_EQ(second_source.at("workflow_status"), "unreviewed");
  const JsonObject& earnings =
      snapshot.at("catalysts").at(result.at("catalyst_ids").at(0).as_string()).at("current").as_object();
  EXPECT_EQ(earnings.at("verification_status"), "verified");
  // The claim cited ev-1, and the record links the ledger id that this source received, so draft
  // evidence ids are translated on the way in.
  EXPECT_EQ(earnings.at("linked_source_ids"), JsonArray{result.at("source_ids").at(0)});
  const JsonObject& launch =
      snapshot.at("catalysts").at(result.at("catalyst_ids").at(1).as_string()).at("current").as_object();
  // The draft's completed status is stored under the ledger's own word, resolved.
  EXPECT_EQ(launch.at("status"), "resolved");
  const std::string thesis_id(result.at("thesis_id").as_string());
  const JsonObject thesis = snapshot.at("theses").at(thesis_id).at("current").as_object();
  EXPECT_EQ(thesis.at("decision_state"), "needs_more_data");
  EXPECT_EQ(thesis.at("current_state"), "watchlist");
  EXPECT_EQ(thesis.at("portfolio_role"), "Research watchlist; no private position context supplied.");
  EXPECT_EQ(runs().at("first").at("task_outcomes").at(0).at("quality"), "operator_confirmed");

  // The user holds the thesis, reviews it and notes a risk; a confirmed refresh
  // replaces the thesis whole: its states, review time, lists and links are the draft's.
  (void)ledger.update(research::RecordKind::thesis, thesis_id,
                      JsonObject{{"current_state", "held"}, {"last_reviewed_at", "2026-12-02T09:00:00+00:00"}},
                      "hold-1", 1);
  (void)ledger.update(research::RecordKind::thesis, thesis_id,
                      JsonObject{{"invalidation_state", "clear"},
                                 {"correlated_exposures", JsonArray{"Semiconductors"}},
                                 {"next_evidence_due_at", "2027-02-01"}},
                      "hold-2", 2);
  save({{"include_position_context", false}});
  JsonObject other = request("other", JsonArray{"MSFT"});
  // The brief is about AAPL, so a refresh that asks for MSFT is refused.
  EXPECT_EQ(refusal([&] { (void)service().refresh(result.at("brief_id").as_string(), other); }),
            REFRESH_OTHER_TICKER);
  JsonObject again = request("refresh-1", JsonArray{"AAPL"});
  again["local_evidence"] = JsonArray{testing::sample_evidence("AAPL", "ev-9")};
  const Json refreshed = service().refresh(result.at("brief_id").as_string(), again);
  EXPECT_EQ(refreshed.at("refresh_id"), "refresh-1");
  // A refresh only proposes: it returns a draft and a comparison not yet accepted. The confirm
  // call below is what replaces the thesis.
  EXPECT_EQ(refreshed.at("comparison").at("accepted"), false);
  const Json accepted = service().confirm(refreshed.at("draft"), "accept-1");
  EXPECT_EQ(accepted.at("thesis_id").as_string(), thesis_id);
  snapshot = ledger.snapshot();
  const JsonObject next = snapshot.at("theses").at(thesis_id).at("current").as_object();
  // The first confirmation made version 1, the user's two updates made 2 and 3, and this
  // confirmation makes 4. The history therefore holds the three versions before it.
  EXPECT_EQ(next.at("version"), 4);
  EXPECT_EQ(next.at("current_state"), "watchlist");
  EXPECT_EQ(next.at("last_reviewed_at"), nullptr);
  EXPECT_EQ(next.at("decision_state"), "watchlist");
  EXPECT_EQ(next.at("invalidation_state"), "monitor");
  EXPECT_EQ(next.at("correlated_exposures"), JsonArray{});
  EXPECT_EQ(next.at("next_evidence_due_at"), nullptr);
  EXPECT_EQ(next.at("linked_source_ids"), accepted.at("source_ids"));  // this confirmation's sources only
  EXPECT_EQ(next.at("linked_source_ids").as_array().size(), 1u);
  EXPECT_EQ(next.at("linked_catalyst_ids"), accepted.at("catalyst_ids"));
  EXPECT_EQ(snapshot.at("theses").at(thesis_id).at("history").as_array().size(), 3u);
  // The sources the earlier versions linked stay in the ledger, unlinked.
  EXPECT_TRUE(snapshot.at("sources").as_object().contains(result.at("source_ids").at(0).as_string()));
  // The refresh adds a brief of its own beside the first one.
  EXPECT_EQ(snapshot.at("intelligence_briefs").as_object().size(), 2u);
}

// Where a cancelled analyze returns an empty list, a cancelled refresh throws, since it has no
// draft to hand back. The whole brief is compared before and after, so any field changed along the
// way would show.
TEST_F(AnalysisServiceTest, ARefreshCancelledWhileItRunsFailsAndLeavesTheBriefAsItWas) {
  const JsonArray drafts = service().analyze(request("base", JsonArray{"AAPL"}));
  const Json result = service().confirm(drafts[0], "base-1");
  const std::string brief_id(result.at("brief_id").as_string());
  const Json before = research::ResearchLedgerStore(product(), env()).intelligence_brief(brief_id);
  during_call_ = [this](const JsonObject&) { TickerIntelligenceRunStore(env()).record_cancelled("refresh-stopped"); };
  EXPECT_THROW((void)service().refresh(brief_id, request("refresh-stopped", JsonArray{"AAPL"})), RefreshStoppedError);
  EXPECT_EQ(research::ResearchLedgerStore(product(), env()).intelligence_brief(brief_id), before);
  EXPECT_EQ(status("refresh-stopped"), "cancelled");
}

// Two refusals at different depths: the 1200 character thesis is turned down by the ledger, the
// draft without a ticker by validation.
TEST_F(AnalysisServiceTest, ADraftTheLedgerRefusesLeavesTheLedgerUnchanged) {
  JsonObject draft = testing::sample_draft("AAPL", "long");
  draft["one_sentence_thesis"] = testing::sample_claim(std::string(1200, 'x'));
  EXPECT_THROW((void)service().confirm(draft, "long-1"), research::RecordRefused);
  JsonObject broken = testing::sample_draft("AAPL", "broken");
  broken.erase("ticker");
  EXPECT_THROW((void)service().confirm(broken, "long-1"), IntelligenceValidationError);
  // Not even the ledger file exists, so neither attempt wrote part of its records before failing.
  EXPECT_FALSE(entry_exists(research::ResearchLedgerStore(product(), env()).ledger_path()));
  // Shortened, the same key confirms.
  draft["one_sentence_thesis"] = testing::sample_claim("Short.");
  // A refused attempt does not use up its key. Only a confirmation that succeeded makes a repeated
  // key return the earlier result.
  EXPECT_NO_THROW((void)service().confirm(draft, "long-1"));
}

// What counts is how the model name ends: a name that merely begins with the word cloud is local.
// Cloud models need an extra confirmation before anything is sent.
TEST_F(AnalysisServiceTest, AnOllamaCloudModelNeedsTheRemoteConfirmationAndIsNotPricedAsLocal) {
  EXPECT_TRUE(is_ollama_cloud_model("gpt-oss:120b-cloud"));
  EXPECT_TRUE(is_ollama_cloud_model("gemma4:cloud"));
  EXPECT_FALSE(is_ollama_cloud_model("llama3:8b"));
  EXPECT_FALSE(is_ollama_cloud_model("cloud-llama"));
  save({{"analysis_model", "gpt-oss:120b-cloud"}});
  JsonObject asked = request("cloud-run", JsonArray{"AAPL"});
  asked["model"] = "gpt-oss:120b-cloud";
  EXPECT_EQ(refusal([&] { (void)service().analyze(asked); }), OLLAMA_CONFIRM_REMOTE);
  EXPECT_EQ(calls_.load(), 0);

  // Only the confirmation is saved here; the cloud model saved above stays in force.
  save({{"remote_ollama_confirmed", true}});
  stub_.on("POST", "/api/chat", [](const StubRequest& request) {
    return chat_answer(draft_for(prompt_of(request)), "gpt-oss:120b-cloud");
  });
  asked["request_id"] = "cloud-run-2";
  const JsonArray drafts = service().analyze(asked);
  ASSERT_EQ(drafts.size(), 1u);
  // The cost is null, meaning unknown, where zero would claim that the run was free. The summary
  // counts the task as unpriced for the same reason.
  EXPECT_EQ(drafts[0].at("usage").at("cost"), nullptr);
  EXPECT_EQ(TickerIntelligenceRunStore(env()).inference_summary().at("unpriced_successful_tasks"), 1);
}

// Every provider the service resolves reaches its service through the
// transport it is handed (the Env's, which release verification blocks and
// tests record), never through a client of its own.
TEST_F(AnalysisServiceTest, EveryResolvedProviderSendsThroughTheTransportItIsHanded) {
  // Placeholder keys let both hosted providers resolve without a credential refusal. No request
  // leaves the process, because the recording transport answers.
  testing::ScopedEnv openai_key(std::string(app::OPENAI_KEY_ENV), "sk-test-openai");
  testing::ScopedEnv openrouter_key(std::string(app::OPENROUTER_KEY_ENV), "sk-test-openrouter");
  for (const std::string name : {"openai", "openrouter", "ollama"}) {
    SCOPED_TRACE(name);
    // One answer serves all three providers, since it carries both an empty data list and an empty
    // models list.
    platform::RecordingHttpTransport transport(
        [](const platform::HttpRequest&) { return platform::HttpResponse{200, {}, R"({"data": [], "models": []})"}; });
    app::CredentialStore credentials(env());
    std::unique_ptr<AnalysisProvider> provider =
        resolve_ticker_provider(name, JsonObject{}, credentials, transport, platform::system_clock());
    try {
      (void)provider->list_models();
    } catch (const std::exception&) {
      // an empty list may be refused; what matters is where it was asked
    }
    EXPECT_FALSE(transport.requests().empty());
  }
}

}  // namespace
}  // namespace marrowkit::intelligence
