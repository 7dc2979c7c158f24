/*
 * Reads the system clocks and converts between microsecond UTC instants and text. Both timestamp
 * formatters take their calendar fields from split, so they differ in layout alone.
 * parse_timestamp goes the other way with one cursor, `pos`, that read_digits and expect move
 * forward on success; it checks the layout first, then the ranges, then shifts the result to UTC.
 */
#include "marrowkit/platform/clock.h"

#include <cstdio>
#include <thread>

namespace marrowkit::platform {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  long long micros;
};

Parts split(SysTime when) {
  // floor rounds towards the past, so the time within the day is never negative, even before 1970.
  // One microsecond before the epoch gives 1969-12-31 with `total` 86,399,999,999, which splits
  // into 23:59:59 and 999,999 microseconds.
  const auto day = floor<days>(when);
  const std::chrono::year_month_day ymd{sys_days{day}};
  const microseconds in_day = when - day;
  const long long total = in_day.count();
  Parts parts{};
  parts.year = static_cast<int>(ymd.year());
  parts.month = static_cast<unsigned>(ymd.month());
  parts.day = static_cast<unsigned>(ymd.day());
  parts.hour = static_cast<unsigned>(total / 3'600'000'000LL);
  parts.minute = static_cast<unsigned>(total / 60'000'000LL % 60);
  parts.second = static_cast<unsigned>(total / 1'000'000LL % 60);
  parts.micros = total % 1'000'000LL;
  return parts;
}

// Reads exactly `width` digits at `pos`; advances `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // `out` and `pos` are set once all digits have passed, so a failed read leaves both as they
  // were.
  out = value;
  pos += width;
  return true;
}

// Steps over `c` when it is next; otherwise `pos` stays put, which lets a caller treat the
// character as optional.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Clock& system_clock() {
  // Built on the first call, so it can be used during the start-up of other static objects; the
  // language makes that first call thread-safe.
  static Clock instance;
  return instance;
}

SysTime Clock::now() const {
  // The system clock may tick finer than a microsecond; the cast drops the rest to fit SysTime.
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point Clock::monotonic() const { return std::chrono::steady_clock::now(); }

void Clock::sleep_for(microseconds duration) const {
  // A zero or negative wait returns at once.
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

std::string format_audit_timestamp(SysTime when) {
  const Parts p = split(when);
  char buffer[64];
  if (p.micros == 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u+00:00", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
  } else {
    // The fraction is padded to six digits: 7 microseconds must read .000007, since .7 would mean
    // 700,000.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u.%06lld+00:00", p.year, p.month, p.day,
                  p.hour, p.minute, p.second, p.micros);
  }
  return buffer;
}

std::string utc_now(const Clock& clock) { return format_audit_timestamp(clock.now()); }

std::string format_file_stamp(SysTime when) {
  const Parts p = split(when);
  char buffer[64];
  // Unlike the audit form, a zero fraction is kept as .000000; dropping it would break the fixed
  // width that sorting by name relies on.
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02u%02u%02u.%06lldZ", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.micros);
  return buffer;
}

std::optional<SysTime> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  long long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    long long scale = 100'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit is worth 100,000 microseconds and each next one a tenth of that, so .5
      // gives 500,000. Digits past the sixth are consumed but cut off, not rounded: .1234567 gives
      // 123,456.
      if (digits < 6) {
        micros += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
  }
  // Text that ends without an offset is read as UTC.
  long long offset_minutes = 0;
  if (pos < text.size()) {
    const char sign = text[pos];
    if (sign == 'Z' || sign == 'z') {
      ++pos;
    } else if (sign == '+' || sign == '-') {
      ++pos;
      int off_h = 0, off_m = 0;
      if (!read_digits(text, pos, 2, off_h)) return std::nullopt;
      // The minutes may be left out, so +02 is accepted as well as +02:00.
      if (pos < text.size()) {
        // The result is ignored on purpose: the colon is optional, so -0500 and -05:00 read alike.
        expect(text, pos, ':');
        if (!read_digits(text, pos, 2, off_m)) return std::nullopt;
      }
      if (off_h > 23 || off_m > 59) return std::nullopt;
      offset_minutes = (off_h * 60 + off_m) * (sign == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Anything left over, such as text after a Z, makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so it refuses 2026-02-30. A leap second, written as
  // 60, is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto midnight = std::chrono::time_point_cast<microseconds>(sys_days{ymd});
  // The offset is subtracted because it says how far local time is ahead of UTC: 16:30+02:00 is
  // 120 minutes ahead and becomes 14:30, while 09:30-05:00 adds 300 minutes and also becomes
  // 14:30.
  return midnight + std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second} +
         microseconds{micros} - std::chrono::minutes{offset_minutes};
}

std::string iso_date(Date day) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buffer;
}

}  // namespace marrowkit::platform
