// The Ticker Intelligence routes over a real service on 127.0.0.1 with an
// Ollama stand-in on its own port: the switch, each route's refusals in
// order, an analysis confirmed into the research ledger, and the answers
// that carry no key.

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/intelligence/run_store.h"
#include "marrowkit/intelligence/schemas.h"
#include "tests/support/api_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/intelligence_support.h"
#include "marrowkit/intelligence/providers.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/service/routes/routes.h"
#include "tests/support/memory_keystore.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit {
namespace {

using testing::ApiReply;
using testing::field_message;
using testing::StubRequest;
using testing::StubResponse;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The chat body carries the prompt as text inside its second message, so it is parsed twice: once
// for the body, once for that message's content. The view points into body, which lives until the
// function returns; the object is handed back as a value.
JsonObject prompt_of(const StubRequest& request) {
  const Json body = parse(request.body);
  return parse(std::string_view(body.at("messages").at(1).at("content").as_string())).as_object();
}

// The content is a plain string in an Ollama chat reply, so the same helper can carry a valid
// draft, a broken one or text that is not JSON at all.
StubResponse chat(std::string content) {
  JsonObject body{{"model", "llama3"}, {"message", JsonObject{{"role", "assistant"}, {"content", std::move(content)}}}};
  return StubResponse{200, {}, write_json(body, {})};
}

// A valid draft answering the prompt.
StubResponse draft_answer(const StubRequest& request) {
  const JsonObject prompt = prompt_of(request);
  const JsonObject& asked = prompt.at("request").as_object();
  JsonObject draft = testing::sample_draft(asked.at("tickers").at(0).as_string(), asked.at("request_id").as_string());
  // The sources are the evidence the service sent. The sample's verified facts are dropped because
  // they could refer to sources that are not in that evidence.
  draft["sources"] = prompt.at("evidence");
  draft["verified_facts"] = JsonArray{};
  return chat(write_json(draft, {}));
}

class TickerIntelligenceRoutesTest : public testing::LiveApiTest {
 protected:
  TickerIntelligenceRoutesTest() {
    // The wiring comes from the base class and is up before this body runs; keys_ and stub_ are
    // built too, as members come before the constructor's body. Credentials saved through the
    // routes then go to keys_.
    wiring().credential_store_factory = keys_.factory();
    stub_.on("POST", "/api/chat", draft_answer);
    stub_.on("GET", "/api/tags", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"models":[{"name":"llama3","model":"llama3","size":1}]})"};
    });
  }

  // The switch is thrown through the settings route, as a client would do it, with the stub as the
  // Ollama address. ASSERT_EQ leaves only this helper when it fails, so the test that called it
  // runs on.
  void switch_on(bool web_allowed = false) {
    JsonObject block{{"ai_assistance_enabled", true}, {"analysis_provider", "ollama"}, {"analysis_model", "llama3"},
                     {"ollama_base_url", stub_.base_url()}, {"public_web_enabled", web_allowed}};
    ApiReply saved = send("PUT", "/api/settings", write_json(JsonObject{{"ticker_intelligence", block}}, {}));
    ASSERT_EQ(saved.status, 200) << saved.text;
  }

  static std::string analysis(std::string_view id, std::string_view ticker = "AAPL") {
    return write_json(JsonObject{{"request_id", id}, {"tickers", JsonArray{Json(ticker)}},
                                 {"analysis_provider", "ollama"}, {"model", "llama3"}},
                      {});
  }

  static std::string draft_body(const Json& draft) { return write_json(JsonObject{{"draft", draft}}, {}); }

  testing::ScopedEnv dev_features_{"QUILLMARROW_DEV_FEATURES", "1"};
  testing::MemoryKeystore keys_;
  testing::HttpStub stub_;
};

TEST_F(TickerIntelligenceRoutesTest, EveryRouteIsHiddenWhileTheSwitchIsOff) {
  // switch_on has not been called. The empty body and the unknown run-1 would give the routes
  // other reasons to refuse, so feature_off in the answers shows that the switch is looked at
  // first.
  for (auto [method, path] : {std::pair{"GET", "/api/ticker-intelligence/credentials"},
                              std::pair{"POST", "/api/ticker-intelligence/analyze"},
                              std::pair{"DELETE", "/api/ticker-intelligence/run-1"}}) {
    ApiReply reply = send(method, path, "{}");
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.at("error").at("code"), "feature_off");
    EXPECT_EQ(reply.body.at("error").at("feature"), "ai_research");
  }
}

