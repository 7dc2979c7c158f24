#pragma once
// The three language-model providers of the AnalysisProvider protocol
// (provider.h), each speaking its service's own wire format over the
// program's outbound transport:
//
//   provider     endpoint                                   key
//   OpenAI       <base>/models, <base>/responses             Bearer (one automatic retry)
//   OpenRouter   <base>/models, <base>/chat/completions      Bearer (no retry)
//   Ollama       <base>/api/tags, <base>/api/chat            none (no retry)
//
// Bases: OpenAI https://api.openai.com/v1, OpenRouter
// https://openrouter.ai/api/v1, Ollama the configured address
// (http://127.0.0.1:11434 by default). The OpenAI and OpenRouter bases and
// every time-out (30 s) are changed only by tests (ProviderEndpoint). A
// provider is built per request; it holds its key and, for OpenRouter, the
// models it listed (so a cached model's capabilities cost no request).
//
// Ollama at a host other than localhost, 127.0.0.1 or ::1, or asked for a
// cloud model (tag "cloud" or "…-cloud"), is refused unless the user
// confirmed the remote-data warning; and a request that
// carries position context is never sent to a remote Ollama over plain
// http (holdings and cost basis would cross the network unencrypted).
//
//   OpenRouterProvider provider(key, *env.clock, env.transport);
//   JsonArray models = provider.list_models();
//   Json draft = provider.generate_structured_brief(request_map, evidence, draft_json_schema(), false);
//   JsonArray web = provider.retrieve_evidence({"AAPL"}, "openai/gpt-4o");

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/intelligence/provider.h"

namespace marrowkit::intelligence {

inline constexpr std::string_view OPENAI_API_BASE = "https://api.openai.com/v1";
inline constexpr std::string_view OPENROUTER_ORIGIN = "https://openrouter.ai";
inline constexpr std::string_view OPENROUTER_API_BASE = "https://openrouter.ai/api/v1";
inline constexpr std::string_view OLLAMA_DEFAULT_BASE = "http://127.0.0.1:11434";

// Where a cloud provider is reached and how long a call may take; tests
// point these at loopback stand-ins. An empty base is the provider's own.
struct ProviderEndpoint {
  std::string base_url = {};
  std::chrono::milliseconds timeout = PROVIDER_TIMEOUT;
};

class OpenAIProvider : public AnalysisProvider, public WebEvidenceSource, private HttpProvider {
 public:
  // `clock`: what retries wait on and evidence is stamped with (so for each provider).
  OpenAIProvider(std::string api_key, const platform::Clock& clock, platform::HttpTransport* transport = nullptr,
                 ProviderEndpoint endpoint = {});
  std::string_view name() const override { return "openai"; }
  JsonArray list_models() override;
  Json test_connection() override;
  Json capabilities(std::string_view model) override;
  Json generate_structured_brief(const JsonObject& request, const JsonArray& evidence, const Json& schema,
                                 bool web_enabled) override;
  bool cancel(std::string_view) override { return false; }
  Json normalize_usage_and_cost(const Json& response) override;
  WebEvidenceSource* evidence_source() override { return this; }
  JsonArray retrieve_evidence(const std::vector<std::string>& tickers, std::string_view model) override;
  using HttpProvider::close;

 private:
  JsonObject create_response(const JsonObject& body);
  platform::HttpHeaders headers() const;

  std::string key_;
  std::string base_;
};

class OpenRouterProvider : public AnalysisProvider, public WebEvidenceSource, private HttpProvider {
 public:
  // A key blank after trimming: ProviderError "Configure an OpenRouter credential first."
  OpenRouterProvider(std::string api_key, const platform::Clock& clock, platform::HttpTransport* transport = nullptr,
                     ProviderEndpoint endpoint = {});
  std::string_view name() const override { return "openrouter"; }
  JsonArray list_models() override;
  Json test_connection() override;
  Json capabilities(std::string_view model) override;
  // Unavailable, not strict, or (web wanted) without tools: ProviderCapabilityError.
  void ensure_capabilities(std::string_view model, bool web_enabled);
  Json generate_structured_brief(const JsonObject& request, const JsonArray& evidence, const Json& schema,
                                 bool web_enabled) override;
  bool cancel(std::string_view) override { return false; }
  Json normalize_usage_and_cost(const Json& response) override;
  WebEvidenceSource* evidence_source() override { return this; }
  JsonArray retrieve_evidence(const std::vector<std::string>& tickers, std::string_view model) override;
  const std::string& base_url() const { return base_; }
  using HttpProvider::close;

 private:
  platform::HttpHeaders headers() const;

  std::string key_;
  std::string base_;
  std::map<std::string, JsonObject, std::less<>> cache_;
};

class OllamaProvider : public AnalysisProvider, private HttpProvider {
 public:
  // Refused (ProviderCapabilityError) before any request: an address that is
  // not http(s) or has no host; a remote host without `remote_confirmed`.
  OllamaProvider(std::string base_url, bool remote_confirmed, const platform::Clock& clock,
                 platform::HttpTransport* transport = nullptr, std::chrono::milliseconds timeout = PROVIDER_TIMEOUT);
  std::string_view name() const override { return "ollama"; }
  JsonArray list_models() override;
  // {ok, model_count, is_loopback}
  Json test_connection() override;
  Json capabilities(std::string_view model) override;
  Json generate_structured_brief(const JsonObject& request, const JsonArray& evidence, const Json& schema,
                                 bool web_enabled) override;
  bool cancel(std::string_view) override { return false; }
  Json normalize_usage_and_cost(const Json& response) override;
  bool is_loopback() const { return loopback_; }
  const std::string& base_url() const { return base_; }
  using HttpProvider::close;

 private:
  std::string base_;
  bool loopback_ = false;
  bool plain_http_ = false;
  bool remote_confirmed_ = false;
  bool cloud_model_ = false;  // the last generation asked for a cloud model
};

// Whether an Ollama model name marks a model that Ollama runs in its cloud:
// its tag is "cloud" or ends in "-cloud" ("gpt-oss:120b-cloud", "gemma4:cloud").
// Such a model gets the remote-data confirmation and is not priced as local.
bool is_ollama_cloud_model(std::string_view model);

}  // namespace marrowkit::intelligence
