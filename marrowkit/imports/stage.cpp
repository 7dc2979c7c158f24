/*
 * Builds a storage StageStore from a StageFolder and forwards each call on the import stages to
 * one. Every forwarding function makes its store anew from the Env it is handed, so nothing is
 * remembered here between calls and the files on disk are the only shared state. The store is
 * given `created_moment` as the reader of a stage's `created_at`, on which expiry rests.
 */
#include "marrowkit/imports/stage.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/stage_store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::imports {

namespace fs = std::filesystem;

namespace {

// A readable moment of `created_at`: an ISO-8601 date-time (a time without a
// zone is UTC), or a plain date (midnight UTC).
std::optional<SysTime> created_moment(std::string_view text) {
  if (auto moment = parse_timestamp(text)) return moment;
  // Minutes without seconds ("2026-01-05T10:30", optional zone) read as :00.
  if (text.size() >= 16 && (text[10] == 'T' || text[10] == ' ') && text[13] == ':' &&
      (text.size() == 16 || text[16] != ':')) {
    // "2026-01-05T10:30+02:00" is cut after its 16th character and becomes
    // "2026-01-05T10:30:00+02:00", zone kept. The size test comes first in the condition, so that
    // no index reaches past a short text.
    std::string with_seconds(text.substr(0, 16));
    with_seconds += ":00";
    with_seconds += text.substr(16);
    if (auto moment = parse_timestamp(with_seconds)) return moment;
  }
  // Only a text of exactly ten characters is tried as a date, so a date with an unreadable time
  // behind it is not taken for midnight.
  if (text.size() == 10) {
    if (auto day = parse_iso_date(text)) {
      return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{*day});
    }
  }
  return std::nullopt;
}

}  // namespace

StageStore stage_store(const StageFolder& folder, const Env& env) {
  return StageStore({.folder = product_dir(env) / std::string(folder.name),
                     .ids = {folder.ids},
                     .locking = StageLocking::per_stage,
                     .isolate_damage = true,
                     .schema_version = folder.versioned ? std::optional<std::int64_t>(IMPORT_SCHEMA_VERSION) : std::nullopt,
                     .expiry = StageExpiry{std::chrono::hours(STAGE_TTL_HOURS), created_moment},
                     .refuse = refuse_on_field("stage_id", std::string(folder.not_found))},
                    env);
}

namespace {

StageStore stages(const Env& env) { return stage_store(IMPORT_STAGES, env); }

}  // namespace

fs::path staging_dir(const platform::Env& env) { return product_dir(env) / std::string(STAGING_FOLDER); }

// Takes the id form from the same IMPORT_STAGES that configures the store, so the two cannot
// disagree on an id, and needs no Env.
bool is_stage_id(std::string_view id) { return StageIdForm{IMPORT_STAGES.ids}.accepts(id); }

fs::path stage_path(std::string_view stage_id, const Env& env) { return stages(env).path(stage_id); }

Json read_stage(std::string_view stage_id, const Env& env) { return stages(env).read(stage_id); }

bool stage_expired(const Json& stage, SysTime now, const Env& env) { return stages(env).expired(stage, now); }

void write_stage(const Json& stage, const Env& env) { stages(env).write(stage); }

void write_stage_text(std::string_view stage_id, const std::function<void(std::string&, const TextSink&)>& write,
                      const Env& env) {
  stages(env).write_text(stage_id, write);
}

void sweep_stages(SysTime now, const Env& env) { stages(env).sweep(now); }

}  // namespace marrowkit::imports
