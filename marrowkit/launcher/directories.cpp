/*
 * Settles which folders hold one user's records and product data and gets them ready before the
 * local service starts. configure_runtime drives the sequence: configure_state_directories
 * resolves the folders from environment variables or the platform default, pins them into the
 * environment and brings in a former installation's state; then the front end is located,
 * interrupted work is recovered and the start-up backup runs. The migration copies into a staging
 * folder under the support directory, and source.json written there separates a complete copy from
 * a cut-off one. The order matters: later steps read the pinned variables or the Env built from
 * the resolved folders, and the backup runs only after a successful recovery.
 */
#include "marrowkit/launcher/directories.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "marrowkit/app/environment.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/import_recovery.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace storage; }

namespace marrowkit::launcher {

namespace {

// The same two names are used under a former directory, under the staging folder and under the
// support directory, so a staged folder reaches its place by a plain rename.
constexpr std::string_view kStateFolders[] = {"data", "product"};

// A variable's value when set and not blank after trimming.
std::optional<std::string> non_blank(std::optional<std::string> value) {
  // Trimming only decides whether the value is blank; the value itself is returned untrimmed.
  if (!value || core::trim(*value).empty()) return std::nullopt;
  return value;
}

fs::path home_dir() { return platform::resolve_user_path("~"); }

// The last argument of setenv replaces a value that is already present, so a resolved path takes
// the place of the spelling the user gave.
void set_env(std::string_view name, const std::string& value) {
  ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

// Empty folders nested at any depth do not count: a tree with only a/b/ in it answers false.
bool holds_a_file(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the second test. Any link counts as
    // a file, a dangling one included.
    if (!it->is_directory(kind) || it->is_symlink(kind)) return true;
  }
  return false;
}

// Must run after the last change to the target, since writing a file or adding entries to a folder
// moves its modification time.
void keep_times_and_mode(int fd, const struct stat& st, const fs::path& path) {
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits:
  // 0100640 becomes 0640.
  if (::fchmod(fd, st.st_mode & 07777) != 0) platform::throw_errno("chmod " + path.string());
  // futimens expects the access time first and the modification time second.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) platform::throw_errno("set times of " + path.string());
}

// One regular file: bytes, permission bits and times, on disk when it returns.
void copy_file_exact(const fs::path& from, const fs::path& to, const platform::Env& env) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) platform::throw_errno("open " + from.string());
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    platform::throw_errno("stat " + from.string());
  }
  // O_EXCL makes an existing target an error instead of overwriting it. Mode 0600 keeps the copy
  // private to the user until the source's own bits are applied at the end.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    platform::throw_errno("create " + to.string());
  }
  try {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof(buffer));
      if (n < 0) {
        // A signal arrived before any byte was read, so the same read is simply tried again.
        if (errno == EINTR) continue;
        platform::throw_errno("read " + from.string());
      }
      if (n == 0) break;
      env.fs->write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)), to);
    }
    env.fs->sync(out, to);
    keep_times_and_mode(out, st, to);
  } catch (...) {
    ::close(in);
    ::close(out);
    // The partial target stays in the staging folder. With no source.json beside it, the next
    // finish_staged_migration_locked removes the whole folder.
    throw;
  }
  ::close(in);
  ::close(out);
}

// A folder tree copied into `to` (which must not exist yet). Links to files
// are copied as the files they name; links to folders are left out.
void copy_tree_exact(const fs::path& from, const fs::path& to, const platform::Env& env) {
  env.fs->make_directory(to);  // its own bits follow the copy
  for (const auto& entry : platform::sorted_entries(from, *env.fs)) {
    const fs::path target = to / entry.filename();
    // status follows links, so a link to a file takes the regular-file branch. A dangling link,
    // socket or pipe matches neither branch and is left out.
    const fs::file_status status = fs::status(entry);
    if (fs::is_directory(status)) {
      // Following such a link could leave the tree, or recurse without end when it points back to
      // a parent folder.
      if (fs::is_symlink(fs::symlink_status(entry))) continue;
      copy_tree_exact(entry, target, env);
    } else if (fs::is_regular_file(status)) {
      copy_file_exact(entry, target, env);
    }
  }
  env.fs->sync_directory(to);
  // The folder's bits and times wait until its entries exist: a source mode of 0555 set earlier
  // could block creating them, and each new entry would move the modification time. If the source
  // cannot be examined or the copy cannot be opened, the folder keeps the bits it was created
  // with; a failure while applying them is thrown.
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      try {
        keep_times_and_mode(fd, st, to);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
  }
}

fs::path staging_folder(const fs::path& support) { return support / MIGRATION_STAGING_NAME; }

