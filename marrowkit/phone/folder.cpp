/*
 * Keeps the chosen folder, the last sequence and the last write time in one JSON state file, and
 * turns a snapshot of the desk into one sealed file per paired phone. Calls that change the state
 * load it under the file lock, alter a FolderState and write it back whole; status and
 * forget_device just load it. A process-wide map of digests lets an unforced write stop early when
 * the desk has not changed, so a change of folder or a new phone has to clear it. FolderWriter
 * repeats write_snapshots on a detached thread and talks to that thread through a
 * reference-counted block.
 */
#include "marrowkit/phone/folder.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "marrowkit/app/settings.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/phone/snapshot.h"
#include "marrowkit/phone/state_file.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

namespace fs = std::filesystem;

struct Candidate {
  std::string_view label;
  std::string_view path;
};
// Suggestions come out in this order. Paths are relative to the home folder, and a part may hold
// one '*', which stands for any run of characters; a second '*' in the same part would be matched
// literally.
constexpr Candidate CANDIDATES[] = {
    {"iCloud Drive", "Library/Mobile Documents/com~apple~CloudDocs"},
    {"iCloud Drive", "iCloudDrive"},
    {"Google Drive", "Library/CloudStorage/GoogleDrive-*/My Drive"},
    {"Google Drive", "Google Drive/My Drive"},
    {"Dropbox", "Library/CloudStorage/Dropbox"},
    {"Dropbox", "Dropbox"},
    {"OneDrive", "Library/CloudStorage/OneDrive-Personal"},
    {"OneDrive", "OneDrive"},
};

// Lives in memory only, so the first unforced write of a process finds no digest and goes through
// even when the desk is unchanged.
struct Written {
  std::mutex mutex;
  std::map<std::string, std::string> digests;  // folder path → digest of the last snapshot written there
};
Written& written() {
  static Written instance;
  return instance;
}

JsonObject empty_state() {
  return JsonObject{{"version", FOLDER_STATE_VERSION}, {"folder", nullptr}, {"sequence", 0}, {"last_written_at", nullptr}};
}

// The typed form of the state file: an empty optional is stored as JSON null and read back as
// empty.
struct FolderState {
  std::optional<std::string> folder;
  std::uint64_t sequence = 0;
  std::optional<std::string> last_written_at;
};

// A field of the wrong type leaves its default instead of failing: {"folder": 7, "sequence": -3}
// reads as no folder and sequence 0.
FolderState read_state(const JsonObject& document) {
  FolderState state;
  if (const auto folder = find_string(document, "folder"); folder && !folder->empty()) state.folder = std::string(*folder);
  // The parsed number may be held as signed or unsigned, so both are tried. A negative one is
  // dropped, because the cast would turn -3 into a number near 2^64 that no clock reading could
  // pass.
  if (const Json* sequence = document.if_contains("sequence")) {
    if (sequence->is_uint64()) state.sequence = sequence->get_uint64();
    else if (sequence->is_int64() && sequence->get_int64() >= 0) state.sequence = static_cast<std::uint64_t>(sequence->get_int64());
  }
  if (const auto at = find_string(document, "last_written_at")) state.last_written_at = std::string(*at);
  return state;
}

// Rewrites the whole document, so the caller must hold the file lock from its load to this call,
// or a change made in between is lost.
void write_state(const FolderState& state, const platform::Env& env) {
  write_state_file(folder_state_path(env),
                   JsonObject{{"version", FOLDER_STATE_VERSION},
                              {"folder", state.folder ? Json(*state.folder) : Json()},
                              {"sequence", state.sequence},
                              {"last_written_at", state.last_written_at ? Json(*state.last_written_at) : Json()}},
                   env);
}

// The entries of a folder of the user's, or none when it cannot be listed
// (a cloud drive gone offline): what is done with them is done again later.
std::vector<platform::FolderEntry> listed_or_none(const fs::path& folder, platform::FileSystem& files) {
  try {
    return files.list_folder(folder);
  } catch (const std::system_error&) {
    return {};
  }
}

// Deletes the snapshot files in the subfolder of the phone (or of every phone).
void delete_snapshot_files(const fs::path& subfolder, std::optional<std::string_view> device_id,
                           platform::FileSystem& files) {
  for (const platform::FolderEntry& item : listed_or_none(subfolder, files)) {
    // Names that do not parse as snapshot files are the user's own and stay untouched.
    const auto parsed = parse_snapshot_file_name(item.name);
    if (parsed && (!device_id || parsed->device_id == *device_id))
      platform::remove_if_possible(subfolder / item.name, files);
  }
}

