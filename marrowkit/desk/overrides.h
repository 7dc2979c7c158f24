#pragma once
// The override ledger: one immutable record for every policy warning the
// user chose to override when recording an option, with the check, the rule
// and the whole evaluation as they were. Append-only: no record is ever
// edited or removed.
//
// File: <product directory>/operating-policy-overrides.json
//   {schema_version 1, overrides [OverrideRecord, ...]} in the order recorded.
// A ledger of another version, or whose `overrides` is not a list, is
// refused (field `overrides`) and stays as it is; a damaged one is isolated
// with a recovery issue and reads as empty.
// Lock: the ledger's own file lock, for one read or one read-append-write;
// nothing else is held meanwhile.
//
// A write route that takes an override checks it first, before the wheel
// write, and records it after:
//   check_warning_override(reason, plan_id);            // refuses, writes nothing
//   ... the option is written as event E ...
//   record_warning_overrides(evaluation, reason, plan_id.value_or(direct_option_decision_id(E.id)),
//                            {{"event_id", E.id}, {"event", E.kind}});

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr int OVERRIDE_SCHEMA_VERSION = 1;
inline constexpr std::string_view OVERRIDE_LEDGER_FILE_NAME = "operating-policy-overrides.json";

std::filesystem::path override_ledger_path(const platform::Env& env);
// "direct-option:<event id>": the decision id of an override on an option
// written without a plan.
std::string direct_option_decision_id(std::string_view event_id);

// Refuses, in this order, a reason shorter than 3 characters (field
// `override_reason`), an empty decision id (field `decision_id`; not checked
// when `decision_id` is nothing, for a direct option whose id comes from its
// event) and a ledger that cannot be appended to (field `overrides`).
// Reads the ledger under its lock; writes nothing.
// Each function here goes through `env` for its stamp and the ledger file.
void check_warning_override(std::string_view reason, std::optional<std::string_view> decision_id,
                            const platform::Env& env);

// One record per warning check of the evaluation, in check order (blocked,
// info and passing checks give none; without a warning the ledger is left
// alone and the answer is empty). `outcome` is {event_id, event} of what was
// recorded, or null. Answers the records written.
JsonArray record_warning_overrides(const Json& evaluation, std::string_view reason, std::string_view decision_id,
                                   const Json& outcome, const platform::Env& env);

// Every record, in stored order.
JsonArray list_overrides(const platform::Env& env);

}  // namespace marrowkit::desk
