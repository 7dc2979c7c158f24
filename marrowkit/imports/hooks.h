#pragma once
// The seams through which the import confirmation meets the parts that plug
// into it later: a connector's set-aside log and cursor, and the phone
// capture's checks. Each has a default that does nothing: no set-aside is in
// force, no cursor moves, every capture stage passes.
//
// The hooks are process-wide. install_import_hooks replaces them (the
// connector and phone code at start-up, tests for one scope through
// ScopedImportHooks); the confirmation takes a copy of them once per call.
// A hook that is not set keeps its default.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/preview.h"  // SetAsides
#include "marrowkit/wheel/record.h"    // ImportedHistoryEvent

namespace marrowkit::imports {

struct ImportHooks {
  // The connector's set-aside log: `current(connector_id)`, the entries in
  // force by (account id, event id). Read under the records-directory lock.
  std::function<SetAsides(std::string_view connector_id)> current_set_asides = {};
  // `advance_after_confirm(stage)`: stores the stage's `next_cursor` as the
  // connector's cursor. Called after the records-directory lock is released.
  std::function<void(const Json& stage)> advance_after_confirm = {};
  // `check_capture_stage(stage, mutation_id)` for phone-capture stages:
  // returns quietly or refuses (FinancialValidationError).
  std::function<void(const Json& stage, std::string_view mutation_id)> check_capture_stage = {};
  // `before_capture_replay(record, event, import_id, baseline)` for
  // phone-capture stages, before each row's replay, under the
  // records-directory lock: may change the event's `account_name` and
  // `broker`, may append a `link_option_reference` event to the record, or
  // refuses. `baseline` is the record's last event day as it was loaded.
  std::function<void(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                     const std::optional<std::string>& baseline)>
      before_capture_replay = {};
};

// The hooks in force, every one set (defaults where none was installed).
ImportHooks import_hooks();
// Installs `hooks`; unset members keep their defaults. Answers the hooks
// that were in force before.
ImportHooks install_import_hooks(ImportHooks hooks);

// Installs hooks for the lifetime of the scope (tests).
class ScopedImportHooks {
 public:
  explicit ScopedImportHooks(ImportHooks hooks);
  ~ScopedImportHooks();
  ScopedImportHooks(const ScopedImportHooks&) = delete;
  ScopedImportHooks& operator=(const ScopedImportHooks&) = delete;

 private:
  ImportHooks previous_;
};

}  // namespace marrowkit::imports
