/*
 * Turns stored wheel positions, planned decisions and policy findings into a sorted list of
 * reminder items, and posts the ones not yet posted on the given day. The add_ functions each
 * append items to one shared list, which build_notification_digest then sorts and strips down to
 * its JSON values. run_notification_check builds that digest, passes each new item to a poster,
 * and records the posted ids per day in a state file. Reading that file, posting and writing it
 * back all happen under one file lock, so that order has to stay.
 */
#include "marrowkit/desk/notifications.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {

namespace {

constexpr std::string_view kDash = "\xe2\x80\x94";  // em dash

// Reminders stay off unless the settings turn them on; the other two fields matter once a digest
// is built.
struct Block {
  bool enabled = false;
  long long expiry_days_ahead = DEFAULT_EXPIRY_DAYS_AHEAD;
  bool include_planned_decisions = true;
};

// Accepts either the whole settings object or the bare notifications block: without an inner
// "notifications" object the keys are read from the object itself. A missing key or a value of the
// wrong type leaves that field at its default.
Block read_block(const Json& settings) {
  Block block;
  if (!settings.is_object()) return block;
  const JsonObject* object = &settings.as_object();
  if (const Json* inner = find_member(*object, "notifications"); inner && inner->is_object()) object = &inner->as_object();
  if (const Json* on = find_member(*object, "enabled"); on && on->is_bool()) block.enabled = on->as_bool();
  if (const Json* days = find_member(*object, "expiry_days_ahead")) {
    // Zero doubles as "no usable number", so a stored 0, a fraction or a string all keep the
    // default. The unsigned branch is capped before the cast so that a huge value cannot overflow.
    long long value = 0;
    if (days->is_int64()) value = days->as_int64();
    else if (days->is_uint64()) value = static_cast<long long>(std::min<std::uint64_t>(days->as_uint64(), 36500));
    if (value != 0) block.expiry_days_ahead = value;
  }
  if (const Json* plans = find_member(*object, "include_planned_decisions"); plans && plans->is_bool())
    block.include_planned_decisions = plans->as_bool();
  return block;
}

// The three sort fields sit beside the finished JSON so that sorting never has to look inside it.
struct Item {
  int rank = 0;          // kind order
  std::string sort_key;  // date or rule id
  std::string ticker;
  JsonObject value;
};

Item make_item(int rank, std::string sort_key, std::string id, std::string_view code, std::string ticker,
               std::string body) {
  Item item;
  item.rank = rank;
  item.sort_key = std::move(sort_key);
  // Copied here because the same string is moved into the JSON three lines below; swapping the two
  // would leave the sort field empty.
  item.ticker = ticker;
  item.value["id"] = std::move(id);
  item.value["code"] = code;
  item.value["ticker"] = std::move(ticker);
  item.value["title"] = NOTIFICATION_TITLE;
  item.value["body"] = std::move(body);
  return item;
}

// Gives "today" for 0, "in 1 day" for 1 and "in 3 days" for 3. The caller handles negative counts
// before getting here.
std::string timing(long long days) {
  if (days == 0) return "today";
  return "in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

// Overdue legs are reported however old they are, while the look-ahead limits only future ones.
// With today 2025-03-10 and ahead 7, an expiry of 03-09 gives -1 and is past expiry, 03-17 gives 7
// and is due, and 03-18 gives 8 and adds nothing. Legs without a readable expiry are skipped.
void add_legs(std::vector<Item>& items, const Json& wheels, platform::Date today, long long ahead) {
  if (!wheels.is_object()) return;
  std::vector<std::pair<std::string, const JsonObject*>> positions;
  for (const auto& [key, value] : wheels.as_object())
    if (value.is_object()) positions.emplace_back(std::string(key), &value.as_object());
  // Sorting by key makes the order independent of how the object stores its members; the later
  // stable sort keeps this order between ties.
  std::sort(positions.begin(), positions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto today_days = std::chrono::sys_days(today);
  for (const auto& [key, position] : positions) {
    const std::string ticker = nonempty_text_or(*position, "ticker", key);
    for (const JsonObject* leg : wheel::WheelRecordView(*position).open_legs()) {
      auto expiry_text = find_string(*leg, "expiry");
      if (!expiry_text) continue;
      auto expiry = app::parse_iso_date(*expiry_text);
      if (!expiry) continue;
      const long long days = (std::chrono::sys_days(*expiry) - today_days).count();
      const std::string expiry_str(*expiry_text);
      const std::string leg_id = nonempty_text_or(*leg, "id", "open-option");
      if (days < 0) {
        // The expiry is part of the id, so a leg whose expiry changes counts as a new reminder
        // even on a day when the old one was posted.
        items.push_back(make_item(0, expiry_str, "past_expiry:" + ticker + ":" + leg_id + ":" + expiry_str,
                                  "past_expiry", ticker,
                                  ticker + " " + std::string(kDash) + " unresolved open option expired on " +
                                      expiry_str + "."));
      } else if (days <= ahead) {
        items.push_back(make_item(1, expiry_str, "expiry_due:" + ticker + ":" + leg_id + ":" + expiry_str,
                                  "expiry_due", ticker,
                                  ticker + " " + std::string(kDash) + " open option expires " + timing(days) +
                                      " on " + expiry_str + "."));
      }
    }
  }
}

void add_plans(std::vector<Item>& items, const JsonArray& plans, platform::Date today) {
  const std::string today_text = platform::iso_date(today);
  for (const auto& value : plans) {
    if (!value.is_object()) continue;
    const JsonObject& plan = value.as_object();
    if (find_string(plan, "status") != std::optional<std::string_view>("planned")) continue;
    auto date = find_string(plan, "planned_action_date");
    // ISO dates sort as text in calendar order, so a string comparison is enough once the date has
    // parsed. A plan dated today is already due; only later dates are skipped.
    if (!date || !app::parse_iso_date(*date) || std::string(*date) > today_text) continue;
    const std::string ticker = nonempty_text_or(plan, "ticker", "Portfolio");
    const std::string plan_id = nonempty_text_or(plan, "id", "planned-decision");
    const std::string day(*date);
    items.push_back(make_item(2, day, "planned_decision_due:" + ticker + ":" + plan_id + ":" + day,
                              "planned_decision_due", ticker,
                              ticker + " " + std::string(kDash) + " recorded decision was due for action or review on " +
                                  day + "."));
  }
}

// Only the two rules named below produce reminders; findings of other rules are passed over.
void add_findings(std::vector<Item>& items, const JsonArray& findings, platform::Date today) {
  const std::string today_text = platform::iso_date(today);
  for (const auto& value : findings) {
    if (!value.is_object()) continue;
    const JsonObject& finding = value.as_object();
    auto rule = find_string(finding, "rule_id");
    if (!rule) continue;
    std::string label;
    if (*rule == "allocation_drift_ceiling") label = "allocation drift";
    else if (*rule == "loss_tolerance_budget") label = "saved-scenario loss budget";
    else continue;
    const std::string ticker = nonempty_text_or(finding, "ticker", "Portfolio");
    const std::string rule_id(*rule);
    // The id carries today's date, as no date is read from the finding, and the rule id takes the
    // date's place as sort key.
    items.push_back(make_item(3, rule_id, "continuous_policy:" + rule_id + ":" + ticker + ":" + today_text,
                              "continuous_policy_breach", ticker,
                              ticker + " " + std::string(kDash) + " " + label +
                                  " is beyond its operator-authored constraint."));
  }
}

// The continuous findings of today's book through the control room's own
// sources; never fails the digest.
JsonArray computed_findings(platform::Date today, const platform::Env& env) {
  // A failure here costs only the policy items: it is logged, and the expiry and plan reminders
  // still go out.
  try {
    const ControlRoomSources sources = program_control_room_sources(env);
    return sources.continuous_findings(sources.book(today));
  } catch (const std::exception& error) {
    platform::Logger().warning(platform::event_line("policy_notification_projection_failed"), error);
    return {};
  }
}

// Returns the posted ids by day. A state of another shape or schema version reads as an empty
// history, so every item then counts as not yet posted.
JsonObject posted_dates(const Json& state) {
  if (!state.is_object()) return {};
  const JsonObject& object = state.as_object();
  const Json* version = find_member(object, "schema_version");
  const Json* dates = find_member(object, "dates");
  if (!version || !version->is_int64() || version->as_int64() != 1 || !dates || !dates->is_object()) return {};
  return dates->as_object();
}

}  // namespace

// Each input that is given replaces the stored data it stands for. The enabled switch is not
// consulted here, so a digest can be built while posting is off.
JsonArray build_notification_digest(platform::Date today, const DigestInputs& inputs, const platform::Env& env) {
  const Block block = read_block(inputs.settings ? *inputs.settings : Json(app::load_settings(env)));
  // Findings are computed from the stored book, so they are left out once the caller supplies
  // wheels or decisions, which may describe a different book. Supplying settings alone does not
  // stop them.
  const bool compute_findings = !inputs.policy_findings && !inputs.wheels && !inputs.decisions;
  const Json wheels = inputs.wheels ? *inputs.wheels : wheel::all_status(false, env);
  std::vector<Item> items;
  add_legs(items, wheels, today, block.expiry_days_ahead);
  if (block.include_planned_decisions)
    add_plans(items, inputs.decisions ? *inputs.decisions : list_decisions(std::nullopt, std::nullopt, env), today);
  if (inputs.policy_findings) add_findings(items, *inputs.policy_findings, today);
  else if (compute_findings) add_findings(items, computed_findings(today, env), today);
  // Orders by kind first, so past expiries lead, then by date or rule id, then by ticker.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.ticker < b.ticker;
  });
  JsonArray digest;
  for (auto& item : items) digest.push_back(std::move(item.value));
  return digest;
}

