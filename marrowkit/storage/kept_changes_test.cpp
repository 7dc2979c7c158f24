#include "marrowkit/storage/kept_changes.h"

#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"
#include "tests/support/test_support.h"

namespace marrowkit::storage {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using core::parse_json_or_throw;
using core::store_text;

// A record of one list, loaded, changed, written and kept as a ledger's
// change does it; `parsed` counts the file's parses.
class KeptChangesTest : public ::testing::Test {
 protected:
  KeptChangesTest() { write(initial()); }

  static Json initial() {
    return parse_json_or_throw(R"({"name":"A","total":1,"items":[{"id":"a","day":"2025-01-01"},)"
                               R"({"id":"b","day":"2025-01-02"},{"id":"c","day":"2025-01-03"}]})");
  }
  void write(const Json& record) { testing::write_file(path_, store_text(record)); }

  RecordInHand load() {
    return changes_.load(
        path_, [&](Json&, const StoreText&) { ++kept_loads_; },
        [&](const std::string* bytes, const boost::json::storage_ptr& values) -> std::optional<Json> {
          ++parsed_;
          if (!bytes) return std::nullopt;
          return core::parse_json(*bytes, nullptr, values);
        },
        env_);
  }
  // A change that appends an item, written from the text it had.
  void change(RecordInHand& hand, std::string id, const Json* answer = nullptr, bool keep = true) {
    JsonArray& items = hand.record->as_object()["items"].as_array();
    items.push_back(JsonObject{{"id", id}, {"day", "2025-02-01"}});
    hand.record->as_object()["total"] = static_cast<std::int64_t>(items.size());
    StoreText text = store_text_of(hand.record->as_object(), changes_.list(), hand.text.get());
    write_store_text(path_, text, {}, env_);
    hand.written(std::move(text));
    if (keep) changes_.keep(path_, std::move(hand), answer, env_);
  }

  testing::TempDir dir_;
  const std::filesystem::path path_ = dir_ / "record.json";
  const platform::Env env_;
  KeptChanges changes_{"kept_changes_test", {"items", {"id", "day"}}, "name"};
  int parsed_ = 0, kept_loads_ = 0;
};

// Changes in a row parse the file once; a change by another writer, a
// failed change (taken, not kept back), a cleared keeping and keeping
// turned off all make the next load parse the file again.
TEST_F(KeptChangesTest, ALoadTakesTheKeptRecordOnlyWhileTheFileHoldsItsText) {
  RecordInHand hand = load();
  EXPECT_EQ(parsed_, 1);
  EXPECT_FALSE(hand.text);
  EXPECT_EQ(hand.parsed_digest.size(), 32u);  // SHA-256 of the bytes read
  change(hand, "d");
  for (const std::string id : {"e", "f"}) {
    hand = load();
    EXPECT_EQ(parsed_, 1);
    ASSERT_TRUE(hand.text);
    EXPECT_EQ(hand.record->at("items").as_array().size(), id == "e" ? 4u : 5u);
    change(hand, id);
  }
  EXPECT_EQ(kept_loads_, 2);
  EXPECT_EQ(testing::read_file(path_), store_text(parse_json_or_throw(testing::read_file(path_))));

  Json other = parse_json_or_throw(testing::read_file(path_));
  other.as_object()["total"] = 99;
  write(other);
  hand = load();
  EXPECT_EQ(parsed_, 2);
  EXPECT_EQ(hand.record->at("total"), 99);
  change(hand, "g");

  hand = load();  // taken out, then the change fails: nothing is kept back
  EXPECT_EQ(parsed_, 2);
  hand = load();
  EXPECT_EQ(parsed_, 3);
  change(hand, "h");
  changes_.clear();
  hand = load();
  EXPECT_EQ(parsed_, 4);
  {
    testing::ScopedEnv off(std::string(platform::RECORD_CACHE_ENV), "off");
    EXPECT_FALSE(keeping_records(*env_.environment));
    change(hand, "i");
    hand = load();
    EXPECT_EQ(parsed_, 5);
    EXPECT_TRUE(hand.parsed_digest.empty());
  }
  std::filesystem::remove(path_);
  EXPECT_FALSE(load().record);
}

// A copy for a reading is the kept record, in the values it is asked for;
// it takes the items of the value built from the version before that are
// as they were (moved out of it) and copies the one the change re-marked,
// whether that value was built from a text this process wrote or from
// bytes it parsed. Bytes other than the kept text give no copy.
TEST_F(KeptChangesTest, ACopyTakesTheUnchangedItemsOfTheValueBuiltBefore) {
  for (const bool parsed_before : {true, false}) {
    SCOPED_TRACE(parsed_before);
    changes_.clear();
    write(initial());
    RecordInHand hand = load();
    const std::string bytes_before = testing::read_file(path_);
    if (!parsed_before) {
      change(hand, "d");
      hand = load();
    }
    std::shared_ptr<const StoreText> text_before = hand.text;
    // What a reading built from the version before, in values of its own.
    const RecordValues values = values_for_record();
    Json built(*hand.record, values.storage);
    hand.record->as_object()["items"].as_array()[1].as_object()["day"] = "2024-12-31";
    change(hand, "z");
    const std::string bytes = testing::read_file(path_);

    EarlierItems earlier;
    earlier.built_from = text_before.get();
    const std::string digest = core::sha256_bytes(bytes_before);
    if (parsed_before) earlier.built_from_digest = digest;
    earlier.items = &built.as_object()["items"].as_array();
    std::shared_ptr<const StoreText> from;
    EXPECT_FALSE(changes_.copy(path_, bytes + " ", values.storage, env_, &from, &earlier));
    const std::optional<Json> copy = changes_.copy(path_, bytes, values.storage, env_, &from, &earlier);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(from);
    EXPECT_TRUE(from->equals(bytes));
    EXPECT_EQ(*copy, parse_json_or_throw(bytes));
    EXPECT_EQ(copy->storage(), values.storage);
    const JsonArray& left = *earlier.items;
    // A value moved out of a list leaves an empty object behind.
    EXPECT_TRUE(left[0].as_object().empty());   // taken
    EXPECT_FALSE(left[1].as_object().empty());  // re-marked: copied instead
    EXPECT_TRUE(left[2].as_object().empty());
  }
}

// The text of a change's answer is kept with the record only for the answer
// that change was given; another record's answer is not taken for it.
TEST_F(KeptChangesTest, AnAnswerTextIsKeptOnlyForTheAnswerOfTheChangeThatKeptIt) {
  RecordInHand hand = load();
  Json answer = JsonObject{{"name", "A"}, {"items", JsonArray{1, 2}}};
  change(hand, "d", &answer);
  Json moved = std::move(answer);  // its list stays where it was
  moved.as_object()["name"] = "B";
  changes_.note_answer_text(moved, core::keep_text("B's text"));
  const std::string bytes = testing::read_file(path_);
  std::shared_ptr<const StoreText> from;
  ASSERT_TRUE(changes_.copy(path_, bytes, {}, env_, &from));
  EXPECT_FALSE(changes_.answer_text(path_, from.get()).holder);

  hand = load();
  Json own = JsonObject{{"name", "A"}, {"items", JsonArray{1, 2, 3}}};
  change(hand, "e", &own);
  changes_.note_answer_text(own, core::keep_text("A's text"));
  ASSERT_TRUE(changes_.copy(path_, testing::read_file(path_), {}, env_, &from));
  EXPECT_EQ(changes_.answer_text(path_, from.get()).text, "A's text");
  EXPECT_FALSE(changes_.answer_text(path_, nullptr).holder);
}

}  // namespace
}  // namespace marrowkit::storage
