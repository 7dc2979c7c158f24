/*
 * Renders the field table of a strict-model schema as JSON Schema. An object renders each of its
 * fields, and a field that holds another schema renders as a reference, which in turn renders that
 * schema's object, so the functions call each other down the nesting. One `definitions` object is
 * passed through all these calls and collects each nested schema once, under its name. The caller
 * owns it and decides where it is placed; json_schema puts it under "$defs".
 */
#include "marrowkit/core/json_schema.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

// A text such as "5" gives an integer and "0.5" a double. If the text does not parse as a number,
// the bound is kept as a string.
Json bound(const Decimal& value) {
  // Bounds are written as JSON numbers of their exact text.
  if (auto parsed = parse_json(value.to_string()); parsed && parsed->is_number()) return *parsed;
  return Json(JsonString(value.to_string()));
}

JsonArray words(const std::vector<std::string>& values) {
  JsonArray out;
  for (const auto& value : values) out.emplace_back(JsonString(value));
  return out;
}

void bounds(JsonObject& out, const Field& field) {
  // One of the two keywords is written, not both. An upper bound has no exclusive form here.
  if (field.minimum) out[field.minimum_exclusive ? "exclusiveMinimum" : "minimum"] = bound(*field.minimum);
  if (field.maximum) out["maximum"] = bound(*field.maximum);
}

// The caller names the keywords because the same two limits count characters, items or members
// depending on the kind.
void sizes(JsonObject& out, const Field& field, std::string_view low, std::string_view high) {
  if (field.min_length) out[low] = *field.min_length;
  if (field.max_length) out[high] = *field.max_length;
}

JsonObject object_of(const Schema& schema, JsonObject& definitions, const JsonSchemaStyle& style) {
  JsonObject out;
  if (style.titles) out["title"] = schema.name();
  out["type"] = "object";
  JsonObject properties;
  JsonArray required;
  for (const auto& field : schema.fields()) {
    properties[field.name] = field_json_schema(field, definitions, style);
    // A nullable field may be left out even without a default, so it is not listed either.
    if (!field.has_default && !field.nullable) required.emplace_back(JsonString(field.name));
  }
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out;
}

// The field's own shape, without its default or null.
Json plain_field_schema(const Field& field, JsonObject& definitions, const JsonSchemaStyle& style) {
  JsonObject out;
  switch (field.kind) {
    case FieldKind::number:
    case FieldKind::integer:
      out["type"] = field.kind == FieldKind::number ? "number" : "integer";
      bounds(out, field);
      break;
    case FieldKind::text:
    case FieldKind::normalised:
      out["type"] = "string";
      sizes(out, field, "minLength", "maxLength");
      if (!field.pattern.empty()) out["pattern"] = field.pattern;
      if (!field.choices.empty()) out["enum"] = words(field.choices);
      break;
    case FieldKind::boolean:
      out["type"] = "boolean";
      break;
    case FieldKind::date:
      out["type"] = "string";
      out["format"] = "date";
      break;
    case FieldKind::datetime:
      out["type"] = "string";
      out["format"] = "date-time";
      break;
    case FieldKind::uuid:
      out["type"] = "string";
      out["format"] = "uuid";
      break;
    case FieldKind::decimal:
    case FieldKind::crypto_amount:
      out["type"] = JsonArray{"number", "string"};
      out["format"] = "decimal";
      out["pattern"] = DECIMAL_TEXT_PATTERN;  // read by JSON Schema of text only
      // JSON Schema applies these limits to numbers and the pattern to strings, so an amount sent
      // as text is not checked against the bounds.
      bounds(out, field);
      break;
    case FieldKind::choice: {
      out["type"] = "string";
      out["enum"] = words(field.choices);
      break;
    }
    case FieldKind::list:
      out["type"] = "array";
      // Without an item field there is no "items", and the list may hold anything.
      if (field.item) out["items"] = field_json_schema(*field.item, definitions, style);
      sizes(out, field, "minItems", "maxItems");
      break;
    case FieldKind::map:
      out["type"] = "object";
      if (field.item) out["additionalProperties"] = field_json_schema(*field.item, definitions, style);
      sizes(out, field, "minProperties", "maxProperties");
      break;
    case FieldKind::object:
      out["type"] = "object";
      break;
    case FieldKind::nested:
      // The reference replaces `out` entirely. A nested field without a schema accepts any object.
      if (field.schema) return schema_json_reference(*field.schema, definitions, style);
      out["type"] = "object";
      break;
  }
  return out;
}

}  // namespace

Json field_json_schema(const Field& field, JsonObject& definitions, const JsonSchemaStyle& style) {
  Json schema = plain_field_schema(field, definitions, style);
  // A copy, because the nullable case below still needs the plain schema as one of its two
  // alternatives.
  JsonObject out = schema.as_object();
  if (field.nullable) {
    // A field that may be null: any of its own schema or null.
    JsonArray any{schema, JsonObject{{"type", "null"}}};
    out = JsonObject{{"anyOf", std::move(any)}};
  }
  // Set after the wrapping, so the default stands beside "anyOf" rather than inside one
  // alternative.
  if (field.has_default) out["default"] = field.default_value;
  return out;
}

Json schema_json_reference(const Schema& schema, JsonObject& definitions, const JsonSchemaStyle& style) {
  // Schemas are told apart by name alone: a second one of the same name gets a reference to the
  // first. A schema met again while its own fields are being rendered stops here, which ends the
  // recursion.
  if (!definitions.contains(schema.name())) {
    definitions[schema.name()] = JsonObject{};  // taken before its fields, for schemas that nest themselves
    // The right side is finished before the member is looked up, so definitions added meanwhile
    // cannot leave a stale reference.
    definitions[schema.name()] = object_of(schema, definitions, style);
  }
  return JsonObject{{"$ref", std::string(style.reference_prefix) + schema.name()}};
}

Json json_schema(const Schema& schema) {
  JsonObject definitions;
  // The default style's prefix "#/$defs/" matches the key set below. The outer schema enters
  // `definitions` only if something nested refers back to it.
  JsonObject out = object_of(schema, definitions, {});
  if (!definitions.empty()) out["$defs"] = std::move(definitions);
  return out;
}

}  // namespace marrowkit::core
