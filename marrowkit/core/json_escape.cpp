#include "marrowkit/core/json_escape.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `pos`: true with `out` set and `escape.end` past them,
// or false with the problem recorded in `escape`.
bool four_digits(std::string_view text, std::size_t pos, char32_t& out, UnicodeEscape& escape) {
  escape.end = pos;
  // Testing pos first keeps the unsigned subtraction from wrapping when pos lies past the end.
  if (pos > text.size() || text.size() - pos < 4) {
    escape.problem = UnicodeEscapeProblem::cut_short;
    return false;
  }
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(text[pos + i]);
    if (d < 0) {
      escape.problem = UnicodeEscapeProblem::not_hex;
      escape.bad_digit = pos + i;
      return false;
    }
    value = value * 16 + static_cast<char32_t>(d);
  }
  escape.end = pos + 4;
  out = value;
  return true;
}

}  // namespace

UnicodeEscape read_unicode_escape(std::string_view text, std::size_t digits) {
  UnicodeEscape escape;
  char32_t code = 0;
  if (!four_digits(text, digits, code, escape)) return escape;
  if (code >= 0xDC00 && code <= 0xDFFF) {
    escape.problem = UnicodeEscapeProblem::lone_low_half;
    return escape;
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    // The end is at most text.size() here, so substr cannot throw; at the very end it gives an
    // empty view, a lone half.
    if (text.substr(escape.end, 2) != "\\u") {
      escape.problem = UnicodeEscapeProblem::lone_high_half;
      return escape;
    }
    char32_t low = 0;
    if (!four_digits(text, escape.end + 2, low, escape)) return escape;
    if (low < 0xDC00 || low > 0xDFFF) {
      escape.problem = UnicodeEscapeProblem::not_a_low_half;
      return escape;
    }
    // For d83d and de00: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  escape.code = code;
  return escape;
}

}  // namespace marrowkit::core
