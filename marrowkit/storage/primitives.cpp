#include "marrowkit/storage/primitives.h"

#include "marrowkit/core/csv.h"
#include "marrowkit/storage/versioned_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/temporaries.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/large_blocks.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/logging.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::storage {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view RECOVERY_STORE_NAME = "issues.json";
constexpr std::string_view REENTRY_MESSAGE = "This thread already holds the lock ";
constexpr std::string_view TEXT_NOT_UTF8_MESSAGE = "The text to be written is not valid UTF-8.";
constexpr std::string_view BLANK_ISSUE_MESSAGE = "A recovery issue needs a code and a record.";
constexpr std::string_view BACKUP_LABEL_MESSAGE =
    "A backup label must be one plain word without folders, dots at its ends or control characters.";

// How many names a quarantine or backup tries before giving up.
constexpr int MAX_NAME_SUFFIX = 10000;
// A store's text longer than this (and than the buffer lent for it) is
// written a piece at a time as it is made.
constexpr std::size_t STORE_WRITE_PIECE_BYTES = std::size_t{4} << 20;

bool is_errno(const std::system_error& error, int code) {
  return error.code() == std::error_condition(code, std::generic_category());
}

bool access_denied(const std::system_error& error) { return is_errno(error, EACCES) || is_errno(error, EPERM); }

bool missing(const std::system_error& error) { return is_errno(error, ENOENT) || is_errno(error, ENOTDIR); }

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string random_token() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    thread_local std::mt19937_64 generator{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    const std::uint64_t value = generator();
    std::memcpy(bytes, &value, sizeof bytes);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(HEX[b >> 4]);
    token.push_back(HEX[b & 0xF]);
  }
  return token;
}

// A temporary file `.<stem>.<random>.tmp`, created exclusively with mode
// 0600, removed when the scope ends unless it was renamed away.
class TempFile {
 public:
  TempFile(const fs::path& folder, std::string_view stem, FileSystem& files) : files_(files) {
    for (int attempt = 0;; ++attempt) {
      fs::path candidate = folder / ("." + std::string(stem) + "." + random_token() + ".tmp");
      try {
        // New and never through a link: a planted name makes the next attempt.
        fd_ = files_.open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        path_ = std::move(candidate);
        return;
      } catch (const std::system_error& error) {
        if (!is_errno(error, EEXIST) || attempt >= 100) throw;
      }
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      try {
        files_.remove(path_);
      } catch (const std::exception&) {
        // Left behind: the next write of the store sweeps it.
      }
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  FileSystem& files() const { return files_; }

  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_errno("close " + path_.string());
  }
  // The file was renamed to its destination: nothing to remove.
  void renamed() { path_.clear(); }

 private:
  FileSystem& files_;
  int fd_ = -1;
  fs::path path_;
};

// Writes the temporary's content, gives it `mode` (and, when given, the
// access and modification times), then syncs it once: everything is on disk
// before the caller renames it into place.
void write_durably(TempFile& temp, std::span<const std::string_view> pieces, mode_t mode,
                   const struct timespec* times = nullptr) {
  FileSystem& files = temp.files();
  for (std::string_view piece : pieces) files.write_all(temp.fd(), piece, temp.path());
  files.set_mode(temp.fd(), mode, temp.path());
  if (times) files.set_times(temp.fd(), times, temp.path());
  files.sync(temp.fd(), temp.path());
}

void write_durably(TempFile& temp, std::string_view payload, mode_t mode, const struct timespec* times = nullptr) {
  write_durably(temp, std::span<const std::string_view>(&payload, 1), mode, times);
}

void rename_with_retries(const fs::path& from, const fs::path& to, const Env& env) {
  static constexpr milliseconds DELAYS[] = {milliseconds(50), milliseconds(100), milliseconds(200),
                                            milliseconds(400)};
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      env.fs->rename(from, to);
      return;
    } catch (const std::system_error& error) {
      if (!access_denied(error) || attempt >= std::size(DELAYS)) throw;
    }
    env.clock->sleep_for(DELAYS[attempt]);
  }
}

