#pragma once
// The protocol every language-model provider meets (AnalysisProvider), its
// two errors and the helpers the providers share: the translation of any
// outside failure into one safe sentence, the analysis prompt, the strict
// schema transform, structured-content parsing, web evidence from
// citations, and the HTTP base of the REST providers over the program's one
// outbound transport (platform/http_transport.h).
//
// The rule throughout: a failure shows neither a response body nor a header
// nor a key. ProviderError carries only a sentence of messages.h; the
// underlying failure is kept as its cause() for the program's own
// diagnosis and never printed. A provider answer becomes a draft only
// through validate_provider_draft (schemas.h); a refused draft is an
// IntelligenceValidationError, not a ProviderError.
//
// Providers are built per request and used by one thread. HttpProvider
// given a transport uses it and does not own it (the service hands in
// the Env's transport); built without one it makes its own
// client and closes it when closed or destroyed. Every request of the base
// is sent with the base's time-out (30 s) and never follows a redirect.
//
//   auto provider = OllamaProvider(base_url, false, *env.clock);  // providers.h
//   Json draft = provider.generate_structured_brief(request, evidence, draft_json_schema(), false);
//   if (auto* web = provider.evidence_source()) evidence = web->retrieve_evidence(tickers, web_model);

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit::intelligence {

// A provider failure: one safe sentence (what()) and the hidden cause.
// Answered on the field `provider`, and logged
// "event=ticker_provider_failure type=<class>" when answered.
class ProviderError : public std::runtime_error, public KindedError {
 public:
  explicit ProviderError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::string message() const { return what(); }
  std::exception_ptr cause() const noexcept { return cause_; }
  const char* kind() const noexcept override { return "ProviderError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::outside_failing; }
  std::optional<ErrorWords> words() const override;

 private:
  std::exception_ptr cause_;
};

// An unavailable or incompatible model, a missing model choice, a provider
// that cannot retrieve web evidence, a refused Ollama address.
class ProviderCapabilityError : public ProviderError {
 public:
  using ProviderError::ProviderError;
  const char* kind() const noexcept override { return "ProviderCapabilityError"; }
};

// An answer with a status outside 200-299 (a redirect included). It carries
// the status only, never the answer's body or headers.
class ProviderStatusError : public std::runtime_error, public KindedError {
 public:
  explicit ProviderStatusError(int status)
      : std::runtime_error("HTTP status " + std::to_string(status)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "ProviderStatusError"; }

 private:
  int status_;
};

// The optional seventh operation: web evidence for tickers (a list of
// EvidenceItem maps, ticker order). OpenAI and OpenRouter offer it.
class WebEvidenceSource {
 public:
  virtual ~WebEvidenceSource() = default;
  virtual JsonArray retrieve_evidence(const std::vector<std::string>& tickers, std::string_view model) = 0;
};

class AnalysisProvider {
 public:
  virtual ~AnalysisProvider() = default;
  // "openai", "openrouter" or "ollama".
  virtual std::string_view name() const = 0;
  // ProviderModelInfo maps: {id, name, strict_structured_output, ...}.
  virtual JsonArray list_models() = 0;
  // {ok: true, model_count, ...}; fails as list_models fails.
  virtual Json test_connection() = 0;
  // {model, available, structured_outputs, web_search}.
  virtual Json capabilities(std::string_view model) = 0;
  // One validated draft (JSON form) for the per-ticker request map, its
  // evidence maps and the draft's JSON Schema.
  virtual Json generate_structured_brief(const JsonObject& request, const JsonArray& evidence, const Json& schema,
                                         bool web_enabled) = 0;
  // Whether work upstream was stopped (the built-in providers cannot: false).
  virtual bool cancel(std::string_view request_id) = 0;
  // UsageMetadata (JSON form) from the provider's raw answer.
  virtual Json normalize_usage_and_cost(const Json& response) = 0;
  // The provider's web evidence retrieval, or nullptr when it has none.
  virtual WebEvidenceSource* evidence_source() { return nullptr; }
};

// The safe translation of a failure (optionally with the answer's status):
// 401/403, 402, 429, time-out, connection or other network failure, another
// status, anything else; the failure is kept as the cause.
ProviderError translate_provider_failure(std::exception_ptr failure, std::optional<int> status = std::nullopt);

// A provider answer as a map, or "Provider returned an unsupported response shape."
JsonObject render_response(const Json& answer);

// The user message of a generation call: compact JSON of task, request,
// evidence and schema_title (the schema's title or null), non-ASCII unescaped.
std::string build_analysis_prompt(const JsonObject& request, const JsonArray& evidence, const Json& schema);

// A deep copy narrowed to strict structured output: no "default"
// anywhere; every object with properties requires all of them and allows
// no others; a free-keyed object can only be empty.
Json strict_provider_schema(const Json& schema);

// Content of a structured answer → the draft's JSON form. Not text: "no
// structured content"; not JSON: "malformed structured output" (both
// ProviderError); the draft's refusal passes through.
Json parse_structured_content(const Json& content);

// Web evidence items from one retrieval answer's citations (url_citation
// maps or plain maps with url, title, start_index, end_index in characters
// of `text`); one item per distinct http(s) URL, in citation order, each
// retrieved at `retrieved`.
JsonArray web_evidence_from_citations(std::string_view ticker, std::string_view provider_name, std::string_view text,
                                      const JsonArray& citations, platform::SysTime retrieved);

// The web evidence id of a URL: "web:" and 24 hex digits of its SHA-256.
std::string web_evidence_id(std::string_view url);

// The finishing step of every generation: the content parsed and validated,
// requested_model, returned_model (the answer's `model`, else the one asked
// for) and usage set, validated again.
Json finish_generated_draft(AnalysisProvider& provider, const Json& content, std::string_view requested_model,
                            const JsonObject& answer);

// Scheme (lower case), host (lower case, an IPv6 address without brackets)
// and port text of an address; nothing when it has no "scheme://".
struct AddressParts {
  std::string scheme, host, port;
};
std::optional<AddressParts> address_parts(std::string_view url);

inline constexpr std::chrono::milliseconds PROVIDER_TIMEOUT{30000};

// The HTTP base of the providers.
class HttpProvider {
 public:
  // `clock`: what a retry waits on and evidence is stamped with.
  // transport == nullptr: an own client (closed with this object).
  explicit HttpProvider(const platform::Clock& clock, platform::HttpTransport* transport = nullptr,
                        std::chrono::milliseconds timeout = PROVIDER_TIMEOUT);
  virtual ~HttpProvider();
  HttpProvider(const HttpProvider&) = delete;
  HttpProvider& operator=(const HttpProvider&) = delete;

  // Closes the client when this object owns it.
  void close();
  bool owns_transport() const { return owned_ != nullptr; }

  // One request; the answer's JSON object. A status outside 200-299, a body
  // that is not JSON or any transport failure is translated
  // (translate_provider_failure, with the status when an answer came); a
  // JSON answer that is not an object is "Provider response was not an
  // object.". `attempts` > 1 retries a time-out, a connection failure, 408,
  // 409, 429 and 5xx that many times in all.
  JsonObject request_json(std::string_view method, const std::string& url, const platform::HttpHeaders& headers,
                          const std::optional<Json>& body = std::nullopt, int attempts = 1);

 protected:
  platform::HttpTransport& transport() { return *transport_; }
  const platform::Clock& clock() const { return clock_; }

 private:
  platform::HttpTransport* transport_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::CurlHttpTransport> owned_;
  std::chrono::milliseconds timeout_;
};

// Compact JSON in member order, non-ASCII unescaped (request bodies, prompts).
std::string compact_json(const Json& value);

}  // namespace marrowkit::intelligence