bool os_notifications_supported() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

bool post_macos_notification(std::string_view title, std::string_view body, platform::ProcessRunner& runner) {
  platform::ProcessRequest request;
  // Title and body travel as arguments to a fixed script, so quotes or backslashes in them are
  // never parsed as AppleScript. The "--" ends the options, keeping a title that starts with a
  // dash as plain text.
  request.argv = {"osascript", "-e",
                  "on run argv\ndisplay notification (item 2 of argv) with title (item 1 of argv)\nend run", "--",
                  std::string(title), std::string(body)};
  // Bounds the wait, since the notification check posts while holding the state file's lock.
  request.timeout = std::chrono::seconds(10);
  try {
    const platform::ProcessResult result = runner.run(request);
    if (result.timed_out) {
      platform::Logger().warning(platform::event_line("notification_post_failed", {{"type", "TimeoutExpired"}}));
      return false;
    }
    if (result.exit_code == 0) return true;
    platform::Logger().warning(
        platform::event_line("notification_post_failed", {{"exit_code", std::to_string(result.exit_code)}}));
    return false;
  } catch (const std::exception& error) {
    platform::Logger().warning(platform::event_line("notification_post_failed"), error);
    return false;
  }
}

Json NotificationCheckResult::to_json() const {
  JsonObject out;
  out["enabled"] = enabled;
  out["candidates"] = candidates;
  out["posted"] = posted;
  out["failed"] = failed;
  out["os_notifications"] = os_notifications;
  return out;
}