// The whole file, or nothing when it does not exist. Other failures are
// tried three more times, 0.05, 0.1 and 0.2 s apart.
bool read_with_retries_into(const fs::path& path, std::string& out, const Env& env) {
  static constexpr milliseconds DELAYS[] = {milliseconds(50), milliseconds(100), milliseconds(200)};
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      env.fs->read_file_into(path, out, Links::refuse);
      return true;
    } catch (const UnreadableFileError& error) {
      if (error.reason() != UnreadableFileError::Reason::too_large) throw;
      // Refused, never isolated: a long history is not damage.
      throw StoreTooLargeError(path, env.fs->entry_info(path, true).size);
    } catch (const std::system_error& error) {
      if (missing(error)) return false;
      if (attempt >= std::size(DELAYS)) throw;
    }
    env.clock->sleep_for(DELAYS[attempt]);
  }
}

std::optional<std::string> read_with_retries(const fs::path& path, const Env& env) {
  std::string bytes;
  if (!read_with_retries_into(path, bytes, env)) return std::nullopt;
  return bytes;
}

// Moves `from` into `folder` under `<stem><ext>`, never replacing a file:
// when the name (or its sidecar `<name><sidecar>`) is taken, "-2", "-3", ...
// goes before the extension.
fs::path move_to_free_name(const fs::path& from, const fs::path& folder, const std::string& stem,
                           std::string_view ext, std::string_view sidecar, FileSystem& files) {
  for (int n = 1; n <= MAX_NAME_SUFFIX; ++n) {
    std::string name = stem;
    if (n > 1) name += "-" + std::to_string(n);
    name += ext;
    fs::path candidate = folder / name;
    if (!sidecar.empty() && entry_exists(folder / (name + std::string(sidecar)), files)) continue;
    try {
      files.rename_noreplace(from, candidate);
      return candidate;
    } catch (const std::system_error& error) {
      if (!is_errno(error, EEXIST)) throw;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name for " + stem + std::string(ext));
}

Json sidecar_note(std::string_view source_name, const fs::path& quarantined, std::string_view code,
                  std::string_view message, const Clock& clock) {
  JsonObject note;
  note["schema_version"] = 1;
  note["source_name"] = source_name;
  note["quarantined_name"] = quarantined.filename().string();
  note["code"] = code;
  note["message"] = message;
  note["quarantined_at"] = format_audit_timestamp(clock.now());
  return note;
}

// Text with every byte that is not UTF-8 replaced by U+FFFD, so that it can
// be written into a store.
std::string valid_utf8_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0x80 || (i + n <= text.size() && is_valid_utf8(text.substr(i, n)))) {
      out.append(text.substr(i, c < 0x80 ? 1 : n));
      i += c < 0x80 ? 1 : n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// One file-name component made from outside text (an uploaded file's name):
// no folder separators, no reserved or control characters, no leading or
// trailing dots or blanks (so never "." or ".."), at most 120 bytes.
std::string safe_file_component(std::string_view text) {
  const std::string valid = valid_utf8_text(text);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    constexpr std::string_view RESERVED = "/\\:*?\"<>|";
    bool replace = c < 0x20 || c == 0x7F || (c < 0x80 && RESERVED.find(static_cast<char>(c)) != std::string_view::npos);
    // C1 control characters (U+0080..U+009F) are encoded C2 80..C2 9F.
    if (c == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0) replace = true;
    if (replace) {
      out.push_back('_');
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  const auto plain_end = [](char ch) { return ch == '.' || ch == ' '; };
  std::size_t first = 0;
  while (first < out.size() && plain_end(out[first])) ++first;
  std::size_t last = out.size();
  while (last > first && plain_end(out[last - 1])) --last;
  out = out.substr(first, last - first);
  if (out.size() > 120) {
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out.empty() ? std::string("source") : out;
}

// ---------------------------------------------------------------------------
// Lock table

struct LockEntry {
  std::mutex mutex;
  std::atomic<std::thread::id> holder{};
};

std::mutex& lock_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, std::unique_ptr<LockEntry>>& lock_table() {
  static std::unordered_map<std::string, std::unique_ptr<LockEntry>> table;
  return table;
}

LockEntry& lock_entry(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_table_mutex());
  auto& entry = lock_table()[key];
  if (!entry) entry = std::make_unique<LockEntry>();
  return *entry;
}

// The lock table's key of a store's lock file: its folder resolved, its own
// name kept (a lock file that is a link is refused, never resolved).
std::string lock_key(const fs::path& lock_path) {
  return (resolved_path(folder_of(lock_path)) / lock_path.filename()).string();
}

// Whether this thread holds the lock of the store at `path` (nothing is
// added to the table for a path never locked).
bool holds_lock_of(const fs::path& path) {
  const std::string key = lock_key(lock_file_path(path));
  std::lock_guard<std::mutex> guard(lock_table_mutex());
  const auto found = lock_table().find(key);
  return found != lock_table().end() &&
         found->second->holder.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// Every writer of a store holds its lock while its temporary exists, so the
// holder that finds temporaries of its own store knows their writers died:
// they are removed and counted in the log (temporaries.h).
void sweep_orphaned_temporaries(const fs::path& folder, std::string_view name, FileSystem& files) {
  remove_orphaned_temporaries(folder, name, files);
}

// ensure_program_folder, a link in the folder's place noted as one.
void ensure_own_folder(const fs::path& folder, const Env& env) {
  try {
    ensure_program_folder(folder, *env.fs);
  } catch (const LinkedEntryError& error) {
    note_linked_entry(error, env);
    throw;
  }
}

std::mutex& recovery_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---------------------------------------------------------------------------
// Recovery store

struct RecoveryStore {
  // Keyed by (record, code): the store's order.
  std::map<std::pair<std::string, std::string>, RecoveryIssue> issues;
  bool changed = false;
};

std::string text_of(const Json* value) {
  if (!value) return {};
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_null() || value->is_object() || value->is_array()) return {};
  return canonical_text(*value);
}

std::optional<RecoveryIssue> issue_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const JsonObject& object = element.get_object();
  RecoveryIssue issue;
  issue.code = text_of(find_member(object, "code"));
  issue.record = text_of(find_member(object, "record"));
  issue.id = text_of(find_member(object, "id"));
  if (trim_view(issue.code).empty() || trim_view(issue.record).empty() || trim_view(issue.id).empty()) {
    return std::nullopt;
  }
  issue.message = text_of(find_member(object, "message"));
  issue.detected_at = text_of(find_member(object, "detected_at"));
  const Json* path = find_member(object, "quarantined_path");
  if (path && !path->is_null()) {
    std::string text = text_of(path);
    if (!text.empty()) issue.quarantined_path = std::move(text);
  }
  return issue;
}

void put_issue(RecoveryStore& store, RecoveryIssue issue) {
  auto key = std::make_pair(issue.record, issue.code);
  store.issues[std::move(key)] = std::move(issue);
  store.changed = true;
}

// A recovery store that cannot be used is moved aside (isolate_file, not
// quarantine_file, which would take this store's lock again) and a fresh
// list holds the notice about it.
const StorePolicy& recovery_store_policy() {
  static const StorePolicy policy{
      .version = 1,
      .make_default = [] { return JsonObject{{"issues", JsonArray{}}, {"schema_version", 1}}; },
      .max_bytes = SMALL_STORE_MAX_BYTES,
      .other_version = OtherVersion::quarantine,
      .unsupported_message =
          [](std::string_view name) { return replace_placeholder(UNSUPPORTED_RECOVERY_STORE_MESSAGE, "{name}", name); },
      .check_shape =
          [](const JsonObject& stored) {
            const Json* list = stored.if_contains("issues");
            return list && list->is_array() ? Shape::ok : Shape::unsupported;
          },
      .isolate = [](const fs::path& path, std::string_view code, std::string_view message, const Env& env) {
        return isolate_file(path, code, message, env);
      },
  };
  return policy;
}

RecoveryStore load_recovery_store(const fs::path& path, const Env& env) {
  RecoveryStore store;
  LoadedStore loaded = load_store(path, recovery_store_policy(), env);
  if (loaded.isolated) {
    const std::string name = path.filename().string();
    RecoveryIssue issue;
    issue.id = recovery_issue_id(loaded.issue_code, name);
    issue.code = loaded.issue_code;
    issue.record = name;
    issue.message = loaded.issue_message;
    issue.quarantined_path = loaded.isolated->string();
    issue.detected_at = format_audit_timestamp(env.clock->now());
    put_issue(store, std::move(issue));
    return store;
  }
  for (const Json& element : loaded.document.at("issues").get_array()) {
    if (auto issue = issue_from_json(element)) {
      auto key = std::make_pair(issue->record, issue->code);
      store.issues[std::move(key)] = std::move(*issue);
    }
  }
  return store;
}

void save_recovery_store(const fs::path& path, const RecoveryStore& store, const Env& env) {
  JsonArray list;
  list.reserve(store.issues.size());
  for (const auto& [key, issue] : store.issues) list.push_back(issue.to_json());
  JsonObject document;
  document["issues"] = std::move(list);
  detail::write_document(path, recovery_store_policy(), document, env);
}

// <records directory>/recovery/issues.json.
fs::path recovery_store_path(const Env& env) {
  return records_dir(env) / "recovery" / std::string(RECOVERY_STORE_NAME);
}

// Runs `body` on the recovery store under its file lock and the in-process
// recovery mutex, and writes the store back when it changed.
template <class Body>
auto with_recovery_store(const Env& env, Body&& body) {
  const fs::path path = recovery_store_path(env);
  try {
    ensure_own_folder(path.parent_path(), env);
  } catch (const std::system_error& error) {
    // A folder that refuses writes still lists what it holds (nothing, when
    // recovery/ is missing); a change then refuses at its write.
    if (!write_refused(error)) throw;
  }
  FileLock lock(path, env);
  std::lock_guard<std::mutex> guard(recovery_mutex());
  RecoveryStore store = load_recovery_store(path, env);
  auto result = body(store);
  if (store.changed) save_recovery_store(path, store, env);
  return result;
}

void check_backup_label(std::string_view label) {
  const bool bad = label.empty() || label.front() == '.' || label.back() == '.' ||
                   std::any_of(label.begin(), label.end(), [](char c) {
                     const auto u = static_cast<unsigned char>(c);
                     return u < 0x20 || u == 0x7F || c == '/' || c == '\\';
                   });
  if (bad) throw InvalidValueError(std::string(BACKUP_LABEL_MESSAGE));
}

// A cell of the quarantined rows: the exports' quoting, and an empty only
// cell written as "" so that its line is not blank.
std::string quarantine_cell(std::string_view value, bool only_cell) {
  if (value.empty() && only_cell) return "\"\"";
  return csv_cell(value);
}

std::string csv_text(const std::vector<std::string>& header, const std::vector<CsvRow>& rows) {
  std::string out;
  const auto line = [&](auto cell_of) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i) out.push_back(',');
      out += quarantine_cell(cell_of(i), header.size() == 1);
    }
    out += "\r\n";
  };
  line([&](std::size_t i) { return std::string_view(header[i]); });
  for (const CsvRow& row : rows) {
    line([&](std::size_t i) {
      const auto found = row.find(header[i]);
      return found == row.end() ? std::string_view() : std::string_view(found->second);
    });
  }
  return out;
}

}  // namespace

