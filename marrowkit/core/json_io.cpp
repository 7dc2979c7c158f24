/*
 * Reads JSON text into Boost.JSON values and writes values back as JSON, or in the separate
 * display form of value_text. Parsing runs Boost's parser with StrictHandler and turns to
 * NumberWordParser only when that stops at NaN, Infinity, -Infinity or an exponent beyond its
 * range; both build on a value_stack and take doubles from exact_double. The JSON writing
 * functions all end in Writer, which writes through a cursor into the caller's string and gives it
 * its true length only when the writer is destroyed. utf8_sequence is the one decoder behind input
 * checks, prefix search and output escapes.
 */
#include "marrowkit/core/json_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_escape.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

namespace bj = boost::json;

// Reasons a text is refused.
constexpr std::string_view BOM_REASON = "The text starts with a byte-order mark.";
constexpr std::string_view UTF8_REASON = "The text is not valid UTF-8.";
// Has no full stop because json_reason goes on with the problem and its place.
constexpr std::string_view JSON_REASON = "The text is not valid JSON";
constexpr std::string_view WRITE_UTF8_REASON = "A JSON string to be written is not valid UTF-8.";

// Deepest nesting of arrays and objects that the reader accepts.
constexpr std::size_t MAX_DEPTH = 512;

// Compared as unsigned char because plain char may be signed, and then a byte of 0xEF would be
// negative and never match.
bool has_bom(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
         static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF;
}

