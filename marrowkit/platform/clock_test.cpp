/*
 * Pins the exact text of the clock's formatters, the forms the parser takes and refuses, and how a
 * ManualClock moves. Expected instants are built with `at` from calendar arithmetic, not by
 * parsing, so a mistake in the parser cannot hide in its own expected value. The clock tests call
 * through the Clock interface, as a component handed a clock would.
 */
#include "marrowkit/platform/clock.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

namespace marrowkit::platform {
namespace {

using namespace std::chrono;

SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us) {
  return time_point_cast<microseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} +
         seconds{s} + microseconds{us};
}

TEST(Clock, AuditTimestampLeavesOutAZeroFraction) {
  EXPECT_EQ(format_audit_timestamp(at(2026, 10, 5, 14, 30, 15, 123456)), "2026-10-05T14:30:15.123456+00:00");
  EXPECT_EQ(format_audit_timestamp(at(2026, 10, 5, 14, 30, 15, 0)), "2026-10-05T14:30:15+00:00");
  // Single-digit fields and a 7-microsecond fraction show that each field is padded with zeros.
  EXPECT_EQ(format_audit_timestamp(at(2026, 1, 2, 3, 4, 5, 7)), "2026-01-02T03:04:05.000007+00:00");
}

TEST(Clock, FileStampHasAFixedWidth) {
  EXPECT_EQ(format_file_stamp(at(2026, 10, 5, 14, 30, 15, 123456)), "20261005T143015.123456Z");
  EXPECT_EQ(format_file_stamp(at(2026, 10, 5, 14, 30, 15, 0)), "20261005T143015.000000Z");
}

TEST(Clock, ParsesTimestampsInTheFormsReadersMeet) {
  const SysTime expected = at(2026, 10, 5, 14, 30, 15, 123456);
  EXPECT_EQ(parse_timestamp("2026-10-05T14:30:15.123456+00:00"), expected);
  EXPECT_EQ(parse_timestamp("2026-10-05T14:30:15.123456Z"), expected);
  // This form and the next name the same instant from either side of UTC, so a wrong offset sign
  // would fail one or both.
  EXPECT_EQ(parse_timestamp("2026-10-05T16:30:15.123456+02:00"), expected);
  EXPECT_EQ(parse_timestamp("2026-10-05T09:30:15.123456-0500"), expected);
  EXPECT_EQ(parse_timestamp("2026-10-05T14:30:15+00:00"), at(2026, 10, 5, 14, 30, 15, 0));
  // Covers three things at once: a space for the T, a short fraction and no offset.
  EXPECT_EQ(parse_timestamp("2026-10-05 14:30:15.5"), at(2026, 10, 5, 14, 30, 15, 500000));
  // In order: empty text, a date without a time, month 13, a day February lacks, hour 24, a dot
  // without digits, a one-digit offset, and trailing text.
  for (const char* bad : {"", "2026-10-05", "2026-13-05T14:30:15", "2026-02-30T00:00:00", "2026-10-05T24:00:00",
                          "2026-10-05T14:30:15.", "2026-10-05T14:30:15+0", "2026-10-05T14:30:15 x"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(Clock, ManualClockMovesOnlyWhenToldAndCountsSleeps) {
  ManualClock manual(at(2026, 10, 5, 0, 0, 0, 0));
  // sleep_for is const in the interface, so a wait can move the manual clock even through this
  // reference.
  const Clock& clock = manual;
  EXPECT_EQ(utc_now(clock), "2026-10-05T00:00:00+00:00");
  const auto before = clock.monotonic();
  clock.sleep_for(milliseconds(50));
  clock.sleep_for(milliseconds(100));
  EXPECT_EQ(manual.slept(), milliseconds(150));
  EXPECT_EQ(clock.monotonic() - before, milliseconds(150));
  // The two sleeps, 50 and 100 ms, moved the wall time as well as the monotonic reading, hence
  // .150000.
  EXPECT_EQ(format_file_stamp(clock.now()), "20261005T000000.150000Z");
  manual.advance(seconds(1));
  // advance adds to the 150 ms already slept, whereas set below replaces the time outright.
  EXPECT_EQ(utc_now(clock), "2026-10-05T00:00:01.150000+00:00");
  manual.set(at(2030, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(utc_now(clock), "2030-01-01T00:00:00+00:00");
}

TEST(Clock, IsoDate) { EXPECT_EQ(iso_date(year{2026} / month{3} / day{9}), "2026-03-09"); }

}  // namespace
}  // namespace marrowkit::platform
