/*
 * Runs the JSON member readers over tables of member kinds and compares each answer, or the
 * message of a raised error, with the expected text or value. In the tables about object members,
 * the key is put into the object only when the row holds a member, so a missing key and a null
 * member are separate cases. The raising readers go through one shared FieldReader whose raise
 * throws std::runtime_error, and the caught message is compared in the same way as a value.
 * Markers such as "-" or "<nothing>" stand in the expected columns for an answer that holds
 * nothing.
 */
#include "marrowkit/core/json_fields.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

// The lenient text readers over every kind a member can have. `nothing`
// stands for std::nullopt in the text_or_nothing column.
TEST(LenientTextReaders, EachKindOfMember) {
  struct Case {
    const char* name;
    // Json(nullptr) is itself a member value, so the outer optional is needed to say that the key
    // is not in the object.
    std::optional<Json> member;  // absent when nullopt
    // Shared by four calls below: anything but text gives "", so 42 is "" here and "42" in
    // or_value_text.
    std::string or_empty;
    // Keeps an empty text apart from no text: the "empty text" row expects "" here, the "integer"
    // row expects nothing.
    std::optional<std::string> or_nothing;
    std::string or_value_text;
  };
  const std::optional<std::string> nothing;
  // The last column follows the value_text form: a whole double keeps its ".0", a flag is
  // capitalised and text inside a list gets single quotes. Absent and null give "" there, not
  // "None".
  const Case cases[] = {
      {"absent", std::nullopt, "", nothing, ""},
      {"null", Json(nullptr), "", nothing, ""},
      {"text", Json("AAPL"), "AAPL", "AAPL", "AAPL"},
      {"empty text", Json(""), "", "", ""},
      {"integer", Json(42), "", nothing, "42"},
      {"double", Json(1.5), "", nothing, "1.5"},
      {"whole double", Json(2.0), "", nothing, "2.0"},
      {"flag", Json(true), "", nothing, "True"},
      {"list", Json(JsonArray{1, "a"}), "", nothing, "[1, 'a']"},
      {"map", Json(JsonObject{{"k", false}}), "", nothing, "{'k': False}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unrelated member keeps the object from being empty in the absent row, so a reader has to
    // miss by key.
    JsonObject object{{"other", "x"}};
    if (c.member) object["key"] = *c.member;
    EXPECT_EQ(text_or_empty(object, "key"), c.or_empty);
    EXPECT_EQ(text_or_empty(&object, "key"), c.or_empty);
    // if_contains gives a null pointer for a missing key, so the absent row also tests this
    // overload with null.
    EXPECT_EQ(text_or_empty(object.if_contains("key")), c.or_empty);
    EXPECT_EQ(text_view_or_empty(object, "key"), c.or_empty);
    EXPECT_EQ(text_or_nothing(object, "key"), c.or_nothing);
    EXPECT_EQ(text_or_value_text(object, "key"), c.or_value_text);
    EXPECT_EQ(text_or_value_text(object.if_contains("key")), c.or_value_text);
  }
  // The typed null picks the overload that takes an object pointer; no object must read like an
  // object without the key.
  const JsonObject* no_object = nullptr;
  EXPECT_EQ(text_or_empty(no_object, "key"), "");
}

// The raise a reader is given: the message names the field and the problem.
struct RaiseForTest {
  // Does not return, so a reader that raises gives no value at all. The message is the field, a
  // space and the problem: field "key" and problem "is missing" make "key is missing".
  [[noreturn]] void operator()(std::string_view field, std::string_view problem) const {
    throw std::runtime_error(std::string(field) + " " + std::string(problem));
  }
};
// One constant serves all the FieldReader tests; being constexpr, it carries nothing over from one
// case to the next.
constexpr FieldReader<RaiseForTest> test_fields{};

// What each raising reader gives for a member of each kind: the value's text
// form when it reads, or the message its raise was called with.
TEST(FieldReaderTest, EachKindOfMemberReadsOrRaisesWithTheFieldAndProblem) {
  using Read = std::string (*)(const JsonObject&);
  // Pairs a name for the trace with a function that turns the reader's answer into text. The
  // functions are lambdas without captures, which is what lets them convert to the plain function
  // pointer Read.
  struct Reader {
    const char* name;
    Read read;
  };
  // The order of this table is the column order of Case::expected below. A reader put in here
  // needs a text at the same place in every row.
  const Reader readers[] = {
      {"decimal_field", [](const JsonObject& o) { return test_fields.decimal_field(o, "key").to_string(); }},
      {"required_decimal_field",
       [](const JsonObject& o) { return test_fields.required_decimal_field(o, "key").to_string(); }},
      {"text_field", [](const JsonObject& o) { return test_fields.text_field(o, "key"); }},
      {"optional_text_field",
       [](const JsonObject& o) { return test_fields.optional_text_field(o, "key").value_or("<nothing>"); }},
      {"int_field", [](const JsonObject& o) { return std::to_string(test_fields.int_field(o, "key", -1)); }},
      {"bool_field", [](const JsonObject& o) { return std::string(test_fields.bool_field(o, "key") ? "true" : "false"); }},
      {"optional_object_field",
       [](const JsonObject& o) {
         // A null pointer means that no map was given; it is shown apart from an empty map, which
         // would read "0".
         const JsonObject* map = test_fields.optional_object_field(o, "key");
         return map == nullptr ? std::string("<nothing>") : std::to_string(map->size());
       }},
      {"object_field", [](const JsonObject& o) { return std::to_string(test_fields.object_field(o, "key").size()); }},
      {"optional_array_field",
       [](const JsonObject& o) {
         // The same distinction for lists: null is "<nothing>", an empty list would be "0".
         const JsonArray* list = test_fields.optional_array_field(o, "key");
         return list == nullptr ? std::string("<nothing>") : std::to_string(list->size());
       }},
      {"text_of",
       [](const JsonObject& o) {
         // text_of takes the value and not the object, so a missing key is dealt with here.
         // "<absent>" keeps it apart from the "<nothing>" of a null member.
         const Json* value = o.if_contains("key");
         return value == nullptr ? std::string("<absent>") : test_fields.text_of(*value, "key").value_or("<nothing>");
       }},
      {"required_field", [](const JsonObject& o) { return value_text(test_fields.required_field(o, "key")); }},
  };
  struct Case {
    const char* name;
    std::optional<Json> member;  // absent when nullopt
    std::vector<std::string> expected;  // one per reader, in the order above
  };
  // The rows show where the readers part on one member. Null is 0 for both decimal readers, though
  // the required one refuses a missing key. 3.0 is "3" as a decimal and as an int, but "3.0" from
  // required_field, which goes through value_text. 18446744073709551615 fits a decimal and is too
  // large for int_field.
  const Case cases[] = {
      {"absent", std::nullopt,
       {"0", "key is missing", "key is missing", "<nothing>", "-1", "false", "<nothing>", "key is missing",
        "<nothing>", "<absent>", "key is missing"}},
      {"null", Json(nullptr),
       {"0", "0", "key is not text", "<nothing>", "-1", "false", "<nothing>", "key is not a map", "<nothing>",
        "<nothing>", "None"}},
      {"decimal text", Json("12.50"),
       {"12.50", "12.50", "12.50", "12.50", "key is not a whole number", "key is not true or false",
        "key is not a map", "key is not a map", "key is not a list", "12.50", "12.50"}},
      {"unreadable text", Json("12,5"),
       {"key is not a readable number", "key is not a readable number", "12,5", "12,5", "key is not a whole number",
        "key is not true or false", "key is not a map", "key is not a map", "key is not a list", "12,5", "12,5"}},
      {"integer", Json(7),
       {"7", "7", "key is not text", "key is not text", "7", "key is not true or false", "key is not a map",
        "key is not a map", "key is not a list", "7", "7"}},
      {"whole double", Json(3.0),
       {"3", "3", "key is not text", "key is not text", "3", "key is not true or false", "key is not a map",
        "key is not a map", "key is not a list", "key is not text", "3.0"}},
      {"too large", Json(std::uint64_t{18446744073709551615ULL}),
       {"18446744073709551615", "18446744073709551615", "key is not text", "key is not text", "key is too large",
        "key is not true or false", "key is not a map", "key is not a map", "key is not a list",
        "18446744073709551615", "18446744073709551615"}},
      {"not finite", Json(std::numeric_limits<double>::infinity()),
       {"key is not a finite number", "key is not a finite number", "key is not text", "key is not text",
        "key is not a whole number", "key is not true or false", "key is not a map", "key is not a map",
        "key is not a list", "key is not text", "inf"}},
      {"flag", Json(true),
       {"key is not a number", "key is not a number", "key is not text", "key is not text",
        "key is not a whole number", "true", "key is not a map", "key is not a map", "key is not a list",
        "key is not text", "True"}},
      {"map", Json(JsonObject{{"a", 1}}),
       {"key is not a number", "key is not a number", "key is not text", "key is not text",
        "key is not a whole number", "key is not true or false", "1", "1", "key is not a list", "key is not text", "{'a': 1}"}},
      {"list", Json(JsonArray{1, 2}),
       {"key is not a number", "key is not a number", "key is not text", "key is not text",
        "key is not a whole number", "key is not true or false", "key is not a map", "key is not a map", "2",
        "key is not text", "[1, 2]"}},
  };
  for (const Case& c : cases) {
    JsonObject object{{"other", "x"}};
    if (c.member) object["key"] = *c.member;
    // Ends the test if a row has the wrong number of texts, because expected[i] below would
    // otherwise read past the end of the vector.
    ASSERT_EQ(c.expected.size(), std::size(readers)) << c.name;
    for (std::size_t i = 0; i < std::size(readers); ++i) {
      SCOPED_TRACE(std::string(c.name) + " / " + readers[i].name);
      std::string got;
      // A value and a raise end up in the same string, so one comparison covers both. Only the
      // type thrown by RaiseForTest is caught; another exception fails the test.
      try {
        got = readers[i].read(object);
      } catch (const std::runtime_error& error) {
        got = error.what();
      }
      EXPECT_EQ(got, c.expected[i]);
    }
  }
}

// Two blanks are refused by default and give a zero Decimal only when blank_is_zero is passed.
TEST(FieldReaderTest, BlankTextIsZeroOnlyWhenAsked) {
  const Json blank("  ");
  EXPECT_EQ(test_fields.decimal(&blank, "key", /*blank_is_zero=*/true), Decimal());
  EXPECT_THROW(test_fields.decimal(&blank, "key"), std::runtime_error);
}

// Blanks around a number text are accepted, so " 2.5 " gives 2.5, while a trailing letter is not.
// Infinity is refused both as a double and as the text "inf". The expected numbers are exact in
// binary, so plain equality is enough.
TEST(FiniteNumberOrText, NumbersAndNumberTextOnly) {
  struct Case {
    const char* name;
    std::optional<Json> item;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"integer", Json(3), 3.0},
      {"double", Json(1.25), 1.25},
      {"infinity", Json(std::numeric_limits<double>::infinity()), std::nullopt},
      {"text", Json(" 2.5 "), 2.5},
      {"text not a number", Json("2.5x"), std::nullopt},
      {"text infinity", Json("inf"), std::nullopt},
      {"flag", Json(true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This overload learns of a missing member by a null pointer; otherwise the pointer leads into
    // the row, which outlives the call.
    EXPECT_EQ(finite_number_or_text(c.item ? &*c.item : nullptr), c.expected);
  }
}

// The readers that tell a member that holds something from one that does not,
// over every kind a member can have. "-" stands for nothing.
TEST(GivenAndLenientValueReaders, EachKindOfMember) {
  struct Case {
    const char* name;
    std::optional<Json> member;  // absent when nullopt
    // The two differ in one row: an empty list counts as given by default and as not given when
    // empty_list_too is set. An empty map counts as given both ways.
    bool given, given_with_lists;
    // Kept as texts so that "-" can mean nothing. In text_of the expected "" is the reader's own
    // answer for a member without a usable text.
    std::string given_text, text_of, decimal, number, count;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Absent and null give 0 to the decimal and count readers but nothing to the number reader.
  // Empty text is still decimal 0 yet no count, and a single blank counts as given although no
  // number is read from it.
  const Case cases[] = {
      {"absent", std::nullopt, false, false, "-", "", "0", "-", "0"},
      {"null", Json(nullptr), false, false, "-", "", "0", "-", "0"},
      {"empty text", Json(""), false, false, "-", "", "0", "-", "-"},
      {"blank text", Json(" "), true, true, " ", " ", "-", "-", "-"},
      {"decimal text", Json("12.50"), true, true, "12.50", "12.50", "12.50", "12.5", "-"},
      {"integer", Json(7), true, true, "7", "7", "7", "7", "7"},
      {"large integer", Json(std::uint64_t{18446744073709551615ULL}), true, true, "18446744073709551615",
       "18446744073709551615", "18446744073709551615", "1.8446744073709552e+19", "-"},
      {"double", Json(1.5), true, true, "1.5", "", "1.5", "1.5", "-"},
      {"infinity", Json(inf), true, true, "inf", "", "-", "-", "-"},
      {"false", Json(false), true, true, "False", "", "-", "-", "-"},
      {"empty list", Json(JsonArray{}), true, false, "[]", "", "-", "-", "-"},
      {"list", Json(JsonArray{1}), true, true, "[1]", "", "-", "-", "-"},
      {"empty map", Json(JsonObject{}), true, true, "{}", "", "-", "-", "-"},
  };
  // Gives "-" for an empty optional and the value's text otherwise. The branch is chosen at
  // compile time because a std::string cannot be built from a double, so that branch must not be
  // compiled for one.
  auto shown = [](const auto& value) {
    if (!value) return std::string("-");
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, double>) {
      std::ostringstream out;
      out << std::setprecision(17) << *value;
      return out.str();
    } else {
      return std::string(*value);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject object{{"other", "x"}};
    if (c.member) object["key"] = *c.member;
    // Null in the absent row, and passed on like that to the readers that take a value pointer.
    const Json* member = object.if_contains("key");
    EXPECT_EQ(given_member(object, "key") != nullptr, c.given);
    EXPECT_EQ(holds_null(object, "key"), c.member && c.member->is_null());  // absent holds nothing
    EXPECT_EQ(given_member(object, "key", /*empty_list_too=*/true) != nullptr, c.given_with_lists);
    if (c.given) {
      // Compares addresses: the pointer handed out must be the member inside object, not a copy of
      // it.
      EXPECT_EQ(given_member(object, "key"), member);
    }
    EXPECT_EQ(shown(given_text(object, "key")), c.given_text);
    EXPECT_EQ(text_of_or_empty(member), c.text_of);
    const std::optional<Decimal> decimal = decimal_or_nothing(member);
    EXPECT_EQ(decimal ? decimal->to_string() : std::string("-"), c.decimal);
    // The overload with an object pointer and a key must agree with the one above, so it shares
    // the expected column.
    const std::optional<Decimal> member_decimal = decimal_or_nothing(&object, "key");
    EXPECT_EQ(member_decimal ? member_decimal->to_string() : std::string("-"), c.decimal);
    const std::optional<std::int64_t> count = int_or_nothing(&object, "key");
    EXPECT_EQ(count ? std::to_string(*count) : std::string("-"), c.count);
    const std::optional<double> number = finite_number_or_text(&object, "key");
    // The expected text is turned back into a double by std::stod, so 18446744073709551615 is
    // compared as 1.8446744073709552e+19 and not by its spelling.
    if (c.number == "-") {
      EXPECT_FALSE(number);
    } else {
      // Has to be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(number);
      EXPECT_DOUBLE_EQ(*number, std::stod(c.number));
    }
  }
  const JsonObject* no_object = nullptr;
  EXPECT_FALSE(finite_number_or_text(no_object, "key"));
  EXPECT_FALSE(decimal_or_nothing(no_object, "key"));
  EXPECT_FALSE(int_or_nothing(no_object, "key"));
  // The texts of the maps a list holds; other items are passed over.
  const JsonObject claims{{"key", JsonArray{JsonObject{{"text", "a"}}, "b", JsonObject{{"text", 1}}, JsonObject{}}}};
  // Four items give three texts: "b" is not a map and is skipped, while the map whose text is the
  // number 1 and the empty map give "" each.
  EXPECT_EQ(texts_in_maps_of(claims, "key", "text"), (std::vector<std::string>{"a", "", ""}));
  // A member that is not a list gives no texts and raises nothing.
  EXPECT_TRUE(texts_in_maps_of(JsonObject{{"key", "a"}}, "key", "text").empty());
}

// A finite number member: absent and null give the default; text, flags and
// non-finite numbers are refused with their problem.
TEST(FieldReaderTest, FiniteNumberFieldReadsNumbersOnly) {
  struct Case {
    const char* name;
    std::optional<Json> member;
    std::string expected;
  };
  // The default passed below is -1, so "-1" means that the reader fell back. The text "2.5" is
  // refused here, although finite_number_or_text would read it.
  const Case cases[] = {
      {"absent", std::nullopt, "-1"},
      {"null", Json(nullptr), "-1"},
      {"integer", Json(3), "3"},
      {"double", Json(2.5), "2.5"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "key is not a finite number"},
      {"text", Json("2.5"), "key is not a number"},
      {"flag", Json(true), "key is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject object;
    if (c.member) object["key"] = *c.member;
    std::string got;
    try {
      std::ostringstream out;
      // When the reader raises, nothing is printed and got takes the message instead. The stream's
      // default format prints 3.0 as "3".
      out << test_fields.finite_number_field(object, "key", -1.0);
      got = out.str();
    } catch (const std::runtime_error& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Paths of keys: each step must be a map holding the next key.
TEST(MemberPaths, EachStepMustBeAMapHoldingTheKey) {
  const Json value = parse_json_or_throw(R"({"a": {"b": {"c": 1}, "": {"d": 2}, "list": [1]}})");
  struct Case {
    const char* path;
    std::optional<std::string> found;  // value_text of what is found
  };
  // The map under "a" has a member whose key is empty, which "a..d" and "a." reach. The path "" is
  // itself one empty piece, and the outer map has no such key, so it finds nothing rather than the
  // whole value.
  const Case cases[] = {
      {"a.b.c", "1"},
      {"a.b", "{'c': 1}"},
      {"a.x", std::nullopt},
      {"a.b.c.d", std::nullopt},     // 1 is not a map
      {"a.list.0", std::nullopt},    // a list is not a map
      {"a..d", "2"},                 // an empty piece is the key ""
      {"a.", "{'d': 2}"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Json* found = member_at_path(value, c.path, '.');
    EXPECT_EQ(found ? std::optional<std::string>(value_text(*found)) : std::nullopt, c.found);
    std::string slashed = c.path;
    std::replace(slashed.begin(), slashed.end(), '.', '/');
    // Expects the very same pointer: changing the separator in both the path and the call must
    // lead to the same member.
    EXPECT_EQ(member_at_path(value, slashed, '/'), found);
  }
  EXPECT_EQ(member_at(value, {"a", "b", "c"}), member_at_path(value, "a.b.c", '.'));
  // No keys means no step, so the starting value itself comes back, unlike the empty path text
  // above.
  EXPECT_EQ(member_at(value, {}), &value);
  EXPECT_EQ(member_at(value, {"a", "list", "x"}), nullptr);
}

TEST(ItemWithId, TheFirstMapWhoseIdIsTheText) {
  const JsonArray list = parse_json_or_throw(R"(["a", {"id": 7}, {"id": "b", "n": 1}, {"id": "b", "n": 2}, {}])")
                             .get_array();
  // Two maps have the id "b"; the address shows that the earlier one is returned, and in place.
  EXPECT_EQ(item_with_id(list, "b"), &list[2].get_object());
  EXPECT_EQ(item_with_id(list, "a"), nullptr);           // a text item is not a map
  EXPECT_EQ(item_with_id(list, "7"), nullptr);           // an id that is not text reads ""
  // The map at index 1 has the number 7 as its id, which reads as "", so it is found before the
  // map without an id at index 4.
  EXPECT_EQ(item_with_id(list, ""), &list[1].get_object());
  EXPECT_EQ(item_with_id(JsonArray{}, "b"), nullptr);
}

// The lenient structure readers over every kind a member can have.
TEST(LenientStructureReaders, EachKindOfMember) {
  struct Case {
    const char* name;
    std::optional<Json> member;  // absent when nullopt
    // set is true for a member that is there and not null, false included; flag is true only for
    // true itself.
    bool object, list, set, flag;
    // In the two null columns "None" is the value_text of a null value. copy_or is where absent
    // and null differ: a missing key takes the fallback, a null that is there is kept.
    std::string text_or, text_or_null, copy_or_null, copy_or;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, false, false, false, "-", "None", "None", "'fallback'", {}},
      {"null", Json(nullptr), false, false, false, false, "-", "None", "None", "None", {}},
      {"text", Json("x"), false, false, true, false, "x", "x", "x", "x", {}},
      {"false", Json(false), false, false, true, false, "-", "None", "False", "False", {}},
      {"true", Json(true), false, false, true, true, "-", "None", "True", "True", {}},
      {"number", Json(1), false, false, true, false, "-", "None", "1", "1", {}},
      {"map", Json(JsonObject{{"k", 1}}), true, false, true, false, "-", "None", "{'k': 1}", "{'k': 1}", {}},
      {"list", Json(JsonArray{"a", 1, nullptr, "b"}), false, true, true, false, "-", "None", "['a', 1, None, 'b']",
       "['a', 1, None, 'b']", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject object{{"other", "x"}};
    if (c.member) object["key"] = *c.member;
    // Holds a copy of the object, for the overloads that take a whole value. Pointers found in it
    // differ from those found in object, which is why the next check looks the key up in whole
    // again.
    const Json whole(object);
    const Json* member = object.if_contains("key");
    EXPECT_EQ(member_of(whole, "key"), whole.get_object().if_contains("key"));
    EXPECT_EQ(value_text(member_or_null(whole, "key")), c.copy_or_null);
    EXPECT_EQ(object_or_nothing(object, "key") != nullptr, c.object);
    EXPECT_EQ(object_or_nothing(member) != nullptr, c.object);
    EXPECT_EQ(object_or_nothing(&object, "key") != nullptr, c.object);
    EXPECT_EQ(list_or_nothing(object, "key") != nullptr, c.list);
    EXPECT_EQ(list_or_nothing(member) != nullptr, c.list);
    // The map row has one member and the list row four items, so the size tells the real container
    // from the empty default.
    EXPECT_EQ(object_or_empty(object, "key").size(), c.object ? 1u : 0u);
    EXPECT_EQ(object_or_empty(member).size(), c.object ? 1u : 0u);
    EXPECT_EQ(list_or_empty(member).size(), c.list ? 4u : 0u);
    EXPECT_EQ(is_set(object, "key"), c.set);
    // member_if_set_or takes the fallback for null as well as for a missing key, unlike copy_or
    // below, so the expected text depends on c.set.
    EXPECT_EQ(value_text(member_if_set_or(object, "key", Json("fallback"))),
              c.set ? c.copy_or_null : std::string("fallback"));
    EXPECT_EQ(flag_or_false(object, "key"), c.flag);
    EXPECT_EQ(text_or(object, "key", "-"), c.text_or);
    EXPECT_EQ(nonempty_text_or(object, "key", "-"), c.text_or);
    EXPECT_EQ(text_or_value_text(text_or_null(object, "key")), c.text_or_null == "None" ? "" : c.text_or_null);
    EXPECT_EQ(value_text(copy_or_null(object, "key")), c.copy_or_null);
    EXPECT_EQ(value_text(copy_or_null(&object, "key")), c.copy_or_null);
    EXPECT_EQ(value_text(member_or_null(object, "key")), c.copy_or_null);
    // text_or_value_text gives "" for null and leaves text unquoted, while the table says None and
    // 'fallback' in quotes, so the expected text is mapped before comparing.
    EXPECT_EQ(text_or_value_text(copy_or(object, "key", Json("fallback"))),
              c.copy_or == "'fallback'" ? "fallback" : (c.copy_or == "None" ? "" : c.copy_or));
    // Of the list "a", 1, null, "b" only the two texts remain, in their order. A member that is
    // itself a text is not taken for a list of one.
    EXPECT_EQ(texts_of(object, "key"), c.texts);
  }
  // A value that is not a map has no members.
  EXPECT_EQ(member_of(Json(JsonArray{1}), "key"), nullptr);
  // A value that is not a map gives null here, where member_of gives a null pointer.
  EXPECT_TRUE(member_or_null(Json(JsonArray{1}), "key").is_null());
  EXPECT_TRUE(list_or_empty(nullptr).empty());
  EXPECT_EQ(text_or(JsonObject{{"key", ""}}, "key", "-"), "");
  // Here the two readers part: text_or keeps an empty text, nonempty_text_or takes the default for
  // it.
  EXPECT_EQ(nonempty_text_or(JsonObject{{"key", ""}}, "key", "-"), "-");
  EXPECT_EQ(object_or_nothing(nullptr), nullptr);
  const JsonObject* no_object = nullptr;
  EXPECT_TRUE(copy_or_null(no_object, "key").is_null());
  EXPECT_EQ(object_or_nothing(no_object, "key"), nullptr);
  EXPECT_TRUE(object_or_empty(Json(1)).empty());
}

}  // namespace
}  // namespace marrowkit::core
