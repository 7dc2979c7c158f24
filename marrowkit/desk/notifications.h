#pragma once
// Opt-in desktop reminders of decisions that are due: the digest (open legs
// past or near their expiry, plans due for action, breaches of the two
// generated portfolio constraints), built from local state without writing
// anything, and the check that posts each item once per local day.
//
// Files it writes: <product>/notifications-state.json ({schema_version 1,
// dates: {day: sorted posted ids}}, the 31 newest days), under its own file
// lock, held while posting, so that the scheduler thread and a headless run
// of another process never post an item twice on one day. Nothing is written
// when nothing was posted, nor on a platform without banners unless a poster
// is given.
//
// Banners exist on macOS only (osascript through the process runner, the
// texts passed as arguments, never inside the script); elsewhere the check
// only counts.
//
//   NotificationCheckResult result = run_notification_check();            // the launcher's check
//   JsonArray digest = build_notification_digest(today, {.wheels = statuses});

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/platform/process.h"

namespace marrowkit::desk {

inline constexpr std::string_view NOTIFICATION_TITLE = "quillmarrow decision due";
inline constexpr std::string_view OS_NOTIFICATIONS_UNSUPPORTED_REASON =
    "Desktop notification banners are available on macOS only. Due decisions still appear in quillmarrow every "
    "time you open it.";
inline constexpr std::string_view NOTIFICATION_STATE_FILE = "notifications-state.json";
inline constexpr int NOTIFICATION_STATE_DAYS = 31;
inline constexpr int DEFAULT_EXPIRY_DAYS_AHEAD = 7;

// What the digest is built from; anything absent is read from the stores
// (the findings only when positions and plans are read too, as the control
// room reads them: program_control_room_sources() in control_room.h).
struct DigestInputs {
  std::optional<Json> settings;                 // the settings record or its `notifications` block
  std::optional<Json> wheels;                   // ticker → position status
  std::optional<JsonArray> decisions;           // the plans
  std::optional<JsonArray> policy_findings;     // the continuous findings
};

// The ordered items {id, code, ticker, title, body}. Writes nothing. The
// settings, plans, book, findings and positions are read through `env`.
JsonArray build_notification_digest(platform::Date today, const DigestInputs& inputs, const platform::Env& env);

// True exactly on macOS.
bool os_notifications_supported();

// One banner through `osascript` (10 s); true when the system took it.
bool post_macos_notification(std::string_view title, std::string_view body,
                             platform::ProcessRunner& runner = platform::system_process_runner());

// Posts one item: true on success.
using NotificationPoster = std::function<bool(std::string_view title, std::string_view body)>;

struct NotificationCheckResult {
  bool enabled = false;
  long long candidates = 0;
  long long posted = 0;
  long long failed = 0;
  bool os_notifications = false;

  Json to_json() const;
};

// The check for `today` (the local day when absent). A poster replaces the
// macOS banner and makes the check post on any platform. The state file and
// the digest's stores go through `env`.
NotificationCheckResult run_notification_check(std::optional<platform::Date> today,
                                               const NotificationPoster& poster, const platform::Env& env);

}  // namespace marrowkit::desk