std::optional<WriteFailureCause> write_failure_cause(const std::system_error& error) {
  if (out_of_space(error)) return WriteFailureCause::disk_full;
  if (is_errno(error, EROFS)) return WriteFailureCause::read_only;
  if (write_refused(error)) return WriteFailureCause::not_writable;
  return std::nullopt;
}

std::string_view write_failure_cause_name(WriteFailureCause cause) {
  switch (cause) {
    case WriteFailureCause::disk_full:
      return "disk_full";
    case WriteFailureCause::read_only:
      return "read_only";
    case WriteFailureCause::not_writable:
      break;
  }
  return "not_writable";
}

std::string_view write_failure_message(WriteFailureCause cause) {
  switch (cause) {
    case WriteFailureCause::disk_full:
      return DISK_FULL_MESSAGE;
    case WriteFailureCause::read_only:
      return READ_ONLY_FOLDER_MESSAGE;
    case WriteFailureCause::not_writable:
      break;
  }
  return UNWRITABLE_FOLDER_MESSAGE;
}

void note_linked_entry(const LinkedEntryError& error, const Env& env) noexcept {
  const Logger log("storage");
  log.warning(event_line(LINKED_ENTRY_EVENT), error);
  // The recovery store's own lock or folder may be the link: its
  // registration meets the same link, and is not tried again from inside.
  thread_local bool noting = false;
  if (noting) return;
  noting = true;
  try {
    register_recovery_issue(LINKED_ENTRY_CODE, error.entry().filename().string(), error.what(), std::nullopt, env);
  } catch (const std::exception& failure) {
    log.warning(event_line(LINKED_ENTRY_UNREGISTERED_EVENT), failure);
  } catch (...) {
  }
  noting = false;
}

