/*
 * Packs the records folder and the product folder into one deflated zip with a manifest, and
 * replaces the current state by the contents of such a zip. Writing runs from collect_members
 * through zip_bytes to one atomic write; the policy for unreadable files decides whether such a
 * file stops the archive or is named as left out. A restore unpacks and checks the archive in a
 * staging folder before it takes any lock. It then enters the restore gate, takes the state lock,
 * archives the current state, takes the decision store's lock and calls swap_in. swap_in records
 * its phases in a journal on disk, so that a failed or interrupted swap can be put back.
 */
#include "marrowkit/storage/backup_archive.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/restore_gate.h"
#include "marrowkit/storage/restore_journal.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace {

// walk_records passes over folders of these names at every depth, and a restore neither moves the
// top-level ones aside nor places staged ones. Quarantined files and recovery issues of the
// current state therefore outlive a restore.
constexpr std::string_view kPreserved[] = {"backups", "recovery", "quarantine"};
// Compared whole and case-sensitively with the manifest's `product`; any other value is refused
// before the members are unpacked.
constexpr std::string_view kAcceptedProducts[] = {"Legacy", "tesselby", "quillmarrow"};
// Each of these has to be present as an object in a staged research ledger. `audit` is checked
// apart from them because it has to be an array.
constexpr std::string_view kResearchCollections[] = {"sources", "theses", "catalysts", "themes", "mutations"};
// The most of a manifest that is read (a real one is a few hundred bytes).
constexpr std::uint64_t kMaxManifestBytes = 16ull << 20;
// ZipReader::read inflates in pieces of at most this size, 65536 bytes, so a large member reaches
// the staging folder without being held whole in memory.
constexpr std::size_t kChunk = 64 * 1024;

bool preserved_name(std::string_view name) {
  return std::find(std::begin(kPreserved), std::end(kPreserved), name) != std::end(kPreserved);
}

// Its callers all read or check an archive before swap_in starts, so a refusal leaves the current
// records and product files as they were. Being noreturn, it lets the code after a check use the
// checked value without an else branch.
[[noreturn]] void refuse(std::string_view message) { throw BackupRefused(std::string(message)); }

