/*
 * Keeps track of which broker rows the user has set aside by replaying a log of actions instead of
 * storing the current state. Reads load the document and pass it to state_of. Both writers run
 * inside with_store and replay the very document they append to, so the decision and the new entry
 * rest on the same contents. Undoing a set-aside is itself a new entry, so the history stays
 * whole.
 */
#include "marrowkit/connectors/set_asides.h"

#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::connectors {

namespace {

std::filesystem::path log_path(const platform::Env& env) { return storage::product_dir(env) / SET_ASIDE_FILE_NAME; }

// Built once, on first use, and shared by the reader and both writers, so they agree on version,
// size limit and shape.
const storage::StorePolicy& log_policy() {
  static const storage::StorePolicy policy{
      .version = SET_ASIDE_SCHEMA_VERSION,
      .make_default = [] { return JsonObject{{"schema_version", SET_ASIDE_SCHEMA_VERSION}, {"log", JsonArray{}}}; },
      .max_bytes = storage::SMALL_STORE_MAX_BYTES,
      .other_version = storage::OtherVersion::quarantine,
      .unsupported_message =
          [](std::string_view name) { return replace_placeholder(SET_ASIDE_LOG_OTHER_VERSION_MESSAGE, "{name}", name); },
      .unsupported_backup_label = "unsupported-version",
      .check_shape =
          [](const JsonObject& document) {
            // The writers call as_array on the log without a test of their own and depend on this
            // check having passed.
            const Json* log = find_member(document, "log");
            return log && log->is_array() ? storage::Shape::ok : storage::Shape::damaged;
          },
  };
  return policy;
}

// Walks the log from oldest to newest, so order matters: set aside, put back, set aside again
// leaves the row in force with the third entry's reason and time.
SetAsideState state_of(const JsonObject& document, std::string_view connector_id) {
  SetAsideState state;
  const Json* log = find_member(document, "log");
  if (!log || !log->is_array()) return state;
  for (const Json& item : log->as_array()) {
    if (!item.is_object()) continue;
    const JsonObject& entry = item.as_object();
    auto connector = find_string(entry, "connector");
    // Connectors share the log, and account and event ids are unique only within one of them, so
    // entries of others must be passed over.
    if (!connector || *connector != connector_id) continue;
    std::pair<std::string, std::string> key{text_or_value_text(find_member(entry, "account_id")),
                                            text_or_value_text(find_member(entry, "event_id"))};
    auto action = find_string(entry, "action");
    if (action && *action == "set_aside") {
      // Assignment replaces an earlier entry for the key; an insert would keep the outdated
      // reason.
      state[key] = entry;
    } else {
      // Any action other than "set_aside", even a missing one, lifts the entry. Erasing a key that
      // is not there does nothing.
      state.erase(key);
    }
  }
  return state;
}

// Only a boolean true counts. A missing flag means false, which matches set_aside writing the key
// only when it is true.
bool repeat_of(const JsonObject& entry) {
  const Json* repeat = find_member(entry, "repeat");
  return repeat && repeat->is_bool() && repeat->as_bool();
}


}  // namespace

bool is_set_aside_reason(std::string_view reason) {
  return reason == REASON_RECORDED_BY_HAND || reason == REASON_NOT_NEEDED;
}

SetAsideState current(std::string_view connector_id, const platform::Env& env) {
  return state_of(storage::load_store(log_path(env), log_policy(), env).document, connector_id);
}

imports::SetAsides current_for_preview(std::string_view connector_id, const platform::Env& env) {
  imports::SetAsides out;
  for (const auto& [key, entry] : current(connector_id, env)) {
    // An entry without a reason still counts as set aside and is passed on with an empty one.
    out[key] = imports::SetAsideEntry{std::string(find_string(entry, "reason").value_or("")), repeat_of(entry)};
  }
  return out;
}

JsonObject set_aside(std::string_view connector_id, const JsonObject& row, std::string_view reason,
                     platform::SysTime now, bool repeat, const platform::Env& env) {
  // Checked before the folder is made or the store opened, so a bad reason leaves the disk
  // untouched.
  if (!is_set_aside_reason(reason)) throw FinancialValidationError("reason", std::string(REASON_MESSAGE));
  platform::ensure_folder(log_path(env).parent_path(), *env.fs);
  // Built with the same text conversion as in state_of, so the key of a row matches the key read
  // back from its entry.
  const std::pair<std::string, std::string> key{text_or_value_text(find_member(row, "account_id")),
                                                text_or_value_text(find_member(row, "event_id"))};
  return storage::with_store(log_path(env), log_policy(),
                             [&](JsonObject& document, storage::StoreWrite& write) {
                               // The state is replayed here, from the document about to be
                               // changed; one read before with_store could be stale by the time of
                               // the append.
                               const SetAsideState state = state_of(document, connector_id);
                               auto in_force = state.find(key);
                               if (in_force != state.end() &&
                                   find_string(in_force->second, "reason").value_or("") == reason &&
                                   repeat_of(in_force->second) == repeat) {
                                 // Repeating a request adds nothing to the log. A different reason
                                 // or repeat flag does append: with "not_needed" in force, asking
                                 // for "recorded_by_hand" writes a new entry that takes over on
                                 // the next replay.
                                 write.skip();
                                 return in_force->second;
                               }
                               JsonObject entry;
                               entry["connector"] = connector_id;
                               entry["action"] = "set_aside";
                               entry["account_id"] = key.first;
                               entry["event_id"] = key.second;
                               entry["reason"] = reason;
                               for (std::string_view column : {"ticker", "event_type", "event_date"}) {
                                 const Json* given = given_member(row, column);
                                 entry[column] = given ? *given : Json(nullptr);
                               }
                               if (repeat) entry["repeat"] = true;
                               entry["at"] = platform::format_audit_timestamp(now);
                               // The log receives a copy, so the same entry can still be returned
                               // to the caller.
                               document["log"].as_array().emplace_back(entry);
                               return entry;
                             },
                             env)
      .result;
}

JsonObject put_back(std::string_view connector_id, std::string_view account_id, std::string_view event_id,
                    platform::SysTime now, const platform::Env& env) {
  platform::ensure_folder(log_path(env).parent_path(), *env.fs);
  const std::pair<std::string, std::string> key{std::string(account_id), std::string(event_id)};
  return storage::with_store(log_path(env), log_policy(),
                             [&](JsonObject& document) {
                               // Thrown before the append, so a refused call adds no entry.
                               // Putting the same row back twice fails the second time, as does
                               // naming a row that only another connector has set aside.
                               if (!state_of(document, connector_id).contains(key))
                                 throw FinancialValidationError("event_id", std::string(NOTHING_SET_ASIDE_MESSAGE));
                               JsonObject entry;
                               entry["connector"] = connector_id;
                               // No reason or row details are stored: the replay needs just the
                               // connector, the key and an action that is not "set_aside".
                               entry["action"] = "put_back";
                               entry["account_id"] = key.first;
                               entry["event_id"] = key.second;
                               entry["at"] = platform::format_audit_timestamp(now);
                               document["log"].as_array().emplace_back(entry);
                               return entry;
                             },
                             env)
      .result;
}

}  // namespace marrowkit::connectors
