// The Ticker Intelligence checks of a run whose build keeps the feature:
// an analysis through a deterministic stand-in provider becomes research
// only when it is confirmed, a provider key never reaches a file or an
// answer, and the OpenRouter browser connection keeps to a PKCE flow on
// 127.0.0.1. The stand-ins (provider, provider-key store, code exchange)
// stay in place for the rest of the run; the harness puts the service's
// own back when the run ends.

#include <fstream>
#include <mutex>
#include <sstream>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/intelligence/provider.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

namespace {

// An in-memory keystore behind the provider-key calls, answering as the
// Secret Service does when it keeps secrets.
class MemoryCredentials : public platform::Keystore {
 public:
  platform::KeystoreKind kind() const override { return platform::KeystoreKind::secret_service; }
  std::optional<std::string> read(std::string_view, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(account));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(account)] = std::string(secret);
  }
  void remove(std::string_view, std::string_view account) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(account));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// A credential store over `keys`; the caller keeps `keys` alive as long as the store.
std::unique_ptr<app::CredentialStore> memory_store(const std::shared_ptr<MemoryCredentials>& keys) {
  return std::make_unique<app::CredentialStore>(platform::Env{.keystore = keys.get()});
}

struct ProviderCalls {
  std::mutex mutex;
  JsonArray calls;
};

JsonObject claim(std::string_view text, JsonArray evidence_ids, std::string_view attribution) {
  return {{"text", text}, {"evidence_ids", std::move(evidence_ids)}, {"attribution", attribution}};
}

// The deterministic stand-in: one fixed draft per call, built from the
// request and the evidence it was given.
class FakeIntelligenceProvider : public intelligence::AnalysisProvider {
 public:
  FakeIntelligenceProvider(std::shared_ptr<ProviderCalls> calls, const platform::Clock& clock)
      : calls_(std::move(calls)), clock_(clock) {}
  std::string_view name() const override { return "ollama"; }
  JsonArray list_models() override { return {}; }
  Json test_connection() override { return JsonObject{{"ok", true}, {"model_count", 0}}; }
  Json capabilities(std::string_view model) override {
    return JsonObject{{"model", model}, {"available", true}, {"structured_outputs", true}, {"web_search", false}};
  }
  Json generate_structured_brief(const JsonObject& request, const JsonArray& evidence, const Json&,
                                 bool web_enabled) override {
    {
      std::lock_guard lock(calls_->mutex);
      calls_->calls.push_back(JsonObject{{"request", request}, {"evidence", evidence}, {"web_enabled", web_enabled}});
    }
    const JsonObject interpretation = claim("Operator review remains required.", {}, "ai_interpretation");
    const JsonObject fact = claim("Synthetic revenue increased.", {"packaged-ev-1"}, "evidence");
    const JsonObject scenario{{"summary", interpretation}, {"conditions", JsonArray{fact}}};
    const std::string now = platform::format_audit_timestamp(clock_.now());
    const Json* tickers = request.if_contains("tickers");
    const Json ticker = tickers && tickers->is_array() && !tickers->as_array().empty() ? tickers->as_array().front()
                                                                                       : Json(nullptr);
    const Json* model = request.if_contains("model");
    JsonObject draft;
    draft["request_id"] = request.contains("request_id") ? request.at("request_id") : Json(nullptr);
    draft["ticker"] = ticker;
    draft["asset_identity"] = "PKG synthetic common stock";
    draft["generated_at"] = now;
    draft["evidence_as_of"] = now;
    draft["analysis_provider"] = "ollama";
    draft["requested_model"] = model ? *model : Json(nullptr);
    draft["returned_model"] = model ? *model : Json(nullptr);
    draft["retrieval_providers"] = JsonArray{};
    draft["sources"] = evidence;
    draft["verified_facts"] = JsonArray{fact};
    draft["uncertain_or_missing_facts"] = JsonArray{interpretation};
    draft["one_sentence_thesis"] = interpretation;
    draft["portfolio_role"] = nullptr;
    draft["time_horizon"] = interpretation;
    draft["key_drivers"] = JsonArray{fact};
    draft["assumptions"] = JsonArray{interpretation};
    draft["bull_case"] = scenario;
    draft["base_case"] = scenario;
    draft["bear_case"] = scenario;
    draft["material_risks"] = JsonArray{fact};
    draft["catalysts"] = JsonArray{};
    draft["invalidation_events"] = JsonArray{fact};
    draft["what_to_watch"] = JsonArray{fact};
    draft["unresolved_questions"] = JsonArray{interpretation};
    draft["confidence"] = JsonObject{{"thesis", "moderate"}, {"scenarios", "low"}, {"risks", "moderate"}, {"catalysts", "unknown"}};
    draft["generation_warnings"] = JsonArray{"Deterministic packaged fake provider."};
    draft["usage"] = JsonObject{{"input_tokens", 10}, {"output_tokens", 20}, {"total_tokens", 30},
                                {"cost", 0},          {"currency", "USD"},    {"is_estimate", false}};
    draft["field_origins"] = JsonObject{};
    return draft;
  }
  bool cancel(std::string_view) override { return false; }
  Json normalize_usage_and_cost(const Json&) override { return nullptr; }

