#pragma once
// CSV text of the program's exports: comma-separated UTF-8, one line per
// row ended by a line feed, double quotes only around a cell that holds a
// comma, a double quote or a line break (inner quotes doubled).

#include <string>
#include <string_view>
#include <vector>

namespace marrowkit::core {

std::string csv_cell(std::string_view value);
// The cells joined by commas, with `line_end` ("\n" unless told otherwise).
std::string csv_line(const std::vector<std::string>& cells, std::string_view line_end = "\n");

}  // namespace marrowkit::core

namespace marrowkit { using namespace core; }
