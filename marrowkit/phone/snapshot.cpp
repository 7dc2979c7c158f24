/*
 * Cuts a full control-room snapshot down to a small JSON object for the phone by copying listed
 * keys rather than removing unwanted ones, so a key added to the control room stays out until a
 * field list names it. build_phone_snapshot gathers the inputs through `env` and passes them to
 * phone_snapshot_from, which does no reading of its own. snapshot_digest then gives a fingerprint
 * that ignores when the snapshot was made.
 */
#include "marrowkit/phone/snapshot.h"

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

template <std::size_t N>
JsonObject cut(const Json& source, const std::string_view (&fields)[N]) {
  // Each listed key is written even when the source lacks it or is no object: the value is then
  // null, so the result has the same keys whatever comes in.
  JsonObject out;
  const JsonObject* object = source.is_object() ? &source.get_object() : nullptr;
  for (std::string_view key : fields) {
    const Json* value = object ? object->if_contains(key) : nullptr;
    out[key] = value ? *value : Json();
  }
  return out;
}

Json first_open_option(const Json& row) {
  const wheel::WheelRecordView view = wheel::WheelRecordView::over(row);
  // A non-empty list of legs wins over the single option; the single one is looked at when the
  // list is empty, and null is returned when there is neither.
  if (const JsonArray& legs = view.open_options_or_empty(); !legs.empty()) return cut(legs.front(), OPTION_FIELDS);
  if (const JsonObject* single = view.open_option_or_nothing()) return cut(Json(*single), OPTION_FIELDS);
  return nullptr;
}

}  // namespace

Json phone_snapshot_from(const Json& control_room, const Json& currency, const JsonArray& captures,
                         platform::SysTime now) {
  JsonArray inbox, positions;
  // A missing or non-list member leaves the array empty, so both lists are present in the result.
  if (const JsonArray* items = list_or_nothing(member_of(control_room, "decision_inbox")))
    for (const Json& item : *items) inbox.push_back(cut(item, INBOX_FIELDS));
  if (const JsonArray* rows = list_or_nothing(member_of(control_room, "wheel_positions"))) {
    for (const Json& row : *rows) {
      JsonObject position = cut(row, POSITION_FIELDS);
      // Added after the cut because it is derived from the row, not copied from a key in
      // POSITION_FIELDS.
      position["open_option"] = first_open_option(row);
      positions.push_back(std::move(position));
    }
  }
  return JsonObject{{"schema", PHONE_SNAPSHOT_SCHEMA},
                    {"generated_at", platform::format_audit_timestamp(now)},
                    {"currency", currency},
                    {"decision_inbox", std::move(inbox)},
                    {"wheel_positions", std::move(positions)},
                    {"captures", captures}};
}

Json build_phone_snapshot(std::optional<platform::Date> today, const platform::Env& env) {
  Json control_room;
  {
    // Held until the control room is built; the braces end it before the settings and capture
    // states are read.
    auto pass = wheel::one_status_pass();
    control_room = desk::build_control_room_snapshot(today ? *today : app::local_today(*env.clock),
                                                     desk::program_control_room_sources(env), env);
  }
  const JsonObject settings = app::load_settings(env);
  const Json* currency = settings.if_contains("currency");
  // One reading serves both the capture states and `generated_at`, so the two agree on the time.
  const platform::SysTime now = env.clock->now();
  return phone_snapshot_from(control_room, currency ? *currency : Json(), states_for_phone(now, env), now);
}

std::string snapshot_digest(const Json& snapshot) {
  Json copy = snapshot;
  // Without this, two snapshots with equal content built a moment apart would get different
  // digests. The erase works on a copy, leaving the caller's snapshot whole.
  if (copy.is_object()) copy.as_object().erase("generated_at");
  return sha256_hex(canonical_text(copy));
}

}  // namespace marrowkit::phone