// The last component of a folder's path ("options" for /x/data/options/).
std::string last_component(const fs::path& folder) {
  // Made absolute first, so that a relative folder such as "." still has a name to give.
  fs::path normal = fs::absolute(folder).lexically_normal();
  // A path with a trailing slash has an empty last component after normalising: /x/data/options/
  // steps up once to /x/data/options, whose filename is "options".
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

// --- Collecting the members ------------------------------------------------------

struct Member {
  // With forward slashes and a `data/` or `product/` prefix, apart from `manifest.json` at the
  // root.
  std::string name;   // in the archive
  // zip_bytes hands libzip a pointer into this string, not a copy, so it has to stay unchanged
  // until the archive is closed.
  std::string bytes;
};

// Every doubt answers false: a wheel record that does not parse, or has no provenance object,
// counts as the user's own and goes into the archive as it is.
bool is_sample_wheel_record(std::string_view file_name, const std::string& bytes) {
  if (!file_name.starts_with("wheel_") || !file_name.ends_with(".json")) return false;
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return false;
  const Json* provenance = find_member(parsed->as_object(), "provenance");
  if (!provenance || !provenance->is_object()) return false;
  auto source = find_string(provenance->as_object(), "source");
  return source && *source == "sample";
}

// Matches the `.<name>.lock` files that the store locks create beside their stores, for example
// `.journal.json.lock`. They carry no data and belong to the running program.
bool lock_file_name(std::string_view name) { return name.starts_with('.') && name.ends_with(".lock"); }

// Regular files under `folder` (links never followed), as paths relative to
// `root` with forward slashes; what stands there as a link or other
// non-plain entry goes to `not_plain` the same way.
void walk_records(const fs::path& root, const fs::path& folder, std::vector<std::string>& out,
                  std::vector<std::string>& not_plain, const platform::Env& env) {
  // Recurses depth first, handing `root` down unchanged, so that a file three folders deep still
  // gets its path from the top of the records.
  for (const fs::path& entry : sorted_entries(folder, *env.fs)) {
    const std::string name = entry.filename().string();
    const EntryKind kind = entry_kind(entry, *env.fs);
    if (kind == EntryKind::directory) {
      if (preserved_name(name)) continue;
      walk_records(root, entry, out, not_plain, env);
    } else if (kind == EntryKind::regular) {
      // Just the lock files are dropped here; other names with a leading dot are collected like
      // any record.
      if (lock_file_name(name)) continue;
      out.push_back(entry.lexically_relative(root).generic_string());
    } else if (kind != EntryKind::none && !lock_file_name(name)) {
      // An entry of kind `none` has gone since the folder was listed and is dropped without a
      // word, as are links or devices that carry a lock file's name.
      not_plain.push_back(entry.lexically_relative(root).generic_string());
    }
  }
}

// Absence alone becomes nullopt, because a file may disappear between the listing and the read.
// Other failures pass on to the caller, so that an archive does not silently lack a record.
std::optional<std::string> read_if_present(const fs::path& path, const platform::Env& env) {
  try {
    return env.fs->read_file(path, platform::Links::refuse);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

// What an archive does with a file of the current state that cannot be read
// as one (larger than a read takes): leave it out and name it, or refuse the
// whole archive with that record's own sentence.
enum class Unreadable { refuse, leave_out };

// One file of the current state for the member `member`; nothing when it is
// gone meanwhile or left out (then named in `left_out`).
std::optional<std::string> read_member(const fs::path& path, const std::string& member, Unreadable policy,
                                       std::vector<LeftOutFile>& left_out, const platform::Env& env) {
  // read_if_present has already turned a vanished file into nullopt, so the handler below deals
  // with files that are there but cannot be read as one. Other operating-system errors pass
  // through under either policy.
  try {
    return read_if_present(path, env);
  } catch (const platform::UnreadableFileError& error) {
    const bool too_large = error.reason() == platform::UnreadableFileError::Reason::too_large;
    // Asked for without following a link, so that the size reported is that of the entry itself.
    const std::uint64_t size = env.fs->entry_info(path, false).size;
    if (policy == Unreadable::refuse) {
      // Under `refuse` the general error is exchanged for one that names the record's own trouble.
      // A reason that is neither size nor link is rethrown unchanged.
      if (too_large) throw StoreTooLargeError(path, size);
      if (error.reason() == platform::UnreadableFileError::Reason::link) throw platform::LinkedEntryError(path);
      throw;
    }
    const std::string name = path.filename().string();
    // The short code goes into the manifest's `unreadable` list through manifest_text_for; the
    // sentence beside it is made from the bare file name.
    left_out.push_back({member, too_large ? "too_large" : "not_a_file",
                        too_large ? too_large_to_open_message(name, size) : not_a_file_left_out_message(name)});
    return std::nullopt;
  }
}

// The manifest's research entry and its unreadable list.
std::pair<Json, JsonArray> research_entry(const std::optional<std::string>& ledger) {
  // A ledger that was read counts as included even when its content is damaged, since its bytes
  // are archived either way. A ledger with the text "1" as its version gives `included` true,
  // `schema_version` null and the error `no_integer_schema_version`.
  JsonObject research;
  research["included"] = ledger.has_value();
  research["schema_version"] = nullptr;
  JsonArray unreadable;
  if (!ledger) return {research, unreadable};
  std::string failure;
  auto parsed = parse_json(*ledger);
  if (!parsed) {
    failure = "not_utf8_json";
  } else if (!parsed->is_object()) {
    failure = "not_an_object";
  } else {
    const Json* version = find_member(parsed->as_object(), "schema_version");
    // The JSON type keeps integers in two kinds, signed and unsigned, so both are asked for. A
    // fractional 1.0 is a double and falls to the failure branch.
    if (version && version->is_int64()) research["schema_version"] = version->as_int64();
    else if (version && version->is_uint64()) research["schema_version"] = version->as_uint64();
    else failure = "no_integer_schema_version";
  }
  if (!failure.empty()) {
    JsonObject entry;
    entry["file"] = "product/research/ledger.json";
    entry["error"] = failure;
    unreadable.push_back(std::move(entry));
  }
  return {research, unreadable};
}

// A pure function of its arguments apart from the two folder names, with `created_at` passed in by
// the caller. A ledger that was left out arrives here as nullopt and gives `included` false, while
// `left_out` carries the reason.
std::string manifest_text_for(const fs::path& data_directory, const fs::path& product_directory,
                              const std::optional<std::string>& research_ledger, std::string_view created_at,
                              const std::vector<LeftOutFile>& left_out = {}) {
  JsonObject manifest;
  manifest["backup_schema_version"] = BACKUP_SCHEMA_VERSION;
  manifest["created_at"] = created_at;
  manifest["product"] = BACKUP_PRODUCT;
  manifest["contents"] = JsonArray{"data", "product_settings_policy_and_diagnostics", "research_ledger"};
  auto [research, unreadable] = research_entry(research_ledger);
  // Left-out files join the ledger's own problem in one list, so a reader of the manifest has a
  // single place to look for what the archive lacks or holds damaged.
  for (const LeftOutFile& file : left_out) unreadable.push_back(JsonObject{{"file", file.file}, {"error", file.error}});
  manifest["research"] = std::move(research);
  manifest["unreadable"] = std::move(unreadable);
  JsonObject source;
  // Just the last folder name is written, so the manifest does not reveal the full path of the
  // user's folders.
  source["data_directory_name"] = last_component(data_directory);
  source["product_directory_name"] = last_component(product_directory);
  manifest["source"] = std::move(source);
  // Sorting is off, so the members appear in the order they were set above.
  JsonWriteOptions options;
  options.sort_keys = false;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.final_newline = true;
  return write_json(manifest, options);
}

// Gathers the whole archive in memory in this order: manifest, records, top-level product files,
// research ledger. Files that cannot be read are added to `left_out` or end the collection, as
// `policy` says.
std::vector<Member> collect_members(const fs::path& data_directory, const fs::path& product_directory,
                                    Unreadable policy, std::vector<LeftOutFile>& left_out, const platform::Env& env) {
  std::vector<Member> members;
  // Takes the first place now, so that the manifest is the archive's first entry although its text
  // depends on everything read below.
  members.push_back({"manifest.json", {}});  // filled in once the research ledger is read

  std::vector<std::string> records, not_plain;
  // A records folder that does not exist is no error; the archive then holds just the manifest and
  // the product files.
  if (entry_kind(data_directory, *env.fs) == EntryKind::directory)
    walk_records(data_directory, data_directory, records, not_plain, env);
  // A link (or a device, a FIFO) among the records is never read through; an
  // export names it as left out. The archive a restore takes first holds
  // the records themselves and passes over such entries as before.
  if (policy == Unreadable::leave_out) records.insert(records.end(), not_plain.begin(), not_plain.end());
  // Sorting the full relative paths gives the same member order for the same set of files, and
  // puts the added links among the records they stand beside.
  std::sort(records.begin(), records.end());
  for (const auto& relative : records) {
    // Under `refuse` the entries of not_plain were not added to `records`, so this branch is taken
    // for exports alone.
    if (std::find(not_plain.begin(), not_plain.end(), relative) != not_plain.end()) {
      left_out.push_back({"data/" + relative, "not_a_file",
                          not_a_file_left_out_message(fs::path(relative).filename().string())});
      continue;
    }
    auto bytes = read_member(data_directory / relative, "data/" + relative, policy, left_out, env);
    if (!bytes) continue;  // gone meanwhile, or left out
    const std::string file_name = fs::path(relative).filename().string();
    // Sample positions are dropped after reading, since their mark lies inside the record. They
    // are not named in `left_out`.
    if (is_sample_wheel_record(file_name, *bytes)) continue;
    members.push_back({"data/" + relative, std::move(*bytes)});
  }

  for (const fs::path& entry : sorted_entries(product_directory, *env.fs)) {
    const std::string name = entry.filename().string();
    // Takes the regular JSON files at the top of the product folder; its subfolders, such as the
    // exports and the start-up backups, stay out, so archives do not contain earlier archives.
    if (!name.ends_with(".json") || entry_kind(entry, *env.fs) != EntryKind::regular) continue;
    auto bytes = read_member(entry, "product/" + name, policy, left_out, env);
    if (!bytes) continue;
    members.push_back({"product/" + name, std::move(*bytes)});
  }

  // Stays empty when there is no ledger, when it vanished, or when it was left out; the manifest
  // and the member list both follow from this one value.
  std::optional<std::string> research;
  const fs::path ledger = product_directory / "research" / "ledger.json";
  if (entry_kind(ledger, *env.fs) == EntryKind::regular)
    research = read_member(ledger, "product/research/ledger.json", policy, left_out, env);
  // Has to come after the last read_member, because `left_out` is complete only then, and before
  // the move below, because the manifest reads the ledger's bytes.
  members.front().bytes = manifest_text_for(data_directory, product_directory, research,
                                            format_audit_timestamp(env.clock->now()), left_out);
  if (research) members.push_back({"product/research/ledger.json", std::move(*research)});
  return members;
}

// --- Writing a zip ----------------------------------------------------------------

[[noreturn]] void throw_zip(const std::string& what, zip_error_t* error) {
  // Keeps the errno of a failure that libzip marks as a system error and reports everything else
  // as an I/O error. Both are std::system_error, so a failure to write is not mistaken for a
  // refused archive.
  const int system = zip_error_code_system(error);
  const std::string detail = zip_error_strerror(error);
  if (zip_error_system_type(error) == ZIP_ET_SYS && system != 0)
    throw std::system_error(system, std::generic_category(), what + ": " + detail);
  throw std::system_error(std::make_error_code(std::errc::io_error), what + ": " + detail);
}

// The archive's bytes: every member deflated, in the given order.
std::string zip_bytes(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw_zip("zip buffer", &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    // The archive takes over the buffer just when the open succeeds, so after a failure it is
    // still ours to free.
    zip_source_free(buffer);
    throw_zip("zip open", &error);
  }
  // zip_close and zip_discard each drop the archive's own reference to the buffer. This second
  // reference keeps the finished bytes readable after the close, and the guard below releases it
  // on every way out.
  zip_source_keep(buffer);
  const std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> keep(buffer, zip_source_free);
  for (const Member& member : members) {
    // The final 0 tells libzip not to free the data, which stays owned by `member`. The bytes are
    // read during zip_close, so `members` has to live until then.
    zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // A successful add hands the source to the archive; after a failed one it is still ours.
      if (source) zip_source_free(source);
      // The error lives inside the archive and goes with it, so its code is copied before the
      // discard.
      zip_error_t copy;
      zip_error_init_with_code(&copy, zip_error_code_zip(zip_get_error(archive)));
      zip_discard(archive);
      throw_zip("zip add " + member.name, &copy);
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0) {
      zip_error_t copy;
      zip_error_init_with_code(&copy, zip_error_code_zip(zip_get_error(archive)));
      zip_discard(archive);
      throw_zip("zip compression", &copy);
    }
  }
  // The compressing and writing happen here, so trouble with any member can first show at this
  // point. A failed close leaves the archive open, hence the discard.
  if (zip_close(archive) != 0) {
    zip_error_t copy;
    zip_error_init_with_code(&copy, zip_error_code_zip(zip_get_error(archive)));
    zip_discard(archive);
    throw_zip("zip close", &copy);
  }
  // The size is asked for after the close, when the buffer holds the complete archive with its
  // directory.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) throw_zip("zip read", zip_source_error(buffer));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(stat.size));
  zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  // A short read is treated as a failure too, so a truncated archive is not returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) throw_zip("zip read", zip_source_error(buffer));
  return bytes;
}

// Cuts the fraction of a second off the file stamp: 20261005T143015.123456Z becomes
// 20261005T143015Z. A stamp without a point is returned unchanged.
std::string export_stamp(SysTime when) {
  std::string stamp = format_file_stamp(when);  // 20261005T143015.123456Z
  auto point = stamp.find('.');
  if (point != std::string::npos) stamp = stamp.substr(0, point) + "Z";
  return stamp;
}

// Deletes all but the newest `keep` files named <prefix>*.zip in `folder`.
void trim_archives(const fs::path& folder, std::string_view prefix, int keep, const platform::Env& env) {
  std::vector<std::string> names;
  for (const fs::path& entry : sorted_entries(folder, *env.fs)) {
    const std::string name = entry.filename().string();
    // Just regular files with both the prefix and the ending are candidates, so folders, links and
    // archives of another kind in the same folder are left alone.
    if (name.starts_with(prefix) && name.ends_with(".zip") && entry_kind(entry, *env.fs) == EntryKind::regular)
      names.push_back(name);
  }
  // The names differ in their time stamp alone, whose fixed-width digits sort as time does, so
  // descending name order puts the newest first.
  std::sort(names.rbegin(), names.rend());
  // At least one archive stays even for a `keep` of zero or less, which protects the one just
  // written. With keep 3 and five files, indexes 3 and 4, the two oldest, are removed.
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  for (std::size_t i = kept; i < names.size(); ++i) env.fs->remove(folder / names[i]);
}

// --- Reading a zip ----------------------------------------------------------------

// What a libzip failure while reading means for the user.
[[noreturn]] void refuse_zip_error(int code) {
  switch (code) {
    // Encryption and unsupported compression get a message of their own, since such an archive may
    // be whole and just use a feature this reader does not handle.
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
      refuse(BACKUP_ZIP_FEATURE_MESSAGE);
    // A failed checksum is answered like a file that is no consistent zip; failures not listed
    // fall to the damage message.
    case ZIP_ER_CRC:
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      refuse(BACKUP_NOT_ZIP_MESSAGE);
    default:
      refuse(BACKUP_DAMAGED_MESSAGE);
  }
}

// The sizes are the archive's own claims, copied from its directory. unpack_and_check sets its
// limits by them, and ZipReader::read then holds the real bytes to `size`.
struct ZipEntry {
  std::string name;
  // Members are opened by this position and not by name, so two entries of the same name stay
  // distinct.
  zip_uint64_t index = 0;
  zip_uint64_t size = 0;       // declared, uncompressed
  zip_uint64_t comp_size = 0;
  std::uint16_t method = 0;
  std::uint16_t encryption = 0;
};

// Owns the open libzip handle for the length of one unpacking, which is why it cannot be copied.
// entries() gives the directory, and read() takes one of its entries back to stream the content.
class ZipReader {
 public:
  ZipReader(const fs::path& path, FileSystem& file_system) {
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive_) {
      // These codes mean that the file could not be read, as opposed to not being a zip. Memory
      // shortage and a missing path keep their own errors; the rest falls through to the refusal
      // below.
      if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY) {
        if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
        // A file that cannot be opened at all is the OS's failure.
        if (!entry_exists(path, file_system))
          throw std::system_error(ENOENT, std::generic_category(), "open " + path.string());
      }
      refuse(BACKUP_NOT_ZIP_MESSAGE);
    }
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) refuse(BACKUP_NOT_ZIP_MESSAGE);
    count_ = static_cast<zip_uint64_t>(count);
  }
  ~ZipReader() {
    // Discard closes the handle without writing, which suits an archive that was opened for
    // reading.
    if (archive_) zip_discard(archive_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  zip_uint64_t count() const { return count_; }

  std::vector<ZipEntry> entries() {
    std::vector<ZipEntry> out;
    out.reserve(count_);
    for (zip_uint64_t i = 0; i < count_; ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      // An entry without a readable name ends the listing, because both the path check and the
      // unpacking depend on it.
      if (zip_stat_index(archive_, i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !stat.name)
        refuse(BACKUP_NOT_ZIP_MESSAGE);
      ZipEntry entry;
      entry.name = stat.name;
      entry.index = i;
      // A field that libzip does not know gets a neutral value. An unknown size becomes 0, and
      // read() then refuses the member at its first byte.
      entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
      entry.comp_size = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
      entry.method = (stat.valid & ZIP_STAT_COMP_METHOD) ? stat.comp_method : ZIP_CM_STORE;
      entry.encryption = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) ? stat.encryption_method : ZIP_EM_NONE;
      out.push_back(std::move(entry));
    }
    return out;
  }

  // Streams the member's inflated bytes to `sink`, never more than its
  // declared size: a member that inflates beyond it (or short of it) is damaged.
  template <class Sink>
  void read(const ZipEntry& entry, Sink&& sink) {
    if (entry.encryption != ZIP_EM_NONE) refuse(BACKUP_ZIP_FEATURE_MESSAGE);
    // Stored and deflated members are the two forms accepted. The check comes before the open, so
    // another method gets the feature message whatever this libzip was built to read.
    if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE) refuse(BACKUP_ZIP_FEATURE_MESSAGE);
    zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
    if (!file) refuse_zip_error(zip_error_code_zip(zip_get_error(archive_)));
    // Closes the member on each way out, including a refusal in the loop and an exception from
    // `sink`.
    const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> close(file, zip_fclose);
    std::string chunk(kChunk, '\0');
    zip_uint64_t total = 0;
    for (;;) {
      // One byte past the declared size is asked for, so that a member that
      // lies about its size is caught on the first byte too many.
      const zip_uint64_t left = entry.size - total;
      // For a declared size of 10 the first request is 11 bytes; if 11 arrive, the member is
      // refused. `left` cannot wrap below zero, because a total above the declared size has
      // already been refused.
      const zip_uint64_t ask = std::min<zip_uint64_t>(kChunk, left + 1);
      const zip_int64_t got = zip_fread(file, chunk.data(), ask);
      // Reading on until libzip reports the end also lets it compare the member's checksum, so an
      // error can still come after all the bytes have arrived.
      if (got < 0) refuse_zip_error(zip_error_code_zip(zip_file_get_error(file)));
      if (got == 0) break;
      total += static_cast<zip_uint64_t>(got);
      if (total > entry.size) refuse(BACKUP_DAMAGED_MESSAGE);
      // Pieces are handed over before the whole member is proved, so a sink may write just to what
      // is thrown away on failure: here a local string or the staging folder.
      sink(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    if (total != entry.size) refuse(BACKUP_DAMAGED_MESSAGE);
  }

 private:
  zip_t* archive_ = nullptr;
  zip_uint64_t count_ = 0;
};

// Member names: `\` counts as a separator. Absolute (a leading slash or
// backslash, or a drive and a root) or holding a `..` component: unsafe.
std::vector<std::string> name_parts(std::string_view name) {
  // Splits at both kinds of slash and keeps empty components: `data/a.json` gives data and a.json,
  // and `data/` gives data and an empty part. There is at least one part even for an empty name,
  // so callers may use back().
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

bool unsafe_name(std::string_view name) {
  // An empty name has one empty part, which unpack_member treats as a folder entry that creates
  // nothing.
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
      (name[2] == '/' || name[2] == '\\'))
    return true;
  // Whole components are compared, so `a..b.json` passes while `data/../x` and `data\..\x` do not.
  for (const auto& part : name_parts(name))
    if (part == "..") return true;
  return name.find('\0') != std::string_view::npos;
}

// The manifest's text in UTF-8, from UTF-8 (a byte-order mark allowed),
// UTF-16 or UTF-32 as a JSON reader detects them; nothing when it cannot be decoded.
std::optional<std::string> manifest_utf8(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  enum { utf8, utf16le, utf16be, utf32le, utf32be } encoding = utf8;
  std::size_t skip = 0;
  // The four-byte marks are tested first, because the little-endian UTF-32 mark FF FE 00 00 begins
  // with the UTF-16 mark FF FE.
  if (bytes.size() >= 4 && b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) encoding = utf32le, skip = 4;
  else if (bytes.size() >= 4 && b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) encoding = utf32be, skip = 4;
  else if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) encoding = utf16le, skip = 2;
  else if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) encoding = utf16be, skip = 2;
  else if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) skip = 3;
  else if (bytes.size() >= 4) {
    // Without a mark the zero bytes around the first character decide, given that JSON starts with
    // an ASCII character. `{` followed by `"` is 7B 00 22 00 in little-endian UTF-16, while 7B 00
    // 00 00 is little-endian UTF-32.
    if (!b(0)) encoding = b(1) ? utf16be : utf32be;
    else if (!b(1)) encoding = (b(2) || b(3)) ? utf16le : utf32le;
  } else if (bytes.size() == 2) {
    // Two bytes with one of them zero can be a single UTF-16 character; UTF-32 would need four.
    if (!b(0)) encoding = utf16be;
    else if (!b(1)) encoding = utf16le;
  }
  bytes.remove_prefix(skip);
  // UTF-8 is passed on as it stands, without the mark; its bytes are not examined here.
  if (encoding == utf8) return std::string(bytes);
  std::vector<char32_t> points;
  // Puts one code unit together from `width` bytes in either order: 7B 00 read as little-endian
  // gives 0x7B, and so does 00 7B read as big-endian.
  auto unit = [&](std::size_t i, int width, bool big) {
    std::uint32_t value = 0;
    for (int k = 0; k < width; ++k) {
      const std::uint32_t byte = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      value |= big ? byte << (8 * (width - 1 - k)) : byte << (8 * k);
    }
    return value;
  };
  if (encoding == utf32le || encoding == utf32be) {
    if (bytes.size() % 4) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); i += 4) points.push_back(unit(i, 4, encoding == utf32be));
  } else {
    if (bytes.size() % 2) return std::nullopt;
    const bool big = encoding == utf16be;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      std::uint32_t u = unit(i, 2, big);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A leading surrogate as the last unit has no partner, so the text cannot be decoded.
        if (i + 2 >= bytes.size()) return std::nullopt;
        const std::uint32_t low = unit(i + 2, 2, big);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        // Steps over the trailing surrogate; the loop's own step then moves past the leading one.
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      points.push_back(u);
    }
  }
  std::string out;
  for (char32_t p : points) {
    // Matters for UTF-32, whose units can hold any number. The UTF-16 branch has already turned
    // surrogates into full code points or given up.
    if (p > 0x10FFFF || (p >= 0xD800 && p <= 0xDFFF)) return std::nullopt;
    core::append_utf8(out, p);
  }
  return out;
}

