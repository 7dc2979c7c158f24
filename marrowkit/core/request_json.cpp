/*
 * Reads the JSON text of a request into a BodyValue tree and converts such a tree to the program's
 * Json. parse_request_json first refuses a byte-order mark and bad UTF-8, then runs a Reader, a
 * recursive descent parser with a single cursor that moves forward through the text. Numbers stay
 * source text until number() or to_json() converts them. On a failure the levels return false one
 * after another, the first error text is kept, and for a repeated key they add their step to its
 * location on the way out.
 */
#include "marrowkit/core/request_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "marrowkit/core/json_escape.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

// Bounds the recursion of read_value, and with it the call stack. A value inside 512 containers is
// still read; one inside 513 is refused.
constexpr int kMaxDepth = 512;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool read_document(BodyValue& out) {
    skip_space();
    if (!read_value(out, 0)) return false;
    skip_space();
    if (pos_ != text_.size()) return fail("unexpected text after the JSON value");
    return true;
  }

  const std::string& error() const { return error_; }
  std::optional<RepeatedKey>& repeated() { return repeated_; }

 private:
  // Keeps the first message, so the offset names the spot where reading stopped. Returning false
  // lets a caller fail and leave in one statement.
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Moves the cursor only on a match. What follows is left to the caller: in "truex" the word is
  // accepted and the x then fails as unexpected text.
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  // Looks at one character to choose the reader, and expects the caller to have skipped the space
  // before it. The out value must be fresh, since arrays and objects append to it.
  bool read_value(BodyValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (pos_ >= text_.size()) return fail("unexpected end of the text");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return read_object(out, depth);
      case '[':
        return read_array(out, depth);
      case '"':
        out.kind = BodyValue::Kind::string;
        return read_string(out.text);
      case 't':
        if (!word("true")) return fail("invalid literal");
        out.kind = BodyValue::Kind::boolean;
        out.boolean = true;
        return true;
      case 'f':
        if (!word("false")) return fail("invalid literal");
        out.kind = BodyValue::Kind::boolean;
        out.boolean = false;
        return true;
      case 'n':
        if (!word("null")) return fail("invalid literal");
        out.kind = BodyValue::Kind::null;
        return true;
      case 'N':
        if (!word("NaN")) return fail("invalid literal");
        out.kind = BodyValue::Kind::number;
        out.text = "NaN";
        return true;
      case 'I':
        if (!word("Infinity")) return fail("invalid literal");
        out.kind = BodyValue::Kind::number;
        out.text = "Infinity";
        return true;
      default:
        // A minus can start either this word or a number, so the word is tried first.
        if (c == '-' && text_.substr(pos_, 9) == "-Infinity") {
          pos_ += 9;
          out.kind = BodyValue::Kind::number;
          out.text = "-Infinity";
          return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail("unexpected character");
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool read_number(BodyValue& out) {
    std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for "012" the number read is "0", and the caller then fails on
    // the 1.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    out.kind = BodyValue::Kind::number;
    // The spelling is kept, so 1.10 stays "1.10" and 9007199254740993 loses no digit.
    out.text.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        // Without the cast, a platform with signed char would see the bytes of non-ASCII
        // characters as negative and take them for control characters.
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= text_.size()) return fail("unterminated string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      ++pos_;
      if (pos_ >= text_.size()) return fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const UnicodeEscape escape = read_unicode_escape(text_, pos_);
          // Set before the fail calls below, which report the cursor as the offset; for a bad hex
          // digit that is one past the digit.
          pos_ = escape.problem == UnicodeEscapeProblem::not_hex ? escape.bad_digit + 1 : escape.end;
          switch (escape.problem) {
            case UnicodeEscapeProblem::none: break;
            case UnicodeEscapeProblem::cut_short:
            case UnicodeEscapeProblem::not_hex: return fail("invalid escape");
            case UnicodeEscapeProblem::lone_high_half:
            case UnicodeEscapeProblem::not_a_low_half:
            case UnicodeEscapeProblem::lone_low_half: return fail("lone surrogate");
          }
          core::append_utf8(out, escape.code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool read_array(BodyValue& out, int depth) {
    ++pos_;
    out.kind = BodyValue::Kind::array;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      out.items.emplace_back();
      // After a comma a value must follow, so "[1,]" fails here on the bracket.
      if (!read_value(out.items.back(), depth + 1)) {
        // Steps are put in front because the innermost level returns first: for
        // {"a":[{"k":1,"k":2}]} the location grows from empty to [0] and then to ["a", 0].
        if (repeated_) repeated_->location.insert(repeated_->location.begin(), out.items.size() - 1);
        return false;
      }
      skip_space();
      if (pos_ >= text_.size()) return fail("unterminated array");
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return fail("expected , or ]");
    }
  }

  bool read_object(BodyValue& out, int depth) {
    ++pos_;
    out.kind = BodyValue::Kind::object;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::unordered_map<std::string, std::size_t> index;
    while (true) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a key");
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected :");
      ++pos_;
      skip_space();
      BodyValue value;
      if (!read_value(value, depth + 1)) {
        if (repeated_) repeated_->location.insert(repeated_->location.begin(), key);
        return false;
      }
      // A repeated key refuses the text; past a few members the look-up goes
      // through an index.
      std::size_t found = out.members.size();
      if (out.members.size() <= 16) {
        for (std::size_t i = 0; i < out.members.size(); ++i) {
          if (out.members[i].first == key) {
            found = i;
            break;
          }
        }
      } else {
        // Built once, when the object already holds 17 members; afterwards the emplace below keeps
        // it up to date.
        if (index.empty()) {
          for (std::size_t i = 0; i < out.members.size(); ++i) index.emplace(out.members[i].first, i);
        }
        if (auto it = index.find(key); it != index.end()) found = it->second;
      }
      // A position equal to the member count means the key is new. The check runs after the value
      // has been read, so a syntax error inside the second value is reported instead of the
      // repeat.
      if (found < out.members.size()) {
        repeated_ = RepeatedKey{{}, std::move(key)};
        return fail("repeated key");
      }
      // Must come before the next line, which moves the key away; the current member count is the
      // position the new member will take.
      if (!index.empty()) index.emplace(key, out.members.size());
      out.members.emplace_back(std::move(key), std::move(value));
      skip_space();
      if (pos_ >= text_.size()) return fail("unterminated object");
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return fail("expected , or }");
    }
  }

  // A view, not a copy: the caller's bytes must outlive the reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::optional<RepeatedKey> repeated_;
};

}  // namespace

