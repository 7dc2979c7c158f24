/*
 * Turns the table of served routes into an OpenAPI 3.1 document and supplies the HTML page that
 * reads that document and sends trial requests. One pass over the routes builds an operation for
 * each: its path template, name, parameters, body and responses. Request bodies, query fields and
 * responses all register their schemas in a single components object, so that object goes into the
 * document only after the last route. Headers come from a table written out here by hand, which
 * has to be kept in step with what the routes read. The rest of the document, such as server and
 * security scheme, is fixed text and constants.
 */
#include "marrowkit/service/api_document.h"

#include <cctype>
#include <map>
#include <stdexcept>
#include <set>

#include "marrowkit/app/environment.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_schema.h"
#include "marrowkit/portfolio/scenario_library.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/response_schemas.h"
#include "marrowkit/service/server.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

JsonArray texts(const std::vector<std::string>& values) {
  JsonArray out;
  for (const auto& value : values) out.emplace_back(JsonString(value));
  return out;
}

// Body schemas live under components/schemas, without titles.
constexpr JsonSchemaStyle COMPONENT_STYLE{.reference_prefix = "#/components/schemas/", .titles = false};

// A body's schema under its name; two different schemas of one name would
// describe one of them wrongly, so that is the program's error.
Json schema_reference(const Schema& schema, JsonObject& components) {
  // A name met before is checked before it is reused. A first use skips the check, because there
  // is nothing yet to compare it with.
  if (const Json* known = components.if_contains(schema.name())) {
    // The schema is rendered into a scratch object so that the comparison leaves the shared
    // components as they are. Just the entry under this schema's own name is taken from it.
    JsonObject alone;
    (void)schema_json_reference(schema, alone, COMPONENT_STYLE);
    Json mine = alone.at(schema.name());
    // A schema that drops other keys is described open: compare it as such.
    if (const Json* open = known->as_object().if_contains("additionalProperties"); open && open->is_bool() && open->as_bool())
      mine.as_object()["additionalProperties"] = true;
    // The comparison is on the rendered JSON, not on the address of the Schema, so two separate
    // objects that describe the same fields may share a name. A real difference stops the building
    // of the document instead of letting one schema stand for both.
    if (mine != *known) throw std::logic_error("two request schemas are named " + schema.name());
  }
  // Callers rely on the entry being in components once this returns: request_body looks it up by
  // name straight afterwards to mark it open.
  return schema_json_reference(schema, components, COMPONENT_STYLE);
}

