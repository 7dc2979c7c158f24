#pragma once
// Local usage counters: nine counts of non-financial milestones, each
// counted at most once per de-duplication key. They leave the computer only
// in the export the user asks for (the counts, never the keys).
//
// File it writes: <product directory>/diagnostics.json
//   {schema_version 1, counts {nine names → whole numbers}, one_time [...], mutation_ids [...]}
//   (each list the last 1000 keys, oldest first; other keys kept)
// Lock: the file lock of diagnostics.json from the read to the end of the
// write, taken on its own after the counted action has finished. Each entry
// point reads and writes through the Env it is handed.
//
// A damaged file is isolated ("corrupt_json"); a file of another schema
// version is isolated with "unsupported_schema" and its recovery issue; both
// then count again from zero, so no unreadable file is overwritten unseen.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::app {

inline constexpr int DIAGNOSTICS_SCHEMA_VERSION = 1;
inline constexpr std::size_t DIAGNOSTICS_KEYS_KEPT = 1000;
inline constexpr std::string_view DIAGNOSTICS_FILE_NAME = "diagnostics.json";
inline constexpr std::array<std::string_view, 9> COUNTER_NAMES = {
    "onboarding_completed", "positions_imported_manually", "positions_imported_csv",
    "decision_reviews_opened", "plans_recorded", "plans_completed",
    "weekly_reviews_completed", "policy_overrides", "corrections_performed"};

inline constexpr std::string_view NEGATIVE_INCREMENT_MESSAGE = "Diagnostic increments cannot be negative.";
inline constexpr std::string_view DIAGNOSTICS_UNSUPPORTED_MESSAGE =
    "diagnostics.json uses a usage-counter version this build cannot read and was isolated. The usage counters "
    "start again from zero.";
// The warning of the quiet wrapper, followed by " type=<error kind>".
inline constexpr std::string_view DIAGNOSTIC_FAILED_MESSAGE = "Non-financial diagnostic counter failed";
// "Unknown diagnostic counter: {name}" (no full stop), filled in by unknown_counter_message.
inline constexpr std::string_view UNKNOWN_COUNTER_MESSAGE = "Unknown diagnostic counter: {name}";
std::string unknown_counter_message(std::string_view name);

std::filesystem::path diagnostics_path(const platform::Env& env);

// Adds `amount` to one counter unless `mutation_id` or `once_key` was already
// counted; answers the nine counts after the call. InvalidValueError for an
// unknown name or a negative amount (errors of the calling code).
JsonObject increment_diagnostic(std::string_view name, std::int64_t amount,
                                std::optional<std::string_view> mutation_id,
                                std::optional<std::string_view> once_key,
                                const platform::Env& env);

// As increment_diagnostic, but a failure only logs the warning
// "Non-financial diagnostic counter failed type=<error kind>" (on the logger
// "quillmarrow.<logger_child>", the root one when empty), so counting never
// fails the user's action. Answers nothing on failure. Every caller that
// counts after an action has been recorded counts through this.
std::optional<JsonObject> increment_diagnostic_quietly(std::string_view name, std::int64_t amount,
                                                       std::optional<std::string_view> mutation_id,
                                                       std::optional<std::string_view> once_key,
                                                       const platform::Env& env,
                                                       std::string_view logger_child = {});

// {schema_version 1, product "quillmarrow", version, counts}.
JsonObject export_design_partner_diagnostics(const platform::Env& env);

}  // namespace marrowkit::app