 private:
  std::shared_ptr<ProviderCalls> calls_;
  const platform::Clock& clock_;
};

std::size_t call_count(const std::shared_ptr<ProviderCalls>& calls) {
  std::lock_guard lock(calls->mutex);
  return calls->calls.size();
}

long long total_theses(const LocalApi& api) {
  const Json answer = api.json("GET", "/api/research/theses");
  const Json* total = at(answer, "pagination/total");
  return total && total->is_int64() ? total->as_int64() : -1;
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The decoded value of one query parameter of an address; every value when it repeats.
std::vector<std::string> query_values(std::string_view url, std::string_view name) {
  std::vector<std::string> values;
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return values;
  std::string_view query = url.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (platform::percent_decode(pair.substr(0, equals), true) == name) {
      values.push_back(equals == std::string_view::npos ? "" : platform::percent_decode(pair.substr(equals + 1), true));
    }
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return values;
}

struct Address {
  std::string scheme, host;
  int port = 0;
  std::string target;  // path and query
};

std::optional<Address> split_address(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Address address;
  address.scheme = std::string(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  address.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    address.host = std::string(authority.substr(0, colon));
    address.port = std::stoi(std::string(authority.substr(colon + 1)));
  } else {
    address.host = std::string(authority);
    address.port = address.scheme == "https" ? 443 : 80;
  }
  return address;
}

constexpr std::string_view kProviderKey = "xv-mellow-quartz-harbor-ribbon";
constexpr std::string_view kOpenRouterKey = "jw-tq-lanterns-bolt-chimney7";
constexpr std::string_view kAuthorizationCode = "brindled-twofold-mask-zz";

}  // namespace