std::string corrupt_json_message(std::string_view name) {
  return replace_placeholder(CORRUPT_JSON_MESSAGE, "{name}", name);
}

std::string unreadable_file_message(std::string_view name, const UnreadableFileError& error) {
  std::string_view sentence = NOT_A_FILE_MESSAGE;
  if (error.reason() == UnreadableFileError::Reason::too_large) sentence = TOO_LARGE_MESSAGE;
  if (error.reason() == UnreadableFileError::Reason::link) sentence = LINKED_STORE_MESSAGE;
  return replace_placeholder(sentence, "{name}", name);
}

namespace {

std::string with_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string gib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30));
  return text;
}

}  // namespace

std::string too_large_to_open_message(std::string_view name, std::uint64_t size) {
  std::string message = replace_placeholder(TOO_LARGE_TO_OPEN_MESSAGE, "{name}", name);
  message = replace_placeholder(message, "{size}", gib(size) + " (" + with_thousands(size) + " bytes)");
  return replace_placeholder(message, "{limit}", gib(MAX_READ_BYTES));
}

StoreTooLargeError::StoreTooLargeError(const fs::path& path, std::uint64_t size)
    : UnreadableRecordError(too_large_to_open_message(path.filename().string(), size)), size_(size) {}

std::string malformed_csv_rows_message(std::string_view source) {
  return replace_placeholder(MALFORMED_CSV_ROWS_MESSAGE, "{source}", source);
}


