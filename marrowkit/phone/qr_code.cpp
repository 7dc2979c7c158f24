/*
 * Turns a text into a finished QR module matrix. placed_symbol picks the smallest version that
 * fits, draws the function patterns, and then fills the free modules with interleaved data and
 * error-correction codewords. encode makes eight masked copies of that one placed symbol, scores
 * each and keeps the best. The function patterns have to be drawn before the codewords, because
 * both placement and masking skip the modules marked as function. The only shared data are
 * constant tables.
 */
#include "marrowkit/phone/qr_code.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "marrowkit/core/errors.h"
#include "marrowkit/phone/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

// Alignment-pattern centres per version (both coordinates take these values).
const std::vector<int>& alignment_centres(int version) {
  // Version 1 has an empty list because it carries no alignment pattern. From version 2 on the
  // last centre equals side - 7, for example 25 - 7 = 18 in version 2.
  static const std::vector<int> table[MAX_VERSION + 1] = {
      {}, {}, {6, 18}, {6, 22}, {6, 26}, {6, 30}, {6, 34}, {6, 22, 38}, {6, 24, 42}, {6, 26, 46}, {6, 28, 50}};
  return table[version];
}

// Modules left for codewords once the function patterns, format and
// version areas are taken.
int raw_data_modules(int version) {
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    // The number of centres per axis, which must agree with the list lengths in alignment_centres.
    // Version 7 gives 3, so 1744 - 140 - 36 = 1568 modules, or 196 codewords.
    const int count = version / 7 + 2;
    result -= (25 * count - 10) * count - 55;
    if (version >= 7) result -= 36;
  }
  return result;
}

// The division drops modules that do not fill a codeword: version 2 has 359 free modules, so 44
// codewords and 7 modules left over.
int total_codewords(int version) { return raw_data_modules(version) / 8; }
int data_codewords(int version) { return total_codewords(version) - ECC_M[version] * BLOCKS_M[version]; }

// GF(256) with the field polynomial 0x11D.
std::uint8_t gf_multiply(std::uint8_t x, std::uint8_t y) {
  // Works through y from its highest bit, doubling z each time. The XOR with 0x11D clears bit 8
  // whenever doubling sets it, so z stays below 256: 0x80 times 2 becomes 0x100 ^ 0x11D = 0x1D.
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<std::uint8_t>(z);
}

// Coefficients of the generator with roots α^0..α^(degree−1), highest
// power first, the leading 1 left out.
std::vector<std::uint8_t> rs_divisor(int degree) {
  // Starts as the constant polynomial 1 and is multiplied by (x - root) in each pass; subtraction
  // is XOR in this field. For degree 2 it goes from {0, 1} to {1, 1} to {3, 2}, meaning x² + 3x +
  // 2. The degree must be at least 1, since back() needs an element.
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
  result.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (std::size_t j = 0; j < result.size(); ++j) {
      result[j] = gf_multiply(result[j], root);
      // The right-hand neighbour must still hold its value from the previous pass, so j has to run
      // upwards.
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = gf_multiply(root, 0x02);
  }
  return result;
}

std::vector<std::uint8_t> rs_remainder(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& divisor) {
  std::vector<std::uint8_t> result(divisor.size(), 0);
  for (std::uint8_t b : data) {
    // One step of polynomial long division. The factor cancels the leading term, which is why the
    // front byte can be dropped and the divisor can leave out its leading 1.
    const std::uint8_t factor = b ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= gf_multiply(divisor[i], factor);
  }
  return result;
}

// A symbol under construction, as two row-major grids of side × side. dark holds the colours, and
// function marks the modules that neither codewords nor masks may touch.
struct Builder {
  int version;
  int side;
  std::vector<std::uint8_t> dark;
  std::vector<std::uint8_t> function;

