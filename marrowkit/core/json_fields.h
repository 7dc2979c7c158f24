#pragma once
// Typed readers of the fields of a stored record (a Json object shaped as
// its file): decimals, texts, integers, flags, maps and lists, each kind
// checked. What a field that cannot be read raises is the caller's: a ledger
// gives the reader its own raise (MalformedWheelRecord for wheel records, the
// journal's and the crypto ledger's malformed-record errors), which is called
// with the key and the problem ("is missing", "is not text", ...) and must
// throw. Holds no state, reads no file.
//
//   struct RaiseMalformed {
//     [[noreturn]] void operator()(std::string_view field, std::string_view problem) const;
//   };
//   constexpr FieldReader<RaiseMalformed> fields{};
//   Decimal fees = fields.decimal_field(record, "fees_paid");   // absent reads 0
//
// Decimal rule: an absent (nullptr), null or empty value reads as 0 (with
// `blank_is_zero`, text of blanks only too); text is read as written (no
// exponent limits beyond Decimal's, no blanks around); integers exactly; a
// double through its shortest round-trip text. A bool, a container, NaN,
// infinity or text that is not a number cannot be read.
//
// Numbers from outside services' answers (quotes, coin prices, brokers,
// exchanges, model providers) are read with finite_number: a non-finite
// figure is a failed read there, never a value.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::core {

// Why a field could not be read; `none` when it could.
enum class FieldProblem {
  none,
  missing,
  not_text,
  not_a_number,
  not_a_readable_number,
  not_finite,
  not_whole,
  too_large,
  not_a_flag,
  not_a_map,
  not_a_list,
};

// "is missing", "is not text", "is not a number", "is not a readable number",
// "is not a finite number", "is not a whole number", "is too large",
// "is not true or false", "is not a map", "is not a list".
std::string_view problem_text(FieldProblem problem);

// The readers below without the raise: each stores the value in `out` and
// answers `none`, or answers the problem and leaves `out` as it was.
FieldProblem read_decimal_value(const Json* value, Decimal& out, bool blank_is_zero = false);
FieldProblem read_int_value(const Json* value, std::int64_t& out);
FieldProblem read_text_of(const Json& value, std::optional<std::string>& out);

// A JSON number as a double when it is finite; nothing for NaN and the
// infinities (which the reader accepts) and for every other kind.
std::optional<double> finite_number(const Json& item);
// As finite_number, and text that holds a finite number (blanks around it
// allowed) too; nothing for absent (nullptr) and every other value.
std::optional<double> finite_number_or_text(const Json* item);
// The same for a member of an object that may be null (nothing then).
std::optional<double> finite_number_or_text(const JsonObject* object, std::string_view key);
// A decimal by the rule above, or nothing where that rule cannot read it;
// for a member, nothing also when the object is null.
std::optional<Decimal> decimal_or_nothing(const Json* value);
std::optional<Decimal> decimal_or_nothing(const JsonObject* object, std::string_view key);
// A count by FieldReader::int_field's rule (absent or null 0), or nothing
// where that rule cannot read it or the object is null.
std::optional<std::int64_t> int_or_nothing(const JsonObject* object, std::string_view key);

// Lenient text readers, for read models, views and checks that take a
// member that is missing or not text as no text (nothing is raised):
//   text_or_empty       a string as itself; absent, null or another kind "".
//                       The object pointer may be null (no text then).
// A value is given by pointer (nullptr when absent) or by reference.
//   text_view_or_empty  the same as a view into the object.
//   text_or_nothing     a string as itself; absent, null or another kind nothing.
//   text_or_value_text  a string as itself; absent or null ""; another kind
//                       in its value_text form (1.5, True, [1, 'a']).
std::string text_or_empty(const Json* value);
std::string text_or_empty(const Json& value);
std::string text_or_empty(const JsonObject& object, std::string_view key);
std::string text_or_empty(const JsonObject* object, std::string_view key);
std::string_view text_view_or_empty(const JsonObject& object, std::string_view key);
std::optional<std::string> text_or_nothing(const JsonObject& object, std::string_view key);
std::string text_or_value_text(const Json* value);
std::string text_or_value_text(const Json& value);
std::string text_or_value_text(const JsonObject& object, std::string_view key);
//   text_of_or_empty    a value taken as text (FieldReader::text_of's rule: a
//                       string as itself, an integer in decimal); "" for
//                       absent (nullptr), null and every other kind.
std::string text_of_or_empty(const Json* value);
//   text_or             a string as itself; absent, null or another kind `fallback`.
//   nonempty_text_or    a string that is not empty as itself; otherwise `fallback`.
//   text_or_null        a string member as Json text; otherwise null.
//   texts_of            the strings of a list member, in order (other items
//                       skipped); empty when the member is not a list.
std::string text_or(const JsonObject& object, std::string_view key, std::string_view fallback);
std::string nonempty_text_or(const JsonObject& object, std::string_view key, std::string_view fallback);
Json text_or_null(const JsonObject& object, std::string_view key);
std::vector<std::string> texts_of(const JsonObject& object, std::string_view key);
//   texts_in_maps_of    the `text_key` text (text_or_empty) of each map listed
//                       in a list member, in order (other items skipped).
std::vector<std::string> texts_in_maps_of(const JsonObject& object, std::string_view key, std::string_view text_key);

