#include "marrowkit/core/text.h"

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

TEST(TextTest, ReplacePlaceholderFillsTheFirstOccurrenceOnly) {
  struct Case {
    std::string_view text, placeholder, value, expected;
  };
  const Case cases[] = {
      {"{name} could not be read.", "{name}", "settings.json", "settings.json could not be read."},
      {"Enter a value for {field}.", "{field}", "", "Enter a value for ."},
      {"{x} and {x}", "{x}", "one", "one and {x}"},
      // The value is put in as it stands, never filled again.
      {"Hello {name}!", "{name}", "{name}", "Hello {name}!"},
      {"No placeholder here.", "{name}", "value", "No placeholder here."},
      {"", "{name}", "value", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_placeholder(c.text, c.placeholder, c.value), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace marrowkit::core
