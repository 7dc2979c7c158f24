#pragma once
// Values built from records' files, kept between readings of the records
// folder: a reading (a ledger's all-records pass) builds one value from
// each record (its status, say), and a later reading answers the kept value
// of a record whose file is unchanged instead of parsing and building again.
//
// A kept value is answered only when the file's bytes are the ones it was
// built from: the SHA-256 digest and size of those bytes (not a second copy
// of them), or, for a record this process wrote and kept for its next change
// (kept_changes.h), the text it wrote. File identity and times alone are
// not trusted (an inode number is reused at once, a time may not move within
// one kernel tick), except while the file's state vouches for the bytes
// (platform/fs.h: times well in the past, unchanged since): the file is then
// not read again. A value built from a record's copy of the record kept for
// its change, or from bytes parsed, lends what it built in to the record's
// next value (its items that are as they were move over, kept_changes.h).
//
// Owns the kept values (one entry each of the record cache, record_cache.h,
// by the record's path, charged with the values' storage, their text and a
// written text no kept change shares any more), the bytes of the record being
// read, the values a record is built in, and the digest made while it is
// parsed. Each value answered lives in storage of its own, which it shares
// with no other record's; answers refer to the kept values without copying
// them, and a later reading never changes the answer of an earlier one.
// Nothing is kept when keeping_records() (kept_changes.h) is false.
//
// Thread-safe. A reading runs under the records folder's lock (one at a time
// per folder) and reads each record under its lock, which the caller holds;
// it takes each record's entry out while it looks at it and puts it back.
// Meanwhile others (row_of, kept_text, text_of) find it missing and work
// without it. Its own mutex is held only to place entries or forget them
// all, never while a file lock is taken or a record is read or parsed.
// Reads only the record file it is given; writes none.
//
//   static auto* statuses = new KeptReadings("kept_statuses", "events");
//   KeptReadings::Reading reading = statuses->reading(folder, keeping_records());
//   for (each record file, under its lock)
//     if (auto found = reading.read(path, build, env)) answer(found->key, found->value);
//   std::vector<std::string> unchanged = reading.finish();  // names found unchanged or kept anew

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/kept_changes.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/storage/store_text.h"

namespace marrowkit::storage {

// What the caller built from a record's bytes.
struct BuiltValue {
  boost::json::value value;  // built in the values it was handed
  std::string key;           // its key in the answers
  bool archived = false;     // its record is archived
  bool keepable = false;     // the load left nothing to finish (nothing unsaved)
  // The kept text of the record (kept_changes.h) it is a copy of, and the
  // text of that change's answer when its writer noted it (the same value).
  std::shared_ptr<const StoreText> from_kept;
  core::SharedText answer_text;
};

// A value of a reading: kept, or built for this reading alone.
struct FoundValue {
  std::string key;
  bool archived = false;
  std::shared_ptr<const boost::json::value> value;
};

class KeptReadings {
 public:
  // `list_key`: the member of a value whose long list its record's next
  // value may take over (kept_changes.h).
  KeptReadings(std::string_view name, std::string_view list_key);
  ~KeptReadings();
  KeptReadings(const KeptReadings&) = delete;
  KeptReadings& operator=(const KeptReadings&) = delete;

  // Builds a record's value from its bytes (nullptr: no file) in `values`;
  // `earlier`, when it names items, may hand to the load's copy of a kept
  // record (kept_changes.h). Nothing: the record gives no value.
  using Build = std::function<std::optional<BuiltValue>(const std::string* bytes,
                                                        const boost::json::storage_ptr& values,
                                                        EarlierItems* earlier)>;

  // One reading of a records folder, made under its lock.
  class Reading {
   public:
    Reading(Reading&&) = default;
    ~Reading();
    // The value of the record at `path` (its lock held), kept or built; nothing when `build` gives none.
    std::optional<FoundValue> read(const std::filesystem::path& path, const Build& build, const platform::Env& env);
    // The reading is over: values of records not read this time are
    // forgotten, and the cache evicts down to its capacity. The file names
    // whose values stand for the files now, sorted.
    std::vector<std::string> finish();

   private:
    friend class KeptReadings;
    struct State;
    explicit Reading(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  // A reading of `directory`, keeping values when `keeping` (a reading of
  // another folder than the last forgets what that one kept).
  Reading reading(const std::filesystem::path& directory, bool keeping);

  // A second value of the record at `path` (a row of another list, say):
  // `make` of the file's bytes, read under the record's lock (taken here,
  // and only that one); nothing when there is no file. With `keeping` it is
  // kept with the record's kept value, and that one answered instead while
  // the value stands for the file: `unchanged_by_reading` (the last reading
  // found the file unchanged: it is not read), or the file's bytes are those
  // the value was built from. A value of a record not archived has a null row.
  std::optional<boost::json::value> row_of(const std::filesystem::path& path, bool keeping,
                                           bool unchanged_by_reading,
                                           const std::function<boost::json::value(std::string_view bytes)>& make,
                                           const platform::Env& env);

  // The text of `value` (answered by a reading under `key`), kept with it
  // while it is kept: the text kept already, else `make(value)`, kept then.
  core::SharedText text_of(const std::filesystem::path& path, std::string_view key, const boost::json::value& value,
                           const std::function<core::SharedText(const boost::json::value&)>& make);
  // That text when it is kept already.
  std::optional<core::SharedText> kept_text(const std::filesystem::path& path, std::string_view key,
                                            const boost::json::value& value);

  // Forgets every kept value.
  void clear();
  // How many values are kept.
  std::size_t size() const;

 private:
  struct Kept;
  using Cache = RecordCache<Kept>;
  std::optional<boost::json::value> kept_row(const std::filesystem::path& path, bool unchanged_by_reading,
                                             std::string_view bytes);
  void keep_row(const std::filesystem::path& path, std::string_view bytes, const boost::json::value& row);
  const std::string list_key_;
  std::unique_ptr<Cache> cache_;
  std::mutex mutex_;
  std::string directory_;        // the records folder the values are from
  std::uint64_t generation_ = 0;  // moved on by every forgetting
};

}  // namespace marrowkit::storage