// ---------------------------------------------------------------------------
// Locks

namespace {

// The descriptor the OS lock is taken on, or -1 when the folder refuses to
// be written and holds no lock file yet. The lock file is opened for reading
// and writing, created when missing; in a folder that refuses writes (a
// read-only disk or copy, a folder of another user) an existing lock file is
// opened for reading alone, which is enough for flock, and a missing one is
// not made: nothing can change such a folder's stores through this program,
// and a reader without the OS lock still sees whole files (every write is a
// rename). Never through a link: a lock file planted as a link is refused.
int open_lock_file(const fs::path& lock_path, FileSystem& files) {
  try {
    return files.open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  } catch (const std::system_error& error) {
    if (!write_refused(error)) throw;
  }
  try {
    return files.open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  } catch (const std::system_error& error) {
    if (missing(error)) return -1;
    throw;
  }
}

}  // namespace

fs::path lock_file_path(const fs::path& store_path) {
  return store_path.parent_path() / ("." + store_path.filename().string() + ".lock");
}

FileLock::FileLock(const fs::path& store_path, const Env& env) : lock_path_(lock_file_path(store_path)) {
  const fs::path folder = folder_of(lock_path_);
  // A folder that cannot be made (a read-only disk) holds no store to read:
  // the lock is taken in the process alone, and a write refuses later.
  bool folder_missing = false;
  try {
    ensure_folder(folder, *env.fs);
  } catch (const std::system_error& error) {
    if (!write_refused(error)) throw;
    folder_missing = true;
  }
  const std::string key = lock_key(lock_path_);
  LockEntry& entry = lock_entry(key);
  if (entry.holder.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    throw LockReentryError(std::string(REENTRY_MESSAGE) + key + ".");
  }
  // The restore gate first (a restore in progress finishes before any store
  // lock is granted), then the store's own lock.
  const bool gate = enter_restore_gate_shared();
  try {
    entry.mutex.lock();
  } catch (...) {
    if (gate) leave_restore_gate_shared();
    throw;
  }
  entry.holder.store(std::this_thread::get_id(), std::memory_order_release);
  const auto give_back = [&entry, gate] {
    entry.holder.store(std::thread::id(), std::memory_order_release);
    entry.mutex.unlock();
    if (gate) leave_restore_gate_shared();
  };
  int fd = -1;
  try {
    if (!folder_missing) fd = open_lock_file(key, *env.fs);
  } catch (const LinkedEntryError& error) {
    give_back();
    note_linked_entry(error, env);
    throw;
  } catch (...) {
    give_back();
    throw;
  }
  while (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    give_back();
    throw std::system_error(code, std::generic_category(), "flock " + key);
  }
  fd_ = fd;
  mutex_ = &entry;
  gate_ = gate;
}

FileLock::FileLock(FileLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), fd_(other.fd_), mutex_(other.mutex_), gate_(other.gate_) {
  other.fd_ = -1;
  other.mutex_ = nullptr;
  other.gate_ = false;
}

FileLock::~FileLock() {
  if (!mutex_) return;
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  auto* entry = static_cast<LockEntry*>(mutex_);
  entry->holder.store(std::thread::id(), std::memory_order_release);
  entry->mutex.unlock();
  if (gate_) leave_restore_gate_shared();
}

FileLock file_lock(const fs::path& store_path, const Env& env) { return FileLock(store_path, env); }