// Called after a new file is in place, so the newest KEEP files include it. Files of other phones
// are neither counted nor removed.
void keep_newest(const fs::path& subfolder, std::string_view device_id, platform::FileSystem& seam) {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  for (const platform::FolderEntry& item : listed_or_none(subfolder, seam)) {
    const auto parsed = parse_snapshot_file_name(item.name);
    if (parsed && parsed->device_id == device_id) files.emplace_back(parsed->sequence, subfolder / item.name);
  }
  // Sorts by the parsed number, highest first: as text, "99" would stand above "1790000000000".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = KEEP; i < files.size(); ++i) platform::remove_if_possible(files[i].second, seam);
}

// Whether a folder stands at `path` (links followed); false when that
// cannot be told.
bool is_folder(const fs::path& path, platform::FileSystem& files) {
  try {
    return platform::followed_kind(path, files) == platform::EntryKind::directory;
  } catch (const std::system_error&) {
    return false;
  }
}

// Asked at each write, so a running writer thread follows the switch without a restart.
bool link_switched_on(const platform::Env& env) {
  return app::SettingsView(app::load_settings(env)).feature_on("mobile_link");
}

fs::path home_folder(const platform::EnvironmentReader& environment) {
  return fs::path(platform::expand_user("~", environment));
}

// Walks one path part per call and appends each full match to `out`. Literal parts are joined
// unchecked; the folder test at the end, and the empty listing of a missing folder, drop the paths
// that do not exist.
void glob_into(const fs::path& base, const std::vector<std::string>& parts, std::size_t index,
               std::vector<fs::path>& out, platform::FileSystem& files) {
  if (index == parts.size()) {
    if (is_folder(base, files)) out.push_back(base);
    return;
  }
  const std::string& part = parts[index];
  const std::size_t star = part.find('*');
  if (star == std::string::npos) {
    glob_into(base / part, parts, index + 1, out, files);
    return;
  }
  const std::string prefix = part.substr(0, star), suffix = part.substr(star + 1);
  std::vector<std::string> names;
  for (const platform::FolderEntry& item : listed_or_none(base, files)) {
    const std::string& name = item.name;
    // The length test comes first: it keeps prefix and suffix from overlapping ("aba" does not
    // match "ab*ba") and keeps the subtraction below from wrapping on a short name.
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  // Makes the order of the suggestions independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) glob_into(base / name, parts, index + 1, out, files);
}

}  // namespace

fs::path folder_state_path(const platform::Env& env) { return storage::product_dir(env) / "mobile_folder.json"; }

JsonArray suggestions(const fs::path& home, platform::FileSystem& files) {
  JsonArray out;
  std::vector<std::string> seen;
  for (const Candidate& candidate : CANDIDATES) {
    std::vector<std::string> parts;
    std::string_view rest = candidate.path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      // Without a slash, substr takes the rest up to its end, which yields the last part.
      parts.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    std::vector<fs::path> found;
    glob_into(home, parts, 0, found, files);
    for (const fs::path& path : found) {
      const std::string text = path.string();
      // Compared as text without resolving links, so two links to one folder remain two
      // suggestions.
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      out.push_back(JsonObject{{"label", candidate.label}, {"path", text}});
    }
  }
  return out;
}

Json status(const platform::Env& env) {
  const FolderState state =
      read_state(load_state_file_unlocked(folder_state_path(env), FOLDER_STATE_VERSION, empty_state(), env));
  return JsonObject{{"folder", state.folder ? Json(*state.folder) : Json()},
                    {"last_written_at", state.last_written_at ? Json(*state.last_written_at) : Json()},
                    {"suggestions", suggestions(home_folder(*env.environment), *env.fs)}};
}

// The state is saved after the last check, so a refused path leaves the earlier choice in force.
std::string set_folder(std::string_view raw, const platform::Env& env) {
  const std::string text = trim(raw);
  // The limit counts code points, not bytes: 1024 pass, 1025 are refused. A NUL would cut the path
  // short wherever it is handed on as a C string.
  if (text.empty() || code_points(text) > MAX_PATH || text.find('\0') != std::string::npos)
    throw FinancialValidationError("path", std::string(FOLDER_PATH_MESSAGE));
  const fs::path path(text[0] == '~' ? platform::expand_user(text, *env.environment) : text);
  if (!path.is_absolute()) throw FinancialValidationError("path", std::string(FOLDER_ABSOLUTE_MESSAGE));
  if (!is_folder(path, *env.fs)) throw FinancialValidationError("path", std::string(FOLDER_MISSING_MESSAGE));
  std::error_code error;
  // Stores the real path, so a link changed later does not move the writes. The error code also
  // covers a folder that vanishes after the check above.
  const fs::path resolved = fs::canonical(path, error);
  if (error) throw FinancialValidationError("path", std::string(FOLDER_MISSING_MESSAGE));
  try {
    platform::ensure_folder(resolved / SUBFOLDER, *env.fs);
  } catch (const std::exception&) {
    throw FinancialValidationError("path", std::string(FOLDER_UNWRITABLE_MESSAGE));
  }
  // Looks at the result as well, so an entry of that name which is no folder is refused.
  if (!is_folder(resolved / SUBFOLDER, *env.fs))
    throw FinancialValidationError("path", std::string(FOLDER_UNWRITABLE_MESSAGE));
  {
    storage::FileLock lock(folder_state_path(env), env);
    FolderState state = read_state(load_state_file(folder_state_path(env), FOLDER_STATE_VERSION, empty_state(), env));
    // Only the folder is replaced; the sequence carries over, so numbers go on rising in the new
    // place.
    state.folder = resolved.string();
    write_state(state, env);
  }
  // Without this, choosing the same folder again with an unchanged desk would write nothing.
  forget_written();
  return resolved.string();
}

