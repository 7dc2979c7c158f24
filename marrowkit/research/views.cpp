/*
 * Turns a snapshot of the research ledger into JSON views: filtered rows, evidence rollups,
 * per-position context, contradictions, coverage and a weekly review. Current records are pulled
 * out of the snapshot by pointer, copied into rows and given derived fields there, so the snapshot
 * itself stays unchanged. Larger views are built on those rows and depend on their sort order, for
 * instance to find the newest thesis of an asset. Time enters only as the caller's as_of, which
 * the status rules measure against. Near the end, one function opens the ledger store to supply
 * the snapshot and falls back to a default ledger when that read fails.
 */
#include "marrowkit/research/views.h"

#include <algorithm>
#include <map>
#include <set>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/unicode.h"
#include "marrowkit/research/messages.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::research {

namespace {

using std::chrono::sys_days;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A value that is not an object gives an empty string, which matches none of the state names
// tested by the callers.
std::string state_of(const Json& derived) {
  return derived.is_object() ? text_or_empty(derived.get_object(), "state") : std::string();
}

// Trimming comes with upper-casing, so " btc " and "BTC" name the same asset. Several callers
// normalise only their own argument and compare it with linked_assets or asset_identity as stored,
// so those matches need the stored text to be in this form already.
std::string norm_asset(std::string_view asset) { return unicode_upper(trim(asset)); }

// The current records of one collection, in stored order.
std::vector<const JsonObject*> currents(const Json& snapshot, std::string_view collection) {
  // The pointers lead into the snapshot, so it must outlive the result and stay unmodified while
  // they are in use.
  std::vector<const JsonObject*> out;
  if (!snapshot.is_object()) return out;
  const Json* entries = find_member(snapshot.get_object(), collection);
  if (!entries || !entries->is_object()) return out;
  for (const auto& member : entries->get_object()) {
    // An entry that is not an object, or has no current object, is passed over silently and
    // appears in no view or count built from this list.
    if (!member.value().is_object()) continue;
    const Json* current = find_member(member.value().get_object(), "current");
    if (current && current->is_object()) out.push_back(&current->get_object());
  }
  return out;
}

// The stored entry (current record and history) of one id of a collection.
const JsonObject* entry_by_id(const Json& snapshot, std::string_view collection, std::string_view id) {
  return object_or_nothing(member_at(snapshot, {collection, id}));
}

// Null covers both an unknown id and an entry without a usable current record. Callers treat the
// two alike, as an unresolved link.
const JsonObject* current_by_id(const Json& snapshot, std::string_view collection, std::string_view id) {
  const JsonObject* entry = entry_by_id(snapshot, collection, id);
  return entry ? object_or_nothing(*entry, "current") : nullptr;
}

// Reads the derived_status that source_rows attaches, so it takes rows from there and not raw
// ledger records.
std::string fresh_state_of_source_row(const JsonObject& row) {
  const JsonObject& derived = row.at("derived_status").get_object();
  return state_of(derived.at("inputs").get_object().at("freshness"));
}

// Only the stored themes are folded here; the caller must pass folded_theme already case-folded or
// nothing with capitals will match.
bool links_theme(const JsonObject& record, const std::string& folded_theme) {
  for (const auto& theme : texts_of(record, "linked_themes")) {
    if (case_fold(theme) == folded_theme) return true;
  }
  return false;
}

// Each call builds a new object, so a caller can add its own keys, as research_weekly_review does.
JsonObject effects_none() {
  JsonObject effects;
  effects["research_ledger_changed"] = false;
  effects["financial_ledger_changed"] = false;
  return effects;
}

// Sources and catalysts are addressed by id, but theses by asset, so two theses on one asset share
// a link.
std::string source_link(std::string_view id) { return "#/research/sources/" + std::string(id); }
std::string thesis_link(std::string_view asset) { return "#/research/theses/" + std::string(asset); }
std::string catalyst_link(std::string_view id) { return "#/research/catalysts/" + std::string(id); }

// Keeps the leading rows, so the order given by the caller decides which ones survive the limit.
// Fewer rows than the limit are copied whole.
JsonArray cut(const JsonArray& rows, std::size_t limit) {
  JsonArray out;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(rows[i]);
  return out;
}

// The result is signed: from the 3rd to the 5th is 2, the reverse is -2, and the same day is 0.
// Callers use the sign to leave out past dates.
long long days_between(Date from, Date to) { return (sys_days(to) - sys_days(from)).count(); }

}  // namespace

// Status is derived for each current source before filtering, because the freshness filter reads
// it. Empty filter fields are ignored and the others must all match. Rows come back newest first,
// which position_research_context relies on.
JsonArray source_rows(const Json& snapshot, const SourceFilters& filters, SysTime as_of) {
  std::vector<JsonObject> rows;
  for (const JsonObject* source : currents(snapshot, "sources")) {
    // A copy is extended, so derived_status never reaches the stored record.
    JsonObject row = *source;
    row["derived_status"] = source_derived_status(*source, as_of);
    rows.push_back(std::move(row));
  }
  const std::string asset = norm_asset(filters.asset);
  const std::string theme = case_fold(trim(filters.theme));
  const std::string query = case_fold(trim(filters.query));
  JsonArray out;
  // These point into rows, which must not grow or shrink from here on, or the pointers would
  // dangle. Sorting pointers also spares moving whole records about.
  std::vector<JsonObject*> kept;
  for (JsonObject& row : rows) {
    if (!filters.status.empty() && text_or_empty(row, "workflow_status") != filters.status) continue;
    if (!filters.source_type.empty() && text_or_empty(row, "source_type") != filters.source_type) continue;
    if (!filters.evidence_grade.empty() && text_or_empty(row, "evidence_grade") != filters.evidence_grade) continue;
    if (!filters.freshness.empty() && fresh_state_of_source_row(row) != filters.freshness) continue;
    if (!asset.empty() && !contains(texts_of(row, "linked_assets"), asset)) continue;
    if (!theme.empty() && !links_theme(row, theme)) continue;
    if (!query.empty()) {
      // The fields are joined by single spaces into one text, so a query can match across a field
      // border: title "Rate cut" with publisher "Desk" is found by "cut desk".
      std::string haystack = text_or_empty(row, "title") + " " + text_or_empty(row, "publisher") + " " +
                             text_or_empty(row, "claim") + " " + text_or_empty(row, "next_action");
      for (const auto& a : texts_of(row, "linked_assets")) haystack += " " + a;
      for (const auto& t : texts_of(row, "linked_themes")) haystack += " " + t;
      if (case_fold(haystack).find(query) == std::string::npos) continue;
    }
    kept.push_back(&row);
  }
  // updated_at is compared as text, so newest-first holds as long as the stamps share one format.
  // Equal stamps fall back to the higher id first, which keeps the order repeatable.
  std::sort(kept.begin(), kept.end(), [](const JsonObject* a, const JsonObject* b) {
    const std::string ua = text_or_empty(*a, "updated_at"), ub = text_or_empty(*b, "updated_at");
    if (ua != ub) return ua > ub;
    return text_or_empty(*a, "id") > text_or_empty(*b, "id");
  });
  for (JsonObject* row : kept) out.push_back(std::move(*row));
  return out;
}

