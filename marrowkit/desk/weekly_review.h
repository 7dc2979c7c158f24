#pragma once
// The weekly review: the read model the user works through once a week
// (legs expired but not settled, legs expiring within 7 and 21 days, open
// premium and put-assignment cash, plans due, policy exceptions and
// overrides, records needing review or recovery, cycles completed since the
// previous review, legs whose data prevents a decision), the cycle stories
// that tell each completed wheel cycle, and the completion record.
//
// Reads: the plans (list_decisions, which may mark stale plans), the status
// of every active wheel position, each record through its scenario context
// (stories), the override ledger, the decision store's completed reviews and
// the recovery issues. Writes only a completion: one WeeklyReviewRecord
// appended to `weekly_reviews` of decision_desk.json, then the usage counter
// `weekly_reviews_completed`.
//
// Locks: no wheel lock is held while the decision store's lock is taken; the
// completion holds the decision store's lock for its append and the
// counter's lock afterwards, never both. Callers that need every status read
// of one snapshot to agree run it inside `wheel::one_status_pass()`.
//
//   Json review = desk::build_weekly_review_snapshot();
//   Json record = desk::complete_weekly_review(review, "Rolled MSFT early.", idempotency_key);
//
// Money is text with two places, returns with six, both half up.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit::desk {

inline constexpr int WEEKLY_REVIEW_SCHEMA_VERSION = 1;
inline constexpr std::string_view RETURN_FORMULA = "total realized P&L ÷ recorded cycle capital basis";
inline constexpr std::string_view OVERRIDE_REPORT_DEFINITION =
    "Explicit warning overrides with immutable rule snapshots and recorded outcomes.";
inline constexpr std::string_view VALID_EXPIRY_MISSING = "Valid option expiry";

// One CycleStory per completed cycle of every active record, newest
// `completed_at` first (equal texts keep ascending ticker order).
JsonArray build_cycle_stories(const platform::Env& env);

// The base form of the review. `today` is the review day (default the local
// today of `env`'s clock); `exclude_tickers` leaves those positions out
// (their expiry rows, put obligation, open premium, review rows, event
// overrides and cycle stories; plans, overrides and recovery issues are
// listed whatever their ticker). Its `generated_at`, and the plans' and
// overrides' reads and the wheel positions, come from `env`.
Json build_weekly_review_snapshot(std::optional<platform::Date> today,
                                  const std::set<std::string, std::less<>>& exclude_tickers,
                                  const platform::Env& env);

// Appends the WeeklyReviewRecord made from `snapshot` and answers a copy of
// it. With a `mutation_id` already stored on a review, answers that record
// and stores and counts nothing. Refuses a snapshot that is not of version 1
// or lacks its lists (field `review`). `completed_at` is `env`'s now.
Json complete_weekly_review(const Json& snapshot, std::string_view note,
                            std::optional<std::string_view> mutation_id,
                            const platform::Env& env);

// The positions of an all-positions status answer, by ticker in ascending
// order. The pointers point into `all`.
std::vector<std::pair<std::string, const JsonObject*>> positions_by_ticker(const wheel::Statuses& all);

// Whole days from `review_day` to the expiry text; nothing when it is not an ISO date.
std::optional<long> days_to_expiry(const Json& expiry, platform::Date review_day);

}  // namespace marrowkit::desk