void clear_folder(const platform::Env& env) {
  {
    storage::FileLock lock(folder_state_path(env), env);
    FolderState state = read_state(load_state_file(folder_state_path(env), FOLDER_STATE_VERSION, empty_state(), env));
    // Done while the path is still known. No device id means the files of all phones, including
    // those no longer paired.
    if (state.folder) delete_snapshot_files(fs::path(*state.folder) / SUBFOLDER, std::nullopt, *env.fs);
    // The sequence is kept, so a folder chosen later continues above the numbers already used.
    state.folder.reset();
    state.last_written_at.reset();
    write_state(state, env);
  }
  forget_written();
}

void forget_device(std::string_view device_id, const platform::Env& env) {
  const FolderState state =
      read_state(load_state_file_unlocked(folder_state_path(env), FOLDER_STATE_VERSION, empty_state(), env));
  if (state.folder) delete_snapshot_files(fs::path(*state.folder) / SUBFOLDER, device_id, *env.fs);
}

void forget_written() {
  Written& w = written();
  std::lock_guard lock(w.mutex);
  w.digests.clear();
}

// Holds the file lock from loading the state to saving it, so two writers cannot take the same
// sequence. An exception on the way leaves the saved state and the remembered digest as they were,
// and the next unforced call tries again.
int write_snapshots(app::CredentialStore& credentials, bool force, const platform::Env& env) {
  if (!link_switched_on(env)) return 0;
  storage::FileLock lock(folder_state_path(env), env);
  FolderState state = read_state(load_state_file(folder_state_path(env), FOLDER_STATE_VERSION, empty_state(), env));
  const std::vector<PairedDevice> devices = list_devices(env);
  if (!state.folder || devices.empty()) return 0;
  const Json snapshot = build_phone_snapshot(std::nullopt, env);
  const std::string digest = snapshot_digest(snapshot);
  // The guard ends with this block, so the digest mutex is not held during file work. A forced
  // write skips the comparison but still records its digest at the end.
  if (!force) {
    Written& w = written();
    std::lock_guard guard(w.mutex);
    auto it = w.digests.find(*state.folder);
    if (it != w.digests.end() && it->second == digest) return 0;
  }
  const fs::path subfolder = fs::path(*state.folder) / SUBFOLDER;
  platform::ensure_folder(subfolder, *env.fs);
  const platform::SysTime now = env.clock->now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Takes the larger of the last number plus one and the clock in milliseconds. A first write at
  // 1790000000000 uses that number, a second in the same millisecond gets 1790000000001, and a
  // clock set back still gives 1790000000002. A time before 1970 counts as 0, since the cast would
  // make it huge.
  const std::uint64_t sequence = std::max<std::uint64_t>(state.sequence + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0)));
  // Serialised once; each phone gets the same text sealed with its own key.
  const std::string plain = canonical_text(snapshot, true);
  int count = 0;
  for (const PairedDevice& device : devices) {
    std::string key;
    try {
      key = link_key_for(credentials, device.id, env);
    } catch (const MobileLinkError&) {
      continue;  // listed without a usable key (a restored register): skipped
    }
    const std::string name = device.id + "-" + std::to_string(sequence) + ".kvelt";
    storage::atomic_write_text(subfolder / name, seal_for_folder(key, device.id, sequence, plain), env);
    // Prunes after the new file is written, so a failed write costs no older file.
    keep_newest(subfolder, device.id, *env.fs);
    ++count;
  }
  state.sequence = sequence;
  state.last_written_at = platform::format_audit_timestamp(now);
  write_state(state, env);
  Written& w = written();
  std::lock_guard guard(w.mutex);
  // Recorded last, once the files and the state are saved.
  w.digests[*state.folder] = digest;
  return count;
}

// --- The writer thread --------------------------------------------------------------