// The staging folder of one restore, removed with everything in it when it goes.
class Staging {
 public:
  // mkdtemp creates the folder under a fresh name and open to this user alone, so two restores do
  // not share one and other users cannot read the unpacked records.
  explicit Staging(const platform::Env& env) : env_(env) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "quillmarrow-restore-XXXXXX").string();
    // Replaces the six X in place, so `pattern` holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw_errno("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~Staging() { remove_entry(path_, env_); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  // A copy of the seams, so that the destructor can still remove the folder whatever became of the
  // caller's object.
  platform::Env env_;
  fs::path path_;
};

// Creates every folder of `relative` under `root` (never through a link).
fs::path staged_folder(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                       const platform::Env& env) {
  // Uses the first `count` parts and returns the deepest folder, so a caller passes one part fewer
  // when the last one is a file name. A `..` has been refused by unsafe_name before this runs.
  fs::path folder = root;
  for (std::size_t i = 0; i < count; ++i) {
    // Skipping empty and `.` parts makes `data//a.json` and `data/./a.json` land where
    // `data/a.json` does.
    if (parts[i].empty() || parts[i] == ".") continue;
    folder /= parts[i];
    const EntryKind kind = entry_kind(folder, *env.fs);
    // Folders of earlier members are reused. When an earlier member made a plain file of this
    // name, as `data/x` followed by `data/x/y` would, the unpacking stops with ENOTDIR.
    if (kind == EntryKind::none) env.fs->make_directory(folder);
    else if (kind != EntryKind::directory)
      throw std::system_error(ENOTDIR, std::generic_category(), "unpack " + folder.string());
  }
  return folder;
}