void run_intelligence_flow_checks(RunContext& run) {
  const LocalApi& api = run.api;

  run.begin("ticker_intelligence_fake_flow");
  {
    auto calls = std::make_shared<ProviderCalls>();
    run.wiring->ticker_provider_resolver = [calls, clock = run.env.clock](std::string_view, const JsonObject&) {
      return std::make_unique<FakeIntelligenceProvider>(calls, *clock);
    };
    run.fakes_installed = true;
    (void)api.send("PUT", "/api/settings",
                   JsonObject{{"ticker_intelligence", JsonObject{{"ai_assistance_enabled", true},
                                                                 {"analysis_provider", "ollama"},
                                                                 {"analysis_model", "packaged-fake"}}}});
    JsonObject evidence{{"evidence_id", "packaged-ev-1"},
                        {"ticker", "PKG"},
                        {"canonical_url", nullptr},
                        {"title", "Packaged synthetic local evidence"},
                        {"publisher", "quillmarrow test fixture"},
                        {"publication_time", nullptr},
                        {"retrieval_time", platform::format_audit_timestamp(run.env.clock->now())},
                        {"source_type", "local_research"},
                        {"excerpt", "Synthetic revenue increased."},
                        {"market_data_timestamp", nullptr},
                        {"currency", nullptr},
                        {"verification_state", "verified"},
                        {"retrieved_by", "packaged-fake"}};
    Json analysis = api.send("POST", "/api/ticker-intelligence/analyze",
                             JsonObject{{"request_id", "packaged-intelligence-one"},
                                        {"tickers", JsonArray{"pkg"}},
                                        {"analysis_provider", "ollama"},
                                        {"model", "packaged-fake"},
                                        {"public_web_enabled", false},
                                        {"web_provider", nullptr},
                                        {"web_model", nullptr},
                                        {"live_market_data_enabled", false},
                                        {"include_position_context", false},
                                        {"remote_ollama_confirmed", false},
                                        {"local_evidence", JsonArray{evidence}}});
    const long long before = total_theses(api);
    const Json* drafts = at(analysis, "drafts");
    const bool has_draft = drafts && drafts->is_array() && !drafts->as_array().empty();
    require(has_draft, INTELLIGENCE_FLOW_MESSAGE);
    Json confirmed = api.send("POST", "/api/ticker-intelligence/confirm",
                              JsonObject{{"draft", drafts->as_array().front()}}, "packaged-intelligence-confirm");
    const long long after = total_theses(api);
    require(before == 0 && after == 1 && call_count(calls) == 1, INTELLIGENCE_FLOW_MESSAGE);
    const Json* brief = at(confirmed, "result/brief_id");
    run.record("ticker_intelligence_fake_flow", {{"provider", "deterministic-fake"},
                                                 {"drafts", 1},
                                                 {"before_confirm", 0},
                                                 {"after_confirm", 1},
                                                 {"brief_id", brief ? *brief : Json(nullptr)}});
  }

  auto keys = std::make_shared<MemoryCredentials>();
  run.begin("ticker_intelligence_credential_redaction");
  {
    run.wiring->credential_store_factory = [keys] { return memory_store(keys); };
    Json answer = api.send("PUT", "/api/ticker-intelligence/credentials/openai",
                           JsonObject{{"credential", kProviderKey}});
    std::size_t read = 0;
    bool persisted = false;
    for (const fs::path& root : {run.paths.product(), run.paths.support()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string bytes = bytes_of(it->path());
        read += bytes.size();
        persisted = persisted || bytes.find(kProviderKey) != std::string::npos;
      }
    }
    const bool echoed = compact_json(answer).find(kProviderKey) != std::string::npos;
    require(!echoed && !persisted, CREDENTIAL_REDACTION_MESSAGE);
    run.record("ticker_intelligence_credential_redaction", {{"api_echo", false},
                                                            {"product_and_support_bytes", static_cast<std::int64_t>(read)},
                                                            {"secret_persisted", false}});
  }

  run.begin("ticker_intelligence_openrouter_pkce");
  {
    struct Seen {
      std::mutex mutex;
      std::vector<std::string> opened;
      std::vector<std::pair<std::string, std::string>> exchanged;
    };
    auto seen = std::make_shared<Seen>();
    intelligence::OAuthOptions options;
    options.credential_store_factory = [keys] { return memory_store(keys); };
    options.browser_opener = [seen](const std::string& url) {
      std::lock_guard lock(seen->mutex);
      seen->opened.push_back(url);
      return true;
    };
    options.exchanger = [seen](const std::string& code, const std::string& verifier) {
      std::lock_guard lock(seen->mutex);
      seen->exchanged.emplace_back(code, verifier);
      return std::string(kOpenRouterKey);
    };
    options.ttl_seconds = 30;
    const std::string origin = options.origin;
    intelligence::OpenRouterOAuthManager manager(options, run.env);
    const Json started = manager.start();
    const std::string authorization = text_at(started, "authorization_url", PKCE_BOUNDARY_MESSAGE);
    const auto authorization_address = split_address(authorization);
    const auto origin_address = split_address(origin);
    const std::vector<std::string> callbacks = query_values(authorization, "callback_url");
    const std::vector<std::string> methods = query_values(authorization, "code_challenge_method");
    const auto callback = callbacks.size() == 1 ? split_address(callbacks.front()) : std::nullopt;
    bool untouched = false;
    {
      std::lock_guard lock(seen->mutex);
      untouched = seen->exchanged.empty();
    }
    require(authorization_address && origin_address && authorization_address->scheme == "https" &&
                authorization_address->host == origin_address->host && callback && callback->scheme == "http" &&
                callback->host == "127.0.0.1" && methods == std::vector<std::string>{"S256"} && untouched,
            PKCE_BOUNDARY_MESSAGE);

    const std::string separator = callback->target.find('?') == std::string::npos ? "?" : "&";
    const LocalApi listener(callback->port, "", std::chrono::seconds(2));
    const ApiAnswer page = listener.request(
        "GET", callback->target + separator + "code=" + std::string(kAuthorizationCode), {.authorize = false});
    const Json status = manager.status(text_at(started, "session_id", PKCE_EXCHANGE_MESSAGE));
    std::vector<std::pair<std::string, std::string>> exchanged;
    std::size_t opened = 0;
    {
      std::lock_guard lock(seen->mutex);
      exchanged = seen->exchanged;
      opened = seen->opened.size();
    }
    const std::vector<std::string> challenges = query_values(authorization, "code_challenge");
    const std::string verifier = exchanged.size() == 1 ? exchanged.front().second : std::string();
    const std::string printed = compact_json(started) + compact_json(status) + page.body;
    const bool holds = at(status, "state") && at(status, "state")->is_string() &&
                       at(status, "state")->as_string() == "connected" && exchanged.size() == 1 &&
                       exchanged.front().first == kAuthorizationCode && challenges.size() == 1 &&
                       challenges.front() == base64_text(sha256_bytes(verifier), true) &&
                       printed.find(kOpenRouterKey) == std::string::npos && !verifier.empty() &&
                       printed.find(verifier) == std::string::npos &&
                       page.body.find(kAuthorizationCode) == std::string::npos;
    require(holds, PKCE_EXCHANGE_MESSAGE);
    run.record("ticker_intelligence_openrouter_pkce",
               {{"authorization_origin", origin_address->scheme + "://" + origin_address->host},
                {"callback_host", "127.0.0.1"},
                {"challenge_method", "S256"},
                {"browser_action_explicit", opened == 1},
                {"credential_echo", false}});
  }
  (void)api.send("PUT", "/api/settings",
                 JsonObject{{"ticker_intelligence", JsonObject{{"ai_assistance_enabled", false},
                                                               {"public_web_enabled", false},
                                                               {"live_market_data_enabled", false},
                                                               {"include_position_context", false}}}});
}

void remove_intelligence_fakes(RunContext& run) {
  run.wiring->ticker_provider_resolver = {};
  run.wiring->credential_store_factory = {};
}

}  // namespace marrowkit::verification