// Renames the staged folders into place, records the notice, removes the
// staging folder. A support folder that already holds files of its own is
// never replaced: its staged copy is dropped (the former files still exist).
void place_staged_copy(const fs::path& support, const std::string& source, const platform::Logger& logger,
                       const platform::Env& env) {
  const fs::path staging = staging_folder(support);
  // Can be run again after a cut-off. If `data` was renamed and the program then stopped, the next
  // run finds no staged `data`, skips it and goes on with `product`. Each folder is decided
  // separately, so one may be dropped while the other is placed.
  for (std::string_view name : kStateFolders) {
    const fs::path staged = staging / name;
    if (!platform::entry_exists(staged, *env.fs)) continue;
    const fs::path target = support / name;
    if (platform::entry_exists(target, *env.fs)) {
      if (holds_a_file(target)) {
        storage::remove_entry(staged, env);
        continue;
      }
      // rename cannot replace a folder that still contains subfolders, even empty ones, so the
      // target is cleared first.
      fs::remove_all(target);  // only empty folders
    }
    env.fs->rename(staged, target);
    env.fs->sync_directory(support);
  }
  // Recorded while source.json is still staged: a stop before the staging folder is removed leads
  // the next start through here again, so the notice is not lost.
  app::record_legacy_migration_notice(source, env);
  logger.info(platform::event_line(app::LEGACY_MIGRATION_EVENT, {{"source", source}}));
  fs::remove_all(staging);
  env.fs->sync_directory(support);
}