void unpack_member(ZipReader& reader, const ZipEntry& entry, const fs::path& root, const platform::Env& env) {
  std::vector<std::string> parts = name_parts(entry.name);
  // A name ending in a slash, or in `/.`, is a folder entry and gets no file.
  const bool folder_only = parts.back().empty() || parts.back() == ".";
  if (folder_only) {
    staged_folder(root, parts, parts.size(), env);
    // A folder entry's data (there should be none) is still read and checked.
    reader.read(entry, [](std::string_view) {});
    return;
  }
  const fs::path folder = staged_folder(root, parts, parts.size() - 1, env);
  const fs::path target = folder / parts.back();
  // Truncation lets a later member of the same name replace an earlier one. O_NOFOLLOW refuses a
  // link at the target, and mode 0600 keeps the unpacked records private to the user.
  const int fd = env.fs->open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Closes the descriptor when the read or a write throws, as well as at the normal end.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  reader.read(entry, [&](std::string_view bytes) { env.fs->write_all(fd, bytes, target); });
}

// Steps 1 to 8 of proving an archive: it ends unpacked in `staging`.
void unpack_and_check(const fs::path& archive_path, const fs::path& staging, const platform::Env& env) {
  // The checks go from cheap to costly: count, declared sizes, names, free space, then the
  // manifest in memory. The first write to `staging` comes after all of them.
  ZipReader reader(archive_path, *env.fs);
  // The count is checked before entries() reserves memory for that many items.
  if (reader.count() > MAX_RESTORE_ENTRIES) refuse(BACKUP_TOO_MANY_FILES_MESSAGE);
  const std::vector<ZipEntry> entries = reader.entries();
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    // Compared by subtraction because the sum could wrap around. `total` does not exceed the limit
    // at any point, so the difference does not go below zero.
    if (entry.size > MAX_RESTORE_EXPANDED - total) refuse(BACKUP_EXPANDS_TOO_FAR_MESSAGE);
    total += entry.size;
  }
  for (const auto& entry : entries) {
    if (unsafe_name(entry.name)) refuse(BACKUP_UNSAFE_PATH_MESSAGE);
    // Small members are exempt, since a short repetitive file can shrink far without doing harm. A
    // compressed size of 0, declared or unknown, counts as 1, so the limit is then the ratio
    // itself.
    if (entry.size > RATIO_CHECKED_ABOVE &&
        entry.size > MAX_RESTORE_RATIO * std::max<std::uint64_t>(entry.comp_size, 1))
      refuse(BACKUP_MEMBER_RATIO_MESSAGE);
  }
  struct statvfs space {};
  if (::statvfs(staging.c_str(), &space) != 0) throw_errno("statvfs " + staging.string());
  // Blocks available to ordinary users times the fragment size, in 128 bits so that neither this
  // product nor the doubled total can overflow.
  const unsigned __int128 free_bytes = static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize;
  if (free_bytes < static_cast<unsigned __int128>(total) * 2) refuse(BACKUP_NO_SPACE_MESSAGE);

  // Points into `entries`, which is const from here on, so the pointer stays valid. The first
  // entry with exactly this name is taken.
  const ZipEntry* manifest_entry = nullptr;
  for (const auto& entry : entries)
    if (entry.name == "manifest.json") {
      manifest_entry = &entry;
      break;
    }
  // The size is checked before reading, because the manifest is collected in memory and not
  // streamed to disk.
  if (!manifest_entry || manifest_entry->size > kMaxManifestBytes) refuse(BACKUP_MANIFEST_MESSAGE);
  std::string manifest_bytes;
  reader.read(*manifest_entry, [&](std::string_view bytes) { manifest_bytes.append(bytes); });
  auto text = manifest_utf8(manifest_bytes);
  std::optional<Json> manifest = text ? parse_json(*text) : std::nullopt;
  if (!manifest || !manifest->is_object()) refuse(BACKUP_MANIFEST_MESSAGE);
  const Json* product = find_member(manifest->as_object(), "product");
  if (!product || !product->is_string()) refuse(BACKUP_MANIFEST_MESSAGE);
  const Json* version = find_member(manifest->as_object(), "backup_schema_version");
  // Both integer kinds are accepted; a missing version, the text "1" or a fractional 1.0 ends in
  // the version message, whereas a missing `product` is reported as a broken manifest.
  const bool version_one = version && ((version->is_int64() && version->as_int64() == BACKUP_SCHEMA_VERSION) ||
                                       (version->is_uint64() && version->as_uint64() == 1u));
  if (!version_one) refuse(BACKUP_VERSION_MESSAGE);
  // A view into `manifest`, which has to outlive the comparison below.
  const std::string_view product_name = product->as_string();
  if (std::find(std::begin(kAcceptedProducts), std::end(kAcceptedProducts), product_name) ==
      std::end(kAcceptedProducts))
    refuse(BACKUP_PRODUCT_MESSAGE);

  // The manifest itself is unpacked too, to the root of the staging folder; the restore picks its
  // sources from `data` and `product` and so does not place it.
  for (const auto& entry : entries) unpack_member(reader, entry, staging, env);
}