// A numeral too large for a double counts too: 1e400 converts to infinity in number() and is
// reported here.
bool BodyValue::non_finite() const {
  if (kind != Kind::number) return false;
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return true;
  return !std::isfinite(number());
}

// Meant for numbers; text that from_chars cannot read leaves the initial 0.
double BodyValue::number() const {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value unchanged when the result does not fit, so without this branch 1e400
  // would read as 0.
  if (result.ec == std::errc::result_out_of_range) {
    // Too large: an infinity of its sign; too small: zero.
    bool negative = !text.empty() && text.front() == '-';
    std::size_t e = text.find_first_of("eE");
    bool tiny = e != std::string::npos && text.find('-', e) != std::string::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return value;
}

std::optional<BodyValue> parse_request_json(std::string_view bytes, std::string* error,
                                            std::optional<RepeatedKey>* repeated) {
  // The mark is itself valid UTF-8, so the check below would let it through.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    if (error) *error = "byte-order mark";
    return std::nullopt;
  }
  if (!is_valid_utf8(bytes)) {
    if (error) *error = "not UTF-8";
    return std::nullopt;
  }
  Reader reader(bytes);
  BodyValue value;
  if (!reader.read_document(value)) {
    if (error) *error = reader.error();
    // Assigned on any reader failure, and empty unless a key was repeated. The two earlier
    // refusals leave the caller's object untouched.
    if (repeated) *repeated = std::move(reader.repeated());
    return std::nullopt;
  }
  return value;
}

Json to_json(const BodyValue& value) {
  switch (value.kind) {
    case BodyValue::Kind::null:
      return nullptr;
    case BodyValue::Kind::boolean:
      return value.boolean;
    case BodyValue::Kind::string:
      return Json(value.text);
    case BodyValue::Kind::number: {
      const std::string& t = value.text;
      // Integers are told by their spelling: 5 becomes an int64, 5.0 and 5e0 a double.
      // 9223372036854775808 is one past int64 and fits uint64; 18446744073709551616 fits neither
      // and falls through to the double.
      if (t.find_first_of(".eE") == std::string::npos && !value.non_finite()) {
        std::int64_t i = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), i);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return i;
        std::uint64_t u = 0;
        r = std::from_chars(t.data(), t.data() + t.size(), u);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return u;
      }
      return value.number();
    }
    case BodyValue::Kind::array: {
      JsonArray array;
      array.reserve(value.items.size());
      for (const auto& item : value.items) array.push_back(to_json(item));
      return array;
    }
    case BodyValue::Kind::object: {
      JsonObject object;
      object.reserve(value.members.size());
      for (const auto& [key, member] : value.members) object[key] = to_json(member);
      return object;
    }
  }
  return nullptr;
}

}  // namespace marrowkit::core
