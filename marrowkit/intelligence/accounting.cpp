/*
 * Adds up tokens, costs and task counts from a runs document. Two accumulators do the work, one
 * for inference spend and one for task value; they share no state, and each is built afresh per
 * call. Reading, folding and summarising all start by seeding from the stored aggregate. A fold
 * then adds the runs handed to it, while a summary adds the runs still in the document. Sums stay
 * unrounded until they are written out, and averages are derived at that point, never read back
 * from storage.
 */
#include "marrowkit/intelligence/accounting.h"

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/float_round.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::intelligence {

namespace {

// The order matters: Bucket::seed pairs these names by index with its own array of field pointers,
// so a name moved here must be moved there too.
constexpr std::array<const char*, 4> BUCKET_COUNTS = {"successful_tasks", "priced_successful_tasks",
                                                      "unpriced_successful_tasks", "total_tokens"};
// The constructor, seed and write of TaskValue all walk this list. The write step looks keys up
// without checking the result, so a key it reads must be listed here to exist at all.
constexpr std::array<const char*, 11> TASK_VALUE_FIELDS = {
    "operator_confirmed_useful_tasks",
    "unreviewed_completed_tasks",
    "known_inference_cost_usd_for_useful_tasks",
    "priced_useful_tasks",
    "unpriced_useful_tasks",
    "known_inference_cost_per_priced_useful_task_usd",
    "known_paid_tool_spend_usd",
    "priced_paid_tool_tasks",
    "unpriced_paid_tool_tasks",
    "provider_attempt_count",
    "retry_count"};
// These are string_views so that comparing them with a `const char*` key compares the text and not
// the pointers.
constexpr std::string_view USEFUL_COST = "known_inference_cost_usd_for_useful_tasks";
constexpr std::string_view USEFUL_AVERAGE = "known_inference_cost_per_priced_useful_task_usd";
constexpr std::string_view TOOL_SPEND = "known_paid_tool_spend_usd";

// A stored figure: a finite number that is not a boolean.
std::optional<double> number_of(const Json* value) {
  if (!value) return std::nullopt;
  double out;
  // A JSON number may be held as signed, unsigned or floating, so all three are tried; booleans,
  // strings and null fall through to nothing.
  if (value->is_int64()) {
    out = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    out = static_cast<double>(value->get_uint64());
  } else if (value->is_double()) {
    out = value->get_double();
  } else {
    return std::nullopt;
  }
  // One infinity or NaN would spoil every sum it is added to.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// Zero passes, so a cost of 0 counts as a known price, while -0.01 is treated like a missing one.
std::optional<double> non_negative(const Json* value) {
  auto number = number_of(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

// Accepts integer storage only: 3 passes, but 3.0 held as a double does not. Unsigned values above
// INT64_MAX are refused because the result type cannot hold them.
std::optional<std::int64_t> non_negative_whole(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// A count as JSON: a whole number when it is one.
Json count_json(double value) {
  // The bound sits just under 2^53 (about 9.007e15), up to which a double holds every whole number
  // exactly, and it keeps the cast in range. So 3.0 is written as 3, and 2.5 stays 2.5.
  if (value == std::floor(value) && std::fabs(value) < 9.0e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

// For entries counted through add, successful equals priced plus unpriced. Seeded figures are
// taken as stored, without checking that they agree.
struct Bucket {
  double successful = 0, priced = 0, unpriced = 0, tokens = 0, cost = 0;

  // Adds rather than assigns, so two stored rows with the same provider and model merge into one
  // bucket. A missing or non-numeric figure adds 0.
  void seed(const JsonObject& stored) {
    double* fields[] = {&successful, &priced, &unpriced, &tokens};
    for (std::size_t i = 0; i < BUCKET_COUNTS.size(); ++i) {
      *fields[i] += number_of(find_member(stored, BUCKET_COUNTS[i])).value_or(0);
    }
    cost += number_of(find_member(stored, "known_cost_usd")).value_or(0);
  }

  // One usage entry is one successful task, even when its tokens or price are unknown. An entry
  // with 1200 tokens and a cost of 0.02 in "EUR" adds 1 to successful, 1200 to tokens and 1 to
  // unpriced, and leaves the cost alone.
  void add(const JsonObject& usage) {
    successful += 1;
    if (auto total = non_negative_whole(find_member(usage, "total_tokens"))) tokens += static_cast<double>(*total);
    auto price = non_negative(find_member(usage, "cost"));
    auto currency = find_string(usage, "currency");
    if (price && currency && *currency == "USD") {
      priced += 1;
      cost += *price;
    } else {
      unpriced += 1;
    }
  }

  // The five stored fields (cost rounded), and the average when finalised.
  void write(JsonObject& out, bool finalised) const {
    out["successful_tasks"] = count_json(successful);
    out["priced_successful_tasks"] = count_json(priced);
    out["unpriced_successful_tasks"] = count_json(unpriced);
    out["total_tokens"] = count_json(tokens);
    // The average divides the rounded cost, so it agrees with the figure printed beside it: 0.1 +
    // 0.2 is rounded to 0.3, and over two priced tasks gives 0.15.
    const double rounded = round_cost(cost);
    out["known_cost_usd"] = rounded;
    if (finalised) {
      // With nothing priced the average is null, which avoids dividing by zero and does not read
      // as "free".
      out["known_cost_per_priced_successful_task_usd"] = priced > 0 ? Json(round_cost(rounded / priced)) : Json(nullptr);
    }
  }
};

using Pair = std::pair<std::string, std::string>;

// Each added entry goes into both the overall bucket and one pair's bucket. When seeding, the two
// are read separately; the overall figures are not recomputed from the rows.
struct Inference {
  Bucket overall;
  std::map<Pair, Bucket> pairs;  // sorted by provider, then model

  void seed(const JsonObject& aggregate) {
    const JsonObject* inference = object_or_nothing(find_member(aggregate, "inference"));
    if (!inference) return;
    if (const JsonObject* stored = object_or_nothing(find_member(*inference, "overall"))) overall.seed(*stored);
    if (const JsonArray* rows = list_or_nothing(find_member(*inference, "provider_models"))) {
      for (const Json& row : *rows) {
        const JsonObject* entry = object_or_nothing(&row);
        if (!entry) continue;
        // A first mention of a pair creates a zeroed bucket. The "unknown" fallback matches the
        // one in add_run, so nameless stored rows and nameless runs share a bucket.
        pairs[{text_or(*entry, "provider", "unknown"), text_or(*entry, "model", "unknown")}].seed(*entry);
      }
    }
  }

  // Provider and model come from the run, not from the usage entry, so all entries of one run land
  // in the same pair.
  void add_run(const JsonObject& run) {
    const JsonArray* usage = list_or_nothing(find_member(run, "usage"));
    auto status = find_string(run, "status");
    if (!usage || !status || *status != "completed") return;
    Pair pair{text_or(run, "analysis_provider", "unknown"), text_or(run, "requested_model", "unknown")};
    for (const Json& entry : *usage) {
      const JsonObject* one = object_or_nothing(&entry);
      if (!one) continue;
      overall.add(*one);
      pairs[pair].add(*one);
    }
  }

  JsonArray rows(bool finalised) const {
    JsonArray out;
    for (const auto& [pair, bucket] : pairs) {
      JsonObject row{{"provider", pair.first}, {"model", pair.second}};
      bucket.write(row, finalised);
      out.emplace_back(std::move(row));
    }
    return out;
  }
};

struct TaskValue {
  // The transparent comparator lets `find` take a string_view; `operator[]` still needs a
  // std::string, hence the conversions in add_run.
  std::map<std::string, double, std::less<>> fields;

  TaskValue() {
    for (const char* key : TASK_VALUE_FIELDS) fields[key] = 0;
  }

  void seed(const JsonObject& aggregate) {
    const JsonObject* stored = object_or_nothing(find_member(aggregate, "task_value"));
    if (!stored) return;
    for (const char* key : TASK_VALUE_FIELDS) {
      // Averages cannot be added together, so the stored one is ignored and write derives it again
      // from cost and count.
      if (key == USEFUL_AVERAGE) continue;
      fields[key] += number_of(find_member(*stored, key)).value_or(0);
    }
  }

  void add_run(const JsonObject& run) {
    auto status = find_string(run, "status");
    const JsonArray* usage = list_or_nothing(find_member(run, "usage"));
    if (!status || *status != "completed" || !usage) return;
    const JsonArray* outcomes = list_or_nothing(find_member(run, "task_outcomes"));
    static const JsonObject empty;
    // Usage entry i belongs to outcome i, so the two lists must stay parallel. A skipped usage
    // entry still uses up its index. A missing outcome is read as an empty one: unreviewed, one
    // attempt, no retries, tool spend unpriced.
    for (std::size_t i = 0; i < usage->size(); ++i) {
      const JsonObject* entry = object_or_nothing(&(*usage)[i]);
      if (!entry) continue;
      const JsonObject* outcome = outcomes && i < outcomes->size() ? object_or_nothing(&(*outcomes)[i]) : nullptr;
      if (!outcome) outcome = &empty;
      auto quality = find_string(*outcome, "quality");
      const bool useful = quality && *quality == "operator_confirmed";
      fields[useful ? "operator_confirmed_useful_tasks" : "unreviewed_completed_tasks"] += 1;
      auto attempts = non_negative_whole(find_member(*outcome, "provider_attempt_count"));
      // Only an absent or unusable count becomes 1; a recorded 0 stays 0.
      fields["provider_attempt_count"] += attempts ? static_cast<double>(*attempts) : 1;
      auto retries = non_negative_whole(find_member(*outcome, "retry_count"));
      fields["retry_count"] += retries ? static_cast<double>(*retries) : 0;
      if (auto spend = non_negative(find_member(*outcome, "paid_tool_spend_usd"))) {
        fields["priced_paid_tool_tasks"] += 1;
        fields[std::string(TOOL_SPEND)] += *spend;
      } else {
        fields["unpriced_paid_tool_tasks"] += 1;
      }
      // Inference cost is split into priced and unpriced for useful tasks only; the tool spend
      // above is counted for every task.
      if (useful) {
        auto price = non_negative(find_member(*entry, "cost"));
        auto currency = find_string(*entry, "currency");
        if (price && currency && *currency == "USD") {
          fields["priced_useful_tasks"] += 1;
          fields[std::string(USEFUL_COST)] += *price;
        } else {
          fields["unpriced_useful_tasks"] += 1;
        }
      }
    }
  }

  JsonObject write(bool with_average) const {
    JsonObject out;
    const double useful_cost = round_cost(fields.find(USEFUL_COST)->second);
    const double priced = fields.find("priced_useful_tasks")->second;
    for (const char* key : TASK_VALUE_FIELDS) {
      const double value = fields.find(key)->second;
      if (key == USEFUL_COST) {
        out[key] = useful_cost;
      } else if (key == TOOL_SPEND) {
        out[key] = round_cost(value);
      } else if (key == USEFUL_AVERAGE) {
        out[key] = with_average && priced > 0 ? Json(round_cost(useful_cost / priced)) : Json(nullptr);
      } else {
        out[key] = count_json(value);
      }
    }
    return out;
  }
};

// The result refers into `document` or to a static empty object, so it must not be kept longer
// than the document.
const JsonObject& stored_aggregate(const Json& document) {
  static const JsonObject empty;
  const JsonObject* top = object_or_nothing(&document);
  const JsonObject* aggregate = top ? object_or_nothing(find_member(*top, "pruned_aggregate")) : nullptr;
  return aggregate ? *aggregate : empty;
}

std::int64_t stored_pruned_runs(const JsonObject& aggregate) {
  return non_negative_whole(find_member(aggregate, "pruned_runs")).value_or(0);
}

// Averages are left out of storage: the inference part omits the key, and the task-value part
// writes it as null.
Json aggregate_json(std::int64_t pruned_runs, const Inference& inference, const TaskValue& task_value) {
  JsonObject overall;
  inference.overall.write(overall, false);
  return JsonObject{{"pruned_runs", pruned_runs},
                    {"inference", JsonObject{{"overall", std::move(overall)}, {"provider_models", inference.rows(false)}}},
                    {"task_value", task_value.write(false)}};
}

template <class Visit>
void each_run(const Json& document, Visit&& visit) {
  const JsonObject* top = object_or_nothing(&document);
  const JsonObject* runs = top ? object_or_nothing(find_member(*top, "runs")) : nullptr;
  if (!runs) return;
  for (const auto& member : *runs) {
    if (const JsonObject* run = object_or_nothing(&member.value())) visit(*run);
  }
}

}  // namespace

double round_cost(double value) { return float_round(value, COST_PLACES); }

Json read_aggregate(const Json& document) {
  const JsonObject& stored = stored_aggregate(document);
  Inference inference;
  inference.seed(stored);
  TaskValue task_value;
  task_value.seed(stored);
  return aggregate_json(stored_pruned_runs(stored), inference, task_value);
}

// Returns a new aggregate and leaves the document as it was. The caller has to store the result
// and drop the folded runs together, or the summaries would count those runs twice.
Json fold_runs_into_aggregate(const Json& document, const JsonArray& pruned_runs) {
  const JsonObject& stored = stored_aggregate(document);
  Inference inference;
  inference.seed(stored);
  TaskValue task_value;
  task_value.seed(stored);
  for (const Json& run : pruned_runs) {
    if (const JsonObject* one = object_or_nothing(&run)) {
      inference.add_run(*one);
      task_value.add_run(*one);
    }
  }
  // Counts every entry passed in, also runs that were not completed: 5 stored plus 3 passed gives
  // 8, even if only one of the three added any cost.
  return aggregate_json(stored_pruned_runs(stored) + static_cast<std::int64_t>(pruned_runs.size()), inference,
                        task_value);
}

Json summarize_completed_inference_tasks(const Json& document) {
  Inference inference;
  inference.seed(stored_aggregate(document));
  each_run(document, [&](const JsonObject& run) { inference.add_run(run); });
  JsonObject out;
  inference.overall.write(out, true);
  out["provider_models"] = inference.rows(true);
  return out;
}

Json summarize_confirmed_task_value(const Json& document) {
  TaskValue task_value;
  task_value.seed(stored_aggregate(document));
  each_run(document, [&](const JsonObject& run) { task_value.add_run(run); });
  return task_value.write(true);
}

}  // namespace marrowkit::intelligence
