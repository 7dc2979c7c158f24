#pragma once
// The research keys that the control room and the weekly review carry: the
// research context of each held position, theme exposure and evidence
// coverage (control room), and the research review queues beside the same
// joins (weekly review), each with the ledger's notice when it could not be
// read (or was isolated). One research snapshot serves each call
// (research::derived_research_snapshot); a damaged ledger reads as empty,
// so the rest of both snapshots is still built.
//
// Owns no file; the research store takes the ledger's own lock for its read,
// through the Env handed in.
//
//   JsonObject keys = desk::weekly_review_research_keys(control_room, {"DEMO-CO"}, env.clock->now(), env);
//   // keys: research_review, theme_exposure, evidence_coverage, research_recovery_notice
//   JsonObject joins = desk::control_room_research_joins(control_room, env.clock->now(), env);
//   // joins: research_context_by_position, theme_exposure, evidence_coverage, recovery_notice

#include <set>
#include <string>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/research/views.h"

namespace marrowkit::desk {

using research::HeldPosition;

// The eight research review queues, in the order the report shows them.
inline constexpr std::string_view RESEARCH_QUEUES[] = {
    "new_or_unreviewed_sources", "stale_theses",           "invalidation_flags", "near_verified_catalysts",
    "unresolved_catalyst_outcomes", "overdue_next_evidence", "contradictions",     "invalidation_proposals"};

// The distinct (ticker, account) pairs of a control-room snapshot's
// `wheel_positions`, leaving out `exclude_tickers`.
std::vector<HeldPosition> held_positions(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers);

// The four research keys of the weekly review over those held positions.
JsonObject weekly_review_research_keys(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers,
                                       platform::SysTime as_of, const platform::Env& env);
// The research joins of the control room.
JsonObject control_room_research_joins(const Json& control_room, platform::SysTime as_of,
                                      const platform::Env& env);

}  // namespace marrowkit::desk
