#include "marrowkit/storage/stage_store.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/temporaries.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGE_EXTENSION = ".json";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_lower_hex); }

}  // namespace

namespace {

bool shape_accepts(StageIdShape shape, std::string_view prefix, std::string_view id) {
  switch (shape) {
    case StageIdShape::uuid:
      if (id.size() != 36) return false;
      for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
      }
      return true;
    case StageIdShape::uuid_v4_hex:
      return id.size() == 32 && all_lower_hex(id) && id[12] == '4' &&
             std::string_view("89ab").find(id[16]) != std::string_view::npos;
    case StageIdShape::prefixed_hex:
      return id.size() == prefix.size() + 32 && id.starts_with(prefix) && all_lower_hex(id.substr(prefix.size()));
  }
  return false;
}

}  // namespace

bool StageIdForm::accepts(std::string_view id) const {
  return shape_accepts(shape, prefix, id);
}

std::string StageIdForm::make() const {
  std::string id = core::new_uuid();
  if (shape == StageIdShape::uuid) return id;
  std::erase(id, '-');
  return shape == StageIdShape::prefixed_hex ? prefix + id : id;
}

StageRefusal refuse_on_field(std::string field, std::string sentence) {
  return [field = std::move(field), sentence = std::move(sentence)](StageProblem) {
    throw FinancialValidationError(field, sentence);
  };
}

StageStore::StageStore(StageKind kind, const platform::Env& env) : kind_(std::move(kind)), env_(env) {}

void StageStore::refuse(StageProblem problem) const {
  if (kind_.refuse) kind_.refuse(problem);
  throw std::logic_error("A stage refusal returned instead of throwing.");
}

fs::path StageStore::path(std::string_view id) const {
  if (!accepts(id)) refuse(StageProblem::bad_id);
  return kind_.folder / (std::string(id) + std::string(STAGE_EXTENSION));
}

StageRead StageStore::load(const fs::path& path, bool check_version) const {
  StageRead found;
  Json value;
  if (kind_.isolate_damage) {
    value = safe_load_json(path, Json(nullptr), boost::json::kind::object, {}, env_);
    if (!value.is_object()) return found;  // missing, or isolated just now
  } else {
    std::optional<std::string> bytes;
    try {
      bytes = read_store_bytes(path, env_);
    } catch (const std::exception&) {
      found.problem = StageProblem::unreadable;
      return found;
    }
    if (!bytes) return found;
    std::optional<Json> parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) {
      found.problem = StageProblem::unreadable;
      return found;
    }
    value = std::move(*parsed);
  }
  if (check_version && kind_.schema_version) {
    const Json* version = value.get_object().if_contains("schema_version");
    if (!version || !version->is_int64() || version->get_int64() != *kind_.schema_version) {
      found.problem = StageProblem::other_version;
      return found;
    }
  }
  found.stage = std::move(value);
  return found;
}

Json StageStore::read(std::string_view id) const {
  const fs::path stage_path = path(id);
  StageRead found;
  if (kind_.locking == StageLocking::folder_writes) {
    found = load(stage_path);
  } else {
    FileLock lock = file_lock(stage_path, env_);
    found = load(stage_path);
  }
  if (!found.stage) refuse(found.problem);
  return std::move(*found.stage);
}

namespace {

// The lock every write and removal of `stage_path` takes under `kind`.
FileLock write_lock(const StageKind& kind, const fs::path& stage_path, const platform::Env& env) {
  if (kind.locking != StageLocking::folder_writes) return file_lock(stage_path, env);
  // Every write in the folder holds this lock: temporaries its holder finds
  // were left by a writer that died.
  FileLock lock = file_lock(kind.folder, env);
  remove_orphaned_temporaries_in(kind.folder, *env.fs);
  return lock;
}

}  // namespace

void StageStore::write(const Json& stage) const {
  const Json* id = stage.is_object() ? stage.get_object().if_contains("stage_id") : nullptr;
  if (!id || !id->is_string() || !accepts(id->get_string())) {
    throw std::logic_error("A stage is written only under a canonical stage id.");
  }
  const fs::path stage_path = path(id->get_string());
  FileLock lock = write_lock(kind_, stage_path, env_);
  atomic_write_json(stage_path, stage, env_);
}

void StageStore::write_text(std::string_view id,
                            const std::function<void(std::string&, const TextSink&)>& write) const {
  const fs::path stage_path = path(id);
  FileLock lock = write_lock(kind_, stage_path, env_);
  atomic_write_written(stage_path, write, env_);
}

void StageStore::remove(std::string_view id) const {
  const fs::path stage_path = path(id);
  FileLock lock = write_lock(kind_, stage_path, env_);
  // A stage that cannot be removed stays until the next sweep, which removes
  // it once it can (an expired one is refused at every confirmation meanwhile).
  platform::remove_if_possible(stage_path, *env_.fs);
}

bool StageStore::expired(const Json& stage, platform::SysTime now) const {
  if (!kind_.expiry) return false;
  if (!stage.is_object()) return true;
  const Json* stamp = stage.get_object().if_contains("created_at");
  if (!stamp || !stamp->is_string()) return true;
  std::optional<platform::SysTime> moment =
      kind_.expiry->moment(std::string_view(stamp->get_string().data(), stamp->get_string().size()));
  if (!moment) return true;
  return now - *moment > kind_.expiry->ttl;
}

void StageStore::sweep(platform::SysTime now) const {
  if (!kind_.expiry) return;
  // The sweep is housekeeping before a preview: a folder it cannot look
  // into is left as it is, and the preview goes on.
  std::vector<fs::path> stages;
  try {
    if (env_.fs->entry_info(kind_.folder, true).kind != platform::EntryKind::directory) return;
    for (const fs::path& entry : platform::sorted_entries(kind_.folder, *env_.fs)) {
      const std::string name = entry.filename().string();
      if (!name.ends_with(STAGE_EXTENSION)) continue;
      if (!accepts(std::string_view(name).substr(0, name.size() - STAGE_EXTENSION.size()))) continue;
      if (env_.fs->entry_info(entry, true).kind != platform::EntryKind::regular) continue;
      stages.push_back(entry);
    }
  } catch (const std::system_error&) {
    return;
  }
  std::sort(stages.begin(), stages.end());
  const bool locked = kind_.locking == StageLocking::per_stage;
  for (const fs::path& stage_path : stages) {
    std::optional<FileLock> lock;
    if (locked) lock.emplace(stage_path, env_);
    StageRead found = load(stage_path, false);
    if (found.stage && !expired(*found.stage, now)) continue;
    platform::remove_if_possible(stage_path, *env_.fs);  // already isolated when it was damaged and the kind isolates
  }
  // Each stage is written once under its own lock: temporaries found by the
  // holder of that lock were left by a writer that died (and a stage id is
  // never written again, so no later write of it would find them).
  if (locked) sweep_orphaned_temporaries_in(kind_.folder, [](std::string_view) { return true; }, env_);
}

}  // namespace marrowkit::storage
