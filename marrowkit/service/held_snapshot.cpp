#include "marrowkit/service/held_snapshot.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "marrowkit/service/router.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// 64 random bits in hex: what tells this run's tags from another's.
std::string run_name() {
  std::uint64_t bits = 0;
  try {
    std::random_device source;
    bits = (std::uint64_t{source()} << 32) ^ source();
  } catch (const std::exception&) {
    // No random source: the start's time and the process tell runs apart.
    bits = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 48);
  }
  return fmt::format("{:016x}", bits);
}

using HeldRows = std::vector<storage::RowText>;
// The rows of the snapshots last tagged, in the record cache: slot
// "held <n % KEPT_SNAPSHOTS>" keeps snapshot n, looked up by its tag.
using KeptSnapshots = storage::RecordCache<const HeldRows, std::string>;

struct Kept {
  // Tags of one run of the service: a tag another run gave never matches.
  const std::string run = run_name();
  // Held while a snapshot is numbered and kept, so that a slot keeps the
  // newer of two snapshots kept at once.
  std::mutex mutex;
  std::size_t serial = 0;
  // Serves the next request of the reader it was sent to.
  KeptSnapshots cache{"held_snapshot", KeptSnapshots::Tier::serves_one_request};
};

Kept& kept() {
  static Kept* instance = new Kept();  // outlives every worker thread
  return *instance;
}

std::string slot_of(std::size_t serial) { return "held " + std::to_string(serial % KEPT_SNAPSHOTS); }

// The serial a tag of this run carries.
std::optional<std::size_t> serial_of(const std::string& tag) {
  const std::string& run = kept().run;
  if (tag.size() <= run.size() + 1 || tag.compare(0, run.size(), run) != 0 || tag[run.size()] != '-')
    return std::nullopt;
  std::size_t serial = 0;
  const char* begin = tag.data() + run.size() + 1;
  const char* end = tag.data() + tag.size();
  const auto [stop, error] = std::from_chars(begin, end, serial);
  if (error != std::errc() || stop != end) return std::nullopt;
  return serial;
}

std::shared_ptr<const HeldRows> kept_rows(const std::string& tag) {
  const std::optional<std::size_t> serial = serial_of(tag);
  if (!serial) return nullptr;
  return kept().cache.lookup(slot_of(*serial), tag);
}

// Charged with what the rows hold alone: their kept texts are the statuses'
// texts, which the statuses' cache counts.
std::string keep_rows(HeldRows rows) {
  Kept& k = kept();
  std::size_t charge = sizeof(HeldRows);
  for (const storage::RowText& row : rows) charge += sizeof(storage::RowText) + row.name.size() + row.added.size();
  std::lock_guard lock(k.mutex);
  const std::size_t serial = ++k.serial;
  std::string tag = k.run + "-" + std::to_string(serial);
  (void)k.cache.insert(slot_of(serial), tag, std::move(rows), charge);
  return tag;
}

// The held row with `row`'s bytes, if there is one: looked for where the
// row stands first (rows keep their order from one snapshot to the next).
std::optional<std::size_t> held_row(const storage::RowText& row, std::size_t at,
                                    const std::vector<storage::RowText>& held) {
  if (at < held.size() && held[at].name == row.name) {
    if (held[at].same_as(row)) return at;
    return std::nullopt;
  }
  for (std::size_t j = 0; j < held.size(); ++j)
    if (held[j].name == row.name && held[j].same_as(row)) return j;
  return std::nullopt;
}

}  // namespace

SnapshotReader snapshot_reader(const RequestContext& request) {
  SnapshotReader reader;
  reader.held = request.header(SNAPSHOT_HELD_HEADER);
  if (request.header(SNAPSHOT_SHAPE_HEADER) == std::optional<std::string>(SNAPSHOT_FIGURES_SHAPE))
    reader.shape = desk::RowShape::figures;
  return reader;
}

storage::RowValueText row_status_text(desk::RowShape shape, const platform::Env& env) {
  if (shape == desk::RowShape::figures)
    return [](const storage::Row& row) { return shared_text(desk::status_figures_text(*row.second)); };
  return [env](const storage::Row& row) { return wheel::compact_status_text(row.first, *row.second, env); };
}

desk::RowsKnown SnapshotRowTexts::when_rows_known() {
  return [this](const desk::ControlRoomParts& parts, const JsonArray& added) {
    made_ = storage::RowTextsMade::start(
        parts.rows, added, row_status_text(desk::RowShape::whole, env_),
        [env = env_](const storage::Row& row) { return wheel::kept_status_text(row.first, *row.second, env).has_value(); },
        parts.statuses);
  };
}

void write_control_room_text(TextPieces& out, const desk::ControlRoomParts& parts, const platform::Env& env,
                             const JsonObject& extra, desk::RowShape shape, const storage::RowTextsMade& made,
                             const storage::RowWriter& write_row) {
  storage::write_with_rows(out, parts.snapshot.as_object(), extra, "wheel_positions", parts.rows,
                           row_status_text(shape, env), shape == desk::RowShape::whole ? made : storage::RowTextsMade{},
                           write_row);
}

void write_snapshot_for_reader(TextPieces& out, AnswerHeaders& headers, const desk::ControlRoomParts& parts,
                               const platform::Env& env, const JsonObject& extra, const SnapshotReader& reader,
                               const SharedText& result, const storage::RowTextsMade& made) {
  // Only a reader that names a held snapshot knows to put rows back.
  std::shared_ptr<const HeldRows> held;
  if (reader.held) held = kept_rows(*reader.held);
  std::vector<storage::RowText> written;
  std::string list;
  bool left_out = false;
  write_control_room_text(
      out, parts, env, extra, reader.shape, made, [&](TextPieces& into, std::size_t i, storage::RowText&& row) {
        if (i > 0) list += ',';
        const std::optional<std::size_t> from = held ? held_row(row, i, *held) : std::nullopt;
        if (from) {
          into.append("null");
          list += std::to_string(*from);
          left_out = true;
        } else if (reader.held && result.holder && same_text(row.kept.text, result.text)) {
          // The status the answer carries already, then the row's own keys.
          into.append('{');
          into.append(std::string_view(row.added).substr(row.added.front() == ',' ? 1 : 0));
          list += "result";
          left_out = true;
        } else {
          into.share(row.kept);
          into.append(row.added);
          list += '-';
        }
        written.push_back(std::move(row));
      });
  if (left_out) headers.emplace_back(std::string(SNAPSHOT_ROWS_HEADER), *reader.held + ";" + list);
  if (reader.shape == desk::RowShape::figures)
    headers.emplace_back(std::string(SNAPSHOT_SHAPE_HEADER), std::string(SNAPSHOT_FIGURES_SHAPE));
  headers.emplace_back(std::string(SNAPSHOT_TAG_HEADER), keep_rows(std::move(written)));
}

}  // namespace marrowkit::service