// Items already posted that day are skipped without being counted, so posted plus failed can be
// less than candidates. When disabled, it returns before any digest is built.
NotificationCheckResult run_notification_check(std::optional<platform::Date> today, const NotificationPoster& poster,
                                               const platform::Env& env) {
  NotificationCheckResult result;
  result.os_notifications = os_notifications_supported();
  const Block block = read_block(app::load_settings(env));
  if (!block.enabled) return result;
  result.enabled = true;
  const platform::Date day = today ? *today : app::local_today(*env.clock);
  const JsonArray digest = build_notification_digest(day, {}, env);
  result.candidates = static_cast<long long>(digest.size());
  // With no poster and no system support the candidates are still reported, but nothing is posted
  // and the state file is left alone.
  if (!poster && !result.os_notifications) return result;

  const NotificationPoster post = poster ? poster : NotificationPoster([](std::string_view title, std::string_view body) {
    return post_macos_notification(title, body);
  });
  const std::filesystem::path path = storage::product_dir(env) / std::string(NOTIFICATION_STATE_FILE);
  // Held until return, so that two overlapping checks cannot both read the same history and post
  // the same items twice.
  auto lock = storage::file_lock(path, env);
  JsonObject dates = posted_dates(storage::safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env));
  const std::string key = platform::iso_date(day);
  std::set<std::string> done;
  if (const Json* list = dates.if_contains(key); list && list->is_array())
    for (const auto& id : list->as_array())
      if (id.is_string()) done.insert(std::string(id.as_string()));
  for (const auto& value : digest) {
    const JsonObject& item = value.as_object();
    const std::string id(item.at("id").as_string());
    // Also catches two items with the same id within one digest, once the first has been posted.
    if (done.count(id)) continue;
    bool ok = false;
    // A throwing poster counts as one failed item and the loop goes on. Failed ids stay out of the
    // set, so the next check that day tries them again.
    try {
      ok = post(item.at("title").as_string(), item.at("body").as_string());
    } catch (const std::exception& error) {
      platform::Logger().warning(platform::event_line("notification_post_failed"), error);
    }
    if (ok) {
      done.insert(id);
      ++result.posted;
    } else {
      ++result.failed;
    }
  }
  if (result.posted == 0) return result;
  JsonArray ids;
  for (const auto& id : done) ids.emplace_back(id);
  // The set holds the earlier ids as well as the new ones, so replacing the day's list loses
  // nothing.
  dates[key] = std::move(ids);
  std::vector<std::string> days;
  for (const auto& [name, unused] : dates) days.emplace_back(name);
  // Sorting through reverse iterators puts the newest day first, and the loop erases those past
  // the limit. With a limit of 3 and four days stored, only index 3, the oldest, goes. The names
  // are copied first because erasing while iterating over the object would be invalid.
  std::sort(days.rbegin(), days.rend());
  for (std::size_t i = NOTIFICATION_STATE_DAYS; i < days.size(); ++i) dates.erase(days[i]);
  JsonObject state;
  state["schema_version"] = 1;
  state["dates"] = std::move(dates);
  storage::atomic_write_json(path, state, env);
  return result;
}

}  // namespace marrowkit::desk
