// The confirmation of a reviewed Ticker Intelligence draft into research
// records (ResearchLedgerStore::confirm_intelligence_draft): everything is
// built and validated in memory under the ledger lock, then the document
// is written once.

#include <set>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/research/brief_draft.h"
#include "marrowkit/research/ledger_parts.h"
#include "marrowkit/research/messages.h"
#include "marrowkit/research/store.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::research {

namespace {

using namespace detail;

// Goes into the audit events and the mutation receipt and is also what replay is given, so all
// three have to use this one spelling.
constexpr std::string_view ACTION = "confirm_ticker_intelligence";

JsonArray as_array(const std::vector<std::string>& texts) {
  JsonArray out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// The first `limit` characters of `text`.
std::string cut(const std::string& text, std::size_t limit) {
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx) and cuts just before the
  // first character past the limit, so a multi-byte character is kept whole or dropped whole. With
  // "aéb" and a limit of 2 the loop stops at byte 3 and returns the 3 bytes of "aé".
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// Joins before cutting, so the limit covers the separators too and the last text may end midway.
// "a" and "b" give "a; b"; an empty list gives "".
std::string joined(const std::vector<std::string>& texts, std::size_t limit) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
  return cut(out, limit);
}

// Maps one evidence item of a validated draft to the fields of a source record. The thesis text
// and the joined risks and watch items come from the whole draft, so the sources of one brief
// share them; title, excerpt, times and URL are the item's own.
JsonObject source_payload(const JsonObject& evidence, const JsonObject& draft) {
  const std::string type = text_or_empty(evidence, "source_type");
  const std::string state = text_or_empty(evidence, "verification_state");
  const Json url = text_or_null(evidence, "canonical_url");
  const std::string excerpt = text_or_empty(evidence, "excerpt");
  JsonObject source;
  source["title"] = evidence.at("title");
  source["publisher"] = evidence.at("publisher");
  // Four evidence types keep their name; the other five, such as public_web or market_data, become
  // manual_note.
  source["source_type"] = (type == "primary_filing" || type == "reputable_news" || type == "company_release" ||
                           type == "earnings_transcript")
                              ? type
                              : std::string("manual_note");
  source["url"] = url;
  // Exactly one of url and local_reference is non-null: an item without a URL is known by the
  // prefix plus its evidence id.
  source["local_reference"] =
      url.is_null() ? Json(std::string(BRIEF_LOCAL_REFERENCE_PREFIX) + text_or_empty(evidence, "evidence_id"))
                    : Json(nullptr);
  source["published_at"] = text_or_null(evidence, "publication_time");
  source["observed_at"] = text_or_null(evidence, "retrieval_time");
  // Only verified evidence is graded strong. single_source and conflicting keep their name in the
  // corroboration state but are graded unverified, and the state missing ends up unverified in
  // both fields.
  source["evidence_grade"] = state == "verified" ? "strong" : "unverified";
  source["corroboration_state"] = state == "verified"        ? "corroborated"
                                  : state == "single_source" ? "single_source"
                                  : state == "conflicting"   ? "conflicting"
                                                             : "unverified";
  source["linked_assets"] = JsonArray{draft.at("ticker")};
  source["linked_themes"] = JsonArray{};
  source["claim"] = excerpt;
  source["thesis_delta"] = text_or_empty(object_or_empty(draft, "one_sentence_thesis"), "text");
  source["risk_delta"] = joined(texts_in_maps_of(draft, "material_risks", "text"), 4000);
  source["next_action"] = joined(texts_in_maps_of(draft, "what_to_watch", "text"), 2000);
  source["workflow_status"] = "unreviewed";
  // Evidence without a URL hashes its local reference in the URL's place.
  const std::string hashed = url.is_null() ? std::string(source["local_reference"].get_string())
                                           : std::string(url.get_string());
  source["source_hash"] = "sha256:" + sha256_hex(hashed + "|" + excerpt);
  return source;
}

using SourceMap = std::vector<std::pair<std::string, std::string>>;  // evidence id → source id, draft order

// The source ids of the evidence ids that map, in their order, each once.
JsonArray mapped_ids(const SourceMap& map, const std::vector<std::string>& evidence_ids) {
  // Ids without a source are left out, and the set drops repeats. With a mapped to s1 and b to s2,
  // the ids b, a, b, x give s2, s1.
  JsonArray out;
  std::set<std::string> seen;
  for (const auto& evidence_id : evidence_ids) {
    for (const auto& [from, to] : map) {
      if (from == evidence_id && seen.insert(to).second) out.emplace_back(to);
    }
  }
  return out;
}

std::vector<std::string> cited(const JsonObject& claim) {
  std::vector<std::string> out;
  for (const Json& id : find_list_or_empty(claim, "evidence_ids")) {
    if (id.is_string()) out.emplace_back(id.get_string());
  }
  return out;
}

// Needs the map already filled from the sources, since the links are source ids and not the
// draft's evidence ids. A catalyst without a description object still gets a payload, with empty
// text and no links. event_date must be present; the caller skips catalysts without one.
JsonObject catalyst_payload(const JsonObject& catalyst, const JsonObject& draft, const SourceMap& map) {
  const JsonObject* description = object_or_nothing(catalyst, "description");
  const std::string text = description ? text_or_empty(*description, "text") : std::string();
  const JsonArray linked = description ? mapped_ids(map, cited(*description)) : JsonArray{};
  const bool completed = text_or_empty(catalyst, "status") == "completed";
  JsonObject out;
  out["linked_assets"] = JsonArray{draft.at("ticker")};
  out["linked_themes"] = JsonArray{};
  out["event_date"] = catalyst.at("event_date");
  out["window_start"] = nullptr;
  out["window_end"] = nullptr;
  out["catalyst_type"] = "other";
  out["linked_source_ids"] = linked;
  // Verified takes both an evidence attribution and at least one citation that mapped to a source;
  // an interpretation with citations stays unverified.
  out["verification_status"] =
      description && text_or_empty(*description, "attribution") == "evidence" && !linked.empty() ? "verified"
                                                                                                 : "unverified";
  out["description"] = text;
  out["watch_for"] = text;
  out["implication"] = text_or_empty(object_or_empty(draft, "one_sentence_thesis"), "text");
  // completed is the one draft status that turns into resolved, with a fixed evidence text beside
  // it; expected, confirmed and uncertain become upcoming.
  out["status"] = completed ? "resolved" : "upcoming";
  out["resolution_evidence"] = completed ? JsonArray{Json(BRIEF_RESOLUTION_EVIDENCE)} : JsonArray{};
  return out;
}

// Builds one scenario of the thesis. The evidence lists the summary's citations first and then
// those of the conditions in order, with repeats removed by mapped_ids. The conditions' texts
// become the trigger, and the risk is the same draft-wide text in all three cases.
JsonObject case_of(const JsonObject& draft, std::string_view key, const SourceMap& map) {
  const JsonObject& scenario = draft.at(key).get_object();
  const JsonObject& summary = scenario.at("summary").get_object();
  std::vector<std::string> ids = cited(summary);
  std::vector<std::string> conditions;
  for (const Json& condition : find_list_or_empty(scenario, "conditions")) {
    const JsonObject& claim = condition.get_object();
    conditions.push_back(text_or_empty(claim, "text"));
    for (auto& id : cited(claim)) ids.push_back(std::move(id));
  }
  JsonObject out;
  out["summary"] = text_or_empty(summary, "text");
  out["evidence"] = mapped_ids(map, ids);
  out["trigger"] = joined(conditions, 1000);
  out["risk"] = joined(texts_in_maps_of(draft, "material_risks", "text"), 1000);
  return out;
}

// Every thesis field the draft decides. A new thesis and the next version
// of a stored one take all of them alike: the stored version's links,
// states, review time and lists are replaced, not merged.
JsonObject draft_thesis_fields(const JsonObject& draft, const SourceMap& map, const JsonArray& source_ids,
                               const JsonArray& catalyst_ids) {
  JsonObject out;
  out["asset_identity"] = draft.at("ticker");
  const std::string role = text_or_empty(object_or_empty(draft, "portfolio_role"), "text");
  out["portfolio_role"] = role.empty() ? std::string(BRIEF_DEFAULT_ROLE) : role;
  out["current_state"] = "watchlist";
  // One listed uncertain or missing fact is enough to make the decision state needs_more_data.
  out["decision_state"] = find_list_or_empty(draft, "uncertain_or_missing_facts").empty() ? "watchlist" : "needs_more_data";
  out["one_sentence_thesis"] = text_or_empty(object_or_empty(draft, "one_sentence_thesis"), "text");
  out["time_horizon"] = text_or_empty(object_or_empty(draft, "time_horizon"), "text");
  out["drivers"] = as_array(texts_in_maps_of(draft, "key_drivers", "text"));
  out["assumptions"] = as_array(texts_in_maps_of(draft, "assumptions", "text"));
  for (std::string_view key : {"bull_case", "base_case", "bear_case"}) out[key] = case_of(draft, key, map);
  out["risk_gates"] = as_array(texts_in_maps_of(draft, "material_risks", "text"));
  out["invalidation_events"] = as_array(texts_in_maps_of(draft, "invalidation_events", "text"));
  out["invalidation_state"] = "monitor";
  out["invalidation_notes"] = JsonArray{};
  out["correlated_exposures"] = JsonArray{};
  out["next_evidence"] = as_array(texts_in_maps_of(draft, "what_to_watch", "text"));
  out["next_evidence_due_at"] = nullptr;
  out["linked_source_ids"] = source_ids;
  out["linked_catalyst_ids"] = catalyst_ids;
  out["last_reviewed_at"] = nullptr;
  return out;
}

}  // namespace

