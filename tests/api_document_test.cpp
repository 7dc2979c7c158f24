// The local API's development document against the service itself: the
// committed copy the front end generates its types from is what the service
// serves; every route the front end calls has its answer described; and real
// answers of a workspace with records (the sample, wheel, journal, crypto,
// research, decision and import writes) match their schemas, checked by
// Python's jsonschema (Draft 2020-12) with the document's components.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/client.h"
#include "marrowkit/market/quote_provider.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/portfolio/scenario_library.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/router.h"
#include "marrowkit/service/routes/routes.h"
#include "tests/support/api_client.h"
#include "tests/support/fake_exchange.h"
#include "tests/support/http_stub.h"
#include "tests/support/independent_readers.h"
#include "tests/support/intelligence_support.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/phone_client.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

namespace fs = std::filesystem;

// Both paths are relative, so they resolve against the working directory, which has to be the root
// of the source tree; the testdata files read further down depend on that too. COMMITTED lies
// inside FRONT_END, but the walk over the front end's sources takes TypeScript files alone and
// passes it by.
const fs::path COMMITTED = "frontend/packages/dashboard/src/api/openapi.json";
const fs::path FRONT_END = "frontend/packages/dashboard/src";

// Binary mode keeps line endings as they are stored, which the byte-for-byte comparison with the
// served document relies on. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
// Callers use this for header names, which HTTP compares without case, and for methods, which the
// document keys in lower case ("GET" is found under "get").
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Adds the document to the running service that LiveApiTest provides; the tests reach the service
// through send().
class ApiDocumentTest : public LiveApiTest {
 protected:
  // Fetches the document anew at each call. The status is checked with EXPECT because gtest's
  // ASSERT macros work only in functions that return void, so after a failure the caller goes on
  // with whatever body came back.
  Json document() {
    ApiReply reply = send("GET", "/openapi.json");
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }
};

TEST_F(ApiDocumentTest, CommittedCopyIsWhatTheServiceServes) {
  // The served document is parsed and written again by store_text, so the committed file has to be
  // in exactly that form: the same content with other whitespace or another key order fails.
  const std::string served = store_text(document());
  ASSERT_TRUE(fs::exists(COMMITTED)) << COMMITTED << " is missing; write it with `scripts/run openapi_document "
                                     << COMMITTED.string() << "` (or build/dev/bin/openapi_document) from the source tree's root.";
  // Comparing inside EXPECT_TRUE keeps gtest from printing both documents in full when they
  // differ, which EXPECT_EQ would do.
  EXPECT_TRUE(read_text(COMMITTED) == served)
      << COMMITTED << " differs from the document the service serves at /openapi.json. Write it again with"
      << " `scripts/run openapi_document " << COMMITTED.string() << "` (or build/dev/bin/openapi_document) from the source tree's root, then"
      << " regenerate the front end's types.";
}

// Every "$ref" of a schema, with where it stands.
void references(const Json& value, const std::string& at, std::vector<std::pair<std::string, std::string>>& out) {
  // Walks depth first and builds the location as it descends: a reference in the first entry of an
  // allOf is reported as ending in "/allOf/0". Keys are not escaped, so a location under a route
  // reads "/paths//api/health/get/...". Scalars match neither branch and end the recursion.
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      // A "$ref" counts as a reference only when its value is a string. The member is walked into
      // in either case, so an object stored under that key still has its own references collected.
      if (key == "$ref" && member.is_string()) out.emplace_back(at, std::string(member.as_string()));
      references(member, at + "/" + std::string(key), out);
    }
  } else if (const auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) references((*array)[i], at + "/" + std::to_string(i), out);
  }
}

TEST_F(ApiDocumentTest, EveryReferenceNamesASchemaOfTheDocument) {
  const Json doc = document();
  const JsonObject& schemas = doc.at("components").at("schemas").as_object();
  std::vector<std::pair<std::string, std::string>> found;
  references(doc, "", found);
  // With nothing found the loop below would pass without checking anything.
  ASSERT_FALSE(found.empty());
  for (const auto& [at, target] : found) {
    const std::string prefix = "#/components/schemas/";
    // The prefix test has to come first: for a target shorter than the 21 characters of the
    // prefix, substr would throw out_of_range, and the && keeps it from being reached.
    EXPECT_TRUE(target.starts_with(prefix) && schemas.contains(target.substr(prefix.size())))
        << at << " refers to " << target << ", which the document does not hold";
  }
}

// The segments of a path, the first slash left off.
std::vector<std::string_view> path_segments(std::string_view path) {
  // The segments are views into the argument, so the string behind it has to outlive the result
  // and must not be moved or changed meanwhile.
  std::vector<std::string_view> out;
  // For "/api/health" (11 characters) start is 1 and the slash is found at 4, giving "api"; then
  // start is 5, no slash is left, end becomes 11 and "health" follows; start 12 ends the loop.
  // Because the condition is <=, "/api/" gives "api" and an empty last segment. An empty path
  // gives no segments.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether a document path takes a path as the front end writes it, where "x"
// stands for a segment the front end fills in (a parameter, or a word such as
// the action of a crypto write).
bool front_end_path_matches(std::string_view pattern, std::string_view path) {
  const auto want = path_segments(pattern);
  const auto have = path_segments(path);
  // The paths are compared segment by segment, so a parameter takes exactly one segment and paths
  // of different depth never match.
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A segment fits when the two are equal, when the front end fills it in, or when the pattern
    // has a parameter there. "/api/crypto/x/x" therefore fits "/api/crypto/{asset}/buy", while
    // "/api/crypto/x/sell" does not, since "sell" is neither "buy" nor "x".
    if (want[i] != have[i] && have[i] != "x" && !want[i].starts_with("{")) return false;
  }
  return true;
}

