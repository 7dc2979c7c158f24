#pragma once
// The strict-model layer: a JSON shape (a request body of the local API, a
// research record) is declared once as a `Schema` of `Field`s, and
// `validate` / `validate_body` / `validate_json` check a value against it.
// A failing value never reaches a store: every failing field becomes one
// `SchemaIssue` (location, message), all of them thrown as one SchemaError.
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
//  - a key sent twice in one object refuses the body, on that key, with a
//    sentence that names it (validate_body);
//  - date-times are ISO-8601 with a required offset, written back with it
//    (UTC as "Z"); uuids parse as UUIDs and are kept as written;
//  - a list may refuse blank text entries ("<name> cannot contain blank
//    values", on the list), upper-case its text entries (ICU) and drop
//    duplicates (exactly or case-folded; first kept); its item limits count
//    the entries as given, before duplicates are dropped;
//  - a field may carry its own sentences for too few or too many items;
//  - a schema's cross-field rules run, in order, only when every field is
//    valid; the first that fails is one issue located at the object itself.
//
// The validated body comes back in its JSON form: every declared field (the
// defaults filled in), dates as YYYY-MM-DD text, decimals as exact text,
// numbers as doubles, integers as int64; and, beside it, the same with only
// the keys the client sent (nested blocks too), for partial updates.
// Schemas are immutable once built; any thread may validate with them.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <stdexcept>
#include <variant>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/request_json.h"

namespace marrowkit::core {

class Schema;

// One refusal of a value's shape: where it stands and what is wrong.
// A location is a list of parts ("body", "legs", 0, "strike").
struct SchemaIssue {
  using Part = std::variant<std::string, std::size_t>;
  std::vector<Part> location;
  std::string message;
};
// A part of a location as text ("legs", "0").
std::string location_part_text(const SchemaIssue::Part& part);

// A value that failed its schema (a request answers 422).
class SchemaError : public std::runtime_error, public KindedError {
 public:
  explicit SchemaError(std::vector<SchemaIssue> issues);
  const std::vector<SchemaIssue>& issues() const noexcept { return issues_; }
  const char* kind() const noexcept override { return "RequestValidationError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }

 private:
  std::vector<SchemaIssue> issues_;
};

enum class FieldKind {
  number,         // JSON number → double
  integer,        // whole JSON number → int64
  text,
  boolean,
  date,           // "YYYY-MM-DD" → the same text
  decimal,        // JSON number or decimal text → exact decimal text
  crypto_amount,  // JSON number → its exact decimal text; text passed on trimmed, unchecked
  choice,         // text among `choices`
  normalised,     // text passed through the field's `normalise` (an InvalidValueError is its message)
  datetime,       // ISO-8601 date-time with an offset → the same, UTC as "Z"
  uuid,           // text that parses as a UUID → kept as written (trimmed)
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
  // A choice's words; on a text field, the words the operation behind it
  // takes, described in the schemas made from this table but not tested here.
  std::vector<std::string> choices;
  std::shared_ptr<const Field> item;  // list items, map values
  const Schema* schema = nullptr;     // nested
  // normalised: the function and the message for a value that is not text.
  std::function<std::string(std::string_view)> normalise;
  std::string not_text_message;
  // Text (and text list entries): upper-cased through ICU after trimming.
  bool upper = false;
  // The JSON Schema pattern of the text as sent, for the schemas made from
  // this table (json_schema.h): a normalised field's own rule written as a
  // regular expression. `validate` does not read it.
  std::string pattern;
  // Lists: blank text entries refused on the list; duplicates dropped.
  bool refuse_blank_entries = false;
  enum class Dedupe : unsigned char { none, exact, case_folded } dedupe = Dedupe::none;
  // Sentences of the field's own for too few and too many items or
  // characters (empty: the layer's).
  std::string too_few_message, too_many_message;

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
  Field upper_cased() const;
  // The text as sent matches this pattern (described, not tested here).
  Field matching(std::string pattern) const;
  // Text the operation behind it takes only as one of these words (described, not tested here).
  Field taking(std::vector<std::string> words) const;
  // Blank entries refused, duplicates dropped (first kept, order kept).
  Field distinct(Dedupe how = Dedupe::exact) const;
  // Its own sentences for a size below or above its limits.
  Field size_messages(std::string too_few, std::string too_many) const;
};

Field number(std::string name);
Field integer(std::string name);
Field text(std::string name);
Field boolean(std::string name);
Field date(std::string name);
Field decimal(std::string name);
Field crypto_amount(std::string name);
Field choice(std::string name, std::initializer_list<std::string_view> choices);
Field datetime(std::string name);
Field uuid(std::string name);
Field normalised(std::string name, std::function<std::string(std::string_view)> normalise,
                 std::string not_text_message);
Field list_of(std::string name, const Field& item);
Field map_of(std::string name, const Field& value);
Field object(std::string name);
Field nested(std::string name, const Schema& schema);

// A rule over several fields of a valid object: a message when it fails.
using CrossFieldRule = std::function<std::optional<std::string>(const JsonObject& value)>;

class Schema {
 public:
  Schema(std::string name, std::vector<Field> fields, bool trim_text = true,
         std::vector<CrossFieldRule> rules = {});
  // This schema's fields followed by `more` (a schema that extends another).
  Schema extend(std::string name, std::vector<Field> more) const;

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  bool trims_text() const { return trim_text_; }
  const Field* field(std::string_view name) const;
  const std::vector<CrossFieldRule>& rules() const { return rules_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
  bool trim_text_;
  std::vector<CrossFieldRule> rules_;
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
// Validates a value of the program's JSON type (a stored record, a free
// object of a request): the same rules; issues located from `location`.
ValidatedBody validate_json(const Schema& schema, const Json& value,
                            const std::vector<std::variant<std::string, std::size_t>>& location = {});
// The value as the request reader would have read it (numbers keep their
// shortest round-trip text).
BodyValue body_value_of(const Json& value);
// Parses an ISO-8601 date-time with an offset ("Z" is UTC): the instant, or
// nothing; `missing_offset` tells a well-formed time without offset apart.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_iso_datetime(std::string_view text,
                                                                                     bool* missing_offset = nullptr);
// An ISO date-time text with its offset, "+00:00"/"-00:00" written as "Z".
std::string normalise_iso_datetime(std::string_view text);
bool parses_as_uuid(std::string_view text);

// The query parameters a route declares (fields of kind number, integer,
// text, boolean, date or choice), from the raw values sent (the first of
// each name; others are ignored). Issues, located ("query", name), are added
// to `issues`.
JsonObject validate_query(const std::vector<Field>& declared,
                          const std::vector<std::pair<std::string, std::string>>& sent,
                          std::vector<SchemaIssue>& issues);

}  // namespace marrowkit::core
