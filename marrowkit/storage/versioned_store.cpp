/*
 * Sorts a store file into missing, damaged, current, migrated or unsupported and returns the
 * document to work with. load_store goes in a fixed order: size and read, parse, version,
 * migration, shape check, then any write of a migrated document. A file that fails a step leaves
 * through a helper that isolates it and gives the default, leaves it in place, or throws. The
 * caller of load_store must hold the lock, which read_store takes itself. with_store calls
 * check_writable after loading and write_document after the change.
 */
#include "marrowkit/storage/versioned_store.h"

#include <algorithm>

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace {

LoadedStore isolated_default(const fs::path& path, const StorePolicy& policy, LoadState state, std::string_view code,
                             std::string message, const Env& env);

fs::path isolate(const fs::path& path, const StorePolicy& policy, std::string_view code, std::string_view message,
                 const Env& env) {
  if (policy.isolate) return policy.isolate(path, code, message, env);
  return quarantine_file(path, code, message, env);
}

std::string unsupported_sentence(const StorePolicy& policy, std::string_view name) {
  if (policy.unsupported_message) return policy.unsupported_message(name);
  return std::string(name) + " uses a version this build cannot read.";
}

LoadedStore defaulted(const StorePolicy& policy, LoadState state) {
  LoadedStore loaded;
  loaded.document = policy.make_default();
  loaded.state = state;
  return loaded;
}

LoadedStore isolated_default(const fs::path& path, const StorePolicy& policy, LoadState state, std::string_view code,
                             std::string message, const Env& env) {
  // The default is built before the file is touched, so a make_default that throws leaves the file
  // in place.
  LoadedStore loaded = defaulted(policy, state);
  loaded.isolated = isolate(path, policy, code, message, env);
  loaded.issue_code = code;
  loaded.issue_message = std::move(message);
  return loaded;
}

LoadedStore damaged(const fs::path& path, const StorePolicy& policy, const Env& env) {
  return isolated_default(path, policy, LoadState::damaged, CORRUPT_JSON_CODE,
                          corrupt_json_message(path.filename().string()), env);
}

LoadedStore unsupported(const fs::path& path, const StorePolicy& policy, std::optional<std::int64_t> version,
                        const Env& env) {
  const std::string name = path.filename().string();
  LoadedStore loaded;
  switch (policy.other_version) {
    case OtherVersion::quarantine:
      // The backup has to come first: isolating takes the file away from `path`.
      if (!policy.unsupported_backup_label.empty()) backup_file(path, policy.unsupported_backup_label, env);
      loaded = isolated_default(path, policy, LoadState::unsupported, UNSUPPORTED_SCHEMA_CODE,
                                unsupported_sentence(policy, name), env);
      break;
    case OtherVersion::refuse:
      // A hook that returns instead of throwing still ends in the throw below, so a refused store
      // is never loaded.
      if (policy.refuse) policy.refuse(name);
      throw UnsupportedStoreError(unsupported_sentence(policy, name));
    // Both load the same way and part only at the write, where check_writable stops keep and lets
    // replace through.
    case OtherVersion::keep:
    case OtherVersion::replace:
      loaded = defaulted(policy, LoadState::unsupported);
      break;
  }
  loaded.stored_version = version;
  return loaded;
}

Shape shape_of(const StorePolicy& policy, const JsonObject& document) {
  return policy.check_shape ? policy.check_shape(document) : Shape::ok;
}

}  // namespace

std::optional<std::int64_t> stored_version(const JsonObject& document, std::optional<std::int64_t> unversioned_as) {
  const Json* version = document.if_contains("schema_version");
  if (version == nullptr || version->is_null()) return unversioned_as;
  if (version->is_int64()) return version->get_int64();
  // An integer may also be held as unsigned: 2 held so gives 2, while 9223372036854775808, one
  // above INT64_MAX, gives nothing instead of turning negative.
  if (version->is_uint64() && version->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(version->get_uint64());
  }
  // `unversioned_as` does not apply to a member of the wrong type: with 0 there, the text "1" is
  // not taken for version 0.
  return std::nullopt;
}

