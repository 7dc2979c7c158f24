/*
 * Builds prompts and strict schemas for analysis providers, sends JSON over HTTP with retries, and
 * turns answers into validated drafts and web citations into evidence items.
 * HttpProvider::request_json yields the answer object; finish_generated_draft takes the generated
 * content together with that answer, and adds model names and usage to the draft. Failed requests
 * pass through translate_provider_failure, which picks one sentence by status or kind of failure
 * and keeps the cause. Text is cut by characters, not bytes, so UTF-8 stays whole.
 */
#include "marrowkit/intelligence/provider.h"

#include <set>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/logging.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {

// The logged line is built from the event alone; the sentence goes to the field, not into that
// line.
std::optional<ErrorWords> ProviderError::words() const {
  ErrorWords words = sentence_on_field("provider", what());
  words.logged = platform::event_line(PROVIDER_FAILURE_EVENT);
  return words;
}

namespace {

// Byte offsets of every character of UTF-8 text, and its byte length last.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are skipped. "aé€" takes 1, 2 and 3
    // bytes and gives 0, 1, 3 and the closing 6, so the character count is always size() - 1, and
    // empty text gives just 0.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(text.size());
  return out;
}

// The first `count` characters.
std::string first_chars(std::string_view text, std::size_t count) {
  auto offsets = char_offsets(text);
  std::size_t chars = offsets.size() - 1;
  // For text shorter than `count` this picks the closing entry, the full byte length.
  return std::string(text.substr(0, offsets[std::min(count, chars)]));
}

// A missing member arrives as null and gives nothing. Floating-point numbers are refused, and so
// are unsigned values above INT64_MAX, which would turn negative in the cast.
std::optional<std::int64_t> whole_number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// Takes the cited range, else the first 1000 characters of the text, else a default sentence.
// Indexes count characters and the end is exclusive: 7 to 13 of "Growth slowed." gives "slowed".
std::string excerpt_of(const JsonObject& citation, std::string_view text) {
  auto start = whole_number(find_member(citation, "start_index"));
  auto end = whole_number(find_member(citation, "end_index"));
  auto offsets = char_offsets(text);
  const auto length = static_cast<std::int64_t>(offsets.size() - 1);
  std::string excerpt;
  // These bounds keep both lookups inside `offsets`; an end equal to `length` uses its closing
  // entry.
  if (start && end && *start >= 0 && *start < *end && *end <= length) {
    excerpt = trim(text.substr(offsets[*start], offsets[*end] - offsets[*start]));
  }
  // Reached for missing or invalid indexes and also for a range that holds only whitespace.
  if (excerpt.empty()) excerpt = trim(first_chars(text, 1000));
  if (excerpt.empty()) excerpt = WEB_SOURCE_DEFAULT_EXCERPT;
  return first_chars(excerpt, 4000);
}

// Rewrites the schema in place, depth first from the outside in. An object with properties "a" and
// "b" ends up requiring both and allowing no others.
void strict_visit(Json& value) {
  if (value.is_array()) {
    for (Json& item : value.get_array()) strict_visit(item);
    return;
  }
  if (!value.is_object()) return;
  JsonObject& map = value.get_object();
  map.erase("default");
  const Json* type = find_member(map, "type");
  if (type && type->is_string() && type->get_string() == "object") {
    const Json* properties = find_member(map, "properties");
    const Json* additional = find_member(map, "additionalProperties");
    if (properties && properties->is_object()) {
      // The names are collected before anything is inserted, because an insertion may move the
      // object's members and leave `properties` dangling.
      JsonArray required;
      for (const auto& member : properties->get_object()) required.emplace_back(member.key());
      map["required"] = std::move(required);
      map["additionalProperties"] = false;
    } else if (additional && additional->is_object()) {
      // An open map, described only by a schema for its values, becomes a closed object without
      // properties.
      map["properties"] = JsonObject{};
      map["required"] = JsonArray{};
      map["additionalProperties"] = false;
    }
  }
  for (auto& member : map) strict_visit(member.value());
}