// --- Checking the staged files ----------------------------------------------------

bool integer_version(const JsonObject& object, std::optional<std::int64_t> exactly = std::nullopt) {
  // The version has to be an integer of either kind. Without `exactly` its value does not matter,
  // which is how the records are checked; the research ledger asks for 1.
  const Json* version = find_member(object, "schema_version");
  if (!version || !(version->is_int64() || version->is_uint64())) return false;
  if (!exactly) return true;
  return version->is_int64() ? version->as_int64() == *exactly
                             : version->as_uint64() == static_cast<std::uint64_t>(*exactly);
}

// The refusal uses `display_name`, so that the user reads the record's own name and not the path
// of a temporary folder.
Json read_staged_json(const fs::path& path, std::string_view display_name, const platform::Env& env) {
  std::string bytes = env.fs->read_file(path);
  auto parsed = parse_json(bytes);
  if (!parsed) refuse(std::string(display_name) + std::string(BACKUP_NOT_JSON_TAIL));
  return std::move(*parsed);
}

std::string without_final_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  // The callers add one full stop of their own, so an error text ending in "." or "..." still ends
  // the joined sentence with a single one.
  return text;
}

void check_staged_records(const fs::path& data, const RestoredRecordCheck& check_record, const platform::Env& env) {
  // An archive without records is acceptable; the product files can be restored alone.
  if (entry_kind(data, *env.fs) != EntryKind::directory) return;
  for (const fs::path& entry : sorted_entries(data, *env.fs)) {
    if (entry_kind(entry, *env.fs) != EntryKind::regular) continue;
    const std::string name = entry.filename().string();
    const bool json = name.ends_with(".json");
    // The name decides the check. Files of other names at this level, and whatever lies in
    // subfolders, pass without being read.
    if (json && name.starts_with("wheel_")) {
      Json record = read_staged_json(entry, name, env);
      if (!record.is_object() || !integer_version(record.as_object()))
        refuse(name + std::string(BACKUP_NOT_WHEEL_TAIL));
      // The deeper check is handed in by the caller and may be empty. An InvalidValueError it
      // throws becomes a refusal naming the record; another exception passes through unchanged.
      if (check_record) {
        try {
          check_record(record);
        } catch (const InvalidValueError& error) {
          refuse(name + std::string(BACKUP_DAMAGED_RECORD_INFIX) + without_final_stop(error.what()) + ".");
        }
      }
    } else if (json && name.starts_with("crypto_")) {
      Json record = read_staged_json(entry, name, env);
      if (!record.is_object() || !integer_version(record.as_object()))
        refuse(name + std::string(BACKUP_NOT_CRYPTO_TAIL));
    } else if (name == "journal.json" || name == "decision_desk.json") {
      Json record = read_staged_json(entry, name, env);
      if (!record.is_object() || !integer_version(record.as_object()))
        refuse(name == "journal.json" ? BACKUP_JOURNAL_MESSAGE : BACKUP_DECISION_STORE_MESSAGE);
    }
  }
}

void check_staged_research(const fs::path& ledger, const RestoredRecordCheck& check_research,
                           const platform::Env& env) {
  // No ledger in the archive is acceptable, and the current one then stays where it is, because it
  // does not become a source of the swap.
  if (entry_kind(ledger, *env.fs) != EntryKind::regular) return;
  Json document = read_staged_json(ledger, "research/ledger.json", env);
  // Stricter than for the records: the version has to be exactly 1, not just an integer.
  if (!document.is_object() || !integer_version(document.as_object(), 1)) refuse(BACKUP_RESEARCH_MESSAGE);
  const JsonObject& object = document.as_object();
  for (std::string_view key : kResearchCollections) {
    const Json* collection = find_member(object, key);
    if (!collection || !collection->is_object())
      refuse(std::string(BACKUP_RESEARCH_COLLECTION_HEAD) + std::string(key) +
             std::string(BACKUP_RESEARCH_COLLECTION_TAIL));
  }
  const Json* audit = find_member(object, "audit");
  if (!audit || !audit->is_array()) refuse(BACKUP_RESEARCH_AUDIT_MESSAGE);
  if (check_research) {
    try {
      check_research(document);
    } catch (const InvalidValueError& error) {
      refuse("research/ledger.json" + std::string(BACKUP_DAMAGED_RECORD_INFIX) + without_final_stop(error.what()) +
             ".");
    }
  }
}

