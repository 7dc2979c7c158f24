/*
 * Builds the research part of two JSON snapshots, the weekly review and the control room. Each
 * builder takes one derived snapshot and one list of held positions and passes them to the
 * research views, so the parts of one result rest on the same data. The notice that comes with the
 * snapshot travels beside them.
 */
#include "marrowkit/desk/research_views.h"

#include "marrowkit/storage/directories.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::desk {

std::vector<HeldPosition> held_positions(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers) {
  return research::held_position_identities(control_room, {exclude_tickers.begin(), exclude_tickers.end()});
}

JsonObject weekly_review_research_keys(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers,
                                       SysTime as_of, const platform::Env& env) {
  const auto [snapshot, notice] = research::derived_research_snapshot(product_dir(env), env);
  const std::vector<HeldPosition> held = held_positions(control_room, exclude_tickers);
  JsonObject keys;
  keys["research_review"] = research::research_weekly_review(snapshot, as_of);
  keys["theme_exposure"] = research::theme_exposure_context(snapshot, held);
  keys["evidence_coverage"] = research::evidence_coverage(snapshot, held, as_of);
  // The key is set either way, with null when the snapshot came without a notice.
  keys["research_recovery_notice"] = notice ? Json(*notice) : Json(nullptr);
  return keys;
}

JsonObject control_room_research_joins(const Json& control_room, SysTime as_of, const platform::Env& env) {
  const auto [snapshot, notice] = research::derived_research_snapshot(product_dir(env), env);
  // Nothing is excluded here, so these joins can cover positions that the weekly review was told
  // to leave out.
  const std::vector<HeldPosition> held = held_positions(control_room, {});
  JsonObject joins;
  joins["research_context_by_position"] = research::position_research_context(snapshot, held, as_of);
  joins["theme_exposure"] = research::theme_exposure_context(snapshot, held);
  joins["evidence_coverage"] = research::evidence_coverage(snapshot, held, as_of);
  joins["recovery_notice"] = notice ? Json(*notice) : Json(nullptr);
  return joins;
}

}  // namespace marrowkit::desk