// Length of the well-formed UTF-8 sequence at `p` (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, char32_t& code) {
  // First bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and give 0: they are continuation
  // bytes, start an overlong two-byte form or lie beyond U+10FFFF. code is set only when the
  // result is not 0.
  const unsigned char c = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as malformed and nothing past the end is touched.
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    // Five bits of the first byte, then six of the second: C3 A9 gives 0xC0 | 0x29 = 0xE9.
    code = (static_cast<char32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    // Four bits, then six and six: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    code = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    code = (static_cast<char32_t>(c & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
           (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy because p may stand at an address that is not aligned for a 64-bit read.
      std::memcpy(&chunk, p, 8);
      // A high bit in one of the bytes means non-ASCII. p stays where it is, and the steps below
      // go on from there one character at a time.
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The loop above can end exactly at the end of the text, where *p must not be read.
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t code;
    const std::size_t n = utf8_sequence(p, end, code);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// The double of a number text, correctly rounded. Boost.JSON 1.81's own
// conversion can be one unit in the last place off for long or extreme
// numbers, which would break the round trip of what the writer wrote;
// `fallback` is its answer, used when the value overflows or underflows.
double exact_double(std::string_view text, double fallback) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value out of range as an error, so 1e400 gives the fallback. Text left
  // unread gives it too, so that half a number is never taken for the whole.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return fallback;
  return value;
}

// Boost.JSON's value building with exact doubles.
struct StrictHandler {
  // Boost's parser requires these four limits of its handler. Each is the container's own maximum,
  // so no tighter limit is added.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Holds the values built so far. Members are reported before the end of their container, so
  // push_array(n) and push_object(n) can fold the last n of them into one value.
  bj::value_stack st;
  std::string number;  // parts of a number split across suspensions

  // The stack uses buffer as working space without owning it, so the buffer must outlive the
  // handler.
  StrictHandler(bj::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

  // Returning true lets the parser go on. No callback here returns false, so errors come from the
  // parser itself or from exceptions.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // Pieces of a long key or string are gathered on the stack; the final push_key or push_string
  // joins its own piece to them.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The value comes ready converted, so the gathered text is not needed, but it has to be dropped
  // or it would be put in front of the next double.
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    // With nothing gathered, s is the whole number. Otherwise s is only its last piece: "12."
    // gathered and "5" now are read together as 12.5.
    if (number.empty()) {
      st.push_double(exact_double({s.data(), s.size()}, d));
    } else {
      number.append(s.data(), s.size());
      st.push_double(exact_double(number, d));
      number.clear();
    }
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  // Comments are off in strict_options, but the parser needs both callbacks in order to compile.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options strict_options() {
  bj::parse_options options;  // no comments, no trailing commas, UTF-8 checked
  // Boost's own default is 32. NumberWordParser checks the same constant, so both readers accept
  // the same nesting.
  options.max_depth = MAX_DEPTH;
  return options;
}

// error may be null when the caller wants no reason.
void set_error(std::string* error, std::string_view reason) {
  if (error) *error = std::string(reason);
}

// json_reason("extra data", 4) gives "The text is not valid JSON (extra data at byte 4)."
std::string json_reason(std::string_view what, std::size_t offset) {
  std::string reason(JSON_REASON);
  reason += " (";
  reason += what;
  reason += " at byte ";
  reason += std::to_string(offset);
  reason += ").";
  return reason;
}

// The size is compared first because substr throws when pos lies past the end; pos equal to the
// size is allowed and leaves an empty rest.
bool starts_with(std::string_view text, std::size_t pos, std::string_view word) {
  return text.size() >= pos && text.substr(pos).starts_with(word);
}

// The reader for texts that hold NaN, Infinity or -Infinity, which
// Boost.JSON refuses. Same grammar otherwise, same value building (last
// duplicate key wins, integers as int64 then uint64 then double).
class NumberWordParser {
 public:
  // Only a view is kept, so the text must outlive the parser. reset() readies the stack for a new
  // value in the default storage.
  explicit NumberWordParser(std::string_view text) : text_(text) { st_.reset(); }

  // Recursive descent: value() chooses by the first character, and object() and array() call it
  // again for what they hold. A method that returns false has left its problem in what_ and the
  // place in pos_, and both go into the reason. pos_ is never set back, so one parser reads one
  // text.
  std::optional<Json> parse(std::string* error) {
    skip_space();
    if (!value()) {
      set_error(error, json_reason(what_, pos_));
      return std::nullopt;
    }
    skip_space();
    // Only blanks may follow the value: "NaN x" is refused with extra data at byte 4.
    if (pos_ != text_.size()) {
      set_error(error, json_reason("extra data", pos_));
      return std::nullopt;
    }
    // After a success exactly one finished value is on the stack.
    return st_.release();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  // Containers open at pos_. It is counted down only on success, which is enough because a failure
  // ends the whole parse.
  std::size_t depth_ = 0;
  bj::value_stack st_;
  // The last string decoded. The next one overwrites it, so it has to be pushed on the stack
  // before reading goes on.
  std::string scratch_;
  std::string_view what_ = "syntax error";

  bool fail(std::string_view what) {
    what_ = what;
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (!starts_with(text_, pos_, word)) return fail("syntax error");
    pos_ += word.size();
    return true;
  }

  bool value() {
    // Expects blanks to be skipped already, so that pos_ is at the first character of the value.
    if (pos_ >= text_.size()) return fail("incomplete JSON");
    switch (text_[pos_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        if (!string()) return false;
        st_.push_string(scratch_);
        return true;
      case 't':
        if (!literal("true")) return false;
        st_.push_bool(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        st_.push_bool(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        st_.push_null();
        return true;
      case 'N':
        if (!literal("NaN")) return false;
        st_.push_double(std::numeric_limits<double>::quiet_NaN());
        return true;
      case 'I':
        if (!literal("Infinity")) return false;
        st_.push_double(std::numeric_limits<double>::infinity());
        return true;
      default:
        // Has to come before number(), which would take the minus sign and then fail at the I. The
        // 9 is the length of the word.
        if (starts_with(text_, pos_, "-Infinity")) {
          pos_ += 9;
          st_.push_double(-std::numeric_limits<double>::infinity());
          return true;
        }
        return number();
    }
  }

  bool object() {
    // The limit also bounds the recursion through value(), and with it the use of the call stack.
    if (++depth_ > MAX_DEPTH) return fail("too deep");
    ++pos_;
    std::size_t count = 0;
    skip_space();
    // The empty object is settled here, because the loop demands a key each time round. That is
    // also why {"a":NaN,} is refused: after the comma a quote must follow.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (pos_ >= text_.size()) return fail("incomplete JSON");
        if (text_[pos_] != '"') return fail("syntax error");
        if (!string()) return false;
        // Pushed before the value is read, since a string in that value would overwrite scratch_.
        st_.push_key(scratch_);
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != ':') return fail(pos_ >= text_.size() ? "incomplete JSON" : "syntax error");
        ++pos_;
        skip_space();
        if (!value()) return false;
        ++count;
        bool more = false;
        if (!after_member('}', more)) return false;
        if (!more) break;
      }
    }
    // Takes count keys with their values off the stack, so count must match the pushes exactly.
    st_.push_object(count);
    --depth_;
    return true;
  }

  // After a member of a container: a comma (more follows) or its closing
  // bracket (the container ends); anything else is an error.
  bool after_member(char close, bool& more) {
    skip_space();
    if (pos_ >= text_.size()) return fail("incomplete JSON");
    if (text_[pos_] == ',') {
      ++pos_;
      // Skipped here so that the loops of object() and array() can look at the next key or value
      // at once.
      skip_space();
      more = true;
      return true;
    }
    if (text_[pos_] == close) {
      ++pos_;
      more = false;
      return true;
    }
    return fail("syntax error");
  }

  bool array() {
    if (++depth_ > MAX_DEPTH) return fail("too deep");
    ++pos_;
    std::size_t count = 0;
    skip_space();
    // The only place where a closing bracket may stand instead of a value: in [NaN,] the bracket
    // after the comma reaches number() and is a syntax error.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        if (!value()) return false;
        ++count;
        bool more = false;
        if (!after_member(']', more)) return false;
        if (!more) break;
      }
    }
    st_.push_array(count);
    --depth_;
    return true;
  }

  // The string at pos_ (which is '"'), decoded into scratch_. The whole text
  // was checked as UTF-8 before.
  bool string() {
    ++pos_;
    scratch_.clear();
    for (;;) {
      // Plain characters are copied a run at a time. For ab\ncd, with the escape written out, "ab"
      // is appended, then a line feed, then "cd".
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      scratch_.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size()) return fail("incomplete JSON");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw control character has to be escaped in JSON, so a line break inside a string is
      // refused.
      if (c < 0x20) return fail("syntax error");
      ++pos_;  // the backslash
      if (pos_ >= text_.size()) return fail("incomplete JSON");
      // Steps past the letter before looking at it, so the place given for an unknown escape is
      // just after that letter.
      const char e = text_[pos_++];
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          const UnicodeEscape escape = read_unicode_escape(text_, pos_);
          // Taken over before the problem is looked at, so that it serves both to go on reading
          // and as the place in an error.
          pos_ = escape.end;
          switch (escape.problem) {
            case UnicodeEscapeProblem::none: break;
            case UnicodeEscapeProblem::cut_short: return fail("incomplete JSON");
            case UnicodeEscapeProblem::not_hex: return fail("expected hex digit");
            case UnicodeEscapeProblem::lone_high_half: return fail("illegal leading surrogate");
            case UnicodeEscapeProblem::not_a_low_half:
            case UnicodeEscapeProblem::lone_low_half: return fail("illegal trailing surrogate");
          }
          core::append_utf8(scratch_, escape.code);
          break;
        }
        default:
          return fail("syntax error");
      }
    }
  }

  // False when there is no digit at all, which is how "1." and "1e" are refused. number() can
  // ignore the result after a first digit of 1 to 9.
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return fail("incomplete JSON");
    // A leading zero stands alone: of 012 only the 0 is taken, and the 1 is then refused by
    // whoever looks at the text after the number.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      digits();
    } else {
      return fail("syntax error");
    }
    // A point or an exponent makes a double even of a whole value, so 1.0 and 1e2 are not stored
    // as integers.
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digits()) return fail(pos_ >= text_.size() ? "incomplete JSON" : "syntax error");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fail(pos_ >= text_.size() ? "incomplete JSON" : "syntax error");
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integer) {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) {
        st_.push_int64(i);
        return true;
      }
      // 9223372036854775808 is too large for int64 and is stored as uint64. A negative number that
      // does not fit int64 skips this step and becomes a double.
      if (token[0] != '-') {
        std::uint64_t u = 0;
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          st_.push_uint64(u);
          return true;
        }
      }
    }
    st_.push_double(exact_double(token, out_of_range(token)));
    return true;
  }

  // What a number too large or too small for a double becomes.
  static double out_of_range(std::string_view token) {
    // The answer matters only when exact_double finds the number out of range, so its order of
    // magnitude is enough to choose between infinity and zero. 1e400 gives 0 + 400 and so
    // infinity; 0.001e-400 gives -3 - 400 and so zero.
    const bool negative = token[0] == '-';
    // Decimal exponent of the first significant digit.
    long long leading = 0;
    std::size_t i = negative ? 1 : 0;
    std::size_t int_digits = 0;
    bool seen = false;
    long long first_frac = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      // Counts from the first digit that is not zero: 120 has three digits, and the first one
      // stands for 10 to the power 2.
      if (token[i] != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (i < token.size() && token[i] == '.') {
      ++i;
      long long place = 0;
      for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        ++place;
        // Place of the first nonzero digit after the point, wanted only when the whole part is
        // zero: 0.005 gives 3, so an exponent of -3.
        if (!seen && token[i] != '0' && first_frac == 0) first_frac = place;
      }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      bool neg_exp = false;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) neg_exp = token[i++] == '-';
      for (; i < token.size(); ++i) {
        // Capped at every step so that a very long exponent cannot overflow: before the cap the
        // value is at most ten times the limit plus 9.
        exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000LL);
      }
      if (neg_exp) exponent = -exponent;
    }
    leading = (seen ? static_cast<long long>(int_digits) - 1 : -first_frac) + exponent;
    const double magnitude = leading > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign is kept for zero as well, so -1e-400 becomes -0.0.
    return negative ? -magnitude : magnitude;
  }
};