// "/api/x/{name:path}" → "/api/x/{name}", and the parameter names in order.
std::string document_path(const std::string& pattern, std::vector<std::string>& names) {
  // Copies literal characters one at a time and handles each braced part as a whole. The names are
  // appended to the caller's vector, which is not cleared here, so it has to arrive empty.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      std::size_t end = pattern.find('}', i);
      // An opening brace without a partner ends the scan, and the result is the text before it.
      if (end == std::string::npos) break;
      std::string name = pattern.substr(i + 1, end - i - 1);
      // What follows the colon tells the router how to match and has no place in an OpenAPI
      // template. Cutting it before both uses keeps the parameter's name equal to the name in the
      // path, as OpenAPI requires.
      if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
      names.push_back(name);
      out += "{" + name + "}";
      i = end + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decides what the document says about the token; it enforces nothing itself. Paths outside
// "/api/", such as "/openapi.json", answer false just as the health check does, and their
// operations then get an empty security list, which in OpenAPI overrides the document-wide
// requirement.
bool needs_token(const std::string& pattern) {
  return pattern.rfind("/api/", 0) == 0 && pattern != "/api/health";
}

// ---- the request headers the routes read themselves ----

constexpr std::string_view IDEMPOTENCY_KEY = "Idempotency-Key";
constexpr std::string_view CONFIRM_RECORD = "X-Confirm-Record";
constexpr std::string_view CONFIRM_OPEN = "X-Confirm-Open";

// One row ties one header to one method and pattern, so a route that reads three headers has three
// rows. The views own no text: they point at string literals, which last as long as the program,
// and a row built from a temporary string would dangle.
struct HeaderUse {
  std::string_view method;
  std::string_view pattern;  // an exchange's own routes answer to "/api/connectors/{connector_id}/..."
  std::string_view header;
  bool required;
};

// Which route reads which header: a key that makes a repeated write a replay
// (required where the route refuses a write without one), the identifier a
// destructive request confirms, and the ticker that also archives a position
// still open.
const std::vector<HeaderUse>& header_uses() {
  // Built once, on the first call, and shared from then on. A pattern here has to match the
  // route's spelling character by character, because a row that matches no route is passed over
  // without an error and its header is simply missing from the document.
  static const std::vector<HeaderUse> table = [] {
    std::vector<HeaderUse> out;
    for (std::string_view write : {"POST /api/portfolio/shares", "PUT /api/portfolio/{ticker}/shares",
                                   "POST /api/portfolio/options", "PUT /api/portfolio/{ticker}/option",
                                   "POST /api/portfolio/{ticker}/rolls", "POST /api/portfolio/{ticker}/rolls/multi-leg",
                                   "POST /api/portfolio/{ticker}/events", "POST /api/portfolio/{ticker}/undo",
                                   "POST /api/portfolio/{ticker}/premium-correction",
                                   "POST /api/portfolio/{ticker}/event-dates",
                                   "POST /api/portfolio/{ticker}/account-split", "DELETE /api/portfolio/{ticker}",
                                   "POST /api/portfolio/{ticker}/unarchive", "POST /api/trades",
                                   "POST /api/trades/{trade_id}/close", "PUT /api/trades/{trade_id}",
                                   "DELETE /api/trades/{trade_id}", "POST /api/crypto/{symbol}/buy",
                                   "POST /api/crypto/{symbol}/sell", "POST /api/crypto/{symbol}/transfer-in",
                                   "POST /api/crypto/{symbol}/transfer-out", "POST /api/crypto/{symbol}/fee",
                                   "POST /api/crypto/{symbol}/undo", "DELETE /api/crypto/{symbol}",
                                   "POST /api/decisions", "POST /api/weekly-review/complete"}) {
      // Splits at the first space: "PUT /api/trades/{trade_id}" has it at index 3, giving "PUT"
      // and "/api/trades/{trade_id}". Both parts are still views into the literal.
      const std::size_t space = write.find(' ');
      out.push_back({write.substr(0, space), write.substr(space + 1), IDEMPOTENCY_KEY, false});
    }
    // These writes differ from the ones above in the last value alone: the key is documented as
    // required. A route belongs in one of the two lists, since being in both would document the
    // same header twice.
    for (std::string_view write :
         {"POST /api/research/sources", "PUT /api/research/sources/{source_id}",
          "POST /api/research/sources/{source_id}/review", "POST /api/research/theses",
          "POST /api/research/theses/{asset}/versions", "POST /api/research/catalysts",
          "PUT /api/research/catalysts/{catalyst_id}", "POST /api/research/catalysts/{catalyst_id}/resolve",
          "POST /api/research/themes", "PUT /api/research/themes/{theme_id}", "POST /api/research/import/confirm",
          "POST /api/import/confirm", "POST /api/ticker-intelligence/confirm",
          "POST /api/ticker-intelligence/refresh/accept"}) {
      const std::size_t space = write.find(' ');
      out.push_back({write.substr(0, space), write.substr(space + 1), IDEMPOTENCY_KEY, true});
    }
    // The method is the same for all of these, so the list holds bare patterns and needs no
    // splitting.
    for (std::string_view removal : {"/api/portfolio/{ticker}", "/api/trades/{trade_id}", "/api/crypto/{symbol}",
                                     "/api/recovery/{issue_id}", "/api/connectors/{connector_id}/credentials",
                                     "/api/mobile/devices/{device_id}", "/api/mobile/folder"}) {
      out.push_back({"DELETE", removal, CONFIRM_RECORD, true});
    }
    // Being the last row, this comes last among the headers of the portfolio DELETE, which matches
    // three rows: the optional key, the required record confirmation, then this one.
    out.push_back({"DELETE", "/api/portfolio/{ticker}", CONFIRM_OPEN, false});
    return out;
  }();
  return table;
}

// "/api/connectors/kraken/credentials" → "/api/connectors/{connector_id}/credentials".
std::string general_pattern(const std::string& pattern) {
  // Lets one table row cover every connector's own route. In "/api/connectors/demo/credentials"
  // the prefix takes 16 characters, the next slash is at index 20, and the text from there on is
  // kept. A pattern already written with {connector_id} comes out unchanged.
  constexpr std::string_view CONNECTORS = "/api/connectors/";
  if (pattern.rfind(CONNECTORS, 0) != 0) return pattern;
  const std::size_t end = pattern.find('/', CONNECTORS.size());
  // With nothing after the connector's segment the pattern is returned as it is, so
  // "/api/connectors/demo" is not generalised.
  if (end == std::string::npos) return pattern;
  return std::string(CONNECTORS) + "{connector_id}" + pattern.substr(end);
}

Json header_schema(std::string_view header) {
  JsonObject schema{{"type", "string"}};
  // The key alone has a fixed form. The confirmation headers stay plain strings, as what they must
  // equal depends on the record in the path.
  if (header == IDEMPOTENCY_KEY) schema["pattern"] = IDEMPOTENCY_KEY_PATTERN;
  return schema;
}

// The last return is the fallback for whatever is not matched above it, so a further header in the
// table needs its own branch here or it will be described as the open-position confirmation.
std::string header_description(std::string_view header) {
  if (header == IDEMPOTENCY_KEY) {
    return "The write's key, 1 to 128 characters after trimming: a repeat with the same key changes nothing.";
  }
  if (header == CONFIRM_RECORD) return "The identifier of the record this request removes, sent to confirm it.";
  return "The position's ticker again, to archive it although it still holds shares or open options.";
}

// What a reader of a snapshot answer says it holds and how it wants the rows
// (held_snapshot.h): both optional.
JsonArray snapshot_reader_parameters() {
  // Header names and the allowed shape come from the constants of held_snapshot.h, so a renamed
  // header changes here as well; the descriptions are plain text and have to be changed by hand.
  JsonObject held{{"name", std::string(SNAPSHOT_HELD_HEADER)},
                  {"in", "header"},
                  {"required", false},
                  {"description", "The tag of the snapshot the reader holds: rows it holds unchanged are sent as null."},
                  {"schema", JsonObject{{"type", "string"}}}};
  JsonObject shape{{"name", std::string(SNAPSHOT_SHAPE_HEADER)},
                   {"in", "header"},
                   {"required", false},
                   {"description", "\"figures\": each row without its events, with the figures drawn over time."},
                   {"schema", JsonObject{{"type", "string"}, {"enum", JsonArray{std::string(SNAPSHOT_FIGURES_SHAPE)}}}}};
  return JsonArray{std::move(held), std::move(shape)};
}

// ---- names and summaries of operations ----

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Empty pieces are skipped, so leading, doubled and trailing slashes add nothing: "/api/trades"
  // gives "api" and "trades". When no slash is left, end becomes the size and i moves one past it,
  // which ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool is_parameter(const std::string& segment) {
  // The size test keeps "{}" from counting as a parameter, so the name that operation_id cuts out
  // between the braces has at least one character.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// "post" + "/api/portfolio/{ticker}/rolls" → "post_portfolio_by_ticker_rolls".
std::string operation_id(const std::string& method, const std::string& path) {
  // Expects the documented path, not the route's pattern, so that a converter suffix does not end
  // up in the id.
  std::string out = lower(method);
  for (const auto& segment : segments(path)) {
    // While out still equals the bare method nothing has been added, so this drops a leading "api"
    // and keeps one that comes after another segment.
    if (segment == "api" && out == lower(method)) continue;
    std::string word = is_parameter(segment) ? "by_" + segment.substr(1, segment.size() - 2) : segment;
    // Ids are limited to letters, digits and underscores: "premium-correction" becomes
    // "premium_correction", and "openapi.json" becomes "openapi_json".
    for (char& c : word) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    out += "_" + lower(word);
  }
  return out;
}

// "POST" + "/api/portfolio/{ticker}/rolls" → "Send to portfolio › {ticker} › rolls".
std::string summary(const std::string& method, const std::string& path) {
  // The comparison is with upper-case names, and a method other than these three reads as "Send
  // to".
  std::string out = method == "GET"      ? "Read"
                    : method == "PUT"    ? "Replace"
                    : method == "DELETE" ? "Remove"
                                         : "Send to";
  bool first = true;
  for (const auto& segment : segments(path)) {
    // The flag stays true across a skipped "api", so the first segment shown is set off by a space
    // and the later ones by the arrow. The path "/" has no segments and leaves the verb alone.
    if (first && segment == "api") continue;
    out += first ? " " : " › ";
    out += segment;
    first = false;
  }
  return out;
}

// The schema of a path parameter: the rule of a ticker, or of the ids the
// scenario library gives, where it is one (so "/api/portfolio/scenarios/…"
// and "/api/portfolio/{ticker}/…" never take the same path).
Json path_parameter_schema(const std::string& name) {
  // Keyed by the parameter's name as written in the pattern, so a route that calls its ticker
  // something else is documented as taking any string.
  JsonObject schema{{"type", "string"}};
  if (name == "ticker" || name == "asset") schema["pattern"] = app::TICKER_PATTERN;
  if (name == "scenario_id") schema["pattern"] = portfolio::SCENARIO_ID_PATTERN;
  return schema;
}

// The three ways to declare a body are tried in order and the first one present wins: a single
// schema, a list of alternatives, then raw media types. Media types on a route that also has a
// schema are therefore left out of the document.
Json request_body(const Route& route, JsonObject& components) {
  JsonObject content;
  if (route.body) {
    content["application/json"] = JsonObject{{"schema", schema_reference(*route.body, components)}};
  } else if (!route.body_choices.empty()) {
    JsonArray choices;
    for (const Schema* schema : route.body_choices) {
      // The reference has to be made first, because it puts the entry in components that the next
      // step marks as open. The mark sits on the shared entry, which is why schema_reference
      // allows for it when the same name turns up again.
      Json reference = schema_reference(*schema, components);
      // Keys beyond the schema's are dropped unread, not refused.
      if (route.body_drops_other_keys) components[schema->name()].as_object()["additionalProperties"] = true;
      choices.emplace_back(std::move(reference));
    }
    // A single alternative is given directly, without a oneOf around it. Only the chosen branch of
    // the conditional runs, so choices is moved from just when there are several.
    content["application/json"] =
        JsonObject{{"schema", choices.size() == 1 ? choices.front() : Json(JsonObject{{"oneOf", std::move(choices)}})}};
  } else {
    for (const auto& media_type : route.body_media_types) {
      content[media_type] = JsonObject{{"schema", JsonObject{{"type", "string"}, {"format", "binary"}}}};
    }
  }
  // Null tells api_document to leave requestBody out. This is the case for a route with no schema,
  // no alternatives and no media types.
  if (content.empty()) return nullptr;
  JsonObject body;
  body["required"] = true;
  body["content"] = std::move(content);
  return body;
}

}  // namespace

