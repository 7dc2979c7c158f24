#pragma once
// Stage stores: folders of staged documents, one JSON object per file
// `<folder>/<stage id>.json`, each written whole by a preview and read back
// whole by its confirmation. One StageStore serves two kinds of stage, and a
// StageKind says which:
//  - the import road's previews (imports/stage.h builds that kind, the one
//    form every origin's folder takes): ids of the folder's own form, a lock
//    per stage, damage isolated
//    by the store reader, 24 hours from `created_at`, one sentence for every
//    refusal;
//  - research's own previews (research/importer.h): named by their content
//    with a prefix, written under their folder's lock, kept until confirmed,
//    each refusal with its own sentence.
// A StageKind holds the folder, the form of its ids, its locks, whether the
// store reader isolates a damaged file, the schema version a readable stage
// carries, its time to live and its refusals.
//
// What it owns: the id check (an id of another form never reaches the file
// system), the path, the locked atomic write, the strict read, the expiry
// rule, the sweep of expired and unreadable stages and the removal of one.
// What a stage holds beyond its `stage_id` (and the `created_at` its expiry
// reads) is the caller's.
//
// Files it writes and removes, only in the kind's folder:
//   <stage id>.json           store form (atomic_write_json: sorted keys, two-space indent, final newline)
// and the locks it takes (lock files are created empty and never removed):
//   StageLocking::per_stage        `.<stage id>.json.lock` around each write, read and removal; the sweep
//                                  takes each stage's lock in turn, then clears the atomic writer's
//                                  orphaned temporaries of the folder (temporaries.h)
//   StageLocking::folder_writes    `.<folder name>.lock` beside the folder around each write and removal,
//                                  whose holder first clears the folder's orphaned temporaries; reads take
//                                  no lock
// The sweep looks only at regular files named `<accepted id>.json`: lock files,
// temporaries and anything else in the folder are never read, isolated or
// deleted (apart from the temporaries per_stage clears).
//
// Reading: with `isolate_damage` the store reader (safe_load_json) moves a
// damaged file to `<folder>/quarantine/` with a recovery issue first and the
// stage counts as missing; without it a damaged file stays where it is and
// the stage is unreadable. A readable stage is a JSON object whose
// `schema_version` (when the kind names one) is exactly that integer.
//
// Refusals: every problem (an id of another form, a missing, unreadable or
// other-version stage) goes to the kind's `refuse`, which throws the kind's
// own error; refuse_on_field gives the common one, FinancialValidationError
// with one sentence on one field.
//
//   StageStore stages({.folder = product / "import-staging",
//                      .ids = {StageIdShape::uuid},
//                      .locking = StageLocking::per_stage, .isolate_damage = true, .schema_version = 1,
//                      .expiry = StageExpiry{std::chrono::hours(24)},
//                      .refuse = refuse_on_field("stage_id", "Import preview was not found.")}, env);
//   stages.sweep(now);
//   stages.write(stage);                     // stage["stage_id"] is an accepted id
//   Json stored = stages.read(id);           // or the kind's refusal
//   if (stages.expired(stored, now)) ...

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::storage {

// The forms a stage id takes.
enum class StageIdShape {
  uuid,         // canonical lower-case 8-4-4-4-12 hex digits joined by hyphens
  uuid_v4_hex,  // the 32 lower-case hex digits of a version-4 UUID, no hyphens
  prefixed_hex  // `prefix` followed by 32 lower-case hex digits
};

struct StageIdForm {
  StageIdShape shape = StageIdShape::uuid;
  std::string prefix = {};  // prefixed_hex only
  bool accepts(std::string_view id) const;
  // A new random id of this form (a prefixed id takes the hex digits of a
  // version-4 UUID after its prefix).
  std::string make() const;
};

enum class StageLocking { per_stage, folder_writes };

enum class StageProblem { bad_id, missing, unreadable, other_version };

// Throws the kind's refusal for the problem; never returns normally.
using StageRefusal = std::function<void(StageProblem)>;
// FinancialValidationError(field, sentence), whatever the problem.
StageRefusal refuse_on_field(std::string field, std::string sentence);

// A stage expires when its `created_at` is missing, not text, not a moment
// that `moment` reads, or more than `ttl` before now; exactly `ttl` still
// counts.
struct StageExpiry {
  std::chrono::hours ttl = std::chrono::hours(24);
  std::function<std::optional<platform::SysTime>(std::string_view)> moment = platform::parse_timestamp;
};

struct StageKind {
  std::filesystem::path folder = {};
  StageIdForm ids = {};
  StageLocking locking = StageLocking::per_stage;
  bool isolate_damage = false;
  std::optional<std::int64_t> schema_version = std::nullopt;
  // Nothing: stages of the kind never expire and are never swept.
  std::optional<StageExpiry> expiry = std::nullopt;
  StageRefusal refuse = {};
};

// What the store reader found at a stage's path.
struct StageRead {
  std::optional<Json> stage;                       // the object, when readable
  StageProblem problem = StageProblem::missing;    // why not, otherwise
};

class StageStore {
 public:
  // Its reads, locks, writes and removals, and the sweep's look at each
  // entry of the folder it lists, go through `env`.
  StageStore(StageKind kind, const platform::Env& env);

  const StageKind& kind() const { return kind_; }
  const std::filesystem::path& folder() const { return kind_.folder; }

  // Whether the text is an id of the kind's form.
  bool accepts(std::string_view id) const { return kind_.ids.accepts(id); }
  // A new id of the kind's form.
  std::string new_id() const { return kind_.ids.make(); }
  // <folder>/<id>.json; refused as bad_id for an id of another form.
  std::filesystem::path path(std::string_view id) const;

  // The stored stage, under its lock when the kind locks reads; refused
  // (bad_id, missing, unreadable, other_version) otherwise.
  Json read(std::string_view id) const;
  // The stage file at `path` through the store reader, taking no lock (the
  // caller holds what it needs); with `check_version` false any readable
  // object is a stage.
  StageRead load(const std::filesystem::path& path, bool check_version = true) const;

  // Writes the stage (an object whose `stage_id` must be an accepted id,
  // else std::logic_error) atomically under the kind's write lock. A stage
  // held as a Json is written as it is; an object is copied into one.
  void write(const Json& stage) const;
  // The same for a stage whose store text `write` makes a piece at a time
  // (atomic_write_written): the stage `id` (refused as bad_id for an id of
  // another form) written atomically under the kind's write lock, never held
  // whole as a text.
  void write_text(std::string_view id, const std::function<void(std::string&, const core::TextSink&)>& write) const;
  // Removes the stage file, if any, under the kind's write lock.
  void remove(std::string_view id) const;

  // The expiry rule above; a value that is not an object has expired. False
  // for a kind without expiry.
  bool expired(const Json& stage, platform::SysTime now) const;
  // Deletes every stage that cannot be read (isolated first with
  // isolate_damage) or has expired at `now`, as the header describes.
  // Nothing for a kind without expiry.
  void sweep(platform::SysTime now) const;

 private:
  [[noreturn]] void refuse(StageProblem problem) const;

  StageKind kind_;
  platform::Env env_;
};

}  // namespace marrowkit::storage
