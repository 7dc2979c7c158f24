/*
 * Turns members of parsed JSON into C++ values along two paths. The strict path stores into an out
 * parameter and returns a FieldProblem, which FieldReader passes to the caller's raise in the
 * wording kept here. The lenient path answers with a default, a null pointer or nothing; many of
 * its overloads only look a member up and hand the pointer to the overload that takes a value. No
 * state is kept beyond a few constant empty values made on first use, and returned pointers and
 * references lead into those or into the caller's own JSON.
 */
#include "marrowkit/core/json_fields.h"

#include <cmath>
#include <limits>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string_view problem_text(FieldProblem problem) {
  switch (problem) {
    case FieldProblem::none: return "";
    case FieldProblem::missing: return "is missing";
    case FieldProblem::not_text: return "is not text";
    case FieldProblem::not_a_number: return "is not a number";
    case FieldProblem::not_a_readable_number: return "is not a readable number";
    case FieldProblem::not_finite: return "is not a finite number";
    case FieldProblem::not_whole: return "is not a whole number";
    case FieldProblem::too_large: return "is too large";
    case FieldProblem::not_a_flag: return "is not true or false";
    case FieldProblem::not_a_map: return "is not a map";
    case FieldProblem::not_a_list: return "is not a list";
  }
  return "";
}

FieldProblem read_decimal_value(const Json* value, Decimal& out, bool blank_is_zero) {
  // Tested before kind() because value may be null. Assigning zero, not just returning, keeps an
  // earlier value in out from passing as this field's.
  if (value == nullptr || value->is_null()) {
    out = Decimal();
    return FieldProblem::none;
  }
  switch (value->kind()) {
    case boost::json::kind::string: {
      const std::string_view text(value->get_string().data(), value->get_string().size());
      // With blank_is_zero off, text of two spaces skips this branch and goes to the parser; with
      // it on, the same text gives 0.
      if (text.empty() || (blank_is_zero && trim(text).empty())) {
        out = Decimal();
        return FieldProblem::none;
      }
      // Parsed into a local first, so a failed parse leaves out untouched.
      Decimal parsed;
      if (Decimal::try_parse(text, parsed) != Decimal::ParseStatus::ok)
        return FieldProblem::not_a_readable_number;
      out = parsed;
      return FieldProblem::none;
    }
    case boost::json::kind::int64:
      out = Decimal(static_cast<long long>(value->get_int64()));
      return FieldProblem::none;
    case boost::json::kind::uint64:
      out = Decimal(static_cast<unsigned long long>(value->get_uint64()));
      return FieldProblem::none;
    case boost::json::kind::double_: {
      const double d = value->get_double();
      if (!std::isfinite(d)) return FieldProblem::not_finite;
      // A double that Decimal refuses with ArithmeticError is reported under the same problem as
      // infinity, so the caller gets a problem value and not an exception.
      try {
        out = Decimal::from_double(d);
      } catch (const ArithmeticError&) {
        return FieldProblem::not_finite;
      }
      return FieldProblem::none;
    }
    default:
      return FieldProblem::not_a_number;
  }
}

// The value must not be null: it is read through at once, so callers settle absent and null first,
// as int_or_nothing does.
FieldProblem read_int_value(const Json* value, std::int64_t& out) {
  switch (value->kind()) {
    case boost::json::kind::int64:
      out = value->get_int64();
      return FieldProblem::none;
    case boost::json::kind::uint64:
      // Checked before the cast: 9223372036854775807 still fits, while one more would not.
      if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return FieldProblem::too_large;
      out = static_cast<std::int64_t>(value->get_uint64());
      return FieldProblem::none;
    case boost::json::kind::double_: {
      const double d = value->get_double();
      // The 9.0e15 bound is below 2^53, up to which a double holds whole numbers exactly, so the
      // cast loses nothing: 3.0 gives 3, while 3.5 and 1e16 are refused.
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return FieldProblem::not_whole;
      out = static_cast<std::int64_t>(d);
      return FieldProblem::none;
    }
    default:
      return FieldProblem::not_whole;
  }
}

// A null is a successful read that leaves no text, so a caller must look at the result and at out
// separately. The integer 12 gives "12", but the double 12.0 is not_text.
FieldProblem read_text_of(const Json& value, std::optional<std::string>& out) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.reset();
      return FieldProblem::none;
    case boost::json::kind::string:
      out = std::string(value.get_string());
      return FieldProblem::none;
    case boost::json::kind::int64:
      out = std::to_string(value.get_int64());
      return FieldProblem::none;
    case boost::json::kind::uint64:
      out = std::to_string(value.get_uint64());
      return FieldProblem::none;
    default:
      return FieldProblem::not_text;
  }
}

std::string text_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string text_or_empty(const Json& value) { return text_or_empty(&value); }

