/*
 * Tests the QR encoder through its public functions. The cases compare it with fixed capacities,
 * decode its symbols with a separate reader, rebuild the format and version words from single
 * modules, and check penalty scores counted by hand. text_of supplies repeatable texts of an exact
 * byte length, which lets a case aim at a chosen version.
 */
#include "marrowkit/phone/qr_code.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/phone/messages.h"
#include "tests/support/independent_readers.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

std::string text_of(std::size_t bytes) {
  static const std::string alphabet = "Quillmarrow pairs 0123456789 -_:/?&=.~ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text;
  // The alphabet has 64 ASCII characters and 7 shares no factor with 64, so the walk uses each one
  // before it repeats, and one character is one byte.
  for (std::size_t i = 0; i < bytes; ++i) text.push_back(alphabet[(i * 7) % alphabet.size()]);
  return text;
}

// About 150 characters, as the pairing offer builds it with an IPv4 host.
const std::string PAIRING_TEXT =
    "quillmarrow://pair?v=1&host=192.168.100.200&port=8767&id=Zx3_k9-QwErTyUiO"
    "&code=AbCdEfGhIjKlMnOpQrStUv&key=0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

TEST(QrCode, VersionFollowsTheByteLengthUpToTheLargestCapacity) {
  const int capacities[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
  for (int version = 1; version <= MAX_VERSION; ++version) {
    EXPECT_EQ(byte_capacity(version), capacities[version - 1]) << version;
  }
  struct Case {
    std::size_t bytes;
    int version;
  };
  // Most pairs sit on both sides of a capacity limit. The step from 180 to 181 bytes also crosses
  // into the wider length field of version 10.
  for (const Case& c : {Case{0, 1}, Case{14, 1}, Case{15, 2}, Case{152, 8}, Case{153, 9}, Case{180, 9},
                        Case{181, 10}, Case{213, 10}}) {
    const Matrix symbol = encode(text_of(c.bytes));
    EXPECT_EQ(symbol.version, c.version) << c.bytes << " bytes";
    EXPECT_EQ(symbol.side, 4 * c.version + 17);
    const std::vector<std::string> lines = rows(symbol);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(symbol.side));
    for (const std::string& line : lines) EXPECT_EQ(line.size(), lines.size());
  }
  try {
    (void)encode(text_of(214));
    // Reached only if encode does not throw. An exception of another type is not caught here and
    // fails the test as well.
    ADD_FAILURE() << "214 bytes were encoded";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()), QR_TOO_LONG_MESSAGE);
  }
  // Length counts UTF-8 bytes, not characters.
  EXPECT_EQ(encode(std::string(42, 'a')).version, 3);
  std::string two_byte;
  // Each é is two bytes in UTF-8, so 42 of them fill the 84 bytes of version 5, while 42 plain
  // letters fill version 3.
  for (int i = 0; i < 42; ++i) two_byte += "é";
  EXPECT_EQ(encode(two_byte).version, 5);
  // The pairing text with an IPv4 host: version 8, 49 rows of 49.
  ASSERT_GE(PAIRING_TEXT.size(), 145u);
  const std::vector<std::string> pairing = rows(encode(PAIRING_TEXT));
  EXPECT_EQ(pairing.size(), 49u);
  EXPECT_EQ(pairing, rows(encode(PAIRING_TEXT)));
}

TEST(QrCode, AnIndependentReaderDecodesEveryVersionAtItsCapacity) {
  for (int version = 1; version <= MAX_VERSION; ++version) {
    // At full capacity exactly 4 bits remain for the terminator, so these symbols contain no pad
    // bytes.
    const std::string text = text_of(static_cast<std::size_t>(byte_capacity(version)));
    const Matrix symbol = encode(text);
    ASSERT_EQ(symbol.version, version);
    EXPECT_EQ(testing::read_qr(rows(symbol)), text) << "version " << version;
  }
  EXPECT_EQ(testing::read_qr(rows(encode(PAIRING_TEXT))), PAIRING_TEXT);
  // The opposite case: all but two of the data codewords are padding.
  EXPECT_EQ(testing::read_qr(rows(encode(""))).size(), 0u);
  // Every mask draws a symbol the reader takes, not only the chosen one.
  for (int mask = 0; mask < 8; ++mask) {
    EXPECT_EQ(testing::read_qr(rows(encode_with_mask(PAIRING_TEXT, mask))), PAIRING_TEXT) << "mask " << mask;
  }
}

