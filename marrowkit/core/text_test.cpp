#include "marrowkit/core/text.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/core/text_pieces.h"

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

// A kept text holds its own copy of the bytes, short or long, and so does a
// room filled by hand.
TEST(TextTest, AKeptTextHoldsItsOwnBytes) {
  for (const std::size_t length : {std::size_t{100}, std::size_t{5} << 20}) {
    SCOPED_TRACE(length);
    std::string a(length, 'a');
    const SharedText kept = keep_text(a);
    const TextRoom room = text_room(3);
    std::memcpy(room.data, "xbc", 3);
    a.assign(length, 'z');
    EXPECT_EQ(kept.text, std::string(length, 'a'));
    EXPECT_EQ(room.text().text, "xbc");
  }
  EXPECT_EQ(keep_text("").text, "");
  EXPECT_EQ(text_room(0).text().text, "");
}

}  // namespace
}  // namespace marrowkit::core
