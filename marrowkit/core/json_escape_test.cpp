#include "marrowkit/core/json_escape.h"

#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/request_json.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

// One table of \u escapes, read by both JSON readers: the store reader's own
// parser (which takes the text because of the number word in front) and the
// request body reader. The escape starts at byte 6, its digits at byte 8. A
// refusal gives each reader's sentence and offset; an empty `store` means the
// text reads, as `decoded`.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string decoded;
  // Only the inner part of the message; the test puts the reader's outer sentence around it.
  std::string store;    // what: "<sentence> at byte <n>"
  std::string request;  // "<sentence> at offset <n>"
};

const EscapeCase ESCAPE_CASES[] = {
    {"BMP code point", R"([NaN,"\u00e9"])", "\xC3\xA9", "", ""},
    {"ASCII and upper-case hex", R"([NaN,"\u0041\u00DF"])", "A\xC3\x9F", "", ""},
    {"surrogate pair", R"([NaN,"\ud83d\ude00"])", "\xF0\x9F\x98\x80", "", ""},
    {"highest pair", R"([NaN,"\uDBFF\uDFFF"])", "\xF4\x8F\xBF\xBF", "", ""},
    {"last code point below the surrogates", R"([NaN,"\ud7ff"])", "\xED\x9F\xBF", "", ""},
    {"first code point above the surrogates", R"([NaN,"\ue000"])", "\xEE\x80\x80", "", ""},
    {"lone high surrogate", R"([NaN,"\ud800"])", "", "illegal leading surrogate at byte 12",
     "lone surrogate at offset 12"},
    {"high surrogate before another escape", R"([NaN,"\ud800\n"])", "", "illegal leading surrogate at byte 12",
     "lone surrogate at offset 12"},
    {"high surrogate before a BMP escape", R"([NaN,"\ud800\u0041"])", "", "illegal trailing surrogate at byte 18",
     "lone surrogate at offset 18"},
    {"two high surrogates", R"([NaN,"\ud800\ud800"])", "", "illegal trailing surrogate at byte 18",
     "lone surrogate at offset 18"},
    {"lone low surrogate", R"([NaN,"\udc00"])", "", "illegal trailing surrogate at byte 12",
     "lone surrogate at offset 12"},
    {"low before high", R"([NaN,"\ude00\ud83d"])", "", "illegal trailing surrogate at byte 12",
     "lone surrogate at offset 12"},
    {"bad hex digit", R"([NaN,"\u12G4"])", "", "expected hex digit at byte 8", "invalid escape at offset 11"},
    {"bad first hex digit", R"([NaN,"\ux123"])", "", "expected hex digit at byte 8", "invalid escape at offset 9"},
    {"bad hex in the low half", R"([NaN,"\ud800\uZZZZ"])", "", "expected hex digit at byte 14",
     "invalid escape at offset 15"},
    {"text ends inside the digits", R"([NaN,"\u12)", "", "incomplete JSON at byte 8", "invalid escape at offset 8"},
    {"text ends inside the low half", R"([NaN,"\ud800\u0)", "", "incomplete JSON at byte 14",
     "invalid escape at offset 14"},
};

TEST(UnicodeEscapes, BothReadersDecodeAndRefuseAlike) {
  for (const EscapeCase& c : ESCAPE_CASES) {
    SCOPED_TRACE(c.name);
    std::string store_error;
    const auto stored = parse_json(c.text, &store_error);
    std::string request_error;
    const auto requested = parse_request_json(c.text, &request_error);
    if (c.store.empty()) {
      // Asserted, not just expected, because the next line reads through the result.
      ASSERT_TRUE(stored) << store_error;
      EXPECT_EQ(stored->get_array().back().get_string(), c.decoded);
      ASSERT_TRUE(requested) << request_error;
      EXPECT_EQ(requested->items.back().text, c.decoded);
    } else {
      EXPECT_FALSE(stored);
      EXPECT_EQ(store_error, "The text is not valid JSON (" + c.store + ").");
      EXPECT_FALSE(requested);
      EXPECT_EQ(request_error, c.request);
    }
  }
}

TEST(UnicodeEscapes, ReadsFromTheGivenPosition) {
  // The digits start at 3, after x, the backslash and the u; the second four fill 9 to 12, so the
  // end is 13.
  const UnicodeEscape pair = read_unicode_escape("x\\ud83d\\ude00y", 3);
  EXPECT_EQ(pair.problem, UnicodeEscapeProblem::none);
  EXPECT_EQ(pair.code, U'\U0001F600');
  EXPECT_EQ(pair.end, 13u);
  // A start past the end must come back as cut_short, not wrap the count of characters left.
  const UnicodeEscape past_end = read_unicode_escape("\\u", 5);
  EXPECT_EQ(past_end.problem, UnicodeEscapeProblem::cut_short);
}

}  // namespace
}  // namespace marrowkit::core
