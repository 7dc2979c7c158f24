#pragma once
// The control-room snapshot: the dashboard's read model, built whole from
// local state on every read and after every write the local service answers.
//
// Owns no file. Reads, in this order: the trade journal (not archived), the
// status of every active wheel position, the journal's split into eligible
// and excluded rows, the recovery issues, the plans (which may mark stale
// plans), the book's exposure and the portfolio monitor, the continuous and
// stored policy findings, and the archived positions. Only those reads may
// write (stale plans, isolation of damaged files, interrupted restores and
// imports finished).
//
// Locks: none of its own; each store is read under its own lock, one at a
// time. Callers run it inside a `wheel::one_status_pass()` scope so that
// every read of the positions sees one reading of the records.
//
// Built whole or not at all: an error from any read ends the build with that
// error.
//
//   auto pass = wheel::one_status_pass();
//   Json snapshot = desk::build_control_room_snapshot();
//
// The plans, the book and its monitor, and the policy findings come from
// `ControlRoomSources`. The overloads without sources read the program's own
// (`program_control_room_sources()`: the decision store, today's portfolio
// book against the allocation targets, the policy findings); a test that
// wants others hands them to the overload that takes them.
//
//   Json bare = desk::build_control_room_snapshot(today, {});   // no plans, no monitor, no findings

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit::desk {

// --- Definitions and labels ---------------------------------------------------

inline constexpr std::string_view CANONICAL_RULE =
    "Wheel events are canonical. Wheel-derived or possible duplicate journal rows never affect "
    "aggregate P&L.";
inline constexpr std::string_view RECOVERY_NOTICE =
    "A damaged record was isolated; unaffected records remain available.";

inline constexpr std::string_view CONTROL_ROOM_DEFINITIONS[][2] = {
    {"gross_premium_collected", "All short-option opening credits before debits or fees."},
    {"open_premium_at_risk", "Gross credit attached to options that have not settled."},
    {"realized_option_pnl", "Settled option credits minus closing debits and option fees."},
    {"realized_stock_pnl", "Realized stock proceeds minus raw stock cost and sale fees."},
    {"total_realized_pnl", "Realized option P&L plus realized stock P&L."},
    {"current_lot_raw_basis", "Average raw cost of shares currently held."},
    {"current_lot_premium_adjusted_basis",
     "Current raw share cost less net realized option P&L allocated to the active cycle, divided "
     "by current shares."},
    {"lifetime_strategy_pnl", "Cumulative realized P&L across completed and active cycles."},
    {"current_cycle_net_option_income",
     "Net realized option P&L accumulated in the wheel cycles that are still open, summed across "
     "positions. A cycle completes when all its shares leave the account, and its premium leaves "
     "this figure."},
};

// --- Sources --------------------------------------------------------------------

// What the snapshot reads from the decision desk and the portfolio analysis.
// A source left empty reads as nothing (no plans, no monitor, no findings).
struct ControlRoomSources {
  // The plans (decision records), after marking stale ones.
  std::function<JsonArray()> plans;
  // {exposure, monitor} of today's book against the allocation targets;
  // `monitor` is what the snapshot shows as `portfolio_monitor`.
  struct Book {
    Json exposure;
    Json monitor;
  };
  std::function<Book(platform::Date today)> book;
  // The non-pass continuous checks for that exposure and monitor.
  std::function<JsonArray(const Book& book)> continuous_findings;
  // Every stored post-record finding.
  std::function<JsonArray()> post_record_findings;
};

// The sources the program reads: the plans of the decision store
// (list_decisions), today's book (portfolio::build_current_book) with its
// exposure and its monitor against the saved allocation targets, the
// continuous findings of that exposure and monitor, and the stored
// post-record findings. Each call reads afresh; the value holds no state
// beyond `env`, through which the plans, the book (its settings, caches,
// coin holdings and local today) and the post-record findings are read.
ControlRoomSources program_control_room_sources(platform::Env env);

// `build_control_room_snapshot(today, sources, env)`: `today` absent is the
// local today of `env`'s clock, through which the journal rows are read too.
Json build_control_room_snapshot(std::optional<platform::Date> today, const ControlRoomSources& sources,
                                 const platform::Env& env);

// The snapshot with the rows of its positions kept apart, so that an answer
// can be written without copying every status: `snapshot` holds every key in
// order, each row of `wheel_positions` holding only what the row adds to its
// status ("dte", "option_dtes"); rows[i] is the ticker and the status that
// row extends, inside `statuses` (the pass's answer, kept alive here).
struct ControlRoomParts {
  Json snapshot;
  std::vector<std::pair<std::string, const Json*>> rows;
  std::shared_ptr<const wheel::Statuses> statuses;
};
// Called once, as soon as the positions' rows are known (`parts.rows` and
// `parts.statuses` in place, `added` what each row adds to its status) and
// before the journal's figures, the plans, the book and the findings are
// read: a caller that writes the rows next may start on them meanwhile.
using RowsKnown = std::function<void(const ControlRoomParts& parts, const JsonArray& added)>;
ControlRoomParts build_control_room_parts(std::optional<platform::Date> today, const ControlRoomSources& sources,
                                          const platform::Env& env,
                                          const RowsKnown& rows_known = {});
// The whole snapshot: each row its status followed by what the row adds.
Json control_room_json(const ControlRoomParts& parts);
// How the rows' statuses are written. `whole`: every member of the status.
// `figures`: every member but `events`, then "event_figures", one entry per
// event that keeps the figures after it, in stored order:
//   {"timestamp", "day" (its effective date, else its date, else the first
//    ten characters of its timestamp), "gross_premium_collected",
//    "realized_option_pnl", "realized_stock_pnl"}
// — what a reader that draws the figures over time needs, without the
// events' details and copies.
enum class RowShape { whole, figures };

// write_json(status, {sort_keys = false}) of a status in RowShape::figures.
std::string status_figures_text(const Json& status);

// The fixed demonstration snapshot (development runs only).
Json demo_control_room_snapshot();

// The label of a leg in action texts: its type in title case ("Option" when
// it has none), a blank and its strike in shortest form with at most six
// significant digits ("Put 152.5", "Call 150").
std::string leg_label(const Json& leg);

}  // namespace marrowkit::desk
