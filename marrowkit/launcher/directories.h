#pragma once
// Where the desktop program keeps one user's files, and the steps that pin
// them before anything else runs.
//
// The support directory holds everything of one user:
//   <support>/data                 the records directory (default)
//   <support>/product              the product directory (default)
//   <support>/logs/quillmarrow.log the diagnostic log (log_file.h)
//   <support>/.instance.lock       the single-instance lock (instance_lock.h)
//   <support>/.migration.lock      held while a former installation's state is copied in
//   <support>/.migration-staging/  that copy while it is being made (data/, product/,
//                                  and source.json once the copy is complete)
//
// The directory decisions are pinned into the process environment
// (MARROWKIT_DATA_DIR, QUILLMARROW_PRODUCT_DATA_DIR, QUILLMARROW_STATIC_DIR),
// so that the programs it starts see the same paths; the desktop run puts the
// records and product folders into its Env (startup.h), which every
// component is handed.
//
// Copying a former installation is crash-safe: the files are copied (bytes,
// permission bits and modification times to the nanosecond, each fsynced)
// into the hidden staging folder; only when the copy is complete is
// source.json written there; then `data` and `product` are renamed into
// place and the notice is recorded last. A staging folder found later is
// finished when source.json is in it and removed otherwise, before anything
// else looks at the support directory, so a half-finished copy never
// becomes the workspace. The former directories are only ever read.
//
// Everything here runs on the launcher's main thread before any other
// thread of the program exists. The steps that touch files work through the
// Env they are handed; the launcher hands
// in its run's.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/backup_archive.h"

namespace marrowkit::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view SUPPORT_FOLDER_NAME = "quillmarrow";
inline constexpr std::string_view MIGRATION_STAGING_NAME = ".migration-staging";
inline constexpr std::string_view MIGRATION_SOURCE_FILE = "source.json";
inline constexpr std::string_view INTERFACE_MISSING_MESSAGE =
    "The quillmarrow interface is missing. Reinstall the application and try again.";
inline constexpr int DEFAULT_BACKUP_RETENTION = storage::DEFAULT_BACKUP_RETENTION;

// A start-up step that cannot go on (its text is logged and shown only as
// the generic start-up failure).
class StartupError : public std::runtime_error, public KindedError {
 public:
  explicit StartupError(const std::string& message) : std::runtime_error(message) {}
  const char* kind() const noexcept override { return "StartupError"; }
};

struct StateDirectories {
  fs::path support;
  fs::path records;
  fs::path product;
};

// This platform's default: Windows <APPDATA>/quillmarrow (a blank APPDATA
// read as <home>/AppData/Roaming); macOS <home>/Library/Application
// Support/quillmarrow; Linux $XDG_DATA_HOME/quillmarrow, else
// <home>/.local/share/quillmarrow. Never the program's install folder.
fs::path default_support_dir();

// QUILLMARROW_SUPPORT_DIR (with twins); else the parent of
// QUILLMARROW_PRODUCT_DATA_DIR (with twins); else the parent of
// MARROWKIT_DATA_DIR; else the default. Blank values count as absent; each
// is expanded and made absolute with links resolved. Creates nothing.
fs::path application_support_dir();

// Records: MARROWKIT_DATA_DIR when set and not blank, else <support>/data;
// product: QUILLMARROW_PRODUCT_DATA_DIR (with twins), else
// <support>/product; both resolved. Creates and pins nothing.
StateDirectories state_directories(const fs::path& support);

// Writes MARROWKIT_DATA_DIR and QUILLMARROW_PRODUCT_DATA_DIR.
void pin_state_directories(const StateDirectories& directories);

struct FormerDirectory {
  std::string source;  // "tesselby" or "Legacy"
  fs::path path;
};

// The former support directories, in the order they are tried:
// TESSELBY_SUPPORT_DIR else <home>/Library/Application Support/tesselby,
// then LEGACY_SUPPORT_DIR else <home>/Library/Application Support/Legacy
// (read directly, no deprecation warning). A candidate equal to `support`
// or to an earlier candidate is dropped.
std::vector<FormerDirectory> legacy_support_dirs(const fs::path& support);

// <directory>/data or <directory>/product is a folder holding at least one
// file at any depth.
bool contains_state(const fs::path& directory);

// Finishes (source.json present) or removes a staging folder left by a copy
// that was cut off. True when a finished copy was placed.
bool finish_staged_migration(const fs::path& support, const platform::Logger* logger,
                             const platform::Env& env);

// The copy-only migration: when the support directory holds no state of its
// own, copies `data` and `product` of the first former directory that holds
// any, records the notice and logs "event=legacy_state_migrated
// source=<name>". True when files were copied. A copy failure reaches the
// caller; the former directory is never changed.
bool migrate_legacy_state(const fs::path& support, const platform::Logger* logger,
                          const platform::Env& env);

// The front-end folder: QUILLMARROW_STATIC_DIR (with twins); else, in a
// packaged build, the `dashboard` folder beside the executable; else, in a
// source run, frontend/packages/dashboard/dist of the source tree (or the
// `dashboard` folder beside the executable when the build names no source
// tree). Computes only.
fs::path dashboard_dir();

// `seams` over the records and product folders of `directories`.
platform::Env over_folders(const platform::Env& seams, const StateDirectories& directories);

// Support directory, directories resolved and pinned, a staging folder
// finished or removed, the copy-only migration (its notice written in the
// product folder resolved here), folders created.
StateDirectories configure_state_directories(const platform::Env& seams);

// The setting `backup_retention` as a whole number; DEFAULT_BACKUP_RETENTION
// when missing, null or 0. Throws InvalidValueError when it is not a number.
int backup_retention(const JsonObject& settings);

// The start-up backup: (records, product, retention) → the archive written,
// or nothing when there was nothing to back up.
using StartupBackup = std::function<std::optional<fs::path>(const fs::path&, const fs::path&, int)>;

struct RuntimeDirectories {
  StateDirectories state;
  fs::path front_end;
};

// The start-up of the records that every way of starting the local service
// runs before it serves (the desktop run through configure_runtime, the
// standalone quillmarrow-service, the test hosts): interrupted restores and
// imports finished or put back under the records-directory lock, so that no
// request meets a cut-off placement (an import audit written for records
// still to be put back). A failure is logged as the warning
// "event=startup_recovery_failed" and answers false; the service still
// starts, and each reading of all records and each import confirmation
// recovers first.
bool recover_records_at_start(const StateDirectories& directories, const platform::Logger& logger,
                              const platform::Env& env);

// configure_state_directories; the front-end folder found (StartupError
// INTERFACE_MISSING_MESSAGE when it does not exist) and pinned; interrupted
// restores and imports recovered under the records-directory lock; then the
// start-up backup with the retention of the settings. A failing recovery or
// backup is logged as a warning and start-up goes on (without a backup
// after a failed recovery, so a half-restored workspace is never archived).
// Every step after the first works through `seams` over the folders resolved.
RuntimeDirectories configure_runtime(const StartupBackup& backup, const platform::Logger& logger,
                                     const platform::Env& seams);

// The first-launch sample: true when it was seeded (log
// "event=sample_workspace_seeded" is the caller's).
bool seed_sample_on_first_launch(const platform::Env& env);

}  // namespace marrowkit::launcher
