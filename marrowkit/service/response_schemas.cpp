#include "marrowkit/service/response_schemas.h"

#include <string>
#include <utility>
#include <vector>

namespace marrowkit::service {

namespace {

// ---- the small vocabulary the tables below are written in ----

constexpr std::string_view PREFIX = "#/components/schemas/";

[[maybe_unused]] Json type(std::string_view name) { return JsonObject{{"type", name}}; }
[[maybe_unused]] Json str() { return type("string"); }
[[maybe_unused]] Json num() { return type("number"); }
[[maybe_unused]] Json whole() { return type("integer"); }
[[maybe_unused]] Json flag() { return type("boolean"); }
[[maybe_unused]] Json day() { return JsonObject{{"type", "string"}, {"format", "date"}}; }
[[maybe_unused]] Json stamp() { return JsonObject{{"type", "string"}, {"format", "date-time"}}; }
// Exact decimal text ("12.50").
[[maybe_unused]] Json dec() { return JsonObject{{"type", "string"}, {"format", "decimal"}}; }
// Any JSON object (a part the front end does not read closely).
[[maybe_unused]] Json obj() { return type("object"); }
// Any value at all.
[[maybe_unused]] Json anything() { return JsonObject{}; }
[[maybe_unused]] Json ref(std::string_view name) { return JsonObject{{"$ref", std::string(PREFIX) + std::string(name)}}; }
[[maybe_unused]] Json list(Json item) { return JsonObject{{"type", "array"}, {"items", std::move(item)}}; }
// An object of any keys whose values all have one shape.
[[maybe_unused]] Json map(Json value) { return JsonObject{{"type", "object"}, {"additionalProperties", std::move(value)}}; }
[[maybe_unused]] Json one_of_words(std::initializer_list<std::string_view> words) {
  JsonArray values;
  for (auto word : words) values.emplace_back(JsonString(word));
  return JsonObject{{"type", "string"}, {"enum", std::move(values)}};
}
[[maybe_unused]] Json constant(std::string_view word) { return JsonObject{{"const", word}}; }
[[maybe_unused]] Json any_of(std::initializer_list<Json> choices) { return JsonObject{{"anyOf", JsonArray(choices.begin(), choices.end())}}; }
// The shape, or null.
[[maybe_unused]] Json or_null(Json schema) {
  if (auto* object = schema.if_object(); object && object->size() == 1 && object->contains("type") &&
                                         object->at("type").is_string()) {
    return JsonObject{{"type", JsonArray{object->at("type"), "null"}}};
  }
  return any_of({std::move(schema), type("null")});
}

// One key of an object: always present unless `opt`.
struct Key {
  std::string name;
  Json schema;
  bool required = true;
};
[[maybe_unused]] Key opt(std::string name, Json schema) { return {std::move(name), std::move(schema), false}; }

// An object with these keys; other keys may come as well.
[[maybe_unused]] Json shape(std::initializer_list<Key> keys) {
  JsonObject properties;
  JsonArray required;
  for (const auto& key : keys) {
    properties[key.name] = key.schema;
    if (key.required) required.emplace_back(JsonString(key.name));
  }
  JsonObject out{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}
// An object of exactly these keys.
[[maybe_unused]] Json closed(std::initializer_list<Key> keys) {
  Json out = shape(keys);
  out.as_object()["additionalProperties"] = false;
  return out;
}

// ---- named shapes ----

struct Named {
  std::string_view name;
  Json schema;
};

std::vector<Named> named_shapes() {
  std::vector<Named> shapes;
  auto add = [&](std::string_view name, Json schema) { shapes.push_back({name, std::move(schema)}); };

  // Refusals.
  add("ErrorEnvelope",
      shape({{"error", shape({{"message", str()}, {"fields", map(str())}})}}));
  add("FeatureOff",
      shape({{"error", shape({{"code", constant("feature_off")}, {"feature", str()}, {"message", str()}})}}));
  add("Detail", shape({{"detail", anything()}}));

  return shapes;
}

const std::vector<Named>& shapes() {
  static const std::vector<Named> table = named_shapes();
  return table;
}

// ---- the answer of each route ----

struct RouteAnswer {
  std::string_view method;
  std::string_view pattern;
  int status;
  Json schema;
};

std::vector<RouteAnswer> route_answers() {
  return {
      {"GET", "/api/health", 200,
       shape({{"status", constant("ok")},
              {"product", str()},
              {"version", str()},
              {"mode", one_of_words({"packaged", "development"})},
              {"features", map(flag())},
              {"edition", str()}})},
  };
}

const std::vector<RouteAnswer>& answers() {
  static const std::vector<RouteAnswer> table = route_answers();
  return table;
}

[[maybe_unused]] Json media(Json schema) {
  return JsonObject{{"application/json", JsonObject{{"schema", std::move(schema)}}}};
}

JsonObject response(std::string_view description, Json schema) {
  return JsonObject{{"description", description}, {"content", media(std::move(schema))}};
}

// Adds the named shapes a schema refers to (and the ones they refer to).
void collect(const Json& schema, JsonObject& components) {
  if (const auto* object = schema.if_object()) {
    if (const Json* reference = object->if_contains("$ref"); reference && reference->is_string()) {
      std::string_view target = reference->as_string();
      if (target.substr(0, PREFIX.size()) == PREFIX) {
        std::string_view name = target.substr(PREFIX.size());
        if (!components.contains(name)) {
          for (const auto& entry : shapes()) {
            if (entry.name == name) {
              components[name] = entry.schema;
              collect(entry.schema, components);
            }
          }
        }
      }
    }
    for (const auto& member : *object) collect(member.value(), components);
  } else if (const auto* array = schema.if_array()) {
    for (const auto& item : *array) collect(item, components);
  }
}

}  // namespace

std::optional<JsonObject> route_responses(std::string_view method, std::string_view pattern, bool guarded,
                                          JsonObject& components) {
  for (const auto& answer : answers()) {
    if (answer.method != method || answer.pattern != pattern) continue;
    JsonObject responses;
    responses[std::to_string(answer.status)] = response("The answer of the route.", answer.schema);
    Json refusal = any_of({ref("ErrorEnvelope"), ref("Detail")});
    if (guarded) {
      responses["404"] = response("Not found, or the feature is switched off in Settings.",
                                  any_of({ref("FeatureOff"), ref("ErrorEnvelope"), ref("Detail")}));
    }
    responses["4XX"] = response("A refusal in the error envelope, or {\"detail\": ...}.", refusal);
    responses["5XX"] = response("A failure in the error envelope.", ref("ErrorEnvelope"));
    collect(Json(responses), components);
    return responses;
  }
  return std::nullopt;
}

}  // namespace marrowkit::service
