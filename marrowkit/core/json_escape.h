#pragma once
// The \uXXXX escape of a JSON string, shared by the program's two JSON
// readers (the store reader's fallback for number words in json_io.cpp and
// the request body reader in request_json.cpp). A high surrogate must be
// followed at once by an escaped low surrogate, the pair naming one code
// point above the BMP; a lone half of either kind is refused. Each reader
// turns a refusal into its own sentence and offset. Pure.
//
//   // text = R"("\ud83d\ude00")", pos just past the first "\u"
//   UnicodeEscape escape = read_unicode_escape(text, 3);
//   if (escape.problem == UnicodeEscapeProblem::none) append_utf8(out, escape.code);

#include <cstddef>
#include <string_view>

namespace marrowkit::core {

enum class UnicodeEscapeProblem {
  none,
  cut_short,       // fewer than four characters left for the digits
  not_hex,         // a character of the four is not a hex digit
  lone_high_half,  // a high surrogate not followed by "\u"
  not_a_low_half,  // a high surrogate followed by an escape that is not a low one
  lone_low_half,   // a low surrogate with no high one before it
};

struct UnicodeEscape {
  UnicodeEscapeProblem problem = UnicodeEscapeProblem::none;
  char32_t code = 0;  // the code point read (when problem is none)
  // Just past the last digit read. For cut_short and not_hex: where the four
  // digits that could not be read start; `bad_digit` is then (for not_hex)
  // the position of the first character that is not a hex digit.
  std::size_t end = 0;
  std::size_t bad_digit = 0;
};

// The escape whose four hex digits start at `digits` in `text` (just after
// its "\u"), with the low half of a surrogate pair when the first names a
// high half.
UnicodeEscape read_unicode_escape(std::string_view text, std::size_t digits);

}  // namespace marrowkit::core