// Lenient structure readers (nothing is raised). With json_io's find_member,
// find_string and find_list_or_empty they are the one way to look a member up.
//   member_of           the member of a value that may not be a map (nullptr then).
//   object_or_nothing   the map a value or member holds; nullptr otherwise (and
//                       for a member of a null object pointer).
//   list_or_nothing     the list a value or member holds; nullptr otherwise.
//   object_or_empty     the map a value or member holds; an empty map otherwise.
//   list_or_empty       the list a value holds; an empty list otherwise (for a
//                       member, json_io's find_list_or_empty).
//   member_or_null      the member, or a null value when absent (or when the
//                       value is not a map).
//   copy_or_null        a copy of the member, null when absent (or when the
//                       object pointer is null).
//   copy_or             a copy of the member, `fallback` when absent.
//   member_if_set_or    the member when it is there and not null, else `fallback`.
//   is_set              the member is there and not null.
//   holds_null          the member is there and null.
//   flag_or_false       the member is the flag true.
const Json* member_of(const Json& value, std::string_view key);
const JsonObject* object_or_nothing(const Json* value);
const JsonObject* object_or_nothing(const JsonObject& object, std::string_view key);
const JsonObject* object_or_nothing(const JsonObject* object, std::string_view key);
const JsonArray* list_or_nothing(const Json* value);
const JsonArray* list_or_nothing(const JsonObject& object, std::string_view key);
const JsonObject& object_or_empty(const Json* value);
const JsonObject& object_or_empty(const Json& value);
const JsonObject& object_or_empty(const JsonObject& object, std::string_view key);
const JsonArray& list_or_empty(const Json* value);
const Json& member_or_null(const JsonObject& object, std::string_view key);
const Json& member_or_null(const Json& value, std::string_view key);
Json copy_or_null(const JsonObject& object, std::string_view key);
Json copy_or_null(const JsonObject* object, std::string_view key);
Json copy_or(const JsonObject& object, std::string_view key, Json fallback);
const Json& member_if_set_or(const JsonObject& object, std::string_view key, const Json& fallback);
bool is_set(const JsonObject& object, std::string_view key);
bool holds_null(const JsonObject& object, std::string_view key);
//   given_member        the member when it holds something: absent, null and
//                       empty text count as not given (nullptr), and with
//                       `empty_list_too` an empty list as well.
//   given_text          a given member in its text_or_value_text form, or nothing.
const Json* given_member(const JsonObject& object, std::string_view key, bool empty_list_too = false);
std::optional<std::string> given_text(const JsonObject& object, std::string_view key);
bool flag_or_false(const JsonObject& object, std::string_view key);

// The first map in a list whose `id` is that text (a missing id, or one that
// is not text, reads ""), or nullptr.
const JsonObject* item_with_id(const JsonArray& list, std::string_view id);

// Members down a path of keys, each step a map: the value at the end, or
// nullptr when a step is absent or not a map. `member_at_path` takes the keys
// as one text split at each `separator` ("review/research_review" with '/');
// every piece is a key, an empty one too.
const Json* member_at(const Json& value, std::initializer_list<std::string_view> path);
const Json* member_at_path(const Json& value, std::string_view path, char separator);

// Whether a value counts as on, as a stored switch or consent does: true, a
// non-zero number (NaN too), a non-empty text, list or map. Absent (nullptr)
// and null are off.
bool truthy(const Json* value);
bool truthy(const Json& value);
bool member_truthy(const JsonObject& object, std::string_view key);

