#include "marrowkit/service/held_snapshot.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "marrowkit/storage/json_arena.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

thread_local std::optional<std::string> t_held;

struct Tagged {
  std::string tag;
  std::shared_ptr<const std::vector<desk::RowText>> rows;
};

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

struct Kept {
  std::mutex mutex;
  // Tags of one run of the service: a tag another run gave never matches.
  const std::string run = run_name();
  std::size_t serial = 0;
  std::deque<Tagged> snapshots;  // newest last
};

Kept& kept() {
  static Kept* instance = new Kept();  // outlives every worker thread
  return *instance;
}

std::shared_ptr<const std::vector<desk::RowText>> kept_rows(const std::string& tag) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  for (const auto& snapshot : k.snapshots)
    if (snapshot.tag == tag) return snapshot.rows;
  return nullptr;
}

std::string keep_rows(std::vector<desk::RowText> rows) {
  auto shared = std::make_shared<const std::vector<desk::RowText>>(std::move(rows));
  Kept& k = kept();
  std::shared_ptr<const std::vector<desk::RowText>> dropped;
  std::string tag;
  {
    std::lock_guard lock(k.mutex);
    tag = k.run + "-" + std::to_string(++k.serial);
    k.snapshots.push_back({tag, std::move(shared)});
    if (k.snapshots.size() > KEPT_SNAPSHOTS) {
      dropped = std::move(k.snapshots.front().rows);
      k.snapshots.pop_front();
    }
  }
  // The last holder of old row texts, perhaps: let go of after the answer.
  storage::drop_later(std::shared_ptr<const void>(std::move(dropped)));
  return tag;
}

}  // namespace

HeldSnapshot::HeldSnapshot(std::optional<std::string> tag) : previous_(std::move(t_held)) { t_held = std::move(tag); }

HeldSnapshot::~HeldSnapshot() { t_held = std::move(previous_); }

void write_snapshot_for_reader(TextPieces& out, AnswerHeaders& headers, const desk::ControlRoomParts& parts,
                               const JsonObject& extra, const SharedText& result) {
  desk::RowsLeftOut rows;
  std::shared_ptr<const std::vector<desk::RowText>> held;
  if (t_held) {
    // Only a reader that names a held snapshot knows to put rows back.
    held = kept_rows(*t_held);
    rows.result = result;
  }
  rows.held = held.get();
  desk::write_control_room_text(out, parts, extra, &rows);
  bool left_out = false;
  std::string list;
  for (std::size_t i = 0; i < rows.taken.size(); ++i) {
    if (i > 0) list += ',';
    switch (rows.taken[i].from) {
      case desk::RowTaken::From::sent:
        list += '-';
        break;
      case desk::RowTaken::From::held:
        left_out = true;
        list += std::to_string(rows.taken[i].held);
        break;
      case desk::RowTaken::From::result:
        left_out = true;
        list += "result";
        break;
    }
  }
  if (left_out) headers.emplace_back(std::string(SNAPSHOT_ROWS_HEADER), *t_held + ";" + list);
  headers.emplace_back(std::string(SNAPSHOT_TAG_HEADER), keep_rows(std::move(rows.written)));
}

}  // namespace marrowkit::service