// Resolves the thesis's linked sources, tallies their grade, corroboration and freshness, and
// condenses them into one sufficiency_state. thesis_rows uses that state for its gate, and
// evidence_coverage reports it as a reason code.
Json thesis_evidence_rollup(const Json& snapshot, const JsonObject& thesis, SysTime as_of) {
  std::vector<std::string> linked;
  for (const auto& id : texts_of(thesis, "linked_source_ids")) {
    // A repeated link counts once and keeps its first place: links a, b, a give a
    // linked_source_count of 2.
    if (!contains(linked, id)) linked.push_back(id);
  }
  std::map<std::string, std::int64_t> grades, corroboration, freshness;
  JsonArray unresolved;
  std::int64_t resolved = 0;
  bool conflicted = false, material = false, material_current = false;
  for (const auto& id : linked) {
    const JsonObject* source = current_by_id(snapshot, "sources", id);
    if (!source) {
      // A link whose source cannot be found is reported by id but adds nothing to the tallies or
      // to sufficiency.
      unresolved.push_back(Json(id));
      continue;
    }
    ++resolved;
    const Json status = source_derived_status(*source, as_of);
    const std::string fresh = state_of(status.get_object().at("inputs").get_object().at("freshness"));
    const std::string grade = text_or_empty(*source, "evidence_grade");
    const std::string corr = text_or_empty(*source, "corroboration_state");
    ++grades[grade];
    ++corroboration[corr];
    ++freshness[fresh];
    // One such source is enough to mark the whole thesis as conflicted, however many others agree.
    if (corr == "conflicting" || corr == "unsupported") conflicted = true;
    if (grade == "strong" || grade == "moderate") {
      material = true;
      // Grade and freshness must meet in the same source. A stale strong source beside a fresh
      // weak one sets material but not material_current, and the thesis ends as stale_evidence.
      if (fresh == "fresh" || fresh == "aging") material_current = true;
    }
  }
  // The first failing test wins, so the order ranks the problems. A single strong, stale and
  // conflicting source gives "conflicted", not "stale_evidence". The zero test has to come first,
  // since without any source the later flags would report "weak_evidence".
  std::string sufficiency = "adequate";
  if (resolved == 0) sufficiency = "insufficient";
  else if (conflicted) sufficiency = "conflicted";
  else if (!material) sufficiency = "weak_evidence";
  else if (!material_current) sufficiency = "stale_evidence";
  // Writes the counts in the order of the given list instead of the map's alphabetical order.
  // Values with no count are left out, and so are counted values that the list does not name.
  auto in_order = [](const std::map<std::string, std::int64_t>& counts, const std::vector<std::string_view>& order) {
    JsonObject out;
    for (auto value : order) {
      if (auto it = counts.find(std::string(value)); it != counts.end()) out[value] = it->second;
    }
    return out;
  };
  JsonObject counts;
  counts["evidence_grade"] = in_order(grades, EVIDENCE_GRADES);
  counts["corroboration_state"] = in_order(corroboration, CORROBORATION_STATES);
  JsonObject fresh_counts;
  // Freshness has no reference list here, so each state that occurred is written, in alphabetical
  // order.
  for (const auto& [state, count] : freshness) fresh_counts[state] = count;
  counts["freshness"] = std::move(fresh_counts);
  JsonObject rollup;
  rollup["linked_source_count"] = static_cast<std::int64_t>(linked.size());
  rollup["resolved_linked_source_count"] = resolved;
  rollup["counts"] = std::move(counts);
  rollup["unresolved_linked_source_ids"] = std::move(unresolved);
  rollup["sufficiency_state"] = sufficiency;
  rollup["rule"] = ROLLUP_RULE;
  rollup["effects"] = effects_none();
  return rollup;
}