  explicit Builder(int v)
      : version(v), side(4 * v + 17),
        dark(static_cast<std::size_t>(side) * side, 0), function(static_cast<std::size_t>(side) * side, 0) {}

  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * side + x; }
  // x is the column, y the row.
  void set_function(int x, int y, bool is_dark) {
    dark[index(x, y)] = is_dark ? 1 : 0;
    function[index(x, y)] = 1;
  }

  void draw_finder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        // Rings by distance from the centre: 0, 1 and 3 are dark, 2 is light, and 4 is the light
        // separator. The separator reaches past the symbol's edge at the corners, hence the bounds
        // test.
        const int distance = std::max(std::abs(dx), std::abs(dy));
        const int x = cx + dx, y = cy + dy;
        if (x >= 0 && x < side && y >= 0 && y < side) set_function(x, y, distance != 2 && distance != 4);
      }
    }
  }

  void draw_alignment(int cx, int cy) {
    // No bounds test is needed, as the centres lie at least 6 modules from every edge. Where a
    // pattern crosses a timing line the colours agree, because all the centres are even.
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) set_function(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }

  void draw_format(int mask) {
    const int data = (FORMAT_LEVEL_M << 3) | mask;
    int remainder = data;
    // Computes the ten check bits by dividing the five data bits by 0x537. For mask 0 both data
    // and remainder are 0, and the final XOR alone gives the word 0x5412.
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    const int bits = ((data << 10) | remainder) ^ 0x5412;
    const auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    // Beside the top-left finder.
    for (int i = 0; i <= 5; ++i) set_function(8, i, bit(i));
    // Row 6 and column 6 belong to the timing patterns, so bits 6 to 8 are set one by one to step
    // over them.
    set_function(8, 7, bit(6));
    set_function(8, 8, bit(7));
    set_function(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) set_function(14 - i, 8, bit(i));
    // Under the top-right and beside the bottom-left finder.
    for (int i = 0; i < 8; ++i) set_function(side - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) set_function(8, side - 15 + i, bit(i));
    set_function(8, side - 8, true);  // the dark module
  }

  void draw_version() {
    if (version < 7) return;
    int remainder = version;
    // Twelve check bits follow the six version bits; version 7 gives 0x07C94.
    for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
    const long bits = (static_cast<long>(version) << 12) | remainder;
    for (int i = 0; i < 18; ++i) {
      const bool is_dark = ((bits >> i) & 1) != 0;
      // The two copies are transposed 3 × 6 blocks next to the top-right and bottom-left finders,
      // so swapping a and b draws the second.
      const int a = side - 11 + i % 3, b = i / 3;
      set_function(a, b, is_dark);
      set_function(b, a, is_dark);
    }
  }

  void draw_function_patterns() {
    // The timing lines run the full side and the finders then overwrite their ends. In the other
    // order the lines would cut light gaps into the finders.
    for (int i = 0; i < side; ++i) {
      set_function(6, i, i % 2 == 0);
      set_function(i, 6, i % 2 == 0);
    }
    draw_finder(3, 3);
    draw_finder(side - 4, 3);
    draw_finder(3, side - 4);
    const std::vector<int>& centres = alignment_centres(version);
    const std::size_t count = centres.size();
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < count; ++j) {
        // These three corners would land on finders. Version 1 has no centres, so the loops do not
        // run and count - 1 is never evaluated.
        const bool overlaps_finder =
            (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
        if (!overlaps_finder) draw_alignment(centres[i], centres[j]);
      }
    }
    // Mask 0 is a placeholder here: the call reserves the format modules so that place skips them,
    // and masked later writes the real mask over it.
    draw_format(0);
    draw_version();
  }

  void place(const std::vector<std::uint8_t>& codewords) {
    std::size_t bit = 0;
    const std::size_t total_bits = codewords.size() * 8;
    for (int right = side - 1; right >= 1; right -= 2) {
      // Column 6 is the vertical timing line, so the column pairs shift left by one from there: 8
      // and 7, then 5 and 4, 3 and 2, 1 and 0.
      if (right == 6) right = 5;
      // side - 1 is a multiple of 4, so the rightmost pair runs upward and the direction
      // alternates after that, also across the skipped column: 8 goes up, 5 goes down.
      const bool upward = ((right + 1) & 2) == 0;
      for (int step = 0; step < side; ++step) {
        const int y = upward ? side - 1 - step : step;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          if (function[index(x, y)]) continue;
          // Left-over modules stay light here, but they are not function modules, so a mask can
          // still flip them.
          if (bit < total_bits) {
            dark[index(x, y)] = (codewords[bit >> 3] >> (7 - (bit & 7))) & 1;
            ++bit;
          }
        }
      }
    }
  }
};