Json ResearchLedgerStore::confirm_intelligence_draft(const Json& draft_value, std::string_view mutation_id,
                                                     std::optional<SysTime> now) {
  const std::string key = normalise_mutation_id(mutation_id);
  // Validated before the lock is taken, so a refused draft does not hold up the ledger. The ticker
  // below is read from the validated form, which is the form later compared with stored theses.
  const Json rendered = validate_brief_draft(draft_value);
  const JsonObject& draft = rendered.get_object();
  const std::string ticker = text_or_empty(draft, "ticker");

  // Held until the return, across read, build and write; otherwise a change another writer made
  // between the read and the write would be lost.
  auto lock = file_lock(ledger_path_, env_);
  Json document = read_document();
  JsonObject& root = document.as_object();
  // A repeat of a stored mutation gets its first result back and writes nothing. This comes before
  // the quarantine refusal, so a repeat can still be answered where a new write would be refused.
  if (auto stored = replay(root, key, ACTION, std::nullopt)) return *stored;
  refuse_write_over_quarantine();
  const SysTime when = now.value_or(env_.clock->now());
  JsonObject given;
  given["actor"] = "operator";
  given["origin"] = "api";
  const Json provenance = provenance_for(given, "operator", "api", key);

  std::vector<Json> sources, catalysts;
  SourceMap map;
  JsonArray source_ids, catalyst_ids;
  // Sources come first because the catalysts and the thesis link to the ids of their records. The
  // records wait in local vectors until the whole set is built, so a throw here leaves root
  // unchanged as well.
  for (const Json& evidence : find_list_or_empty(draft, "sources")) {
    Json record = create_record(RecordKind::source, source_payload(evidence.get_object(), draft), provenance, when);
    const Json& id = record.get_object().at("id");
    map.emplace_back(text_or_empty(evidence.get_object(), "evidence_id"), std::string(id.get_string()));
    source_ids.push_back(id);
    sources.push_back(std::move(record));
  }
  for (const Json& catalyst : find_list_or_empty(draft, "catalysts")) {
    const JsonObject& fields = catalyst.get_object();
    const Json* day = find_member(fields, "event_date");
    // A catalyst without a date gets no record, so catalyst_ids may be shorter than the draft's
    // list; the catalyst still stands in the draft stored with the brief.
    if (!day || day->is_null()) continue;
    Json record = create_record(RecordKind::catalyst, catalyst_payload(fields, draft, map), provenance, when);
    catalyst_ids.push_back(record.get_object().at("id"));
    catalysts.push_back(std::move(record));
  }

  const JsonObject fields = draft_thesis_fields(draft, map, source_ids, catalyst_ids);
  std::string thesis_id;
  // The first stored thesis whose current version has the draft's ticker takes the new version;
  // thesis_id stays empty when there is none.
  for (const auto& member : root.at("theses").get_object()) {
    if (text_or_empty(member.value().get_object().at("current").get_object(), "asset_identity") == ticker) {
      thesis_id = std::string(member.key());
      break;
    }
  }
  Json thesis;
  if (thesis_id.empty()) {
    thesis = create_record(RecordKind::thesis, fields, provenance, when);
    thesis_id = std::string(thesis.get_object().at("id").get_string());
  } else {
    // current refers into root, so next_version has to run before the store steps below change the
    // collection.
    const JsonObject& current = root.at("theses").get_object().at(thesis_id).get_object().at("current").get_object();
    thesis = next_version(RecordKind::thesis, current, fields, when, provenance);
  }

  // Everything is valid: store it.
  JsonArray audit_ids;
  // Numbers the audit ids by position under the mutation key: two sources, the thesis and one
  // catalyst get the suffixes 0, 1, 2 and 3.
  auto add_audit = [&](RecordKind kind, const Json& record) {
    const std::string id = "audit:" + key + ":" + std::to_string(audit_ids.size());
    root["audit"].as_array().push_back(audit_event(id, key, ACTION, kind, record));
    audit_ids.emplace_back(id);
  };
  // Assigns a whole entry with an empty history, so it fits new ids only; used on a stored thesis
  // it would wipe that thesis's history.
  auto add_new = [&](RecordKind kind, const Json& record) {
    JsonObject entry;
    entry["current"] = record;
    entry["history"] = JsonArray{};
    root[collection_name(kind)].as_object()[record.get_object().at("id").get_string()] = std::move(entry);
  };
  for (const Json& source : sources) add_new(RecordKind::source, source);
  for (const Json& catalyst : catalysts) add_new(RecordKind::catalyst, catalyst);
  // A thesis created above is not in the collection yet, so finding its id here means this is the
  // next version of a stored one.
  if (root.at("theses").get_object().contains(thesis_id)) {
    replace_entry(root, RecordKind::thesis, thesis_id, thesis);
  } else {
    add_new(RecordKind::thesis, thesis);
  }
  for (const Json& source : sources) add_audit(RecordKind::source, source);
  add_audit(RecordKind::thesis, thesis);
  for (const Json& catalyst : catalysts) add_audit(RecordKind::catalyst, catalyst);

  const std::string brief_id = new_uuid();
  JsonObject brief;
  brief["id"] = brief_id;
  brief["version"] = 1;
  brief["confirmed_at"] = iso_utc(when);
  brief["draft"] = rendered;
  brief["source_ids"] = source_ids;
  brief["thesis_id"] = thesis_id;
  brief["catalyst_ids"] = catalyst_ids;
  brief["field_origins"] = draft.at("field_origins");
  JsonObject entry;
  entry["current"] = std::move(brief);
  entry["history"] = JsonArray{};
  root["intelligence_briefs"].as_object()[brief_id] = std::move(entry);

  JsonObject result;
  result["brief_id"] = brief_id;
  result["source_ids"] = source_ids;
  result["thesis_id"] = thesis_id;
  result["catalyst_ids"] = catalyst_ids;
  result["audit_ids"] = audit_ids;
  JsonObject receipt;
  receipt["action"] = ACTION;
  receipt["record_id"] = brief_id;
  receipt["result"] = result;
  receipt["audit_ids"] = audit_ids;
  // Filed under the normalised mutation id, the key replay is given above. It goes out in the same
  // write as the records, so neither is stored without the other.
  root["mutations"].as_object()[key] = std::move(receipt);
  atomic_write_json(ledger_path_, document, env_);
  return result;
}

}  // namespace marrowkit::research