TEST_F(TickerIntelligenceRoutesTest, AnAnalysisConfirmedFromTheRoutesReachesTheResearchLedger) {
  switch_on();
  ApiReply disclosure = send("POST", "/api/ticker-intelligence/disclosure", analysis("d-1"));
  ASSERT_EQ(disclosure.status, 200) << disclosure.text;
  EXPECT_EQ(disclosure.body.at("disclosure").at("retrieval_services"), JsonArray{});

  ApiReply models = send("GET", "/api/ticker-intelligence/providers/ollama/models");
  EXPECT_EQ(models.body.at("models").at(0).at("id"), "llama3");
  ApiReply tested = send("POST", "/api/ticker-intelligence/providers/ollama/test");
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body.at("connection").at("is_loopback"), true);
  EXPECT_EQ(tested.body.at("connection").at("selected_model").at("available"), true);

  ApiReply analyzed = send("POST", "/api/ticker-intelligence/analyze", analysis("run-1"));
  ASSERT_EQ(analyzed.status, 200) << analyzed.text;
  const Json draft = analyzed.body.at("drafts").at(0);

  ApiReply keyless = send("POST", "/api/ticker-intelligence/confirm", draft_body(draft));
  EXPECT_EQ(keyless.status, 422);
  EXPECT_EQ(field_message(keyless, "idempotency_key"), "Ticker Intelligence confirmation requires an idempotency key.");

  JsonObject broken = draft.as_object();
  broken["key_drivers"] = JsonArray{};
  // The refused draft goes out under c-1 and the good one follows under the same key. A refusal
  // must therefore not use the key up, or the user could not correct a draft and send it again.
  ApiReply refused = post_key("/api/ticker-intelligence/confirm", draft_body(broken), "c-1");
  EXPECT_EQ(refused.status, 422) << refused.text;
  EXPECT_NE(field_message(refused, "key_drivers"), "");

  ApiReply confirmed = post_key("/api/ticker-intelligence/confirm", draft_body(draft), "c-1");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  // The same key and body again give the first answer back, brief ID included, and not a second
  // brief.
  ApiReply again = post_key("/api/ticker-intelligence/confirm", draft_body(draft), "c-1");
  EXPECT_EQ(again.body, confirmed.body);
  const std::string brief_id(confirmed.body.at("result").at("brief_id").as_string());

  ApiReply brief = send("GET", "/api/ticker-intelligence/briefs/" + brief_id);
  EXPECT_EQ(brief.body.at("brief").at("draft").at("ticker"), "AAPL");
  EXPECT_EQ(send("GET", "/api/ticker-intelligence/briefs/unknown").status, 409);
  ApiReply thesis = send("GET", "/api/research/theses/AAPL");
  ASSERT_EQ(thesis.status, 200) << thesis.text;
  EXPECT_EQ(thesis.body.at("thesis").at("one_sentence_thesis"), "A steady compounder.");

  // A refresh wraps a complete analysis request with an ID of its own. The stub answers with the
  // same sample thesis as for run-1, so the comparison finds no change.
  ApiReply refreshed = send("POST", "/api/ticker-intelligence/refresh",
                            write_json(JsonObject{{"brief_id", brief_id}, {"request", parse(analysis("ref-1"))}}, {}));
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  EXPECT_EQ(refreshed.body.at("comparison").at("changed_thesis"), false);
  ApiReply other = send("POST", "/api/ticker-intelligence/refresh",
                        write_json(JsonObject{{"brief_id", brief_id}, {"request", parse(analysis("ref-2", "MSFT"))}}, {}));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(field_message(other, "ticker_intelligence"), "A refresh request must target the ticker in the confirmed brief.");
  ApiReply accepted = post_key("/api/ticker-intelligence/refresh/accept",
                               write_json(JsonObject{{"brief_id", brief_id}, {"refresh_id", "ref-1"},
                                                     {"draft", refreshed.body.at("draft")}},
                                          {}),
                               "a-1");
  ASSERT_EQ(accepted.status, 200) << accepted.text;
  EXPECT_EQ(accepted.body.at("accepted_refresh_id"), "ref-1");
  EXPECT_EQ(accepted.body.at("supersedes_brief_id").as_string(), brief_id);

  ApiReply summary = send("GET", "/api/ticker-intelligence/inference-summary");
  EXPECT_EQ(summary.body.at("scope"), "completed_ticker_briefs_only");
  // One analysis and one refresh went through to the ledger. The disclosure, the connection test,
  // the refused confirmation and the refused MSFT refresh add nothing to the 2.
  EXPECT_EQ(summary.body.at("summary").at("successful_tasks"), 2);
}

