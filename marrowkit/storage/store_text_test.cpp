#include "marrowkit/storage/store_text.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/platform/fs.h"
#include "tests/support/test_support.h"

namespace marrowkit::storage {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using core::parse_json_or_throw;
using core::store_text;

const ListOfItems ITEMS{"items", {"id", "day", "mark"}};

Json item(int n) {
  Json value = parse_json_or_throw(
      R"({"note":"caf\u00e9 \"quoted\"\n\ttab \\ back","legs":[{"strike":"47.5","ratio":0.25,"neg":-3}],)"
      R"("empty":{},"none":[],"flag":false,"nothing":null})");
  value.as_object()["id"] = "i" + std::to_string(n);
  value.as_object()["day"] = "2025-03-" + std::string(n < 10 ? "0" : "") + std::to_string(n % 28 + 1);
  value.as_object()["n"] = n;
  return value;
}

JsonArray& items_of(Json& store) { return store.as_object()["items"].as_array(); }

// Every item's span in the text is that item's own text.
void expect_spans(const StoreText& text, const Json& store) {
  const JsonArray& items = store.at("items").as_array();
  ASSERT_EQ(text.items.size(), items.size());
  const std::string flat = text.flat();
  for (std::size_t i = 0; i < items.size(); ++i)
    ASSERT_EQ(parse_json_or_throw(flat.substr(text.items[i].offset, text.items[i].length)), items[i]) << i;
}

// A text made from the one before is byte for byte the store form: after a
// change that appends, re-marks items, moves days and changes members around
// the list; after many changes in a row (its pieces are put together again
// now and then); for a long list written on a few threads; and for stores
// without the list or empty.
TEST(StoreText, MadeFromTheTextBeforeIsTheStoreFormByteForByte) {
  Json store = JsonObject{{"zeta", 1.5}, {"alpha", "a"}, {"items", JsonArray()}};
  for (int n = 1; n <= 12; ++n) items_of(store).push_back(item(n));
  const StoreText first = store_text_of(store.as_object(), ITEMS);
  ASSERT_EQ(first.flat(), store_text(store));
  expect_spans(first, store);

  JsonArray& items = items_of(store);
  items[4].as_object()["mark"] = "undone";
  items[7].as_object()["day"] = "2024-12-31";
  items[2].as_object()["id"] = "renamed";
  store.as_object()["alpha"] = "b";
  items.push_back(item(13));
  const StoreText second = store_text_of(store.as_object(), ITEMS, &first);
  EXPECT_EQ(second.flat(), store_text(store));
  EXPECT_EQ(second.previous_serial, first.serial);
  expect_spans(second, store);
  items[4].as_object().erase("mark");
  const StoreText third = store_text_of(store.as_object(), ITEMS, &second);
  EXPECT_TRUE(third.equals(store_text(store)));
  EXPECT_FALSE(third.equals(store_text(store) + " "));

  StoreText last = third;
  for (int k = 0; k < 70; ++k) {
    items.push_back(item(100 + k));
    last = store_text_of(store.as_object(), ITEMS, &last);
    ASSERT_EQ(last.flat(), store_text(store)) << k;
  }
  EXPECT_LE(last.pieces.size(), 65u);
  expect_spans(last, store);

  for (const std::size_t count : {std::size_t{32}, items.size()}) {
    Json cut = store;
    items_of(cut).resize(count);
    const StoreText whole = store_text_of(cut.as_object(), ITEMS);
    ASSERT_EQ(whole.flat(), store_text(cut)) << count;
    expect_spans(whole, cut);
    items_of(cut).push_back(item(999));
    EXPECT_EQ(store_text_of(cut.as_object(), ITEMS, &whole).flat(), store_text(cut)) << count;
  }
  const Json plain = JsonObject{{"b", JsonArray{1, 2}}, {"a", JsonObject{{"items", "not a list"}}}};
  EXPECT_EQ(store_text_of(plain.as_object(), ITEMS).flat(), store_text(plain));
  EXPECT_EQ(store_text_of(JsonObject(), ITEMS).flat(), store_text(Json(JsonObject())));
#ifndef NDEBUG
  // An item changed beyond its named members breaks the list's rule;
  // builds with assertions refuse to write it.
  items[1].as_object()["note"] = "changed";
  EXPECT_THROW(store_text_of(store.as_object(), ITEMS, &last), std::logic_error);
#endif
}

// Renames of one file fail with a full disk.
class FullDisk : public platform::FileSystem {
 public:
  void rename(const std::filesystem::path&, const std::filesystem::path&) override {
    throw std::system_error(ENOSPC, std::generic_category(), "rename");
  }
};

// The write puts the text in the file, which then holds it; what runs
// beside runs once, for a short text and for a long one (on a thread of
// its own); a failed write reaches the caller with the file as it was, and
// a failure of what ran beside reaches it only after a write that succeeded.
TEST(StoreText, WrittenWithWhatRunsBesideAndComparedWithTheFile) {
  testing::TempDir dir;
  const auto path = dir / "store.json";
  const platform::Env env;
  for (const std::size_t note : {std::size_t{10}, std::size_t{1100 * 1024}}) {
    SCOPED_TRACE(note);
    Json store = JsonObject{{"note", std::string(note, 'n')}, {"items", JsonArray{item(1), item(2)}}};
    const StoreText text = store_text_of(store.as_object(), ITEMS);
    std::atomic<int> ran{0};
    std::thread::id ran_on;
    write_store_text(path, text, [&] {
      ++ran;
      ran_on = std::this_thread::get_id();
    }, env);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ran_on == std::this_thread::get_id(), note < 1024);
    EXPECT_EQ(testing::read_file(path), store_text(store));
    EXPECT_TRUE(store_text_holds(path, text, env));

    items_of(store).push_back(item(3));
    const StoreText next = store_text_of(store.as_object(), ITEMS, &text);
    EXPECT_FALSE(store_text_holds(path, next, env));
    FullDisk full;
    EXPECT_THROW(write_store_text(path, next, [] { throw std::runtime_error("beside"); },
                                  platform::Env{.fs = &full}),
                 std::system_error);
    EXPECT_TRUE(store_text_holds(path, text, env));
    EXPECT_THROW(write_store_text(path, next, [] { throw std::runtime_error("beside"); }, env), std::runtime_error);
    EXPECT_TRUE(store_text_holds(path, next, env));
  }
  EXPECT_FALSE(store_text_holds(dir / "missing.json", StoreText(), env));
}

}  // namespace
}  // namespace marrowkit::storage