// ----------------------------------------------------------------------------
// Writer

constexpr char HEX[] = "0123456789abcdef";

// Writes the shortest digits that read back as the same double, plainly for decimal exponents from
// -4 to 15 and in scientific form otherwise. A finite result has a point or an exponent, so the
// reader takes it for a double again and not for an integer.
void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // text is [-]d[.ddd]e(+|-)XX
  std::size_t i = 0;
  if (text[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  // The shortest form of a double has at most 17 significant digits, so they fit.
  char digits[32];
  std::size_t count = 0;
  const std::size_t e_pos = text.find('e');
  // Leaves out the point: 1.25e+02 gives the digits 125 and exponent 2, so point becomes 3.
  for (std::size_t k = i; k < e_pos; ++k) {
    if (text[k] != '.') digits[count++] = text[k];
  }
  int exponent = 0;
  // from_chars takes a minus sign but not a plus, so the plus is stepped over by hand.
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(count);
  // 0.00125 has the digits 125 and point -2, so two zeros follow "0.". 1200 has the digits 12 and
  // point 4, so two zeros and ".0" are added. 12.5 has point 2 and is split after two digits.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, count);
    } else if (point >= n) {
      out.append(digits, count);
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits + point, static_cast<std::size_t>(n - point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent gets at least two digits: 0.00001 is written 1e-05.
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

// Bytes of a string that cannot be copied as they are: the quote, the
// backslash, control characters, and (checked and perhaps escaped) non-ASCII.
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    // 0x7F is marked along with the non-ASCII bytes because its form depends on ensure_ascii. The
    // table has an entry for each byte value and must be indexed by an unsigned char.
    for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
  }
};
constexpr EscapeTable ESCAPES;

// Whether any of the eight bytes in `chunk` needs the slow path of
// Writer::string: below 0x20, the quote, the backslash, 0x7F or non-ASCII.
// Exact for "any", which is all the caller asks.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
// Taking one from a zero byte sets its high bit, and ~v drops bytes that had that bit before. 0x00
// gives FF & FF & 80 = 80; 0x41 gives 40 & BE & 80 = 0.
inline bool has_zero_byte(std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; }
inline bool has_special_byte(std::uint64_t chunk) {
  if (chunk & HIGHS) return true;
  // All bytes are below 0x80 from here: the subtractions below borrow across
  // bytes only from a byte that is itself special.
  if (((chunk - ONES * 0x20) & ~chunk & HIGHS) != 0) return true;  // below 0x20
  // The exclusive or turns a byte equal to the sought character into zero, which leaves the search
  // to has_zero_byte.
  return has_zero_byte(chunk ^ (ONES * '"')) || has_zero_byte(chunk ^ (ONES * '\\')) ||
         has_zero_byte(chunk ^ (ONES * 0x7F));
}

// Writes straight into the caller's string through a cursor: the string is
// grown ahead (doubling) and cut to what was written when the writer ends,
// also when it ends with an error.
class Writer {
 public:
  // With a `sink`, the text past `base` is handed to it instead of growing
  // the string beyond its capacity or `piece_bytes`, whichever is more; what
  // is left is in the string when the writer ends.
  Writer(std::string& out, const JsonWriteOptions& options, const TextSink* sink = nullptr,
         std::size_t piece_bytes = 0)
      : out_(out),
        options_(options),
        indent_(options.indent),
        sort_keys_(options.sort_keys),
        ensure_ascii_(options.ensure_ascii),
        base_(out.size()),
        sink_(sink),
        piece_bytes_(piece_bytes) {
    // cur_ is still null at this point, so grow() takes base_ as the part in use and what the
    // caller's string held is kept.
    grow(4096);
    cur_ = out_.data() + base_;
  }
  // Until this runs the string has unused room past the cursor, so a caller must let the writer
  // end before reading it.
  ~Writer() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Calls itself again through array(), object() and member(). level is the depth at which v
  // stands and matters only for indentation.
  void value(const Json& v, int level) {
    switch (v.kind()) {
      case bj::kind::null:
        literal("null", 4);
        break;
      case bj::kind::bool_:
        if (v.get_bool())
          literal("true", 4);
        else
          literal("false", 5);
        break;
      case bj::kind::int64:
        append_integer(v.get_int64());
        break;
      case bj::kind::uint64:
        append_integer(v.get_uint64());
        break;
      case bj::kind::double_: {
        // Made in a string of its own and then copied through the cursor: appending to out_
        // directly would go past the room already made and could move the buffer away from cur_.
        std::string text;
        append_double(text, v.get_double());
        literal(text.data(), text.size());
        break;
      }
      case bj::kind::string:
        string(v.get_string());
        break;
      case bj::kind::array:
        array(v.get_array(), level);
        break;
      case bj::kind::object:
        object(v.get_object(), level);
        break;
    }
  }

  void final_newline() {
    need(1);
    *cur_++ = '\n';
  }

 private:
  std::string& out_;
  // Held by reference, so the options must outlive the writer. The temporary from store_options()
  // does, as it lives until the whole call is done.
  const JsonWriteOptions& options_;
  const int indent_;
  const bool sort_keys_;
  const bool ensure_ascii_;
  // Length of the text that was there before. That part is neither overwritten nor handed to the
  // sink.
  const std::size_t base_;
  const TextSink* sink_;
  const std::size_t piece_bytes_;
  // The next byte to write; end_ is the end of the resized string. grow() sets both anew, because
  // a resize can move the buffer.
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::vector<const bj::key_value_pair*> members_;

  // Room for `n` more bytes after the cursor.
  void need(std::size_t n) {
    // Once this returns, n bytes may be written through cur_ without further checks.
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }

  void grow(std::size_t n) {
    std::size_t used = cur_ ? static_cast<std::size_t>(cur_ - out_.data()) : base_;
    const std::size_t room = std::max(out_.capacity(), piece_bytes_);
    // Hands over what is waiting when n more bytes would not fit into the room, then starts again
    // at base_. With nothing waiting the sink is not called, and a single item larger than the
    // room makes the string grow.
    if (sink_ && used > base_ && used + n > room) {
      (*sink_)(std::string_view(out_.data() + base_, used - base_));
      used = base_;
    }
    const std::size_t wanted = used + n;
    // Half as much again as this writer has written (the string's own
    // capacity doubles, but only the part resized, and so zero-filled and
    // touched, here costs): never in proportion to what the string held
    // before, so that a small value appended to a large text costs little.
    std::size_t step = std::max<std::size_t>(4096, (used - base_) / 2);
    // With a sink, the extra room is cut so that it does not pass the limit. Taking the larger of
    // room and wanted keeps the difference from going below zero.
    if (sink_) step = std::min(step, std::max<std::size_t>(room, wanted) - used);
    // The larger of the two, because n can be more than the step. After a piece was handed over,
    // the string is often long enough already and is not resized.
    if (wanted > out_.size()) out_.resize(std::max(wanted, used + step));
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  void literal(const char* text, std::size_t n) {
    need(n);
    std::memcpy(cur_, text, n);
    cur_ += n;
  }

  template <class Integer>
  void append_integer(Integer i) {
    // A 64-bit integer takes at most 20 characters, with the sign, so to_chars cannot run out of
    // room and its error need not be looked at.
    need(24);
    cur_ = std::to_chars(cur_, end_, i).ptr;
  }

  void newline(int level) {
    // Called only with indent_ at 0 or above, since a negative one would turn into a huge size.
    // Level 2 with an indent of 2 gives four blanks; an indent of 0 gives bare line breaks.
    const std::size_t blanks = static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_);
    need(blanks + 1);
    *cur_++ = '\n';
    std::memset(cur_, ' ', blanks);
    cur_ += blanks;
  }

  void separator(int level) {
    literal(options_.item_separator.data(), options_.item_separator.size());
    if (indent_ >= 0) newline(level);
  }

  void array(const JsonArray& a, int level) {
    // Stays on one line even in indented text, where the code below would put a line break between
    // the brackets.
    if (a.empty()) {
      literal("[]", 2);
      return;
    }
    literal("[", 1);
    if (indent_ >= 0) newline(level + 1);
    bool first = true;
    for (const Json& item : a) {
      if (!first) separator(level + 1);
      first = false;
      value(item, level + 1);
    }
    // Back at the level of the list itself, so the closing bracket lines up under the line that
    // opened it.
    if (indent_ >= 0) newline(level);
    literal("]", 1);
  }

  void member(const bj::key_value_pair& kv, int level) {
    string(kv.key());
    literal(options_.key_separator.data(), options_.key_separator.size());
    value(kv.value(), level);
  }

  void object(const JsonObject& o, int level) {
    if (o.empty()) {
      literal("{}", 2);
      return;
    }
    literal("{", 1);
    if (indent_ >= 0) newline(level + 1);
    if (!sort_keys_) {
      bool first = true;
      for (const auto& kv : o) {
        if (!first) separator(level + 1);
        first = false;
        member(kv, level + 1);
      }
    } else {
      // Members are gathered on one shared stack (nested objects push above
      // this one's) and visited by index, so no allocation per object.
      const std::size_t base = members_.size();
      // Pointers into the object, not copies; they hold because the value is const and is not
      // changed while it is written.
      for (const auto& kv : o) members_.push_back(&kv);
      const auto less = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
        const auto ka = a->key();
        const auto kb = b->key();
        // Byte order of UTF-8 is code point order.
        return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
      };
      const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(base);
      // Members that are already in order are left as they are, which saves the sort for objects
      // that were built sorted.
      if (!std::is_sorted(begin, members_.end(), less)) std::sort(begin, members_.end(), less);
      // Fixed before the loop because nested objects push more entries while their parent is being
      // written. That can move the vector and make begin invalid, hence the index. Their entries
      // lie past end and are gone again when member() returns.
      const std::size_t end = members_.size();
      for (std::size_t i = base; i < end; ++i) {
        if (i != base) separator(level + 1);
        member(*members_[i], level + 1);
      }
      // Drops this object's entries, so the enclosing object finds the stack as it left it.
      members_.resize(base);
    }
    if (indent_ >= 0) newline(level);
    literal("}", 1);
  }

  void u_escape(unsigned code) {
    cur_[0] = '\\';
    cur_[1] = 'u';
    cur_[2] = HEX[(code >> 12) & 0xF];
    cur_[3] = HEX[(code >> 8) & 0xF];
    cur_[4] = HEX[(code >> 4) & 0xF];
    cur_[5] = HEX[code & 0xF];
    cur_ += 6;
  }

  void two(char a, char b) {
    cur_[0] = a;
    cur_[1] = b;
    cur_ += 2;
  }

  void string(bj::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    const auto end = p + s.size();
    // The quotes and every byte copied as it is; escapes ask for more.
    need(s.size() + 2);
    *cur_++ = '"';
    while (p < end) {
      // Runs of plain bytes, eight at a time, then one by one.
      while (end - p >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        // The chunk is not copied in this case; the byte loop below copies what comes before the
        // special byte.
        if (has_special_byte(chunk)) break;
        std::memcpy(cur_, p, 8);
        cur_ += 8;
        p += 8;
      }
      while (p < end && !ESCAPES.special[*p]) *cur_++ = static_cast<char>(*p++);
      if (p >= end) break;
      const unsigned char c = *p;
      // An escape takes at most twelve bytes for the at least one it stands for.
      need(static_cast<std::size_t>(end - p) + 12 + 1);
      if (c < 0x80) {
        ++p;
        switch (c) {
          case '"': two('\\', '"'); break;
          case '\\': two('\\', '\\'); break;
          case '\n': two('\\', 'n'); break;
          case '\r': two('\\', 'r'); break;
          case '\t': two('\\', 't'); break;
          case '\b': two('\\', 'b'); break;
          case '\f': two('\\', 'f'); break;
          case 0x7F:
            // JSON does not demand an escape for 0x7F, so it is copied as it is unless
            // ensure_ascii is set.
            if (ensure_ascii_) {
              u_escape(c);
            } else {
              *cur_++ = static_cast<char>(c);
            }
            break;
          default:
            u_escape(c);
        }
        continue;
      }
      char32_t code;
      const std::size_t n = utf8_sequence(p, end, code);
      // Thrown in the middle of the text. The destructor still cuts the string, which then ends
      // with the part written before the bad string's faulty bytes.
      if (n == 0) throw InvalidValueError(std::string(WRITE_UTF8_REASON));
      if (ensure_ascii_) {
        if (code >= 0x10000) {
          // A character above U+FFFF needs two escapes: U+1F600 leaves 0xF600, whose upper ten
          // bits give D83D and whose lower ten bits give DE00. This is the twelve-byte case
          // allowed for above.
          const char32_t v = code - 0x10000;
          u_escape(static_cast<unsigned>(0xD800 + (v >> 10)));
          u_escape(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
          u_escape(static_cast<unsigned>(code));
        }
      } else {
        std::memcpy(cur_, p, n);
        cur_ += n;
      }
      p += n;
    }
    *cur_++ = '"';
  }
};

}  // namespace