// --- Counting a state -------------------------------------------------------------

std::optional<JsonObject> read_object(const fs::path& path, const platform::Env& env) {
  // Serves the counting alone, so every failure, from a missing file to damaged JSON, gives
  // nullopt. A bad record is then not counted, and the restore that asks for the counts goes on.
  try {
    auto bytes = read_if_present(path, env);
    if (!bytes) return std::nullopt;
    auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed->as_object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts a quantity stored as a number or as text. A missing value, or one of another type,
// counts as not positive.
bool positive_quantity(const Json* value) {
  if (!value) return false;
  if (value->is_int64()) return value->as_int64() > 0;
  if (value->is_uint64()) return value->as_uint64() > 0;
  if (value->is_double()) return value->as_double() > 0;
  if (!value->is_string()) return false;
  const std::string text(value->as_string());
  char* end = nullptr;
  // strtod sets errno but does not clear it, so an earlier failure would otherwise look like a
  // range error of this number.
  errno = 0;
  const double number = std::strtod(text.c_str(), &end);
  // Refuses text in which no number was found, and numbers out of range. Trailing blanks are
  // allowed after it: "0.5 " is positive, while "1x" and "0" are not.
  if (text.empty() || end == text.c_str() || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0' && number > 0;
}

Json counts_difference(const Json& after, const Json& before) {
  if (after.is_object() && before.is_object()) {
    JsonObject out;
    // Walks the keys of `after` and takes a missing old count as 0. With `open` at 5 now and 3
    // before the result is 2; fewer than before gives a negative number.
    for (const auto& [key, value] : after.as_object()) {
      const Json* old = before.as_object().if_contains(key);
      out[key] = counts_difference(value, old ? *old : Json(0));
    }
    return out;
  }
  const std::int64_t a = after.is_int64() ? after.as_int64() : 0;
  const std::int64_t b = before.is_int64() ? before.as_int64() : 0;
  return a - b;
}

// --- The swap ----------------------------------------------------------------------

struct Source {
  fs::path staged_source;  // in the staging folder
  // In the live records or product folder, absolute and normalised, since the journal keeps it as
  // text for a recovery that may run from another working directory.
  fs::path destination;
};

// One current entry that swap_in has put aside, with both ends of the move, which is all the undo
// needs to bring it back.
struct Moved {
  fs::path original;
  fs::path held;
};

// Copies a staged entry to `to`; answers the copy's entry_digest, by which a
// recovery knows it.
std::string copy_staged(const fs::path& from, const fs::path& to, const platform::Env& env) {
  // Copies instead of renaming, because the staging folder may lie on another file system. The
  // copy stands beside its destination, so the later placing is a plain rename.
  if (entry_kind(from, *env.fs) == EntryKind::directory) {
    // A folder that already exists is a failure and is not merged into, as its old content would
    // become part of the restored state and of the digest.
    if (!env.fs->make_directory(to))
      throw std::system_error(EEXIST, std::generic_category(), "stage " + to.string());
    for (const fs::path& entry : sorted_entries(from, *env.fs)) copy_staged(entry, to / entry.filename(), env);
    return entry_digest(to, env);
  }
  const std::string bytes = env.fs->read_file(from);
  atomic_write_bytes(to, bytes, env);
  // Hashes the bytes just written, without reading the copy back.
  return sha256_hex(bytes);
}

// The moves out, in and back all go through this call. The undo clears the original path first, so
// that a held entry has a free place to return to.
void move_entry(const fs::path& from, const fs::path& to, const platform::Env& env) {
  env.fs->rename_noreplace(from, to);
}

std::string restore_incomplete_text(const std::vector<Moved>& stuck) {
  // A set, so that each holding folder is named once however many of its entries are stuck.
  std::set<std::string> folders;
  for (const auto& entry : stuck) folders.insert(entry.held.parent_path().string());
  std::string joined;
  for (const auto& folder : folders) joined += (joined.empty() ? "" : ", ") + folder;
  return std::to_string(stuck.size()) + " file(s) could not be moved back; they are kept in " + joined;
}

// Runs with the state lock and the decision store's lock held by the caller. It copies beside the
// destinations, moves the current entries out, then renames the copies in. The catch block undoes
// these steps in reverse; after the last journal write just the cleanup is left.
void swap_in(const std::vector<Source>& sources, const fs::path& data_directory,
             const std::string& pre_restore_backup, const platform::Env& env) {
  RestoreJournal journal;
  // One token names the journal, the staged copies and the holding folders, which ties everything
  // on disk to this one swap.
  journal.token = new_restore_token();
  journal.pre_restore_backup = pre_restore_backup;
  journal.started_at = format_audit_timestamp(env.clock->now());
  const std::string& token = journal.token;
  const fs::path journal_path = restore_journal_path(data_directory, token);

  // These four lists are what the undo works from, so each step has to be entered in its list at
  // the right moment.
  std::vector<fs::path> staged;   // staged copies written
  std::vector<Moved> moved;       // current entries moved aside, in order
  std::vector<fs::path> placed;   // destinations renamed into place, in order
  std::vector<fs::path> holdings; // holding folders created
  // Creates a folder's holding place when the first entry needs it and gives back the same one
  // afterwards. It goes into the list once it exists, so the cleanup does not look for one that
  // was not made.
  auto holding_of = [&](const fs::path& folder) {
    fs::path holding = restore_holding_folder(folder, token);
    if (std::find(holdings.begin(), holdings.end(), holding) == holdings.end()) {
      env.fs->make_directory(holding);
      holdings.push_back(holding);
    }
    return holding;
  };

  // The records folder is listed even when no source goes there, because its current entries are
  // moved out in any case.
  std::set<std::string> parents{data_directory.string()};
  for (const Source& source : sources) {
    parents.insert(source.destination.parent_path().string());
    journal.destinations.push_back(source.destination.string());
  }
  journal.parents.assign(parents.begin(), parents.end());
  journal.phase = RESTORE_PHASE_HOLDING;

  try {
    // The journal is written before the first staged copy, so that a crash
    // while staging leaves nothing the next recovery does not clean up.
    write_restore_journal(data_directory, journal, env);
    // Stage every restored entry beside its destination.
    for (const Source& source : sources) {
      const fs::path copy = restore_staged_path(source.destination, token);
      // The destination's folder may not exist yet, as with `research` on a product folder that
      // has had no ledger.
      ensure_folder(source.destination.parent_path(), *env.fs);
      // Entered before the copying, so that a copy broken off halfway is also removed by the undo.
      staged.push_back(copy);
      journal.digests[source.destination.string()] = copy_staged(source.staged_source, copy, env);
    }

    // Every current record leaves, then every product file being replaced.
    for (const fs::path& entry : sorted_entries(data_directory, *env.fs)) {
      const std::string name = entry.filename().string();
      // Hidden names stay where they are, among them the lock files. Moving a held lock file away
      // would let another process create and lock a new one at the same path.
      if (preserved_name(name) || name.starts_with('.')) continue;
      const fs::path held = holding_of(data_directory) / name;
      move_entry(entry, held, env);
      // Entered after the move has succeeded, so the undo does not touch an entry that never left.
      moved.push_back({entry, held});
    }
    for (const Source& source : sources) {
      // Finds the product files about to be replaced. Visible records already left in the loop
      // above, so their destinations are free by now.
      if (!entry_exists(source.destination, *env.fs)) continue;
      const fs::path held = holding_of(source.destination.parent_path()) / source.destination.filename();
      move_entry(source.destination, held, env);
      moved.push_back({source.destination, held});
    }

    // Written before the first placing, because from here on a destination may hold a restored
    // file. This write also puts the digests on disk, by which a recovery can tell such a file
    // from a current one.
    journal.phase = RESTORE_PHASE_RENAMING;
    write_restore_journal(data_directory, journal, env);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // staged[i] belongs to sources[i], since the staging loop added one copy per source in the
      // same order.
      move_entry(staged[i], sources[i].destination, env);
      placed.push_back(sources[i].destination);
    }
    // Once this is on disk the restored state stands. A failure of this very write still lands in
    // the handler below and is undone.
    journal.phase = RESTORE_PHASE_PLACED;
    write_restore_journal(data_directory, journal, env);
  } catch (...) {
    // Saved first, because the cleanup below throws and catches exceptions of its own and the
    // caller should get the original one.
    const std::exception_ptr failure = std::current_exception();
    // The restored files go first, to free the paths for the held entries. A failure here is
    // passed over, since the next loop tries again to clear each path it needs.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      try {
        remove_entry(*it, env);
      } catch (...) {
      }
    }
    std::vector<Moved> stuck;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        if (entry_exists(it->original, *env.fs)) remove_entry(it->original, env);
        move_entry(it->held, it->original, env);
      } catch (...) {
        // Notes the entry and goes on, so that one file that cannot return does not keep the
        // others from doing so.
        stuck.push_back(*it);
      }
    }
    for (const fs::path& copy : staged) {
      try {
        remove_entry(copy, env);
      } catch (...) {
      }
    }
    for (const fs::path& holding : holdings) {
      // A holding folder that still has stuck entries in it is kept; deleting it would delete
      // them.
      const bool keeps = std::any_of(stuck.begin(), stuck.end(),
                                     [&](const Moved& entry) { return entry.held.parent_path() == holding; });
      if (keeps) continue;
      try {
        remove_entry(holding, env);
      } catch (...) {
      }
    }
    if (!stuck.empty()) {
      // Every restored file is gone again; only held entries are left. The
      // journal says so ("holding"), so that the recovery puts them back and
      // takes none of the current files for one the swap had placed.
      try {
        journal.phase = RESTORE_PHASE_HOLDING;
        write_restore_journal(data_directory, journal, env);
      } catch (...) {
      }
      // The undo met the entries in reverse, so this brings them back into the order in which they
      // were moved out.
      std::reverse(stuck.begin(), stuck.end());
      // Takes the place of the original failure and leaves the journal on disk, since there is
      // still something for the recovery to put back.
      throw RestoreIncomplete(restore_incomplete_text(stuck));
    }
    try {
      // Everything is back in place, so the journal goes. Should that fail, the original failure
      // is reported all the same.
      remove_entry(journal_path, env);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  // Placed: the old state is in the pre-restore backup; clean up.
  for (const fs::path& holding : holdings) remove_entry(holding, env);
  // Removed last: a crash during the cleanup above leaves a journal in the placed phase, from
  // which a recovery can finish the work.
  remove_entry(journal_path, env);
}

}  // namespace

