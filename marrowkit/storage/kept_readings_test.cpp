#include "marrowkit/storage/kept_readings.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"
#include "tests/support/test_support.h"

namespace marrowkit::storage {
namespace {

using core::Json;
using core::JsonObject;
using core::parse_json_or_throw;

// Readings of a folder of small records, each built into its parsed value;
// `built` counts the builds of each file.
class KeptReadingsTest : public ::testing::Test {
 protected:
  void write(const std::string& name, std::string_view bytes) { testing::write_file(dir_ / name, bytes); }

  // A reading of `folder`: each file's value, by name.
  std::map<std::string, std::shared_ptr<const Json>> read_all(const std::filesystem::path& folder,
                                                                 bool keeping = true) {
    KeptReadings::Reading reading = kept_.reading(folder, keeping);
    std::map<std::string, std::shared_ptr<const Json>> values;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      std::optional<FoundValue> found = reading.read(
          entry.path(),
          [&](const std::string* bytes, const boost::json::storage_ptr& storage,
              EarlierItems*) -> std::optional<BuiltValue> {
            ++built_[name];
            if (!bytes) return std::nullopt;
            std::optional<Json> value = core::parse_json(*bytes, nullptr, storage);
            if (!value) return std::nullopt;
            const bool keepable = !value->as_object().contains("unsaved");
            const bool archived = value->as_object().contains("archived");
            return BuiltValue{std::move(*value), name, archived, keepable, nullptr, {}};
          },
          env_);
      if (found) {
        EXPECT_EQ(found->key, name);
        values[name] = found->value;
      }
    }
    last_unchanged_ = reading.finish();
    return values;
  }

  testing::TempDir dir_;
  const platform::Env env_;
  KeptReadings kept_{"kept_readings_test", "items"};
  std::map<std::string, int> built_;
  std::vector<std::string> last_unchanged_;
};

// A value is answered from the last reading while its file holds the bytes
// it was built from, rebuilt once they change (the same size included);
// a record gone is forgotten, one that asks not to be kept is built every
// time, and a reading of another folder, a clear and keeping off each make
// the next reading build afresh.
TEST_F(KeptReadingsTest, AKeptValueIsAnsweredOnlyWhileItsFileHoldsItsBytes) {
  write("a.json", R"({"n":1})");
  write("b.json", R"({"n":2})");
  write("c.json", R"({"unsaved":true})");
  const auto first = read_all(dir_.path());
  EXPECT_EQ(kept_.size(), 2u);
  EXPECT_EQ(last_unchanged_, (std::vector<std::string>{"a.json", "b.json"}));
  const auto second = read_all(dir_.path());
  EXPECT_EQ(second.at("a.json"), first.at("a.json"));  // the kept value itself
  EXPECT_EQ(second.at("b.json"), first.at("b.json"));
  EXPECT_EQ(built_, (std::map<std::string, int>{{"a.json", 1}, {"b.json", 1}, {"c.json", 2}}));

  write("b.json", R"({"n":3})");  // the same size, other bytes
  const auto third = read_all(dir_.path());
  EXPECT_EQ(built_["b.json"], 2);
  EXPECT_EQ(third.at("b.json")->at("n"), 3);
  EXPECT_EQ(first.at("b.json")->at("n"), 2);  // an earlier answer stands as it was
  EXPECT_EQ(built_["a.json"], 1);

  std::filesystem::remove(dir_ / "a.json");
  (void)read_all(dir_.path());
  EXPECT_EQ(kept_.size(), 1u);

  testing::TempDir other;
  testing::write_file(other / "x.json", R"({"n":9})");
  (void)read_all(other.path());
  EXPECT_EQ(kept_.size(), 1u);  // only x.json
  (void)read_all(dir_.path());
  EXPECT_EQ(built_["b.json"], 3);

  kept_.clear();
  EXPECT_EQ(kept_.size(), 0u);
  (void)read_all(dir_.path());
  EXPECT_EQ(built_["b.json"], 4);
  (void)read_all(dir_.path(), false);
  (void)read_all(dir_.path(), false);
  EXPECT_EQ(built_["b.json"], 6);
  EXPECT_TRUE(last_unchanged_.empty());
}

// A row made from the same bytes and a value's text are kept with the
// value: the row while the file holds the bytes it was built from (or, when
// the last reading found the file unchanged, without reading it), the text
// made once and only for the value kept under that key.
TEST_F(KeptReadingsTest, RowsAndTextsAreKeptWithTheValue) {
  write("a.json", R"({"n":1})");
  write("old.json", R"({"n":2,"archived":true})");
  const auto values = read_all(dir_.path());
  const auto path = dir_ / "a.json";
  const Json& value = *values.at("a.json");
  int rows = 0;
  const auto row_of = [&](const std::string& name, bool keeping, bool unchanged) {
    return kept_.row_of(dir_ / name, keeping, unchanged, [&](std::string_view bytes) {
      ++rows;
      return parse_json_or_throw(bytes).at("n");
    }, env_);
  };
  EXPECT_EQ(row_of("a.json", true, false), Json(nullptr));  // not archived: none, nothing made
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(row_of("old.json", true, false), Json(2));
  EXPECT_EQ(row_of("old.json", true, false), Json(2));
  EXPECT_EQ(rows, 1);
  write("old.json", R"({"n":3,"archived":true})");
  EXPECT_EQ(row_of("old.json", true, true), Json(2));  // not read again
  EXPECT_EQ(row_of("old.json", true, false), Json(3));
  EXPECT_EQ(row_of("old.json", false, false), Json(3));
  EXPECT_EQ(rows, 3);
  EXPECT_FALSE(row_of("missing.json", true, false));

  int made = 0;
  const auto make = [&](const Json& of) {
    ++made;
    return core::shared_text(core::write_json(of, core::JsonWriteOptions{}));
  };
  EXPECT_FALSE(kept_.kept_text(path, "a.json", value));
  const core::SharedText text = kept_.text_of(path, "a.json", value, make);
  EXPECT_EQ(text.text, R"({"n":1})");
  EXPECT_EQ(kept_.text_of(path, "a.json", value, make).text.data(), text.text.data());
  EXPECT_EQ(kept_.kept_text(path, "a.json", value)->text.data(), text.text.data());
  EXPECT_EQ(made, 1);
  const Json copy = value;  // not the kept value: made again, not kept
  EXPECT_FALSE(kept_.kept_text(path, "a.json", copy));
  EXPECT_NE(kept_.text_of(path, "a.json", copy, make).text.data(), text.text.data());
  EXPECT_FALSE(kept_.kept_text(path, "b.json", value));
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace marrowkit::storage