LoadedStore unreadable(const fs::path& path, const StorePolicy& policy, const UnreadableFileError& error,
                       const Env& env) {
  return isolated_default(path, policy, LoadState::damaged, CORRUPT_JSON_CODE,
                          unreadable_file_message(path.filename().string(), error), env);
}

LoadedStore load_store(const fs::path& path, const StorePolicy& policy, const Env& env) {
  std::optional<std::string> bytes;
  try {
    // Thrown inside the try, so an oversized file takes the same way out as a failed read. A file
    // of exactly `max_bytes` is still read.
    if (policy.max_bytes < MAX_READ_BYTES) {
      const EntryInfo info = env.fs->entry_info(path, false);
      if (info.kind == EntryKind::regular && info.size > policy.max_bytes) {
        throw UnreadableFileError(UnreadableFileError::Reason::too_large, path.string());
      }
    }
    bytes = read_store_bytes(path, env);
  } catch (const UnreadableFileError& error) {
    return unreadable(path, policy, error, env);
  }
  if (!bytes) return defaulted(policy, LoadState::missing);
  std::optional<Json> parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return damaged(path, policy, env);
  JsonObject& document = parsed->get_object();

  const std::optional<std::int64_t> version = stored_version(document, policy.unversioned_as);
  // Migrations are not chained: the first one whose `from` matches must reach the current version
  // in one step. A document without a version matches none, unless `unversioned_as` gave it a
  // number.
  const auto migration = std::find_if(policy.migrations.begin(), policy.migrations.end(),
                                      [&](const Migration& m) { return version && m.from == *version; });
  const bool current = version && *version == policy.version;
  if (!current && migration == policy.migrations.end()) {
    // Another version: its sentence, not the damage sentence, even when its
    // shape is off too.
    return unsupported(path, policy, version, env);
  }

  LoadedStore loaded;
  loaded.stored_version = version;
  if (!current) {
    migration->apply(document);
    document["schema_version"] = policy.version;
  }
  // Runs after the migration but before the backup and the write, so a migrated document that
  // fails here never replaces the stored bytes.
  switch (shape_of(policy, document)) {
    case Shape::ok:
      break;
    case Shape::damaged:
      return damaged(path, policy, env);
    case Shape::unsupported:
      return unsupported(path, policy, version, env);
  }
  // The old bytes must be backed up before the write replaces them.
  if (!current && !migration->backup_label.empty()) {
    backup_file(path, migration->backup_label, env);
    atomic_write_json(path, document, env);
  }
  loaded.state = current ? LoadState::current : LoadState::migrated;
  loaded.document = std::move(document);
  return loaded;
}

LoadedStore read_store(const fs::path& path, const StorePolicy& policy, const Env& env) {
  FileLock lock(path, env);
  return load_store(path, policy, env);
}

namespace detail {

void check_writable(const fs::path& path, const StorePolicy& policy, const LoadedStore& loaded, const Env& env) {
  // Only a kept file still needs guarding here: a quarantined one has been moved aside, and
  // replace allows the overwrite.
  if (loaded.state != LoadState::unsupported || policy.other_version != OtherVersion::keep) return;
  const std::string name = path.filename().string();
  const std::string message = unsupported_sentence(policy, name);
  register_recovery_issue(UNSUPPORTED_SCHEMA_CODE, name, message, std::nullopt, env);
  throw UnsupportedStoreError(message);
}

void write_document(const fs::path& path, const StorePolicy& policy, JsonObject& document, const Env& env) {
  // Set last, so a version number put in by the change does not reach the file.
  document["schema_version"] = policy.version;
  atomic_write_json(path, document, env);
}

}  // namespace detail

}  // namespace marrowkit::storage
