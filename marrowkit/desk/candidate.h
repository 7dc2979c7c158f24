#pragma once
// Candidate evaluation: a proposed short put or call (a new sale, a roll's
// replacement leg, the leg of a plan) measured against the operating
// policy. Computes the candidate's capital, credit and returns, runs the
// built-in checks with their explanations, runs the policy's pre-decision
// rules on the same figures, merges both and answers pass, warning or
// blocked. It only reports: it never refuses on policy grounds.
//
// Reads the policy file (when no policy is given) and whether it exists;
// writes nothing; takes only the policy file's lock while loading.
//
//   Json evaluation = evaluate_candidate(scenario_context("AAPL"),
//       parse_json_or_throw(R"({"option_type": "put", "strike": "50", "premium": "1.25",
//                               "contracts": 2, "expiry": "2026-07-17"})"));
//   evaluation.at("status");  // "pass", "warning" or "blocked"
//
// The candidate: option_type, strike, premium, contracts, expiry, fees
// (0 when absent), multiplier (the leg's contract multiplier, 100 when
// absent) and current_total_committed (0 when absent; read only when the
// policy has a budget). Of the position only ticker, shares,
// share_cost_total and current_cycle.basis_adjustment_remaining are read.

#include <optional>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::desk {

inline constexpr int EVALUATION_SCHEMA_VERSION = 2;

// The PolicyEvaluation of one candidate on the evaluation day (`as_of`, else
// the local today of `env`'s clock). Refusals of the candidate's input are
// FinancialValidationError on the input's field.
Json evaluate_candidate(const Json& position, const Json& candidate, const std::optional<Json>& policy,
                        std::optional<platform::Date> as_of,
                        const platform::Env& env);

}  // namespace marrowkit::desk
