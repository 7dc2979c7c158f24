#pragma once
// The JSON reader of request bodies. Unlike the store reader it keeps what
// the request schemas need: every number's own source text (so an exact
// decimal never passes through a double), the members of an object in the
// order they were sent, and the words NaN, Infinity and -Infinity read as
// numbers so that the schema can refuse them on their field. A key sent
// twice in one object makes the text unreadable: which of the two values the
// client meant cannot be told, so neither is taken; the reader says which
// key it was and where (RepeatedKey), for a refusal that names it.
//
// The text must be UTF-8 without a byte-order mark, RFC 8259 JSON apart from
// those three words; escapes that leave a lone surrogate are refused.
// Nesting is limited to 512 levels. Pure; any thread may call it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marrowkit/core/json_io.h"

namespace marrowkit::core {

struct BodyValue {
  enum class Kind : unsigned char { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  // A string's decoded text, or a number's source text.
  std::string text;
  std::vector<BodyValue> items;
  std::vector<std::pair<std::string, BodyValue>> members;

  bool is_number() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::string; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_null() const { return kind == Kind::null; }
  // A number that is NaN or an infinity (also one too large for a double).
  bool non_finite() const;
  // The number as the nearest double.
  double number() const;
};

// A key sent more than once in one object: the member names and item
// indexes that lead from the top to that object, and the key.
struct RepeatedKey {
  std::vector<std::variant<std::string, std::size_t>> location;
  std::string key;
};

// Nothing when the text is not such JSON; `error` then tells why, and
// `repeated` (when given) is filled when the cause was a repeated key.
std::optional<BodyValue> parse_request_json(std::string_view bytes, std::string* error = nullptr,
                                            std::optional<RepeatedKey>* repeated = nullptr);

// The value as the program's JSON value: integers as int64 (uint64, then
// double, when larger), other numbers as doubles. Callers refuse non-finite
// numbers first.
Json to_json(const BodyValue& value);

}  // namespace marrowkit::core
