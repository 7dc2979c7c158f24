#pragma once
// The research views the weekly review carries beside its own lists: the
// research review queues, the overlapping-theme context and the evidence
// coverage of the held positions, with the research ledger's read-failure
// notice. The research ledger lives above the desk; it installs its views
// here with `set_research_views_source`, and until it does every view is
// the view of an empty ledger. The report and the calendar read only the
// snapshot's keys, so nothing of them changes when the ledger plugs in.
//
// Owns no file and takes no lock; the installed source reads the ledger
// under the ledger's own lock.
//
//   JsonObject keys = desk::weekly_review_research_keys(control_room, {"DEMO-CO"}, local_today());
//   // keys: research_review, theme_exposure, evidence_coverage, research_recovery_notice

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::desk {

// One held position as the research joins see it: a ticker in one account.
struct HeldPosition {
  std::string ticker;
  std::string account_id;
  friend bool operator<(const HeldPosition& a, const HeldPosition& b) {
    return a.ticker != b.ticker ? a.ticker < b.ticker : a.account_id < b.account_id;
  }
};

struct ResearchViews {
  Json research_review;   // map of named queues, each a list (plus `rules`, `effects`)
  Json theme_exposure;    // {themes: [...]}
  Json evidence_coverage; // {review_flags: [...]}
  Json recovery_notice;   // the ledger's read-failure message, or null
};

// The eight research review queues, in the order the report shows them.
inline constexpr std::string_view RESEARCH_QUEUES[] = {
    "new_or_unreviewed_sources", "stale_theses",           "invalidation_flags", "near_verified_catalysts",
    "unresolved_catalyst_outcomes", "overdue_next_evidence", "contradictions",     "invalidation_proposals"};

using ResearchViewsSource = std::function<ResearchViews(const std::vector<HeldPosition>& held, Date as_of)>;

// The views of an empty research ledger: every queue an empty list, no
// themes, no coverage flags, no notice.
ResearchViews empty_research_views();
// Installs the research ledger's views (an empty function puts the empty views back).
void set_research_views_source(ResearchViewsSource source);

// The distinct (ticker, account) pairs of a control-room snapshot's
// `wheel_positions`: each row's own account and those of its lots and open
// legs (absent or empty meaning "default"), leaving out `exclude_tickers`.
std::vector<HeldPosition> held_positions(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers);

// The four research keys of the weekly review over those held positions.
JsonObject weekly_review_research_keys(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers,
                                       Date as_of);

}  // namespace marrowkit::desk