bool mask_condition(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    // Both remainders must be 0, so this holds exactly when x * y is a multiple of 6.
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

int choose_version(std::size_t length) {
  for (int version = 1; version <= MAX_VERSION; ++version) {
    // The length field grows to 16 bits at version 10. There 213 bytes need 4 + 16 + 1704 = 1724
    // of 1728 bits. data_bytes and byte_capacity must use the same widths.
    const std::size_t count_bits = version <= 9 ? 8 : 16;
    if (4 + count_bits + 8 * length <= static_cast<std::size_t>(8 * data_codewords(version))) return version;
  }
  throw InvalidValueError(std::string(QR_TOO_LONG_MESSAGE));
}

std::vector<std::uint8_t> data_bytes(std::string_view text, int version) {
  // The text must fit the given version, or the unsigned subtraction for the terminator below
  // would wrap.
  const std::size_t capacity_bits = static_cast<std::size_t>(8 * data_codewords(version));
  std::vector<bool> bits;
  const auto append = [&](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  append(0x4, 4);
  append(static_cast<unsigned>(text.size()), version <= 9 ? 8 : 16);
  for (unsigned char c : text) append(c, 8);
  // The header takes 12 or 20 bits and the capacity is a multiple of 8, so a text that fits leaves
  // at least 4 bits. The terminator is therefore complete and ends on a byte boundary.
  append(0, static_cast<int>(std::min<std::size_t>(4, capacity_bits - bits.size())));
  append(0, static_cast<int>((8 - bits.size() % 8) % 8));
  std::vector<std::uint8_t> result;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>((byte << 1) | (bits[i + j] ? 1 : 0));
    result.push_back(byte);
  }
  // The XOR switches the pad between 0xEC and 0x11. An empty text in version 1 gives 0x40, 0x00
  // and then 14 pad bytes.
  for (std::uint8_t pad = 0xEC; result.size() < capacity_bits / 8; pad ^= 0xEC ^ 0x11) result.push_back(pad);
  return result;
}

std::vector<std::uint8_t> with_error_correction(const std::vector<std::uint8_t>& data, int version) {
  const int blocks = BLOCKS_M[version];
  const int ecc = ECC_M[version];
  const int total = total_codewords(version);
  // Blocks differ by at most one data byte, with the shorter ones first. Version 8 has 242
  // codewords in 4 blocks: two with 38 data bytes and two with 39, each followed by 22
  // error-correction bytes.
  const int short_blocks = blocks - total % blocks;
  const int short_length = total / blocks;
  const std::vector<std::uint8_t> divisor = rs_divisor(ecc);
  std::vector<std::vector<std::uint8_t>> data_parts, ecc_parts;
  std::size_t next = 0;
  for (int i = 0; i < blocks; ++i) {
    const std::size_t length = static_cast<std::size_t>(short_length - ecc + (i < short_blocks ? 0 : 1));
    std::vector<std::uint8_t> part(data.begin() + static_cast<std::ptrdiff_t>(next),
                                   data.begin() + static_cast<std::ptrdiff_t>(next + length));
    next += length;
    ecc_parts.push_back(rs_remainder(part, divisor));
    data_parts.push_back(std::move(part));
  }
  std::vector<std::uint8_t> result;
  // The last block is always among the longest. Interleaving takes byte i of each block in turn,
  // and short blocks are passed over in the final round.
  const std::size_t longest = data_parts.back().size();
  for (std::size_t i = 0; i < longest; ++i)
    for (const auto& part : data_parts)
      if (i < part.size()) result.push_back(part[i]);
  for (std::size_t i = 0; i < static_cast<std::size_t>(ecc); ++i)
    for (const auto& part : ecc_parts) result.push_back(part[i]);
  return result;
}

Builder placed_symbol(std::string_view text) {
  const int version = choose_version(text.size());
  Builder builder(version);
  builder.draw_function_patterns();
  builder.place(with_error_correction(data_bytes(text, version), version));
  return builder;
}

Matrix masked(const Builder& placed, int mask) {
  // The mask is an XOR on a copy, so each candidate starts from the same unmasked symbol.
  Builder copy = placed;
  for (int y = 0; y < copy.side; ++y)
    for (int x = 0; x < copy.side; ++x)
      if (!copy.function[copy.index(x, y)] && mask_condition(mask, x, y)) copy.dark[copy.index(x, y)] ^= 1;
  copy.draw_format(mask);
  // Builder stores y * side + x, which is the row-major order that Matrix::at reads, so the cells
  // move over without a transpose.
  return Matrix{copy.version, mask, copy.side, std::move(copy.dark)};
}

// Finder-like runs: history[0] is the newest run.
struct RunHistory {
  int side;
  std::array<int, 7> runs{};

  void add(int length) {
    // A zero newest run means that nothing has been added yet, as only the first run can be empty.
    // A line that starts dark adds a light run of 0 first, which becomes side.
    if (runs[0] == 0) length += side;  // the light border before the first module
    for (std::size_t i = runs.size() - 1; i > 0; --i) runs[i] = runs[i - 1];
    runs[0] = length;
  }
  int count() const {
    // Looks for dark, light, dark, light, dark in the ratio 1:1:3:1:1, with light runs around it.
    // One side must be at least 4n wide and the other at least n; if both reach 4n, the pattern
    // counts twice.
    const int n = runs[1];
    const bool core = n > 0 && runs[2] == n && runs[3] == n * 3 && runs[4] == n && runs[5] == n;
    return (core && runs[0] >= n * 4 && runs[6] >= n ? 1 : 0) + (core && runs[6] >= n * 4 && runs[0] >= n ? 1 : 0);
  }
  int finish(bool run_dark, int run_length) {
    // A line that ends dark needs its last run closed before the border can be added as a separate
    // light run.
    if (run_dark) {
      add(run_length);
      run_length = 0;
    }
    add(run_length + side);  // the light border after the last module
    return count();
  }
};

long line_penalty(const Matrix& m, bool by_rows) {
  long result = 0;
  for (int a = 0; a < m.side; ++a) {
    bool run_dark = false;
    int run_length = 0;
    RunHistory history{m.side};
    for (int b = 0; b < m.side; ++b) {
      const bool cell = by_rows ? m.at(a, b) : m.at(b, a);
      if (cell == run_dark) {
        ++run_length;
        // A run of 5 scores 3 and each further module 1, so a run of 7 scores 5.
        if (run_length == 5) result += 3;
        else if (run_length > 5) result += 1;
      } else {
        history.add(run_length);
        // Only a light run that has just closed can be the margin after a finder-like core, so the
        // check waits for one.
        if (!run_dark) result += history.count() * 40;
        run_dark = cell;
        run_length = 1;
      }
    }
    result += history.finish(run_dark, run_length) * 40;
  }
  return result;
}

}  // namespace