std::string text_or_empty(const JsonObject& object, std::string_view key) {
  return text_or_empty(find_member(object, key));
}

std::string text_or_empty(const JsonObject* object, std::string_view key) {
  return object != nullptr ? text_or_empty(find_member(*object, key)) : std::string();
}

// No copy is made: the view must not be used after the object is destroyed or that member changes.
std::string_view text_view_or_empty(const JsonObject& object, std::string_view key) {
  return find_string(object, key).value_or(std::string_view());
}

std::optional<std::string> text_or_nothing(const JsonObject& object, std::string_view key) {
  if (auto text = find_string(object, key)) return std::string(*text);
  return std::nullopt;
}

std::string text_or_value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::string();
  return value->is_string() ? std::string(value->get_string()) : value_text(*value);
}

std::string text_or_value_text(const Json& value) { return text_or_value_text(&value); }

std::string text_or_value_text(const JsonObject& object, std::string_view key) {
  return text_or_value_text(find_member(object, key));
}

// A double such as 1.5 gives "" here, where text_or_value_text gives its text. The value_or covers
// null, which reads without a problem yet leaves no text.
std::string text_of_or_empty(const Json* value) {
  std::optional<std::string> out;
  if (value == nullptr || read_text_of(*value, out) != FieldProblem::none) return {};
  return out.value_or(std::string());
}

std::string text_or(const JsonObject& object, std::string_view key, std::string_view fallback) {
  return std::string(find_string(object, key).value_or(fallback));
}

std::string nonempty_text_or(const JsonObject& object, std::string_view key, std::string_view fallback) {
  const std::optional<std::string_view> text = find_string(object, key);
  return std::string(text && !text->empty() ? *text : fallback);
}

Json text_or_null(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? *value : Json(nullptr);
}

std::vector<std::string> texts_of(const JsonObject& object, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& item : find_list_or_empty(object, key)) {
    // Skipped items leave no gap, so positions can differ from the list's: ["a", 1, "b"] gives two
    // texts, with b second.
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::vector<std::string> texts_in_maps_of(const JsonObject& object, std::string_view key, std::string_view text_key) {
  std::vector<std::string> out;
  for (const Json& item : find_list_or_empty(object, key)) {
    // A map without that text still adds an entry, an empty one, so the result has one text for
    // each map in the list.
    if (item.is_object()) out.push_back(text_or_empty(item.get_object(), text_key));
  }
  return out;
}

const Json* member_of(const Json& value, std::string_view key) {
  return value.is_object() ? find_member(value.get_object(), key) : nullptr;
}

const JsonObject* object_or_nothing(const Json* value) {
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

const JsonObject* object_or_nothing(const JsonObject& object, std::string_view key) {
  return object_or_nothing(find_member(object, key));
}

const JsonObject* object_or_nothing(const JsonObject* object, std::string_view key) {
  return object != nullptr ? object_or_nothing(*object, key) : nullptr;
}

const JsonArray* list_or_nothing(const Json* value) {
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

const JsonArray* list_or_nothing(const JsonObject& object, std::string_view key) {
  return list_or_nothing(find_member(object, key));
}

const JsonObject& object_or_empty(const Json* value) {
  // One shared constant, so the reference returned for a missing map stays valid after the call; a
  // plain local would leave it dangling.
  static const JsonObject empty;
  const JsonObject* object = object_or_nothing(value);
  return object != nullptr ? *object : empty;
}

const JsonObject& object_or_empty(const Json& value) { return object_or_empty(&value); }

const JsonObject& object_or_empty(const JsonObject& object, std::string_view key) {
  return object_or_empty(find_member(object, key));
}

const JsonArray& list_or_empty(const Json* value) {
  static const JsonArray empty;
  const JsonArray* list = list_or_nothing(value);
  return list != nullptr ? *list : empty;
}

namespace {
const Json& null_value() {
  static const Json value;
  return value;
}
}  // namespace

// Absent and stored null look the same to the caller here; holds_null tells them apart.
const Json& member_or_null(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : null_value();
}

const Json& member_or_null(const Json& value, std::string_view key) {
  return value.is_object() ? member_or_null(value.get_object(), key) : null_value();
}

Json copy_or_null(const JsonObject& object, std::string_view key) { return member_or_null(object, key); }

Json copy_or_null(const JsonObject* object, std::string_view key) {
  return object != nullptr ? copy_or_null(*object, key) : Json(nullptr);
}

// A stored null counts as present and is returned as null; member_if_set_or is the one that
// replaces it with the fallback.
Json copy_or(const JsonObject& object, std::string_view key, Json fallback) {
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : fallback;
}

// May return a reference to fallback itself, so when a temporary is passed the result must not be
// kept past that full expression.
const Json& member_if_set_or(const JsonObject& object, std::string_view key, const Json& fallback) {
  const Json* value = find_member(object, key);
  return value != nullptr && !value->is_null() ? *value : fallback;
}

bool is_set(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && !value->is_null();
}

// Not the opposite of is_set: for an absent member both answer false.
bool holds_null(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_null();
}

// The number 0, the flag false and text of blanks count as given, since only null and zero length
// are tested.
const Json* given_member(const JsonObject& object, std::string_view key, bool empty_list_too) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_string() && value->get_string().empty()) return nullptr;
  if (empty_list_too && value->is_array() && value->get_array().empty()) return nullptr;
  return value;
}

// Leaves empty_list_too off, so an empty list counts as given and yields its value_text form.
std::optional<std::string> given_text(const JsonObject& object, std::string_view key) {
  const Json* value = given_member(object, key);
  if (value == nullptr) return std::nullopt;
  return text_or_value_text(value);
}

// Narrower than truthy: the number 1 or the text "true" is on there but false here.
bool flag_or_false(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Searches from the front each time. The pointer leads into the list and lasts only while the list
// is left unchanged.
const JsonObject* item_with_id(const JsonArray& list, std::string_view id) {
  for (const Json& item : list) {
    if (item.is_object() && text_view_or_empty(item.get_object(), "id") == id) return &item.get_object();
  }
  return nullptr;
}

// With no keys the answer is the address of value itself. Each step goes through member_of, which
// gives nullptr for a value that is not a map, and the walk stops there.
const Json* member_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* here = &value;
  for (std::string_view key : path) {
    here = member_of(*here, key);
    if (here == nullptr) return nullptr;
  }
  return here;
}

// With "a/b" and '/', the first turn finds the separator at 1, looks up a and drops two
// characters; the second finds none, so substr takes the whole rest, and b is the answer. An empty
// path looks up the empty key, unlike member_at with no keys.
const Json* member_at_path(const Json& value, std::string_view path, char separator) {
  const Json* here = &value;
  while (true) {
    const std::size_t end = path.find(separator);
    here = member_of(*here, path.substr(0, end));
    if (here == nullptr || end == std::string_view::npos) return here;
    path.remove_prefix(end + 1);
  }
}

// Text goes by length, not meaning: "false" and "0" are on because they are not empty.
bool truthy(const Json* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::null: return false;
    case boost::json::kind::bool_: return value->get_bool();
    case boost::json::kind::int64: return value->get_int64() != 0;
    case boost::json::kind::uint64: return value->get_uint64() != 0;
    case boost::json::kind::double_: return value->get_double() != 0.0;  // NaN counts as on
    case boost::json::kind::string: return !value->get_string().empty();
    case boost::json::kind::array: return !value->get_array().empty();
    case boost::json::kind::object: return !value->get_object().empty();
  }
  return false;
}