// Every path the front end's sources name (its ${...} parts standing for one
// segment each) is taken by the document, and each operation there has its
// answer described.
TEST_F(ApiDocumentTest, EveryRouteTheFrontEndCallsHasItsAnswerDescribed) {
  const Json doc = document();
  const JsonObject& paths = doc.at("paths").as_object();
  // Takes a quote or backtick followed by /api/ and reads up to the next quote, backtick or
  // question mark. No closing quote is asked for, which is what lets a literal with a query string
  // match with the query left off.
  const std::regex literal(R"re(["'`](/api/[^"'`?]*))re");
  // A set, so a path named in several sources is checked and reported once.
  std::set<std::string> called;
  for (const auto& entry : fs::recursive_directory_iterator(FRONT_END)) {
    const std::string name = entry.path().filename().string();
    // Test sources are left out, so a path that appears only in a front-end test does not count as
    // called.
    if (!entry.is_regular_file() || name.find(".test.") != std::string::npos) continue;
    if (!name.ends_with(".ts") && !name.ends_with(".tsx")) continue;
    // Declarations (the types generated from this very document) call nothing.
    if (name.ends_with(".d.ts")) continue;
    std::string source = read_text(entry.path());
    // A base named once ("const BASE = "/api/x";") and built on ("${BASE}/y").
    const std::regex base(R"re(const (\w+) = "(/api/[^"]*)")re");
    // The bases are copied out as strings before anything is replaced: the regex iterator points
    // into source, and the replacements below would invalidate it.
    std::vector<std::pair<std::string, std::string>> bases;
    for (std::sregex_iterator it(source.begin(), source.end(), base), end; it != end; ++it) {
      bases.emplace_back((*it)[1], (*it)[2]);
    }
    // The bases have to be put in before the scan for literals, because `${BASE}/y` does not begin
    // with /api/ and would be missed. With BASE as "/api/x" it becomes `/api/x/y`.
    for (const auto& [name, value] : bases) {
      for (std::size_t at; (at = source.find("${" + name + "}")) != std::string::npos;) {
        // The length covers "${", the name and "}": for BASE that is 4 + 3 = 7 characters.
        source.replace(at, name.size() + 3, value);
      }
    }
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
      std::string path = (*it)[1];
      // A template part that is a whole segment ("/${id}") stands for one;
      // one elsewhere ("...${query}") starts the query string.
      path = std::regex_replace(path, std::regex(R"(/\$\{[^}]*\})"), "/x");
      // Runs after the whole-segment replacement, or it would cut off what follows a parameter:
      // "/api/trades/${id}/close" has already become "/api/trades/x/close", while
      // "/api/trades${query}" is cut here to "/api/trades". Trailing slashes go next, since
      // path_segments would count an empty segment after them.
      if (auto part = path.find("${"); part != std::string::npos) path.resize(part);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      called.insert(path);
    }
  }
  // Guards against a walk or a regex that finds nothing, which would leave the checks below with
  // no work.
  ASSERT_FALSE(called.empty());
  for (const auto& path : called) {
    SCOPED_TRACE(path);
    // The loop does not stop at the first match: a path with an "x" can fit several patterns, and
    // the operations of all of them have to describe an answer.
    bool taken = false;
    for (const auto& [pattern, item] : paths) {
      if (!front_end_path_matches(pattern, path)) continue;
      taken = true;
      // Each member of a path item is read as an operation, so a member without "responses"
      // (OpenAPI also allows shared "parameters" there) would make at() throw.
      for (const auto& [method, operation] : item.as_object()) {
        const JsonObject& responses = operation.at("responses").as_object();
        // One response with content is enough, whatever its status; check_all is stricter and
        // looks at the status actually received.
        const bool described = std::any_of(responses.begin(), responses.end(), [](const auto& response) {
          return response.value().as_object().contains("content");
        });
        EXPECT_TRUE(described) << method << " " << pattern << " has no answer schema";
      }
    }
    // A base that the front end builds paths on ("/api/x" + "/" + ...).
    const bool base = std::any_of(paths.begin(), paths.end(),
                                  [&](const auto& entry) { return entry.key().starts_with(path + "/"); });
    // A path that no pattern takes still passes when a document path continues it. The slash added
    // to the prefix matters: "/api/trade" is no base of "/api/trades", but "/api/trades" is one of
    // "/api/trades/{id}".
    EXPECT_TRUE(taken || base) << "no route of the document takes it";
  }
}

// One request (its body and the headers it carried beside the token) and its answer.
struct Exchange {
  // The path keeps its query string; check_all cuts it off for matching and leaves it in the name
  // it reports.
  std::string method, path;
  ApiReply reply;
  std::string body;
  // Includes the Idempotency-Key that call() adds, so the required headers can be looked up here.
  ApiHeaders headers;
};

// Compares names without case, as HTTP does. The result points into the given list and is valid as
// long as that list is; nullptr means the header was not sent, which differs from one sent with an
// empty value.
const std::string* header_of(const ApiHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(std::string(name))) return &value;
  }
  return nullptr;
}

// Builds the body of a research source write: the fixed fields come from the literal, and the
// asset and the date are set in code.
std::string research_source(std::string_view asset) {
  Json record = parse_json_or_throw(R"({"title":"10-K","publisher":"SEC","source_type":"primary_filing",
    "url":"https://x.test/k","evidence_grade":"strong","corroboration_state":"corroborated","claim":"Margins grew",
    "thesis_delta":"t","risk_delta":"r","next_action":"Read the notes","workflow_status":"unreviewed"})");
  record.as_object()["linked_assets"] = JsonArray{Json(asset)};
  // Dated two days before today, so the record does not grow old as the test does.
  record.as_object()["published_at"] = day_from_today(-2) + "T09:00:00Z";
  return store_text(JsonObject{{"record", record}});
}

// Builds the body of a thesis write. The thesis links a source by id, so the callers write the
// source first and pass the id from its answer.
std::string research_thesis(std::string_view asset, std::string_view source_id) {
  Json record = parse_json_or_throw(R"({"portfolio_role":"core","current_state":"held",
    "decision_state":"operator_review","one_sentence_thesis":"Durable margins","time_horizon":"3y",
    "drivers":["services"],"assumptions":["a"],"bull_case":{"summary":"s","trigger":"t","risk":"r"},
    "base_case":{"summary":"s","trigger":"t","risk":"r"},"bear_case":{"summary":"s","trigger":"t","risk":"r"},
    "risk_gates":["g"],"invalidation_events":["e"],"next_evidence":["n"]})");
  record.as_object()["asset_identity"] = asset;
  record.as_object()["linked_source_ids"] = JsonArray{Json(source_id)};
  record.as_object()["last_reviewed_at"] = day_from_today(0) + "T00:00:00Z";
  return store_text(JsonObject{{"record", record}});
}

// Works in two phases: call() sends a request and records the exchange, and check_all() holds all
// the records against the document at the end, with a single run of the schema validator. A test
// has to finish with check_all(), or what it recorded goes unchecked; requests made with send()
// directly are not recorded.
class AnswerCheck : public ApiDocumentTest {
 protected:
  // An empty key sends no Idempotency-Key. The header is added before the exchange is recorded, so
  // the record shows what was really sent. No status is judged here: a refusal is recorded like
  // any other answer and checked against the description of its own status.
  ApiReply call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& key = "", ApiHeaders headers = {}) {
    if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
    ApiReply reply = send(method, path, body, headers);
    exchanges_.push_back({method, path, reply, body, headers});
    return reply;
  }

  // What the document says of a request the service took: the header
  // parameters it requires were sent, and a body was described (and, for
  // JSON, is checked against its schema with the answers).
  void check_request(const Exchange& exchange, const JsonObject& operation, const std::string& name,
                     JsonArray& checks, JsonArray& instances, std::vector<std::string>& names,
                     std::vector<const ApiReply*>& replies) {
    // A refused request may have been refused for the very header or body that would be looked at
    // here, so only requests the service took say anything about what the document requires.
    if (exchange.reply.status >= 400) return;
    if (const Json* parameters = operation.if_contains("parameters")) {
      for (const Json& parameter : parameters->as_array()) {
        // Other kinds of parameter are passed over before "required" is read, so only header
        // parameters have to carry that member; at() throws where one does not.
        if (parameter.at("in") != "header" || !parameter.at("required").as_bool()) continue;
        EXPECT_NE(header_of(exchange.headers, parameter.at("name").as_string()), nullptr)
            << "taken without the header " << parameter.at("name").as_string() << " the document requires";
      }
    }
    if (exchange.body.empty()) return;
    const Json* described = operation.if_contains("requestBody");
    if (!described) {
      ADD_FAILURE() << "a body was taken where the document describes none";
      return;
    }
    const std::string* type = header_of(exchange.headers, "Content-Type");
    // Parameters after the media type are dropped: "application/json; charset=utf-8" counts as
    // "application/json". Without a semicolon find gives npos and substr keeps the whole value. A
    // body sent without a Content-Type is taken for JSON.
    const std::string media = type ? type->substr(0, type->find(';')) : "application/json";
    const Json* content = described->at("content").as_object().if_contains(media);
    if (!content) {
      ADD_FAILURE() << "the document describes no " << media << " request body";
      return;
    }
    // For other media, such as the zip of a backup, it is enough that the document names the type.
    if (media != "application/json") return;
    // The prefix keeps the request's name apart from that of its answer; both go into one combined
    // schema, and under a shared name each body would be held to both schemas.
    const std::string request = "request " + name;
    // The condition holds only for the instance whose "answer" is this name. For other instances
    // the "if" fails, and without an "else" the entry accepts them, so a single allOf can carry
    // the schemas of unrelated operations.
    checks.emplace_back(JsonObject{
        {"if", JsonObject{{"properties", JsonObject{{"answer", JsonObject{{"const", request}}}}}}},
        {"then", JsonObject{{"properties", JsonObject{{"body", content->at("schema")}}}}}});
    instances.emplace_back(JsonObject{{"answer", request}, {"body", parse_json_or_throw(exchange.body)}});
    // Instances, names and replies grow together: verdict i is later read with names[i] and
    // replies[i], so an entry added to one and not the others would blame the wrong exchange.
    names.push_back(request);
    replies.push_back(&exchange.reply);
  }

  // Every answer against its operation's schema for its status.
  void check_all() {
    const Json doc = document();
    const JsonObject& paths = doc.at("paths").as_object();
    JsonArray checks;
    JsonArray instances;
    std::vector<std::string> names;
    // These point into exchanges_, so nothing may be added to it until the end of this method.
    // document() is no danger, since it uses send() and not call().
    std::vector<const ApiReply*> replies;
    for (const auto& exchange : exchanges_) {
      // For example "POST /api/trades 200". Two calls with the same method, path and status share
      // a name, which does no harm: they lead to the same operation and the same schema.
      const std::string name = exchange.method + " " + exchange.path + " " + std::to_string(exchange.reply.status);
      SCOPED_TRACE(name);
      const JsonObject* operation = nullptr;
      for (const auto& [pattern, item] : paths) {
        // The query is cut before matching: "/api/decisions?ticker=KO" is looked up as
        // "/api/decisions". A path without one is used whole, as find then gives npos.
        if (!service::match_pattern(pattern, exchange.path.substr(0, exchange.path.find('?')), nullptr)) continue;
        // A pattern that matches but lacks the method is passed over and the search goes on, since
        // another pattern may take the same path with this method.
        if (const Json* found = item.as_object().if_contains(lower(exchange.method))) {
          operation = &found->as_object();
          break;
        }
      }
      if (!operation) {
        // Records a failure and moves on, so one undescribed exchange does not hide the results of
        // the others; the trace above says which exchange it was.
        ADD_FAILURE() << "no operation of the document takes it";
        continue;
      }
      check_request(exchange, *operation, name, checks, instances, names, replies);
      const JsonObject& responses = operation->at("responses").as_object();
      const std::string status = std::to_string(exchange.reply.status);
      const Json* response = responses.if_contains(status);
      // The exact status comes first, then the range OpenAPI allows: 422 without an entry of its
      // own is looked up as "4XX". A "default" response is not consulted.
      if (!response) response = responses.if_contains(status.substr(0, 1) + "XX");
      if (!response) {
        ADD_FAILURE() << "the document has no answer for this status";
        continue;
      }
      for (const char* header : {"X-Snapshot-Tag", "X-Snapshot-Rows", "X-Snapshot-Shape"}) {
        // Absent headers are fine; the document is only asked to declare those the answer carries
        // with a value.
        if (exchange.reply.header(lower(header)).empty()) continue;
        const Json* declared = response->as_object().if_contains("headers");
        EXPECT_TRUE(declared && declared->as_object().contains(header))
            << "the answer carries " << header << ", which the document does not declare";
      }
      for (const auto& [header, value] : exchange.headers) {
        // rfind with position 0 tests for the prefix. The other request headers, such as
        // X-Confirm-Record, are not looked at here; the required ones are covered by
        // check_request.
        if (lower(header).rfind("x-snapshot-", 0) != 0) continue;
        bool declared = false;
        if (const Json* parameters = operation->if_contains("parameters")) {
          for (const Json& parameter : parameters->as_array())
            declared = declared || (parameter.at("in") == "header" && lower(std::string(parameter.at("name").as_string())) == lower(header));
        }
        EXPECT_TRUE(declared) << "the request sends " << header << ", which the document does not declare";
      }
      const Json* content = response->as_object().if_contains("content");
      // The response entry has to describe content for each status a test receives, so an answer
      // described by its status alone counts as a failure.
      if (!content) {
        ADD_FAILURE() << "the document describes no body for this answer";
        continue;
      }
      const std::string media = exchange.reply.header("content-type").substr(0, exchange.reply.header("content-type").find(';'));
      // Calendars, archives and other files have no schema to check, so only their media type is
      // compared.
      if (media != "application/json") {
        EXPECT_TRUE(content->as_object().contains(media)) << "the document describes no " << media << " answer";
        continue;
      }
      const Json& schema = content->at("application/json").at("schema");
      // Each answer is checked by its own schema: the instance names it.
      checks.emplace_back(JsonObject{
          {"if", JsonObject{{"properties", JsonObject{{"answer", JsonObject{{"const", name}}}}}}},
          {"then", JsonObject{{"properties", JsonObject{{"body", schema}}}}}});
      instances.emplace_back(JsonObject{{"answer", name}, {"body", exchange.reply.body}});
      names.push_back(name);
      replies.push_back(&exchange.reply);
    }
    JsonObject schema;
    // The components sit at the root of the combined schema because the operations' schemas refer
    // to them as "#/components/schemas/...", which is resolved from the root of whatever document
    // holds the reference.
    schema["components"] = doc.at("components");
    schema["allOf"] = std::move(checks);
    const std::vector<std::string> verdicts = json_schema_verdicts(schema, {instances.begin(), instances.end()});
    // Has to be an ASSERT: the loop below indexes verdicts by the positions in names, and a
    // shorter list would be read past its end.
    ASSERT_EQ(verdicts.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // An empty verdict means the instance matched; otherwise it holds what the validator said.
      // The text shown is the service's answer, also for an entry that checks a request, and it is
      // cut at 4000 characters to keep the log readable.
      EXPECT_EQ(verdicts[i], "") << names[i] << " does not match its schema; the answer was "
                                 << replies[i]->text.substr(0, 4000);
    }
  }

  // Kept in the order of the calls.
  std::vector<Exchange> exchanges_;
};

TEST_F(AnswerCheck, AnswersOfAWorkspaceWithRecordsMatchTheirSchemas) {
  // The sample comes first, so the writes below land in a workspace that already has records. The
  // order of what follows matters: ids are taken from earlier answers, lists are read while they
  // have rows, and removals come after the reads that need the record. Keyed writes in this test
  // use a different key each.
  sample::seed_sample_workspace(std::nullopt, false, env());
  // Turned on ahead of the crypto, connector and mobile calls, so those answer as enabled
  // features.
  call("PUT", "/api/settings", R"({"features":{"crypto":true,"connectors":true,"mobile_link":true,"notifications":true}})",
       "s-1");
  const std::string later = day_from_today(30);
  // Wheel writes: shares, a put.
  call("POST", "/api/portfolio/shares", R"({"ticker":"MSFT","shares":100,"basis":300})", "w-1");
  const ApiReply put = call(
      "POST", "/api/portfolio/options",
      R"({"ticker":"KO","option_type":"put","strike":55,"premium":1.2,"contracts":1,"expiry":")" + later + R"("})", "w-2");
  // The id is read out of the answer, and at() would throw on the body of a refusal. A refused
  // write is still recorded and checked as a refusal; just the calls that need its id are left
  // out. The other status tests in this method work the same way.
  if (put.status == 200) {
    const std::string mark = "/api/manual-marks/KO/" + std::string(put.body.at("result").at("open_options").at(0).at("id").as_string());
    call("PUT", mark, R"({"underlying_price":56,"option_mark":0.8,"marked_at":")" + day_from_today(0) + R"(T10:00:00Z"})", "k-1");
    // Read between writing and deleting the mark, so the list has at least this row to check; the
    // loop further down reads it again after the deletion.
    call("GET", "/api/manual-marks");
    call("DELETE", mark, "", "k-2");
  }
  // Journal, crypto, a decision, an import preview, research.
  const ApiReply trade = call(
      "POST", "/api/trades",
      R"({"ticker":"msft","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,"open_price":400,"open_fees":1})",
      "j-1");
  // Quantity and fees go as strings and the price as a number, so both ways of writing an amount
  // are held to the request schema.
  call("POST", "/api/crypto/BTC/buy", R"({"quantity":"0.5","price":60000,"fees":"2.5"})", "c-1");
  const ApiReply plan = call(
      "POST", "/api/decisions",
      R"({"ticker":"KO","scenario_inputs":{"current_option_closing_debit":0.4},"selected_plan":"close","rationale":"Take the gain","planned_action_date":")" +
          day_from_today(7) + R"("})",
      "d-1");
  // A plan recorded without a key keeps none.
  EXPECT_EQ(call("POST", "/api/decisions",
                 R"({"ticker":"KO","scenario_inputs":{},"selected_plan":"hold","rationale":"Let it run","planned_action_date":")" +
                     day_from_today(3) + R"("})")
                .status,
            put.status);
  // The plan carried out by the next event on its position, and completed with it.
  if (put.status == 200 && plan.status == 200) {
    const std::string leg(put.body.at("result").at("open_options").at(0).at("id").as_string());
    // Buying back at 0.4 is what the plan recorded above foresaw, with its closing debit of 0.4,
    // so the completion below has a real event to point to.
    const ApiReply closed = call("POST", "/api/portfolio/KO/events",
                                 R"({"action":"buy_to_close","option_id":")" + leg + R"(","close_price":0.4})", "w-5");
    if (closed.status == 200) {
      const Json& events = closed.body.at("result").at("events");
      // The completion names its event by id; the last event of the answered list is taken as the
      // one just written.
      call("POST", "/api/decisions/" + std::string(plan.body.at("decision").at("id").as_string()) + "/complete",
           store_text(JsonObject{{"completion_event_id", events.at(events.as_array().size() - 1).at("id")},
                                 {"actual_values", JsonObject{}}}),
           "d-3");
    }
  }
  const std::string broker_file = read_text(fs::path("testdata/imports/ibkr-activity.csv"));
  call("POST", "/api/import/preview", store_text(JsonObject{{"csv_text", broker_file}, {"source_name", "broker.csv"}}));
  const ApiReply source = call("POST", "/api/research/sources", research_source("MSFT"), "r-1");
  // If the source was refused, "none" keeps the later paths well formed: they ask for a record
  // that is not there, and that refusal is checked instead.
  const std::string source_id = source.status == 200 ? std::string(source.body.at("source").at("id").as_string()) : "none";
  call("POST", "/api/research/theses", research_thesis("MSFT", source_id), "r-2");
  const ApiReply theme =
      call("POST", "/api/research/themes", R"({"record":{"name":"Energy","description":"d","aliases":["Power"]}})", "r-3");
  const std::string theme_id = theme.status == 200 ? std::string(theme.body.at("theme").at("id").as_string()) : "none";
  // Asked, not written.
  call("POST", "/api/calculators/fi", R"({"annual_spend":40000,"monthly_save":1000,"portfolio":100000})");
  // A horizon of 12 years simulates no 15-year or later horizon; no saving at no return never gets there.
  call("POST", "/api/calculators/fi", R"({"annual_spend":40000,"monthly_save":1000,"portfolio":100000,"horizon":12})");
  call("POST", "/api/calculators/fi",
       R"({"annual_spend":40000,"monthly_save":0,"portfolio":1000,"real_return":0,"volatility":0,"horizon":5})");
  call("POST", "/api/diagnostics/decision-review-opened");
  call("POST", "/api/calculators/position-size", R"({"account":10000,"entry":50,"stop":45})");
  call("POST", "/api/portfolio/KO/scenarios", "{}");

  // Comes after the writes above so the lists and single records have content, and before the undo
  // and delete calls below, which take away records read here, such as the BTC holding.
  for (const std::string& path : std::vector<std::string>{"/api/health", "/api/control-room", "/api/settings", "/api/portfolio/exposure", "/api/portfolio/monitor",
        "/api/portfolio/classifications", "/api/portfolio/scenarios", "/api/portfolio/targets", "/api/manual-marks",
        "/api/cycles", "/api/decisions", "/api/decisions?ticker=KO", "/api/overrides", "/api/operating-policy",
        "/api/trades", "/api/crypto", "/api/crypto/BTC", "/api/weekly-review", "/api/connectors",
        "/api/market-data/context", "/api/notifications/agent", "/api/option-income-context",
        "/api/income-summary", "/api/research/inbox", "/api/research/contradictions", "/api/research/themes",
        "/api/research/sources", "/api/research/theses?limit=100", "/api/research/catalysts?limit=100",
        "/api/research/sources/" + source_id, "/api/research/theses/MSFT", "/api/research/themes/" + theme_id,
        "/api/research/export", "/api/mobile/status", "/api/mobile/devices", "/api/mobile/folder",
        "/api/mobile/inbox", "/api/feedback/draft"}) {
    call("GET", path);
  }
  // Downloads.
  for (const char* path : {"/api/weekly-review/calendar", "/api/income-summary/export", "/api/backups/export",
                           "/api/diagnostics/export", "/api/import/template", "/api/import/history-template"}) {
    call("GET", path);
  }
  // More writes of each family.
  if (trade.status == 200) {
    const std::string id(trade.body.at("result").at("id").as_string());
    call("POST", "/api/trades/" + id + "/close", R"({"close_price":410})", "j-2");
    // The confirmation header repeats the id of the record to delete; removals further down name
    // theirs the same way, with the asset, the scenario id or the word "folder".
    call("DELETE", "/api/trades/" + id, "", "j-3", {{"X-Confirm-Record", id}});
  }
  // A reader that holds a snapshot, in the figures shape: rows it holds are left out.
  const ApiReply held = call("GET", "/api/control-room", "", "", {{"X-Snapshot-Shape", "figures"}});
  // The tag is sent back in the next two requests, so an empty one would make them ordinary
  // requests and leave the held-snapshot answers untested.
  EXPECT_NE(held.header("x-snapshot-tag"), "");
  // The tag was taken before this purchase, so the answer has a change to report against what the
  // reader holds. The later read sends the tag without a shape, which covers the other form.
  call("POST", "/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})", "w-6",
       {{"X-Snapshot-Held", held.header("x-snapshot-tag")}, {"X-Snapshot-Shape", "figures"}});
  call("GET", "/api/control-room", "", "", {{"X-Snapshot-Held", held.header("x-snapshot-tag")}});
  call("POST", "/api/portfolio/KO/undo", R"({"reason":"Entered by mistake"})", "w-3");
  call("POST", "/api/portfolio/KO/unarchive", "", "w-4");
  call("PUT", "/api/portfolio/classifications/MSFT", R"({"asset_class":"equity","sector":"Technology"})", "p-1");
  call("PUT", "/api/portfolio/targets", R"({"drift_threshold":"0.05"})", "p-2");
  const ApiReply scenario =
      call("POST", "/api/portfolio/scenarios", R"({"name":"Crash","ticker_shocks":{"MSFT":"-0.2"}})", "p-3");
  if (scenario.status == 200) {
    const std::string id(scenario.body.at("scenario").at("id").as_string());
    call("POST", "/api/portfolio/scenarios/" + id + "/run", "{}");
    // The scenario was created just above and has only been run since, so version 1 is the one
    // expected. The query string does not take part in matching the path.
    call("DELETE", "/api/portfolio/scenarios/" + id + "?expected_version=1", "", "p-4", {{"X-Confirm-Record", id}});
  }
  call("POST", "/api/portfolio/exposure/what-if",
       R"({"mutations":[{"operation":"add","position":{"id":"what-if:NVDA:0","kind":"shares","ticker":"NVDA",)"
       R"("quantity":"10","unit_price":"120","sector":"Technology","asset_class":"equity"}}]})");
  call("POST", "/api/portfolio/exposure/scenario", R"({"as_of_date":")" + day_from_today(0) + R"("})");
  const ApiReply policy = call("GET", "/api/operating-policy");
  if (policy.status == 200) {
    // The policy is read, changed in three limits and sent back whole, not as a patch. The answer
    // carries schema_version, which the update goes without.
    JsonObject changed = policy.body.at("policy").as_object();
    changed.erase("schema_version");
    changed["max_assignment_obligation_per_ticker"] = 20000;
    changed["minimum_acceptable_called_away_return"] = 0.02;
    changed["minimum_annualized_premium_return"] = 0.1;
    call("PUT", "/api/operating-policy", store_text(changed), "o-1");
  }
  call("POST", "/api/operating-policy/evaluate", R"({"mode":"book"})");
  call("POST", "/api/operating-policy/evaluate",
       R"({"ticker":"KO","option_type":"put","strike":50,"premium":1,"contracts":1,"expiry":")" + later + R"("})");
  call("POST", "/api/weekly-review/complete", "{}", "v-1");
  // Without a key, the record keeps none.
  call("POST", "/api/weekly-review/complete", R"({"note":"Quiet week"})");

  const ApiReply decisions = call("GET", "/api/decisions");
  if (decisions.status == 200 && !decisions.body.at("decisions").as_array().empty()) {
    const std::string id(decisions.body.at("decisions").at(0).at("id").as_string());
    // "e-1" is a made-up event id. No status is expected: whatever comes back is checked against
    // the document's description for it.
    call("POST", "/api/decisions/" + id + "/complete", R"({"actual_values":{},"completion_event_id":"e-1"})", "d-2");
  }
  if (source.status == 200) {
    // The source has been written once, so the review names version 1.
    call("POST", "/api/research/sources/" + source_id + "/review", R"({"expected_version":1,"next_action":"Done"})",
         "r-4");
  }
  call("POST", "/api/research/theses/MSFT/versions", R"({"expected_version":1,"changes":{"time_horizon":"5y"}})", "r-5");
  // One JSON object on one line, ended by a newline, as JSONL has it. The time carries an offset
  // of +01:00, so a form other than the usual Z goes through the import.
  const std::string intake =
      R"({"type":"process_signal","title":"Study","source":"Press","url":"https://x.test/a","summary":"s",)"
      R"("thesis_delta":"t","risk_delta":"r","next_action":"n","created_at":"2026-11-01T09:00:00+01:00","evidence_quality":"weak"})"
      "\n";
  // The size is computed from the text itself, so the two stay in step when the sample line is
  // edited.
  const ApiReply staged = call("POST", "/api/research/import/preview",
                               store_text(JsonObject{{"format_id", "source-intake-jsonl"}, {"source_name", "intake.jsonl"},
                                                     {"source_text", intake},
                                                     {"source_size", static_cast<std::int64_t>(intake.size())},
                                                     {"source_last_modified_ms", std::int64_t{1'765'000'000'000}}}));
  if (staged.status == 200) {
    call("POST", "/api/research/import/confirm",
         store_text(JsonObject{{"stage_id", staged.body.at("preview").at("stage_id")}}), "r-6");
  }
  // The same broker file again, this time without a source name and with the answer kept: the
  // confirmation needs the stage id of a preview.
  const ApiReply template_rows = call("POST", "/api/import/preview",
       store_text(JsonObject{{"csv_text", read_text(fs::path("testdata/imports/ibkr-activity.csv"))}}));
  if (template_rows.status == 200) {
    call("POST", "/api/import/confirm",
         store_text(JsonObject{{"stage_id", template_rows.body.at("preview").at("stage_id")}}), "i-1");
  }
  call("POST", "/api/crypto/BTC/undo", R"({"reason":"Entered by mistake"})", "c-2");
  call("DELETE", "/api/crypto/BTC", "", "c-3", {{"X-Confirm-Record", "BTC"}});
  // The folder is made first, so the path handed to the service is a directory that exists.
  fs::create_directories(support() / "phone");
  call("PUT", "/api/mobile/folder", store_text(JsonObject{{"path", (support() / "phone").string()}}), "m-1");
  call("POST", "/api/mobile/inbox/preview", R"({"capture_ids":[]})");
  call("DELETE", "/api/mobile/folder", "", "m-2", {{"X-Confirm-Record", "folder"}});
  // A backup of all this, restored over it.
  const ApiReply backup = send("GET", "/api/backups/export");
  if (backup.status == 200) {
    // The Content-Type has to be given: without it check_request would take the archive for JSON
    // and try to parse it.
    call("POST", "/api/backups/restore", backup.text, "", {{"Content-Type", "application/zip"}});
  }
  // Refusals: a body that fails its schema, a record that is not there.
  call("POST", "/api/portfolio/shares", R"({"ticker":"","shares":-1})", "w-bad");
  call("GET", "/api/research/sources/none");
  check_all();
}

// The answers that carry what came from outside the machine: a broker's
// fetch (a loopback HTTPS stand-in for its API), the phone's pairing and
// inbox, quotes (a stand-in for the quote service) and Ticker Intelligence
// (an Ollama stand-in), each also as it answers while its switch is off.
class OutsideAnswerCheck : public AnswerCheck {
 protected:
  OutsideAnswerCheck() {
    wiring().credential_store_factory = keys_.factory();
    // Each transport is built on the one client the fixture owns, which trusts the test authority
    // and reaches the loopback stub.
    wiring().connector_transport_factory = [this] { return std::make_unique<connectors::HttpsTransport>(*broker_client_, platform::system_clock()); };
    wiring().quote_provider_factory = [this] {
      // Both endpoints point at the same stub, so a provider that falls back from one to the other
      // still stays on this machine.
      return std::make_unique<market::YahooDirectProvider>(
          market::YahooDirectProvider::Settings{.timeout = 5.0, .endpoints = {quotes_.base_url(), quotes_.base_url()}}, wiring().env);
    };
    // Pending pairings are kept outside the fixture, so they are cleared here and again in the
    // destructor; otherwise an offer left by one test could be met by the next.
    phone::forget_pending();
    // 100 shares with a cost basis of 15000 come to 150 a share.
    broker_.on("GET", "/v2/positions", [](const StubRequest&) {
      return StubResponse{200, {}, R"([{"symbol":"AAPL","qty":"100","cost_basis":"15000","asset_class":"us_equity"}])"};
    });
    // The option symbol has the standard OCC form: AAPL, expiry 2025-01-17, P for a put, and
    // 00150000 for a strike of 150 in thousandths. The broker's fetch thus yields a sold put next
    // to the shares.
    broker_.on("GET", "/v2/account/activities", [](const StubRequest&) {
      return StubResponse{200, {}, R"([{"id":"A1","activity_type":"FILL","transaction_time":"2025-01-06T15:00:00Z",)"
                                   R"("symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"2.5"}])"};
    });
    // KO and MSFT get the same quote of 61.5; a request for another ticker has no handler here.
    for (const char* ticker : {"KO", "MSFT"}) {
      quotes_.on("GET", std::string("/v8/finance/chart/") + ticker, [](const StubRequest&) {
        return StubResponse{200, {}, R"({"chart":{"result":[{"meta":{"regularMarketPrice":61.5,"currency":"USD",)"
                                     R"("regularMarketTime":1793361600}}],"error":null}})"};
      });
    }
    model_.on("GET", "/api/tags", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"models":[{"name":"llama3","model":"llama3","size":1}]})"};
    });
    model_.on("POST", "/api/chat", [](const StubRequest& request) {
      // A valid draft answering the prompt, citing the evidence it was given.
      const Json body = parse_json_or_throw(request.body);
      // The message content is itself JSON text inside the JSON request, so it is parsed a second
      // time. This ties the stub to the prompt's layout: the second message has to hold "request"
      // and "evidence".
      const Json prompt = parse_json_or_throw(body.at("messages").at(1).at("content").as_string());
      const JsonObject& asked = prompt.at("request").as_object();
      // The draft repeats the ticker and request id it was asked about, so it answers this request
      // and not a fixed one; taking the sources straight from the prompt's evidence keeps it from
      // citing something it was not given.
      JsonObject draft = sample_draft(asked.at("tickers").at(0).as_string(), asked.at("request_id").as_string());
      draft["sources"] = prompt.at("evidence");
      draft["verified_facts"] = JsonArray{};
      // The draft goes back as text in the message content, the way a chat model returns it, so
      // the service has to parse it out of the answer.
      JsonObject answer{{"model", "llama3"},
                        {"message", JsonObject{{"role", "assistant"}, {"content", store_text(draft)}}}};
      return StubResponse{200, {}, store_text(answer)};
    });
  }
  ~OutsideAnswerCheck() override { phone::forget_pending(); }

  // One request body for the disclosure, the analysis and, parsed back into JSON, the request
  // nested in a refresh; only the id differs between them.
  static std::string analysis(std::string_view id) {
    return store_text(JsonObject{{"request_id", id}, {"tickers", JsonArray{Json("KO")}},
                                 {"analysis_provider", "ollama"}, {"model", "llama3"}});
  }

  ScopedEnv dev_features_{"QUILLMARROW_DEV_FEATURES", "1"};  // quotes and Ticker Intelligence stay in
  MemoryKeystore keys_;
  // The certificate is issued for the broker's real host name, because the client checks the name
  // it asked for and not the loopback address it ends up at.
  HttpStub broker_{TestCertificateAuthority::shared().issue("brokers", {"api.alpaca.markets"})};
  // Has to stay declared after broker_: members are initialised in the order of declaration, and
  // this initialiser reads the stub's port.
  std::unique_ptr<platform::CurlHttpTransport> broker_client_ = [this] {
    platform::CurlHttpTransportOptions options;
    options.ca_file = TestCertificateAuthority::shared().ca_file();
    options.connect_to.push_back("api.alpaca.markets:443:127.0.0.1:" + std::to_string(broker_.port()));
    return std::make_unique<platform::CurlHttpTransport>(options);
  }();
  HttpStub quotes_;
  HttpStub model_;
};

TEST_F(OutsideAnswerCheck, AnswersOfBrokersPhonesQuotesAndModelsMatchTheirSchemas) {
  sample::seed_sample_workspace(std::nullopt, false, env());
  // Every switch off first.
  call("GET", "/api/connectors");
  call("GET", "/api/mobile/inbox");
  call("POST", "/api/market-data/refresh", R"({"tickers":["KO"]})");
  call("GET", "/api/ticker-intelligence/credentials");
  // Set directly and not through the API, so this change is no recorded exchange. The connector
  // has a switch of its own besides the feature that covers connectors.
  app::update_settings({.features = JsonObject{{"connectors", true}, {"mobile_link", true}, {"market_data", true},
                                              {"ai_research", true}},
                        .connector_switches = JsonObject{{"alpaca", true}}}, env());

  // A broker: its keys, the list, a fetch and its confirmation, the keys removed.
  call("POST", "/api/connectors/alpaca/credentials", R"({"secrets":{"key_id":"AKLIVE0001","secret_key":"s-1"}})");
  // Needs the keys stored just before. The connector list is read after the fetch and again after
  // the confirmation, so both states are checked, and the keys are removed last.
  const ApiReply fetched = call("POST", "/api/connectors/alpaca/fetch");
  call("GET", "/api/connectors");
  if (fetched.status == 200) {
    call("POST", "/api/import/confirm",
         store_text(JsonObject{{"stage_id", fetched.body.at("preview").at("stage_id")}}), "b-1");
  }
  call("GET", "/api/connectors");
  call("DELETE", "/api/connectors/alpaca/credentials", "", "", {{"X-Confirm-Record", "alpaca"}});

  // The phone: paired, an entry received, the inbox, a preview, set aside and put back, unpaired.
  const ApiReply offer = call("POST", "/api/mobile/pairings", "", "m-1");
  std::string device;
  if (offer.status == 200) {
    // PhoneClient plays the phone: it reads the QR text and makes the pairing request, which is
    // handed straight to complete_pairing, with no network link between them.
    phone::PhoneClient phone("Pat's phone");
    const auto request = phone.begin_pairing(offer.body.at("qr").as_string());
    // The store comes from the same keystore the service was wired to, so the pairing made here is
    // one the service can see.
    auto store = keys_.store();
    device = phone::complete_pairing(*store, request->pairing_id, request->public_key, request->proof, request->name, {}, env())
                 .device_id;
  }
  call("GET", "/api/mobile/devices");
  call("GET", "/api/mobile/status");
  const JsonObject sale{{"id", "n00000000000000b1"}, {"createdAt", "2026-01-01T10:00:00Z"}, {"eventType", "sell_put"},
                        {"ticker", "KO"},  {"date", day_from_today(0)}, {"quantity", "1"}, {"price", "2.5"},
                        {"fees", "0.65"},  {"optionType", "put"}, {"strike", "55"}, {"expiry", day_from_today(30)},
                        {"note", "from the phone"}};
  // The closing entry copies the sale and changes just its id, event type and price. Strike 55,
  // the expiry and the quantity of 1 stay the same, so the two describe opening and closing one
  // position.
  JsonObject closing = sale;
  closing["id"] = "n00000000000000b2";
  closing["eventType"] = "buy_to_close";
  closing["price"] = "0.4";
  phone::receive(JsonArray{sale, closing}, "p00000000000000a1", "Phone", app::local_today(platform::system_clock()), platform::system_clock().now(), env());
  call("GET", "/api/mobile/inbox");
  call("POST", "/api/mobile/inbox/preview", R"({"capture_ids":["n00000000000000b1","n00000000000000b2"]})");
  // The same entry is set aside and then put back, so the second call has something to undo.
  call("POST", "/api/mobile/inbox/n00000000000000b2/set-aside", R"({"reason":"not_needed"})", "m-2");
  call("POST", "/api/mobile/inbox/n00000000000000b2/put-back", "", "m-3");
  // The id is empty when no pairing was offered, and then there is no device to remove.
  if (!device.empty()) call("DELETE", "/api/mobile/devices/" + device, "", "m-4", {{"X-Confirm-Record", device}});

  // Quotes: refreshed from the stand-in, then read from the cache.
  call("POST", "/api/market-data/refresh", R"({"tickers":["KO"]})");
  // Read after the refresh, so there is a stored quote for KO to answer with.
  call("GET", "/api/market-data/context?tickers=KO");

  // Ticker Intelligence on Ollama: the keys, the provider, an analysis confirmed, refreshed and accepted.
  JsonObject block{{"ai_assistance_enabled", true}, {"analysis_provider", "ollama"}, {"analysis_model", "llama3"},
                   {"ollama_base_url", model_.base_url()}, {"public_web_enabled", false}};
  call("PUT", "/api/settings", store_text(JsonObject{{"ticker_intelligence", block}}), "t-0");
  call("PUT", "/api/ticker-intelligence/credentials/openrouter", R"({"credential":"sk-or-12345678"})");
  // Read between storing and deleting the key, so the list is checked with a credential present;
  // the first read of this path was made before one was stored.
  call("GET", "/api/ticker-intelligence/credentials");
  call("DELETE", "/api/ticker-intelligence/credentials/openrouter");
  call("POST", "/api/ticker-intelligence/disclosure", analysis("d-1"));
  call("GET", "/api/ticker-intelligence/providers/ollama/models");
  call("POST", "/api/ticker-intelligence/providers/ollama/test");
  const ApiReply analyzed = call("POST", "/api/ticker-intelligence/analyze", analysis("run-1"));
  if (analyzed.status == 200) {
    const ApiReply confirmed = call("POST", "/api/ticker-intelligence/confirm",
                                    store_text(JsonObject{{"draft", analyzed.body.at("drafts").at(0)}}), "t-1");
    if (confirmed.status == 200) {
      // Kept as Json because it serves twice: as text in a path and as a value in the bodies
      // below.
      const Json brief_id = confirmed.body.at("result").at("brief_id");
      call("GET", "/api/ticker-intelligence/briefs/" + std::string(brief_id.as_string()));
      // The id given to this request, "ref-1", is the one the acceptance below names as
      // refresh_id, so the two have to be changed together.
      const ApiReply refreshed =
          call("POST", "/api/ticker-intelligence/refresh",
               store_text(JsonObject{{"brief_id", brief_id}, {"request", parse_json_or_throw(analysis("ref-1"))}}));
      if (refreshed.status == 200) {
        call("POST", "/api/ticker-intelligence/refresh/accept",
             store_text(JsonObject{{"brief_id", brief_id}, {"refresh_id", "ref-1"}, {"draft", refreshed.body.at("draft")}}),
             "t-2");
      }
    }
  }
  call("GET", "/api/ticker-intelligence/inference-summary");
  // "nobody" is no request id used in this test, so this checks the answer for a cancel that has
  // nothing of ours to stop.
  call("POST", "/api/ticker-intelligence/nobody/cancel");
  check_all();
}

// A crypto exchange's fetch (a scripted client handed in through the
// wiring) holding every kind of event it stages: a purchase with its fee, a
// swap and the fee paid in a coin, a trade it cannot read, a deposit and a
// withdrawal; then the stage confirmed with the values it asked for.
TEST_F(OutsideAnswerCheck, AnswersOfAnExchangeFetchAndItsConfirmationMatchTheirSchemas) {
  constexpr std::int64_t JAN1 = 1735689600000;  // 2025-01-01T00:00:00Z
  // Shared between the test and the library it is handed to, so the test can still change how the
  // exchange behaves after the service has been given the client, as it does below with the
  // failures.
  auto script = std::make_shared<FakeExchangeScript>();
  // The two markets decide how a trade is read: SOL/EUR is quoted in money and gives a purchase,
  // SOL/ETH exchanges one coin for another and gives a swap.
  script->markets = {{"SOL/EUR", "SOL", "EUR"}, {"SOL/ETH", "SOL", "ETH"}};
  script->balances = {{"SOL", "3"}, {"ETH", "0.5"}};
  auto trade = [](std::string id, std::int64_t at, std::string symbol, std::string side, std::string amount,
                  std::string price, std::string cost, std::optional<exchanges::ExchangeFee> fee) {
    // The ISO time is derived from the same milliseconds, so the two time fields of a trade cannot
    // disagree.
    return exchanges::ExchangeTrade{std::move(id), at, exchanges::iso_from_millis(at), std::move(symbol), std::move(side),
                                    std::move(amount), std::move(price), std::move(cost), std::move(fee)};
  };
  auto transfer = [](std::string id, std::int64_t at, std::string currency, std::string amount) {
    return exchanges::ExchangeTransfer{std::move(id), at, exchanges::iso_from_millis(at), std::move(currency),
                                       std::move(amount), "ok", std::nullopt};
  };
  // t1 buys 4 SOL at 150 for 600 EUR with its fee in EUR; t2 sells 1 SOL for 0.125 ETH and pays
  // its fee of 0.01 in SOL; t3 has the side "hold", which is neither a purchase nor a sale.
  script->trades = {trade("t1", JAN1 + 1000, "SOL/EUR", "buy", "4", "150", "600", exchanges::ExchangeFee{"1.5", "EUR"}),
                    trade("t2", JAN1 + 2000, "SOL/ETH", "sell", "1", "0.125", "0.125", exchanges::ExchangeFee{"0.01", "SOL"}),
                    trade("t3", JAN1 + 3000, "SOL/EUR", "hold", "1", "150", "150", std::nullopt)};
  script->deposits.items = {transfer("d1", JAN1, "SOL", "1")};
  script->withdrawals.items = {transfer("w1", JAN1 + 4000, "SOL", "0.5")};
  auto library = std::make_shared<FakeExchangeLibrary>(script);
  wiring().exchange_client_loader = [library] { return library; };
  app::update_settings({.features = JsonObject{{"connectors", true}, {"crypto", true}},
                        .connector_switches = JsonObject{{"kraken", true}}}, env());

  call("POST", "/api/connectors/kraken/credentials", R"({"secrets":{"api_key":"k-1","api_secret":"s-1"}})");
  const ApiReply fetched = call("POST", "/api/connectors/kraken/fetch");
  // An ASSERT, because everything after this reads the preview in the answer.
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  std::set<std::string> kinds;
  for (const Json& event : fetched.body.at("preview").at("events").as_array())
    kinds.insert(std::string(event.at("kind").as_string()));
  // Six kinds come from five entries: t1 gives buy, t2 gives swap and fee, t3 gives unknown, d1
  // gives transfer_in and w1 gives transfer_out. The set drops repeats, so the number of events is
  // not fixed here.
  EXPECT_EQ(kinds, (std::set<std::string>{"buy", "fee", "swap", "transfer_in", "transfer_out", "unknown"}));
  // The costs are keyed by connector, kind and exchange id. Both entries lack a value in money: d1
  // has just an amount, and t2 is priced in ETH.
  call("POST", "/api/connectors/kraken/confirm",
       store_text(JsonObject{{"stage_id", fetched.body.at("preview").at("stage_id")},
                             {"costs", JsonObject{{"kraken:deposit:d1", "140"}, {"kraken:trade:t2", "150"}}}}));
  // The stage confirmed again without the values: what it recorded is skipped, what asks for a value waits.
  call("POST", "/api/connectors/kraken/confirm",
       store_text(JsonObject{{"stage_id", fetched.body.at("preview").at("stage_id")}}));
  call("GET", "/api/connectors");
  // An exchange that fails answers 502 in the framework's plain body.
  for (const char* step : {"load_markets", "fetch_balance_totals", "fetch_my_trades", "fetch_deposits", "fetch_withdrawals"})
    script->failures[step] = [] { throw std::runtime_error("the exchange is down"); };
  // The failure was set for all five steps, so the fetch fails whichever it reaches first. The
  // call is recorded, so check_all also requires the document to describe a 502.
  EXPECT_EQ(call("POST", "/api/connectors/kraken/fetch").status, 502);
  check_all();
}

// A book whose every position has a price (shares quoted by the stand-in,
// a put with a manual mark): revalued under shocks, with its price curve,
// and under a saved scenario.
TEST_F(OutsideAnswerCheck, AnswersOfABookRevaluedMatchTheirSchemas) {
  // The sample is not loaded in this test, so the book holds just the two positions written below
  // and each can be given a price.
  app::update_settings({.features = JsonObject{{"market_data", true}}}, env());
  call("POST", "/api/portfolio/shares", R"({"ticker":"MSFT","shares":100,"basis":300})", "w-1");
  const ApiReply put = call(
      "POST", "/api/portfolio/options",
      R"({"ticker":"KO","option_type":"put","strike":55,"premium":1.2,"contracts":1,"expiry":")" + day_from_today(30) + R"("})",
      "w-2");
  if (put.status == 200) {
    const std::string leg(put.body.at("result").at("open_options").at(0).at("id").as_string());
    // Unlike the mark in the workspace test, this one also carries an implied volatility, which
    // the volatility shift further down can act on.
    call("PUT", "/api/manual-marks/KO/" + leg,
         R"({"underlying_price":56,"option_mark":0.8,"implied_volatility":0.3,"marked_at":")" + day_from_today(0) +
             R"(T10:00:00Z"})",
         "k-1");
  }
  // Only MSFT is refreshed; KO gets its price from the manual mark above.
  call("POST", "/api/market-data/refresh", R"({"tickers":["MSFT"]})");
  call("GET", "/api/portfolio/exposure");
  // The two ticker targets add up to 1, so they cover the whole book.
  call("PUT", "/api/portfolio/targets", R"({"drift_threshold":"0.05","ticker":{"MSFT":"0.5","KO":"0.5"},"loss_tolerance_budget":"1000"})", "p-0");
  // Combines a price shock on one position, a volatility shift on the other and a curve of 5 steps
  // for KO, so those parts of the answer are filled in and checked.
  call("POST", "/api/portfolio/exposure/scenario",
       R"({"ticker_shocks":{"MSFT":"-0.1"},"volatility_shifts":{"KO":"0.05"},"as_of_date":")" + day_from_today(0) +
           R"(","curve_ticker":"KO","curve_steps":5})");
  // No classification is written in this test, so the sector shock is aimed at "Unclassified".
  const ApiReply scenario = call("POST", "/api/portfolio/scenarios", R"({"name":"Crash","sector_shocks":{"Unclassified":"-0.2"}})", "p-1");
  if (scenario.status == 200) {
    call("POST", "/api/portfolio/scenarios/" + std::string(scenario.body.at("scenario").at("id").as_string()) + "/run", "{}");
  }
  call("GET", "/api/portfolio/monitor");
  call("GET", "/api/control-room");
  check_all();
}

// Each operation is named without spaces, once, and summarised; the document
// names its server and the bearer scheme every secured operation asks for.
TEST_F(ApiDocumentTest, OperationsAreNamedSummarisedAndSecured) {
  const Json doc = document();
  ASSERT_TRUE(doc.as_object().contains("servers"));
  ASSERT_FALSE(doc.at("servers").as_array().empty());
  // Only the start of the address is compared, so the port may vary.
  EXPECT_TRUE(doc.at("servers").at(0).at("url").as_string().starts_with("http://127.0.0.1"));
  const JsonObject& schemes = doc.at("components").at("securitySchemes").as_object();
  // Each requirement maps scheme names to scopes; the names have to exist among the security
  // schemes, and the scopes are not looked at. An empty list passes, since it asks for nothing.
  auto names_defined_schemes = [&](const Json& requirements, const std::string& at) {
    for (const Json& requirement : requirements.as_array()) {
      for (const auto& [scheme, scopes] : requirement.as_object()) {
        EXPECT_TRUE(schemes.contains(scheme)) << at << " asks for the undefined scheme " << scheme;
      }
    }
  };
  ASSERT_TRUE(doc.as_object().contains("security"));
  // In OpenAPI an empty list here would mean that no authentication is needed by default.
  ASSERT_FALSE(doc.at("security").as_array().empty());
  names_defined_schemes(doc.at("security"), "the document");
  EXPECT_EQ(schemes.at("session_token").at("scheme"), "bearer");
  std::set<std::string> ids;
  // Lower-case snake form beginning with a letter: "read_health" passes, "readHealth" and "read
  // health" do not.
  const std::regex id_form("^[a-z][a-z0-9_]*$");
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      const std::string at = std::string(method) + " " + std::string(path);
      const std::string id(operation.at("operationId").as_string());
      EXPECT_TRUE(std::regex_match(id, id_form)) << at << ": " << id;
      // One set serves all paths and methods, because an operationId has to be unique in the whole
      // document; insert reports false in second when the id is already there.
      EXPECT_TRUE(ids.insert(id).second) << at << " repeats the operationId " << id;
      const Json* summary = operation.as_object().if_contains("summary");
      EXPECT_TRUE(summary && summary->is_string() && !summary->as_string().empty()) << at << " has no summary";
      // An operation's own list replaces the document's, so where there is one it has to be
      // checked separately.
      if (const Json* security = operation.as_object().if_contains("security")) names_defined_schemes(*security, at);
    }
  }
  // The health check alone answers without the token.
  EXPECT_EQ(doc.at("paths").at("/api/health").at("get").at("security"), Json(JsonArray{}));
  EXPECT_FALSE(doc.at("paths").at("/api/control-room").at("get").as_object().contains("security"));
}

// A route that reads its body itself still tells the document what it takes.
TEST(ApiDocumentRoutes, EveryRouteThatReadsItsBodyItselfSaysWhatItTakes) {
  // Looks at the route tables directly, so no service has to be running.
  for (const auto& router : service::api_routers(std::make_shared<service::Wiring>(platform::system_env()))) {
    for (const auto& route : router.routes()) {
      if (!route.reads_body) continue;
      // Any one of the three is enough: alternative bodies, media types, or a body schema.
      EXPECT_TRUE(!route.body_choices.empty() || !route.body_media_types.empty() || route.body)
          << route.method << " " << route.pattern << " reads a body the document cannot describe";
    }
  }
}

// No request path is taken by two operations of one method unless one of
// them is the more concrete at every segment where they differ (the one an
// OpenAPI reader picks): a literal segment stands for a parameter only when
// it fits the parameter's pattern.
TEST_F(ApiDocumentTest, NoTwoOperationsTakeTheSamePath) {
  const Json doc = document();
  struct Template {
    std::string path;
    // Views into path, filled in only once the templates have reached their final place.
    std::vector<std::string_view> segments;
    std::map<std::string, std::regex> patterns;  // parameter → its pattern
  };
  std::map<std::string, std::vector<Template>> by_method;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      Template entry{std::string(path), {}, {}};
      if (const Json* parameters = operation.as_object().if_contains("parameters")) {
        for (const Json& parameter : parameters->as_array()) {
          // Only path parameters matter here, and those without a pattern get no entry, which
          // fits() below reads as taking any literal.
          if (parameter.at("in") != "path") continue;
          if (const Json* pattern = parameter.at("schema").as_object().if_contains("pattern")) {
            entry.patterns.emplace(std::string(parameter.at("name").as_string()),
                                   std::regex(std::string(pattern->as_string()), std::regex::ECMAScript));
          }
        }
      }
      by_method[std::string(method)].push_back(std::move(entry));
    }
  }
  for (auto& [method, templates] : by_method) {
    // Must not be done while the templates are still being collected: moving an entry, or growing
    // the vector, can move the characters of a short path and leave the views dangling.
    for (auto& entry : templates) entry.segments = path_segments(entry.path);
    for (std::size_t i = 0; i < templates.size(); ++i) {
      // Starting at i + 1 compares each pair once and never a template with itself.
      for (std::size_t j = i + 1; j < templates.size(); ++j) {
        const Template& a = templates[i];
        const Template& b = templates[j];
        if (a.segments.size() != b.segments.size()) continue;
        // Example: "/a/{p}/c" and "/a/b/{q}" both take "/a/b/c". The first is concrete at the last
        // segment and the second at the middle one, so a reader could not choose, and the pair
        // fails. "/a/b" and "/a/{p}" also overlap, but only the first is ever the more concrete,
        // so it wins and the pair passes.
        bool overlap = true, a_concrete = false, b_concrete = false;
        auto fits = [](const Template& t, std::string_view parameter, std::string_view literal) {
          // Strips the braces: "{ticker}" becomes "ticker", the name the patterns are stored
          // under.
          const std::string name(parameter.substr(1, parameter.size() - 2));
          auto found = t.patterns.find(name);
          return found == t.patterns.end() || std::regex_search(std::string(literal), found->second);
        };
        // Stops at the first segment where the two cannot agree, because then no path fits both.
        for (std::size_t k = 0; k < a.segments.size() && overlap; ++k) {
          const std::string_view x = a.segments[k], y = b.segments[k];
          const bool x_param = x.starts_with('{'), y_param = y.starts_with('{');
          if (!x_param && !y_param) {
            overlap = x == y;
          } else if (x_param && !y_param) {
            // A literal that the parameter's pattern refuses keeps the templates apart, so giving
            // a parameter a stricter pattern is one way to settle a clash.
            overlap = fits(a, x, y);
            b_concrete = true;
          } else if (!x_param && y_param) {
            overlap = fits(b, y, x);
            a_concrete = true;
          }
        }
        EXPECT_FALSE(overlap && a_concrete && b_concrete)
            << method << " " << a.path << " and " << b.path << " can take the same path";
      }
    }
  }
}

// Where the document requires a header, the route refuses a request without it.
TEST_F(ApiDocumentTest, RequiredHeadersAreRequiredByTheirRoutes) {
  ScopedEnv dev_features("QUILLMARROW_DEV_FEATURES", "1");
  // Turned on so that the refusals below come from the missing header and not from a feature that
  // is off.
  app::update_settings({.features = JsonObject{{"connectors", true}, {"mobile_link", true}, {"crypto", true},
                                              {"ai_research", true}}}, env());
  // A body for each request schema, keyed by schema name, so that the missing header is what the
  // route has to object to. A new operation with a required header and a JSON body needs its
  // schema added here, or the lookup below stops the test.
  const std::map<std::string, std::string> bodies = {
      {"ResearchRecordRequest", R"({"record":{}})"},
      {"ResearchUpdateRequest", R"({"expected_version":1,"changes":{}})"},
      {"ResearchReviewRequest", R"({"expected_version":1,"next_action":"Read it"})"},
      {"CatalystResolveRequest", R"({"expected_version":1,"resolution_evidence":["Filed"]})"},
      {"ResearchImportConfirmRequest", R"({"stage_id":"s-1"})"},
      {"ImportConfirmRequest", R"({"stage_id":"s-1"})"},
      {"IntelligenceConfirmRequest", R"({"draft":{}})"},
      {"IntelligenceRefreshAcceptRequest", R"({"brief_id":"b-1","refresh_id":"r-1","draft":{}})"},
  };
  // A thesis version is asked of a thesis that is there.
  const ApiReply source = post_key("/api/research/sources", research_source("KO"), "r-1");
  ASSERT_EQ(source.status, 200) << source.text;
  // Written for KO because that is what {ticker} and {asset} are replaced with below.
  const ApiReply thesis =
      post_key("/api/research/theses", research_thesis("KO", std::string(source.body.at("source").at("id").as_string())), "r-2");
  ASSERT_EQ(thesis.status, 200) << thesis.text;
  const Json doc = document();
  int checked = 0;
  for (const auto& [pattern, item] : doc.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      const Json* parameters = operation.as_object().if_contains("parameters");
      if (!parameters) continue;
      for (const Json& parameter : parameters->as_array()) {
        if (parameter.at("in") != "header" || !parameter.at("required").as_bool()) continue;
        const std::string header(parameter.at("name").as_string());
        std::string path(pattern);
        // The named parameters have to be replaced before the general rule at the end, which would
        // otherwise turn them all into "x-1". A path with {connector_id} thus gets "alpaca", a
        // connector that exists, and {symbol} gets "BTC".
        path = std::regex_replace(path, std::regex(R"(\{(ticker|asset)\})"), "KO");
        path = std::regex_replace(path, std::regex(R"(\{connector_id\})"), "alpaca");
        path = std::regex_replace(path, std::regex(R"(\{symbol\})"), "BTC");
        path = std::regex_replace(path, std::regex(R"(\{[a-z_]+\})"), "x-1");
        std::string body;
        if (const Json* described = operation.as_object().if_contains("requestBody")) {
          // Expects a JSON body whose schema is a plain reference; at() throws on another form.
          // The name is what follows the last slash: "#/components/schemas/ImportConfirmRequest"
          // gives "ImportConfirmRequest".
          const std::string ref(described->at("content").at("application/json").at("schema").at("$ref").as_string());
          auto found = bodies.find(ref.substr(ref.rfind('/') + 1));
          ASSERT_NE(found, bodies.end()) << "give a body for " << method << " " << pattern;
          body = found->second;
        }
        SCOPED_TRACE(std::string(method) + " " + path + " without " + header);
        // Sent with neither a key nor a confirmation. The document keys methods in lower case,
        // hence the conversion.
        const ApiReply reply = send(ascii_upper(std::string(method)), path, body);
        EXPECT_EQ(reply.status, 422) << reply.text;
        // The status alone could come from a fault in the body, so the message has to be on the
        // field that belongs to the header. A required header other than Idempotency-Key is
        // expected to report under "confirmation".
        EXPECT_NE(field_message(reply, header == "Idempotency-Key" ? "idempotency_key" : "confirmation"), "")
            << reply.text;
        ++checked;
      }
    }
  }
  // A floor, not an exact count: new required headers pass, while a loop that finds too few, for
  // example because the document stopped marking them as required, fails.
  EXPECT_GE(checked, 27);  // 14 keys, 13 confirmations
}

// The patterns the document gives accept what the rules they describe accept.
TEST(ApiDocumentPatterns, AgreeWithTheRulesTheyDescribe) {
  // Searches rather than matching the whole text, as JSON Schema does with "pattern", so a pattern
  // has to bring its own anchors. ECMAScript is the dialect JSON Schema recommends.
  auto matches = [](std::string_view pattern, const std::string& text) {
    return std::regex_search(text, std::regex(std::string(pattern), std::regex::ECMAScript));
  };
  // No expected result is listed: the rule in the code decides and the pattern has to agree. The
  // samples sit on the edges, such as 12 letters against 13, surrounding blanks, inner blanks and
  // a leading digit.
  for (const std::string ticker : {"KO", "ko", " brk.b ", "BRK-B", "A", "ABCDEFGHIJKL", "1KO", "", "ABCDEFGHIJKLM",
                                   "K O", "KO!", "\tmsft\n", "classifications"}) {
    bool accepted = true;
    try {
      (void)app::normalize_ticker(ticker);
    } catch (const FinancialValidationError&) {
      // Only a validation error counts as a refusal; another exception would escape and fail the
      // test.
      accepted = false;
    }
    EXPECT_EQ(matches(app::TICKER_PATTERN, ticker), accepted) << "ticker '" << ticker << "'";
  }
  // Covers signs, a missing whole or fractional part, underscores between digits, exponents, and
  // words such as NaN, where a hand-written pattern most easily parts from the parser.
  for (const std::string text : {"1", "-1.5", "+0.25", ".5", "5.", " 12.50 ", "1_000.5", "1e5", "2.5E-3", "1__0",
                                 "_1", "1_", "abc", "", "NaN", "Infinity", "1.2.3", "1e", "--1", "0x10"}) {
    Decimal value;
    const bool accepted = Decimal::try_parse(text, value) == Decimal::ParseStatus::ok;
    EXPECT_EQ(matches(DECIMAL_TEXT_PATTERN, text), accepted) << "decimal '" << text << "'";
  }
  // The 128-character key with a blank on each side is 130 characters long, so it shows whether
  // pattern and rule agree on measuring the length with or without the blanks; 129 characters
  // without blanks tests the limit itself.
  for (const std::string& key : std::vector<std::string>{"k-1", "  k-1  ", std::string(128, 'a'),
                                                          " " + std::string(128, 'a') + " ", std::string(129, 'a'), "",
                                                          "   "}) {
    bool accepted = true;
    try {
      (void)service::mutation_id(key);
    } catch (const FinancialValidationError&) {
      accepted = false;
    }
    // The message gives the length, since long runs of one letter are hard to tell apart.
    EXPECT_EQ(matches(service::IDEMPOTENCY_KEY_PATTERN, key), accepted) << "key of " << key.size() << " characters";
  }
  // The pattern has to take both forms of id, a generated UUID and a worded starter id, and still
  // refuse a plain word like "shares".
  EXPECT_TRUE(matches(portfolio::SCENARIO_ID_PATTERN, new_uuid()));
  EXPECT_TRUE(matches(portfolio::SCENARIO_ID_PATTERN, "starter-technology-direct-down-15"));
  EXPECT_FALSE(matches(portfolio::SCENARIO_ID_PATTERN, "shares"));
}

}  // namespace
}  // namespace marrowkit::testing
