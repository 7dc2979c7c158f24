#pragma once
// The request schemas: each JSON body the local API accepts is declared once
// as a `Schema` of `Field`s, and `validate_body` checks a body against it
// before the route runs. A failing body never reaches a ledger: every
// failing field becomes one `SchemaIssue` (a 422 through errors.h).
//
// The rules of every schema:
//  - undeclared keys are refused at every level (each issue named by the
//    key); only `object` fields take any keys;
//  - NaN and the infinities are refused everywhere, free objects included;
//  - text is trimmed before its length and choice tests (a schema, or one
//    text field with `as_sent()`, can keep its text as sent); lengths count
//    characters;
//  - a field marked `opt()` may be absent or null (then its default, null
//    unless given); a field with `def(...)` may be absent; any other is
//    required;
//  - numbers are JSON numbers, tested against their bounds exactly (from the
//    number's own text); integers are whole JSON numbers; booleans are
//    JSON booleans; dates are real calendar days written YYYY-MM-DD;
//  - decimals are a JSON number or a decimal text, passed on as exact text;
//  - a repeated key: the later value wins.
//
// The validated body comes back in its JSON form: every declared field (the
// defaults filled in), dates as YYYY-MM-DD text, decimals as exact text,
// numbers as doubles, integers as int64; and, beside it, the same with only
// the keys the client sent (nested blocks too), for partial updates.
// Schemas are immutable once built; any thread may validate with them.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/service/body_json.h"
#include "marrowkit/service/errors.h"

namespace marrowkit::service {

class Schema;

enum class FieldKind {
  number,         // JSON number → double
  integer,        // whole JSON number → int64
  text,
  boolean,
  date,           // "YYYY-MM-DD" → the same text
  decimal,        // JSON number or decimal text → exact decimal text
  crypto_amount,  // JSON number → its exact decimal text; text passed on trimmed, unchecked
  choice,         // text among `choices`
  ticker,         // text normalised by normalize_ticker
  list,           // JSON array of `item`
  map,            // JSON object of text keys → `item`
  object,         // any JSON object, kept as sent
  nested,         // JSON object validated by `schema`
};

struct Field {
  std::string name;
  FieldKind kind = FieldKind::text;
  bool has_default = false;
  bool nullable = false;
  Json default_value;
  std::optional<Decimal> minimum, maximum;  // number, integer
  bool minimum_exclusive = false;
  std::optional<std::size_t> min_length, max_length;  // text characters; list and map items
  bool keep_text = false;                             // text: never trimmed
  std::vector<std::string> choices;
  std::shared_ptr<const Field> item;  // list items, map values
  const Schema* schema = nullptr;     // nested

  // Optional: absent or null reads as `fallback` (null unless given).
  Field opt(Json fallback = nullptr) const;
  // A default for an absent field (null is still refused).
  Field def(Json fallback) const;
  Field gt(const Decimal& bound) const;
  Field ge(const Decimal& bound) const;
  Field le(const Decimal& bound) const;
  Field between(const Decimal& low, const Decimal& high) const { return ge(low).le(high); }
  Field len(std::size_t low, std::size_t high) const;
  Field max_len(std::size_t high) const;
  // Text kept exactly as sent, whatever the schema trims (a file's bytes).
  Field as_sent() const;
  Field items(std::size_t low, std::size_t high) const { return len(low, high); }
  Field max_items(std::size_t high) const { return max_len(high); }
};

Field number(std::string name);
Field integer(std::string name);
Field text(std::string name);
Field boolean(std::string name);
Field date(std::string name);
Field decimal(std::string name);
Field crypto_amount(std::string name);
Field choice(std::string name, std::initializer_list<std::string_view> choices);
Field ticker(std::string name = "ticker");
Field list_of(std::string name, const Field& item);
Field map_of(std::string name, const Field& value);
Field object(std::string name);
Field nested(std::string name, const Schema& schema);

class Schema {
 public:
  Schema(std::string name, std::vector<Field> fields, bool trim_text = true);
  // This schema's fields followed by `more` (a schema that extends another).
  Schema extend(std::string name, std::vector<Field> more) const;

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  bool trims_text() const { return trim_text_; }
  const Field* field(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Field> fields_;
  bool trim_text_;
};

struct ValidatedBody {
  JsonObject value;  // every declared field
  JsonObject sent;   // only the keys the client sent
};

// Validates a parsed value (an object) against the schema; the issues'
// locations start with `location` (normally {"body"}).
// Throws SchemaError with every issue found.
ValidatedBody validate(const Schema& schema, const BodyValue& value,
                       const std::vector<std::variant<std::string, std::size_t>>& location = {"body"});
// Parses and validates body bytes. An empty body, text that is not JSON or a
// body that is not an object is one issue on the whole body (field "request").
ValidatedBody validate_body(const Schema& schema, std::string_view bytes);

// The query parameters a route declares (fields of kind number, integer,
// text, boolean, date or choice), from the raw values sent (the first of
// each name; others are ignored). Issues, located ("query", name), are added
// to `issues`.
JsonObject validate_query(const std::vector<Field>& declared,
                          const std::vector<std::pair<std::string, std::string>>& sent,
                          std::vector<SchemaIssue>& issues);

}  // namespace marrowkit::service