// The writer lives inside write_json_into, so out already has its final length when it is
// returned.
std::string write_json(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  write_json_into(out, value, options);
  return out;
}

// Appends to out and keeps what it held. If a string in the value is not valid UTF-8, the
// exception leaves the part written so far behind.
void write_json_into(std::string& out, const Json& value, const JsonWriteOptions& options) {
  Writer writer(out, options);
  writer.value(value, 0);
  if (options.final_newline) writer.final_newline();
}

namespace {
// With sorted keys, objects that differ only in the order of their members give the same text.
JsonWriteOptions store_options() {
  JsonWriteOptions options;
  options.sort_keys = true;
  options.indent = 2;
  options.key_separator = ": ";
  options.final_newline = true;
  return options;
}
}  // namespace

const JsonWriteOptions& store_form_options() {
  // Built at the first call, which the language makes safe for threads, and kept to the end of the
  // program, so callers may hold the reference.
  static const JsonWriteOptions options = store_options();
  return options;
}

// Members keep the order they have in the object. Nothing else is changed from the defaults,
// whereas answer_text also sets an indent.
const JsonWriteOptions& answer_form_options() {
  static const JsonWriteOptions options = [] {
    JsonWriteOptions o;
    o.sort_keys = false;
    return o;
  }();
  return options;
}