template <class Raise>
class FieldReader {
 public:
  constexpr FieldReader() = default;
  constexpr explicit FieldReader(Raise raise) : raise_(std::move(raise)) {}

  // A decimal (the rule above).
  Decimal decimal(const Json* value, std::string_view field, bool blank_is_zero = false) const {
    Decimal out;
    check(read_decimal_value(value, out, blank_is_zero), field);
    return out;
  }
  // A member of any kind that must be there.
  const Json& required_field(const JsonObject& object, std::string_view key) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr) fail(key, FieldProblem::missing);
    return *value;
  }
  // Members: absent counts 0; required: absent cannot be read.
  Decimal decimal_field(const JsonObject& object, std::string_view key) const {
    return decimal(object.if_contains(key), key);
  }
  Decimal required_decimal_field(const JsonObject& object, std::string_view key) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr) fail(key, FieldProblem::missing);
    return decimal(value, key);
  }
  // Required text (absent, null or not text cannot be read).
  std::string text_field(const JsonObject& object, std::string_view key) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr) fail(key, FieldProblem::missing);
    if (!value->is_string()) fail(key, FieldProblem::not_text);
    return std::string(value->get_string());
  }
  // Text or nothing: absent or null give nothing; another kind cannot be read.
  std::optional<std::string> optional_text_field(const JsonObject& object, std::string_view key) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail(key, FieldProblem::not_text);
    return std::string(value->get_string());
  }
  // Text of a value "taken as text": a string as it is, an integer in
  // decimal; null gives nothing; anything else cannot be read.
  std::optional<std::string> text_of(const Json& value, std::string_view field) const {
    std::optional<std::string> out;
    check(read_text_of(value, out), field);
    return out;
  }
  // A count: a JSON integer (or a double holding a whole number up to 9e15);
  // absent or null give `absent`.
  std::int64_t int_field(const JsonObject& object, std::string_view key, std::int64_t absent = 0) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return absent;
    std::int64_t out = 0;
    check(read_int_value(value, out), key);
    return out;
  }
  // A finite number (a JSON number, never text); absent or null give `absent`.
  double finite_number_field(const JsonObject& object, std::string_view key, double absent = 0.0) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return absent;
    const std::optional<double> number = finite_number(*value);
    if (!number) fail(key, value->is_number() ? FieldProblem::not_finite : FieldProblem::not_a_number);
    return *number;
  }
  // A flag: absent or null give false.
  bool bool_field(const JsonObject& object, std::string_view key) const {
    const Json* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return false;
    if (!value->is_bool()) fail(key, FieldProblem::not_a_flag);
    return value->get_bool();
  }
  // A map member that may be absent or null (nullptr then).
  template <class Object>
  auto optional_object_field(Object& object, std::string_view key) const {
    auto* value = object.if_contains(key);
    using Result = decltype(&value->get_object());
    if (value == nullptr || value->is_null()) return Result(nullptr);
    if (!value->is_object()) fail(key, FieldProblem::not_a_map);
    return &value->get_object();
  }
  // A map member that must be there.
  template <class Object>
  auto& object_field(Object& object, std::string_view key) const {
    auto* value = object.if_contains(key);
    if (value == nullptr) fail(key, FieldProblem::missing);
    if (!value->is_object()) fail(key, FieldProblem::not_a_map);
    return value->get_object();
  }
  // The map a value holds.
  template <class Value>
  auto& as_object(Value& value, std::string_view what) const {
    if (!value.is_object()) fail(what, FieldProblem::not_a_map);
    return value.get_object();
  }
  // A list member, nullptr when absent or null.
  template <class Object>
  auto optional_array_field(Object& object, std::string_view key) const {
    auto* value = object.if_contains(key);
    using Result = decltype(&value->get_array());
    if (value == nullptr || value->is_null()) return Result(nullptr);
    if (!value->is_array()) fail(key, FieldProblem::not_a_list);
    return &value->get_array();
  }

  [[noreturn]] void fail(std::string_view field, FieldProblem problem) const {
    raise_(field, problem_text(problem));
    std::abort();  // a raise that returns is a programming fault
  }

 private:
  void check(FieldProblem problem, std::string_view field) const {
    if (problem != FieldProblem::none) fail(field, problem);
  }
  Raise raise_{};
};

}  // namespace marrowkit::core
