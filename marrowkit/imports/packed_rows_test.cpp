#include "marrowkit/imports/packed_rows.h"

#include <gtest/gtest.h>

namespace marrowkit::imports {
namespace {

// Rows as readers hand them: a file's rows sharing their columns, a row of
// other columns, one with a side key that is not text, cells past 127 bytes
// (a length of two bytes) and text outside ASCII.
std::vector<ReaderRow> sample_rows() {
  const std::string long_cell(300, 'x');
  return {
      {2, JsonObject{{"ticker", "AAPL"}, {"shares", "100"}, {"note", ""}}},
      {3, JsonObject{{"ticker", "Zürich – AG"}, {"shares", long_cell}, {"note", "a,\"b\"\n"}}},
      {5, JsonObject{{"shares", "1"}, {"ticker", "MSFT"}}},
      {6, JsonObject{{"ticker", "X"}, {"shares", "1,5"}, {NUMBER_PROBLEM_KEY, JsonObject{{"field", "shares"}}}}},
      {7, JsonObject{}},
  };
}

TEST(PackedRows, EveryRowComesBackAsItWasPushedInItsOrder) {
  const std::vector<ReaderRow> rows = sample_rows();
  PackedRows packed;
  for (ReaderRow row : rows) {
    packed.push(row);
    EXPECT_TRUE(row.second.empty());  // what the row held is the list's now
  }
  ASSERT_EQ(packed.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReaderRow looked = packed.row(i);
    EXPECT_EQ(looked.first, rows[i].first);
    EXPECT_EQ(Json(looked.second), Json(rows[i].second)) << i;
    std::vector<std::string> keys;
    for (const auto& member : looked.second) keys.emplace_back(member.key());
    std::vector<std::string> expected;
    for (const auto& member : rows[i].second) expected.emplace_back(member.key());
    EXPECT_EQ(keys, expected) << i;  // members in the same order
  }
  // Taken out of order, each row once.
  for (std::size_t i : {4, 1, 3, 0, 2}) {
    const ReaderRow taken = packed.take(i);
    EXPECT_EQ(taken.first, rows[i].first);
    EXPECT_EQ(Json(taken.second), Json(rows[i].second)) << i;
  }
}

TEST(PackedRows, TellsWhetherAnyRowHasAColumn) {
  PackedRows packed;
  EXPECT_FALSE(packed.any_has("ticker"));
  for (ReaderRow row : sample_rows()) packed.push(row);
  EXPECT_TRUE(packed.any_has("note"));
  EXPECT_TRUE(packed.any_has(NUMBER_PROBLEM_KEY));  // only in the row kept whole
  EXPECT_FALSE(packed.any_has("currency"));
}

}  // namespace
}  // namespace marrowkit::imports