std::string backup_manifest_text(const fs::path& data_directory, const fs::path& product_directory,
                                 const std::optional<std::string>& research_ledger, std::string_view created_at) {
  // No left-out files are passed, so `unreadable` can hold at most the ledger's own problem.
  return manifest_text_for(data_directory, product_directory, research_ledger, created_at);
}

Json RestoreResult::to_json() const {
  JsonObject summary;
  summary["before"] = before;
  summary["after"] = after;
  // After minus before, so a restore that brings back two lost positions shows 2 and one that
  // drops a position shows -1.
  summary["changes"] = counts_difference(after, before);
  JsonObject out;
  out["restored"] = true;
  out["pre_restore_backup"] = pre_restore_backup;
  out["restored_at"] = restored_at;
  out["summary"] = std::move(summary);
  return out;
}

namespace {

fs::path export_path(const fs::path& product_directory, const platform::Env& env) {
  return product_directory / "exports" / ("quillmarrow-backup-" + export_stamp(env.clock->now()) + ".zip");
}

BackupArchive write_archive(const fs::path& data_directory, const fs::path& product_directory,
                            const std::optional<fs::path>& destination, Unreadable policy, const platform::Env& env) {
  BackupArchive archive;
  archive.path = destination ? *destination : export_path(product_directory, env);
  ensure_folder(archive.path.parent_path(), *env.fs);
  // The archive is complete in memory before anything is written to its path, so a record that
  // cannot be read ends the call without a partial file.
  const std::string bytes =
      zip_bytes(collect_members(data_directory, product_directory, policy, archive.left_out, env));
  atomic_write_bytes(archive.path, bytes, env);
  return archive;
}

}  // namespace

std::string not_a_file_left_out_message(std::string_view name) {
  return replace_placeholder(NOT_A_FILE_LEFT_OUT_MESSAGE, "{name}", name);
}

fs::path create_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                               const std::optional<fs::path>& destination, const platform::Env& env) {
  // Refuses where a regular record cannot be read, because a restore depends on this archive to
  // hold what it is about to replace.
  return write_archive(data_directory, product_directory, destination, Unreadable::refuse, env).path;
}

BackupArchive export_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                                    const std::optional<fs::path>& destination, const platform::Env& env) {
  return write_archive(data_directory, product_directory, destination, Unreadable::leave_out, env);
}

BackupArchive download_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                                      const platform::Env& env) {
  BackupArchive archive;
  archive.path = export_path(product_directory, env);
  // Built outside the try block: a failure to read the state reaches the caller, while a failure
  // to keep the file on disk may not.
  archive.bytes =
      zip_bytes(collect_members(data_directory, product_directory, Unreadable::leave_out, archive.left_out, env));
  try {
    ensure_folder(archive.path.parent_path(), *env.fs);
    atomic_write_bytes(archive.path, archive.bytes, env);
  } catch (const std::system_error& error) {
    // A write failure with a recognised cause does not spoil the download; `bytes` is still
    // answered, with `kept` false. Other failures are thrown on.
    if (!write_failure_cause(error)) throw;
    archive.kept = false;
  }
  return archive;
}

std::optional<fs::path> create_startup_backup(const fs::path& data_directory, const fs::path& product_directory,
                                              int retention, const platform::Env& env) {
  // Becomes true at the first visible regular file among the records, else through the settings or
  // the ledger. With none of them there is nothing to save, and no empty archive pushes an older
  // backup out of the retention.
  bool something = false;
  for (const fs::path& entry : sorted_entries(data_directory, *env.fs)) {
    if (!entry.filename().string().starts_with('.') && entry_kind(entry, *env.fs) == EntryKind::regular) {
      something = true;
      break;
    }
  }
  if (!something) something = entry_exists(product_directory / "settings.json", *env.fs) ||
                              entry_exists(product_directory / "research" / "ledger.json", *env.fs);
  if (!something) return std::nullopt;
  const fs::path folder = product_directory / "backups" / "startup";
  const fs::path name = "quillmarrow-startup-" + format_file_stamp(env.clock->now()) + ".zip";
  // A record too large to read stays where it is; the backup holds the rest.
  const BackupArchive archive = export_backup_archive(data_directory, product_directory, folder / name, env);
  // The manifest names the files; the log line only why (a file name would
  // show a ticker).
  for (const LeftOutFile& file : archive.left_out)
    platform::Logger("backup").warning(platform::event_line("startup_backup_left_out", {{"error", file.error}}));
  // Runs after the new archive is written, so a failed backup does not cost an older one.
  trim_archives(folder, "quillmarrow-startup-", retention, env);
  return archive.path;
}

