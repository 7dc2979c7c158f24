/*
 * Renders recorded dates as iCalendar text. render_weekly_review_ics takes one time stamp, writes
 * the header, then appends option expiries, planned decisions and research catalysts in that order
 * before the closing line. In each pass entry_day turns the stored date into a day or causes the
 * entry to be skipped, and ics_event appends the finished lines to the shared output string. Free
 * text passes through ics_escape there, which cleans it with plain_text first.
 */
#include "marrowkit/desk/review_calendar.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/weekly_review.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {

namespace {

// iCalendar requires this line ending on every platform, so it is spelled out.
constexpr std::string_view CRLF = "\r\n";

// Control characters out: CR and CRLF become a line feed, the rest (C0, DEL
// and the C1 range) are dropped.
std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and the test against 0x20 would
    // drop every non-ASCII character.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += '\n';
      // Steps over the line feed of a CRLF pair, so the pair gives one line feed and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // In UTF-8 these characters are 0xc2 plus one more byte, and both must go, since a lone
      // second byte would be invalid text. Other pairs are kept: 0xc3 0xa9 passes through
      // unchanged.
      ++i;  // U+0080..U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The clock's time in UTC, cut to whole seconds: 15:00:07 on 10 March 2026 gives 20260310T150007Z.
std::string dtstamp(const Clock& clock) {
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss time(now - day);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), static_cast<long>(time.seconds().count()));
}

// The entry's day as YYYYMMDD, or nothing when its date is not an ISO date.
std::optional<std::string> entry_day(const Json* value) {
  // A null pointer stands for a member that is absent, and is treated like a value of the wrong
  // type.
  if (!value || !value->is_string()) return std::nullopt;
  auto day = parse_iso_date(value->get_string());
  if (!day) return std::nullopt;
  // The day is written anew from the parsed date instead of copied from the stored text, so
  // 2026-03-08 becomes 20260308 and no stray characters reach DTSTART.
  std::string text = iso_date(*day);
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// ics_event: the seven lines of one entry.
void ics_event(std::string& out, std::string_view seed, std::string_view day, std::string_view summary,
               std::string_view description, std::string_view stamp) {
  // The first 24 hex digits of the hash keep raw ids and their punctuation out of the UID line.
  // Equal seeds give equal UIDs, so callers put a kind prefix in front; changing a seed's format
  // changes the UIDs of entries already downloaded.
  const std::string uid = sha256_hex(seed).substr(0, 24) + "@" + std::string(CALENDAR_UID_DOMAIN);
  // Only the summary and description are escaped here. The day and stamp go in as they are, so
  // callers must pass the output of entry_day and dtstamp.
  for (const std::string& line : {std::string("BEGIN:VEVENT"), "UID:" + uid, "DTSTAMP:" + std::string(stamp),
                                  "DTSTART;VALUE=DATE:" + std::string(day), "SUMMARY:" + ics_escape(summary),
                                  "DESCRIPTION:" + ics_escape(description), std::string("END:VEVENT")}) {
    out += line;
    out += CRLF;
  }
}

}  // namespace

// Cleaning comes first, so a line feed is the only line break left to handle. One pass over the
// characters keeps added backslashes from being escaped again: a;b becomes a\;b.
std::string ics_escape(std::string_view text) {
  const std::string plain = plain_text(text);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_weekly_review_ics(const Json& research_review, const std::set<std::string, std::less<>>& exclude_tickers,
                                     const platform::Env& env) {
  const std::string stamp = dtstamp(*env.clock);
  std::string out;
  for (std::string_view line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:", "CALSCALE:GREGORIAN"}) {
    out += line;
    if (line == "PRODID:") out += CALENDAR_PRODID;
    out += CRLF;
  }

  // Option expiries of the active positions, by ticker, legs in stored order.
  const auto all = wheel::all_positions_status(false, env);
  const auto positions = positions_by_ticker(*all);
  for (const auto& [ticker, status] : positions) {
    if (exclude_tickers.contains(ticker)) continue;
    for (const Json& leg_value : wheel::WheelRecordView(*status).open_options_or_empty()) {
      if (!leg_value.is_object()) continue;
      const JsonObject& leg = leg_value.get_object();
      const std::string expiry = text_or_value_text(find_member(leg, "expiry"));
      if (expiry.empty()) continue;
      const auto day = entry_day(find_member(leg, "expiry"));
      if (!day) continue;
      // The stored expiry text is part of the seed, so a leg whose expiry changes gets a new UID.
      ics_event(out, "expiry:" + ticker + ":" + text_or_value_text(find_member(leg, "id")) + ":" + expiry, *day,
                ticker + " option expiry",
                "Review the recorded " + text_or_value_text(find_member(leg, "type")) +
                    " outcome in quillmarrow. This calendar entry contains no recommendation.",
                stamp);
    }
  }

  // Every planned decision, whatever its date or ticker.
  for (const Json& decision : list_decisions(std::nullopt, std::nullopt, env)) {
    if (!decision.is_object()) continue;
    const JsonObject& fields = decision.get_object();
    if (text_or_empty(fields, "status") != "planned") continue;
    const auto day = entry_day(find_member(fields, "planned_action_date"));
    if (!day) continue;
    // This seed holds the id without the date, so moving the planned day keeps the UID and changes
    // only DTSTART.
    ics_event(out, "decision:" + text_or_value_text(find_member(fields, "id")), *day,
              text_or_value_text(find_member(fields, "ticker")) + " planned decision review",
              "Open quillmarrow and reconcile the recorded plan before acting.", stamp);
  }

  // Near verified research catalysts, in their queue's order.
  const JsonArray* catalysts = research_review.is_object()
                                   ? list_or_nothing(research_review.get_object(), "near_verified_catalysts")
                                   : nullptr;
  // Null means the review is not an object or gives no such list, and the calendar then simply has
  // no catalyst entries.
  if (catalysts) {
    for (const Json& catalyst_value : *catalysts) {
      if (!catalyst_value.is_object()) continue;
      const JsonObject& catalyst = catalyst_value.get_object();
      const auto day = entry_day(find_member(catalyst, "boundary"));
      if (!day) continue;
      std::string label;
      if (const JsonArray* assets = list_or_nothing(catalyst, "linked_assets")) {
        for (const Json& asset : *assets) {
          // The separator goes in only once there is text before it. Its comma is escaped later,
          // so AAA and BBB end up as "AAA\, BBB" in the summary.
          if (!label.empty()) label += ", ";
          label += text_or_value_text(&asset);
        }
      }
      // Covers a missing list, an empty one and one whose assets give no text.
      if (label.empty()) label = "Research";
      ics_event(out,
                "research-catalyst:" + text_or_value_text(find_member(catalyst, "id")) + ":" +
                    text_or_value_text(find_member(catalyst, "boundary")),
                *day, label + " research catalyst",
                "Review the verified catalyst in quillmarrow: " + text_or_value_text(find_member(catalyst, "description")) +
                    ". This calendar entry contains no recommendation or financial action.",
                stamp);
    }
  }

  out += "END:VCALENDAR";
  out += CRLF;
  return out;
}

}  // namespace marrowkit::desk