// Adds review status, evidence rollup and the sufficiency gate to each thesis that passes the
// filters. The decision_state filter tests the stored state, so a thesis shown as needs_more_data
// is still found under operator_review.
JsonArray thesis_rows(const Json& snapshot, const ThesisFilters& filters, SysTime as_of) {
  const std::string asset = norm_asset(filters.asset);
  std::vector<JsonObject> rows;
  for (const JsonObject* thesis : currents(snapshot, "theses")) {
    if (!filters.current_state.empty() && text_or_empty(*thesis, "current_state") != filters.current_state) continue;
    if (!filters.decision_state.empty() && text_or_empty(*thesis, "decision_state") != filters.decision_state) continue;
    if (!asset.empty() && text_or_empty(*thesis, "asset_identity") != asset) continue;
    JsonObject row = *thesis;
    row["review_status"] = thesis_review_status(read_datetime(find_member(*thesis, "last_reviewed_at")), as_of);
    Json rollup = thesis_evidence_rollup(snapshot, *thesis, as_of);
    const std::string sufficiency = text_or_empty(rollup.get_object(), "sufficiency_state");
    const std::string stored = text_or_empty(*thesis, "decision_state");
    // Only operator_review is held back. With a sufficiency of weak_evidence it is presented as
    // needs_more_data, while another stored decision is presented unchanged whatever the evidence.
    const bool gate = stored == "operator_review" && sufficiency != "adequate";
    const std::string presented = gate ? "needs_more_data" : stored;
    row["evidence_rollup"] = std::move(rollup);
    row["presented_decision_state"] = presented;
    // Stored and presented states are both given, with the reason, so a reader can see that the
    // difference comes from the view and not from an edit to the record.
    JsonObject gate_map;
    gate_map["gate_applied"] = gate;
    gate_map["stored_decision_state"] = stored;
    gate_map["presented_decision_state"] = presented;
    gate_map["reason"] = gate ? replace_placeholder(GATE_APPLIED_REASON, "{state}", sufficiency)
                              : std::string(GATE_NOT_APPLIED_REASON);
    gate_map["stored_record_changed"] = false;
    row["sufficiency_gate"] = std::move(gate_map);
    rows.push_back(std::move(row));
  }
  // Within an asset the oldest update comes first, so the last row for an asset is its newest
  // thesis. position_research_context and evidence_coverage depend on this by keeping the last
  // match. Ties stay in ledger order.
  std::stable_sort(rows.begin(), rows.end(), [](const JsonObject& a, const JsonObject& b) {
    const std::string aa = text_or_empty(a, "asset_identity"), ab = text_or_empty(b, "asset_identity");
    if (aa != ab) return aa < ab;
    return text_or_empty(a, "updated_at") < text_or_empty(b, "updated_at");
  });
  JsonArray out;
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

// Gives the whole entry, history included, as a pointer into the snapshot that is valid only as
// long as the snapshot is.
const JsonObject* ledger_entry(const Json& snapshot, RecordKind kind, std::string_view id) {
  return entry_by_id(snapshot, collection_name(kind), id);
}

std::vector<const JsonObject*> current_records(const Json& snapshot, RecordKind kind) {
  return currents(snapshot, collection_name(kind));
}

// Finds the most recently updated thesis of an asset without building rows. The asset is compared
// exactly, so the caller has to pass it in its stored form.
const Json* thesis_for_asset(const Json& snapshot, std::string_view asset) {
  const Json* best = nullptr;
  std::string best_updated;
  if (!snapshot.is_object()) return nullptr;
  const Json* entries = find_member(snapshot.get_object(), "theses");
  if (!entries || !entries->is_object()) return nullptr;
  for (const auto& member : entries->get_object()) {
    const Json* current = member.value().is_object() ? find_member(member.value().get_object(), "current") : nullptr;
    if (!current || !current->is_object() || text_or_empty(current->get_object(), "asset_identity") != asset) continue;
    const std::string updated = text_or_empty(current->get_object(), "updated_at");
    // With equal stamps the later entry replaces the earlier one. This agrees with taking the last
    // match from thesis_rows, whose stable sort also leaves the later entry last.
    if (!best || updated >= best_updated) {
      best = current;
      best_updated = updated;
    }
  }
  return best;
}

// Works on a calendar date, not a time. Rows are ordered by boundary date and then id, and callers
// looking for the next catalyst take the first match.
JsonArray catalyst_rows(const Json& snapshot, const CatalystFilters& filters, Date as_of) {
  const std::string asset = norm_asset(filters.asset);
  const std::string theme = case_fold(trim(filters.theme));
  struct Row {
    std::string boundary, id;
    JsonObject row;
  };
  std::vector<Row> rows;
  for (const JsonObject* catalyst : currents(snapshot, "catalysts")) {
    Json derived = catalyst_derived_status(*catalyst, as_of);
    const auto boundary = catalyst_boundary(*catalyst);
    if (!filters.status.empty() && state_of(derived) != filters.status) continue;
    if (!filters.verification_status.empty() &&
        text_or_empty(*catalyst, "verification_status") != filters.verification_status) {
      continue;
    }
    if (!asset.empty() && !contains(texts_of(*catalyst, "linked_assets"), asset)) continue;
    if (!theme.empty() && !links_theme(*catalyst, theme)) continue;
    // Both ends of the window are inclusive. A catalyst without a boundary cannot be placed in
    // time, so setting either end excludes it.
    if (filters.window_start && (!boundary || sys_days(*boundary) < sys_days(*filters.window_start))) continue;
    if (filters.window_end && (!boundary || sys_days(*boundary) > sys_days(*filters.window_end))) continue;
    JsonObject row = *catalyst;
    row["derived_status"] = std::move(derived);
    // A missing boundary becomes an empty string, which sorts before any date, so undated
    // catalysts lead the list.
    rows.push_back({boundary ? iso_date(*boundary) : std::string(), text_or_empty(*catalyst, "id"), std::move(row)});
  }
  // ISO dates put year before month and day, so comparing them as text gives date order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.boundary != b.boundary ? a.boundary < b.boundary : a.id < b.id;
  });
  JsonArray out;
  for (auto& row : rows) out.push_back(std::move(row.row));
  return out;
}

// Counts records by workflow and freshness and suggests the next action. Sources go through
// source_rows because their freshness is needed; theses and catalysts are read directly from the
// ledger.
Json inbox_summary(const Json& snapshot, SysTime as_of) {
  const Date today = utc_date(as_of);
  const JsonArray sources = source_rows(snapshot, {}, as_of);
  JsonObject workflow, freshness;
  bool unreviewed = false;
  for (const Json& row : sources) {
    const JsonObject& fields = row.get_object();
    const std::string status = text_or_empty(fields, "workflow_status");
    if (status == "unreviewed") unreviewed = true;
    // A status seen for the first time has no number to read yet, so its count starts from 0.
    workflow[status] = (workflow.contains(status) ? workflow[status].as_int64() : 0) + 1;
    const std::string fresh = fresh_state_of_source_row(fields);
    freshness[fresh] = (freshness.contains(fresh) ? freshness[fresh].as_int64() : 0) + 1;
  }
  std::int64_t stale_theses = 0, theses = 0, catalysts = 0, near = 0;
  for (const JsonObject* thesis : currents(snapshot, "theses")) {
    ++theses;
    // Only "stale" is counted. Theses whose review is missing or future-dated are left out here,
    // although research_weekly_review lists them among its stale theses.
    if (state_of(thesis_review_status(read_datetime(find_member(*thesis, "last_reviewed_at")), as_of)) == "stale") {
      ++stale_theses;
    }
  }
  for (const JsonObject* catalyst : currents(snapshot, "catalysts")) {
    ++catalysts;
    if (auto boundary = catalyst_boundary(*catalyst)) {
      const long long days = days_between(today, *boundary);
      // Today and the 30th day both count. Neither status nor verification is checked, so this
      // number can exceed the near_verified_catalysts of the weekly review.
      if (days >= 0 && days <= 30) ++near;
    }
  }
  JsonObject counts;
  counts["sources"] = static_cast<std::int64_t>(sources.size());
  counts["theses"] = theses;
  counts["catalysts"] = catalysts;
  counts["workflow_status"] = std::move(workflow);
  counts["freshness"] = std::move(freshness);
  counts["stale_theses"] = stale_theses;
  counts["near_catalysts"] = near;
  JsonObject inbox;
  inbox["schema_version"] = 1;
  inbox["counts"] = std::move(counts);
  // A single unreviewed source is enough to put reviewing ahead of creating.
  inbox["best_next_action"] = unreviewed ? BEST_ACTION_REVIEW : BEST_ACTION_CREATE;
  inbox["ledger_effect"] = "none";
  inbox["network_effect"] = "none";
  return inbox;
}

