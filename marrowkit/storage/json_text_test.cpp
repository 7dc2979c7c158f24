#include "marrowkit/storage/json_text.h"

#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::storage {
namespace {

using core::InvalidValueError;
using core::JsonWriteOptions;
using core::write_json;

// A value's shared text is write_json's without sorting, whether its long
// list is written whole (short) or in runs on several threads (long, of any
// length that does not split evenly); a string that is not UTF-8 in any
// run is refused as write_json refuses it.
TEST(SharedJsonText, IsTheUnsortedTextWhateverTheLengthOfItsList) {
  JsonWriteOptions unsorted;
  unsorted.sort_keys = false;
  for (std::size_t count : {0u, 3u, 63u, 64u, 65u, 200u}) {
    JsonObject status;
    status["ticker"] = "AAPL";
    status["zeta"] = 1.5;
    JsonArray events;
    for (std::size_t i = 0; i < count; ++i)
      events.emplace_back(JsonObject{{"id", "e" + std::to_string(i)}, {"note", "caf\u00e9 \"q\"\n"}, {"n", i}});
    status["events"] = std::move(events);
    status["alpha"] = JsonArray{nullptr, true};
    const Json value(std::move(status));
    EXPECT_EQ(shared_json_text(value, "events").text, write_json(value, unsorted)) << count;
  }
  JsonArray events;
  for (int i = 0; i < 100; ++i) events.emplace_back(JsonObject{{"id", i == 90 ? "bad \xC3" : "fine"}});
  EXPECT_THROW(shared_json_text(Json(JsonObject{{"events", std::move(events)}}), "events"), InvalidValueError);
  EXPECT_EQ(shared_json_text(Json("plain"), "events").text, "\"plain\"");
}

}  // namespace
}  // namespace marrowkit::storage