TEST_F(TickerIntelligenceRoutesTest, ProviderFailuresAnswer502WithTheirSentence) {
  switch_on();
  stub_.on("POST", "/api/chat", [](const StubRequest&) { return chat("not json"); });
  ApiReply malformed = send("POST", "/api/ticker-intelligence/analyze", analysis("bad-1"));
  EXPECT_EQ(malformed.status, 502);
  EXPECT_EQ(field_message(malformed, "provider"), "Provider returned malformed structured output.");

  stub_.on("POST", "/api/chat", [](const StubRequest&) { return chat(R"({"ticker":"AAPL"})"); });
  // This answer parses as JSON but holds nothing of a draft except the ticker, so it fails a later
  // check than bad-1 did and gets the more general sentence. The run is stored as failed.
  ApiReply invalid = send("POST", "/api/ticker-intelligence/analyze", analysis("bad-2"));
  EXPECT_EQ(invalid.status, 502);
  EXPECT_EQ(field_message(invalid, "provider"),
            "The analysis provider failed or returned malformed structured output. Your existing research was "
            "unchanged.");
  EXPECT_EQ(intelligence::TickerIntelligenceRunStore(env()).run_status("bad-2"), "failed");

  // The stub would still give an incomplete draft, which would mean 502. The 422 shows that the
  // model in the request is compared with the saved one before a provider's answer counts.
  ApiReply mismatch = send("POST", "/api/ticker-intelligence/analyze",
                           write_json(JsonObject{{"tickers", JsonArray{"AAPL"}}, {"analysis_provider", "ollama"},
                                                 {"model", "other"}},
                                      {}));
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(field_message(mismatch, "ticker_intelligence"), "The request does not match the selected analysis model.");
}

TEST_F(TickerIntelligenceRoutesTest, KeysCancelAndDiscardRefuseInOrder) {
  switch_on();
  EXPECT_EQ(send("PUT", "/api/ticker-intelligence/credentials/openai", R"({"credential":"1234567"})").status, 422);
  EXPECT_EQ(send("PUT", "/api/ticker-intelligence/credentials/ollama", R"({"credential":"12345678"})").status, 422);
  ApiReply stored = send("PUT", "/api/ticker-intelligence/credentials/openrouter", R"({"credential":"  sk-or-12345678  "})");
  ASSERT_EQ(stored.status, 200) << stored.text;
  EXPECT_EQ(stored.body.at("credential").at("configured"), true);
  // The key was sent with spaces around it, and the reply must not contain it in its trimmed form
  // either; it says only that one is configured.
  EXPECT_EQ(stored.text.find("sk-or-12345678"), std::string::npos);
  ApiReply listed = send("GET", "/api/ticker-intelligence/credentials");
  EXPECT_EQ(listed.body.at("credentials").at(1).at("provider"), "openrouter");
  EXPECT_EQ(send("DELETE", "/api/ticker-intelligence/credentials/openrouter").body.at("credential").at("configured"),
            false);
  EXPECT_EQ(send("GET", "/api/ticker-intelligence/providers/other/models").status, 422);

  // %20%20 decodes to two spaces. The ID is trimmed before it is checked, so nothing remains and
  // the answer is 422.
  ApiReply blank = send("POST", "/api/ticker-intelligence/%20%20/cancel");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(field_message(blank, "request_id"), "Use a valid request ID.");
  ApiReply unknown = send("POST", "/api/ticker-intelligence/nobody/cancel");
  EXPECT_EQ(unknown.status, 200);
  // Cancelling an ID no run has is no error: the answer says cancelled, and cancelled_upstream
  // false says no request to a provider was stopped.
  EXPECT_EQ(unknown.body, parse(R"({"request_id":"nobody","cancelled":true,"cancelled_upstream":false})"));

  // The run is put into the store as started without asking the provider, so there is an
  // unfinished run to cancel that cannot complete in the meantime.
  intelligence::TickerIntelligenceRunStore(env()).record_started(
      intelligence::validate_analysis_request(parse(analysis("run-9"))));
  EXPECT_EQ(send("POST", "/api/ticker-intelligence/%20run-9%20/cancel").body.at("request_id"), "run-9");
  EXPECT_EQ(intelligence::TickerIntelligenceRunStore(env()).run_status("run-9"), "cancelled");
  ApiReply discarded = send("DELETE", "/api/ticker-intelligence/%20run-9");
  EXPECT_EQ(discarded.body, parse(R"({"request_id":"run-9","discarded":true})"));
  EXPECT_EQ(intelligence::TickerIntelligenceRunStore(env()).run_status("run-9"), "discarded");
}