int byte_capacity(int version) {
  const int count_bits = version <= 9 ? 8 : 16;
  return (8 * data_codewords(version) - 4 - count_bits) / 8;
}

long penalty_score(const Matrix& m) {
  long result = line_penalty(m, true) + line_penalty(m, false);
  for (int y = 0; y + 1 < m.side; ++y) {
    for (int x = 0; x + 1 < m.side; ++x) {
      const bool c = m.at(y, x);
      // Blocks overlap, so a 3 × 3 area of one colour counts four times.
      if (c == m.at(y, x + 1) && c == m.at(y + 1, x) && c == m.at(y + 1, x + 1)) result += 3;
    }
  }
  long dark = 0;
  for (std::uint8_t cell : m.cells) dark += cell;
  const long total = static_cast<long>(m.side) * m.side;
  // Counts the started 5% steps between the dark share and one half, less one. With 250 dark of
  // 441 modules the difference is 590, which rounds up to 2 and gives k = 1. An odd side makes
  // total odd, so the difference is never 0 and k never drops to -1.
  const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
  return result + k * 10;
}

Matrix encode_with_mask(std::string_view text, int mask) { return masked(placed_symbol(text), mask); }

Matrix encode(std::string_view text) {
  const Builder placed = placed_symbol(text);
  Matrix best;
  long best_score = 0;
  for (int mask = 0; mask < 8; ++mask) {
    Matrix candidate = masked(placed, mask);
    const long score = penalty_score(candidate);
    // Mask 0 is taken without a comparison because best_score holds no score yet.
    if (mask == 0 || score < best_score) {
      best = std::move(candidate);
      best_score = score;
    }
  }
  return best;
}

std::vector<std::string> rows(const Matrix& matrix) {
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(matrix.side));
  for (int row = 0; row < matrix.side; ++row) {
    std::string line(static_cast<std::size_t>(matrix.side), '0');
    for (int column = 0; column < matrix.side; ++column)
      if (matrix.at(row, column)) line[static_cast<std::size_t>(column)] = '1';
    result.push_back(std::move(line));
  }
  return result;
}

}  // namespace marrowkit::phone
