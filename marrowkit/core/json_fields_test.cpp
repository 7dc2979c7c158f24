#include "marrowkit/core/json_fields.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

// The lenient text readers over every kind a member can have. `nothing`
// stands for std::nullopt in the text_or_nothing column.
TEST(LenientTextReaders, EachKindOfMember) {
  struct Case {
    const char* name;
    std::optional<Json> member;  // absent when nullopt
    std::string or_empty;
    std::optional<std::string> or_nothing;
    std::string or_value_text;
  };
  const std::optional<std::string> nothing;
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
    JsonObject object{{"other", "x"}};
    if (c.member) object["key"] = *c.member;
    EXPECT_EQ(text_or_empty(object, "key"), c.or_empty);
    EXPECT_EQ(text_or_empty(&object, "key"), c.or_empty);
    EXPECT_EQ(text_or_empty(object.if_contains("key")), c.or_empty);
    EXPECT_EQ(text_view_or_empty(object, "key"), c.or_empty);
    EXPECT_EQ(text_or_nothing(object, "key"), c.or_nothing);
    EXPECT_EQ(text_or_value_text(object, "key"), c.or_value_text);
    EXPECT_EQ(text_or_value_text(object.if_contains("key")), c.or_value_text);
  }
  const JsonObject* no_object = nullptr;
  EXPECT_EQ(text_or_empty(no_object, "key"), "");
}

}  // namespace
}  // namespace marrowkit::core