TEST(QrCode, FunctionPatternsFormatAndVersionInformationSitWhereReadersLook) {
  // Format words of level M for masks 0..7 and version words 7..10, as the
  // standard's tables list them.
  const int format_m[] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                          0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};
  const long version_words[] = {0x07C94, 0x085BC, 0x09A99, 0x0A4D3};
  for (int version = 1; version <= MAX_VERSION; ++version) {
    // One byte below capacity still selects this version and leaves room for a single pad byte.
    const Matrix m = encode(text_of(static_cast<std::size_t>(byte_capacity(version) - 1)));
    const int n = m.side;
    const auto finder_at = [&](int top, int left) {
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 7; ++c) {
          const int ring = std::max(std::abs(r - 3), std::abs(c - 3));
          if (m.at(top + r, left + c) != (ring != 2)) return false;
        }
      return true;
    };
    EXPECT_TRUE(finder_at(0, 0) && finder_at(0, n - 7) && finder_at(n - 7, 0)) << version;
    EXPECT_TRUE(m.at(n - 8, 8)) << "dark module, version " << version;
    const std::string first = rows(m).front();
    // The eighth character is the light separator, which finder_at does not cover.
    EXPECT_EQ(first.substr(0, 8), "11111110");
    EXPECT_EQ(first.substr(first.size() - 8), "01111111");

    int copy_one = 0, copy_two = 0;
    // Gives module i the weight of bit i, so the loops below reassemble the word. Matrix::at takes
    // the row first, while Builder::set_function takes the column first.
    const auto bit = [](bool dark, int i) { return dark ? 1 << i : 0; };
    for (int i = 0; i <= 5; ++i) copy_one |= bit(m.at(i, 8), i);
    copy_one |= bit(m.at(7, 8), 6) | bit(m.at(8, 8), 7) | bit(m.at(8, 7), 8);
    for (int i = 9; i < 15; ++i) copy_one |= bit(m.at(8, 14 - i), i);
    for (int i = 0; i < 8; ++i) copy_two |= bit(m.at(8, n - 1 - i), i);
    for (int i = 8; i < 15; ++i) copy_two |= bit(m.at(n - 15 + i, 8), i);
    // The expected word depends on the mask that encode chose, so a wrong mask field would show up
    // here too.
    EXPECT_EQ(copy_one, format_m[m.mask]) << version;
    EXPECT_EQ(copy_two, format_m[m.mask]) << version;

    if (version >= 7) {
      long top_right = 0, bottom_left = 0;
      for (int i = 0; i < 18; ++i) {
        if (m.at(i / 3, n - 11 + i % 3)) top_right |= 1L << i;
        // The bottom-left copy is the transpose of the top-right one, and both must give the same
        // word.
        if (m.at(n - 11 + i % 3, i / 3)) bottom_left |= 1L << i;
      }
      EXPECT_EQ(top_right, version_words[version - 7]);
      EXPECT_EQ(bottom_left, version_words[version - 7]);
    }
  }
}

Matrix light_matrix() {
  // A default Matrix has side 21 but no cells, so they must be filled before at() or penalty_score
  // reads them.
  Matrix m;
  m.cells.assign(21 * 21, 0);
  return m;
}

TEST(QrCode, PenaltyScoresCountRunsBlocksFinderLikeLinesAndBalance) {
  // All light, 21 × 21: 42 lines of one 21-run (3 + 16 each), 400 blocks,
  // no dark module at all (k = 9).
  Matrix blank = light_matrix();
  EXPECT_EQ(penalty_score(blank), 42 * 19 + 400 * 3 + 90);
  // One row with dark 1, light 1, dark 3, light 1, dark 1 between light
  // runs of 7 (the border widens both): one finder-like line on each side.
  Matrix finder = light_matrix();
  for (int column : {7, 9, 10, 11, 13}) finder.cells[10 * 21 + column] = 1;
  // Twenty rows stay blank. In the marked row the two light runs of 7 score 3 + 2 each, and the
  // dark run of 3 scores nothing.
  const long rows_part = 20 * 19 + (5 + 5);
  // Each of the five marked columns is split by its dark module into two light runs of 10, worth 8
  // each.
  const long columns_part = 16 * 19 + 5 * 16;
  // The dark modules touch 8 of the 2 × 2 blocks above the row and 8 below it.
  const long blocks = (400 - 16) * 3;
  // The 80 is one finder-like match on each side at 40. With only 5 dark modules k is still 9,
  // hence 90.
  EXPECT_EQ(penalty_score(finder), rows_part + columns_part + blocks + 80 + 90);
}

TEST(QrCode, TheLowestPenaltyWinsAndATieKeepsTheLowerMask) {
  // The texts reach versions 1, 6, 8 and 10.
  for (const std::string& text : {std::string(), text_of(14), text_of(100), PAIRING_TEXT, text_of(213)}) {
    long best = -1;
    int best_mask = -1;
    for (int mask = 0; mask < 8; ++mask) {
      const long score = penalty_score(encode_with_mask(text, mask));
      // Scores are never negative, so -1 can stand for no score yet. The strict comparison keeps
      // the lower mask on a tie, as encode does.
      if (best < 0 || score < best) {
        best = score;
        best_mask = mask;
      }
    }
    EXPECT_EQ(encode(text).mask, best_mask) << text.size();
  }
}

}  // namespace
}  // namespace marrowkit::phone