// Answers the former installation's name only when the copy is complete. {"source": "Legacy"}
// gives Legacy; a missing marker, unreadable JSON, a non-object, or an empty or non-string source
// gives nothing, and the caller then discards the staging folder.
std::optional<std::string> staged_source(const fs::path& staging, const platform::Env& env) {
  const fs::path marker = staging / MIGRATION_SOURCE_FILE;
  if (!platform::entry_exists(marker, *env.fs)) return std::nullopt;
  try {
    std::optional<Json> parsed = core::parse_json(env.fs->read_file(marker));
    if (parsed && parsed->is_object()) {
      const Json& value = *parsed;
      if (const auto* source = value.as_object().if_contains("source"); source && source->is_string()) {
        std::string text(source->as_string());
        if (!text.empty()) return text;
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

const platform::Logger& root_logger_or(const platform::Logger* logger) {
  // Built on first use and kept for the life of the program, so the returned reference stays valid
  // when the caller passed no logger.
  static const platform::Logger root;
  return logger ? *logger : root;
}

// Held while a staged copy is made, finished or removed (the maintenance
// flag pins the directories without the single-instance lock).
storage::FileLock migration_lock(const fs::path& support, const platform::Env& env) {
  // The lock's file lives in the support folder, which may not exist yet on a first launch.
  platform::ensure_folder(support, *env.fs);
  return storage::file_lock(support / "migration", env);
}

// The caller must already hold migration_lock. Keeping the locking outside lets
// migrate_legacy_state clean up and make a new copy under one lock.
bool finish_staged_migration_locked(const fs::path& support, const platform::Logger& logger, const platform::Env& env) {
  const fs::path staging = staging_folder(support);
  if (!platform::entry_exists(staging, *env.fs)) return false;
  if (auto source = staged_source(staging, env)) {
    place_staged_copy(support, *source, logger, env);
    return true;
  }
  // Nothing is lost by removing an incomplete copy: the former directories still hold the
  // originals, and migrate_legacy_state can start over.
  fs::remove_all(staging);
  env.fs->sync_directory(support);
  logger.warning(platform::event_line("legacy_state_copy_discarded"));
  return false;
}

}  // namespace

fs::path default_support_dir() {
#if defined(_WIN32)
  std::optional<std::string> appdata = non_blank(platform::env_raw("APPDATA"));
  fs::path base = appdata ? platform::resolve_user_path(core::trim(*appdata)) : home_dir() / "AppData" / "Roaming";
  return base / SUPPORT_FOLDER_NAME;
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / SUPPORT_FOLDER_NAME;
#else
  if (auto xdg = non_blank(platform::env_raw("XDG_DATA_HOME"))) {
    return platform::resolve_user_path(*xdg) / SUPPORT_FOLDER_NAME;
  }
  return home_dir() / ".local" / "share" / SUPPORT_FOLDER_NAME;
#endif
}

fs::path application_support_dir() {
  if (auto support = non_blank(platform::env_value("QUILLMARROW_SUPPORT_DIR"))) {
    return platform::resolve_user_path(*support);
  }
  // The parent is taken because the product folder normally sits directly under the support
  // directory: /srv/qm/product gives /srv/qm, and state_directories then puts the records in
  // /srv/qm/data.
  if (auto product = non_blank(platform::env_value("QUILLMARROW_PRODUCT_DATA_DIR"))) {
    return platform::resolve_user_path(*product).parent_path();
  }
  if (auto records = non_blank(platform::env_raw("MARROWKIT_DATA_DIR"))) {
    return platform::resolve_user_path(*records).parent_path();
  }
  return platform::resolved_path(default_support_dir());
}

// The two variables override independently, so records may lie outside `support` while product
// stays below it.
StateDirectories state_directories(const fs::path& support) {
  StateDirectories out;
  out.support = support;
  auto records = non_blank(platform::env_raw("MARROWKIT_DATA_DIR"));
  out.records = records ? platform::resolve_user_path(*records) : platform::resolved_path(support / "data");
  auto product = non_blank(platform::env_value("QUILLMARROW_PRODUCT_DATA_DIR"));
  out.product = product ? platform::resolve_user_path(*product) : platform::resolved_path(support / "product");
  return out;
}

// Once pinned, these values win over later defaults: state_directories answers the same folders
// whatever support path it is given.
void pin_state_directories(const StateDirectories& directories) {
  set_env("MARROWKIT_DATA_DIR", directories.records.string());
  set_env("QUILLMARROW_PRODUCT_DATA_DIR", directories.product.string());
}

std::vector<FormerDirectory> legacy_support_dirs(const fs::path& support) {
  const fs::path library = home_dir() / "Library" / "Application Support";
  std::vector<FormerDirectory> candidates;
  const fs::path current = platform::resolved_path(support);
  auto add = [&](std::string source, std::string_view variable, std::string_view folder) {
    auto value = non_blank(platform::env_raw(variable));
    fs::path path = value ? platform::resolve_user_path(*value) : platform::resolved_path(library / folder);
    // Both sides are resolved paths, so the support directory is recognised under another spelling
    // and never becomes its own source.
    if (path == current) return;
    for (const auto& earlier : candidates) {
      // When both variables name the same folder, the first entry stays and the source is reported
      // as tesselby.
      if (earlier.path == path) return;
    }
    candidates.push_back({std::move(source), std::move(path)});
  };
  add("tesselby", "TESSELBY_SUPPORT_DIR", "tesselby");
  add("Legacy", "LEGACY_SUPPORT_DIR", "Legacy");
  return candidates;
}

// Empty `data` and `product` folders do not count as state, so the ones
// configure_state_directories creates do not prevent a migration at a later start.
bool contains_state(const fs::path& directory) {
  for (std::string_view name : kStateFolders) {
    if (holds_a_file(directory / name)) return true;
  }
  return false;
}

bool finish_staged_migration(const fs::path& support, const platform::Logger* logger, const platform::Env& env) {
  auto lock = migration_lock(support, env);
  return finish_staged_migration_locked(fs::absolute(support), root_logger_or(logger), env);
}

bool migrate_legacy_state(const fs::path& support_in, const platform::Logger* logger_in, const platform::Env& env) {
  const fs::path support = fs::absolute(support_in);
  const platform::Logger& logger = root_logger_or(logger_in);
  auto lock = migration_lock(support, env);
  // The result is not needed, because the next check looks at what is now in place. This call also
  // clears any leftover staging folder, which copy_tree_exact relies on when it creates its
  // targets.
  finish_staged_migration_locked(support, logger, env);
  if (contains_state(support)) return false;
  const fs::path staging = staging_folder(support);
  for (const auto& former : legacy_support_dirs(support)) {
    std::error_code ec;
    // The first former directory with files wins; later ones are not merged into it.
    if (!fs::is_directory(former.path, ec) || !contains_state(former.path)) continue;
    bool copied = false;
    for (std::string_view name : kStateFolders) {
      const fs::path source = former.path / name;
      if (!fs::is_directory(source, ec)) continue;
      // The staging folder is created only once there is something to copy.
      if (!copied) {
        platform::ensure_folder(staging, *env.fs);
        copied = true;
      }
      copy_tree_exact(source, staging / name, env);
    }
    if (!copied) continue;
    // The names of the copied folders must be on disk before source.json appears, since that
    // marker declares the copy complete. From then on an interrupted run is finished rather than
    // discarded.
    env.fs->sync_directory(staging);
    storage::atomic_write_json(staging / MIGRATION_SOURCE_FILE, Json{{"source", former.source}}, env);
    place_staged_copy(support, former.source, logger, env);
    return true;
  }
  return false;
}

fs::path dashboard_dir() {
  if (auto configured = non_blank(platform::env_value("QUILLMARROW_STATIC_DIR"))) {
    return platform::resolve_user_path(*configured);
  }
  const fs::path beside = app::running_executable().parent_path() / "dashboard";
#ifdef MARROWKIT_PACKAGED_BUILD
  return beside;
#else
  const fs::path tree = platform::source_tree();
  if (tree.empty()) return beside;
  return tree / "frontend" / "packages" / "dashboard" / "dist";
#endif
}

// Works on a copy, so the caller's `seams` keep their own folders while the other members carry
// over.
platform::Env over_folders(const platform::Env& seams, const StateDirectories& directories) {
  platform::Env env = seams;
  env.records_dir = directories.records;
  env.product_dir = directories.product;
  return env;
}

StateDirectories configure_state_directories(const platform::Env& seams) {
  StateDirectories directories = state_directories(application_support_dir());
  pin_state_directories(directories);
  const platform::Env env = over_folders(seams, directories);
  // Runs before the folders are created, so staged folders can usually be renamed to names still
  // free. An exception here is not caught and ends the start-up, unlike a failed recovery or
  // backup.
  migrate_legacy_state(directories.support, nullptr, env);
  platform::ensure_folder(directories.records, *env.fs);
  platform::ensure_folder(directories.product, *env.fs);
  return directories;
}

int backup_retention(const JsonObject& settings) {
  const Json* value = settings.if_contains("backup_retention");
  if (!value || value->is_null()) return DEFAULT_BACKUP_RETENTION;
  long long number = 0;
  if (value->is_int64()) number = value->as_int64();
  else if (value->is_uint64()) number = static_cast<long long>(std::min<std::uint64_t>(value->as_uint64(), 1u << 30));
  else if (value->is_bool()) number = value->as_bool() ? 1 : 0;
  else if (value->is_double()) {
    const double d = value->as_double();
    if (!std::isfinite(d)) throw InvalidValueError("backup_retention is not a whole number");
    // The fraction is cut off toward zero: 7.9 gives 7, and 0.5 gives 0, which then selects the
    // default.
    number = static_cast<long long>(d);
  } else if (value->is_string()) {
    const std::string text = core::trim(value->as_string());
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be mistaken for one here.
    errno = 0;
    number = std::strtoll(text.c_str(), &end, 10);
    // The whole trimmed text must be a number: " 12 " gives 12, while "12x", "1.5" and a blank
    // string throw.
    if (text.empty() || errno != 0 || *end != '\0') throw InvalidValueError("backup_retention is not a whole number");
  } else {
    throw InvalidValueError("backup_retention is not a whole number");
  }
  if (number == 0) return DEFAULT_BACKUP_RETENTION;
  // The range of plus or minus 2^30 fits an int, so the cast keeps the value. Negative numbers are
  // passed on as they are.
  return static_cast<int>(std::clamp<long long>(number, -(1 << 30), 1 << 30));
}

bool recover_records_at_start(const StateDirectories& directories, const platform::Logger& logger,
                              const platform::Env& env) {
  try {
    // Taken inside the try, so an exception while getting the lock also counts as a failed
    // recovery. It is held until recovery ends.
    auto lock = storage::state_lock(directories.records, env);
    wheel::recover_interrupted_work(directories.records, directories.product, env);
    return true;
  } catch (const std::exception& e) {
    logger.warning(platform::event_line("startup_recovery_failed"), e);
    return false;
  }
}

RuntimeDirectories configure_runtime(const StartupBackup& backup, const platform::Logger& logger,
                                     const platform::Env& seams) {
  RuntimeDirectories out;
  out.state = configure_state_directories(seams);
  const platform::Env env = over_folders(seams, out.state);
  out.front_end = dashboard_dir();
  std::error_code ec;
  // Checked before recovery and backup touch the records, and before the path is pinned, so a
  // folder that does not exist is not handed on through the environment.
  if (!fs::is_directory(out.front_end, ec)) throw StartupError(std::string(INTERFACE_MISSING_MESSAGE));
  set_env("QUILLMARROW_STATIC_DIR", out.front_end.string());

  if (!recover_records_at_start(out.state, logger, env)) {
    logger.warning(platform::event_line("startup_backup_skipped", {{"reason", "recovery_failed"}}));
    // Both folder results are already filled in, so the caller can start the service without a
    // backup.
    return out;
  }
  try {
    // Inside the try, so unreadable settings cost the backup and not the start-up. They are read
    // even when `backup` is empty.
    const int retention = backup_retention(app::load_settings(env));
    if (backup) backup(out.state.records, out.state.product, retention);
    else logger.info(platform::event_line("startup_backup_unavailable"));
  } catch (const std::exception& e) {
    logger.warning(platform::event_line("startup_backup_failed"), e);
  }
  return out;
}

bool seed_sample_on_first_launch(const platform::Env& env) {
  auto report = sample::seed_sample_on_first_launch(env);
  // No report at all counts as not seeded.
  return report && flag_or_false(object_or_empty(*report), "seeded");
}

}  // namespace marrowkit::launcher
