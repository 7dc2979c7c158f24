#pragma once
// The portfolio monitor: the current book measured against the operator's
// allocation targets (classifications.h) — the drift of each ticker's and
// sector's share of gross valued exposure from its target — and the worst
// loss among the saved direct-shock scenarios (scenario_library.h) against
// the loss budget, plus the two continuous policy rules built from them.
// Read-only: `financial_ledger_effect` "none", `recommendation` null.
//
// A budget is never shown as respected when nothing could be measured: when
// saved scenarios exist but none of them could be valued (every one
// "missing_input"), `breached` is null, the loss rule is disabled with
// `unavailable_reason` set, and the loss block carries a `notice` saying why.
//
// Takes no lock of its own; each scenario run reads the library under its
// lock. A refusal of the library itself or of the snapshot refuses the whole
// monitor; a scenario whose run is refused becomes a "missing_input" row.

#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int MONITOR_SCHEMA_VERSION = 1;
inline constexpr std::string_view DRIFT_DEFINITION =
    "Current gross valued exposure weight minus the operator-authored target; the absolute difference is "
    "compared with the threshold.";
inline constexpr std::string_view LOSS_DEFINITION =
    "Worst non-negative dollar loss among successful saved direct-shock scenarios divided by the explicit "
    "dollar budget.";
inline constexpr std::string_view DRIFT_RULE_RATIONALE =
    "Flag current allocation drift beyond the operator-authored ceiling.";
inline constexpr std::string_view LOSS_RULE_RATIONALE =
    "Flag the worst loss among successful saved direct-shock scenarios beyond the operator-authored dollar "
    "budget.";
inline constexpr std::string_view MONITOR_DECIMAL_MESSAGE = "Enter a finite decimal value.";
inline constexpr std::string_view NO_SCENARIO_VALUED_NOTICE =
    "No saved scenario could be valued, so the loss budget cannot be checked. Each scenario row names the "
    "missing price or mark; add it to measure the worst loss.";

// The drift block of an ExposureSnapshot against AllocationTargets.
Json build_allocation_drift(const Json& exposure, const Json& targets);

// `as_of_date` goes to every scenario run (null: each its forward date, else the book's).
// The saved scenarios are read, and run, through `env`.
Json build_portfolio_monitor(const Json& book, const Json& targets, std::optional<platform::Date> as_of_date,
                             const platform::Env& env);

}  // namespace marrowkit::portfolio
