// The Ticker Intelligence routes under /api/ticker-intelligence, all behind
// the ai_research switch: provider keys, the OpenRouter browser connection,
// model lists and connection tests, the consent disclosure, the usage
// summary, analysis, confirmation into the research ledger, confirmed
// briefs, refresh and its acceptance, and cancelling or discarding a run.
//
// Handlers are thin: the body is validated by its schema, the work is the
// analysis service's, the run store's, the connection manager's or the
// credential store's. Refusals, each answered by its error's kind
// (service/errors.h):
//   consent or selection (TickerIntelligenceError)   422 on ticker_intelligence
//   a draft the draft schema refuses at confirmation 422, one message per draft field
//   the credential store                             422 on credential
//   the OpenRouter connection                        404 (no such session) or 422 on openrouter
//   the research ledger                              409 on record or version
//   a provider, or any other failure of an analysis  502 on provider, logged
//                                                    "event=ticker_provider_failure type=<class>"
// No answer carries a key, a code, a provider's response body or a trace.


#include "marrowkit/app/settings.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/analysis_service.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/intelligence/providers.h"
#include "marrowkit/intelligence/run_store.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/directories.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::service {

namespace {

using namespace intelligence;

constexpr std::string_view FEATURE = "ai_research";
constexpr std::string_view BASE = "/api/ticker-intelligence";
constexpr std::string_view ANALYSIS_FAILED =
    "The analysis provider failed or returned malformed structured output. Your existing research was unchanged.";
constexpr std::string_view REFRESH_FAILED =
    "Refresh failed or returned malformed structured output. The confirmed brief was unchanged.";
constexpr std::string_view MODEL_INCOMPATIBLE =
    "The selected model is unavailable or incompatible with strict structured output.";
constexpr std::string_view RETRIEVAL_MODEL_INCOMPATIBLE =
    "The selected retrieval model is incompatible with public web research.";
constexpr std::string_view INVALID_REQUEST_ID = "Use a valid request ID.";

// A reviewed draft the draft schema refused at confirmation: answered 422
// with one message per draft field, keyed by its dotted path inside the
// draft ("key_drivers.0.text"), "draft" for a rule of the whole draft.
class DraftRefusedError : public std::runtime_error, public KindedError {
 public:
  explicit DraftRefusedError(std::vector<SchemaIssue> issues)
      : std::runtime_error("draft refused"), issues_(std::move(issues)) {}
  const std::vector<SchemaIssue>& issues() const noexcept { return issues_; }
  const char* kind() const noexcept override { return "IntelligenceValidationError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }
  std::optional<ErrorWords> words() const override {
    ErrorWords words{.sentence = std::string(DRAFT_FIELDS_MESSAGE), .fields = FieldMessages{}};
    for (const SchemaIssue& issue : issues_) {
      std::string path;
      for (const auto& part : issue.location) {
        path += path.empty() ? "" : ".";
        path += location_part_text(part);
      }
      if (path.empty()) path = "draft";
      words.fields->emplace_back(std::move(path), issue.message.empty() ? std::string("Invalid value.") : issue.message);
    }
    return words;
  }

 private:
  std::vector<SchemaIssue> issues_;
};

// --- Late-bound providers ---------------------------------------------------------

JsonObject saved_settings(const platform::Env& env) {
  const JsonObject settings = app::load_settings(env);
  const Json* block = find_member(settings, "ticker_intelligence");
  return block && block->is_object() ? block->get_object() : JsonObject{};
}

TickerIntelligenceRunStore run_store(const platform::Env& env) { return TickerIntelligenceRunStore(env); }

// --- Path values --------------------------------------------------------------------

[[noreturn]] void refuse_path(std::string name, std::string_view message) {
  throw SchemaError(std::vector<SchemaIssue>{SchemaIssue{{std::string("path"), std::move(name)}, std::string(message)}});
}

std::string key_provider(const RequestContext& request) {
  const std::string& name = request.path_param("provider");
  if (name != "openai" && name != "openrouter") refuse_path("provider", app::PROVIDER_NAME_MESSAGE);
  return name;
}

std::string model_provider(const RequestContext& request) {
  const std::string& name = request.path_param("provider");
  if (name != "openai" && name != "openrouter" && name != "ollama") refuse_path("provider", CHOOSE_PROVIDER);
  return name;
}

// The path's request id trimmed, 1..128 characters.
std::string path_request_id(const RequestContext& request) {
  std::string id = trim(request.path_param("request_id"));
  if (id.empty() || code_points(id) > 128) {
    throw FinancialValidationError("request_id", std::string(INVALID_REQUEST_ID));
  }
  return id;
}

Answer one(std::string_view key, Json value) {
  JsonObject answer;
  answer[key] = std::move(value);
  return Answer::json(answer);
}

// --- Routes ---------------------------------------------------------------------------

Answer credentials(const Wiring& wiring, RequestContext&) {
  auto store = wiring.credential_store();
  // Whether a key can be kept here now (the screens read why from the
  // settings' keystore; environment keys work either way). Asked first, so a
  // keystore that does not answer is not asked for each key as well.
  const bool available = store->available();
  JsonObject answer;
  answer["credentials"] = JsonArray{store->status("openai").to_json(), store->status("openrouter").to_json()};
  answer["keystore_available"] = available;
  return Answer::json(answer);
}

Answer set_credential(const Wiring& wiring, RequestContext& request) {
  const std::string provider = key_provider(request);
  const auto& credential = request.body().at("credential").as_string();
  return one("credential", wiring.credential_store()->set(provider, credential).to_json());
}

Answer remove_credential(const Wiring& wiring, RequestContext& request) {
  const std::string provider = key_provider(request);
  return one("credential", wiring.credential_store()->remove(provider).to_json());
}

Answer oauth_start(const Wiring& wiring, RequestContext&) {
  return Answer::json(wiring.openrouter_oauth_manager()->start());
}

Answer oauth_status(const Wiring& wiring, RequestContext& request) {
  return Answer::json(wiring.openrouter_oauth_manager()->status(request.path_param("session_id")));
}

Answer oauth_cancel(const Wiring& wiring, RequestContext& request) {
  return Answer::json(wiring.openrouter_oauth_manager()->cancel(request.path_param("session_id")));
}

Answer models(const Wiring& wiring, RequestContext& request) {
  const std::string name = model_provider(request);
  auto provider = wiring.ticker_provider(name, saved_settings(request.env()));
  JsonObject answer;
  answer["provider"] = name;
  answer["models"] = provider->list_models();
  return Answer::json(answer);
}

// Capabilities of `model`: ProviderError unless available with strict output
// (and, for retrieval, web search).
Json examined_model(AnalysisProvider& provider, const std::string& model, bool retrieval) {
  Json capabilities = provider.capabilities(model);
  const JsonObject& fields = capabilities.get_object();
  auto yes = [&](std::string_view key) {
    const Json* value = find_member(fields, key);
    return value && value->is_bool() && value->get_bool();
  };
  if (!yes("available") || !yes("structured_outputs")) throw ProviderError(std::string(MODEL_INCOMPATIBLE));
  if (retrieval && !yes("web_search")) throw ProviderError(std::string(RETRIEVAL_MODEL_INCOMPATIBLE));
  return capabilities;
}

Answer test_provider(const Wiring& wiring, RequestContext& request) {
  const std::string name = model_provider(request);
  const JsonObject saved = saved_settings(request.env());
  auto provider = wiring.ticker_provider(name, saved);
  Json connection = provider->test_connection();
  const bool analysis = text_or_empty(saved, "analysis_provider") == name;
  const bool web = text_or_empty(saved, "web_provider") == name;
  const std::string analysis_model = text_or_empty(saved, "analysis_model");
  const std::string web_model = text_or_empty(saved, "web_model");
  if (analysis && !analysis_model.empty()) {
    connection.as_object()["selected_model"] = examined_model(*provider, analysis_model, false);
    // Serving both roles, the retrieval model is examined too when it is another model.
    if (web && !web_model.empty() && web_model != analysis_model) (void)examined_model(*provider, web_model, true);
  } else if (web && !analysis && !web_model.empty()) {
    connection.as_object()["selected_model"] = examined_model(*provider, web_model, true);
  }
  JsonObject answer;
  answer["provider"] = name;
  answer["connection"] = std::move(connection);
  return Answer::json(answer);
}

Answer disclosure(RequestContext& request) {
  return one("disclosure", consent_disclosure(validate_analysis_request(request.body())));
}

Answer inference_summary(RequestContext& request) {
  TickerIntelligenceRunStore store = run_store(request.env());
  JsonObject answer;
  answer["scope"] = "completed_ticker_briefs_only";
  answer["summary"] = store.inference_summary();
  answer["task_value"] = store.task_value_summary();
  return Answer::json(answer);
}

// Runs `work`; any failure other than a consent refusal or a provider
// failure becomes the provider failure `sentence`.
template <typename Work>
Json wrapped(std::string_view sentence, Work&& work) {
  try {
    return work();
  } catch (const TickerIntelligenceError&) {
    throw;
  } catch (const ProviderError&) {
    throw;
  } catch (const research::ResearchLedgerError&) {
    throw;
  } catch (const std::exception&) {
    throw ProviderError(std::string(sentence), std::current_exception());
  }
}

// A new analysis service for one request.
TickerIntelligenceService ticker_service(const Wiring& wiring) {
  ServiceParts parts;
  parts.provider_resolver = [&wiring](std::string_view name, const JsonObject& settings) {
    return wiring.ticker_provider(name, settings);
  };
  parts.settings_loader = [env = wiring.env] { return app::load_settings(env); };
  parts.env = wiring.env;
  parts.position_context_loader = [env = wiring.env](const std::vector<std::string>& tickers) {
    return private_ticker_context(tickers, research::ResearchLedgerStore(product_dir(env), env), env);
  };
  parts.market_evidence_loader = [env = wiring.env](const std::vector<std::string>& tickers) {
    return market_ticker_evidence(tickers, env);
  };
  return TickerIntelligenceService(std::move(parts));
}

Answer analyze(const Wiring& wiring, RequestContext& request) {
  return one("drafts", wrapped(ANALYSIS_FAILED, [&] { return Json(ticker_service(wiring).analyze(request.body())); }));
}

Json confirm_draft(const Wiring& wiring, const Json& draft, const std::string& key) {
  try {
    return ticker_service(wiring).confirm(draft, key);
  } catch (const IntelligenceValidationError& refused) {
    throw DraftRefusedError(refused.issues());
  }
}

Answer confirm(const Wiring& wiring, RequestContext& request) {
  const std::string key = required_mutation_id(request.header("Idempotency-Key"), "Ticker Intelligence confirmation");
  return one("result", confirm_draft(wiring, request.body().at("draft"), key));
}

Answer brief(RequestContext& request) {
  return one("brief", research::ResearchLedgerStore(product_dir(request.env()), request.env())
                          .intelligence_brief(request.path_param("brief_id")));
}

Answer refresh(const Wiring& wiring, RequestContext& request) {
  const JsonObject& body = request.body();
  return Answer::json(wrapped(REFRESH_FAILED, [&] {
    return ticker_service(wiring).refresh(body.at("brief_id").as_string(), body.at("request"));
  }));
}

Answer accept_refresh(const Wiring& wiring, RequestContext& request) {
  const std::string key =
      required_mutation_id(request.header("Idempotency-Key"), "Ticker Intelligence refresh acceptance");
  const JsonObject& body = request.body();
  JsonObject answer;
  answer["result"] = confirm_draft(wiring, body.at("draft"), key);
  answer["accepted_refresh_id"] = body.at("refresh_id");
  answer["supersedes_brief_id"] = body.at("brief_id");
  return Answer::json(answer);
}

Answer cancel(const Wiring& wiring, RequestContext& request) {
  const std::string id = path_request_id(request);
  run_store(request.env()).record_cancelled(id);
  bool upstream = false;
  try {
    const JsonObject saved = saved_settings(request.env());
    std::string name = text_or_empty(saved, "analysis_provider");
    if (name.empty()) name = "ollama";
    upstream = wiring.ticker_provider(name, saved)->cancel(id);
  } catch (const std::exception&) {
    upstream = false;  // the run is cancelled here whatever the provider can do
  }
  JsonObject answer;
  answer["request_id"] = id;
  answer["cancelled"] = true;
  answer["cancelled_upstream"] = upstream;
  return Answer::json(answer);
}

Answer discard(RequestContext& request) {
  const std::string id = path_request_id(request);
  run_store(request.env()).discard(id);
  JsonObject answer;
  answer["request_id"] = id;
  answer["discarded"] = true;
  return Answer::json(answer);
}

std::string at(std::string_view tail) { return std::string(BASE) + std::string(tail); }

}  // namespace

Router ticker_intelligence_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {std::string(FEATURE)});
  router.add({.method = "GET", .pattern = at("/credentials"), .handler = wired(wiring, credentials)});
  router.add({.method = "PUT", .pattern = at("/credentials/{provider}"), .body = &schemas::ProviderCredentialRequest,
              .handler = wired(wiring, set_credential)});
  router.add({.method = "DELETE", .pattern = at("/credentials/{provider}"),
              .handler = wired(wiring, remove_credential)});
  router.add({.method = "POST", .pattern = at("/oauth/openrouter/start"), .handler = wired(wiring, oauth_start)});
  router.add({.method = "GET", .pattern = at("/oauth/openrouter/{session_id}"),
              .handler = wired(wiring, oauth_status)});
  router.add({.method = "DELETE", .pattern = at("/oauth/openrouter/{session_id}"),
              .handler = wired(wiring, oauth_cancel)});
  router.add({.method = "GET", .pattern = at("/providers/{provider}/models"), .handler = wired(wiring, models)});
  router.add({.method = "POST", .pattern = at("/providers/{provider}/test"), .handler = wired(wiring, test_provider)});
  router.add({.method = "POST", .pattern = at("/disclosure"), .body = &analysis_request_schema(), .handler = disclosure});
  router.add({.method = "GET", .pattern = at("/inference-summary"), .handler = inference_summary});
  router.add({.method = "POST", .pattern = at("/analyze"), .body = &analysis_request_schema(),
              .handler = wired(wiring, analyze)});
  router.add({.method = "POST", .pattern = at("/confirm"), .body = &schemas::IntelligenceConfirmRequest,
              .handler = wired(wiring, confirm)});
  router.add({.method = "GET", .pattern = at("/briefs/{brief_id}"), .handler = brief});
  router.add({.method = "POST", .pattern = at("/refresh"), .body = &schemas::IntelligenceRefreshRequest(),
              .handler = wired(wiring, refresh)});
  router.add({.method = "POST", .pattern = at("/refresh/accept"), .body = &schemas::IntelligenceRefreshAcceptRequest,
              .handler = wired(wiring, accept_refresh)});
  router.add({.method = "POST", .pattern = at("/{request_id}/cancel"), .handler = wired(wiring, cancel)});
  router.add({.method = "DELETE", .pattern = at("/{request_id}"), .handler = discard});
  return router;
}

}  // namespace marrowkit::service