// Writes the value as if it stood level steps deep in a larger text: with an indent of 2 and level
// 1, members start after four blanks and the closing bracket after two. The first line gets no
// indent and final_newline is not looked at, so both are up to the caller.
void write_json_at(std::string& out, const Json& value, const JsonWriteOptions& options, int level) {
  Writer writer(out, options);
  writer.value(value, level);
}

std::string store_text(const Json& value) { return write_json(value, store_options()); }

void store_text_into(std::string& out, const Json& value) { write_json_into(out, value, store_options()); }

void store_text_into(std::string& out, const Json& value, const TextSink& sink, std::size_t piece_bytes) {
  write_json_into(out, value, store_options(), sink, piece_bytes);
}

// The sink does not get the whole text: the last piece is still in out after the call, behind what
// out held before, and the caller has to take it from there.
void write_json_into(std::string& out, const Json& value, const JsonWriteOptions& options, const TextSink& sink,
                     std::size_t piece_bytes) {
  Writer writer(out, options, &sink, piece_bytes);
  writer.value(value, 0);
  if (options.final_newline) writer.final_newline();
}

// Sorting makes the text independent of member order; ensure_ascii chooses between escaping
// non-ASCII characters and copying them.
std::string canonical_text(const Json& value, bool ensure_ascii) {
  JsonWriteOptions options;
  options.sort_keys = true;
  options.ensure_ascii = ensure_ascii;
  return write_json(value, options);
}