FileLock state_lock(const fs::path& data_directory, const Env& env) { return FileLock(data_directory / ".state", env); }

// ---------------------------------------------------------------------------
// Atomic writers

void atomic_write_bytes(const fs::path& path, std::string_view payload, const Env& env) {
  atomic_write_pieces(path, std::span<const std::string_view>(&payload, 1), env);
}

namespace {

// The temporary file beside `path` that will replace it (its folder made and
// the temporaries an earlier crash left swept first).
void open_replacement(std::optional<TempFile>& temp, const fs::path& path, const Env& env) {
  const fs::path folder = folder_of(path);
  ensure_folder(folder, *env.fs);
  const std::string name = path.filename().string();
  if (holds_lock_of(path)) sweep_orphaned_temporaries(folder, name, *env.fs);
  temp.emplace(folder, name, *env.fs);
}

// Ends the replacement with `pieces` and puts it in place of `path`.
void put_in_place(TempFile& temp, std::span<const std::string_view> pieces, const fs::path& path, const Env& env) {
  write_durably(temp, pieces, 0600);
  temp.close();
  rename_with_retries(temp.path(), path, env);
  temp.renamed();
  env.fs->sync_directory(folder_of(path));
}

}  // namespace

void atomic_write_pieces(const fs::path& path, std::span<const std::string_view> pieces, const Env& env) {
  std::optional<TempFile> temp;
  open_replacement(temp, path, env);
  put_in_place(*temp, pieces, path, env);
}

void atomic_write_text(const fs::path& path, std::string_view payload, const Env& env) {
  if (!is_valid_utf8(payload)) throw InvalidValueError(std::string(TEXT_NOT_UTF8_MESSAGE));
  atomic_write_bytes(path, payload, env);
}

namespace {

// The bytes of a store, read or written, in a buffer lent from those kept
// for reuse (platform/large_blocks.h; what is kept counts against the memory
// budget): a record of a megabyte would otherwise cost a fresh allocation
// and its page faults on every load and every save, and the save that
// follows a load writes into the pages the load already touched.
class StoreBuffer {
 public:
  // Room for the file at `path` as it stands and a sixteenth more (a record
  // changes by a little at a time, so its new text is not grown and copied
  // its way there); nothing more when the file is missing or too large to
  // be read.
  std::string& for_file(const fs::path& path, FileSystem& files) {
    std::string& buffer = lease_.text();
    buffer.clear();
    EntryInfo info;
    try {
      info = files.entry_info(path, true);
    } catch (const std::system_error&) {
      return buffer;
    }
    if (info.kind == EntryKind::regular && info.size <= MAX_READ_BYTES)
      buffer.reserve(info.size + 1 + info.size / 16);
    return buffer;
  }

 private:
  LentBuffer lease_;
};

}  // namespace

void atomic_write_written(const fs::path& path, const TextWriter& write, const Env& env) {
  StoreBuffer buffer;
  std::string& text = buffer.for_file(path, *env.fs);
  // A text longer than its buffer and a piece is written as it is made, a
  // piece at a time, so that it is never held whole beside what it is made of.
  std::optional<TempFile> temp;
  const TextSink written = [&](std::string_view piece) {
    if (!temp) open_replacement(temp, path, env);
    env.fs->write_all(temp->fd(), piece, temp->path());
  };
  write(text, written);
  const std::string_view rest = text;
  if (!temp) {
    atomic_write_bytes(path, rest, env);
  } else {
    put_in_place(*temp, std::span<const std::string_view>(&rest, 1), path, env);
  }
}

void atomic_write_json(const fs::path& path, const Json& payload, const Env& env) {
  atomic_write_written(
      path,
      [&payload](std::string& text, const TextSink& sink) {
        store_text_into(text, payload, sink, STORE_WRITE_PIECE_BYTES);
      },
      env);
}

// ---------------------------------------------------------------------------
// Reading and quarantine

bool read_store_bytes_into(const fs::path& path, std::string& out, const Env& env) {
  try {
    return read_with_retries_into(path, out, env);
  } catch (const UnreadableFileError& error) {
    quarantine_file(path, CORRUPT_JSON_CODE, unreadable_file_message(path.filename().string(), error), env);
    return false;
  }
}