struct FolderWriter::Shared {
  mutable std::mutex mutex;
  // Signals both ways: the owner announces stop or forced, the thread announces ticks and its end.
  // Waiters with different conditions share it, hence notify_all.
  mutable std::condition_variable changed;
  bool stop = false;
  bool forced = false;
  // Set before the thread is created, so running() holds as soon as start returns.
  bool alive = false;
  std::size_t ticks = 0;
};

// The running thread's state as the pairing listener sees it; its mutex is
// held only to read or change the pointer.
struct FolderWriter::Running {
  std::mutex mutex;
  std::shared_ptr<Shared> shared;
};

FolderWriter::FolderWriter(StoreProvider credentials, platform::Env env)
    : credentials_(std::move(credentials)), env_(env), running_(std::make_shared<Running>()) {}

FolderWriter::~FolderWriter() { stop(); }

namespace {

// A free function, so the thread needs no FolderWriter, which may be destroyed first. It catches
// because an exception leaving a thread function would end the process.
int tick_with(const FolderWriter::StoreProvider& credentials, bool force, const platform::Env& env) {
  try {
    std::unique_ptr<app::CredentialStore> store = credentials();
    return write_snapshots(*store, force, env);
  } catch (const std::exception& error) {
    platform::Logger("mobile_folder").error(platform::event_line("phone_folder_write_failed"), error);
    return 0;
  }
}

}  // namespace

// Runs on the caller's thread, needs no start, and does not add to ticks().
int FolderWriter::tick(bool force) { return tick_with(credentials_, force, env_); }

void FolderWriter::start() {
  if (running()) return;
  auto shared = std::make_shared<Shared>();
  shared->alive = true;
  shared_ = shared;
  {
    std::lock_guard lock(running_->mutex);
    running_->shared = shared;
  }
  // Captures copies and no `this`; being detached, the thread may outlive the writer when stop
  // gives up waiting.
  std::thread([provider = credentials_, env = env_, shared] {
    pthread_setname_np(pthread_self(), std::string(WRITER_THREAD_NAME.substr(0, 15)).c_str());
    bool force = false;
    while (true) {
      // Runs without the mutex, so wake, stop and ticks do not wait for file work.
      tick_with(provider, force, env);
      std::unique_lock lock(shared->mutex);
      ++shared->ticks;
      shared->changed.notify_all();
      // The condition is tested before sleeping, so a wake or stop that came during the tick is
      // not lost. On a timeout neither flag is set and the next tick is unforced.
      shared->changed.wait_for(lock, std::chrono::seconds(CHECK_SECONDS), [&] { return shared->stop || shared->forced; });
      if (shared->stop) break;
      // Taken and cleared under one lock: several wakes during a tick merge into one forced tick.
      force = shared->forced;
      shared->forced = false;
    }
    std::lock_guard lock(shared->mutex);
    shared->alive = false;
    shared->changed.notify_all();
  }).detach();
}

void FolderWriter::stop() {
  // Moved out first, so a second stop returns at once. shared_ has no lock of its own, so start,
  // stop and the calls that read it need the same thread or outside locking.
  std::shared_ptr<Shared> shared = std::move(shared_);
  shared_.reset();
  if (!shared) return;
  {
    std::lock_guard lock(running_->mutex);
    running_->shared.reset();
  }
  std::unique_lock lock(shared->mutex);
  shared->stop = true;
  shared->changed.notify_all();
  // After the limit the thread finishes its tick, sees the flag and ends; its own reference keeps
  // the block alive.
  shared->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !shared->alive; });
}

bool FolderWriter::running() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->alive;
}

void FolderWriter::wake() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->forced = true;
  shared_->changed.notify_all();
}

PairingListener FolderWriter::pairing_listener() const {
  return [running = std::weak_ptr<Running>(running_)] {
    const std::shared_ptr<Running> writer = running.lock();
    if (!writer) return;
    std::shared_ptr<Shared> shared;
    {
      // Copies the pointer and lets go before taking the other mutex, so the two are never held
      // together here.
      std::lock_guard lock(writer->mutex);
      shared = writer->shared;
    }
    if (!shared) return;
    // Clearing the digests backs up the flag: should the forced tick fail, the next unforced one
    // still finds nothing to match and writes.
    forget_written();
    std::lock_guard lock(shared->mutex);
    shared->forced = true;
    shared->changed.notify_all();
  };
}

std::size_t FolderWriter::ticks() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->ticks;
}

// `count` is the total since start, not since this call, so a total already reached returns at
// once.
bool FolderWriter::wait_for_ticks(std::size_t count, std::chrono::milliseconds limit) const {
  if (!shared_) return false;
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->ticks >= count; });
}

}  // namespace marrowkit::phone
