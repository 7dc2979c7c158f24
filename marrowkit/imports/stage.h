#pragma once
// Import stages: one preview of an import, kept as
// `<product data dir>/import-staging/<stage_id>.json` until it is confirmed
// or expires.
//
// A stage is written once by a preview (write_stage), with every key its
// origin adds, read by the confirmation (read_stage) and never changed. It can be confirmed for
// STAGE_TTL_HOURS from its `created_at`; exactly 24 hours still counts.
//
// Files: `<stage_id>.json` written atomically (sorted keys, store form) under
// its own file lock `.<stage_id>.json.lock`. The sweep before a history
// preview looks only at `<uuid>.json` names: lock files, the atomic writer's
// temporaries and anything else in the folder are never read, isolated or
// deleted.
//
// A stage id is accepted only in the canonical form the preview writes:
// 8-4-4-4-12 lower-case hex digits joined by hyphens. Anything else, and a
// stage that is missing, unreadable, not an object or of another schema
// version, is refused as STAGE_NOT_FOUND_MESSAGE on `stage_id`.
//
// The id check, path, locks, read, write, expiry and sweep are those of the
// program's stage store (storage/stage_store.h), configured here for this
// kind: canonical UUIDs, a lock per stage, damage isolated by the store
// reader, STAGE_TTL_HOURS from `created_at`. Reads, locks, writes and the
// sweep go through the Env each call is handed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::imports {

inline constexpr std::int64_t IMPORT_SCHEMA_VERSION = 1;
inline constexpr int STAGE_TTL_HOURS = 24;
inline constexpr std::string_view STAGING_FOLDER = "import-staging";

// The stage's member naming its origin (written by the preview with the
// origin's keys; a stage written before origins were named has none).
inline constexpr std::string_view ORIGIN_KEY = "origin";

inline constexpr std::string_view MODE_TRANSACTION_HISTORY = "transaction_history";
inline constexpr std::string_view MODE_CURRENT_STATE = "current_state";

// <product data dir>/import-staging (computed; nothing is created).
std::filesystem::path staging_dir(const platform::Env& env);
// Whether the text is a stage id in canonical lower-case UUID form.
bool is_stage_id(std::string_view stage_id);
// <staging dir>/<stage_id>.json; FinancialValidationError(stage_id,
// STAGE_NOT_FOUND_MESSAGE) for an id not in canonical form.
std::filesystem::path stage_path(std::string_view stage_id, const platform::Env& env);

// The stored stage, read under its file lock. Refused (stage_id, "Import
// preview was not found.") as described above; a damaged file is isolated by
// the store reader first.
Json read_stage(std::string_view stage_id, const platform::Env& env);

// stage_expired: true when `created_at` is absent, not text or not a
// readable ISO-8601 date-time (a time without a zone counts as UTC), or lies
// more than STAGE_TTL_HOURS before `now`.
bool stage_expired(const Json& stage, platform::SysTime now, const platform::Env& env);

// Writes a new stage file (the stage must carry a canonical `stage_id`)
// under its own file lock, atomically. Used by the previews.
void write_stage(const Json& stage, const platform::Env& env);
// The same for a stage whose store text `write` makes a piece at a time
// (storage::atomic_write_written), so that a long stage is never held whole
// as a text.
void write_stage_text(std::string_view stage_id, const std::function<void(std::string&, const core::TextSink&)>& write,
                      const platform::Env& env);

// Deletes every `<uuid>.json` stage in the staging folder that cannot be
// read (isolated first by the store reader when damaged) or has expired at
// `now`. Takes no lock; nothing else in the folder is touched.
void sweep_stages(platform::SysTime now, const platform::Env& env);

}  // namespace marrowkit::imports