Json parse_store_bytes(const fs::path& path, std::string_view bytes, const Json& default_value,
                       boost::json::kind expected_type, boost::json::storage_ptr storage, const Env& env) {
  std::optional<Json> parsed = parse_json(bytes, nullptr, std::move(storage));
  bool expected = false;
  if (parsed) {
    switch (expected_type) {
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_:
        expected = parsed->is_number();
        break;
      default:
        expected = parsed->kind() == expected_type;
    }
  }
  if (!expected) {
    quarantine_file(path, CORRUPT_JSON_CODE, corrupt_json_message(path.filename().string()), env);
    return default_value;
  }
  return std::move(*parsed);
}

Json safe_load_json(const fs::path& path, const Json& default_value, boost::json::kind expected_type,
                    boost::json::storage_ptr storage, const Env& env) {
  StoreBuffer buffer;
  std::string& bytes = buffer.for_file(path, *env.fs);
  if (!read_store_bytes_into(path, bytes, env)) return default_value;
  return parse_store_bytes(path, bytes, default_value, expected_type, std::move(storage), env);
}

std::optional<std::string> read_store_bytes(const fs::path& path, const Env& env) {
  return read_with_retries(path, env);
}

bool store_holds(const fs::path& path, std::span<const std::string_view> pieces, const Env& env) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (size > MAX_READ_BYTES) return false;
  int fd = -1;
  try {
    fd = env.fs->open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  } catch (const std::exception&) {
    return false;  // missing, a link (LinkedEntryError) or unreadable
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
    return false;
  // Read a chunk at a time into one small buffer that stays in the cache,
  // each chunk compared with the pieces where it falls.
  constexpr std::size_t CHUNK = std::size_t{1} << 20;
  thread_local std::unique_ptr<char[]> buffer(new char[CHUNK]);
  std::size_t piece = 0, at = 0;  // where the next byte of the pieces is
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      while (piece < pieces.size() && at == pieces[piece].size()) {
        ++piece;
        at = 0;
      }
      if (piece == pieces.size()) return false;  // the file holds more
      const std::size_t length = std::min(pieces[piece].size() - at, static_cast<std::size_t>(n) - done);
      if (std::memcmp(buffer.get() + done, pieces[piece].data() + at, length) != 0) return false;
      done += length;
      at += length;
    }
  }
  while (piece < pieces.size() && at == pieces[piece].size()) {
    ++piece;
    at = 0;
  }
  return piece == pieces.size();
}

fs::path isolate_file(const fs::path& path, std::string_view code, std::string_view message, const Env& env) {
  const fs::path source = fs::absolute(path);
  const fs::path folder = folder_of(source) / "quarantine";
  ensure_own_folder(folder, env);
  const std::string name = source.filename().string();
  const fs::path target = move_to_free_name(source, folder, format_file_stamp(env.clock->now()) + "-" + name,
                                            ".corrupt", ".json", *env.fs);
  atomic_write_json(target.string() + ".json", sidecar_note(name, target, code, message, *env.clock), env);
  return target;
}

fs::path quarantine_file(const fs::path& path, std::string_view code, std::string_view message, const Env& env) {
  const fs::path target = isolate_file(path, code, message, env);
  register_recovery_issue(code, fs::absolute(path).filename().string(), message, target.string(), env);
  return target;
}

// ---------------------------------------------------------------------------
// Recovery issues

Json RecoveryIssue::to_json() const {
  JsonObject object;
  object["code"] = code;
  object["detected_at"] = detected_at;
  object["id"] = id;
  object["message"] = message;
  if (quarantined_path) {
    object["quarantined_path"] = *quarantined_path;
  } else {
    object["quarantined_path"] = nullptr;
  }
  object["record"] = record;
  return object;
}

std::string recovery_issue_id(std::string_view code, std::string_view record) {
  std::string text(code);
  text.push_back(':');
  text.append(record);
  return sha256_hex(text).substr(0, 16);
}

RecoveryIssue register_recovery_issue(std::string_view code, std::string_view record, std::string_view message,
                                      std::optional<std::string> quarantined_path, const Env& env) {
  // A blank code or record could not be read back: the notice would vanish.
  if (trim_view(code).empty() || trim_view(record).empty()) throw InvalidValueError(std::string(BLANK_ISSUE_MESSAGE));
  return with_recovery_store(env, [&](RecoveryStore& store) {
    RecoveryIssue issue;
    issue.id = recovery_issue_id(code, record);
    issue.code = code;
    issue.record = record;
    issue.message = message;
    issue.quarantined_path = std::move(quarantined_path);
    const auto existing = store.issues.find(std::make_pair(issue.record, issue.code));
    if (existing != store.issues.end() && !existing->second.detected_at.empty()) {
      issue.detected_at = existing->second.detected_at;
    } else {
      issue.detected_at = format_audit_timestamp(env.clock->now());
    }
    put_issue(store, issue);
    return issue;
  });
}

