#include "marrowkit/storage/kept_readings.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "marrowkit/core/digest.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::storage {

// A record whose value is kept between readings.
struct KeptReadings::Kept {
  // The SHA-256 digest and the size of the file's bytes the value was
  // built from (not a second copy of them)...
  std::string digest;
  std::size_t size = 0;
  // ...or, for a record this process wrote and kept (kept_changes.h), the
  // text it wrote, shared with the keeping instead of copied.
  std::shared_ptr<const StoreText> written;
  // Whether its value was parsed from those bytes (its members in their
  // order), not copied from a record kept in memory.
  bool parsed = false;
  std::string key;  // the value's key in the answers
  bool archived = false;
  // The value, in storage of its own (`storage`), which it shares with no
  // other record's; `fresh_bytes`, that storage's size when it was last made
  // afresh (a value built from the one before grows it).
  std::shared_ptr<Json> value;
  RecordValues storage;
  std::size_t fresh_bytes = 0;
  SharedText text;  // compact text, made on first need
  // Its row (null: none), read from the same bytes on first need.
  std::optional<Json> row;
  std::size_t record_size() const { return written ? written->size : size; }
  // What it holds: its value's storage, its text, and the written text
  // when no kept change shares it.
  std::size_t held() const {
    return storage.bytes() + text.text.size() + (written && written.use_count() == 1 ? written->size : 0);
  }
  bool same_bytes(std::string_view read) const {
    if (written) return written->equals(read);
    return !digest.empty() && size == read.size() && sha256_bytes(read) == digest;
  }
  // The file's state when its bytes were last found to be these, and
  // whether that state vouches for them while it lasts (platform/fs.h).
  EntryInfo state;
  bool vouched = false;
  bool unchanged_by_state(const EntryInfo& now) const { return vouched && same_file_state(state, now); }
  void note_state(const EntryInfo& seen, std::int64_t seen_at_ns) {
    state = seen;
    vouched = vouches_for_bytes(seen, seen_at_ns);
  }
  // `made`: the digest of `read` when it is made already.
  void note_bytes(std::string_view read, std::string made = {}) {
    digest = made.empty() ? sha256_bytes(read) : std::move(made);
    size = read.size();
  }
  // Whether its storage has grown well past what it was made with (what
  // replaced values leave in it, and copies made there): the value is then
  // built afresh, in storage of its own.
  bool grown() const { return storage.bytes() > fresh_bytes + fresh_bytes / 4 + (std::size_t{4} << 20); }
  // Whether the next value of the record may be built in this one's
  // storage, taking its unchanged items: no answer holds this value any
  // more, and its items stand as the bytes it was built from list them (a
  // value copied from a record kept in memory, once that record's text is
  // gone, lists the members of items made in this run as they were made).
  bool lends_storage() const { return value && (written || parsed) && value.use_count() == 1 && !grown(); }
};

namespace {
const auto any_state = [](const AnyState&) { return true; };
}  // namespace

struct KeptReadings::Reading::State {
  State(KeptReadings& owner, std::string directory) : owner(owner), directory(std::move(directory)) {}
  KeptReadings& owner;
  std::string directory;
  std::string prefix;  // of the paths of the folder's records
  bool keeping = false;
  std::uint64_t generation = 0;
  // A record is parsed, and its value built, in storage that a kept value
  // has for itself; without keeping, every record of the reading in one.
  RecordValues one_storage;
  RecordBytes held;  // the bytes of each record read
  std::vector<std::string> verified;  // file names whose kept bytes are the file's
  // The bytes of the records this reading finds, for the default budget.
  std::size_t records_bytes = 0, largest_record = 0;
  bool finished = false;

  void count_record(std::size_t size) {
    records_bytes += size;
    largest_record = std::max(largest_record, size);
  }
  // Put back (or kept anew) for a record the reading read, unless the
  // cache was forgotten meanwhile. A written text that no kept change
  // shares any more is only a second copy of the file's bytes: its digest
  // stands for it.
  void keep(const std::filesystem::path& path, std::shared_ptr<Kept> handle) {
    Kept& entry = *handle;
    if (entry.written && entry.written.use_count() == 1) {
      entry.note_bytes(entry.written->flat());
      entry.written.reset();
    }
    const std::size_t charge = entry.held();
    std::lock_guard lock(owner.mutex_);
    if (owner.generation_ != generation || owner.directory_ != directory) return;
    (void)owner.cache_->insert_shared(path.string(), {}, std::move(handle), charge, Eviction::later);
    verified.push_back(path.filename().string());
  }
};

KeptReadings::KeptReadings(std::string_view name, std::string_view list_key)
    : list_key_(list_key), cache_(std::make_unique<Cache>(name, Cache::Tier::serves_every_request)) {}

