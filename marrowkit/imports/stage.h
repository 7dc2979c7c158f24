#pragma once
// Import stages: the one form every stage of the import road takes, and the
// import stages of a file, a connector fetch and the phone, kept as
// `<product data dir>/import-staging/<stage_id>.json` until confirmed or
// expired. An exchange fetch keeps its stages in its own folder
// (`crypto-import-staging`, exchanges/import.h) in the same form.
//
// A stage is written once by the preview (preview.h), naming its origin in
// its `origin` member, and read by the confirmation; it is never changed. It
// can be confirmed for STAGE_TTL_HOURS from its `created_at` (an ISO-8601
// date-time, a time without a zone counting as UTC; exactly 24 hours still
// counts).
//
// The form (stage_store, for the folder a StageFolder names):
//  - ids: each folder keeps the form its ids have always had: a canonical
//    UUID, 8-4-4-4-12 lower-case hex digits joined by hyphens, here; the 32
//    lower-case hex digits of a version-4 UUID for the crypto stages. Any
//    other text (of the other folder's form too) never reaches the file
//    system.
//  - locks: `<stage_id>.json` is written atomically (sorted keys, store form)
//    under its own file lock `.<stage_id>.json.lock`, and read under it; the
//    sweep before a preview takes each stage's lock in turn, then clears the
//    atomic writer's orphaned temporaries. The sweep looks only at
//    `<accepted id>.json` names: lock files and anything else in the folder
//    are never read, isolated or deleted.
//  - damage: a damaged file is moved to `<folder>/quarantine/` by the store
//    reader with a recovery issue, and the stage counts as missing.
//  - refusals: an id of another form, and a stage that is missing,
//    unreadable, not an object or of another schema version, are refused on
//    `stage_id` with the folder's one sentence ("Import preview was not
//    found." here). A folder whose stages carry no version (the crypto
//    stages) checks none.
// Reads, locks, writes and the sweep go through the Env each call is handed.
//
//   const storage::StageStore store = stage_store(IMPORT_STAGES, env);
//   Json stage = read_stage(stage_id, env);   // the import stages' store

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/stage_store.h"

namespace marrowkit::imports {

inline constexpr std::int64_t IMPORT_SCHEMA_VERSION = 1;
inline constexpr int STAGE_TTL_HOURS = 24;
inline constexpr std::string_view STAGING_FOLDER = "import-staging";

// The stage's member naming its origin (written by the preview, left out of
// its answer; a stage written before origins were named has none, and the
// service reads such a stage into this form where it wires the origins).
inline constexpr std::string_view ORIGIN_KEY = "origin";

// A folder of the import road's stages: its name under the product data
// dir, the sentence of every refusal, whether its stages carry
// `schema_version` IMPORT_SCHEMA_VERSION, and the form of its ids (the
// folder's own, which its answers and stored names have always had: an id
// of another form is refused before any file is touched).
struct StageFolder {
  std::string_view name;
  std::string_view not_found;
  bool versioned = true;
  storage::StageIdShape ids = storage::StageIdShape::uuid;
};
inline constexpr StageFolder IMPORT_STAGES{STAGING_FOLDER, STAGE_NOT_FOUND_MESSAGE};

// The store of that folder's stages, in the form above (nothing is created
// until a stage is written).
storage::StageStore stage_store(const StageFolder& folder, const platform::Env& env);

inline constexpr std::string_view MODE_TRANSACTION_HISTORY = "transaction_history";
inline constexpr std::string_view MODE_CURRENT_STATE = "current_state";

// <product data dir>/import-staging (computed; nothing is created).
std::filesystem::path staging_dir(const platform::Env& env);
// Whether the text is an id of the import stages' form (a canonical UUID).
bool is_stage_id(std::string_view stage_id);
// <staging dir>/<stage_id>.json; FinancialValidationError(stage_id,
// STAGE_NOT_FOUND_MESSAGE) for an id the form does not accept.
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

// Deletes every stage in the staging folder that cannot be read (isolated
// first by the store reader when damaged) or has expired at `now`, each under
// its lock, then clears the orphaned temporaries, as described above.
void sweep_stages(platform::SysTime now, const platform::Env& env);

}  // namespace marrowkit::imports
