// The control room's text as the service writes it, over real wheel records
// in a temporary workspace.

#include "marrowkit/service/held_snapshot.h"

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::service {
namespace {

Date day(std::string_view text) { return *parse_iso_date(text); }

class SnapshotTextTest : public testing::SandboxTest {};

TEST_F(SnapshotTextTest, TheTextFromKeptStatusesIsTheSnapshotWritten) {
  const JsonWriteOptions compact{.sort_keys = false};
  wheel::sell_put("AAPL", "152.5", "2", 1, "2026-06-19", {}, env());
  wheel::sell_put("KO", "60", "0.5", 2, "2026-07-17", {}, env());
  wheel::own("MSFT", 10, 300, {}, env());
  const Date today = day("2026-06-10");
  JsonObject extra;
  extra["features"] = JsonObject{{"crypto", false}};
  extra["metrics"] = "replaced in place";
  for (int reading = 0; reading < 3; ++reading) {
    SCOPED_TRACE(reading);
    if (reading == 2) wheel::own("KO", 5, 60, {}, env());  // one record changed since the kept reading
    auto pass = wheel::one_status_pass();
    // The rows' texts made while the parts are read (first of all in a
    // reading: none kept yet), or when the text is written.
    for (const bool early : {true, false}) {
      SCOPED_TRACE(early);
      SnapshotRowTexts made(env());
      const desk::ControlRoomParts parts =
          desk::build_control_room_parts(today, {}, env(), early ? made.when_rows_known() : desk::RowsKnown{});
      const Json whole = desk::control_room_json(parts);
      TextPieces text;
      write_control_room_text(text, parts, env(), {}, desk::RowShape::whole, made.texts());
      EXPECT_EQ(text.flat(), write_json(whole, compact));
      JsonObject with_extra = whole.as_object();
      for (const auto& member : extra) with_extra[member.key()] = member.value();
      TextPieces with_extra_text;
      write_control_room_text(with_extra_text, parts, env(), extra, desk::RowShape::whole, made.texts());
      EXPECT_EQ(with_extra_text.flat(), write_json(with_extra, compact));
    }
  }
}

}  // namespace
}  // namespace marrowkit::service
