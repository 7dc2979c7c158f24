#pragma once
// Inference accounting over a runs document (run_store.h): token usage and
// known cost of completed ticker briefs, and cost against the briefs the
// user confirmed as useful. Reads only runs (never drafts, prompts or
// evidence). Runs folded away by pruning live on in the document's
// `pruned_aggregate`, so no total shrinks.
//
// The one place money is binary floating point: provider-reported US dollar
// costs are summed as reported and rounded to 8 places, correctly from the
// exact binary value, ties to even (core::float_round). A cost counts only
// when it is a non-negative number (a boolean is not) with currency "USD".
//
// Pure; any thread may call these.
//
//   Json summary = summarize_completed_inference_tasks(runs_document);
//   summary.at("known_cost_usd");          // 0.3 for 0.1 + 0.2
//   Json value = summarize_confirmed_task_value(runs_document);

#include <cstddef>

#include "marrowkit/core/json_io.h"

namespace marrowkit::intelligence {

inline constexpr int COST_PLACES = 8;

// A cost rounded to 8 places.
double round_cost(double value);

// The stored aggregate read tolerantly: {pruned_runs, inference: {overall,
// provider_models}, task_value}.
Json read_aggregate(const Json& document);
// The aggregate after folding these runs (maps of run records) into it.
Json fold_runs_into_aggregate(const Json& document, const JsonArray& pruned_runs);
// {successful_tasks, priced_successful_tasks, unpriced_successful_tasks,
//  total_tokens, known_cost_usd, known_cost_per_priced_successful_task_usd,
//  provider_models: [{provider, model, <the six>}]}
Json summarize_completed_inference_tasks(const Json& document);
// The eleven task-value fields.
Json summarize_confirmed_task_value(const Json& document);

}  // namespace marrowkit::intelligence
