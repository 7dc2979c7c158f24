#pragma once
// Small text helpers shared by every component: trimming, ASCII case,
// counting characters and filling a sentence's placeholder. White space is
// this ASCII set: blank, \t \n \v \f
// \r and the separators \x1c-\x1f.

#include <cstddef>
#include <string>
#include <string_view>

namespace marrowkit::core {

bool is_ascii_space(char c);
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t code_points(std::string_view text);
// Appends the UTF-8 bytes of one code point (the caller checks its range).
void append_utf8(std::string& out, char32_t code);
// `text` with the first occurrence of `placeholder` replaced by `value`
// (unchanged when the placeholder is not in it).
std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace marrowkit::core
