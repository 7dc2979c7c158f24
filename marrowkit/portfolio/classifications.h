#pragma once
// Classifications and allocation targets: what the operator says each ticker
// is (a sector and an asset class), and the operator's targets: weights per
// ticker and per sector, a drift threshold and a dollar budget for the worst
// saved-scenario loss.
//
// File it writes (product directory): portfolio-classifications.json
//   {schema_version 2, tickers {TICKER: {sector, asset_class}},
//    targets {ticker {TICKER: weight}, sector {name: weight},
//             drift_threshold, loss_tolerance_budget},
//    upgraded_from_schema_version 1 (only after an upgrade, until targets are saved)}
// through the versioned store (storage/versioned_store.h): written whole by
// the atomic writer under the file's own lock. A missing file reads as the
// empty document; a damaged one is quarantined and reads as empty; a
// schema-1 file is upgraded in memory (its tickers kept, the marker set) and
// written as schema 2 by the next save; any other version, or `tickers` or
// `targets` that are not objects, is refused (field `classifications`) by
// reading and saving alike, and the file is left exactly as it is.
//
// Saves validate everything before they take the lock; a refusal writes
// nothing. Weights, the threshold and the budget are stored as fixed-place
// text (6 places, the budget 2), half up; a populated weight map totals
// exactly 1 after rounding. Every function reads and writes the file through
// the Env it is handed.

#include <filesystem>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int CLASSIFICATION_SCHEMA_VERSION = 2;
inline constexpr std::string_view CLASSIFICATIONS_FILE_NAME = "portfolio-classifications.json";
inline constexpr std::string_view UNCLASSIFIED = "Unclassified";
inline constexpr std::string_view DEFAULT_DRIFT_THRESHOLD = "0.050000";
// No weight, threshold or budget may exceed 10^12.
inline constexpr long long LARGEST_TARGET_VALUE = 1000000000000LL;
inline constexpr std::size_t CLASSIFICATION_TEXT_LIMIT = 120;  // characters

inline constexpr std::string_view CLASSIFICATIONS_UNSUPPORTED_MESSAGE =
    "Portfolio classifications use an unsupported schema.";
inline constexpr std::string_view SECTOR_TEXT_MESSAGE = "Enter a sector under 120 characters.";
inline constexpr std::string_view ASSET_CLASS_TEXT_MESSAGE = "Enter an asset class under 120 characters.";
inline constexpr std::string_view DRIFT_THRESHOLD_RANGE_MESSAGE = "Drift threshold must be between 0 and 1.";
inline constexpr std::string_view TARGET_DECIMAL_MESSAGE = "Enter a finite decimal value.";
inline constexpr std::string_view TARGET_NEGATIVE_MESSAGE = "Enter a non-negative finite value.";
inline constexpr std::string_view TARGET_TOO_LARGE_MESSAGE = "Enter a smaller value.";
inline constexpr std::string_view TARGET_IDENTITY_MESSAGE =
    "Target identities must be non-empty and under 120 characters.";
inline constexpr std::string_view TARGET_WEIGHT_RANGE_MESSAGE = "Allocation targets must be between 0 and 1.";
inline constexpr std::string_view TARGET_TOTAL_MESSAGE = "Each populated target allocation must total exactly 1.";
// "<field> targets must be an object."
std::string targets_object_message(std::string_view field);

std::filesystem::path classifications_path(const platform::Env& env);

// The empty document: schema 2, no tickers, default targets.
JsonObject empty_classifications();

// The document (a copy), read under the file's lock.
Json read_classifications(const platform::Env& env);

// Sets one ticker's classification; answers {ticker, sector, asset_class} as stored.
Json update_classification(const Json& ticker, const Json& sector, const Json& asset_class,
                           const platform::Env& env);

// Replaces the targets whole (and drops the upgrade marker); answers a copy
// of the stored targets. The budget may be null or empty text.
Json update_targets(const Json& ticker, const Json& sector, const Json& drift_threshold,
                    const Json& loss_tolerance_budget, const platform::Env& env);

}  // namespace marrowkit::portfolio
