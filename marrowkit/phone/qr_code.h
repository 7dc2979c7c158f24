#pragma once
// QR symbols for the pairing screen, drawn without any imaging or barcode
// library: a text becomes the module matrix of a Model 2 symbol in byte mode
// at error-correction level M, versions 1 to 10, with the mask of lowest
// penalty (the lower mask number on a tie). No quiet zone: the front end
// adds it when it draws the rows.
//
// Pure functions, no state: any thread may call them at once.
//
// Usage
//   Matrix symbol = encode(pairing_text);
//   std::vector<std::string> modules = rows(symbol);  // "0"/"1" per module, top row first

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marrowkit::phone {

inline constexpr int MAX_VERSION = 10;
// Level M, versions 1 to 10 (index 0 unused): error-correction codewords per
// block and the number of blocks.
inline constexpr int ECC_M[MAX_VERSION + 1] = {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26};
inline constexpr int BLOCKS_M[MAX_VERSION + 1] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5};
// The two-bit level indicator of M in the format information.
inline constexpr int FORMAT_LEVEL_M = 0;

// A square grid, indexed by row then column; true is dark.
struct Matrix {
  int version = 1;
  int mask = 0;  // the mask pattern reference drawn into the format information
  int side = 21;
  std::vector<std::uint8_t> cells;  // side × side, row-major

  bool at(int row, int column) const { return cells[static_cast<std::size_t>(row) * side + column] != 0; }
};

// The finished symbol; InvalidValueError QR_TOO_LONG_MESSAGE when the
// text's UTF-8 bytes do not fit version 10 (213 bytes).
Matrix encode(std::string_view text);
// One string per row, top to bottom, "1" dark and "0" light.
std::vector<std::string> rows(const Matrix& matrix);

// Bytes that fit the version at level M in byte mode.
int byte_capacity(int version);
// The symbol for the text with one given mask (0 to 7), and the penalty
// score of a finished symbol: what the mask choice compares.
Matrix encode_with_mask(std::string_view text, int mask);
long penalty_score(const Matrix& matrix);

}  // namespace marrowkit::phone