// Uses the same style as the bodies, so a reference made for a field points into the same
// components section. The caller must publish the components object it passes in, or such
// references lead nowhere.
Json field_schema(const Field& field, JsonObject& components) {
  return field_json_schema(field, components, COMPONENT_STYLE);
}

Json api_document(const std::vector<DocumentedRoute>& routes) {
  JsonObject components_schemas;
  // Path items in the order the routes are served; operations by method.
  std::vector<std::string> order;
  // The map is sorted by path, so the served order is kept separately in the vector above. Routes
  // that share a path, such as a GET and a PUT, meet in one item here.
  std::map<std::string, JsonObject> items;
  for (const auto& entry : routes) {
    const Route& route = entry.route;
    std::vector<std::string> names;
    const std::string path = document_path(route.pattern, names);
    // This works because the item is created only at the end of the loop body: a path is absent on
    // its first route and present on later ones, and so enters the order once.
    if (!items.count(path)) order.push_back(path);
    JsonObject operation;
    operation["operationId"] = operation_id(route.method, path);
    operation["summary"] = summary(route.method, path);
    JsonArray parameters;
    for (const auto& name : names) {
      JsonObject parameter;
      parameter["name"] = name;
      parameter["in"] = "path";
      parameter["required"] = true;
      parameter["schema"] = path_parameter_schema(name);
      parameters.emplace_back(std::move(parameter));
    }
    for (const auto& field : route.query) {
      JsonObject parameter;
      parameter["name"] = field.name;
      parameter["in"] = "query";
      // A query field may be left out if it has a default or accepts null; otherwise it is
      // required. Path parameters have no such choice, as OpenAPI demands that they be required.
      parameter["required"] = !field.has_default && !field.nullable;
      parameter["schema"] = field_schema(field, components_schemas);
      parameters.emplace_back(std::move(parameter));
    }
    const std::string general = general_pattern(route.pattern);
    // The scan goes through the whole table without stopping at a match, because one route can
    // have several headers. It compares the route's raw pattern, not the documented path, so a
    // converter suffix would have to appear in the row too.
    for (const auto& use : header_uses()) {
      if (use.method != route.method || (use.pattern != route.pattern && use.pattern != general)) continue;
      JsonObject parameter;
      parameter["name"] = use.header;
      parameter["in"] = "header";
      parameter["required"] = use.required;
      parameter["description"] = header_description(use.header);
      parameter["schema"] = header_schema(use.header);
      parameters.emplace_back(std::move(parameter));
    }
    if (answers_snapshot(route.method, route.pattern)) {
      // The array is a temporary that lives until the loop ends, so its elements can be moved out
      // instead of copied.
      for (auto& parameter : snapshot_reader_parameters()) parameters.emplace_back(std::move(parameter));
    }
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    if (Json body = request_body(route, components_schemas); !body.is_null()) operation["requestBody"] = std::move(body);
    if (!entry.guards.empty()) operation["x-feature-switches"] = texts(entry.guards);
    if (route.exclusive) operation["x-runs-alone"] = true;
    // The session token is asked of every operation (the document's own
    // security) but the health check's.
    if (!needs_token(route.pattern)) operation["security"] = JsonArray{};
    // The described responses may add schemas of their own to the shared components. They are also
    // told whether the route sits behind a feature switch. A route without a description gets the
    // general pair below, so each operation still has responses.
    if (auto described = route_responses(route.method, route.pattern, !entry.guards.empty(), components_schemas)) {
      operation["responses"] = std::move(*described);
    } else {
      JsonObject responses;
      responses["200"] = JsonObject{{"description", "The answer of the route."}};
      responses["default"] = JsonObject{{"description", "A refusal in the error envelope, or {\"detail\": ...}."}};
      operation["responses"] = std::move(responses);
    }
    // OpenAPI wants method keys in lower case. If two routes come to the same path and method, for
    // instance because their patterns differ only in a converter suffix, the later one replaces
    // the earlier.
    items[path][lower(route.method)] = std::move(operation);
  }

  JsonObject document;
  document["openapi"] = "3.1.0";
  JsonObject info;
  info["title"] = API_TITLE;
  info["description"] = API_DESCRIPTION;
  info["version"] = app::VERSION;
  document["info"] = std::move(info);
  // The port differs from launch to launch, so it is a server variable: the name "port" has to
  // match the placeholder in the URL below, and the default is just what a reader sees before
  // filling it in.
  JsonObject port{{"default", "8000"},
                  {"description", "The free port the launcher picked for this launch."}};
  JsonObject server{{"url", "http://127.0.0.1:{port}"},
                    {"description", "This desktop's own service, on the loopback address only."},
                    {"variables", JsonObject{{"port", std::move(port)}}}};
  document["servers"] = JsonArray{std::move(server)};
  // Applies to each operation that does not set its own security. The name has to equal the key
  // under securitySchemes further down; the empty array is the list of scopes, which a bearer
  // scheme does not use here.
  document["security"] = JsonArray{JsonObject{{"session_token", JsonArray{}}}};
  JsonObject paths;
  // Each path is in the order once, so no item is read again after it has been moved from.
  for (const auto& path : order) paths[path] = std::move(items[path]);
  document["paths"] = std::move(paths);
  JsonObject components;
  // Has to stay after the route loop, since bodies, query fields and responses add to this object
  // up to the last route.
  components["schemas"] = std::move(components_schemas);
  JsonObject scheme;
  scheme["type"] = "http";
  scheme["scheme"] = "bearer";
  scheme["description"] = "The desktop session token of this launch.";
  components["securitySchemes"] = JsonObject{{"session_token", std::move(scheme)}};
  document["components"] = std::move(components);
  return document;
}

