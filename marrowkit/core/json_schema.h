#pragma once
// The JSON Schema of a strict-model schema (strict_model.h), from the same
// field table, so the two cannot drift: what a model provider is given, and
// the body and parameter schemas of the local API's development document.
//
// Each field renders its kind (texts, dates and date-times as strings with
// "format" "date" and "date-time", decimals as number or string with format
// "decimal" and, for the text, the pattern of DECIMAL_TEXT_PATTERN, choices
// as "enum" (so are the words a text field takes), a text's own "pattern", lists as arrays, maps with
// "additionalProperties"), its limits ("minLength"/"maxLength" in
// characters, "minItems"/"maxItems", "minProperties"/"maxProperties",
// "minimum"/"exclusiveMinimum"/"maximum", bounds as exact numbers), its
// default ("default"), and null when nullable ("anyOf" with {"type":
// "null"}). An object lists its fields under "properties", those without a
// default under "required" (left out when none), and refuses other keys
// ("additionalProperties": false). A nested schema is one shared definition
// (keyed by its name, placed before its fields so a schema may nest itself)
// referenced with "$ref" = reference prefix + name. What JSON Schema cannot
// say (trimming, upper-casing, a normalised field's own rule, cross-field
// rules) stays with the strict model: a value the schema accepts may still
// be refused.
//
// Pure; any thread may call it.
//
//   Json schema = core::json_schema(draft_schema());   // title, properties, ..., "$defs"
//   JsonObject components;                             // an OpenAPI document's schemas
//   Json ref = core::schema_json_reference(body, components, {.reference_prefix = "#/components/schemas/", .titles = false});

#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_model.h"

namespace marrowkit::core {

struct JsonSchemaStyle {
  std::string_view reference_prefix = "#/$defs/";
  bool titles = true;  // each object carries its schema's name as "title"
};

// One field's schema; nested schemas are added to `definitions`.
Json field_json_schema(const Field& field, JsonObject& definitions, const JsonSchemaStyle& style = {});
// {"$ref": prefix + name}, the schema defined in `definitions` if it is not yet.
Json schema_json_reference(const Schema& schema, JsonObject& definitions, const JsonSchemaStyle& style = {});
// A whole document: the schema's object with its title and every nested
// schema under "$defs".
Json json_schema(const Schema& schema);

}  // namespace marrowkit::core