bool truthy(const Json& value) { return truthy(&value); }

bool member_truthy(const JsonObject& object, std::string_view key) { return truthy(find_member(object, key)); }

std::optional<double> finite_number(const Json& item) {
  double number = 0.0;
  if (item.is_double()) {
    number = item.get_double();
  } else if (item.is_int64()) {
    // Beyond 2^53 the nearest double may differ from the integer: 9007199254740993 becomes
    // 9007199254740992.
    number = static_cast<double>(item.get_int64());
  } else if (item.is_uint64()) {
    number = static_cast<double>(item.get_uint64());
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<double> finite_number_or_text(const Json* item) {
  if (item == nullptr) return std::nullopt;
  if (auto number = finite_number(*item)) return number;
  if (item->is_string()) return read_double(trim(std::string_view(item->get_string())));
  return std::nullopt;
}

std::optional<double> finite_number_or_text(const JsonObject* object, std::string_view key) {
  return object != nullptr ? finite_number_or_text(find_member(*object, key)) : std::nullopt;
}

std::optional<Decimal> decimal_or_nothing(const Json* value) {
  Decimal out;
  if (read_decimal_value(value, out) != FieldProblem::none) return std::nullopt;
  return out;
}

// A null object gives nothing, while an object without the member gives 0, because the null
// pointer from the lookup reads as zero.
std::optional<Decimal> decimal_or_nothing(const JsonObject* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  return decimal_or_nothing(find_member(*object, key));
}

std::optional<std::int64_t> int_or_nothing(const JsonObject* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const Json* value = find_member(*object, key);
  // Must come before read_int_value, which reads through the pointer and would refuse a JSON null
  // as not_whole.
  if (value == nullptr || value->is_null()) return 0;
  std::int64_t out = 0;
  if (read_int_value(value, out) != FieldProblem::none) return std::nullopt;
  return out;
}

}  // namespace marrowkit::core
