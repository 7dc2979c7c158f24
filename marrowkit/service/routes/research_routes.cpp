// The research routes: the research ledger's records, their read-only views
// and the export under /api/research. No feature switch; nothing here reads
// or writes a financial ledger. Every write names its change with a required
// Idempotency-Key; every read takes a fresh snapshot of the whole ledger
// through a store built for the request.
//
// Refusals are the research errors' own (records.h, store.h, importer.h),
// answered by their kinds: a record or change set the record rules refuse
// is invalid input with one message per field; a store failure (not found,
// version conflict, duplicate, a damaged ledger) a conflict under `version`
// or `record`; an unknown record here is not found; an importer refusal a
// conflict (a missing resolution, a file changed since its preview) or
// invalid input, under `resolutions` or `source`.
//
// An import preview keeps the selected file's bytes only at their
// content-addressed upload path, and only once the file passed every check
// that needs no rows: a refused file leaves nothing behind.

#include <algorithm>
#include <filesystem>
#include <limits>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/unicode.h"
#include "marrowkit/research/importer.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/store.h"
#include "marrowkit/research/views.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/directories.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::service {

namespace {

using research::RecordKind;

// The thesis routes have their own text because they are addressed by asset, while the other
// detail routes are addressed by record id.
constexpr std::string_view RECORD_NOT_FOUND_DETAIL = "Research record was not found.";
constexpr std::string_view THESIS_NOT_FOUND_DETAIL = "Research thesis was not found.";
// These three go through refuse_field in the import preview, each tied to the one body field it
// speaks about.
constexpr std::string_view SIZE_MISMATCH_MESSAGE = "Selected-file size does not match the supplied bytes.";
constexpr std::string_view NAME_WITH_PATH_MESSAGE = "Use the selected file name without a filesystem path.";
constexpr std::string_view MODIFIED_TIME_MESSAGE = "Use the selected file's modification time in milliseconds.";

// Each call builds a new store over the product folder of the request's environment. A handler
// that calls this twice has two stores and shares nothing between them in memory.
research::ResearchLedgerStore research_store(const RequestContext& request) {
  return research::ResearchLedgerStore(product_dir(request.env()), request.env());
}

// The filters are plain strings, so a parameter that was not sent is passed on as empty text
// rather than as a separate "not set" value.
std::string query_text(const RequestContext& request, std::string_view name) {
  return text_or_empty(request.params(), name);
}

// The lookup gives a null pointer when the parameter is absent, and read_date receives it as it
// is. The optional result keeps "no date" apart from a real one.
std::optional<Date> query_date(const RequestContext& request, std::string_view name) {
  return research::read_date(find_member(request.params(), name));
}

// Both values are read without a fallback, so a route that lists rows must declare its query
// through paged(), which supplies the defaults. The lower bounds set there matter too: a negative
// number cast to size_t would become a huge one.
Json page_of(const JsonArray& rows, const RequestContext& request) {
  const auto limit = static_cast<std::size_t>(request.params().at("limit").as_int64());
  const auto offset = static_cast<std::size_t>(request.params().at("offset").as_int64());
  return research::paginate(rows, limit, offset);
}

// Takes the full list, already filtered and sorted, and cuts the page last. Cutting earlier would
// make the pagination data describe the page instead of the whole result.
Answer list_answer(std::string_view key, const JsonArray& rows, const RequestContext& request) {
  Json page = page_of(rows, request);
  JsonObject answer;
  answer[key] = page.at("items");
  answer["pagination"] = page.at("pagination");
  return Answer::json(answer);
}

// Appends the two paging fields to the route's own, so the lists share one set of limits. A
// request that sends neither gets limit 20 and offset 0; a limit of 0 or 101 is outside the
// bounds.
std::vector<Field> paged(std::vector<Field> fields) {
  fields.push_back(integer("limit").between(Decimal(1), Decimal(100)).def(std::int64_t{20}));
  fields.push_back(integer("offset").between(Decimal(0), Decimal(100'000)).def(std::int64_t{0}));
  return fields;
}

// The choices are copied from the research module's own lists, so a word added there is accepted
// by the filter with no change here. The field is optional, which leaves the filter out when it is
// not sent.
Field vocabulary(std::string name, const std::vector<std::string_view>& values) {
  Field f = choice(std::move(name), {});
  for (auto v : values) f.choices.emplace_back(v);
  return f.opt();
}

// One entry of a collection, or 404.
JsonObject research_entry(const Json& snapshot, RecordKind kind, const std::string& id) {
  // The entry is found as a pointer into the snapshot but returned as a copy. Callers pass the
  // snapshot of a temporary reading that ends with their statement, so a returned pointer or
  // reference could be left dangling.
  const JsonObject* entry = research::ledger_entry(snapshot, kind, id);
  if (!entry) throw HttpError(ErrorKind::not_found, Json(RECORD_NOT_FOUND_DETAIL));
  return *entry;
}

// The thesis of an asset (the most recently updated), or 404.
JsonObject thesis_entry(const Json& snapshot, const std::string& asset) {
  // Two lookups are needed: the first finds the asset's current thesis, and the second uses its id
  // to fetch the ledger entry, which also carries the history. A miss in either gives the same
  // 404.
  const Json* current = research::thesis_for_asset(snapshot, asset);
  if (!current) throw HttpError(ErrorKind::not_found, Json(THESIS_NOT_FOUND_DETAIL));
  const JsonObject* entry =
      research::ledger_entry(snapshot, RecordKind::thesis, text_or_empty(current->get_object(), "id"));
  if (!entry) throw HttpError(ErrorKind::not_found, Json(THESIS_NOT_FOUND_DETAIL));
  return *entry;
}

// A null result means that no row has the id; detail_answer_of takes that as its cue to fall back
// on the stored record. Rows must carry a string id.
Json row_with_id(const JsonArray& rows, std::string_view id) {
  for (const Json& row : rows) {
    if (row.at("id").as_string() == id) return row;
  }
  return nullptr;
}

// The view's row is preferred because it is worked out for the time of the request, while the
// entry holds the record as stored. With a null row the entry's current record is sent instead.
// The history comes from the entry in both cases.
Answer detail_answer_of(std::string_view key, Json row, const JsonObject& entry) {
  JsonObject answer;
  answer[key] = row.is_null() ? entry.at("current") : std::move(row);
  answer["history"] = entry.at("history");
  return Answer::json(answer);
}

// --- Reads ---------------------------------------------------------------------------

Answer inbox(RequestContext& request) {
  JsonObject answer;
  // The store and its reading are temporaries that live to the end of this statement. That is long
  // enough, because the summary is computed and put into the answer within it. Keeping a reference
  // into the snapshot beyond the statement would need a named reading, as in themes.
  answer["inbox"] = research::inbox_summary(*research_store(request).reading(), request.now());
  return Answer::json(answer);
}

Answer contradictions(RequestContext& request) {
  JsonObject answer;
  // Without an asset in the query, empty text is passed. The result goes out whole, since this
  // route declares no paging fields.
  answer["contradictions"] = research::research_contradictions(*research_store(request).reading(),
                                                               query_text(request, "asset"), request.now());
  return Answer::json(answer);
}

Answer sources(RequestContext& request) {
  // The filters are filled by position and are all strings, so the order here must match the
  // struct's field order. Two swapped entries would still compile and would filter on the wrong
  // fields.
  research::SourceFilters filters{query_text(request, "status"),    query_text(request, "source_type"),
                                  query_text(request, "evidence_grade"), query_text(request, "freshness"),
                                  query_text(request, "asset"),     query_text(request, "theme"),
                                  query_text(request, "query")};
  return list_answer("sources", research::source_rows(*research_store(request).reading(), filters, request.now()),
                     request);
}

Answer source_detail(RequestContext& request) {
  const std::string& id = request.path_param("source_id");
  // The entry is looked up first, so an unknown id ends in a 404 before any rows are built. The
  // rows are then built with empty filters, because a filter could drop the very row that is
  // wanted.
  const JsonObject entry = research_entry(*research_store(request).reading(), RecordKind::source, id);
  const JsonArray rows = research::source_rows(*research_store(request).reading(), {}, request.now());
  return detail_answer_of("source", row_with_id(rows, id), entry);
}

Answer theses(RequestContext& request) {
  // Filled by position like the source filters, so the same care with the order applies.
  research::ThesisFilters filters{query_text(request, "current_state"), query_text(request, "decision_state"),
                                  query_text(request, "asset")};
  return list_answer("theses", research::thesis_rows(*research_store(request).reading(), filters, request.now()),
                     request);
}

Answer thesis_detail(RequestContext& request) {
  const std::string asset = path_ticker(request, "asset");
  // The path names an asset, not a record. The entry found for it supplies the id by which the
  // matching row is then picked.
  const JsonObject entry = thesis_entry(*research_store(request).reading(), asset);
  const JsonArray rows = research::thesis_rows(*research_store(request).reading(), {}, request.now());
  return detail_answer_of("thesis", row_with_id(rows, entry.at("current").at("id").as_string()), entry);
}

Answer catalysts(RequestContext& request) {
  research::CatalystFilters filters{query_text(request, "status"), query_text(request, "verification_status"),
                                    query_text(request, "asset"), query_text(request, "theme"),
                                    query_date(request, "window_start"), query_date(request, "window_end")};
  // The catalyst view works by calendar day, and the day is the UTC one. At 23:30 on 3 May in a
  // zone five hours behind UTC, the request is already answered as of 4 May.
  const Date today = research::utc_date(request.now());
  return list_answer("catalysts", research::catalyst_rows(*research_store(request).reading(), filters, today), request);
}

Answer catalyst_detail(RequestContext& request) {
  const std::string& id = request.path_param("catalyst_id");
  // Follows the same steps as the source detail, except that the rows are computed for the UTC day
  // instead of the exact time.
  const JsonObject entry = research_entry(*research_store(request).reading(), RecordKind::catalyst, id);
  const JsonArray rows =
      research::catalyst_rows(*research_store(request).reading(), {}, research::utc_date(request.now()));
  return detail_answer_of("catalyst", row_with_id(rows, id), entry);
}

Answer themes(RequestContext& request) {
  // The reading is kept in a named variable because the loop below walks through references into
  // its snapshot. Dereferencing a temporary in the loop header would leave them pointing at freed
  // data.
  const auto reading = research_store(request).reading();
  const Json& snapshot = *reading;
  // The query is trimmed and case-folded once, before the loop. One made only of blanks becomes
  // empty and keeps every theme.
  const std::string query = case_fold(trim(query_text(request, "query")));
  std::vector<JsonObject> kept;
  for (const auto& member : snapshot.at("themes").as_object()) {
    const JsonObject& theme = member.value().at("current").as_object();
    if (!query.empty()) {
      // Name, description and aliases are joined with spaces and searched as one text, so a match
      // may run across two fields. With the name "Grid" and the description "Power lines", the
      // query "grid power" is found. The search is by substring, not by whole word, so "owe" is
      // found as well.
      std::string haystack = std::string(theme.at("name").as_string()) + " " +
                             std::string(theme.at("description").as_string());
      for (const Json& alias : theme.at("aliases").as_array()) haystack += " " + std::string(alias.as_string());
      if (case_fold(haystack).find(query) == std::string::npos) continue;
    }
    kept.push_back(theme);
  }
  // Names are compared case-folded and ties are settled by id: "Energy" and "energy" count as
  // equal names, so their ids decide. Without the tie-break, the order of such themes would depend
  // on their order in the snapshot, and paging relies on a settled order.
  std::stable_sort(kept.begin(), kept.end(), [](const JsonObject& a, const JsonObject& b) {
    const std::string na = case_fold(a.at("name").as_string()), nb = case_fold(b.at("name").as_string());
    return na != nb ? na < nb : a.at("id").as_string() < b.at("id").as_string();
  });
  JsonArray rows;
  // The themes are moved out, so kept holds only emptied objects after this loop and must not be
  // read again.
  for (auto& theme : kept) rows.push_back(std::move(theme));
  return list_answer("themes", rows, request);
}

Answer theme_detail(RequestContext& request) {
  const JsonObject entry =
      research_entry(*research_store(request).reading(), RecordKind::theme, request.path_param("theme_id"));
  // There is no computed row for a theme, so null is passed on purpose and the stored current
  // record is sent.
  return detail_answer_of("theme", nullptr, entry);
}

Answer export_answer(RequestContext& request) {
  const Json* redact = find_member(request.params(), "redact_local_references");
  // Redaction is the fallback: a missing or non-boolean value still redacts, and only an explicit
  // false turns it off.
  const bool redacting = !redact || !redact->is_bool() || redact->as_bool();
  return Answer::json(research::research_export(*research_store(request).reading(), redacting));
}

// --- Writes --------------------------------------------------------------------------

Answer one(std::string_view key, Json record) {
  JsonObject answer;
  answer[key] = std::move(record);
  return Answer::json(answer);
}

// The write handlers call this before the store's create, update or the import's confirm, so a
// request refused for its key has changed nothing. Keep that order in new handlers.
std::string key_for(const RequestContext& request, std::string_view action) {
  return required_mutation_id(request.header("Idempotency-Key"), action);
}

// This is the version the caller believes it is changing; the store refuses the update as a
// conflict when it no longer fits. The direct read relies on the route's body schema having
// required an integer.
std::int64_t expected_version(const RequestContext& request) { return request.body().at("expected_version").as_int64(); }

// Builds the handler for one record kind, which also supplies the key of the answer. The action is
// captured as a string_view, so it must refer to text that outlives the router, as the string
// literals passed below do.
auto create_route(RecordKind kind, std::string_view action) {
  return [kind, action](RequestContext& request) {
    const std::string key = key_for(request, action);
    return one(research::kind_name(kind), research_store(request).create(kind, request.body().at("record"), key));
  };
}

// Here id_param is captured as a view too, and it must be spelled as in the route's pattern:
// "source_id" goes with "/api/research/sources/{source_id}". The compiler does not check that the
// two agree.
auto update_route(RecordKind kind, std::string_view id_param, std::string_view action) {
  return [kind, id_param, action](RequestContext& request) {
    const std::string key = key_for(request, action);
    return one(research::kind_name(kind),
               research_store(request).update(kind, request.path_param(id_param), request.body().at("changes"), key,
                                              expected_version(request)));
  };
}

Answer review_source(RequestContext& request) {
  const std::string key = key_for(request, "Research source review");
  // The status is fixed here and only next_action is taken from the body, so this route cannot
  // change other fields. The change goes through the same versioned update as a general edit.
  JsonObject changes;
  changes["workflow_status"] = "reviewed";
  changes["next_action"] = request.body().at("next_action");
  return one("source", research_store(request).update(RecordKind::source, request.path_param("source_id"), changes, key,
                                                      expected_version(request)));
}

Answer thesis_version(RequestContext& request) {
  const std::string asset = path_ticker(request, "asset");
  // The store updates by record id, so the asset is first turned into the id of its current
  // thesis; an unknown asset ends in a 404 before the key is looked at. Lookup and update are
  // separate steps, and the expected version is what catches a change made in between.
  const JsonObject entry = thesis_entry(*research_store(request).reading(), asset);
  const std::string key = key_for(request, "Research thesis version");
  return one("thesis",
             research_store(request).update(RecordKind::thesis, std::string(entry.at("current").at("id").as_string()),
                                            request.body().at("changes"), key, expected_version(request)));
}

Answer resolve_catalyst(RequestContext& request) {
  const std::string key = key_for(request, "Research catalyst resolution");
  // Like the source review, this sets the status itself and takes a single field, the evidence,
  // from the body.
  JsonObject changes;
  changes["status"] = "resolved";
  changes["resolution_evidence"] = request.body().at("resolution_evidence");
  return one("catalyst", research_store(request).update(RecordKind::catalyst, request.path_param("catalyst_id"),
                                                        changes, key, expected_version(request)));
}

// A refusal of one request field, answered as the record rules' refusals are.
[[noreturn]] void refuse_field(std::string field, std::string_view message) {
  throw research::RecordRefused(std::vector<SchemaIssue>{SchemaIssue{{std::move(field)}, std::string(message)}});
}

// A bare file name: no folder part, no separator of any platform.
bool bare_file_name(std::string_view name) {
  // Both separators are tested by hand because std::filesystem only knows those of the platform it
  // runs on: on Linux "a\b.csv" counts as one plain file name. The comparison below catches what
  // is left, such as "C:notes.csv" on Windows, where the file name part is just "notes.csv".
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  return std::filesystem::path(name).filename().string() == name;
}

Answer import_preview(RequestContext& request) {
  const JsonObject& body = request.body();
  const std::string format_id(body.at("format_id").as_string());
  const std::string name(body.at("source_name").as_string());
  // This is a view into the request body, not a copy, so the body must stay unchanged until the
  // upload copy has been written.
  const std::string_view text = body.at("source_text").as_string();
  const std::int64_t size = body.at("source_size").as_int64();
  const std::int64_t modified_ms = body.at("source_last_modified_ms").as_int64();
  // The size is counted in bytes, not characters: in UTF-8 the text "né" has two characters but a
  // size of 3. A client that sends the character count is refused as soon as the text goes beyond
  // ASCII.
  if (static_cast<std::int64_t>(text.size()) != size) refuse_field("source_size", SIZE_MISMATCH_MESSAGE);
  if (!bare_file_name(name)) refuse_field("source_name", NAME_WITH_PATH_MESSAGE);
  // The time is multiplied by 1,000,000 below to turn milliseconds into nanoseconds, so the limit
  // is divided here rather than the product tested, which would already have overflowed. The
  // largest value let through is 9,223,372,036,854.
  if (modified_ms > std::numeric_limits<std::int64_t>::max() / 1'000'000)
    refuse_field("source_last_modified_ms", MODIFIED_TIME_MESSAGE);
  // These two checks refuse by throwing and must stay ahead of keep_upload_copy, which is the
  // first step that writes to disk.
  research::check_selected_name(format_id, name);
  research::check_selected_content(format_id, text);
  // The store is named because it is used three times: for the folder, for the environment and for
  // the import service. The copy and the preview thus belong to the same ledger.
  research::ResearchLedgerStore store = research_store(request);
  const std::filesystem::path copy =
      research::keep_upload_copy(store.research_folder(), text, format_id, modified_ms * 1'000'000, store.env());
  // The preview reads the kept copy, not the text in the request, so the copy has to be on disk
  // before this call.
  Json preview = research::ResearchImportService(store).preview(copy, format_id, name);
  JsonObject metadata;
  metadata["size"] = size;
  metadata["last_modified_ms"] = modified_ms;
  // Set after the preview, which worked on a copy stored under a content-addressed path, so that
  // the answer carries the name the user selected. The metadata likewise repeats the size and the
  // milliseconds as they were sent, not the nanoseconds used for the copy.
  preview.as_object()["source_name"] = name;
  preview.as_object()["selected_file_metadata"] = std::move(metadata);
  return one("preview", std::move(preview));
}

Answer import_confirm(RequestContext& request) {
  const std::string key = key_for(request, "Research import confirmation");
  const JsonObject& body = request.body();
  // The file is not sent again: the stage id refers to the earlier preview, and the resolutions
  // are handed on as received for the import service to judge.
  return one("result", research::ResearchImportService(research_store(request))
                           .confirm(body.at("stage_id").as_string(), key, body.at("resolutions")));
}

}  // namespace

// Each route ties a pattern to its query fields or body schema, and the handlers read both without
// checking again. A field dropped from a declaration here makes the direct reads in its handler
// fail.
Router research_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/research/inbox", .handler = inbox});
  router.add({.method = "GET", .pattern = "/api/research/contradictions", .query = {text("asset").opt()},
              .handler = contradictions});
  // The vocabularies limit four of the filters to known words, while asset, theme and query are
  // free text. The names must match those read in sources(), where a misspelt one would simply
  // come out empty.
  router.add({.method = "GET",
              .pattern = "/api/research/sources",
              .query = paged({vocabulary("status", research::SOURCE_WORKFLOW_STATUSES),
                              vocabulary("source_type", research::SOURCE_TYPES),
                              vocabulary("evidence_grade", research::EVIDENCE_GRADES),
                              vocabulary("freshness", research::FRESHNESS_STATES), text("asset").opt(),
                              text("theme").opt(), text("query").opt()}),
              .handler = sources});
  router.add({.method = "GET", .pattern = "/api/research/sources/{source_id}", .handler = source_detail});
  router.add({.method = "GET",
              .pattern = "/api/research/theses",
              .query = paged({vocabulary("current_state", research::ASSET_STATES),
                              vocabulary("decision_state", research::DECISION_STATES), text("asset").opt()}),
              .handler = theses});
  router.add({.method = "GET", .pattern = "/api/research/theses/{asset}", .handler = thesis_detail});
  // The window bounds are declared as dates and read back through query_date. Either may be left
  // out, since the two are optional independently of each other.
  router.add({.method = "GET",
              .pattern = "/api/research/catalysts",
              .query = paged({vocabulary("status", research::CATALYST_WORKFLOW_STATUSES),
                              vocabulary("verification_status", research::CATALYST_VERIFICATION_STATUSES),
                              text("asset").opt(), text("theme").opt(), date("window_start").opt(),
                              date("window_end").opt()}),
              .handler = catalysts});
  router.add({.method = "GET", .pattern = "/api/research/catalysts/{catalyst_id}", .handler = catalyst_detail});
  router.add({.method = "GET", .pattern = "/api/research/themes", .query = paged({text("query").opt()}),
              .handler = themes});
  router.add({.method = "GET", .pattern = "/api/research/themes/{theme_id}", .handler = theme_detail});
  // The default here and the fallback in export_answer agree on redacting; change them together.
  router.add({.method = "GET", .pattern = "/api/research/export",
              .query = {boolean("redact_local_references").def(true)}, .handler = export_answer});

  router.add({.method = "POST", .pattern = "/api/research/sources", .body = &schemas::ResearchRecordRequest,
              .handler = create_route(RecordKind::source, "Research source creation")});
  router.add({.method = "PUT", .pattern = "/api/research/sources/{source_id}", .body = &schemas::ResearchUpdateRequest,
              .handler = update_route(RecordKind::source, "source_id", "Research source update")});
  router.add({.method = "POST", .pattern = "/api/research/sources/{source_id}/review",
              .body = &schemas::ResearchReviewRequest, .handler = review_source});
  router.add({.method = "POST", .pattern = "/api/research/theses", .body = &schemas::ResearchRecordRequest,
              .handler = create_route(RecordKind::thesis, "Research thesis creation")});
  // Theses have no PUT by id: a change is posted as a new version under the asset, and the handler
  // finds the record itself.
  router.add({.method = "POST", .pattern = "/api/research/theses/{asset}/versions",
              .body = &schemas::ResearchUpdateRequest, .handler = thesis_version});
  router.add({.method = "POST", .pattern = "/api/research/catalysts", .body = &schemas::ResearchRecordRequest,
              .handler = create_route(RecordKind::catalyst, "Research catalyst creation")});
  router.add({.method = "PUT", .pattern = "/api/research/catalysts/{catalyst_id}",
              .body = &schemas::ResearchUpdateRequest,
              .handler = update_route(RecordKind::catalyst, "catalyst_id", "Research catalyst update")});
  router.add({.method = "POST", .pattern = "/api/research/catalysts/{catalyst_id}/resolve",
              .body = &schemas::CatalystResolveRequest, .handler = resolve_catalyst});
  router.add({.method = "POST", .pattern = "/api/research/themes", .body = &schemas::ResearchRecordRequest,
              .handler = create_route(RecordKind::theme, "Research theme creation")});
  router.add({.method = "PUT", .pattern = "/api/research/themes/{theme_id}", .body = &schemas::ResearchUpdateRequest,
              .handler = update_route(RecordKind::theme, "theme_id", "Research theme update")});
  // Preview and confirmation are two requests, joined only by the stage id that the second one
  // sends in its body.
  router.add({.method = "POST", .pattern = "/api/research/import/preview",
              .body = &schemas::ResearchImportPreviewRequest, .handler = import_preview});
  router.add({.method = "POST", .pattern = "/api/research/import/confirm",
              .body = &schemas::ResearchImportConfirmRequest, .handler = import_confirm});
  return router;
}

}  // namespace marrowkit::service
