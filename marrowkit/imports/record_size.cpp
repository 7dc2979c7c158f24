/*
 * Works out how many bytes an import may put into wheel records, measures what replayed events
 * add, and words the sentences shown when a limit is passed. `import_limits` turns a memory
 * allowance into file sizes; a RecordGrowth then adds up `stored_event_bytes` for the events
 * appended since its last count, and the caller compares its total with the limits. The limits are
 * in file bytes throughout, so sentences about memory multiply them back by RECORD_MEMORY_FACTOR.
 */
#include "marrowkit/imports/record_size.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit::imports {

namespace {

// The MiB the environment sets, or nothing.
std::optional<std::uint64_t> memory_setting(const platform::EnvironmentReader& environment) {
  const std::optional<std::string> raw = environment.raw(IMPORT_MEMORY_ENV);
  if (!raw || raw->empty()) return std::nullopt;
  std::uint64_t mib = 0;
  const char* end = raw->data() + raw->size();
  // from_chars takes no leading space or plus sign, and `stop != end` turns away trailing text, so
  // "512MB" is ignored while "512" gives 536870912 bytes. The upper bound keeps the shift below
  // from losing high bits. An ignored value falls back to the machine's share without any message.
  const auto [stop, error] = std::from_chars(raw->data(), end, mib);
  if (error != std::errc() || stop != end || mib == 0 || mib > (UINT64_MAX >> 20)) return std::nullopt;
  return mib << 20;
}

}  // namespace

ImportLimits import_limits(const platform::EnvironmentReader& environment) {
  std::uint64_t memory = 0;
  if (auto set = memory_setting(environment)) {
    memory = *set;
  } else {
    memory = static_cast<std::uint64_t>(IMPORT_MEMORY_SHARE * static_cast<double>(platform::machine_memory_bytes()));
  }
  // A machine that tells nothing is taken to hold at least what one store
  // reading may take.
  if (memory == 0) memory = platform::MAX_READ_BYTES * RECORD_MEMORY_FACTOR;
  ImportLimits limits;
  // With 16 GiB in the machine and no setting, memory is 8 GiB, confirmation_bytes 1 GiB, and
  // record_bytes 512 MiB or MAX_READ_BYTES if that is smaller. In the fallback above the factor
  // cancels out, leaving MAX_READ_BYTES for the confirmation and half of it for a record.
  limits.confirmation_bytes = memory / RECORD_MEMORY_FACTOR;
  // One record may take half of it: reading it again later takes as much
  // beside everything else the program holds.
  limits.record_bytes = std::min<std::uint64_t>(platform::MAX_READ_BYTES, limits.confirmation_bytes / 2);
  return limits;
}

std::uint64_t stored_event_bytes(const Json& event) {
  // Reused from call to call on each thread, so measuring thousands of events does not allocate a
  // new text for each.
  thread_local std::string text;
  text.clear();
  core::store_text_into(text, event);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Line breaks inside JSON strings are escaped, so the newlines counted here are layout alone. A
  // text of 300 bytes on 12 lines comes to 300 + 48 + 2 = 350.
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const std::uint64_t bytes = text.size() + 4 * lines + 2;  // "    " on each line, ",\n" after it
  // clear() keeps the capacity, so one huge event would otherwise hold its buffer for the life of
  // the thread; swapping with an empty string gives it back.
  if (text.capacity() > (std::size_t{64} << 20)) std::string().swap(text);
  return bytes;
}

RecordGrowth::RecordGrowth(std::uint64_t on_disk, const Json& record) : on_disk_(on_disk) {
  // Both start at the events already in the file, whose bytes `on_disk` includes, so the first
  // count begins with the first appended event.
  counted_ = loaded_ = wheel::WheelRecordView::over(record).events_or_empty().size();
}

void RecordGrowth::count_new_events(Json& record, bool let_go) {
  const JsonArray& events = wheel::WheelRecordView::over(record).events_or_empty();
  if (events.empty()) return;
  // `events_` adds up while `newest_` is replaced. From 1000 bytes on disk, events of 300 and then
  // 350 give 1000 + 650 + 350 = 2000 for bytes() and 1000 for added().
  for (; counted_ < events.size(); ++counted_) {
    newest_ = stored_event_bytes(events[counted_]);
    events_ += newest_;
  }
  if (let_go && counted_ > 0) {
    JsonArray& held = wheel::WheelRecord(record).events();
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(loaded_), held.end());
    // Goes back along with the erase: the next appended event lands at index `loaded_`, and a
    // higher count would skip it. The byte sums stay, so dropped events remain counted.
    counted_ = loaded_;
  }
}

std::string megabytes_text(std::uint64_t bytes) {
  // Rounds up in both units, so any size above zero shows as at least 1 KB, and one byte over 1
  // MiB reads "2 MB".
  if (bytes < (std::uint64_t{1} << 20)) return std::to_string((bytes + 1023) >> 10) + " KB";
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace marrowkit::imports

namespace marrowkit::imports {

std::string record_too_large_message(std::string_view ticker, std::uint64_t limit) {
  const std::string t(ticker);
  return t + " would grow past " + megabytes_text(limit) +
         ", more than quillmarrow can open again: every imported event keeps a copy of " + t +
         "'s share lots and open options. Nothing was imported. Combine " + t +
         "'s many small fills into fewer rows (one per order or per day), or record some of them by hand and leave "
         "their rows out.";
}

// `limit` is the confirmation's limit in file bytes. Multiplied back it names memory: 1 GiB of
// files reads as "8192 MB".
std::string import_memory_message(std::string_view ticker, std::uint64_t limit) {
  return "Recording this import as far as " + std::string(ticker) + " would take more than the " +
         megabytes_text(limit * RECORD_MEMORY_FACTOR) +
         " of memory quillmarrow may use for one import on this computer. Nothing was imported. Import the rows in "
         "parts, a few tickers at a time.";
}

// Marks rows in a preview, where nothing was going to be recorded yet, so it leaves out the
// "Nothing was imported" of the confirmation's sentence.
std::string record_too_large_row_message(std::string_view ticker, std::uint64_t limit) {
  const std::string t(ticker);
  return "From this row on, " + t + " would grow past " + megabytes_text(limit) +
         ", more than quillmarrow can open again: every imported event keeps a copy of " + t +
         "'s share lots and open options. Combine these fills into fewer rows (one per order or per day), or "
         "record them by hand and leave these rows out.";
}

std::string import_memory_row_message(std::uint64_t limit) {
  return "From this row on, this import would take more than the " + megabytes_text(limit * RECORD_MEMORY_FACTOR) +
         " of memory quillmarrow may use for one import on this computer. Import the rows in parts, a few tickers "
         "at a time.";
}

// Noun and verb both follow the count: "1 more event of KO was left", "3 more events of KO were
// left".
std::string left_for_next_fetch_notice(std::string_view ticker, std::size_t rows) {
  return std::to_string(rows) + (rows == 1 ? " more event of " : " more events of ") + std::string(ticker) +
         (rows == 1 ? " was" : " were") + " left for the next fetch: one confirmation can place no more of them. Confirm this preview, then "
         "fetch again.";
}

}  // namespace marrowkit::imports
