#pragma once
// The saved scenario library: named, versioned, operator-authored direct
// price shocks per ticker and per sector, optionally dated forward. Editing
// appends a version guarded by the version the editor last saw; removal only
// archives. Running a scenario revalues a book with its shocks and persists
// nothing. No relationship between holdings is inferred: a sector shock moves
// exactly the positions classified in that sector, spelled the same.
//
// File it writes (product directory): portfolio-scenarios.json
//   {schema_version 1, scenarios [{id, current_version, archived_at, versions [
//     {version, name, ticker_shocks, sector_shocks, forward_date, created_at, source}]}]}
// through the versioned store, under the file's own lock: create, update and
// archive hold it from load to write, list and get while reading, a run only
// while looking its scenario up (the revaluation runs outside it). While the
// file does not exist the library is the three starter scenarios, written to
// the file beside the first change. A damaged file is quarantined and reads
// as the starters; a file of another version, or whose `scenarios` is not a
// list, is refused (field `scenarios`) and left exactly as it is.
//
// Shocks are relative price changes above -1 and at most 10, stored as
// 6-place text (half up); the bound holds for the value as entered and for
// the value as stored, so -0.9999996 (which would be stored as -1.000000) is
// refused. Inputs are checked before the lock; a refusal writes nothing.
//
// Every function reads and writes the file through the Env it is handed;
// `created_at` and `archived_at` are that Env's clock's now.
//
// Every answer is the presented form: the stored record with the fields of
// its current version (name, ticker_shocks, sector_shocks, forward_date,
// created_at, source) lifted beside id, current_version, archived_at and
// versions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int SCENARIO_LIBRARY_SCHEMA_VERSION = 1;
inline constexpr std::string_view SCENARIOS_FILE_NAME = "portfolio-scenarios.json";
inline constexpr std::size_t SHOCK_MAP_LIMIT = 500;
inline constexpr std::size_t SCENARIO_NAME_LIMIT = 160;
inline constexpr std::string_view DIRECT_SOURCE = "operator-authored direct";
inline constexpr std::string_view STARTER_SOURCE = "operator-authored direct starter";
// The ids the library gives its scenarios ("starter-…" for the bundled ones,
// a lower-case UUID for the rest), as a regular expression, for schemas that
// describe them.
inline constexpr std::string_view SCENARIO_ID_PATTERN =
    "^(?:starter-[a-z0-9-]+|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$";
inline constexpr std::string_view LIBRARY_DEFINITION =
    "Named, versioned, operator-authored direct ticker and sector price shocks. No relationship is "
    "inferred for any holding.";

inline constexpr std::string_view LIBRARY_UNSUPPORTED_MESSAGE = "Scenario library uses an unsupported schema.";
inline constexpr std::string_view SCENARIO_NAME_MESSAGE = "Scenario name must be between 1 and 160 characters.";
inline constexpr std::string_view FORWARD_DATE_MESSAGE = "Forward date must be an ISO date.";
inline constexpr std::string_view SHOCK_DECIMAL_MESSAGE = "Enter a finite decimal shock.";
inline constexpr std::string_view SHOCK_RANGE_MESSAGE =
    "Direct price shocks must be greater than -1 and no more than 10.";
inline constexpr std::string_view NO_SHOCKS_MESSAGE = "Add at least one direct ticker or sector price shock.";
inline constexpr std::string_view SCENARIO_NOT_FOUND_MESSAGE = "Scenario was not found.";
inline constexpr std::string_view SCENARIO_CHANGED_SAVE_MESSAGE = "Scenario changed; reload before saving.";
inline constexpr std::string_view SCENARIO_CHANGED_ARCHIVE_MESSAGE = "Scenario changed; reload before archiving.";

std::filesystem::path scenarios_path(const platform::Env& env);

// The document used while the file does not exist: the three starters.
JsonObject starter_library();

// {schema_version 1, scenarios (presented), definition, financial_ledger_effect "none"}.
Json list_scenarios(bool include_archived, const platform::Env& env);
Json get_scenario(std::string_view identifier, bool include_archived,
                  const platform::Env& env);
// `forward_date`: null, empty text or ISO date text.
Json create_scenario(const Json& name, const Json& ticker_shocks, const Json& sector_shocks,
                     const Json& forward_date, const platform::Env& env);
Json update_scenario(std::string_view identifier, const Json& expected_version, const Json& name,
                     const Json& ticker_shocks, const Json& sector_shocks, const Json& forward_date,
                     const platform::Env& env);
Json archive_scenario(std::string_view identifier, const Json& expected_version,
                      const platform::Env& env);

// {scenario, result (the book's revaluation), persisted false, recommendation null}.
// Valued at `as_of_date`, else the scenario's forward date, else the book's date.
Json run_scenario(const Json& book, std::string_view identifier, std::optional<platform::Date> as_of_date,
                  const platform::Env& env);

}  // namespace marrowkit::portfolio