TEST_F(TickerIntelligenceRoutesTest, TheOpenRouterConnectionStartsPollsAndCancelsThroughTheRoutes) {
  switch_on();
  intelligence::OAuthOptions options;
  // No browser is opened and no key is fetched: the opener reports failure and the exchanger
  // returns a fixed key. The options go into the wiring before the start request, since the
  // session is made there.
  options.browser_opener = [](const std::string&) { return false; };
  options.exchanger = [](const std::string&, const std::string&) { return std::string("sk-or-v1-from-browser-1"); };
  wiring().openrouter_oauth_options = options;

  ApiReply started = send("POST", "/api/ticker-intelligence/oauth/openrouter/start");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body.at("browser_opened"), false);
  const std::string id(started.body.at("session_id").as_string());
  const std::string url(started.body.at("authorization_url").as_string());
  const std::string marker = "callback_url=";
  // The callback address is the text between callback_url= and the first & in the URL,
  // percent-decoded. With the marker at position p the value starts at p + 13 and has length
  // find('&') - p - 13. This holds only while callback_url is the first query parameter; an &
  // before it would make the length wrap round.
  const std::string callback = platform::percent_decode(url.substr(url.find(marker) + marker.size(),
                                                                   url.find('&') - url.find(marker) - marker.size()));
  platform::CurlHttpTransport client;
  platform::HttpRequest request;
  // The test now plays the browser sent back with its code. The code is added with ?, so the
  // callback address must have no query of its own.
  request.url = callback + "?code=browser-code";
  request.timeout = std::chrono::seconds(10);
  EXPECT_EQ(client.send(request).status, 200);

  // There is no waiting loop, so the key exchange has to be finished by the time the callback
  // request is answered.
  ApiReply status = send("GET", "/api/ticker-intelligence/oauth/openrouter/" + id);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.at("state"), "connected");
  EXPECT_EQ(status.text.find("sk-or-v1-from-browser-1"), std::string::npos);
  EXPECT_EQ(send("GET", "/api/ticker-intelligence/credentials").body.at("credentials").at(1).at("configured"), true);
  // Deleting a session that is already connected does not undo it; the state stays connected.
  EXPECT_EQ(send("DELETE", "/api/ticker-intelligence/oauth/openrouter/" + id).body.at("state"), "connected");
  for (const char* method : {"GET", "DELETE"}) {
    ApiReply unknown = send(method, "/api/ticker-intelligence/oauth/openrouter/nobody");
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_EQ(field_message(unknown, "openrouter"), "OpenRouter connection session was not found.");
  }
}

