/*
 * Keeps one process-wide set of import callbacks behind a mutex; installing a set fills its empty
 * members with do-nothing functions, and callers get copies, so the callbacks they run are not
 * called under this lock.
 */
#include "marrowkit/imports/hooks.h"

#include <mutex>

namespace marrowkit::imports {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

ImportHooks with_defaults(ImportHooks hooks) {
  if (!hooks.current_set_asides) hooks.current_set_asides = [](std::string_view) { return SetAsides{}; };
  if (!hooks.advance_after_confirm) hooks.advance_after_confirm = [](const Json&) {};
  if (!hooks.check_capture_stage) hooks.check_capture_stage = [](const Json&, std::string_view) {};
  if (!hooks.before_capture_replay)
    hooks.before_capture_replay = [](Json&, wheel::ImportedHistoryEvent&, std::string_view,
                                     const std::optional<std::string>&) {};
  return hooks;
}

ImportHooks& installed() {
  static ImportHooks hooks = with_defaults({});
  return hooks;
}

}  // namespace

ImportHooks import_hooks() {
  std::lock_guard guard(hooks_mutex());
  return installed();
}

ImportHooks install_import_hooks(ImportHooks hooks) {
  std::lock_guard guard(hooks_mutex());
  // Copied before the overwrite and under the same lock, so no other install can slip between
  // reading the old set and replacing it.
  ImportHooks previous = installed();
  installed() = with_defaults(std::move(hooks));
  return previous;
}

ScopedImportHooks::ScopedImportHooks(ImportHooks hooks) : previous_(install_import_hooks(std::move(hooks))) {}

// Nested scopes must end in reverse order, or an older set comes back too late.
ScopedImportHooks::~ScopedImportHooks() { install_import_hooks(std::move(previous_)); }

}  // namespace marrowkit::imports
