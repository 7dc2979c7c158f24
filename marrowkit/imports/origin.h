#pragma once
// What the import confirmation does for the origin of a stage, beyond
// recording its rows: the interface an origin hands in to confirm.h.
//
// The confirmation calls, in order: `check_stage` before anything else
// (the default refuses a history stage that is not acceptable with
// BLOCKED_HISTORY); under the records-directory lock `set_asides_in_force`
// (the set-aside log as it stands now, or nothing for an origin that keeps
// none: then a stage row marked set aside refuses the whole stage);
// `before_replay` before each history row is replayed; `audit_keys` for the
// keys the history audit gains after its counts; and, once the lock is
// released, `after_confirm` for a freshly recorded acceptable history stage.
//
// An origin whose rows go to a ledger of its own (an exchange fetch's to the
// crypto ledger) places them in `place`, which is asked first, checks the
// stage itself and answers what it recorded in place of the wheel's
// recording and audit; when the placement left nothing
// waiting the confirmation then calls `after_placed` (an exchange moves its
// cursor there). The default places nothing: the rows go to the wheel
// records.
//
// The defaults are a plain file's: its name (FILE_ORIGIN_NAME), no set-aside
// log, nothing before a replay, no audit keys, nothing after. An origin
// overrides what it contributes, its name first. Every stage names its
// origin in its `origin` member (the preview writes the name the origin
// hands in, stage.h); the service's composition root (service/wiring.cpp)
// keeps the program's origins in one table, reads a stage written before
// stages named their origin into that form, and picks the origin of a stage
// to confirm by that name (`name`). Where a new origin goes: an
// ImportOrigin of its own folder with a name of its own, handed to the
// preview as the intake's `origin` and listed in that table.
//
// Origins hold no lock and no seams: the hooks that read or write are
// handed the confirmation's Env; what they read or write beyond the stage
// they say in their own headers.
//
//   class BrokerOrigin : public imports::ImportOrigin { ... };
//   imports::confirm_import(stage, key, broker_origin);

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/preview.h"  // SetAsides
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/import_row.h"  // ImportedHistoryEvent

namespace marrowkit::imports {

// What a confirmation is asked, beside the stage.
struct ConfirmRequest {
  // The client's key, already checked (none for an origin that keys its
  // rows itself).
  std::string_view mutation_id;
  // Values entered at the confirmation for rows that asked for one, by the
  // row's key.
  std::map<std::string, std::string> entered;
  // The origin's own name the request came through (an exchange's id in
  // its route), when it names one.
  std::optional<std::string> through;
  // The moment of the confirmation.
  platform::SysTime at;
};

// What an origin's own placement recorded.
struct Placement {
  Json answer;
  // Nothing left waiting: no row stopped the walk or still asks for a value.
  bool complete = false;
};

class ImportOrigin {
 public:
  virtual ~ImportOrigin() = default;

  // The name its stages give in their `origin` member (a file's by default).
  virtual std::string_view name() const;
  // Returns quietly or refuses the stage (FinancialValidationError).
  virtual void check_stage(const Json& stage, std::string_view mutation_id, const platform::Env& env) const;
  // The set-aside entries in force for the stage by (account id, event id);
  // nothing when the origin keeps no set-aside log. Read under the
  // records-directory lock.
  virtual std::optional<SetAsides> set_asides_in_force(const Json& stage, const platform::Env& env) const;
  // Under the records-directory lock, before each history row's replay: may
  // change the event's `account_name` and `broker`, may append events to the
  // record, or refuses. `baseline` is the record's last event day as loaded.
  virtual void before_replay(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                             const std::optional<std::string>& baseline, const platform::Env& env) const;
  // Keys the history audit gains, after its counts.
  virtual JsonObject audit_keys(const Json& stage) const;
  // After a fresh recording of an acceptable history stage, outside the lock.
  virtual void after_confirm(const Json& stage, const platform::Env& env) const;
  // The stage's rows placed in the origin's own ledger, or nothing for rows
  // that go to the wheel records.
  virtual std::optional<Placement> place(const Json& stage, const ConfirmRequest& request,
                                         const platform::Env& env) const;
  // After a placement that left nothing waiting.
  virtual void after_placed(const Json& stage, const ConfirmRequest& request, const platform::Env& env) const;
};

// The name an uploaded file's stages give their origin.
inline constexpr std::string_view FILE_ORIGIN_NAME = "file";

// The origin of an uploaded file: every default.
const ImportOrigin& file_origin();

}  // namespace marrowkit::imports
