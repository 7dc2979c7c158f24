#pragma once
// The research views: read-only projections of one ledger snapshot
// (store.h). Lists of sources, theses and catalysts with their derived
// states and filters, a thesis's evidence roll-up and presentation gate, the
// inbox, pagination, contradictions, inert invalidation proposals, the
// weekly research review, the export, and the joins of research to the held
// positions (research context per position, evidence coverage, theme
// exposure). Nothing here writes or changes a record; every result says so.
// "Today" is the UTC calendar date of `as_of`.
//
// Wherever a view picks one thesis for an asset it takes the most recently
// updated one (thesis_for_asset).
//
//   Json snapshot = ResearchLedgerStore(product_dir(env)).snapshot();
//   JsonArray rows = research::source_rows(snapshot, {.asset = "AAPL"}, env.clock->now());
//   Json page = research::paginate(rows, 20, 0);

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/research/records.h"

namespace marrowkit::research {

// One held wheel position: a ticker in one account ("<TICKER>@<account>").
struct HeldPosition {
  std::string ticker;
  std::string account_id;
  std::string identity() const { return ticker + "@" + account_id; }
  friend bool operator<(const HeldPosition& a, const HeldPosition& b) {
    return a.ticker != b.ticker ? a.ticker < b.ticker : a.account_id < b.account_id;
  }
  friend bool operator==(const HeldPosition&, const HeldPosition&) = default;
};

struct SourceFilters {
  std::string status, source_type, evidence_grade, freshness, asset, theme, query;
};
struct ThesisFilters {
  std::string current_state, decision_state, asset;
};
struct CatalystFilters {
  std::string status, verification_status, asset, theme;
  std::optional<platform::Date> window_start, window_end;
};

JsonArray source_rows(const Json& snapshot, const SourceFilters& filters, platform::SysTime as_of);
JsonArray thesis_rows(const Json& snapshot, const ThesisFilters& filters, platform::SysTime as_of);
Json thesis_evidence_rollup(const Json& snapshot, const JsonObject& thesis, platform::SysTime as_of);
JsonArray catalyst_rows(const Json& snapshot, const CatalystFilters& filters, platform::Date as_of);
// A ledger snapshot's stored entry (current record and history) of one id,
// and the current records of one kind in stored order; nothing for what is
// absent or not a map.
const JsonObject* ledger_entry(const Json& snapshot, RecordKind kind, std::string_view id);
std::vector<const JsonObject*> current_records(const Json& snapshot, RecordKind kind);
// The current record of the thesis on `asset` (upper-case) most recently
// updated, or null.
const Json* thesis_for_asset(const Json& snapshot, std::string_view asset);

Json inbox_summary(const Json& snapshot, platform::SysTime as_of);
Json paginate(const JsonArray& rows, std::size_t limit, std::size_t offset);
Json research_export(const Json& snapshot, bool redact_local_references = true);
Json position_research_context(const Json& snapshot, const std::vector<HeldPosition>& held, platform::SysTime as_of);
Json research_contradictions(const Json& snapshot, std::string_view asset, platform::SysTime as_of);
Json evidence_coverage(const Json& snapshot, const std::vector<HeldPosition>& held, platform::SysTime as_of);
JsonArray invalidation_proposals(const Json& snapshot, platform::SysTime as_of);
Json research_weekly_review(const Json& snapshot, platform::SysTime as_of, int limit_per_section = 10);
Json theme_exposure_context(const Json& snapshot, const std::vector<HeldPosition>& held);

// Held positions of a control-room snapshot's `wheel_positions`: the
// distinct (ticker, account) pairs, sorted; `exclude` tickers left out.
std::vector<HeldPosition> held_position_identities(const Json& control_room,
                                                   const std::vector<std::string>& exclude = {});
// Trims, upper-cases, reads an empty account as "default", skips blank
// tickers, drops duplicates (first kept).
std::vector<HeldPosition> normalise_held(const std::vector<HeldPosition>& held);

// One snapshot for the control room and the weekly review: the snapshot and
// no notice, or the empty document and the ledger's sentence (a failed
// read) or the open quarantine notice.
// The ledger is read through `env`.
std::pair<Json, std::optional<std::string>> derived_research_snapshot(const std::filesystem::path& product_directory,
                                                                    const platform::Env& env);

}  // namespace marrowkit::research
