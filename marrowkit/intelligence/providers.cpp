/*
 * Turns one analysis request into calls of the OpenAI Responses, OpenRouter chat-completions or
 * Ollama chat interface, and their answers into drafts, evidence and usage records. A generation
 * settles the model, refuses what the provider cannot or may not do, posts the prompt with the
 * strict schema through request_json, and hands the content found to finish_generated_draft. The
 * refusals come before the post, so a refused request sends no prompt. Two pieces of state outlive
 * a call: OpenRouter's cache_ of listed models, and Ollama's cloud_model_, which a generation sets
 * and the usage reading consults.
 */
#include "marrowkit/intelligence/providers.h"

#include <algorithm>
#include <set>
#include <utility>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::intelligence {

namespace {

// Paths are appended with their own leading slash, so a base ending in one would give a double
// slash. Every trailing slash goes, and an address made only of slashes comes out empty.
std::string without_trailing_slash(std::string_view url) {
  std::string out(trim_view(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// An empty address in the endpoint selects the fallback; a given one is trimmed like the fallback.
std::string base_or(const ProviderEndpoint& endpoint, std::string_view fallback) {
  return without_trailing_slash(endpoint.base_url.empty() ? fallback : std::string_view(endpoint.base_url));
}

// A number held as a double is not whole here, even one such as 12.0.
bool is_whole(const Json& value) { return value.is_int64() || value.is_uint64(); }


// A model of spaces only is trimmed to nothing, so the checks for an empty model catch it too.
std::string model_of(const JsonObject& request) { return trim(text_or_empty(request, "model")); }

Json capabilities_answer(std::string_view model, bool available, bool structured, bool web) {
  return JsonObject{{"model", model}, {"available", available}, {"structured_outputs", structured},
                    {"web_search", web}};
}

// The Responses form, with name, strict and schema beside the type. Chat completions nests them
// under a json_schema member, so OpenRouter builds its own map and cannot share this one.
Json json_schema_format(const Json& schema) {
  return JsonObject{{"type", "json_schema"},
                    {"name", "ticker_intelligence_draft"},
                    {"strict", true},
                    {"schema", strict_provider_schema(schema)}};
}

JsonObject message(std::string_view role, std::string_view content) {
  return JsonObject{{"role", role}, {"content", content}};
}

// UsageMetadata in US dollars.
Json usage_record(Json input, Json output, Json total, Json cost, bool is_estimate = false) {
  // Counts and cost are passed on as given, null included, so an unknown figure stays distinct
  // from a zero.
  return JsonObject{{"input_tokens", std::move(input)}, {"output_tokens", std::move(output)},
                    {"total_tokens", std::move(total)}, {"cost", std::move(cost)},
                    {"currency", "USD"},              {"is_estimate", is_estimate}};
}

// Sentences of a Responses answer that carries no usable brief. They live
// here, beside the one reading that says them.
constexpr std::string_view OPENAI_REFUSED_MESSAGE = "OpenAI's model declined to {task}: \"{refusal}\". {nothing}.";
// {doing} and {nothing} are filled by task_sentence; a pattern with {refusal} or {reason} gets
// that last part from refuse_unfinished_answer.
constexpr std::string_view OPENAI_CUT_SHORT_MESSAGE =
    "OpenAI stopped {doing} before it was finished because the answer reached the model's output limit "
    "(max_output_tokens). {nothing}; try again or choose a model that writes longer answers.";
constexpr std::string_view OPENAI_FILTERED_MESSAGE =
    "OpenAI's content filter stopped {doing} before it was finished. {nothing}.";
constexpr std::string_view OPENAI_INCOMPLETE_MESSAGE =
    "OpenAI stopped {doing} before it was finished ({reason}). {nothing}.";

// What an unfinished answer was for, in the sentences above.
struct AnswerTask {
  // Each part must fit the grammar of the patterns, and nothing carries no full stop of its own.
  // With brief_task the filter sentence reads: OpenAI's content filter stopped the brief before it
  // was finished. Nothing was drafted.
  std::string task, doing, nothing;
};
AnswerTask brief_task() { return {"write this brief", "the brief", "Nothing was drafted"}; }
AnswerTask evidence_task(const std::string& ticker) {
  return {"gather evidence about " + ticker, "gathering evidence about " + ticker, "No evidence was kept"};
}

// Leaves {refusal} and {reason} standing for the caller. They hold text from the answer and are
// filled last, so a placeholder inside that text is not replaced in turn.
std::string task_sentence(std::string_view pattern, const AnswerTask& task) {
  std::string text = replace_placeholder(pattern, "{task}", task.task);
  text = replace_placeholder(text, "{doing}", task.doing);
  return replace_placeholder(text, "{nothing}", task.nothing);
}
// Counts bytes of the refusal itself; the ellipsis that marks a cut adds three more, so at most
// 303 bytes are shown.
constexpr std::size_t REFUSAL_SHOWN_BYTES = 300;

// The text cut to at most `limit` bytes on a UTF-8 character boundary.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped, and it exists because the text is longer than the
  // limit. While it is a continuation byte the cut would split a character, so the end moves back.
  // With a limit of 300 and an é in bytes 299 and 300, the end goes to 299 and the whole é is left
  // out.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// Every content part of the given type of every message of a Responses
// answer, in order.
template <class Visit>
void each_content_part(const JsonObject& answer, std::string_view type, Visit&& visit) {
  // An answer without an output list visits nothing, and each malformed entry below is skipped
  // rather than refused.
  const JsonArray* output = list_or_nothing(find_member(answer, "output"));
  if (!output) return;
  for (const Json& item : *output) {
    const JsonObject* entry = object_or_nothing(&item);
    // The output list may also hold entries that are not messages, such as the record of a web
    // search; they carry no answer text.
    if (!entry || text_or_empty(*entry, "type") != "message") continue;
    const JsonArray* parts = list_or_nothing(find_member(*entry, "content"));
    if (!parts) continue;
    for (const Json& part : *parts) {
      const JsonObject* piece = object_or_nothing(&part);
      // The visitor may throw to end the walk at once, as the reading of refusals does.
      if (piece && text_or_empty(*piece, "type") == type) visit(*piece);
    }
  }
}

// Every output_text part of every message of a Responses answer, in order.
template <class Visit>
void each_output_text(const JsonObject& answer, Visit&& visit) {
  each_content_part(answer, "output_text", std::forward<Visit>(visit));
}

// A Responses answer that cannot hold a whole brief says why: a refusal part
// of a message (the model declined), or the answer's status "incomplete"
// with its `incomplete_details.reason` (cut off at the output limit or by the
// content filter). The raw answer has no aggregated `output_text` member; the
// text is only ever assembled from `output[].content[]`.
void refuse_unfinished_answer(const JsonObject& answer, const AnswerTask& task) {
  // Refusals are looked for whatever the status says, since a declined answer can still count as
  // completed. The first refusal part throws, so the status is read only when there is none.
  each_content_part(answer, "refusal", [&](const JsonObject& piece) {
    const std::string refusal = cut_utf8(trim(text_or_empty(piece, "refusal")), REFUSAL_SHOWN_BYTES);
    throw ProviderError(replace_placeholder(task_sentence(OPENAI_REFUSED_MESSAGE, task), "{refusal}", refusal));
  });
  // Any other status passes, and the caller goes on to read the text.
  if (text_or_empty(answer, "status") != "incomplete") return;
  const JsonObject* details = object_or_nothing(find_member(answer, "incomplete_details"));
  // Missing details and an empty reason end alike, as "no reason given" in the last sentence. A
  // reason not known here is shown as it came.
  const std::string reason = details ? text_or_empty(*details, "reason") : "";
  if (reason == "max_output_tokens") throw ProviderError(task_sentence(OPENAI_CUT_SHORT_MESSAGE, task));
  if (reason == "content_filter") throw ProviderError(task_sentence(OPENAI_FILTERED_MESSAGE, task));
  throw ProviderError(replace_placeholder(task_sentence(OPENAI_INCOMPLETE_MESSAGE, task), "{reason}",
                                          reason.empty() ? "no reason given" : reason));
}

// The message of the first choice of a chat-completions answer, or nullptr.
const JsonObject* first_message(const JsonObject& answer) {
  // Each step gives nullptr when the shape is wrong, and the test for an empty list has to precede
  // front().
  const JsonArray* choices = list_or_nothing(find_member(answer, "choices"));
  const JsonObject* first = choices && !choices->empty() ? object_or_nothing(&choices->front()) : nullptr;
  return first ? object_or_nothing(find_member(*first, "message")) : nullptr;
}

// True when the per-ticker request carries the user's private position context.
bool carries_position_context(const JsonObject& request) {
  // Either one is enough: a request whose flag is off but which holds a position_context still
  // counts as carrying it.
  return flag_or_false(request, "include_position_context") || is_set(request, "position_context");
}

}  // namespace

// ------------------------------------------------------------------ OpenAI

OpenAIProvider::OpenAIProvider(std::string api_key, const platform::Clock& clock, platform::HttpTransport* transport,
                               ProviderEndpoint endpoint)
    : HttpProvider(clock, transport, endpoint.timeout),
      key_(std::move(api_key)),
      base_(base_or(endpoint, OPENAI_API_BASE)) {}

platform::HttpHeaders OpenAIProvider::headers() const {
  return {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
}

JsonObject OpenAIProvider::create_response(const JsonObject& body) {
  // Two attempts in all, so a time-out, a connection failure, 408, 409, 429 or a 5xx is sent once
  // more.
  return request_json("POST", base_ + "/responses", headers(), Json(body), 2);
}

JsonArray OpenAIProvider::list_models() {
  JsonObject answer = request_json("GET", base_ + "/models", headers(), std::nullopt, 2);
  std::vector<std::string> ids;
  if (const JsonArray* data = list_or_nothing(find_member(answer, "data"))) {
    for (const Json& entry : *data) {
      const JsonObject* model = object_or_nothing(&entry);
      if (!model) continue;
      std::string id = text_or_empty(*model, "id");
      // The list is narrowed by the start of the id alone: o1-mini stays because of o1, while an
      // id such as text-embedding-3-small is dropped. A new model family stays hidden until its
      // prefix is added here.
      for (std::string_view prefix : {"gpt-", "o1", "o3", "o4", "chatgpt-"}) {
        if (id.starts_with(prefix)) {
          ids.push_back(id);
          break;
        }
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  JsonArray out;
  for (const std::string& id : ids) {
    // The strict flag follows from the prefix filter and is not read from the answer, so widening
    // the filter also claims strict output for the models it lets in.
    out.emplace_back(JsonObject{{"id", id}, {"name", id}, {"strict_structured_output", true}});
  }
  return out;
}

Json OpenAIProvider::test_connection() {
  // Listing the models is the test: it throws on a failure, so ok is only built after a good
  // answer.
  return JsonObject{{"ok", true}, {"model_count", static_cast<std::int64_t>(list_models().size())}};
}

Json OpenAIProvider::capabilities(std::string_view model) {
  // Nothing is cached, so each question costs a listing request. All three abilities rest on the
  // model being in the filtered list.
  bool listed = false;
  for (const Json& entry : list_models()) listed = listed || entry.get_object().at("id").get_string() == model;
  return capabilities_answer(model, listed, listed, listed);
}

Json OpenAIProvider::generate_structured_brief(const JsonObject& request, const JsonArray& evidence,
                                               const Json& schema, bool web_enabled) {
  const std::string model = model_of(request);
  if (model.empty()) throw ProviderCapabilityError(std::string(OPENAI_SELECT_MODEL));
  JsonObject body{{"model", model},
                  {"input", build_analysis_prompt(request, evidence, schema)},
                  {"store", false},
                  {"text", JsonObject{{"format", json_schema_format(schema)}}}};
  if (web_enabled) body["tools"] = JsonArray{JsonObject{{"type", "web_search"}}};
  JsonObject answer = create_response(body);
  // Has to run before the text is gathered. An answer cut off at the output limit holds half a
  // JSON document, which would otherwise be reported as malformed output instead of by its real
  // reason.
  refuse_unfinished_answer(answer, brief_task());
  // The aggregated output text: every output_text of every message, in order.
  Json content = nullptr;
  // The content stays null until a first text part is seen, so an answer without text is reported
  // as having no structured content rather than as bad JSON. A draft split over two parts is
  // joined without a separator.
  std::string text;
  each_output_text(answer, [&](const JsonObject& piece) {
    text += text_or_empty(piece, "text");
    content = text;
  });
  return finish_generated_draft(*this, content, model, answer);
}

JsonArray OpenAIProvider::retrieve_evidence(const std::vector<std::string>& tickers, std::string_view model) {
  JsonArray out;
  // One request per ticker, in the order given. A failure on any of them throws and drops the
  // evidence gathered so far.
  for (const std::string& ticker : tickers) {
    JsonObject body{{"model", model},
                    {"input", replace_placeholder(OPENAI_WEB_QUESTION, "{ticker}", ticker)},
                    {"tools", JsonArray{JsonObject{{"type", "web_search"}}}},
                    {"store", false}};
    const JsonObject answer = create_response(body);
    refuse_unfinished_answer(answer, evidence_task(ticker));
    each_output_text(answer, [&](const JsonObject& piece) {
      // Citation offsets count within the text of their own part, so each part is handled with its
      // own annotations. Joining the texts first would shift the later excerpts.
      const JsonArray* annotations = list_or_nothing(find_member(piece, "annotations"));
      for (Json& evidence : web_evidence_from_citations(ticker, name(), text_or_empty(piece, "text"),
                                                        annotations ? *annotations : JsonArray{}, clock().now())) {
        out.push_back(std::move(evidence));
      }
    });
  }
  return out;
}

Json OpenAIProvider::normalize_usage_and_cost(const Json& response) {
  JsonObject answer = render_response(response);
  const JsonObject* usage = object_or_nothing(find_member(answer, "usage"));
  // The cost is null because it is not taken from this answer, which leaves it unknown rather than
  // free.
  return usage_record(copy_or_null(usage, "input_tokens"), copy_or_null(usage, "output_tokens"),
                      copy_or_null(usage, "total_tokens"), nullptr);
}

// -------------------------------------------------------------- OpenRouter

OpenRouterProvider::OpenRouterProvider(std::string api_key, const platform::Clock& clock,
                                       platform::HttpTransport* transport, ProviderEndpoint endpoint)
    : HttpProvider(clock, transport, endpoint.timeout),
      key_(trim(api_key)),
      base_(base_or(endpoint, OPENROUTER_API_BASE)) {
  // The key was trimmed when it was stored, so one of spaces only is refused here, before a
  // request can be built with it.
  if (key_.empty()) throw ProviderError(std::string(OPENROUTER_CREDENTIAL_NEEDED));
}

platform::HttpHeaders OpenRouterProvider::headers() const {
  return {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
}

// Besides returning the list, this fills cache_, which capabilities reads. It makes a single
// attempt, unlike the OpenAI listing.
JsonArray OpenRouterProvider::list_models() {
  JsonObject answer = request_json("GET", base_ + "/models", headers());
  JsonArray out;
  const JsonArray* data = list_or_nothing(find_member(answer, "data"));
  for (const Json& item : data ? *data : JsonArray{}) {
    const JsonObject* entry = object_or_nothing(&item);
    if (!entry) continue;
    if (const JsonObject* architecture = object_or_nothing(find_member(*entry, "architecture"))) {
      // Only a non-empty list without text rules a model out: image alone is dropped, image with
      // text is kept. When the list is missing or empty the model stays.
      const JsonArray* modalities = list_or_nothing(find_member(*architecture, "output_modalities"));
      if (modalities && !modalities->empty() &&
          std::none_of(modalities->begin(), modalities->end(),
                       [](const Json& m) { return m.is_string() && m.get_string() == "text"; })) {
        continue;
      }
    }
    // The set both sorts the names and removes repeats: tools, response_format, tools becomes
    // response_format, tools.
    std::set<std::string> parameters;
    if (const JsonArray* given = list_or_nothing(find_member(*entry, "supported_parameters"))) {
      for (const Json& p : *given) {
        if (p.is_string()) parameters.emplace(p.get_string());
      }
    }
    const std::string id = text_or_empty(*entry, "id");
    // The id is the cache key and the name sent in requests, so an entry without one is of no use.
    // A missing label is replaced by the id.
    if (id.empty()) continue;
    std::string label = text_or_empty(*entry, "name");
    if (label.empty()) label = id;
    JsonArray sorted;
    for (const std::string& p : parameters) sorted.emplace_back(p);
    // Strict output needs both structured_outputs and response_format among the parameters; either
    // alone leaves the flag false and a generation refused.
    JsonObject info{{"id", id},
                    {"name", label},
                    {"supported_parameters", std::move(sorted)},
                    {"strict_structured_output",
                     parameters.contains("structured_outputs") && parameters.contains("response_format")},
                    {"tools", parameters.contains("tools")},
                    {"pricing", copy_or_null(entry, "pricing")}};
    // The cache takes its copy before the map is moved into the list on the next line; the other
    // order would store an emptied map. A repeated id overwrites the earlier entry.
    cache_[id] = info;
    out.emplace_back(std::move(info));
  }
  return out;
}

Json OpenRouterProvider::test_connection() {
  return JsonObject{{"ok", true}, {"model_count", static_cast<std::int64_t>(list_models().size())}};
}

Json OpenRouterProvider::capabilities(std::string_view model) {
  // Only a miss asks the service, so a known model keeps the abilities of the listing that brought
  // it in. An unknown model causes a new listing each time it is asked for.
  if (!cache_.contains(model)) list_models();
  auto found = cache_.find(model);
  if (found == cache_.end()) return capabilities_answer(model, false, false, false);
  const JsonObject& info = found->second;
  // Web search is answered from the model's tools flag.
  return capabilities_answer(model, true, info.at("strict_structured_output").as_bool(), info.at("tools").as_bool());
}

void OpenRouterProvider::ensure_capabilities(std::string_view model, bool web_enabled) {
  Json found = capabilities(model);
  const JsonObject& caps = found.get_object();
  // Availability is tested first because an unknown model has all its flags false and would
  // otherwise be described as lacking strict output.
  if (!caps.at("available").as_bool()) throw ProviderCapabilityError(std::string(OPENROUTER_MODEL_UNAVAILABLE));
  if (!caps.at("structured_outputs").as_bool()) throw ProviderCapabilityError(std::string(MODEL_NOT_STRICT));
  if (web_enabled && !caps.at("web_search").as_bool()) throw ProviderCapabilityError(std::string(MODEL_NO_WEB_TOOLS));
}

Json OpenRouterProvider::generate_structured_brief(const JsonObject& request, const JsonArray& evidence,
                                                   const Json& schema, bool web_enabled) {
  const std::string model = model_of(request);
  // An empty model needs no check of its own: the listing skips entries without an id, so the
  // empty name is never cached and ends as unavailable.
  ensure_capabilities(model, web_enabled);
  // With require_parameters OpenRouter routes only to upstream providers that support every
  // parameter sent, so the response_format is not silently ignored.
  JsonObject body{
      {"model", model},
      {"messages", JsonArray{message("system", OPENROUTER_SYSTEM_LINE),
                             message("user", build_analysis_prompt(request, evidence, schema))}},
      {"response_format", JsonObject{{"type", "json_schema"},
                                     {"json_schema", JsonObject{{"name", "ticker_intelligence_draft"},
                                                                {"strict", true},
                                                                {"schema", strict_provider_schema(schema)}}}}},
      {"provider", JsonObject{{"require_parameters", true}}},
      {"stream", false}};
  if (web_enabled) body["plugins"] = JsonArray{JsonObject{{"id", "web"}}};
  // One attempt only: a time-out is reported and the generation is not sent again.
  JsonObject answer = request_json("POST", base_ + "/chat/completions", headers(), Json(body));
  const JsonObject* reply = first_message(answer);
  const Json* content = reply ? find_member(*reply, "content") : nullptr;
  // The pointer is tested before it is read. Content that is present but not text passes this line
  // and is refused while the draft is finished.
  if (!content || content->is_null()) throw ProviderError(std::string(OPENROUTER_NO_CONTENT));
  return finish_generated_draft(*this, *content, model, answer);
}

JsonArray OpenRouterProvider::retrieve_evidence(const std::vector<std::string>& tickers, std::string_view model) {
  // Checked once for the whole list, before the first request, with the same demands as a
  // generation that uses the web.
  ensure_capabilities(model, true);
  JsonArray out;
  for (const std::string& ticker : tickers) {
    JsonObject body{
        {"model", model},
        {"messages", JsonArray{message("user", replace_placeholder(OPENROUTER_WEB_QUESTION, "{ticker}", ticker))}},
        {"plugins", JsonArray{JsonObject{{"id", "web"}}}},
        {"provider", JsonObject{{"require_parameters", true}}},
        {"stream", false}};
    JsonObject answer = request_json("POST", base_ + "/chat/completions", headers(), Json(body));
    const JsonObject* reply = first_message(answer);
    // Only a missing message is refused here. A message without text still counts, since its
    // citations may be all that is needed.
    if (!reply) throw ProviderError(std::string(OPENROUTER_WEB_NO_CONTENT));
    JsonArray citations;
    // Citations come from two places: annotations of the message and a plain list of URLs on the
    // answer. The annotations go first because the first mention of a URL decides its item, and
    // they can bring a title and a range.
    if (const JsonArray* annotations = list_or_nothing(find_member(*reply, "annotations"))) citations = *annotations;
    if (const JsonArray* urls = list_or_nothing(find_member(answer, "citations"))) {
      for (const Json& url : *urls) {
        // A bare URL is given the map form the evidence helper reads, with itself as the title and
        // no range, so its excerpt is the start of the answer.
        if (url.is_string()) citations.emplace_back(JsonObject{{"type", "url_citation"}, {"url", url}, {"title", url}});
      }
    }
    for (Json& evidence :
         web_evidence_from_citations(ticker, name(), text_or_empty(*reply, "content"), citations, clock().now())) {
      out.push_back(std::move(evidence));
    }
  }
  return out;
}

Json OpenRouterProvider::normalize_usage_and_cost(const Json& response) {
  JsonObject answer = render_response(response);
  const JsonObject* usage = object_or_nothing(find_member(answer, "usage"));
  // Chat completions names its counts prompt and completion tokens; they are mapped onto the input
  // and output names used everywhere else.
  return usage_record(copy_or_null(usage, "prompt_tokens"), copy_or_null(usage, "completion_tokens"),
                      copy_or_null(usage, "total_tokens"), copy_or_null(usage, "cost"),
                      truthy(copy_or_null(usage, "is_estimate")));
}

// ------------------------------------------------------------------ Ollama

OllamaProvider::OllamaProvider(std::string base_url, bool remote_confirmed, const platform::Clock& clock,
                               platform::HttpTransport* transport, std::chrono::milliseconds timeout)
    : HttpProvider(clock, transport, timeout), base_(without_trailing_slash(base_url)) {
  auto parts = address_parts(base_);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    throw ProviderCapabilityError(std::string(OLLAMA_URL_SCHEME));
  }
  // The comparison is by text and relies on the host being lower case and without brackets. Any
  // other spelling, even another address of the same machine, counts as remote.
  loopback_ = parts->host == "::1" || parts->host == "127.0.0.1" || parts->host == "localhost";
  plain_http_ = parts->scheme == "http";
  remote_confirmed_ = remote_confirmed;
  // Throwing from the constructor means that no provider for an unconfirmed remote address ever
  // exists, so later methods need not ask again about the address.
  if (!loopback_ && !remote_confirmed) throw ProviderCapabilityError(std::string(OLLAMA_CONFIRM_REMOTE));
}

bool is_ollama_cloud_model(std::string_view model) {
  // The tag is what follows the last colon. The tags 120b-cloud and Cloud both count, 8b does not,
  // and a name without a colon is not a cloud model whatever else it contains.
  const std::size_t colon = model.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string tag = ascii_lower(model.substr(colon + 1));
  return tag == "cloud" || tag.ends_with("-cloud");
}

JsonArray OllamaProvider::list_models() {
  JsonObject answer = request_json("GET", base_ + "/api/tags", {});
  JsonArray out;
  const JsonArray* models = list_or_nothing(find_member(answer, "models"));
  for (const Json& item : models ? *models : JsonArray{}) {
    const JsonObject* entry = object_or_nothing(&item);
    if (!entry) continue;
    std::string model = text_or_empty(*entry, "model"), label = text_or_empty(*entry, "name");
    // Either of the two names stands in for the other, and an entry with neither is skipped, so
    // each id in the list is non-empty.
    if (model.empty() && label.empty()) continue;
    out.emplace_back(JsonObject{{"id", model.empty() ? label : model},
                                {"name", label.empty() ? model : label},
                                {"size", copy_or_null(entry, "size")},
                                {"strict_structured_output", true}});
  }
  return out;
}

Json OllamaProvider::test_connection() {
  return JsonObject{{"ok", true},
                    {"model_count", static_cast<std::int64_t>(list_models().size())},
                    {"is_loopback", loopback_}};
}

Json OllamaProvider::capabilities(std::string_view model) {
  bool listed = false;
  for (const Json& entry : list_models()) listed = listed || entry.get_object().at("id").get_string() == model;
  // Web search is false even for a listed model, in line with the refusal in
  // generate_structured_brief.
  return capabilities_answer(model, listed, listed, false);
}

Json OllamaProvider::generate_structured_brief(const JsonObject& request, const JsonArray& evidence,
                                               const Json& schema, bool web_enabled) {
  if (web_enabled) throw ProviderCapabilityError(std::string(OLLAMA_NO_WEB));
  const std::string model = model_of(request);
  if (model.empty()) throw ProviderCapabilityError(std::string(OLLAMA_SELECT_MODEL));
  // A cloud model is run by Ollama's service, not by this computer: the
  // prompt leaves the machine as it would for a remote address.
  cloud_model_ = is_ollama_cloud_model(model);
  // The constructor lets a loopback address through without confirmation, so this is the only
  // place where a cloud model reached through it is held back.
  if (cloud_model_ && !remote_confirmed_) throw ProviderCapabilityError(std::string(OLLAMA_CONFIRM_REMOTE));
  // Confirmation does not lift this refusal: position context goes to a remote host over https
  // only. Loopback traffic may use plain http because it stays on the machine.
  if (!loopback_ && plain_http_ && carries_position_context(request)) {
    throw ProviderCapabilityError(std::string(OLLAMA_PLAIN_HTTP_POSITION_CONTEXT));
  }
  // The format member takes the bare schema, without the name and strict flag of the other two
  // interfaces. Temperature 0 keeps the sampling as steady as the model allows.
  JsonObject body{{"model", model},
                  {"messages", JsonArray{message("system", OLLAMA_SYSTEM_LINE),
                                         message("user", build_analysis_prompt(request, evidence, schema))}},
                  {"format", strict_provider_schema(schema)},
                  {"stream", false},
                  {"options", JsonObject{{"temperature", 0}}}};
  JsonObject answer = request_json("POST", base_ + "/api/chat", {{"Content-Type", "application/json"}}, Json(body));
  // Without a message the content becomes null, which the finishing step reports as no structured
  // content.
  const JsonObject* reply = object_or_nothing(find_member(answer, "message"));
  return finish_generated_draft(*this, copy_or_null(reply, "content"), model, answer);
}

Json OllamaProvider::normalize_usage_and_cost(const Json& response) {
  JsonObject answer = render_response(response);
  Json input = copy_or_null(&answer, "prompt_eval_count");
  Json output = copy_or_null(&answer, "eval_count");
  Json total = nullptr;
  // A total exists only when both counts are whole numbers: 120 and 45 give 165, while one missing
  // count leaves it null rather than a partial sum.
  if (is_whole(input) && is_whole(output)) total = input.to_number<std::int64_t>() + output.to_number<std::int64_t>();
  // The run was local only if the address, the model last asked for and the model named in the
  // answer all say so. The answer's own name covers a reading that follows no generation of this
  // object.
  const bool local = loopback_ && !cloud_model_ && !is_ollama_cloud_model(text_or_empty(answer, "model"));
  // A local run costs 0.0, a known figure; for the others the price is unknown and stays null.
  return usage_record(input, output, total, local ? Json(0.0) : Json(nullptr));
}

}  // namespace marrowkit::intelligence