namespace {

// The quoted form of text inside a list or map: single quotes unless the
// text holds a single quote and no double quote; backslash, the quote and
// control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // it's is put in double quotes and needs no escape; a text with both kinds gets single quotes,
  // and the single quotes inside it are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (const char ch : text) {
    // Needed for the range test below: as a signed char, a byte of a non-ASCII character would be
    // negative and pass for a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // Two hex digits for one byte: 0x1B gives \x1b.
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
}

// nested is false only for the outermost value, so a text by itself comes out bare while one
// inside a list or map is quoted: "a" gives a, and ["a"] gives ['a'].
void append_value_text(std::string& out, const Json& value, bool nested) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "None";
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "True" : "False";
      return;
    case bj::kind::int64:
      out += std::to_string(value.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(value.get_uint64());
      return;
    case bj::kind::double_: {
      const double d = value.get_double();
      // Spelled out here because append_double would write the words of the JSON form, NaN and
      // Infinity. Finite numbers look the same in both forms.
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        append_double(out, d);
      }
      return;
    }
    case bj::kind::string: {
      const auto& text = value.get_string();
      if (nested) {
        append_quoted(out, {text.data(), text.size()});
      } else {
        out.append(text.data(), text.size());
      }
      return;
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_value_text(out, item, true);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted at every depth, also in the outermost map.
        append_quoted(out, {member.key().data(), member.key().size()});
        out += ": ";
        append_value_text(out, member.value(), true);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string value_text(const Json& value) {
  std::string out;
  append_value_text(out, value, false);
  return out;
}

std::string answer_text(const Json& value) {
  JsonWriteOptions options;
  options.sort_keys = false;
  options.indent = 2;
  options.key_separator = ": ";
  return write_json(value, options);
}

std::optional<Json> parse_json(std::string_view bytes, std::string* error) {
  // An empty storage_ptr stands for Boost's default memory resource.
  return parse_json(bytes, error, bj::storage_ptr());
}

// error is set only when nothing is returned. After a failure the reasons are tried in order:
// invalid UTF-8, then a number that our own parser can read, then Boost's message.
std::optional<Json> parse_json(std::string_view bytes, std::string* error, bj::storage_ptr storage) {
  if (has_bom(bytes)) {
    set_error(error, BOM_REASON);
    return std::nullopt;
  }
  // Boost.JSON checks every byte of every string as strict UTF-8 (no
  // overlong forms, no surrogates, nothing above U+10FFFF), and the grammar
  // allows nothing but ASCII outside strings.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  // temp is declared before the parser so that it outlives the value stack that works in it.
  bj::basic_parser<StrictHandler> parser(strict_options(), bj::storage_ptr(), temp, sizeof temp);
  // Must come before any text is parsed: it makes the finished value and all it holds use the
  // caller's storage.
  parser.handler().st.reset(storage);
  bj::error_code ec;
  // The false says that no more text will follow, so an unfinished value is an error and not a
  // wait for more.
  const std::size_t consumed = parser.write_some(false, bytes.data(), bytes.size(), ec);
  // The parser stops without an error once the document is complete, so text left over has to be
  // turned into an error here.
  if (!ec && consumed < bytes.size()) {
    ec = bj::error::extra_data;
  }
  if (!ec) return parser.handler().st.release();

  // Looks at the whole text, so bad bytes after the point where the parser stopped are also
  // reported as the reason. NumberWordParser depends on this check, as it makes none of its own.
  if (!valid_utf8(bytes)) {
    set_error(error, UTF8_REASON);
    return std::nullopt;
  }
  // Boost.JSON stopped at a number word, or at an exponent beyond its range
  // (which our reader takes as every other number too large or too small
  // for a double: an infinity or zero): read the text with our own parser,
  // so that a number reads the same whatever else the text holds.
  const bool number_word = starts_with(bytes, consumed, "NaN") || starts_with(bytes, consumed, "Infinity") ||
                           starts_with(bytes, consumed, "-Infinity");
  if (number_word || ec == bj::error::exponent_overflow) {
    auto value = NumberWordParser(bytes).parse(error);
    // The fallback reader builds with the default storage: the value is
    // copied into the caller's (a rare text, so the copy does not matter).
    if (value && storage.get() != value->storage().get()) return Json(*value, storage);
    return value;
  }
  // Tested here and not left to set_error, so that the message is not built when nobody wants it.
  if (error) *error = json_reason(ec.message(), consumed);
  return std::nullopt;
}

Json parse_json_or_throw(std::string_view bytes) {
  std::string error;
  auto value = parse_json(bytes, &error);
  if (!value) throw InvalidValueError(error);
  // Moved out of the optional, which saves a deep copy of the value.
  return std::move(*value);
}

// The pointer leads into object and holds only as long as that object is neither changed nor
// destroyed.
const Json* find_member(const JsonObject& object, std::string_view key) {
  return object.if_contains(bj::string_view(key.data(), key.size()));
}

const JsonArray& find_list_or_empty(const JsonObject& object, std::string_view key) {
  // Static so that a reference can be returned when there is no list. A missing key and a member
  // of another kind look the same to the caller.
  static const JsonArray empty;
  const Json* member = find_member(object, key);
  return member && member->is_array() ? member->get_array() : empty;
}

std::optional<std::string_view> find_string(const JsonObject& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  const auto& s = member->get_string();
  // A view into the object's own string, so it must not be used after that member is changed or
  // destroyed.
  return std::string_view(s.data(), s.size());
}

bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }

// Gives the number of bytes up to the first malformed or cut-off sequence, and so never splits a
// character. "a" followed by E2 82 gives 1, because the third byte of the sequence is lacking; a
// wholly valid text gives its full size.
std::size_t valid_utf8_prefix(std::string_view text) {
  const auto begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = begin + text.size();
  auto p = begin;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t code;
    const std::size_t n = utf8_sequence(p, end, code);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

}  // namespace marrowkit::core