KeptReadings::~KeptReadings() = default;

KeptReadings::Reading::Reading(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeptReadings::Reading::~Reading() = default;

KeptReadings::Reading KeptReadings::reading(const std::filesystem::path& directory, bool keeping) {
  auto state = std::make_unique<Reading::State>(*this, directory.string());
  state->prefix = (directory / "").string();
  state->keeping = keeping;
  if (keeping) {
    std::lock_guard lock(mutex_);
    if (directory_ != state->directory) {
      cache_->erase_all();
      ++generation_;
      directory_ = state->directory;
    }
    state->generation = generation_;
  } else {
    state->one_storage = values_for_many_threads();
  }
  return Reading(std::move(state));
}

std::optional<FoundValue> KeptReadings::Reading::read(const std::filesystem::path& path, const Build& build,
                                                      const Env& env) {
  State& s = *state_;
  Cache& cache = *s.owner.cache_;
  std::string& bytes = s.held.text();
  // The file's state before its bytes: a kept record whose file is in the
  // state that vouched for its bytes is not read again.
  const std::int64_t looked_at = env.fs->file_clock_ns();
  EntryInfo state;
  try {
    state = env.fs->entry_info(path, false);
  } catch (const std::system_error&) {
    // Not looked at: read as always, which says what is wrong.
  }
  bool read = false, present = false;
  auto read_bytes = [&] {
    if (!read) present = read_store_bytes_into(path, bytes, env);
    read = true;
    return present;
  };
  // A kept record taken out of the cache for the reading: let go of where
  // the cache lets go of values, unless it is put back.
  struct TakenOut {
    Cache& cache;
    Cache::Handle handle;
    ~TakenOut() { cache.release(std::move(handle)); }
  } taken{cache, nullptr};
  // The items of the last value of a record this process has changed
  // since, which the copy of its kept record may take.
  EarlierItems earlier;
  RecordValues storage = s.one_storage;
  if (s.keeping && state.kind != EntryKind::none) {
    taken.handle = cache.take_if(path.string(), any_state);
    if (taken.handle && taken.handle.use_count() == 1) {
      Kept& entry = *taken.handle;
      const bool unchanged =
          !entry.grown() && (entry.unchanged_by_state(state) || (read_bytes() && entry.same_bytes(bytes)));
#ifndef NDEBUG
      if (unchanged && !read) {
        // Past the seam, so that what it counts is what the reading did.
        std::ifstream file(path, std::ios::binary);
        const std::string check((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) throw std::logic_error("a vouched-for record could not be read again");
        if (!entry.same_bytes(check))
          throw std::logic_error("a record whose file state vouched for its kept bytes holds others");
      }
#endif
      if (unchanged) {
        s.count_record(read ? bytes.size() : entry.record_size());
        if (read) entry.note_state(state, looked_at);
        FoundValue found{entry.key, entry.archived, entry.value};
        s.keep(path, std::move(taken.handle));
        return found;
      }
      if (entry.lends_storage()) {
        if (Json* items = entry.value->as_object().if_contains(s.owner.list_key_); items && items->is_array()) {
          earlier.built_from = entry.written.get();
          if (!entry.written) earlier.built_from_digest = entry.digest;
          earlier.items = &items->as_array();
          storage = entry.storage;
        }
      }
    }
  }
  // Storage of its own for a value to be kept, made for the record's size.
  if (s.keeping && !storage.size) storage = values_for_status(state.size);
  if (read_bytes()) s.count_record(bytes.size());
  // The digest a kept value will hold, made while the record is parsed from
  // the same bytes (none is wanted for a value copied from a kept record).
  std::string digest;
  std::optional<BuiltValue> built;
  const auto run = [&] {
    built = build(present ? &bytes : nullptr, storage.storage, &earlier);
    return built && !built->from_kept;
  };
  if (s.keeping && present)
    digest = sha256_bytes_during(bytes, run).value_or(std::string());
  else
    run();
  if (s.keeping) {
    // What the value did not take of its storage goes back at once.
    values_built(storage);
    std::size_t fresh_bytes = storage.bytes();
    if (taken.handle && earlier.items) fresh_bytes = taken.handle->fresh_bytes;
    cache.release(std::move(taken.handle));
    if (built && built->keepable) {
      Kept entry;
      if (built->from_kept) {
        entry.written = std::move(built->from_kept);
        // The same value as the answer of the change that kept the record:
        // that answer's text, when its writer noted it.
        entry.text = std::move(built->answer_text);
#ifndef NDEBUG
        if (entry.text.holder) {
          std::string written;
          write_json_into(written, built->value, answer_form_options());
          if (written != entry.text.text)
            throw std::logic_error("a kept record's value differs from the answer of its change");
        }
#endif
      } else {
        entry.note_bytes(bytes, std::move(digest));
        entry.parsed = true;
      }
      entry.key = built->key;
      entry.archived = built->archived;
      entry.note_state(state, looked_at);
      // A record that is not archived has no row.
      if (!entry.archived) entry.row = Json(nullptr);
      entry.value = std::make_shared<Json>(std::move(built->value));
      entry.storage = storage;
      entry.fresh_bytes = fresh_bytes;
      FoundValue found{entry.key, entry.archived, entry.value};
      s.keep(path, std::make_shared<Kept>(std::move(entry)));
      return found;
    }
  }
  if (!built) return std::nullopt;
  return FoundValue{std::move(built->key), built->archived, std::make_shared<Json>(std::move(built->value))};
}

std::vector<std::string> KeptReadings::Reading::finish() {
  State& s = *state_;
  note_records_read(s.records_bytes, s.largest_record);
  std::sort(s.verified.begin(), s.verified.end());
  if (!s.keeping) return s.verified;
  // Records no longer read (gone, damaged, unreadable) are forgotten: all
  // the others were taken out and put back.
  s.owner.cache_->erase_if([&](std::string_view identity) {
    if (!identity.starts_with(s.prefix)) return true;
    const std::string name(identity.substr(s.prefix.size()));
    return !std::binary_search(s.verified.begin(), s.verified.end(), name);
  });
  // Least recently used out of everything the cache keeps, down to its
  // capacity. Their values stay in this reading's answer; the next reading
  // reads them afresh.
  s.owner.cache_->evict_to_capacity();
  return s.verified;
}

std::optional<Json> KeptReadings::row_of(const std::filesystem::path& path, bool keeping, bool unchanged_by_reading,
                                         const std::function<Json(std::string_view bytes)>& make, const Env& env) {
  if (keeping && unchanged_by_reading)
    if (std::optional<Json> row = kept_row(path, true, {})) return row;
  // Otherwise the file is read under its lock; the cache's mutex is taken
  // only to look and to store, and the row is made without it.
  auto record_lock = file_lock(path, env);
  RecordBytes held;
  std::string& bytes = held.text();
  if (!read_store_bytes_into(path, bytes, env)) return std::nullopt;
  if (keeping)
    if (std::optional<Json> row = kept_row(path, false, bytes)) return row;
  Json row = make(bytes);
  if (keeping) keep_row(path, bytes, row);
  return row;
}

std::optional<Json> KeptReadings::kept_row(const std::filesystem::path& path, bool unchanged_by_reading,
                                           std::string_view bytes) {
  std::optional<Json> row;
  cache_->visit_if(path.string(), any_state, [&](const Kept& entry) {
    if (!entry.row || !(unchanged_by_reading || entry.same_bytes(bytes))) return;
    row = *entry.row;
  });
  return row;
}

void KeptReadings::keep_row(const std::filesystem::path& path, std::string_view bytes, const Json& row) {
  // Still the same record (a reading may have replaced it meanwhile).
  cache_->visit_if(path.string(), any_state, [&](Kept& entry) {
    if (entry.same_bytes(bytes)) entry.row = row;
  });
}

std::optional<SharedText> KeptReadings::kept_text(const std::filesystem::path& path, std::string_view key,
                                                  const Json& value) {
  std::optional<SharedText> found;
  cache_->visit_if(path.string(), any_state, [&](const Kept& entry) {
    if (entry.value.get() == &value && entry.key == key && entry.text.holder) found = entry.text;
  });
  return found;
}

SharedText KeptReadings::text_of(const std::filesystem::path& path, std::string_view key, const Json& value,
                                 const std::function<SharedText(const Json&)>& make) {
  const std::string identity = path.string();
  const auto is_of = [&](const Kept& entry) { return entry.value.get() == &value && entry.key == key; };
  std::optional<SharedText> found;
  bool is_kept = false;
  cache_->visit_if(identity, any_state, [&](const Kept& entry) {
    if (!is_of(entry)) return;
    is_kept = true;
    if (entry.text.holder) found = entry.text;
  });
  if (found) return *found;
  // Written outside the cache; kept with its record if that is still kept then.
  SharedText text = make(value);
  if (is_kept) {
    cache_->visit_if(identity, any_state, [&](Kept& entry) -> std::optional<std::size_t> {
      if (!is_of(entry)) return std::nullopt;
      if (entry.text.holder) {
        found = entry.text;
        return std::nullopt;
      }
      entry.text = text;
      return entry.held();
    });
    if (found) return *found;
  }
  return text;
}

void KeptReadings::clear() {
  std::lock_guard lock(mutex_);
  cache_->erase_all();
  ++generation_;
  directory_.clear();
}

std::size_t KeptReadings::size() const { return cache_->size(); }

}  // namespace marrowkit::storage