// A status, when there is one, decides alone: 503 is tried again, 400 is not. Without one, only a
// transport failure qualifies. `failure` must then be set, since rethrowing a null pointer is
// undefined.
bool retryable(const std::exception_ptr& failure, std::optional<int> status) {
  if (status) return *status == 408 || *status == 409 || *status == 429 || *status >= 500;
  try {
    std::rethrow_exception(failure);
  } catch (const platform::HttpTransportError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string compact_json(const Json& value) {
  return write_json(value, JsonWriteOptions{.sort_keys = false, .ensure_ascii = false});
}

ProviderError translate_provider_failure(std::exception_ptr failure, std::optional<int> status) {
  bool timed_out = false, network = false;
  try {
    // Rethrowing is how the stored exception's type is found out. A status passed in takes
    // precedence over the one the exception carries, and other types leave only that status to go
    // by.
    if (failure) std::rethrow_exception(failure);
  } catch (const ProviderStatusError& error) {
    if (!status) status = error.status();
  } catch (const platform::HttpTransportError& error) {
    timed_out = error.timed_out();
    network = !timed_out;
  } catch (...) {
  }
  std::string sentence;
  // Statuses with a sentence of their own come first, then timeout and network; any other status
  // is named by number.
  if (status && (*status == 401 || *status == 403)) {
    sentence = PROVIDER_CREDENTIAL_REJECTED;
  } else if (status && *status == 402) {
    sentence = PROVIDER_NO_CREDITS;
  } else if (status && *status == 429) {
    sentence = PROVIDER_RATE_LIMITED;
  } else if (timed_out) {
    sentence = PROVIDER_TIMED_OUT;
  } else if (network) {
    sentence = PROVIDER_UNAVAILABLE;
  } else if (status) {
    sentence = replace_placeholder(PROVIDER_FAILED_STATUS, "{status}", std::to_string(*status));
  } else {
    sentence = PROVIDER_FAILED;
  }
  return ProviderError(sentence, failure);
}

JsonObject render_response(const Json& answer) {
  if (answer.is_object()) return answer.get_object();
  throw ProviderError(std::string(PROVIDER_UNSUPPORTED_SHAPE));
}

std::string build_analysis_prompt(const JsonObject& request, const JsonArray& evidence, const Json& schema) {
  JsonObject prompt;
  prompt["task"] = ANALYSIS_TASK;
  prompt["request"] = request;
  prompt["evidence"] = evidence;
  const Json* title = schema.is_object() ? find_member(schema.get_object(), "title") : nullptr;
  // Only the schema's title enters the prompt, or null when it has no string title.
  prompt["schema_title"] = title && title->is_string() ? *title : Json(nullptr);
  return compact_json(prompt);
}

Json strict_provider_schema(const Json& schema) {
  Json copy = schema;
  strict_visit(copy);
  return copy;
}

// Content that is not a string and a string that is not JSON fail with different sentences;
// whatever parses still has to pass the draft validation.
Json parse_structured_content(const Json& content) {
  if (!content.is_string()) throw ProviderError(std::string(PROVIDER_NO_STRUCTURED_CONTENT));
  auto parsed = parse_json(content.get_string());
  if (!parsed) throw ProviderError(std::string(PROVIDER_MALFORMED_OUTPUT));
  return validate_provider_draft(*parsed);
}

// Derived from the URL alone, so the same URL gets the same id in every run: the prefix plus 24
// hex digits, 28 characters.
std::string web_evidence_id(std::string_view url) { return "web:" + sha256_hex(url).substr(0, 24); }

std::optional<AddressParts> address_parts(std::string_view url) {
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  AddressParts out;
  out.scheme = ascii_lower(url.substr(0, separator));
  std::string_view rest = url.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // bracket: "[::1]:8080" gives "::1" and "8080".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = ascii_lower(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(":")) out.port = std::string(rest.substr(1));
  } else {
    auto colon = rest.find(':');
    out.host = ascii_lower(rest.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(rest.substr(colon + 1));
  }
  return out;
}

// Unusable citations are skipped rather than failing the answer, and the rest keep their order.
JsonArray web_evidence_from_citations(std::string_view ticker, std::string_view provider_name, std::string_view text,
                                      const JsonArray& citations, SysTime retrieved) {
  const std::string retrieved_at = format_audit_timestamp(retrieved);
  std::set<std::string> taken;
  JsonArray out;
  for (const Json& entry : citations) {
    if (!entry.is_object()) continue;
    const JsonObject* citation = &entry.get_object();
    // Accepts both a citation nested under "url_citation" and one given flat.
    if (const Json* inner = find_member(*citation, "url_citation"); inner && inner->is_object()) {
      citation = &inner->get_object();
    }
    auto raw_url = find_string(*citation, "url");
    if (!raw_url) continue;
    const std::string url = trim(*raw_url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) continue;
    // Compared after trimming. The first citation of a URL wins; a later one is dropped even if it
    // cites another range.
    if (!taken.insert(url).second) continue;
    auto parts = address_parts(url);
    const std::string host = parts ? parts->host : std::string();
    std::string title;
    if (auto given = find_string(*citation, "title")) title = trim(*given);
    if (title.empty()) title = host;
    if (title.empty()) title = WEB_SOURCE_DEFAULT_TITLE;
    JsonObject item;
    item["evidence_id"] = web_evidence_id(url);
    item["ticker"] = ticker;
    item["canonical_url"] = url;
    item["title"] = first_chars(title, 500);
    item["publisher"] = first_chars(host.empty() ? std::string(WEB_SOURCE_DEFAULT_PUBLISHER) : host, 300);
    item["publication_time"] = nullptr;
    item["retrieval_time"] = retrieved_at;
    item["source_type"] = "public_web";
    item["excerpt"] = excerpt_of(*citation, text);
    item["market_data_timestamp"] = nullptr;
    item["currency"] = nullptr;
    item["verification_state"] = "single_source";
    item["retrieved_by"] = provider_name;
    out.emplace_back(std::move(item));
  }
  return out;
}

Json finish_generated_draft(AnalysisProvider& provider, const Json& content, std::string_view requested_model,
                            const JsonObject& answer) {
  Json draft = parse_structured_content(content);
  JsonObject& fields = draft.get_object();
  // Set after parsing, so whatever the generated content claims for these fields is overwritten.
  // The second validation covers the values added here.
  fields["requested_model"] = requested_model;
  auto returned = find_string(answer, "model");
  fields["returned_model"] = returned && !trim_view(*returned).empty() ? std::string(*returned)
                                                                      : std::string(requested_model);
  fields["usage"] = provider.normalize_usage_and_cost(answer);
  return validate_provider_draft(draft);
}

HttpProvider::HttpProvider(const platform::Clock& clock, platform::HttpTransport* transport,
                           std::chrono::milliseconds timeout)
    : transport_(transport), clock_(clock), timeout_(timeout) {
  // A transport passed in is only borrowed and must outlive the provider; without one the provider
  // makes and owns its own.
  if (!transport_) {
    owned_ = std::make_unique<platform::CurlHttpTransport>();
    transport_ = owned_.get();
  }
}

HttpProvider::~HttpProvider() { close(); }

void HttpProvider::close() {
  // A borrowed transport stays open for its owner. The destructor comes through here too, possibly
  // after an explicit close.
  if (owned_) owned_->close();
}

// `attempts` counts sends, not repeats: 3 means at most three requests with two pauses, and 1 or
// less still sends once.
JsonObject HttpProvider::request_json(std::string_view method, const std::string& url,
                                      const platform::HttpHeaders& headers, const std::optional<Json>& body,
                                      int attempts) {
  platform::HttpRequest request{.method = std::string(method), .url = url, .headers = headers, .timeout = timeout_};
  if (body) request.body = compact_json(*body);
  for (int attempt = 1;; ++attempt) {
    // Fresh for each attempt, so an earlier failure cannot colour a later one.
    std::optional<int> status;
    std::exception_ptr failure;
    std::optional<Json> parsed;
    try {
      platform::HttpResponse answer = transport_->send(request);
      // Recorded before anything can throw, so the handling below knows the status even when the
      // body cannot be parsed.
      status = answer.status;
      if (!answer.ok()) throw ProviderStatusError(answer.status);
      std::string reason;
      parsed = parse_json(answer.body, &reason);
      if (!parsed) throw std::runtime_error("the answer is not JSON");
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      // Outside the try block, so this error leaves at once and is neither retried nor translated.
      if (!parsed->is_object()) throw ProviderError(std::string(PROVIDER_NOT_AN_OBJECT));
      return std::move(parsed->get_object());
    }
    // A success status with an unreadable body is not retried, as that would repeat a request the
    // provider has already served.
    const bool answered_ok = status && *status >= 200 && *status < 300;
    if (attempt < attempts && !answered_ok && retryable(failure, status)) {
      clock().sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    throw translate_provider_failure(failure, status);
  }
}

}  // namespace marrowkit::intelligence
