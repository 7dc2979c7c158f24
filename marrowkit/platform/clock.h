#pragma once
// The one injectable source of time: UTC now, a monotonic reading and short
// waits (retry delays).
//
// A component takes the Clock it reads as a parameter or member, or the Env
// that carries it (seams.h), handed in from the composition root (the
// system clock there); tests hand in a ManualClock
// (tests/support/manual_clock.h) the same way, so that time moves only when
// the test says and no test ever sleeps to move it. There is no clock of the
// process to install. Local calendar days are derived from a now in
// validation (local_today, local_day), never here.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::platform {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Date = std::chrono::year_month_day;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const;
  virtual std::chrono::steady_clock::time_point monotonic() const;
  virtual void sleep_for(std::chrono::microseconds duration) const;
};

// The system clock (what `system_env()` hands in).
Clock& system_clock();

// Audit timestamp: 2026-10-05T14:30:15.123456+00:00, the fraction left out
// when the microseconds are zero (2026-10-05T14:30:15+00:00).
std::string format_audit_timestamp(SysTime when);
// The audit timestamp of `clock`'s now.
std::string utc_now(const Clock& clock);
// File-name stamp: 20261005T143015.123456Z (fixed width, sorts by time).
std::string format_file_stamp(SysTime when);
// Reads an audit timestamp (with or without fraction, any offset, or Z).
// Returns nothing when the text is not one.
std::optional<SysTime> parse_timestamp(std::string_view text);

// YYYY-MM-DD.
std::string iso_date(Date day);

}  // namespace marrowkit::platform
