#pragma once
// One versioned JSON store: load it, check its version by one rule, act on a
// version it does not read as its policy says, migrate older versions, and
// change it under its lock so that a failing change writes nothing.
//
// The contract
//   * A store is one JSON object with an integer `schema_version`. Only a
//     JSON integer names a version: 1.0, "1" or true name none and count as
//     another version. A missing or null `schema_version` is the version
//     `unversioned_as` when the policy gives one, else another version.
//   * Missing file: the policy's default (nothing is written).
//   * Damaged file (not UTF-8 JSON, not an object, or refused by the policy's
//     shape check): isolated with "corrupt_json" and its recovery issue, then
//     the default. So is anything that is not a regular file (a FIFO, a
//     device; never waited on) or is larger than the policy's `max_bytes`
//     (never read), each with its own sentence.
//   * The current version: the document as stored.
//   * An older version with a migration: migrated in memory; when the
//     migration says so, the file is first backed up (backup_file with its
//     label) and the migrated document written at once.
//   * Any other version, by the policy's `other_version`:
//       quarantine  backed up first when `unsupported_backup_label` is set,
//                   isolated with "unsupported_schema" and the policy's
//                   sentence, then the default (the next write makes a fresh file);
//       keep        read as the default, the file stays; with_store refuses
//                   to write (UnsupportedStoreError, after registering an
//                   "unsupported_schema" issue): it is never replaced unseen;
//       refuse      load throws the policy's refusal; the file stays;
//       replace     read as the default; the next write replaces it.
//   * load_store takes no lock (the caller holds the store's); read_store and
//     with_store take the store's file lock themselves.
//   * with_store: lock, load, run the change on the loaded document, set
//     `schema_version` to the current version and write the whole document,
//     unless the change said to keep it unwritten. A change that throws
//     writes nothing and its error passes through.
//
// Usage
//   const StorePolicy& counters_policy() {
//     static const StorePolicy policy{
//         .version = 1,
//         .make_default = [] { return JsonObject{{"schema_version", 1}, {"counts", JsonObject{}}}; },
//         .other_version = OtherVersion::quarantine,
//         .unsupported_message = [](std::string_view) { return std::string(UNSUPPORTED); }};
//     return policy;
//   }
//   auto stored = with_store(path, counters_policy(), [&](JsonObject& doc, StoreWrite& write) {
//     if (already_counted(doc)) write.skip();
//     else bump(doc);
//     return doc["counts"];
//   });
//   stored.result;    // what the change returned
//   stored.document;  // the document as written (or as loaded, when skipped)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

// The read limit of the small stores (settings, counters, recovery issues,
// the decision store); ledger records are read up to MAX_READ_BYTES.
inline constexpr std::uint64_t SMALL_STORE_MAX_BYTES = std::uint64_t{64} << 20;

// A store of a version this build does not read refused a write.
class UnsupportedStoreError : public InvalidValueError {
 public:
  explicit UnsupportedStoreError(const std::string& message) : InvalidValueError(message) {}
  const char* kind() const noexcept override { return "UnsupportedStoreError"; }
};

// The version a document names: its integer `schema_version`, or the
// `unversioned_as` version when the member is missing or null, else nothing.
std::optional<std::int64_t> stored_version(const JsonObject& document,
                                           std::optional<std::int64_t> unversioned_as = std::nullopt);

enum class OtherVersion { quarantine, keep, refuse, replace };

// What the shape check finds in a document of a version the store reads.
enum class Shape { ok, damaged, unsupported };

struct Migration {
  std::int64_t from = 0;
  // Changes the document to the current version in place (schema_version is
  // set by the store afterwards).
  std::function<void(JsonObject&)> apply;
  // When set, the file is backed up under this label and the migrated
  // document written at once; when empty, the migration lives in memory
  // until the next write.
  std::string_view backup_label = {};
};

struct StorePolicy {
  std::int64_t version = 1;
  std::function<JsonObject()> make_default;
  // The most the store is read; a larger file is isolated unread.
  std::uint64_t max_bytes = platform::MAX_READ_BYTES;
  std::optional<std::int64_t> unversioned_as = std::nullopt;
  std::vector<Migration> migrations = {};
  OtherVersion other_version = OtherVersion::quarantine;
  // The recovery-issue sentence for another version (quarantine, keep); gets the file's name.
  std::function<std::string(std::string_view file_name)> unsupported_message = {};
  // quarantine: the label of the backup made before the isolation; empty = none.
  std::string_view unsupported_backup_label = {};
  // refuse: throws the store's own refusal. Without it an UnsupportedStoreError
  // with unsupported_message is thrown.
  std::function<void(std::string_view file_name)> refuse = {};
  // Checked on the document once it is of the current version; nothing = ok.
  std::function<Shape(const JsonObject&)> check_shape = {};
  // How a damaged or unsupported file is moved aside: quarantine_file unless
  // set (the recovery store, which cannot register inside its own lock,
  // isolates without registering and records the issue itself).
  std::function<fs::path(const fs::path&, std::string_view code, std::string_view message, const platform::Env& env)>
      isolate = {};
};

enum class LoadState { missing, damaged, current, migrated, unsupported };

struct LoadedStore {
  JsonObject document;
  LoadState state = LoadState::missing;
  std::optional<std::int64_t> stored_version;  // the version the file named, when it named one
  std::optional<fs::path> isolated;            // where a damaged or unsupported file went
  std::string issue_code;                      // the code it was isolated with
  std::string issue_message;                   // and the sentence
};

// Loads under the caller's lock, through `env` (as every function here: its
// file system, its clock).
LoadedStore load_store(const fs::path& path, const StorePolicy& policy,
                       const platform::Env& env);
// Loads under the store's own lock.
LoadedStore read_store(const fs::path& path, const StorePolicy& policy,
                       const platform::Env& env);

// Passed to a change that wants to decide whether its store is written.
class StoreWrite {
 public:
  void skip() { write_ = false; }
  bool wanted() const { return write_; }

 private:
  bool write_ = true;
};

template <class Result>
struct Stored {
  Result result;
  JsonObject document;
};
template <>
struct Stored<void> {
  JsonObject document;
};

namespace detail {
// Refuses a write over a kept store of another version.
void check_writable(const fs::path& path, const StorePolicy& policy, const LoadedStore& loaded,
                    const platform::Env& env);
void write_document(const fs::path& path, const StorePolicy& policy, JsonObject& document, const platform::Env& env);
}  // namespace detail

// The locked read–change–write. `change` is called as change(document) or
// change(document, write).
template <class Change>
auto with_store(const fs::path& path, const StorePolicy& policy, Change&& change,
                const platform::Env& env) {
  FileLock lock(path, env);
  LoadedStore loaded = load_store(path, policy, env);
  detail::check_writable(path, policy, loaded, env);
  StoreWrite write;
  const auto run = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<Change&, JsonObject&, StoreWrite&>) {
      return change(loaded.document, write);
    } else {
      return change(loaded.document);
    }
  };
  using Result = std::decay_t<decltype(run())>;
  if constexpr (std::is_void_v<Result>) {
    run();
    if (write.wanted()) detail::write_document(path, policy, loaded.document, env);
    return Stored<void>{std::move(loaded.document)};
  } else {
    Result result = run();
    if (write.wanted()) detail::write_document(path, policy, loaded.document, env);
    return Stored<Result>{std::move(result), std::move(loaded.document)};
  }
}

}  // namespace marrowkit::storage