// Resolution as the service does it, with OpenRouter reached at the stand-in.
class OpenRouterAtStandIn {
 public:
  OpenRouterAtStandIn(service::Wiring& wiring, const std::string& base) : wiring_(wiring) {
    // base is captured by value because the resolver is kept in the wiring after the constructor's
    // reference parameter has gone.
    wiring_.ticker_provider_resolver =
        [base](std::string_view name, const JsonObject& settings) -> std::unique_ptr<intelligence::AnalysisProvider> {
          if (name == "openrouter") {
            return std::make_unique<intelligence::OpenRouterProvider>("sk-or-test-1234", platform::system_clock(), nullptr,
                                                                       intelligence::ProviderEndpoint{base + "/api/v1"});
          }
          app::CredentialStore credentials(platform::system_env());
          return intelligence::resolve_ticker_provider(name, settings, credentials, platform::shared_http_transport(),
                                                       platform::system_clock());
        };
  }
  // The resolver is cleared, not put back to an earlier value. The wiring belongs to the fixture
  // and so outlives this object, which is a local of the test.
  ~OpenRouterAtStandIn() { wiring_.ticker_provider_resolver = {}; }

 private:
  service::Wiring& wiring_;
};

TEST_F(TickerIntelligenceRoutesTest, WebResearchThroughOpenRouterIsCitedAndItsModelsAreExamined) {
  OpenRouterAtStandIn resolver(wiring(), stub_.base_url());
  // web/strict lists structured_outputs and tools, loose/json only response_format. The two
  // connection tests at the end turn on that difference.
  stub_.on("GET", "/api/v1/models", [](const StubRequest&) {
    return StubResponse{200, {}, R"({"data":[{"id":"web/strict","supported_parameters":["response_format","structured_outputs","tools"]},
      {"id":"loose/json","supported_parameters":["response_format"]}]})"};
  });
  stub_.on("POST", "/api/v1/chat/completions", [](const StubRequest&) {
    return StubResponse{200, {}, R"({"model":"web/strict","choices":[{"message":{"role":"assistant",
      "content":"Orders rose.","annotations":[{"type":"url_citation","url_citation":{"url":"https://news.test/acme",
      "title":"ACME orders","start_index":0,"end_index":6}}]}}]})"};
  });
  JsonObject block{{"ai_assistance_enabled", true}, {"analysis_provider", "ollama"}, {"analysis_model", "llama3"},
                   {"ollama_base_url", stub_.base_url()}, {"public_web_enabled", true}, {"web_provider", "openrouter"},
                   {"web_model", "web/strict"}};
  ASSERT_EQ(send("PUT", "/api/settings", write_json(JsonObject{{"ticker_intelligence", block}}, {})).status, 200);
  JsonObject asked = parse(analysis("web-1", "ACME")).as_object();
  asked["public_web_enabled"] = true;
  asked["web_provider"] = "openrouter";
  asked["web_model"] = "web/strict";
  ApiReply analyzed = send("POST", "/api/ticker-intelligence/analyze", write_json(asked, {}));
  ASSERT_EQ(analyzed.status, 200) << analyzed.text;
  const Json& draft = analyzed.body.at("drafts").at(0);
  EXPECT_EQ(draft.at("retrieval_providers"), JsonArray{"openrouter"});
  // The title has come a long way: from the stub's annotation into the evidence of the Ollama
  // prompt, and from there through draft_answer into the draft's sources.
  EXPECT_EQ(draft.at("sources").at(0).at("title"), "ACME orders");

  // The web provider's saved model is examined for web search; as the analysis provider a
  // model without strict structured output is refused.
  ApiReply web_test = send("POST", "/api/ticker-intelligence/providers/openrouter/test");
  ASSERT_EQ(web_test.status, 200) << web_test.text;
  EXPECT_EQ(web_test.body.at("connection").at("selected_model").at("web_search"), true);
  // openrouter moves from web provider to analysis provider. The web fields are set to null so
  // that the connection test examines loose/json as the analysis model.
  block["analysis_provider"] = "openrouter";
  block["analysis_model"] = "loose/json";
  block["public_web_enabled"] = false;
  block["web_provider"] = nullptr;
  block["web_model"] = nullptr;
  ASSERT_EQ(send("PUT", "/api/settings", write_json(JsonObject{{"ticker_intelligence", block}}, {})).status, 200);
  ApiReply loose = send("POST", "/api/ticker-intelligence/providers/openrouter/test");
  EXPECT_EQ(loose.status, 502);
  EXPECT_EQ(field_message(loose, "provider"),
            "The selected model is unavailable or incompatible with strict structured output.");
}

}  // namespace
}  // namespace marrowkit
