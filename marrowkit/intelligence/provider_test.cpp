/*
 * Pins the shared provider helpers and the HTTP base by comparing exact sentences and exact JSON.
 * The failure table runs against a real stub server on loopback, while the retry test scripts its
 * answers through a recording transport and counts them. Time comes from a ManualClock, so waits
 * and retrieval stamps have fixed values. The helpers that need no network are called directly on
 * small literals. Changing a sentence, a member order or a fallback in them breaks a comparison
 * here.
 */
#include "marrowkit/intelligence/provider.h"

#include <gtest/gtest.h>

#include "marrowkit/core/strict_model.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/platform/clock.h"
#include "tests/support/http_stub.h"
#include "tests/support/recording_http_transport.h"
#include "tests/support/intelligence_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {
namespace {

using namespace std::chrono_literals;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// Planted in the body or a header of the stub's answers, while KEY goes out as the bearer token; a
// message that contains either one has leaked.
constexpr std::string_view SECRET_BODY = "internal-detail-7731";
constexpr std::string_view KEY = "sk-test-key-5519";

std::string failure_of(const std::function<void()>& call) { return testing::provider_failure(call); }

// Every row of the failure table, against a real server on loopback.
TEST(HttpProviderBase, FailuresBecomeSafeSentences) {
  ManualClock manual(SysTime{});
  HttpStub stub;
  // The handler captures by copy because the stub runs it later, after the parameters of this call
  // are gone.
  auto answer = [](int status, std::string body, std::string type = "application/json") {
    return [=](const StubRequest&) {
      return StubResponse{status, {{"X-Upstream-Detail", std::string(SECRET_BODY)}}, body, type};
    };
  };
  const std::string body = "{\"error\":\"" + std::string(SECRET_BODY) + "\"}";
  stub.on("GET", "/401", answer(401, body));
  stub.on("GET", "/403", answer(403, body));
  stub.on("GET", "/402", answer(402, body));
  stub.on("GET", "/429", answer(429, body));
  stub.on("GET", "/500", answer(500, body));
  // The target is a path that answers well, so a followed redirect would show up as a success and
  // as a count on /ok.
  stub.on("GET", "/302", [](const StubRequest&) {
    return StubResponse{302, {{"Location", "/ok"}}, "", "text/plain"};
  });
  stub.on("GET", "/ok", answer(200, "{\"fine\":true}"));
  // The status is fine but the body is not JSON. The translation gets the status all the same,
  // which is why the expected sentence names HTTP 200.
  stub.on("GET", "/html", answer(200, "<html>" + std::string(SECRET_BODY) + "</html>", "text/html"));
  stub.on("GET", "/list", answer(200, "[1,2]"));
  stub.on("GET", "/slow", [&stub](const StubRequest&) { return stub.stall(); });

  // Answers are read with a generous deadline, so that a busy machine never
  // turns them into time-outs; only the stalled path meets the short one.
  HttpProvider base(manual, nullptr, 30s);
  HttpProvider impatient(manual, nullptr, 300ms);
  EXPECT_TRUE(base.owns_transport());
  const platform::HttpHeaders headers{{"Authorization", "Bearer " + std::string(KEY)}};
  auto get = [&](std::string path) {
    HttpProvider& provider = path == "/slow" ? impatient : base;
    return failure_of([&] { provider.request_json("GET", stub.base_url() + path, headers); });
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/401", std::string(PROVIDER_CREDENTIAL_REJECTED)},
      {"/403", std::string(PROVIDER_CREDENTIAL_REJECTED)},
      {"/402", std::string(PROVIDER_NO_CREDITS)},
      {"/429", std::string(PROVIDER_RATE_LIMITED)},
      {"/500", "Provider request failed (HTTP 500)."},
      {"/302", "Provider request failed (HTTP 302)."},
      {"/html", "Provider request failed (HTTP 200)."},
      {"/list", std::string(PROVIDER_NOT_AN_OBJECT)},
      {"/slow", std::string(PROVIDER_TIMED_OUT)},
  };
  for (const auto& [path, sentence] : rows) {
    const std::string message = get(path);
    EXPECT_EQ(message, sentence) << path;
    EXPECT_EQ(message.find(SECRET_BODY), std::string::npos);
    EXPECT_EQ(message.find(KEY), std::string::npos);
  }
  // Has to come before the next request, which reaches /ok itself and would raise the count to 1.
  EXPECT_EQ(stub.count("/ok"), 0u) << "a redirect is never followed";
  EXPECT_EQ(base.request_json("GET", stub.base_url() + "/ok", headers), (JsonObject{{"fine", true}}));

  // Nothing listens on a port just released: a connection failure.
  int closed_port;
  {
    // The port is read while the stub is alive and freed when the block ends, so the address below
    // is well formed but nothing accepts the connection.
    HttpStub gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(failure_of([&] { base.request_json("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}); }),
            PROVIDER_UNAVAILABLE);
}

TEST(HttpProviderBase, RetriesOnlyWhenAsked) {
  ManualClock manual(SysTime{});
  int calls = 0;
  // Answers by the shared counter: 503 for the first request after a reset to zero, 200 for the
  // later ones.
  platform::RecordingHttpTransport transport([&](const platform::HttpRequest&) {
    ++calls;
    if (calls == 1) return platform::HttpResponse{503, {}, "busy"};
    return platform::HttpResponse{200, {}, "{\"ok\":1}"};
  });
  HttpProvider once(manual, &transport, PROVIDER_TIMEOUT);
  EXPECT_FALSE(once.owns_transport());
  // One attempt is the default, so the 503 is reported although a second request would have got
  // the 200.
  EXPECT_EQ(failure_of([&] { once.request_json("GET", "https://x.test/", {}); }), "Provider request failed (HTTP 503).");
  // Back to zero so that the second provider meets the 503 first as well.
  calls = 0;
  HttpProvider twice(manual, &transport, PROVIDER_TIMEOUT);
  EXPECT_EQ(twice.request_json("GET", "https://x.test/", {}, std::nullopt, 2), (JsonObject{{"ok", 1}}));
  EXPECT_EQ(calls, 2);
  // Both providers share this clock, so a total of 500 ms also shows that the single attempt did
  // not wait.
  EXPECT_EQ(manual.slept(), std::chrono::milliseconds(500)) << "the retry waits on the clock handed in";
  // The start value is arbitrary: 5 before and 6 after prove a single request, though two attempts
  // were allowed.
  calls = 5;  // a 401 is never retried
  platform::RecordingHttpTransport refusing([&](const platform::HttpRequest&) {
    ++calls;
    return platform::HttpResponse{401, {}, ""};
  });
  HttpProvider with_key(manual, &refusing, PROVIDER_TIMEOUT);
  EXPECT_EQ(failure_of([&] { with_key.request_json("GET", "https://x.test/", {}, std::nullopt, 2); }),
            PROVIDER_CREDENTIAL_REJECTED);
  EXPECT_EQ(calls, 6);
}

TEST(FailureTranslation, TimeOutsAndOtherFailures) {
  // The generic parameter keeps the concrete type of the error, which make_exception_ptr has to
  // store for the translation to tell the failures apart.
  auto translate = [](auto error, std::optional<int> status = std::nullopt) {
    return std::string(translate_provider_failure(std::make_exception_ptr(error), status).what());
  };
  // The second argument marks the transport failure as a time-out; without it the same class means
  // that the provider is unavailable.
  EXPECT_EQ(translate(platform::HttpTransportError("Connection timed out after 30001 ms", true)), PROVIDER_TIMED_OUT);
  EXPECT_EQ(translate(platform::HttpTransportError("Could not resolve host", false)), PROVIDER_UNAVAILABLE);
  EXPECT_EQ(translate(std::runtime_error("odd")), PROVIDER_FAILED);
  EXPECT_EQ(translate(std::runtime_error("odd"), 418), "Provider request failed (HTTP 418).");
  // The status travels inside the error here, so none has to be passed beside it.
  EXPECT_EQ(translate(ProviderStatusError(403)), PROVIDER_CREDENTIAL_REJECTED);
  // A status given wins over the kind of failure.
  EXPECT_EQ(translate(platform::HttpTransportError("late", true), 429), PROVIDER_RATE_LIMITED);
  ProviderError kept = translate_provider_failure(std::make_exception_ptr(std::runtime_error("cause text")));
  EXPECT_TRUE(kept.cause() != nullptr);
}

TEST(StrictSchema, NestedObjectsRequireEverythingAndDefaultsGo) {
  const Json input = parse_json_or_throw(R"({
    "type": "object", "default": {},
    "properties": {
      "outer": {"type": "object", "properties": {"b": {"type": "string", "default": "x"}, "a": {"type": "integer"}}},
      "free": {"type": "object", "additionalProperties": {"type": "string"}, "default": {}},
      "rows": {"type": "array", "items": {"type": "object", "properties": {"z": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null}}}}
    },
    "required": []
  })");
  const Json before = input;
  const Json strict = strict_provider_schema(input);
  EXPECT_EQ(input, before) << "the input is not changed";
  // Arrays compare in order, so required has to follow the order of the properties: b before a,
  // not sorted. The free object loses its string-valued additionalProperties and is closed, and z
  // stays nullable through anyOf although it is now required.
  EXPECT_EQ(strict, parse_json_or_throw(R"({
    "type": "object",
    "properties": {
      "outer": {"type": "object", "properties": {"b": {"type": "string"}, "a": {"type": "integer"}},
                "required": ["b", "a"], "additionalProperties": false},
      "free": {"type": "object", "additionalProperties": false, "properties": {}, "required": []},
      "rows": {"type": "array", "items": {"type": "object", "properties": {"z": {"anyOf": [{"type": "string"}, {"type": "null"}]}},
               "required": ["z"], "additionalProperties": false}}
    },
    "required": ["outer", "free", "rows"], "additionalProperties": false
  })"));

  // The draft's strict schema: no default anywhere, every property required.
  std::function<void(const Json&)> check = [&](const Json& value) {
    // Schemas also sit inside lists such as anyOf, so arrays are walked as well as maps.
    if (value.is_array()) {
      for (const Json& item : value.get_array()) check(item);
    }
    if (!value.is_object()) return;
    const JsonObject& map = value.get_object();
    EXPECT_FALSE(map.contains("default"));
    if (const Json* properties = map.if_contains("properties")) {
      EXPECT_EQ(map.at("required").as_array().size(), properties->as_object().size());
      EXPECT_EQ(map.at("additionalProperties"), false);
    }
    for (const auto& member : map) check(member.value());
  };
  const Json draft = strict_provider_schema(draft_json_schema());
  check(draft);
  // Under the strict form field_origins has no properties and allows no others, so a model can
  // only send it empty.
  EXPECT_EQ(draft.at("properties").at("field_origins"),
            parse_json_or_throw(R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})"));
}

TEST(WebEvidence, IdsExcerptsAndDuplicates) {
  ManualClock manual(SysTime{std::chrono::seconds(1'800'000'000)});
  // Multi-byte characters make character and byte offsets differ: café is characters 8 to 12, end
  // excluded, but it starts at byte 12. Offsets taken as bytes would cut the wrong excerpt.
  const std::string text = "Ünïcødé café — 😀 report";
  // Seven citations give three items. The second repeats the first URL once the spaces are
  // trimmed, the ftp and javascript addresses are not http(s), and the plain string is no map.
  const JsonArray citations = parse_json_or_throw(R"J([
    {"type": "url_citation", "url_citation": {"url": " https://Example.com:8443/a?b=1 ", "title": "", "start_index": 8, "end_index": 12}},
    {"type": "url_citation", "url": "https://Example.com:8443/a?b=1", "title": "Again"},
    {"type": "url_citation", "url": "ftp://files.test/x", "title": "Not web"},
    "not a map",
    {"url": "https://news.test/x", "title": "News", "start_index": 5, "end_index": 5},
    {"url": "http://[::1]:99/local", "start_index": 15, "end_index": 16},
    {"url": "javascript:alert(1)"}
  ])J").as_array();
  const JsonArray items = web_evidence_from_citations("AAPL", "openrouter", text, citations, manual.now());
  ASSERT_EQ(items.size(), 3u);
  const JsonObject& first = items[0].as_object();
  EXPECT_EQ(first.at("evidence_id"), "web:4b03b193ecf71c8d8c9a3ea4");
  // The URL keeps its case, port and query, while the empty title falls back to the host, which is
  // lower case and has no port.
  EXPECT_EQ(first.at("canonical_url"), "https://Example.com:8443/a?b=1");
  EXPECT_EQ(first.at("title"), "example.com");
  EXPECT_EQ(first.at("publisher"), "example.com");
  EXPECT_EQ(first.at("excerpt"), "café");
  EXPECT_EQ(first.at("retrieval_time"), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(first.at("retrieved_by"), "openrouter");
  EXPECT_EQ(first.at("source_type"), "public_web");
  EXPECT_EQ(first.at("verification_state"), "single_source");
  const JsonObject& second = items[1].as_object();
  EXPECT_EQ(second.at("evidence_id"), "web:3e3df000345c46759873ab45");
  EXPECT_EQ(second.at("excerpt"), Json(text)) << "an empty range takes the start of the answer";
  EXPECT_EQ(items[2].at("publisher"), "::1");
  EXPECT_EQ(items[2].at("excerpt"), "😀");
  for (const Json& item : items) EXPECT_NO_THROW(validate_evidence_item(item));

  // Text of spaces only leaves no excerpt to take, so the default one is used; the missing title
  // again becomes the host.
  const JsonArray bare = web_evidence_from_citations("AAPL", "openai", "  ", parse_json_or_throw(R"([{"url": "https://x.test"}])").as_array(), manual.now());
  EXPECT_EQ(bare[0].at("excerpt"), Json(WEB_SOURCE_DEFAULT_EXCERPT));
  EXPECT_EQ(bare[0].at("title"), "x.test");
  // The scheme is accepted but there is no host to fall back on, so title and publisher take their
  // fixed defaults.
  const JsonArray hostless = web_evidence_from_citations("AAPL", "openai", "t", parse_json_or_throw(R"([{"url": "https://"}])").as_array(), manual.now());
  EXPECT_EQ(hostless[0].at("title"), Json(WEB_SOURCE_DEFAULT_TITLE));
  EXPECT_EQ(hostless[0].at("publisher"), Json(WEB_SOURCE_DEFAULT_PUBLISHER));
  // A title that is a number does not stop the item, and the excerpt is cut from 1500 characters
  // to 1000.
  const std::string long_text(1500, 'w');
  const JsonArray cut = web_evidence_from_citations("AAPL", "openai", long_text, parse_json_or_throw(R"([{"url": "https://x.test", "title": 5}])").as_array(), manual.now());
  EXPECT_EQ(cut[0].at("excerpt").as_string().size(), 1000u);
}

TEST(AnalysisPrompt, CompactOrderedAndUnescaped) {
  const JsonObject request{{"request_id", "r"}, {"tickers", JsonArray{"SAP"}}};
  JsonObject evidence = testing::sample_evidence("SAP", "ev-1");
  evidence["title"] = "Geschäftsbericht — Überblick";
  const std::string prompt = build_analysis_prompt(request, JsonArray{evidence}, draft_json_schema());
  EXPECT_TRUE(prompt.starts_with("{\"task\":\"Create a research draft, not an order"));
  // One comparison fixes both the member order and the absence of spaces between members.
  EXPECT_NE(prompt.find("\"request\":{\"request_id\":\"r\",\"tickers\":[\"SAP\"]},\"evidence\":[{\"evidence_id\":\"ev-1\""),
            std::string::npos);
  EXPECT_NE(prompt.find("Geschäftsbericht — Überblick"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(",\"schema_title\":\"TickerIntelligenceDraft\"}"));
  // A schema that is not a map has no title to read, and the prompt then carries null instead of
  // failing.
  EXPECT_TRUE(build_analysis_prompt(request, {}, Json("no schema")).ends_with("\"schema_title\":null}"));
}

TEST(StructuredContent, OnlyAnExactDraft) {
  EXPECT_EQ(failure_of([] { parse_structured_content(Json(nullptr)); }), PROVIDER_NO_STRUCTURED_CONTENT);
  EXPECT_EQ(failure_of([] { parse_structured_content(Json(JsonObject{})); }), PROVIDER_NO_STRUCTURED_CONTENT);
  EXPECT_EQ(failure_of([] { parse_structured_content(Json("Here is your draft: {")); }), PROVIDER_MALFORMED_OUTPUT);
  // Valid JSON that is no draft is refused by the validation, whose error is not a ProviderError,
  // hence the different check.
  EXPECT_THROW(parse_structured_content(Json("[1]")), IntelligenceValidationError);
  const Json draft = testing::sample_draft();
  // The expected value is the validated draft, because parsing hands back what the validation
  // returns.
  EXPECT_EQ(parse_structured_content(Json(write_json(draft, {}))), validate_provider_draft(draft));
  EXPECT_EQ(failure_of([] { render_response(Json("text")); }), PROVIDER_UNSUPPORTED_SHAPE);
}

}  // namespace
}  // namespace marrowkit::intelligence
