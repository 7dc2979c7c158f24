#pragma once
// The operating policy: the user's own guardrails for new short options (a
// handful of settings and a list of declarative rules), its file, its
// validation, and the rule engine that evaluates the rules against any
// JSON-shaped context for one phase.
//
// File: <product directory>/operating-policy.json, version 2 (a version-1
// file is upgraded in memory on every read until it is saved; a file of any
// other version reads as the unvalidated defaults and stays as it is).
// Lock: that file's own lock, for one read or one write alone; nothing else
// is locked and no lock is held across an evaluation.
//
//   Json policy = load_operating_policy();                 // validated
//   Json saved = update_operating_policy(payload);         // validates, writes
//   Json result = evaluate_rule_context(context, policy, "continuous");
//
// Refusals are FinancialValidationError with the field and the sentence of
// messages.h; nothing is written when one is raised. The file is read and
// written through the Env each call is handed; whether it exists is asked of the operating system directly.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr int POLICY_SCHEMA_VERSION = 2;
inline constexpr std::string_view POLICY_FILE_NAME = "operating-policy.json";

// Phases a rule runs in (its injection points).
namespace phase {
inline constexpr std::string_view pre_decision = "pre_decision";
inline constexpr std::string_view post_record = "post_record";
inline constexpr std::string_view continuous = "continuous";
}  // namespace phase

std::filesystem::path operating_policy_path(const platform::Env& env);

// The defaults with the eight built-in rules, unvalidated (lower-case scope
// values "put"/"call", the raw texts "60", "0", "1000000000000", "-1").
Json default_policy();
// The eight built-in rules derived from a policy's settings; `normalised`
// writes their scope values upper-case, as validation does.
JsonArray default_rules(const JsonObject& settings, bool normalised);
// A new validated policy; idempotent on a valid one.
Json validate_policy(const Json& payload);
// Version-1 content upgraded: rules dropped, validated, marked
// `upgraded_from_schema_version` 1. Writes nothing.
Json upgrade_policy_v1(const Json& payload);

// True exactly when the policy file exists.
bool operating_policy_configured(const platform::Env& env);
// The policy in force (see the file notes above). A stored version-2 policy
// that fails validation fails here with its refusal.
Json load_operating_policy(const platform::Env& env);
// Validates and writes the policy; answers the validated policy.
Json update_operating_policy(const Json& payload, const platform::Env& env);

// The rule evaluation of the validated policy (the stored one when absent)
// on `context` for `phase_name`: {schema_version 2, status, phase, checks,
// policy_snapshot}. An unknown phase is the caller's error (InvalidValueError).
Json evaluate_rule_context(const Json& context, const std::optional<Json>& policy, std::string_view phase_name,
                           const platform::Env& env);

// ---------------------------------------------------- shared value readings

// The truth of a value: false, null, 0, empty text and empty lists or maps
// are false; everything else (also the text "false") is true.
bool truth_value(const Json& value);
// A finite decimal read from the value's text form; refused on `field` with
// "Enter a finite numeric value." (also null and booleans) or "NaN and
// infinity are not valid.".
Decimal finite_decimal(const Json& value, std::string_view field);
// The worst status of a list of checks: blocked, else warning, else (when
// `count_info`) info, else pass.
std::string overall_status(const JsonArray& checks, bool count_info);

}  // namespace marrowkit::desk
