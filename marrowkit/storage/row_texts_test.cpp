#include "marrowkit/storage/row_texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {
namespace {

using core::SharedText;
using core::TextPieces;

const JsonWriteOptions kCompact{.sort_keys = false};

// A model whose list "rows" holds `count` rows, each value {"n": i, "name": …,
// "events": [...]} and each row adding {"dte": i} (and, for row 1, a key of
// its value's too: "n").
struct Model {
  std::vector<Json> values;
  Rows rows;
  JsonObject model;

  explicit Model(std::size_t count) {
    values.reserve(count);
    JsonArray stubs;
    for (std::size_t i = 0; i < count; ++i) {
      values.push_back(parse_json_or_throw(R"({"n":)" + std::to_string(i) + R"(,"name":"r\u00e9)" +
                                           std::to_string(i) + R"(","events":[1.5,{"a":null}]})"));
      JsonObject stub{{"dte", static_cast<std::int64_t>(i)}};
      if (i == 1) stub["n"] = "own";
      stubs.emplace_back(std::move(stub));
    }
    values.emplace_back(JsonObject{});  // a value with no members
    stubs.emplace_back(JsonObject{{"dte", nullptr}});
    for (std::size_t i = 0; i < values.size(); ++i) rows.emplace_back("T" + std::to_string(i), &values[i]);
    model["before"] = "x";
    model["rows"] = std::move(stubs);
    model["after"] = JsonArray{1, 2};
  }
  // The model as one value: each row its value, then its own keys.
  Json whole() const {
    JsonObject out = model;
    JsonArray& list = out["rows"].as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      JsonObject row = values[i].as_object();
      for (const auto& member : list[i].as_object()) row[member.key()] = member.value();
      list[i] = std::move(row);
    }
    return out;
  }
};

RowValueText counted(std::atomic<int>& calls) {
  return [&calls](const Row& row) {
    ++calls;
    return core::shared_text(write_json(*row.second, kCompact));
  };
}

TEST(RowTexts, TheTextIsTheModelWrittenWithEachRowItsValueThenItsOwnKeys) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{20}}) {  // written on one thread, and on several
    SCOPED_TRACE(count);
    const Model m(count);
    std::atomic<int> calls = 0;
    TextPieces text;
    write_with_rows(text, m.model, {}, "rows", m.rows, counted(calls));
    EXPECT_EQ(text.flat(), write_json(m.whole(), kCompact));

    // Members of `extra` stand in place of the model's, or after its own.
    JsonObject extra{{"after", "replaced"}, {"added", true}};
    JsonObject expected = m.whole().as_object();
    for (const auto& member : extra) expected[member.key()] = member.value();
    TextPieces with_extra;
    write_with_rows(with_extra, m.model, extra, "rows", m.rows, counted(calls));
    EXPECT_EQ(with_extra.flat(), write_json(expected, kCompact));
  }
}

TEST(RowTexts, TextsMadeEarlyAreTheOnesTheAnswerShares) {
  const Model m(20);
  auto values = std::make_shared<int>(0);
  std::atomic<int> calls = 0;
  const RowTextsMade made = RowTextsMade::start(m.rows, m.model.at("rows").as_array(), counted(calls),
                                                [](const Row&) { return false; }, values);
  ASSERT_NE(made.texts(), nullptr);
  // Every row but the one whose own keys are its value's too.
  EXPECT_EQ(calls.load(), 20);
  std::vector<SharedText> shared;
  TextPieces text;
  write_with_rows(text, m.model, {}, "rows", m.rows, counted(calls), made,
                  [&](TextPieces& out, std::size_t, RowText&& row) {
                    shared.push_back(row.kept);
                    out.share(row.kept);
                    out.append(row.added);
                  });
  EXPECT_EQ(text.flat(), write_json(m.whole(), kCompact));
  EXPECT_EQ(calls.load(), 21);  // row 1, merged with its own keys
  ASSERT_EQ(shared.size(), 21u);
  EXPECT_EQ(shared[0].holder, (*made.texts())[0].holder);
  EXPECT_EQ(shared[0].text.data(), (*made.texts())[0].text.data());

  // Nothing is started when every text is had at once already.
  const RowTextsMade none = RowTextsMade::start(m.rows, m.model.at("rows").as_array(), counted(calls),
                                                [](const Row&) { return true; }, values);
  EXPECT_EQ(none.texts(), nullptr);
}

TEST(RowTexts, AnErrorMakingTextsEarlyIsMetWhenTheTextIsWritten) {
  const Model m(3);
  const RowValueText failing = [](const Row& row) -> SharedText {
    if (row.first == "T2") throw std::runtime_error("unreadable");
    return core::shared_text(write_json(*row.second, kCompact));
  };
  const RowTextsMade made =
      RowTextsMade::start(m.rows, m.model.at("rows").as_array(), failing, [](const Row&) { return false; }, nullptr);
  TextPieces text;
  EXPECT_THROW(write_with_rows(text, m.model, {}, "rows", m.rows, failing, made), std::runtime_error);
}

TEST(RowTexts, EachRowGoesThroughTheRowWriterInOrder) {
  const Model m(3);
  std::atomic<int> calls = 0;
  std::vector<std::string> names;
  TextPieces text;
  write_with_rows(text, m.model, {}, "rows", m.rows, counted(calls), {},
                  [&](TextPieces& out, std::size_t index, RowText&& row) {
                    EXPECT_EQ(index, names.size());
                    names.push_back(row.name);
                    out.append(index == 0 ? std::string("null") : std::string(row.kept.text) + row.added);
                  });
  EXPECT_EQ(names, (std::vector<std::string>{"T0", "T1", "T2", "T3"}));
  Json expected = m.whole();
  expected.at("rows").as_array()[0] = nullptr;
  EXPECT_EQ(text.flat(), write_json(expected, kCompact));
}

}  // namespace
}  // namespace marrowkit::storage
