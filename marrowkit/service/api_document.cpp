#include "marrowkit/service/api_document.h"

#include <map>
#include <set>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/json_schema.h"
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

Json schema_reference(const Schema& schema, JsonObject& components) {
  return schema_json_reference(schema, components, COMPONENT_STYLE);
}

// "/api/x/{name:path}" → "/api/x/{name}", and the parameter names in order.
std::string document_path(const std::string& pattern, std::vector<std::string>& names) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      std::size_t end = pattern.find('}', i);
      if (end == std::string::npos) break;
      std::string name = pattern.substr(i + 1, end - i - 1);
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
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool needs_token(const std::string& pattern) {
  return pattern.rfind("/api/", 0) == 0 && pattern != "/api/health";
}

}  // namespace

Json field_schema(const Field& field, JsonObject& components) {
  return field_json_schema(field, components, COMPONENT_STYLE);
}

Json api_document(const std::vector<DocumentedRoute>& routes) {
  JsonObject components_schemas;
  // Path items in the order the routes are served; operations by method.
  std::vector<std::string> order;
  std::map<std::string, JsonObject> items;
  for (const auto& entry : routes) {
    const Route& route = entry.route;
    std::vector<std::string> names;
    const std::string path = document_path(route.pattern, names);
    if (!items.count(path)) order.push_back(path);
    JsonObject operation;
    operation["operationId"] = lower(route.method) + " " + path;
    JsonArray parameters;
    for (const auto& name : names) {
      JsonObject parameter;
      parameter["name"] = name;
      parameter["in"] = "path";
      parameter["required"] = true;
      parameter["schema"] = JsonObject{{"type", "string"}};
      parameters.emplace_back(std::move(parameter));
    }
    for (const auto& field : route.query) {
      JsonObject parameter;
      parameter["name"] = field.name;
      parameter["in"] = "query";
      parameter["required"] = !field.has_default && !field.nullable;
      parameter["schema"] = field_schema(field, components_schemas);
      parameters.emplace_back(std::move(parameter));
    }
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    if (route.body) {
      JsonObject media;
      media["schema"] = schema_reference(*route.body, components_schemas);
      JsonObject content;
      content["application/json"] = std::move(media);
      JsonObject body;
      body["required"] = true;
      body["content"] = std::move(content);
      operation["requestBody"] = std::move(body);
    }
    if (!entry.guards.empty()) operation["x-feature-switches"] = texts(entry.guards);
    if (route.exclusive) operation["x-runs-alone"] = true;
    if (needs_token(route.pattern)) {
      JsonArray security{JsonObject{{"session_token", JsonArray{}}}};
      operation["security"] = std::move(security);
    }
    if (auto described = route_responses(route.method, route.pattern, !entry.guards.empty(), components_schemas)) {
      operation["responses"] = std::move(*described);
    } else {
      JsonObject responses;
      responses["200"] = JsonObject{{"description", "The answer of the route."}};
      responses["default"] = JsonObject{{"description", "A refusal in the error envelope, or {\"detail\": ...}."}};
      operation["responses"] = std::move(responses);
    }
    items[path][lower(route.method)] = std::move(operation);
  }

  JsonObject document;
  document["openapi"] = "3.1.0";
  JsonObject info;
  info["title"] = API_TITLE;
  info["description"] = API_DESCRIPTION;
  info["version"] = app::VERSION;
  document["info"] = std::move(info);
  JsonObject paths;
  for (const auto& path : order) paths[path] = std::move(items[path]);
  document["paths"] = std::move(paths);
  JsonObject components;
  components["schemas"] = std::move(components_schemas);
  JsonObject scheme;
  scheme["type"] = "http";
  scheme["scheme"] = "bearer";
  scheme["description"] = "The desktop session token of this launch.";
  components["securitySchemes"] = JsonObject{{"session_token", std::move(scheme)}};
  document["components"] = std::move(components);
  return document;
}

const std::string& documentation_page() {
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
    if (op.requestBody) {
      var schema = op.requestBody.content["application/json"].schema;
      body = el("textarea", {rows: "8"});
      body.value = JSON.stringify(skeleton(schema, doc, 0), null, 2);
      children.push(el("label", {}, ["Body"]), body);
      children.push(el("pre", {}, [JSON.stringify(doc.components.schemas[schema.$ref.split("/").pop()], null, 2)]));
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
  return page;
}

}  // namespace marrowkit::service