// Total is the number of rows before paging, so a client can tell whether more follow. With 25
// rows, limit 10 and offset 20, items holds the last 5 and total is 25. An offset at or past the
// end gives empty items.
Json paginate(const JsonArray& rows, std::size_t limit, std::size_t offset) {
  JsonArray items;
  for (std::size_t i = offset; i < rows.size() && i < offset + limit; ++i) items.push_back(rows[i]);
  JsonObject pagination;
  pagination["limit"] = static_cast<std::int64_t>(limit);
  pagination["offset"] = static_cast<std::int64_t>(offset);
  pagination["total"] = static_cast<std::int64_t>(rows.size());
  JsonObject out;
  out["items"] = std::move(items);
  out["pagination"] = std::move(pagination);
  return out;
}

// Exports only the current records; the history kept in each entry is left out. Sorting makes the
// order independent of how the ledger happens to store its entries.
Json research_export(const Json& snapshot, bool redact_local_references) {
  auto sorted_by = [&](std::string_view collection, std::string_view key) {
    std::vector<const JsonObject*> records = currents(snapshot, collection);
    // The id settles equal keys, which matters for theses, where several can share an
    // asset_identity.
    std::stable_sort(records.begin(), records.end(), [&](const JsonObject* a, const JsonObject* b) {
      const std::string ka = text_or_empty(*a, key), kb = text_or_empty(*b, key);
      return ka != kb ? ka < kb : text_or_empty(*a, "id") < text_or_empty(*b, "id");
    });
    return records;
  };
  JsonArray sources;
  for (const JsonObject* source : sorted_by("sources", "id")) {
    JsonObject copy = *source;
    // The copy is changed, not the ledger. An empty reference is left empty, so the export still
    // shows which sources had one.
    if (redact_local_references && !text_or_empty(copy, "local_reference").empty()) {
      copy["local_reference"] = REDACTED_LOCAL_REFERENCE;
    }
    sources.push_back(std::move(copy));
  }
  auto plain = [&](std::string_view collection, std::string_view key) {
    JsonArray out;
    for (const JsonObject* record : sorted_by(collection, key)) out.push_back(*record);
    return out;
  };
  JsonObject redaction;
  // Records whether redaction was requested, not whether a reference was actually replaced.
  redaction["local_references"] = redact_local_references;
  redaction["financial_ledger_included"] = false;
  JsonObject out;
  out["schema_version"] = 1;
  out["product"] = "quillmarrow";
  out["scope"] = "research_only_no_financial_values_or_holdings";
  out["redaction"] = std::move(redaction);
  out["sources"] = std::move(sources);
  out["theses"] = plain("theses", "asset_identity");
  out["catalysts"] = plain("catalysts", "id");
  out["themes"] = plain("themes", "id");
  return out;
}