// The page loads "/openapi.json" without a token, so that path has to answer without one. It then
// draws one form per operation. A typed token goes out as a bearer header with each trial request.
// The sample body follows the first alternative of a oneOf or anyOf and stops below depth 4, which
// also ends schemas that refer to themselves.
const std::string& documentation_page() {
  // The HTML delimiter is needed because the script contains a parenthesis followed by a quote, as
  // in "(optional)", which would end a plain raw string. The closing sequence with that delimiter
  // must not appear inside the page.
  static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>quillmarrow Local API</title>
<style>
body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;max-width:60rem;padding:1.5rem;color:#1d2420;background:#fbfaf7}
h1{font-size:1.4rem;margin:0 0 .25rem}
.note{color:#55605a;margin:0 0 1rem}
label{display:block;font-weight:600;margin:.5rem 0 .2rem}
input,textarea{font:13px ui-monospace,monospace;width:100%;box-sizing:border-box;padding:.35rem;border:1px solid #b9bfb9;border-radius:4px}
details{border:1px solid #d8dcd6;border-radius:6px;margin:.4rem 0;background:#fff}
summary{cursor:pointer;padding:.45rem .6rem;font-family:ui-monospace,monospace}
.method{display:inline-block;min-width:4.2rem;font-weight:700}
.body{padding:.2rem .8rem .8rem}
pre{background:#f1f2ee;padding:.5rem;overflow:auto;max-height:24rem;font-size:12px}
button{margin-top:.5rem;padding:.35rem .9rem}
.guard{color:#7a5a00;font-size:.85rem}
</style>
</head>
<body>
<h1>quillmarrow Local API</h1>
<p class="note">Development documentation. The session token stays in this page only; requests go to this service alone.</p>
<label for="token">Session token</label>
<input id="token" type="password" autocomplete="off">
<label for="filter">Filter routes</label>
<input id="filter" type="search">
<div id="routes"><p>Loading the schema document…</p></div>
<script>
(function () {
  "use strict";
  var list = document.getElementById("routes");
  var token = document.getElementById("token");
  var filter = document.getElementById("filter");
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    (children || []).forEach(function (c) { node.appendChild(typeof c === "string" ? document.createTextNode(c) : c); });
    return node;
  }
  function skeleton(schema, doc, depth) {
    if (!schema || depth > 4) return null;
    if (schema.$ref) return skeleton(doc.components.schemas[schema.$ref.split("/").pop()], doc, depth + 1);
    if (schema.anyOf) return skeleton(schema.anyOf[0], doc, depth);
    if ("default" in schema) return schema["default"];
    var type = Array.isArray(schema.type) ? schema.type[0] : schema.type;
    if (type === "object" && schema.properties) {
      var out = {};
      Object.keys(schema.properties).forEach(function (k) { out[k] = skeleton(schema.properties[k], doc, depth + 1); });
      return out;
    }
    if (type === "array") return [];
    if (type === "object") return {};
    if (schema["enum"]) return schema["enum"][0];
    if (type === "number" || type === "integer") return 0;
    if (type === "boolean") return false;
    return "";
  }
  function operation(doc, path, method, op) {
    var names = (op.parameters || []).filter(function (p) { return p.in === "path"; }).map(function (p) { return p.name; });
    var inputs = {};
    var children = [];
    if (op["x-feature-switches"]) children.push(el("p", {"class": "guard"}, ["Behind the switch: " + op["x-feature-switches"].join(", ")]));
    names.forEach(function (name) {
      var id = "p-" + Math.random().toString(36).slice(2);
      inputs[name] = el("input", {id: id});
      children.push(el("label", {"for": id}, [name]), inputs[name]);
    });
    var query = el("input", {placeholder: "query, such as a=1&b=2"});
    children.push(el("label", {}, ["Query"]), query);
    var body = null;
    if (op.requestBody && op.requestBody.content["application/json"]) {
      var schema = op.requestBody.content["application/json"].schema;
      var first = schema.oneOf ? schema.oneOf[0] : schema;
      body = el("textarea", {rows: "8"});
      body.value = JSON.stringify(skeleton(first, doc, 0), null, 2);
      children.push(el("label", {}, ["Body"]), body);
      var shown = (schema.oneOf || [schema]).map(function (s) { return s.$ref ? doc.components.schemas[s.$ref.split("/").pop()] : s; });
      children.push(el("pre", {}, [JSON.stringify(shown.length === 1 ? shown[0] : shown, null, 2)]));
    }
    var idem = el("input", {placeholder: "Idempotency-Key (optional)"});
    children.push(el("label", {}, ["Idempotency-Key"]), idem);
    var result = el("pre", {}, []);
    var send = el("button", {type: "button"}, ["Send"]);
    send.addEventListener("click", function () {
      var url = path.replace(/\{([^}]+)\}/g, function (_, n) { return encodeURIComponent(inputs[n].value); });
      if (query.value.trim()) url += "?" + query.value.trim();
      var headers = {};
      if (token.value) headers.Authorization = "Bearer " + token.value;
      if (idem.value.trim()) headers["Idempotency-Key"] = idem.value.trim();
      var init = {method: method.toUpperCase(), headers: headers};
      if (body) { headers["Content-Type"] = "application/json"; init.body = body.value; }
      result.textContent = "…";
      fetch(url, init).then(function (r) {
        return r.text().then(function (t) {
          var shown = t;
          try { shown = JSON.stringify(JSON.parse(t), null, 2); } catch (e) {}
          result.textContent = r.status + "\n" + shown;
        });
      }, function (e) { result.textContent = String(e); });
    });
    children.push(send, result);
    var item = el("details", {"data-path": path}, [
      el("summary", {}, [el("span", {"class": "method"}, [method.toUpperCase()]), path]),
      el("div", {"class": "body"}, children)
    ]);
    return item;
  }
  fetch("/openapi.json").then(function (r) { return r.json(); }).then(function (doc) {
    list.textContent = "";
    Object.keys(doc.paths).forEach(function (path) {
      Object.keys(doc.paths[path]).forEach(function (method) {
        list.appendChild(operation(doc, path, method, doc.paths[path][method]));
      });
    });
  }, function () { list.textContent = "The schema document could not be read."; });
  filter.addEventListener("input", function () {
    var q = filter.value.toLowerCase();
    Array.prototype.forEach.call(list.children, function (d) {
      d.hidden = q && d.getAttribute("data-path").toLowerCase().indexOf(q) < 0;
    });
  });
})();
</script>
</body>
</html>
)HTML";
  // The string is static, so the reference stays valid for callers until the program ends, and the
  // text is built just once.
  return page;
}

}  // namespace marrowkit::service