std::vector<RecoveryIssue> recovery_issues(const Env& env) {
  return with_recovery_store(env, [](RecoveryStore& store) {
    std::vector<RecoveryIssue> list;
    list.reserve(store.issues.size());
    for (const auto& [key, issue] : store.issues) list.push_back(issue);
    return list;
  });
}

bool clear_recovery_issue(std::string_view issue_id, const Env& env) {
  return with_recovery_store(env, [&](RecoveryStore& store) {
    for (auto it = store.issues.begin(); it != store.issues.end(); ++it) {
      if (it->second.id == issue_id) {
        store.issues.erase(it);
        store.changed = true;
        return true;
      }
    }
    return false;
  });
}

// ---------------------------------------------------------------------------
// Backups and quarantined CSV rows

std::optional<fs::path> backup_file(const fs::path& path, std::string_view label, const Env& env) {
  check_backup_label(label);
  FileSystem& files = *env.fs;
  // The copy is of the store itself: a link in its place is refused, never
  // read through.
  const EntryInfo info = files.entry_info(path, false);
  if (info.kind == EntryKind::none) return std::nullopt;
  if (info.kind == EntryKind::symlink) throw platform::LinkedEntryError(path);
  std::string content;
  try {
    content = files.read_file(path, Links::refuse);
  } catch (const UnreadableFileError& error) {
    if (error.reason() == UnreadableFileError::Reason::link) throw platform::LinkedEntryError(path);
    throw;
  }
  const fs::path source = fs::absolute(path);
  // Each of the program's folders is checked on its own: a backups/ that is
  // a link is refused, not followed.
  ensure_own_folder(folder_of(source) / "backups", env);
  const fs::path folder = folder_of(source) / "backups" / "files";
  ensure_own_folder(folder, env);
  const std::string stem =
      source.filename().string() + "." + std::string(label) + "." + format_file_stamp(env.clock->now());
  TempFile temp(folder, stem + ".bak", files);
  // The copy keeps its source's times; it is the owner's alone (0600),
  // whatever the source's mode.
  const struct timespec times[2] = {info.accessed, info.modified};
  write_durably(temp, content, 0600, times);
  temp.close();
  const fs::path target = move_to_free_name(temp.path(), folder, stem, ".bak", "", files);
  temp.renamed();
  files.sync_directory(folder);
  return target;
}

std::optional<fs::path> write_quarantined_csv_rows(std::string_view source_name,
                                                   const std::vector<std::string>& fieldnames,
                                                   const std::vector<CsvRow>& rows,
                                                   const fs::path& data_directory, const Env& env) {
  if (rows.empty()) return std::nullopt;
  // Columns that a row holds beyond the given names are kept after them, so
  // that nothing of an isolated row is lost.
  std::vector<std::string> header = fieldnames;
  for (const CsvRow& row : rows) {
    for (const auto& [column, value] : row) {
      if (std::find(header.begin(), header.end(), column) == header.end()) header.push_back(column);
    }
  }
  const fs::path folder = fs::absolute(data_directory) / "quarantine";
  ensure_own_folder(folder, env);
  const std::string stem =
      format_file_stamp(env.clock->now()) + "-" + safe_file_component(source_name) + "-rows";
  TempFile temp(folder, stem + ".csv", *env.fs);
  write_durably(temp, csv_text(header, rows), 0600);
  temp.close();
  const fs::path target = move_to_free_name(temp.path(), folder, stem, ".csv", ".json", *env.fs);
  temp.renamed();
  env.fs->sync_directory(folder);
  // The note and the issue name the source as it was given (made readable
  // when it is not UTF-8); a blank name is replaced by the CSV's own.
  std::string source = valid_utf8_text(source_name);
  if (trim_view(source).empty()) source = target.filename().string();
  const std::string message = malformed_csv_rows_message(source);
  Json note = sidecar_note(source, target, MALFORMED_CSV_ROWS_CODE, message, *env.clock);
  note.get_object()["rows_quarantined"] = rows.size();
  atomic_write_json(target.string() + ".json", note, env);
  register_recovery_issue(MALFORMED_CSV_ROWS_CODE, source, message, target.string(), env);
  return target;
}

}  // namespace marrowkit::storage
