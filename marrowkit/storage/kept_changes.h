#pragma once
// Records kept for their next change: after a change is saved, the record
// as saved (in values of its own) and the text it was written as
// (store_text.h) stay in memory, so that the next change of the record does
// not read and parse its file again. A kept record is used only when the
// file's bytes, read under its lock as always, are exactly the kept text:
// a change by anything else (another process, a restore, an import, a
// plain save) is seen and the file parsed as before.
//
// Owns, for one kind of record (a ledger's records, each with one long list
// of items):
//   - the records kept (one entry each of the record cache, record_cache.h,
//     by the record's path, charged with its text, its values and the text
//     of the change's answer when no one else holds it);
//   - a record's load for a change: the kept record taken out (a change that
//     fails leaves nothing kept), else the file's bytes parsed by the
//     caller into values of their own, their digest made meanwhile;
//   - the copy of a kept record for a reading, which takes from the value
//     the reading built from the record's previous version the items that
//     are as they were (moved out of that value) instead of copying them;
//   - the text of a change's answer, kept with the record for a reading that
//     builds the same answer again.
// Nothing is kept when keeping_records() is false (RECORD_CACHE_ENV of
// platform/env.h "off" or "0").
//
// Thread-safe. Takes no file lock: the caller holds the record's lock for
// load, keep and copy, as every change of the record does. Reads only the
// file it is given, writes none.
//
//   KeptChanges changes("kept_changes", {"events", {"id", "date"}}, "ticker");
//   RecordInHand hand = changes.load(path, on_kept, parse, env);  // kept, or parsed
//   ... change hand.record, write it, then hand.written(std::move(text));
//   changes.keep(path, std::move(hand), &answer);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/storage/store_text.h"

namespace marrowkit::storage {

// Whether records and what is built from them are kept between requests:
// unless RECORD_CACHE_ENV (platform/env.h), read through `environment`, is
// "off" or "0".
bool keeping_records(const platform::EnvironmentReader& environment);

// A record loaded for a change: the record (nothing: no record), and the
// text its file holds when this process wrote that text (else null).
struct RecordInHand {
  std::optional<boost::json::value> record;
  std::shared_ptr<const StoreText> text;
  // Where the record lives (every value built into it stays until it goes).
  RecordValues storage;
  // The SHA-256 digest of the bytes it was parsed from, when records are kept.
  std::string parsed_digest;

  // The record was written as `text` (made from the kept text, if any).
  void written(StoreText text);
};

// The items of a value a reading built from the record's previous version
// (a text the kept record's text was made from), in the values a copy is
// built in: a copy takes each of them whose marks are as they were.
struct EarlierItems {
  // The text that value was built from, when this process wrote it; else
  // the digest of those bytes.
  const StoreText* built_from = nullptr;
  std::string_view built_from_digest;
  boost::json::array* items = nullptr;
};

class KeptChanges {
 public:
  // `list`: the records' long list; `identity_key`: the member of an answer
  // that names its record (an answer of another record is never taken for
  // the one kept).
  KeptChanges(std::string_view name, ListOfItems list, std::string_view identity_key);
  ~KeptChanges();
  KeptChanges(const KeptChanges&) = delete;
  KeptChanges& operator=(const KeptChanges&) = delete;

  const ListOfItems& list() const { return list_; }

  // The record of `path` for a change. The kept one when the file holds
  // exactly its text (compared a chunk at a time, never read whole), after
  // `on_kept` (the load's own steps) ran on it; else `parse` of the file's
  // bytes (nullptr: no file) into values of their own.
  using OnKept = std::function<void(boost::json::value& record, const StoreText& text)>;
  using Parse = std::function<std::optional<boost::json::value>(const std::string* bytes,
                                                                const boost::json::storage_ptr& values)>;
  RecordInHand load(const std::filesystem::path& path, const OnKept& on_kept, const Parse& parse,
                    const platform::Env& env);
  // Keeps the record (as saved, not changed since) with the text it was
  // written as, for the next load of `path`. `answer`, when given, is the
  // change's answer (built from the record as kept). Values that have taken
  // much more than the record needs (every change leaves its old values in
  // them) are let go of instead: the next change parses afresh. Nothing is
  // kept unless keeping_records through `env`.
  void keep(const std::filesystem::path& path, RecordInHand&& hand, const boost::json::value* answer,
            const platform::Env& env);

  // A copy, in `values`, of the record kept for `path` when `bytes` are its
  // text; nothing otherwise. `text`, when given, is set to the kept text.
  // `earlier`, when given, names the items the copy may take. Nothing
  // unless keeping_records through `env`.
  std::optional<boost::json::value> copy(const std::filesystem::path& path, std::string_view bytes,
                                         const boost::json::storage_ptr& values, const platform::Env& env,
                                         std::shared_ptr<const StoreText>* text = nullptr,
                                         EarlierItems* earlier = nullptr);

  // The text of a change's answer, from the caller that wrote it: when
  // `answer` is the answer this thread's last keep was given (its list the
  // one that change built), the text is kept with that record.
  void note_answer_text(const boost::json::value& answer, const core::SharedText& text);
  // That text, when the record kept for `path` is still the one of `text`.
  core::SharedText answer_text(const std::filesystem::path& path, const StoreText* text);

  // Forgets every kept record.
  void clear();

 private:
  struct Kept;
  using Cache = RecordCache<Kept, std::shared_ptr<const StoreText>>;
  const ListOfItems list_;
  const std::string identity_key_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace marrowkit::storage
