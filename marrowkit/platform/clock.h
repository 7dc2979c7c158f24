#pragma once
// The one injectable source of time: UTC now, a monotonic reading and short
// waits (retry delays).
//
// A component takes the Clock it reads as a parameter or member, or the Env
// that carries it (seams.h), handed in from the composition root; tests hand
// in a ManualClock (tests/support/manual_clock.h) the same way, so that time moves only when the test says
// and no test ever sleeps to move it. `clock()` is the process-wide clock,
// read by the code not yet handed one (the wheel ledger and what it stands
// on: app (local_today among it), the storage not handed an Env (the
// restore journal), wheel, portfolio, imports, the phone's photo store, and
// platform's logging and process runner); their tests install a ManualClock
// with ScopedClock. The desk, the phone and its LAN service, the trade
// journal, the crypto ledger and the backup archives take their stamps from
// the Env they are handed, and reach the process clock only through the
// code above (the sample workspace's wheel operations and default day, and
// a crypto transaction's default date, still read clock()). Local
// calendar days are derived from a now in validation (local_today,
// local_day), never here.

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

// The clock in force for the process (the system clock unless a test set one).
Clock& clock();

// Installs a clock for the lifetime of the scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Audit timestamp: 2026-10-05T14:30:15.123456+00:00, the fraction left out
// when the microseconds are zero (2026-10-05T14:30:15+00:00).
std::string format_audit_timestamp(SysTime when);
std::string utc_now();
// The audit timestamp of `clock`'s now.
std::string utc_now(const Clock& clock);
// File-name stamp: 20261005T143015.123456Z (fixed width, sorts by time).
std::string format_file_stamp(SysTime when);
std::string file_stamp();
// Reads an audit timestamp (with or without fraction, any offset, or Z).
// Returns nothing when the text is not one.
std::optional<SysTime> parse_timestamp(std::string_view text);

// YYYY-MM-DD.
std::string iso_date(Date day);

}  // namespace marrowkit::platform
