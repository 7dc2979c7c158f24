#pragma once
// How far an import may grow a wheel record, and the measure of that growth
// while rows are replayed.
//
// Every imported event keeps before and after copies of the ticker's share
// lots and open options (kept for undo), so a record grows with the square
// of its events: a few thousand one-share fills of one ticker make a file
// of gigabytes. An import therefore places a record only when
//  - its file stays within what the program reads as one store
//    (platform::MAX_READ_BYTES), so that it can be opened again; and
//  - the records one confirmation builds, all held in memory until they are
//    placed together, stay within the memory an import may use:
//    IMPORT_MEMORY_SHARE of the machine's memory
//    (platform::machine_memory_bytes), or IMPORT_MEMORY_ENV MiB where that
//    is set, at RECORD_MEMORY_FACTOR bytes of memory for every byte of
//    their files. One record may take half of that figure, since its next
//    reading needs as much beside everything else the program holds.
// The confirmation measures as it replays and refuses before anything is
// written; the preview replays the same rows on copies of the records'
// state (without their events, so in little memory) and marks the rows from
// which a record would pass; a fetch stages only the rows one confirmation
// can place (preview.h, `leave_over`).
//
// RecordGrowth is exact for the events it counts: each one's bytes in the
// store form at the depth a record holds it. The record's other fields are
// counted as the file held them before plus the newest event once more
// (whose `after` copy holds the whole current state, more deeply indented
// than the record holds it), so the measure never falls short of the file
// the placement writes by more than the few figures the save step adds.
//
// Reads no file and takes no lock; the limits follow the environment and
// the machine at each call.
//
//   RecordGrowth growth(bytes_on_disk, record);
//   wheel::apply_imported_history_event(record, event, import_id, env);
//   growth.count_new_events(record);
//   if (growth.bytes() > import_limits().record_bytes) refuse(...);

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"

namespace marrowkit::imports {

// The memory, in MiB, that one import confirmation may use for the records
// it builds (a whole number above 0; anything else is ignored).
inline constexpr std::string_view IMPORT_MEMORY_ENV = "QUILLMARROW_IMPORT_MEMORY";
// The share of the machine's memory an import may use when that is unset.
inline constexpr double IMPORT_MEMORY_SHARE = 0.5;
// Bytes of memory a record takes while it is built and written, for every
// byte of its file (its values, and its text while it is written).
inline constexpr std::uint64_t RECORD_MEMORY_FACTOR = 8;

// The import id a replay is measured under before a confirmation gives the
// real one: as long as that one (a UUID), which every replayed event keeps,
// so that what a measured replay adds to a record is what the confirmation's
// adds.
inline constexpr std::string_view MEASURING_IMPORT_ID = "000000000000000000000000000000000000";
static_assert(MEASURING_IMPORT_ID.size() == 36);

struct ImportLimits {
  std::uint64_t record_bytes = 0;        // one record's file, at most
  std::uint64_t confirmation_bytes = 0;  // the files of one confirmation's records together
};

// The limits as the environment (read through `environment`, the Env's
// reader) and the machine set them now.
ImportLimits import_limits(const platform::EnvironmentReader& environment);

class RecordGrowth {
 public:
  // `on_disk`: the bytes of the record's file before the import (0 for a
  // record the import starts); `record` as loaded: its events are counted
  // in `on_disk` already.
  RecordGrowth(std::uint64_t on_disk, const Json& record);
  // Counts the events appended to `record` since the last count; with
  // `let_go` they are taken out of the record once counted (a measure that
  // needs only their bytes).
  void count_new_events(Json& record, bool let_go = false);
  // The record's file at most, as counted so far.
  std::uint64_t bytes() const { return on_disk_ + events_ + newest_; }
  std::uint64_t added() const { return events_ + newest_; }

 private:
  std::uint64_t on_disk_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t newest_ = 0;
  std::size_t counted_ = 0;  // events of the record counted (or loaded)
  std::size_t loaded_ = 0;   // events it had when the count began
};

// The bytes of one event in a record's file: its store form indented two
// levels, with the separator before the next.
std::uint64_t stored_event_bytes(const Json& event);

// Sizes for sentences: whole MiB ("1024 MB"), below 1 MiB whole KiB ("64 KB").
std::string megabytes_text(std::uint64_t bytes);

}  // namespace marrowkit::imports