// Counts what a user would recognise before and after a restore. Archived entries and records that
// cannot be read are passed over, and just the top level of the records is looked at.
Json count_restorable_state(const fs::path& data_directory, const platform::Env& env) {
  std::int64_t positions = 0, options = 0, open = 0, closed = 0, holdings = 0;
  for (const fs::path& entry : sorted_entries(data_directory, *env.fs)) {
    const std::string name = entry.filename().string();
    if (!name.ends_with(".json") || entry_kind(entry, *env.fs) != EntryKind::regular) continue;
    if (name.starts_with("wheel_")) {
      // Storage sits below the wheel in the include order, so the wheel
      // record's view cannot be used here: its open legs are counted by the
      // record's own keys, as the view reads them (the list, else the one leg).
      auto record = read_object(entry, env);
      if (!record || truthy(find_member(*record, "archived"))) continue;
      // A position counts even without open legs; the legs are added up separately.
      ++positions;
      const Json* legs = find_member(*record, "open_options");
      // When the list is there it decides alone, even if empty, so a record that holds both forms
      // does not count its leg twice.
      if (legs && legs->is_array()) {
        for (const auto& leg : legs->as_array())
          if (leg.is_object()) ++options;
      } else if (const Json* leg = find_member(*record, "open_option"); leg && leg->is_object()) {
        ++options;
      }
    } else if (name.starts_with("crypto_")) {
      auto record = read_object(entry, env);
      if (!record || truthy(find_member(*record, "archived"))) continue;
      if (positive_quantity(find_member(*record, "quantity"))) ++holdings;
    } else if (name == "journal.json") {
      auto journal = read_object(entry, env);
      const Json* records = journal ? find_member(*journal, "records") : nullptr;
      if (!records || !records->is_array()) continue;
      for (const auto& row : records->as_array()) {
        if (!row.is_object() || truthy(find_member(row.as_object(), "archived"))) continue;
        auto status = find_string(row.as_object(), "status");
        // A row with another status, or with none, goes into neither count.
        if (status == "open") ++open;
        else if (status == "closed") ++closed;
      }
    }
  }
  JsonObject journal;
  journal["open"] = open;
  journal["closed"] = closed;
  JsonObject counts;
  counts["wheel_positions"] = positions;
  counts["open_options"] = options;
  counts["journal"] = std::move(journal);
  counts["crypto_holdings"] = holdings;
  return counts;
}

RestoreResult restore_backup_archive(const fs::path& archive_path, const fs::path& data_directory,
                                     const fs::path& product_directory, const RestoredRecordCheck& check_record,
                                     const RestoredRecordCheck& check_research, const platform::Env& env) {
  // Follows a link, so the size checked next is that of the archive itself.
  const EntryInfo info = env.fs->entry_info(archive_path, true);
  if (info.kind == EntryKind::none)
    throw std::system_error(ENOENT, std::generic_category(), "open " + archive_path.string());
  if (info.size > MAX_RESTORE_BYTES) refuse(BACKUP_TOO_LARGE_MESSAGE);

  // Goes when this function ends, whether by success, refusal or failure, and takes the unpacked
  // copies with it.
  Staging staging(env);
  unpack_and_check(archive_path, staging.path(), env);
  const fs::path staged_data = staging.path() / "data";
  const fs::path staged_product = staging.path() / "product";
  // The staged files are proved before any lock is taken, so a refused archive costs the running
  // program no waiting.
  check_staged_records(staged_data, check_record, env);
  const fs::path staged_research = staged_product / "research" / "ledger.json";
  check_staged_research(staged_research, check_research, env);

  // Made absolute because the destinations end up in the journal as text and in the result as the
  // backup's path.
  const fs::path records = fs::absolute(data_directory).lexically_normal();
  const fs::path product = fs::absolute(product_directory).lexically_normal();
  std::vector<Source> sources;
  if (entry_kind(staged_data, *env.fs) == EntryKind::directory) {
    for (const fs::path& entry : sorted_entries(staged_data, *env.fs)) {
      const std::string name = entry.filename().string();
      // The same names that swap_in leaves standing in the records folder are not taken from the
      // archive.
      if (preserved_name(name) || name.starts_with('.')) continue;
      // A subfolder of the records becomes one source and is swapped as a whole.
      sources.push_back({entry, records / name});
    }
  }
  for (const fs::path& entry : sorted_entries(staged_product, *env.fs)) {
    const std::string name = entry.filename().string();
    // Hidden names are never placed: the recovery follows visible names only.
    if (!name.ends_with(".json") || name.starts_with('.') || entry_kind(entry, *env.fs) != EntryKind::regular)
      continue;
    // Product files are replaced one by one, and those the archive lacks stay. Records differ:
    // swap_in moves out every visible one, whether the archive has it or not.
    sources.push_back({entry, product / name});
  }
  if (entry_kind(staged_research, *env.fs) == EntryKind::regular)
    sources.push_back({staged_research, product / "research" / "ledger.json"});

  RestoreResult result;
  {
    // Gate and state lock cover the first count, the pre-restore archive, the swap and the second
    // count, so all four speak of one state that no other holder of the lock has changed in
    // between.
    RestoreGateExclusive gate;
    auto records_lock = state_lock(records, env);
    result.before = count_restorable_state(records, env);
    const fs::path pre_restore_folder = product / "backups" / "pre-restore";
    const fs::path pre_restore_name = "quillmarrow-pre-restore-" + format_file_stamp(env.clock->now()) + ".zip";
    // Holds the state that is about to leave. It is written under `refuse`, so an unreadable
    // record ends the restore here, before anything has been moved.
    const fs::path pre_restore = create_backup_archive(records, product, pre_restore_folder / pre_restore_name, env);
    trim_archives(pre_restore_folder, "quillmarrow-pre-restore-", PRE_RESTORE_RETENTION, env);
    // The records folder may be absent on a new installation, and swap_in lists it and puts its
    // journal there.
    ensure_folder(records, *env.fs);
    result.pre_restore_backup = pre_restore.string();
    {
      // Taken after the state lock, in the program's lock order, and released before the second
      // count.
      auto desk_lock = file_lock(records / "decision_desk.json", env);
      try {
        swap_in(sources, records, result.pre_restore_backup, env);
      } catch (const RestoreIncomplete& incomplete) {
        // Registered while the store locks are held, which the lock order allows because the
        // recovery store's lock is the innermost. The exception still goes on to the caller.
        register_recovery_issue(RESTORE_INCOMPLETE_CODE, RESTORE_ISSUE_RECORD,
                                std::string(RESTORE_INCOMPLETE_MESSAGE_HEAD) + incomplete.what() +
                                    std::string(RESTORE_INCOMPLETE_MESSAGE_TAIL),
                                result.pre_restore_backup, env);
        throw;
      }
    }
    result.after = count_restorable_state(records, env);
    result.restored_at = format_audit_timestamp(env.clock->now());
  }
  return result;
}

fs::path unique_temporary_archive(const fs::path& product_directory, std::string_view payload,
                                  const platform::Env& env) {
  const fs::path folder = product_directory / "restore-uploads";
  ensure_folder(folder, *env.fs);
  // A fresh identifier for each upload, so two uploads at the same time do not write to one file.
  // The caller gets the path and the file stays on disk.
  const fs::path path = folder / (new_uuid() + ".zip");
  atomic_write_bytes(path, payload, env);
  return path;
}

}  // namespace marrowkit::storage
