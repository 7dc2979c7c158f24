/*
 * Checks a stage kept as row texts against the same stage built as one ordinary JSON value. The
 * helpers make a sample row and a sample head, and the first test feeds both to a `StagedPreview`
 * and to a plain object, then compares store text, answer text and value. The other tests work on
 * `StagedRows` alone: what a refused push leaves behind, and how `rewrite` drops, replaces and
 * keeps rows or fails. Lists of 30000 rows make the data span several blocks.
 */
#include "marrowkit/imports/staged.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {
namespace {

// A stage row as the previews make them.
JsonObject stage_row(std::int64_t number) {
  // The values mix integer, text, null and fraction, so that the text form of a row is compared
  // over several JSON kinds.
  JsonObject parsed{{"row_number", number}, {"ticker", "T" + std::to_string(number)}, {"quantity", 1},
                    {"price", "185.5"},     {"option_type", nullptr},                  {"ratio", 0.25}};
  return JsonObject{{"row_number", number}, {"status", "valid"}, {"message", "Ready – to import."},
                    {"parsed", std::move(parsed)}, {"hints", JsonObject{}}, {"missing_fields", JsonArray{}}};
}

// A stage's members besides its rows, in the order the previews add them
// (not sorted), with what sorts around `rows` and outside ASCII.
JsonObject stage_head() {
  JsonObject head;
  head["schema_version"] = 1;
  head["stage_id"] = "0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7c";
  head["source_name"] = "Zürich \"Konto\".csv";
  head["notices"] = JsonArray{"one", "two"};
  head["enrichments"] = JsonObject{{"2", JsonObject{{"shares", "5"}}}};
  // The null marks the place of the rows. The answer form keeps member order, so the rows must
  // come out between `enrichments` and `summary`.
  head["rows"] = nullptr;
  head["summary"] = JsonObject{{"valid", 3}, {"invalid", 0}};
  head["émigré"] = JsonArray{};
  return head;
}

TEST(StagedPreview, IsWrittenAndAnsweredExactlyAsTheWholeStageWouldBe) {
  struct Case {
    const char* name;
    int rows;
    JsonObject written_only;
  };
  const std::vector<Case> cases = {
      {"no rows", 0, {}},
      {"a few rows and an origin's keys", 3,
       JsonObject{{"connector", JsonObject{{"next_cursor", JsonObject{{"through", "2026-01-05"}}}}}, {"zz", 1}}},
      // Over 4 MB of rows: several blocks, and the store text handed on in pieces.
      {"rows of several blocks", 30000, {}},
  };
  for (const Case& c : cases) {
    StagedPreview staged{stage_head(), c.written_only, {}};
    JsonArray all;
    for (int i = 0; i < c.rows; ++i) {
      staged.rows.push(stage_row(i + 2));
      all.push_back(stage_row(i + 2));
    }
    JsonObject answered = stage_head();
    // Assigning to a key that is already there keeps its position, so the expected answer has its
    // rows where the null stood.
    answered["rows"] = all;
    JsonObject written = answered;
    // These members go to the end of the object, which does no harm because the store form sorts
    // its keys.
    for (const auto& member : c.written_only) written[member.key()] = member.value();

    std::string out;
    std::vector<std::string> pieces;
    staged.store_text(out, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
    std::string file;
    // The pieces handed to the sink come first and what is left in `out` is the tail; joined the
    // other way round, the text would be out of order.
    for (const auto& piece : pieces) file += piece;
    file += out;
    EXPECT_EQ(file, store_text(Json(written))) << c.name;
    if (c.rows > 10000) {
      EXPECT_GE(pieces.size(), 2u) << c.name;
    }

    TextPieces answer;
    staged.answer_into(answer);
    EXPECT_EQ(answer.flat(), write_json(Json(answered), answer_form_options())) << c.name;
    EXPECT_EQ(staged.to_json(), Json(answered)) << c.name;
  }
}

TEST(StagedRows, KeepsEachRowAsItsTextAndRefusesWhatCannotBeWritten) {
  StagedRows rows;
  rows.push(stage_row(2));
  EXPECT_EQ(rows.text(0), write_json(Json(stage_row(2)), answer_form_options()));
  EXPECT_EQ(rows.row(0), Json(stage_row(2)));
  JsonObject bad = stage_row(3);
  // \xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is not valid UTF-8.
  bad["message"] = "bad \xC3";
  EXPECT_THROW(rows.push(bad), InvalidValueError);
  EXPECT_EQ(rows.size(), 1u);
}

TEST(StagedRows, AreMadeAgainInOrderWithRowsReplacedOrLeftOut) {
  StagedRows rows;
  for (int i = 0; i < 30000; ++i) rows.push(stage_row(i + 2));  // several blocks
  rows.rewrite([](std::size_t i, std::string_view text, StagedRows& into) {
    if (i % 3 == 1) return;  // left out
    if (i % 3 == 2) {
      into.push(JsonObject{{"row_number", static_cast<std::int64_t>(i + 2)}, {"status", "invalid"}});
      return;
    }
    into.push_text(text);
  });
  ASSERT_EQ(rows.size(), 20000u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The kept rows come in pairs out of each three, so k = 0, 1, 2, 3 stands for i = 0, 2, 3, 5.
    // Odd k is a replaced row, even k one kept as it was.
    const std::size_t i = k / 2 * 3 + (k % 2 ? 2 : 0);
    const Json expected = k % 2 ? Json(JsonObject{{"row_number", static_cast<std::int64_t>(i + 2)}, {"status", "invalid"}})
                                : Json(stage_row(static_cast<std::int64_t>(i + 2)));
    ASSERT_EQ(rows.row(k), expected) << k;
  }
  // A rewrite that fails part way leaves no half list behind.
  EXPECT_THROW(rows.rewrite([](std::size_t i, std::string_view, StagedRows&) {
                 // The list has 20000 rows by now, so the failure at 15000 comes after many rows
                 // were already handed over.
                 if (i == 15000) throw InvalidValueError("no");
               }),
               InvalidValueError);
  EXPECT_EQ(rows.size(), 0u);
  TextPieces answer;
  rows.answer_into(answer);
  EXPECT_EQ(answer.flat(), "[]");
}

}  // namespace
}  // namespace marrowkit::imports