// Brings holdings into one form before they are joined with research: ticker trimmed and
// upper-cased, blank account named "default". Entries without a ticker are dropped, and the
// first-seen order is kept.
std::vector<HeldPosition> normalise_held(const std::vector<HeldPosition>& held) {
  std::vector<HeldPosition> out;
  for (const HeldPosition& position : held) {
    HeldPosition clean{norm_asset(position.ticker), trim(position.account_id)};
    if (clean.ticker.empty()) continue;
    if (clean.account_id.empty()) clean.account_id = "default";
    // Duplicates are sought after cleaning. " btc " with no account and "BTC" in "default" become
    // the same position and count once, which keeps the denominators of the coverage and theme
    // views right.
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

// Joins each held position with its newest reviewed source, newest thesis and open catalysts,
// keyed by position identity. The row arrays are built once before the loop and must stay alive
// through it, since the chosen records are pointers into them.
Json position_research_context(const Json& snapshot, const std::vector<HeldPosition>& held, SysTime as_of) {
  const Date today = utc_date(as_of);
  const JsonArray sources = source_rows(snapshot, {}, as_of);
  const JsonArray theses = thesis_rows(snapshot, {}, as_of);
  const JsonArray catalysts = catalyst_rows(snapshot, {}, today);
  JsonObject out;
  for (const HeldPosition& position : normalise_held(held)) {
    const JsonObject* source = nullptr;
    for (const Json& row : sources) {
      const JsonObject& fields = row.get_object();
      // source_rows puts the newest first, so stopping at the first match picks the most recently
      // updated reviewed source.
      if (text_or_empty(fields, "workflow_status") == "reviewed" &&
          contains(texts_of(fields, "linked_assets"), position.ticker)) {
        source = &fields;
        break;
      }
    }
    // Without a reviewed source the position is missing from the result altogether, even if it has
    // a thesis or catalysts.
    if (!source) continue;
    const JsonObject* thesis = nullptr;
    for (const Json& row : theses) {  // the last for the asset: the most recently updated
      if (text_or_empty(row.get_object(), "asset_identity") == position.ticker) thesis = &row.get_object();
    }
    std::int64_t open = 0;
    const JsonObject* upcoming = nullptr;
    for (const Json& row : catalysts) {
      const JsonObject& fields = row.get_object();
      if (!contains(texts_of(fields, "linked_assets"), position.ticker)) continue;
      const std::string state = state_of(fields.at("derived_status"));
      // Open means neither resolved nor dismissed, so a stale catalyst still counts.
      if (state == "resolved" || state == "dismissed") continue;
      ++open;
      // Rows run in boundary order, so the first match is the earliest. The test for an unset
      // pointer keeps later ones from replacing it, while the loop goes on to complete the open
      // count.
      if (!upcoming && state == "upcoming" && text_or_empty(fields, "verification_status") == "verified")
        upcoming = &fields;
    }
    const Json& status = source->at("derived_status");
    const std::string source_state = state_of(status);
    JsonObject source_view;
    source_view["id"] = source->at("id");
    source_view["title"] = source->at("title");
    source_view["what_changed"] = source->at("thesis_delta");
    source_view["risk_delta"] = source->at("risk_delta");
    source_view["evidence_grade"] = source->at("evidence_grade");
    const Json& published = member_or_null(*source, "published_at");
    // The observation date stands in when no publication date is stored, and the field is null
    // when neither exists.
    source_view["source_date"] = published.is_null() ? member_or_null(*source, "observed_at") : published;
    source_view["freshness"] = state_of(status.get_object().at("inputs").get_object().at("freshness"));
    source_view["reviewed_status"] = source->at("workflow_status");
    source_view["status_rule"] = status.get_object().at("rule");
    JsonArray warnings;
    // The source has one state, so this adds at most one warning. With the thesis check below, a
    // position carries two at most.
    for (std::string_view bad : {"stale", "unknown", "conflicting", "unsupported", "future_dated"}) {
      if (source_state == bad) warnings.push_back(Json(replace_placeholder(SOURCE_WARNING, "{state}", source_state)));
    }
    // Stays null when the asset has no thesis, so the key is present in either case.
    Json thesis_view = nullptr;
    if (thesis) {
      const std::string review = state_of(thesis->at("review_status"));
      if (review == "stale" || review == "missing" || review == "future_dated") {
        warnings.push_back(Json(replace_placeholder(THESIS_REVIEW_WARNING, "{state}", review)));
      }
      JsonObject view;
      for (std::string_view key : {"id", "asset_identity", "decision_state", "presented_decision_state",
                                   "one_sentence_thesis", "drivers", "risk_gates", "version", "audit_provenance",
                                   "evidence_rollup", "sufficiency_gate", "invalidation_state", "invalidation_notes",
                                   "review_status"}) {
        // Keys absent from the record are written as null, which gives the view the same shape for
        // old and new records.
        view[key] = member_or_null(*thesis, key);
      }
      if (view["invalidation_state"].is_null()) view["invalidation_state"] = "unknown";
      thesis_view = std::move(view);
    }
    Json upcoming_view = nullptr;
    if (upcoming) {
      JsonObject view;
      for (std::string_view key : {"id", "description", "event_date", "window_start", "window_end",
                                   "verification_status"}) {
        view[key] = member_or_null(*upcoming, key);
      }
      // Holds the full derived status object, not just its state name, which is all that the
      // selection above looked at.
      view["status"] = upcoming->at("derived_status");
      upcoming_view = std::move(view);
    }
    JsonObject links;
    links["source"] = source_link(text_or_empty(*source, "id"));
    // The links are null exactly when the matching view is null, so a client needs to test only
    // one of them.
    links["thesis"] = thesis ? Json(thesis_link(position.ticker)) : Json(nullptr);
    links["catalyst"] = upcoming ? Json(catalyst_link(text_or_empty(*upcoming, "id"))) : Json(nullptr);
    JsonObject effects;
    effects["financial_actions_enabled"] = false;
    effects["scenario_inputs_changed"] = false;
    effects["financial_ledger_changed"] = false;
    JsonObject context;
    context["ticker"] = position.ticker;
    context["account_id"] = position.account_id;
    context["source"] = std::move(source_view);
    context["thesis"] = std::move(thesis_view);
    context["open_catalyst_count"] = open;
    context["open_catalyst_rule"] = OPEN_CATALYST_RULE;
    context["upcoming_verified_catalyst"] = std::move(upcoming_view);
    context["warnings"] = std::move(warnings);
    context["links"] = std::move(links);
    context["effects"] = std::move(effects);
    // normalise_held has already merged duplicates, so a repeated holding does not overwrite an
    // earlier context.
    out[position.identity()] = std::move(context);
  }
  return out;
}

// Lists each asset that has at least one conflicting or unsupported source, next to the other
// sources on that asset. An empty asset argument means no restriction.
Json research_contradictions(const Json& snapshot, std::string_view asset, SysTime as_of) {
  const std::string only = norm_asset(asset);
  const std::vector<const JsonObject*> sources = currents(snapshot, "sources");
  // The set removes repeats across sources and also fixes the alphabetical order of the result.
  std::set<std::string> assets;
  for (const JsonObject* source : sources) {
    for (const auto& linked : texts_of(*source, "linked_assets")) {
      std::string identity = norm_asset(linked);
      if (!identity.empty() && (only.empty() || identity == only)) assets.insert(identity);
    }
  }
  JsonArray rows;
  for (const std::string& identity : assets) {
    std::vector<const JsonObject*> on_asset;
    std::vector<std::string> flagged;
    for (const JsonObject* source : sources) {
      bool links = false;
      // Folding the matches into one flag adds a source once, even if it links the same asset
      // twice. Stored names are normalised here, so " btc" and "BTC" fall under one asset.
      for (const auto& linked : texts_of(*source, "linked_assets")) links = links || norm_asset(linked) == identity;
      if (!links) continue;
      // Added before the corroboration test, because the comparison needs the agreeing sources as
      // well as the flagged ones.
      on_asset.push_back(source);
      const std::string corr = text_or_empty(*source, "corroboration_state");
      if (corr == "conflicting" || corr == "unsupported") flagged.push_back(text_or_empty(*source, "id"));
    }
    if (flagged.empty()) continue;
    std::sort(flagged.begin(), flagged.end());
    // Order goes by title without regard to case, not by flag. Which rows are in question is told
    // by flagged_source_ids.
    std::stable_sort(on_asset.begin(), on_asset.end(), [](const JsonObject* a, const JsonObject* b) {
      const std::string ta = case_fold(text_or_empty(*a, "title")), tb = case_fold(text_or_empty(*b, "title"));
      return ta != tb ? ta < tb : text_or_empty(*a, "id") < text_or_empty(*b, "id");
    });
    JsonArray comparison;
    for (const JsonObject* source : on_asset) {
      JsonObject item;
      for (std::string_view key : {"id", "title", "publisher", "claim", "evidence_grade", "corroboration_state"}) {
        item[key] = member_or_null(*source, key);
      }
      // These are ledger records without a derived_status, so freshness is worked out directly
      // instead of through fresh_state_of_source_row.
      item["freshness"] = state_of(freshness_status(source_reference(*source), as_of));
      item["workflow_status"] = member_or_null(*source, "workflow_status");
      item["link"] = source_link(text_or_empty(*source, "id"));
      comparison.push_back(std::move(item));
    }
    JsonArray flagged_ids;
    for (auto& id : flagged) flagged_ids.push_back(Json(id));
    JsonObject row;
    row["asset_identity"] = identity;
    row["flagged_source_ids"] = std::move(flagged_ids);
    row["comparison_sources"] = std::move(comparison);
    row["rule"] = CONTRADICTION_RULE;
    rows.push_back(std::move(row));
  }
  JsonObject out;
  // The size must be read before the next line moves the rows away.
  out["asset_count"] = static_cast<std::int64_t>(rows.size());
  out["assets"] = std::move(rows);
  out["effects"] = effects_none();
  return out;
}

// Sorts held positions into those with adequate evidence and those needing a flag. Each lands in
// one group, so adequate_count plus review_flag_count equals the denominator: 5 positions with 2
// adequate give 3 flags.
Json evidence_coverage(const Json& snapshot, const std::vector<HeldPosition>& held, SysTime as_of) {
  std::vector<HeldPosition> positions = normalise_held(held);
  std::sort(positions.begin(), positions.end());
  const JsonArray theses = thesis_rows(snapshot, {}, as_of);
  std::int64_t adequate = 0;
  JsonArray flags;
  for (const HeldPosition& position : positions) {
    const JsonObject* thesis = nullptr;
    for (const Json& row : theses) {
      // There is no break on purpose: the last match is the newest thesis, because thesis_rows
      // orders each asset by update time.
      if (text_or_empty(row.get_object(), "asset_identity") == position.ticker) thesis = &row.get_object();
    }
    // The rollup's sufficiency state serves directly as the reason code; no_thesis is the one code
    // added here.
    const std::string reason = thesis ? text_or_empty(thesis->at("evidence_rollup").get_object(), "sufficiency_state")
                                      : std::string("no_thesis");
    if (reason == "adequate") {
      ++adequate;
      continue;
    }
    JsonObject flag;
    flag["ticker"] = position.ticker;
    flag["account_id"] = position.account_id;
    flag["position_identity"] = position.identity();
    flag["reason_code"] = reason;
    flag["thesis_id"] = thesis ? thesis->at("id") : Json(nullptr);
    flag["stored_decision_state"] = thesis ? thesis->at("decision_state") : Json(nullptr);
    flag["presented_decision_state"] = thesis ? thesis->at("presented_decision_state") : Json(nullptr);
    // With no thesis to open, the link leads to the list of theses.
    flag["link"] = thesis ? thesis_link(position.ticker) : std::string("#/research/theses");
    flags.push_back(std::move(flag));
  }
  JsonObject denominator;
  denominator["kind"] = "distinct_held_positions";
  denominator["count"] = static_cast<std::int64_t>(positions.size());
  JsonObject out;
  out["denominator"] = std::move(denominator);
  out["adequate_count"] = adequate;
  out["review_flag_count"] = static_cast<std::int64_t>(flags.size());
  out["review_flags"] = std::move(flags);
  // Written out by hand from no_thesis and the failing states of thesis_evidence_rollup. A state
  // added there has to be added here too, or flags would carry an unlisted code.
  out["reason_codes"] = JsonArray{"no_thesis", "insufficient", "conflicted", "weak_evidence", "stale_evidence"};
  out["join_rule"] = COVERAGE_JOIN_RULE;
  out["effect"] = "review_flag_only";
  return out;
}

// Suggests moving theses to "monitor" when their evidence, catalysts, review or due date give
// cause. The result is only a list; no record is changed, and a thesis without reasons yields
// nothing.
JsonArray invalidation_proposals(const Json& snapshot, SysTime as_of) {
  const Date today = utc_date(as_of);
  JsonArray out;
  for (const Json& row : thesis_rows(snapshot, {}, as_of)) {
    const JsonObject& thesis = row.get_object();
    const std::string state = text_or_empty(thesis, "invalidation_state");
    // A monitored thesis is already where the proposal would put it, and a triggered one would be
    // moved back a step, so both are skipped.
    if (state == "monitor" || state == "triggered") continue;
    JsonArray reasons;
    if (text_or_empty(thesis.at("evidence_rollup").get_object(), "sufficiency_state") == "conflicted") {
      reasons.push_back(Json("evidence_conflicted"));
    }
    bool unresolved = false;
    // One troubled catalyst settles the matter, so the search stops there and the reason is added
    // once, however many links have problems.
    for (const auto& id : texts_of(thesis, "linked_catalyst_ids")) {
      const JsonObject* catalyst = current_by_id(snapshot, "catalysts", id);
      // A link to a catalyst that cannot be found counts as unresolved instead of being ignored.
      if (!catalyst) {
        unresolved = true;
        break;
      }
      const std::string verification = text_or_empty(*catalyst, "verification_status");
      if (state_of(catalyst_derived_status(*catalyst, today)) == "stale" || verification == "conflicting" ||
          verification == "unsupported") {
        unresolved = true;
        break;
      }
    }
    if (unresolved) reasons.push_back(Json("linked_catalyst_unresolved"));
    const std::string review = state_of(thesis.at("review_status"));
    if (review == "stale" || review == "missing") reasons.push_back(Json("review_overdue"));
    // The comparison is strict, so evidence due today is not overdue yet. A thesis without a due
    // date gives no reason here.
    if (auto due = read_date(find_member(thesis, "next_evidence_due_at")); due && sys_days(*due) < sys_days(today)) {
      reasons.push_back(Json("next_evidence_overdue"));
    }
    if (reasons.empty()) continue;
    JsonObject proposal;
    const std::string asset = text_or_empty(thesis, "asset_identity");
    // Built from thesis id and version, so repeated runs give the same proposal id until the
    // thesis changes version. Thesis t1 at version 3 gives "invalidation-proposal:t1:3".
    proposal["id"] = "invalidation-proposal:" + text_or_empty(thesis, "id") + ":" + value_text(thesis.at("version"));
    proposal["thesis_id"] = thesis.at("id");
    proposal["asset_identity"] = asset;
    proposal["current_invalidation_state"] = state;
    proposal["proposed_state"] = "monitor";
    proposal["reason_codes"] = std::move(reasons);
    proposal["operator_confirmation_required"] = true;
    proposal["applied"] = false;
    proposal["link"] = thesis_link(asset);
    proposal["rule"] = PROPOSAL_RULE;
    out.push_back(std::move(proposal));
  }
  return out;
}

// Gathers each section in full from the row builders and shortens it only at the end, so the
// builders' sort order decides which items stay. One thesis can appear in several sections,
// because its three checks are independent.
Json research_weekly_review(const Json& snapshot, SysTime as_of, int limit_per_section) {
  // Clamping before the cast matters: a negative int cast directly would become a huge size. A
  // request for 0 or -5 gives 1, and 200 gives 50.
  const std::size_t limit = static_cast<std::size_t>(std::clamp(limit_per_section, 1, 50));
  const Date today = utc_date(as_of);
  JsonArray unreviewed, stale, flags, near, unresolved, overdue;
  for (const Json& row : source_rows(snapshot, {}, as_of)) {
    const JsonObject& source = row.get_object();
    if (text_or_empty(source, "workflow_status") != "unreviewed") continue;
    JsonObject item;
    for (std::string_view key : {"id", "title", "workflow_status", "linked_assets", "next_action"}) {
      item[key] = member_or_null(source, key);
    }
    item["freshness"] = fresh_state_of_source_row(source);
    item["link"] = source_link(text_or_empty(source, "id"));
    unreviewed.push_back(std::move(item));
  }
  for (const Json& row : thesis_rows(snapshot, {}, as_of)) {
    const JsonObject& thesis = row.get_object();
    const std::string id = text_or_empty(thesis, "id"), asset = text_or_empty(thesis, "asset_identity");
    const std::string review = state_of(thesis.at("review_status"));
    // Broader than the review check in invalidation_proposals: a review dated in the future is
    // listed here but is no reason for a proposal.
    if (review == "stale" || review == "missing" || review == "future_dated") {
      JsonObject item;
      item["id"] = id;
      item["asset_identity"] = asset;
      item["review_status"] = thesis.at("review_status");
      item["link"] = thesis_link(asset);
      stale.push_back(std::move(item));
    }
    const std::string invalidation = text_or_empty(thesis, "invalidation_state");
    // Takes the state stored on the thesis. Proposed changes stay apart, in
    // invalidation_proposals.
    if (invalidation == "monitor" || invalidation == "triggered") {
      JsonObject item;
      item["id"] = id;
      item["asset_identity"] = asset;
      item["state"] = invalidation;
      item["notes"] = member_or_null(thesis, "invalidation_notes");
      item["link"] = thesis_link(asset);
      flags.push_back(std::move(item));
    }
    if (auto due = read_date(find_member(thesis, "next_evidence_due_at")); due && sys_days(*due) < sys_days(today)) {
      JsonObject item;
      item["id"] = id;
      item["asset_identity"] = asset;
      item["due_at"] = iso_date(*due);
      item["next_evidence"] = member_or_null(thesis, "next_evidence");
      item["link"] = thesis_link(asset);
      overdue.push_back(std::move(item));
    }
  }
  for (const Json& row : catalyst_rows(snapshot, {}, today)) {
    const JsonObject& catalyst = row.get_object();
    const std::string state = state_of(catalyst.at("derived_status"));
    const auto boundary = catalyst_boundary(catalyst);
    const std::string id = text_or_empty(catalyst, "id");
    // Requires an upcoming state as well as verification, so a resolved or dismissed catalyst is
    // left out even when its date is close.
    if (boundary && state == "upcoming" && text_or_empty(catalyst, "verification_status") == "verified") {
      const long long days = days_between(today, *boundary);
      // A catalyst due today (0) and one due in 30 days are both near; one in 31 days is not.
      if (days >= 0 && days <= 30) {
        JsonObject item;
        item["id"] = id;
        item["description"] = member_or_null(catalyst, "description");
        item["boundary"] = iso_date(*boundary);
        item["verification_status"] = "verified";
        item["linked_assets"] = member_or_null(catalyst, "linked_assets");
        item["link"] = catalyst_link(id);
        near.push_back(std::move(item));
      }
    }
    // A catalyst has one state, so it cannot be in this section and among the near ones as well.
    if (state == "stale") {
      JsonObject item;
      item["id"] = id;
      item["description"] = member_or_null(catalyst, "description");
      item["status"] = state;
      item["link"] = catalyst_link(id);
      unresolved.push_back(std::move(item));
    }
  }
  // The empty asset asks for contradictions on all assets.
  const Json contradictions = research_contradictions(snapshot, "", as_of);
  JsonObject review;
  // What lies beyond the limit is dropped without a count, so a section exactly as long as the
  // limit may be incomplete.
  review["new_or_unreviewed_sources"] = cut(unreviewed, limit);
  review["stale_theses"] = cut(stale, limit);
  review["invalidation_flags"] = cut(flags, limit);
  review["near_verified_catalysts"] = cut(near, limit);
  review["unresolved_catalyst_outcomes"] = cut(unresolved, limit);
  review["overdue_next_evidence"] = cut(overdue, limit);
  review["contradictions"] = cut(contradictions.get_object().at("assets").get_array(), limit);
  review["invalidation_proposals"] = cut(invalidation_proposals(snapshot, as_of), limit);
  JsonObject rules;
  // Reports the limit after clamping, which can differ from the one requested.
  rules["limit_per_section"] = static_cast<std::int64_t>(limit);
  // Repeats the 30 used in the catalyst loop. Nothing ties these rule entries to the checks they
  // describe, so a changed threshold has to be changed here as well.
  rules["near_catalyst_days"] = 30;
  rules["source_inclusion"] = "explicit workflow_status unreviewed";
  rules["thesis_stale_rule"] = "missing/future or more than 45 days since review";
  rules["invalidation_rule"] = "explicit user-authored monitor or triggered state only";
  rules["overdue_rule"] = "next_evidence_due_at before review date";
  rules["contradiction_rule"] = "explicit conflicting or unsupported sources shown beside every source on the same asset";
  rules["proposal_rule"] = "monitor-only inert proposals; operator confirmation required; clear and triggered are never proposed";
  JsonObject effects = effects_none();
  effects["decisions_changed"] = false;
  effects["market_data_changed"] = false;
  review["rules"] = std::move(rules);
  review["effects"] = std::move(effects);
  return review;
}

// Shows which held positions each theme touches through reviewed sources. A position counts under
// each matching theme, so shares can exceed 1 in total: with two positions, both in one theme and
// one also in another, the shares are 1.000000 and 0.500000.
Json theme_exposure_context(const Json& snapshot, const std::vector<HeldPosition>& held) {
  std::set<std::string> identities;
  for (const HeldPosition& position : normalise_held(held)) identities.insert(position.identity());
  std::vector<const JsonObject*> themes = currents(snapshot, "themes");
  std::stable_sort(themes.begin(), themes.end(), [](const JsonObject* a, const JsonObject* b) {
    const std::string na = case_fold(text_or_empty(*a, "name")), nb = case_fold(text_or_empty(*b, "name"));
    return na != nb ? na < nb : text_or_empty(*a, "id") < text_or_empty(*b, "id");
  });
  const std::vector<const JsonObject*> sources = currents(snapshot, "sources");
  std::set<std::string> classified;
  JsonArray rows;
  for (const JsonObject* theme : themes) {
    // Name and aliases share one folded set, so a source tagged with an alias in another case
    // still belongs to the theme.
    std::set<std::string> names{case_fold(text_or_empty(*theme, "name"))};
    for (const auto& alias : texts_of(*theme, "aliases")) names.insert(case_fold(alias));
    std::set<std::string> tickers;
    for (const JsonObject* source : sources) {
      // A source not yet reviewed cannot classify a holding, so a position known only from such
      // sources ends up unclassified.
      if (text_or_empty(*source, "workflow_status") != "reviewed") continue;
      bool linked = false;
      for (const auto& t : texts_of(*source, "linked_themes")) linked = linked || names.contains(case_fold(t));
      if (!linked) continue;
      for (const auto& asset : texts_of(*source, "linked_assets")) tickers.insert(asset);
    }
    JsonArray held_here;
    for (const std::string& identity : identities) {
      // The text before '@' is the ticker, so "BTC@default" is looked up as "BTC" and the ticker's
      // holdings in other accounts match too.
      if (tickers.contains(identity.substr(0, identity.find('@')))) {
        held_here.push_back(Json(identity));
        classified.insert(identity);
      }
    }
    // Besides hiding empty themes, this guards the division below: a non-empty held_here means
    // identities is not empty either.
    if (held_here.empty()) continue;
    const Decimal share = Decimal(static_cast<long long>(held_here.size())) /
                          Decimal(static_cast<long long>(identities.size()));
    JsonObject row;
    row["theme_id"] = theme->at("id");
    row["name"] = theme->at("name");
    // Read before held_here is moved away on the next line.
    row["held_position_count"] = static_cast<std::int64_t>(held_here.size());
    row["held_position_identities"] = std::move(held_here);
    // Six decimals as text, so one position out of three gives "0.333333".
    row["share_of_distinct_held_positions"] = fixed_text(share, 6, Rounding::half_even);
    rows.push_back(std::move(row));
  }
  JsonArray unclassified;
  // Going through the identity set lists each leftover position once and in sorted order.
  for (const std::string& identity : identities) {
    if (!classified.contains(identity)) unclassified.push_back(Json(identity));
  }
  JsonObject denominator;
  denominator["kind"] = "distinct_held_positions";
  denominator["count"] = static_cast<std::int64_t>(identities.size());
  JsonObject out;
  out["denominator"] = std::move(denominator);
  out["themes"] = std::move(rows);
  out["unclassified_held_positions"] = std::move(unclassified);
  out["overlapping_themes_are_additive"] = false;
  out["rule"] = THEME_EXPOSURE_RULE;
  out["effect"] = "review_flag_only";
  return out;
}

// Derives the held positions from the wheel_positions rows, one for each pair of ticker and
// account. A missing or malformed list gives an empty result. The exclude entries are compared
// with the normalised ticker, so they must be trimmed and upper-case.
std::vector<HeldPosition> held_position_identities(const Json& control_room, const std::vector<std::string>& exclude) {
  // The set merges lots of the same ticker and account and returns the positions sorted.
  std::set<HeldPosition> held;
  const Json* rows = control_room.is_object() ? find_member(control_room.get_object(), "wheel_positions") : nullptr;
  if (rows && rows->is_array()) {
    for (const Json& row : rows->get_array()) {
      if (!row.is_object()) continue;
      const JsonObject& fields = row.get_object();
      const std::string ticker = norm_asset(text_or_empty(fields, "ticker"));
      if (ticker.empty() || contains(exclude, ticker)) continue;
      // Uses the same "default" name as normalise_held, so positions from either function can be
      // matched.
      auto account_of = [](const JsonObject& item) {
        std::string account = trim(text_or_empty(item, "account_id"));
        return account.empty() ? std::string("default") : account;
      };
      bool any = false;
      for (std::string_view list : {"lots", "share_lots", "open_options"}) {
        if (const Json* items = find_member(fields, list); items && items->is_array()) {
          for (const Json& item : items->get_array()) {
            if (!item.is_object()) continue;
            // The account comes from the item alone. A lot without one goes to "default", even if
            // the row around it names an account. Two lots in accounts a and b plus an option in a
            // give two positions.
            held.insert({ticker, account_of(item.get_object())});
            any = true;
          }
        }
      }
      // The row's own account is used only when none of the three lists held an object, so a
      // ticker without itemised holdings is still reported.
      if (!any) held.insert({ticker, account_of(fields)});
    }
  }
  return {held.begin(), held.end()};
}

// Returns the ledger snapshot with an optional notice for the reader. The store is constructed
// outside the try block, so an exception from its constructor reaches the caller.
std::pair<Json, std::optional<std::string>> derived_research_snapshot(const std::filesystem::path& product_directory,
                                                                    const platform::Env& env) {
  ResearchLedgerStore store(product_directory, env);
  try {
    Json snapshot = store.snapshot();
    return {std::move(snapshot), store.quarantine_notice()};
  } catch (const ResearchLedgerError& error) {
    // A ledger error becomes a default ledger plus the error text, so views can still be built and
    // the cause shown. Exceptions of unrelated types are not caught.
    return {default_research_ledger(), std::string(error.what())};
  }
}

}  // namespace marrowkit::research
