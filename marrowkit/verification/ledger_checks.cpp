// The later checks of a run over HTTP: a position by hand, a current-state
// import, a decision, a small research ledger and its import, a backup
// round trip, the sample workspace, the API's security answers, portfolio
// analysis, the closed network and the request ledger.

#include <algorithm>
#include <cstdint>
#include <map>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/service/request_ledger.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

namespace {

// The source, the theme record, the thesis, the catalysts and the imported row all use this one
// name. Changing it in a single place would leave them pointing at different themes.
constexpr std::string_view kTheme = "Packaged synthetic infrastructure";
constexpr std::string_view kSourceUrl = "https://research.quillmarrow.invalid/packaged-research-source";
constexpr std::string_view kImportUrl = "https://research.quillmarrow.invalid/phase6-packaged-import";
// Sent as the Host of an otherwise ordinary request in the security check, which must be answered
// with 400. Names under .invalid are reserved and never resolve.
constexpr std::string_view kForeignHost = "verification.quillmarrow.invalid";

// A missing value and a value of another kind both count as no match, so callers can pass the
// result of at() without testing it first.
bool is_text(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

// Reads a whole number however the JSON parser stored it. A double counts only if it has no
// fraction: 2.0 gives 2, while 2.5 gives -1. Missing values and text also give -1, which no count
// or version expected here can equal, so the caller's comparison fails without a separate test for
// absence.
long long integer(const Json* value) {
  if (!value) return -1;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<long long>(value->as_uint64());
  if (value->is_double() && value->as_double() == static_cast<double>(static_cast<long long>(value->as_double())))
    return static_cast<long long>(value->as_double());
  return -1;
}

// Accepts a JSON number or a number written as text, so 420 and "420.00" both give 420.0. An empty
// result never equals a number, so a caller can compare it directly.
std::optional<double> number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->to_number<double>();
  if (value->is_string()) {
    // std::stod throws both for text that does not start with a number and for one out of range;
    // either is treated as no number. It stops at the first character it can't use, so "12abc"
    // would give 12.
    try {
      return std::stod(std::string(value->as_string()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The array found is part of the value passed in, so that value has to outlive the reference. This
// is why callers keep each answer in a named variable.
const JsonArray& list_at(const Json& value, std::string_view path) { return list_or_empty(at(value, path)); }

// The names of a zip archive's members, from its central directory.
std::vector<std::string> zip_member_names(std::string_view bytes) {
  // Zip fields are little-endian: the bytes 0x34 0x12 give 0x1234. The step through unsigned char
  // keeps a byte of 0x80 or more from being widened as a negative number. Neither reader checks
  // bounds, so the callers below do it first.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
  std::vector<std::string> names;
  // The end record takes at least 22 bytes. Besides rejecting anything shorter, this keeps the
  // unsigned subtraction on the next line from wrapping round.
  if (bytes.size() < 22) return names;
  std::size_t end = bytes.size() - 22;
  // Searches backwards for the end record's signature, because a comment of up to 65535 bytes may
  // follow the record's fixed 22. Once the search is further from the end than that, or has
  // reached the first byte, there is no record to find and the list stays empty. Testing for zero
  // before the decrement keeps the unsigned position from wrapping.
  for (;; --end) {
    if (u32(end) == 0x06054b50) break;
    if (end == 0 || bytes.size() - end > 22 + 65535) return names;
  }
  // Within the end record, offset 10 holds the number of entries and offset 16 the position where
  // the central directory starts.
  const std::size_t count = u16(end + 10);
  std::size_t at = u32(end + 16);
  // The order of the tests matters: the 46 fixed bytes of an entry must fit before its signature
  // is read. A wrong count or a damaged directory therefore ends the loop early, and the names
  // read so far are returned.
  for (std::size_t i = 0; i < count && at + 46 <= bytes.size() && u32(at) == 0x02014b50; ++i) {
    const std::size_t name_length = u16(at + 28);
    const std::size_t extra = u16(at + 30);
    const std::size_t comment = u16(at + 32);
    // The name's length comes from the archive, so it is checked against the bytes that are really
    // there before the name is copied.
    if (at + 46 + name_length > bytes.size()) break;
    names.emplace_back(bytes.substr(at + 46, name_length));
    // The name, extra field and comment follow the fixed part, and all three must be skipped to
    // land on the next entry. For "data/wheel_P6MAN.json", 21 characters with no extra field or
    // comment, the step is 67 bytes.
    at += 46 + name_length + extra + comment;
  }
  return names;
}

// Builds an unresolved catalyst dated the given number of days from today; a negative number puts
// it in the past. The status stays "upcoming" whatever the date, so a call with -7 yields an event
// that has passed with no outcome recorded. The source must already exist, since its id is linked
// here.
JsonObject catalyst_record(const platform::Clock& clock, const std::string& source_id, std::string_view description,
                           int days) {
  return JsonObject{{"linked_assets", JsonArray{"P6MAN"}},
                    {"linked_themes", JsonArray{kTheme}},
                    {"event_date", local_day_text(clock, days)},
                    {"catalyst_type", "earnings"},
                    {"verification_status", "verified"},
                    {"description", description},
                    {"watch_for", "Whether the synthetic metric is disclosed."},
                    {"implication", "May change research context only."},
                    {"linked_source_ids", JsonArray{Json(source_id)}},
                    {"status", "upcoming"},
                    {"resolution_evidence", JsonArray{}}};
}

// Writes a single row as one line of JSON ending in a newline, the shape of a JSON Lines file. The
// id and URL are fixed, so importing the text again offers the same row again.
std::string research_import_text(const platform::Clock& clock) {
  JsonObject row{{"id", "phase6-packaged-import"},
                 {"created_at", utc_shifted(clock, -3)},
                 {"url", kImportUrl},
                 {"title", "Imported packaged synthetic source"},
                 {"source", "Synthetic Publisher"},
                 {"type", "investable_signal"},
                 {"asset_or_theme", kTheme},
                 {"evidence_quality", "moderate"},
                 {"summary", "A synthetic claim used only in an isolated packaged fixture."},
                 {"thesis_delta", "Synthetic evidence changed."},
                 {"risk_delta", "Synthetic uncertainty remains."},
                 {"next_action", "Review a second synthetic source."},
                 {"status", "open"}};
  // Puts a space after each comma and colon. The text's length changes with these settings, and
  // the request below states that length.
  JsonWriteOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return write_json(row, options) + "\n";
}

// The stated size is measured from the very text being sent, final newline included, so the two
// agree even when the row is edited.
JsonObject research_import_request(const platform::Clock& clock) {
  const std::string text = research_import_text(clock);
  return JsonObject{{"format_id", "source-intake-jsonl"},
                    {"source_name", "phase6-packaged-research.jsonl"},
                    {"source_text", text},
                    {"source_size", static_cast<std::int64_t>(text.size())},
                    {"source_last_modified_ms", 1784600000000LL}};
}

// Creates the P6MAN holding that the later functions rely on, then imports two more tickers and
// records a decision. The option's id is kept in the run because the decision check needs it.
void ledger_and_import(RunContext& run) {
  const LocalApi& api = run.api;
  // begin names the check, and record stores its evidence only after the conditions in between
  // have held. A false require leaves the function by an exception, so the lines after it may use
  // whatever it tested.
  run.begin("manual_entry");
  (void)api.send("POST", "/api/portfolio/shares",
                 JsonObject{{"ticker", "P6MAN"}, {"shares", 100}, {"basis", 50}, {"fees", 1}, {"account_id", "ibkr"},
                            {"broker", "IBKR"}},
                 "phase6-manual-shares");
  // The expiry is counted from the run's clock, 45 days ahead, so the option is still open
  // whenever the checks are run.
  Json option = api.send("POST", "/api/portfolio/options",
                         JsonObject{{"ticker", "P6MAN"}, {"option_type", "call"}, {"strike", 55}, {"premium", 2},
                                    {"contracts", 1}, {"expiry", local_day_text(*run.env.clock, 45)},
                                    {"fees", 1}, {"account_id", "ibkr"}},
                         "phase6-manual-option");
  const JsonArray& open = list_at(option, "result/open_options");
  // An empty list and an entry without an id both end up as empty text, so the one require below
  // covers both.
  run.option_id = open.empty() ? std::string() : text_of_or_empty(at(open.front(), "id"));
  require(!run.option_id.empty(), NO_OPEN_OPTION_MESSAGE);
  run.record("manual_entry", {{"ticker", "P6MAN"}, {"option_id", run.option_id}});

  run.begin("returning_onboarding_bypass");
  // Both answers are read after the manual entry, so the snapshot has to show the new position.
  // The settings are used again in the next check.
  Json settings = api.json("GET", "/api/settings");
  Json snapshot = api.json("GET", "/api/control-room");
  const bool has_positions = !list_at(snapshot, "wheel_positions").empty();
  require(has_positions && is_text(at(settings, "settings/onboarding/status"), "completed"), RETURNING_MESSAGE);
  run.record("returning_onboarding_bypass", {{"non_empty", true}, {"status", "completed"}, {"source", "canonical_projection"}});

  run.begin("first_success_checklist_truth");
  {
    // Works on answers already fetched. Since positions were required just above, workspace_ready
    // is true here even without a currency. The decision is made further down, so its step is
    // recorded as not yet done.
    const Json* currency = at(settings, "settings/currency");
    const bool has_currency = currency && currency->is_string() && !currency->as_string().empty();
    run.record("first_success_checklist_truth", {{"derived_from_domain", true},
                                                 {"workspace_ready", has_currency || has_positions},
                                                 {"first_position_recorded", has_positions},
                                                 {"first_decision_reviewed", false}});
  }

  run.begin("import_preview_confirmation");
  {
    const std::string expiry = local_day_text(*run.env.clock, 60);
    // The first row has 100 shares with a call against them; the second has no shares and only a
    // put. Both forms must be accepted, which is why the preview has to count two valid rows.
    const std::string csv = "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees\n"
                            "P6IMP,100,75,1,call,80,1.5,1," + expiry + ",1\n"
                            "P6PUT,0,0,0,put,40,1.0,1," + expiry + ",1\n";
    // The import takes two steps: the preview answers with a stage id, and the confirmation names
    // only that id, not the CSV text. Nothing may be confirmed until the preview has counted both
    // rows.
    Json preview = api.send("POST", "/api/import/preview",
                            JsonObject{{"csv_text", csv}, {"source_name", "phase6-packaged.csv"}, {"enrichments", JsonObject{}}});
    // On failure the message carries the preview part of the answer, or the whole answer if there
    // is no such part, so the reason for a rejected row can be read from it.
    require(integer(at(preview, "preview/summary/valid")) == 2,
            std::string(IMPORT_PREVIEW_HEAD) + compact_json(at(preview, "preview") ? *at(preview, "preview") : preview));
    const std::string stage_id = text_of_or_empty(at(preview, "preview/stage_id"));
    Json confirmed = api.send("POST", "/api/import/confirm", JsonObject{{"stage_id", stage_id}}, "phase6-import-confirm");
    require(integer(at(confirmed, "result/imported")) == 2, IMPORT_CONFIRM_MESSAGE);
    run.record("import_preview_confirmation", {{"stage_id", stage_id}, {"imported", 2}});
  }

  run.begin("decision_compare_record");
  {
    // The same inputs go to the comparison and to the decision, so the recorded plan rests on the
    // figures that were compared. The option's id comes from the manual entry above.
    JsonObject inputs{
        {"option_id", run.option_id}, {"current_option_closing_debit", 0.5},
        {"closing_fees", 1},          {"underlying_price", 52},
        {"manual_option_mark", 0.5},  {"input_timestamp", platform::format_audit_timestamp(run.env.clock->now())},
        {"input_source", "manual"}};
    Json compared = api.send("POST", "/api/portfolio/P6MAN/scenarios", inputs);
    Json decided = api.send("POST", "/api/decisions",
                            JsonObject{{"ticker", "P6MAN"},
                                       {"scenario_inputs", inputs},
                                       {"selected_plan", "close"},
                                       {"rationale", "Packaged verification records a deterministic close plan"},
                                       {"planned_action_date", local_day_text(*run.env.clock, 0)}},
                            "phase6-decision");
    // The flag must be present, be a boolean and be true. Testing the kind first matters because
    // as_bool() throws for any other kind.
    const Json* applicable = at(compared, "comparison/scenarios/close/applicable");
    require(applicable && applicable->is_bool() && applicable->as_bool() && is_text(at(decided, "decision/status"), "planned"),
            DECISION_MESSAGE);
    run.record("decision_compare_record", {{"option_id", run.option_id}, {"decision_id", text_of_or_empty(at(decided, "decision/id"))}});
  }
}

// Builds up research around P6MAN in dependency order: the source first, since the thesis and
// catalysts link to its id, and the reads and export last, when there is something to show. The
// source's id, version and title stay in the run for the backup check.
void research_ledger(RunContext& run) {
  const LocalApi& api = run.api;
  run.begin("research_source_review");
  {
    // The local reference starts with /Users/private because the export check below searches for
    // exactly that text. The two must be changed together, or the export check would no longer
    // prove anything.
    JsonObject record{{"title", "Packaged synthetic research source"},
                      {"publisher", "Synthetic Publisher"},
                      {"source_type", "primary_filing"},
                      {"url", kSourceUrl},
                      {"local_reference", "/Users/private/packaged-research-source.md"},
                      {"published_at", utc_shifted(*run.env.clock, -100)},
                      {"observed_at", platform::format_audit_timestamp(run.env.clock->now())},
                      {"evidence_grade", "strong"},
                      {"corroboration_state", "corroborated"},
                      {"linked_assets", JsonArray{"P6MAN"}},
                      {"linked_themes", JsonArray{kTheme}},
                      {"claim", "A synthetic claim used only for frozen packaged verification."},
                      {"thesis_delta", "Synthetic evidence changed the research context only."},
                      {"risk_delta", "The synthetic source is deliberately stale."},
                      {"next_action", "Review another local source; no financial action."},
                      {"workflow_status", "unreviewed"},
                      {"source_hash", "sha256:" + std::string(64, '6')}};
    Json created = api.send("POST", "/api/research/sources", JsonObject{{"record", record}}, "phase6-research-source");
    run.source_id = text_of_or_empty(at(created, "source/id"));
    // A new source is expected to be at version 1, and the review is sent against that version.
    Json reviewed = api.send("POST", "/api/research/sources/" + run.source_id + "/review",
                             JsonObject{{"expected_version", 1},
                                        {"next_action", "No action; wait for corroborated local evidence."}},
                             "phase6-research-source-review");
    require(is_text(at(reviewed, "source/workflow_status"), "reviewed"), SOURCE_REVIEW_MESSAGE);
    // The version after the review is kept because the later edit of this source must name it as
    // the expected one. The title is kept to compare with the restored source.
    run.source_version = integer(at(reviewed, "source/version"));
    run.source_title = text_at(reviewed, "source/title", SOURCE_REVIEW_MESSAGE);
    run.record("research_source_review",
               {{"source_id", run.source_id}, {"version", run.source_version}, {"reviewed", true}, {"local_only", true}});
  }

  (void)api.send("POST", "/api/research/themes",
                 JsonObject{{"record", JsonObject{{"name", kTheme},
                                                  {"description", "Explicit taxonomy for isolated packaged verification."},
                                                  {"aliases", JsonArray{"P6 synthetic infrastructure"}}}}},
                 "phase6-research-theme");

  run.begin("research_thesis_version");
  {
    // The three cases of the thesis share one shape and differ only in their texts; their evidence
    // lists are empty.
    auto scenario = [](std::string_view summary, std::string_view trigger, std::string_view risk) {
      return JsonObject{{"summary", summary}, {"evidence", JsonArray{}}, {"trigger", trigger}, {"risk", risk}};
    };
    // The old review date, the evidence due yesterday and the "monitor" state with its note give
    // the weekly review's stale, overdue and invalidation queues something to pick up. The source
    // link needs the id stored by the review check.
    JsonObject record{{"asset_identity", "P6MAN"},
                      {"portfolio_role", "held research context"},
                      {"current_state", "held"},
                      {"decision_state", "needs_more_data"},
                      {"one_sentence_thesis", "Synthetic demand may persist if recorded assumptions hold."},
                      {"time_horizon", "three years"},
                      {"drivers", JsonArray{"Synthetic adoption"}},
                      {"assumptions", JsonArray{"Synthetic supply remains available"}},
                      {"bull_case", scenario("Faster adoption", "Synthetic proof", "Capacity")},
                      {"base_case", scenario("Measured adoption", "Stable demand", "Competition")},
                      {"bear_case", scenario("Adoption stalls", "Demand falls", "Obsolescence")},
                      {"risk_gates", JsonArray{"Review if the synthetic dependency fails"}},
                      {"invalidation_events", JsonArray{"Primary assumption is disproven"}},
                      {"correlated_exposures", JsonArray{kTheme}},
                      {"next_evidence", JsonArray{"A corroborating synthetic filing"}},
                      {"linked_source_ids", JsonArray{Json(run.source_id)}},
                      {"linked_catalyst_ids", JsonArray{}},
                      {"last_reviewed_at", utc_shifted(*run.env.clock, -60)},
                      {"invalidation_state", "monitor"},
                      {"invalidation_notes", JsonArray{"Synthetic dependency requires monitoring."}},
                      {"next_evidence_due_at", local_day_text(*run.env.clock, -1)}};
    Json thesis = api.send("POST", "/api/research/theses", JsonObject{{"record", record}}, "phase6-research-thesis");
    // The change names the version returned by the creation. If that version were missing, -1
    // would be sent in its place. One creation and one change must end at version 2.
    Json versioned = api.send(
        "POST", "/api/research/theses/P6MAN/versions",
        JsonObject{{"expected_version", integer(at(thesis, "thesis/version"))},
                   {"changes", JsonObject{{"one_sentence_thesis",
                                           "Versioned synthetic demand may persist only while recorded assumptions hold."}}}},
        "phase6-research-thesis-version");
    require(integer(at(versioned, "thesis/version")) == 2, THESIS_VERSION_MESSAGE);
    run.record("research_thesis_version", {{"asset_identity", "P6MAN"}, {"version", 2}});
  }

  run.begin("research_catalyst_resolution");
  {
    // Three catalysts are made here. This one, ten days ahead, is resolved at once using its own
    // id and version; the two after it, seven days ahead and seven days past, stay unresolved for
    // the weekly review.
    Json created = api.send("POST", "/api/research/catalysts",
                            JsonObject{{"record", catalyst_record(*run.env.clock, run.source_id,
                                                                  "Packaged synthetic quarterly update.", 10)}},
                            "phase6-research-catalyst");
    const std::string catalyst_id = text_of_or_empty(at(created, "catalyst/id"));
    Json resolved = api.send("POST", "/api/research/catalysts/" + catalyst_id + "/resolve",
                             JsonObject{{"expected_version", integer(at(created, "catalyst/version"))},
                                        {"resolution_evidence", JsonArray{"Synthetic packaged outcome recorded locally."}}},
                             "phase6-research-catalyst-resolve");
    // Checks the status in the answer to the resolve call; the creation sent "upcoming", so only
    // the resolve can have changed it.
    require(is_text(at(resolved, "catalyst/status"), "resolved"), CATALYST_MESSAGE);
    run.record("research_catalyst_resolution", {{"catalyst_id", catalyst_id}, {"status", "resolved"}});
    (void)api.send("POST", "/api/research/catalysts",
                   JsonObject{{"record", catalyst_record(*run.env.clock, run.source_id,
                                                         "Upcoming packaged synthetic catalyst.", 7)}},
                   "phase6-research-catalyst-upcoming");
    (void)api.send("POST", "/api/research/catalysts",
                   JsonObject{{"record", catalyst_record(*run.env.clock, run.source_id,
                                                         "Past unresolved packaged synthetic catalyst.", -7)}},
                   "phase6-research-catalyst-unresolved");
  }

  run.begin("research_import_confirmation");
  // The same preview request twice, each confirmed with its own key: the
  // stage's id and the confirmation's answer.
  const JsonObject import_request = research_import_request(*run.env.clock);
  // Every call makes a fresh preview and confirms the stage id from that preview, so the second
  // round does not reuse the first one's stage. The key is passed in because the two confirmations
  // are separate requests and must not share one. No resolutions are sent.
  auto preview_and_confirm = [&](std::string key) {
    Json preview = api.send("POST", "/api/research/import/preview", import_request);
    std::string stage_id = text_of_or_empty(at(preview, "preview/stage_id"));
    Json confirmed = api.send("POST", "/api/research/import/confirm",
                              JsonObject{{"stage_id", stage_id}, {"resolutions", JsonObject{}}}, std::move(key));
    return std::pair{stage_id, confirmed};
  };
  {
    // The row is new in this round, so exactly one record must be created.
    const auto [stage_id, confirmed] = preview_and_confirm("phase6-research-import-confirm");
    require(integer(at(confirmed, "result/created")) == 1, RESEARCH_IMPORT_MESSAGE);
    run.record("research_import_confirmation", {{"stage_id", stage_id}, {"imported", 1}});
  }

  run.begin("research_duplicate_confirmation");
  {
    // The row now exists from the round before, so it must be counted as skipped. This check
    // therefore depends on the one above having run first.
    const auto [stage_id, confirmed] = preview_and_confirm("phase6-research-duplicate-confirm");
    require(integer(at(confirmed, "result/skipped")) == 1, RESEARCH_DUPLICATE_MESSAGE);
    run.record("research_duplicate_confirmation", {{"stage_id", stage_id}, {"duplicate_skipped", true}, {"skipped", 1}});
  }

  run.begin("research_decision_context");
  {
    // The snapshot is fetched again because the source and its review came after the earlier one.
    Json snapshot = api.json("GET", "/api/control-room");
    const Json* context = at(snapshot, "research_context_by_position");
    // Entries are keyed by ticker and account, so the position entered by hand under the account
    // "ibkr" is found as P6MAN@ibkr. The pointer refers into the snapshot and stays null if either
    // level is missing.
    const Json* entry = context && context->is_object() ? context->as_object().if_contains("P6MAN@ibkr") : nullptr;
    // The source has to be the one made above, which names P6MAN among its linked assets. Its
    // review status is tested separately, so that a failure tells which of the two is wrong.
    require(entry && text_of_or_empty(at(*entry, "source/id")) == run.source_id, CONTEXT_MISSING_MESSAGE);
    require(is_text(at(*entry, "source/reviewed_status"), "reviewed"), CONTEXT_UNREVIEWED_MESSAGE);
    // These two values are passed on as the service states them, or as null when absent; the check
    // does not depend on them.
    const Json* financial = at(snapshot, "research_boundary/financial_action_effect");
    const Json* scenario = at(snapshot, "research_boundary/scenario_input_effect");
    run.record("research_decision_context", {{"position_identity", "P6MAN@ibkr"},
                                             {"source_id", run.source_id},
                                             {"reviewed_only", true},
                                             {"financial_action_effect", financial ? *financial : Json(nullptr)},
                                             {"scenario_input_effect", scenario ? *scenario : Json(nullptr)}});
  }

  run.begin("research_weekly_review");
  {
    Json review = api.json("GET", "/api/weekly-review");
    const Json* queues = at(review, "review/research_review");
    std::map<std::string, Json> counts;  // alphabetical
    // Each queue must be there as an array, but it may be empty, since only its length is
    // recorded. The evidence states six queues as a fixed number, so a name added here needs that
    // number changed too.
    for (std::string_view queue : {"stale_theses", "invalidation_flags", "overdue_next_evidence",
                                   "near_verified_catalysts", "new_or_unreviewed_sources",
                                   "unresolved_catalyst_outcomes"}) {
      const Json* rows = queues ? at(*queues, queue) : nullptr;
      require(rows && rows->is_array(), WEEKLY_QUEUE_MESSAGE);
      counts[std::string(queue)] = static_cast<std::int64_t>(rows->as_array().size());
    }
    JsonObject queue_counts;
    // Copying from the sorted map adds the names in a steady order, whatever the order of the list
    // above.
    for (auto& [name, count] : counts) queue_counts[name] = count;
    run.record("research_weekly_review", {{"bounded_queues", 6}, {"queue_counts", queue_counts}});
  }

  run.begin("research_export_redaction");
  {
    // The raw answer is used rather than parsed JSON, so the searches cover the whole body, names
    // as well as values.
    ApiAnswer exported = api.request("GET", "/api/research/export");
    require(exported.status == 200 && exported.body.find("/Users/private") == std::string::npos, EXPORT_REFERENCE_MESSAGE);
    // Lower case lets one spelling of each term also catch "Shares" or "P&L". The search is for
    // plain substrings, so the research texts sent above must not use these words themselves, or a
    // correct export would fail.
    const std::string text = ascii_lower(exported.body);
    for (std::string_view term : {"shares", "cost_basis", "premium", "p&l"}) {
      require(text.find(term) == std::string::npos, EXPORT_FINANCIAL_MESSAGE);
    }
    run.record("research_export_redaction", {{"local_reference_redacted", true},
                                             {"financial_values_absent", true},
                                             {"bytes", static_cast<std::int64_t>(exported.body.size())}});
  }
}

// Needs the P6MAN position and the reviewed source from the functions before it. The backup is
// taken first, the data is then changed in two places, and the restore must undo both changes.
void backups_and_sample(RunContext& run) {
  const LocalApi& api = run.api;
  run.begin("research_backup_restore");
  ApiAnswer archive = api.request("GET", "/api/backups/export");
  // A missing header becomes empty text and fails the test. Comparing only the start allows
  // parameters after the media type.
  const std::string type = archive.header("content-type").value_or("");
  require(archive.status == 200 && type.starts_with("application/zip"), BACKUP_EXPORT_MESSAGE);

  (void)api.send("POST", "/api/portfolio/shares", JsonObject{{"ticker", "P6TEMP"}, {"shares", 100}, {"basis", 10}},
                 "phase6-post-backup-mutation");
  (void)api.send("PUT", "/api/research/sources/" + run.source_id,
                 JsonObject{{"expected_version", run.source_version},
                            {"changes", JsonObject{{"title", "Mutation after packaged backup"}}}},
                 "phase6-research-post-backup-mutation");

  // The archive goes back exactly as it was received, as a raw body with its own content type
  // instead of JSON.
  RequestOptions restore;
  restore.raw_body = archive.body;
  restore.headers.emplace_back("Content-Type", "application/zip");
  Json restored = api.json("POST", "/api/backups/restore", 200, restore);
  // Both flags are needed. P6MAN alone would also be found if the restore had done nothing, and
  // the absence of P6TEMP alone would also hold for an emptied workspace.
  bool has_manual = false;
  bool has_temporary = false;
  for (const Json& position : list_at(restored, "snapshot/wheel_positions")) {
    const Json* ticker = at(position, "ticker");
    has_manual = has_manual || is_text(ticker, "P6MAN");
    has_temporary = has_temporary || is_text(ticker, "P6TEMP");
  }
  require(has_manual && !has_temporary, RESTORE_SNAPSHOT_MESSAGE);
  Json source = api.json("GET", "/api/research/sources/" + run.source_id);
  // After the backup the title was set to "Mutation after packaged backup", so finding the
  // reviewed title again shows that the research records were restored along with the positions.
  require(is_text(at(source, "source/title"), run.source_title), RESTORE_RESEARCH_MESSAGE);
  run.record("research_backup_restore",
             {{"source_id", run.source_id}, {"restored", true}, {"version", integer(at(source, "source/version"))}});
  // The same round trip also answers for this second record, which has no begin of its own.
  run.record("backup_restore", {{"bytes", static_cast<std::int64_t>(archive.body.size())}, {"temporary_mutation_removed", true}});

  run.begin("sample_workspace_demo");
  {
    // The seeding is a direct call using the run's environment, not a request. The snapshot read
    // next then shows whether the service sees the sample.
    Json seeded = sample::seed_sample_workspace(std::nullopt, true, run.env);
    const Json* flag = at(seeded, "seeded");
    require(flag && flag->is_bool() && flag->as_bool(), std::string(SAMPLE_SEED_HEAD) + compact_json(seeded));
    const std::string ticker(sample::SAMPLE_TICKER);
    Json snapshot = api.json("GET", "/api/control-room");
    // The pointers refer into the snapshot's own list, so the snapshot must stay alive and
    // unchanged while they are used.
    std::vector<const Json*> samples;
    for (const Json& position : list_at(snapshot, "wheel_positions")) {
      if (is_text(at(position, "ticker"), ticker)) samples.push_back(&position);
    }
    // Exactly one sample position is expected. None or two leave the pointer null, and the next
    // require fails.
    const Json* provenance = samples.size() == 1 ? at(*samples.front(), "provenance") : nullptr;
    // The whole object is compared, so an additional field beside the source would fail as well.
    require(provenance && *provenance == Json(JsonObject{{"source", "sample"}}), SAMPLE_PROVENANCE_MESSAGE);
    // The amount may arrive as a number or as text; number() makes both comparable. An absent
    // amount does not equal 420 and fails.
    require(number(at(*samples.front(), "gross_premium_collected")) == 420.0, SAMPLE_PREMIUM_MESSAGE);
    ApiAnswer backup = api.request("GET", "/api/backups/export");
    require(backup.status == 200, SAMPLE_BACKUP_FAILED_MESSAGE);
    // The file names are enough to tell what the backup holds, so nothing is unpacked.
    const std::vector<std::string> members = zip_member_names(backup.body);
    const bool sample_kept = std::find(members.begin(), members.end(), "data/wheel_" + ticker + ".json") != members.end();
    const bool manual_kept = std::find(members.begin(), members.end(), "data/wheel_P6MAN.json") != members.end();
    // Requiring the P6MAN file guards the test for the sample's absence: an archive whose names
    // could not be read gives an empty list, in which the sample would be missing too.
    require(!sample_kept && manual_kept, SAMPLE_BACKUP_MEMBERS_MESSAGE);
    // The export is searched as plain text, so the ticker must not occur in any column.
    ApiAnswer income = api.request("GET", "/api/income-summary/export?period=monthly");
    require(income.status == 200 && income.body.find(ticker) == std::string::npos, SAMPLE_INCOME_MESSAGE);
    run.record("sample_workspace_demo", {{"ticker", ticker},
                                         {"provenance", "sample"},
                                         {"excluded_from_backup", true},
                                         {"excluded_from_income_csv", true}});
  }
}

void security_and_portfolio(RunContext& run) {
  const LocalApi& api = run.api;
  run.begin("packaged_api_security");
  {
    // The answers are gathered in the same order as the expected list below: no token, a foreign
    // host, an ordinary request, then the two documentation addresses without a token.
    const int statuses[5] = {
        api.request("GET", "/api/control-room", {.authorize = false}).status,
        api.request("GET", "/api/control-room", {.host = std::string(kForeignHost)}).status,
        api.request("GET", "/api/control-room").status,
        api.request("GET", "/docs", {.authorize = false}).status,
        api.request("GET", "/openapi.json", {.authorize = false}).status,
    };
    // The last two must be 404 and not 401, so the documentation pages count as absent rather than
    // merely closed to a caller without a token.
    const int expected[5] = {401, 400, 200, 404, 404};
    // Writes all five statuses into the message, for example "(401, 400, 200, 404, 404)", so one
    // failure shows every answer at once.
    std::string shown = "(";
    for (int i = 0; i < 5; ++i) shown += (i ? ", " : "") + std::to_string(statuses[i]);
    shown += ")";
    require(std::equal(statuses, statuses + 5, expected), std::string(SECURITY_STATUSES_HEAD) + shown);
    run.record("packaged_api_security", {{"missing_token", 401},
                                         {"hostile_host", 400},
                                         {"valid_session", 200},
                                         {"docs_disabled", 404},
                                         {"openapi_disabled", 404}});
  }

  run.begin("portfolio_exposure_snapshot");
  Json exposure = api.json("GET", "/api/portfolio/exposure");
  {
    // Only the presence of the two fields is required; their amounts depend on the positions
    // entered earlier and are just recorded.
    const Json* summary = at(exposure, "exposure/summary");
    require(summary && summary->is_object() && summary->as_object().contains("assignment_obligation") &&
                summary->as_object().contains("covered_share_exposure"),
            EXPOSURE_OBLIGATION_MESSAGE);
    const Json* recommendation = at(exposure, "exposure/recommendation");
    // The field must be there and be null. Leaving it out fails just as a recommendation would.
    require(recommendation && recommendation->is_null(), EXPOSURE_RECOMMENDATION_MESSAGE);
    // The entire answer is turned into lower-case text, so a forbidden term is found at any depth,
    // in a field's name or in its value.
    const std::string text = ascii_lower(compact_json(exposure));
    for (std::string_view term : {"value_at_risk", "margin_requirement", "beta_weight"}) {
      require(text.find(term) == std::string::npos,
              std::string(EXPOSURE_TERM_HEAD) + std::string(term) + std::string(EXPOSURE_TERM_TAIL));
    }
    const JsonObject& values = summary->as_object();
    // Gives null for a field that is absent, which matters for gross_exposure, as it was not
    // required above.
    auto value = [&](std::string_view key) { return values.contains(key) ? values.at(key) : Json(nullptr); };
    run.record("portfolio_exposure_snapshot", {{"gross_exposure", value("gross_exposure")},
                                               {"assignment_obligation", value("assignment_obligation")},
                                               {"covered_share_exposure", value("covered_share_exposure")},
                                               {"recommendation", nullptr},
                                               {"risk_model_fields_absent", true}});
  }

  // Gives every option in the book a manual mark. This is a write, so it has to be finished before
  // the fingerprint below is taken.
  for (const Json& position : list_at(exposure, "book/positions")) {
    if (!is_text(at(position, "kind"), "option")) continue;
    (void)api.send("PUT", "/api/manual-marks/" + text_of_or_empty(at(position, "ticker")) + "/" + text_of_or_empty(at(position, "id")),
                   JsonObject{{"underlying_price", 100}, {"option_mark", 2}, {"marked_at", "2026-08-04T10:00:00+00:00"}});
  }
  // The reference state for the next two checks. Anything that writes domain data between here and
  // their comparisons would make them fail, even if the what-if and the scenario changed nothing.
  run.marked = run.fingerprint();

  run.begin("portfolio_what_if_non_mutation");
  // Read again because the marks were written after the first answer.
  Json book = api.json("GET", "/api/portfolio/exposure");
  std::string option_ticker;
  std::string share_id;
  for (const Json& position : list_at(book, "book/positions")) {
    // Keeps the first option's ticker and the first share position's id. An entry whose text is
    // missing leaves the variable empty, so the search goes on to the next one.
    if (option_ticker.empty() && is_text(at(position, "kind"), "option")) option_ticker = text_of_or_empty(at(position, "ticker"));
    if (share_id.empty() && is_text(at(position, "kind"), "shares")) share_id = text_of_or_empty(at(position, "id"));
  }
  require(!option_ticker.empty(), NO_OPTION_MESSAGE);
  require(!share_id.empty(), NO_SHARES_MESSAGE);
  {
    // Asks what reducing the first share position by 25 would do. The quantity is sent as text,
    // not as a number.
    Json what_if = api.send(
        "POST", "/api/portfolio/exposure/what-if",
        JsonObject{{"mutations", JsonArray{JsonObject{{"operation", "reduce"}, {"position_id", share_id}, {"quantity", "25"}}}}});
    const Json* persisted = at(what_if, "comparison/persisted");
    // The service must say outright that nothing was stored; a missing flag fails. The fingerprint
    // then tests the same claim against the data itself.
    require(persisted && persisted->is_bool() && !persisted->as_bool(), WHAT_IF_PERSISTED_MESSAGE);
    require(run.fingerprint() == run.marked, WHAT_IF_CHANGED_MESSAGE);
    run.record("portfolio_what_if_non_mutation", {{"persisted", false}, {"domain_bytes_unchanged", true}});
  }

  run.begin("portfolio_scenario_volatility_gate");
  {
    // The scenario uses the date of the book it is based on, or null if the book gives none.
    const Json* as_of = at(book, "book/as_of_date");
    RequestOptions request;
    request.json_body = JsonObject{{"volatility_shifts", JsonObject{{option_ticker, "0.05"}}},
                                   {"as_of_date", as_of ? *as_of : Json(nullptr)}};
    // A refusal is the wanted answer here, so the plain request is used and its status examined by
    // hand.
    ApiAnswer refused = api.request("POST", "/api/portfolio/exposure/scenario", request);
    // The wording is tested along with the status, since a 422 for some other fault in the request
    // would prove nothing about volatility. The message quotes at most 300 bytes of the body.
    require(refused.status == 422 && ascii_lower(refused.body).find("volatility shift") != std::string::npos,
            std::string(VOLATILITY_HEAD) + std::to_string(refused.status) + " body=" + refused.body.substr(0, 300));
    // Even a refused request must leave the data as it was after the marks.
    require(run.fingerprint() == run.marked, SCENARIO_CHANGED_MESSAGE);
    run.record("portfolio_scenario_volatility_gate", {{"status", 422}, {"refused_without_manual_mark", true}});
  }

  run.begin("policy_override_ledger");
  {
    Json overrides = api.json("GET", "/api/overrides");
    const Json* rows = at(overrides, "overrides");
    // An empty list is accepted, as nothing in these checks records an override. Only the shape of
    // the answer is required.
    require(rows && rows->is_array(), OVERRIDES_MESSAGE);
    run.record("policy_override_ledger", {{"recorded_overrides", static_cast<std::int64_t>(rows->as_array().size())}});
  }

  run.begin("research_evidence_gate");
  {
    Json theses = api.json("GET", "/api/research/theses");
    // The thesis made in the research checks must be among these rows. The first row is examined,
    // and the pointers below refer into this answer.
    const JsonArray& rows = list_at(theses, "theses");
    require(!rows.empty(), NO_THESIS_MESSAGE);
    const Json& first = rows.front();
    const Json* rollup = at(first, "evidence_rollup");
    const Json* gate = at(first, "sufficiency_gate");
    const Json* presented = at(first, "presented_decision_state");
    require(rollup && gate && presented, NO_GATE_MESSAGE);
    const Json* sufficiency = at(*rollup, "sufficiency_state");
    require(sufficiency != nullptr, NO_SUFFICIENCY_MESSAGE);
    const Json* changed = at(*gate, "stored_record_changed");
    // The gate must state that it left the stored record alone. As before, a missing flag is not
    // taken for false.
    require(changed && changed->is_bool() && !changed->as_bool(), GATE_WROTE_MESSAGE);
    const Json* stored = at(*gate, "stored_decision_state");
    const Json* decision = at(first, "decision_state");
    // Compares the state the gate says is stored with the one in the thesis itself. A different
    // state may appear only as the presented one, which is recorded beside it.
    require(stored && decision && *stored == *decision, GATE_DISAGREED_MESSAGE);
    const Json* applied = at(*gate, "gate_applied");
    Json contradictions = api.json("GET", "/api/research/contradictions");
    const Json* groups = at(contradictions, "contradictions");
    // The groups may come as a list or as an object keyed by name, and either is counted. Any
    // other form counts as zero and does not fail the check.
    std::int64_t group_count = 0;
    if (groups && groups->is_array()) group_count = static_cast<std::int64_t>(groups->as_array().size());
    else if (groups && groups->is_object()) group_count = static_cast<std::int64_t>(groups->as_object().size());
    run.record("research_evidence_gate", {{"sufficiency_state", *sufficiency},
                                          {"stored_decision_state", *stored},
                                          {"presented_decision_state", *presented},
                                          {"gate_applied", applied ? *applied : Json(nullptr)},
                                          {"stored_record_changed", false},
                                          {"contradiction_groups", group_count}});
  }
}

void closed_network_and_ledger(RunContext& run) {
  const LocalApi& api = run.api;
  run.begin("zero_network_disabled");
  {
    // Asks for fresh market data, which would need the outside network. The status is looked at
    // below, because a 404 is what this check wants.
    ApiAnswer refresh = api.request("POST", "/api/market-data/refresh", {.json_body = JsonObject{{"tickers", JsonArray{"P6MAN"}}}});
    bool feature_off = false;
    // A 404 alone could also mean a wrong address, so the error code must say feature_off. A body
    // that is not JSON leaves the flag false.
    if (refresh.status == 404) {
      if (auto body = parse_json(refresh.body)) feature_off = is_text(at(*body, "error/code"), "feature_off");
    }
    require(feature_off, MARKET_OPEN_MESSAGE);
    // Takes the attempts noted so far by the run's network block, or an empty list when the run
    // has none. They are kept in the run as well, so they remain available after this check.
    run.network_attempts = run.block ? run.block->attempts() : std::vector<std::string>{};
    require(run.network_attempts.empty(), std::string(NETWORK_ATTEMPTS_HEAD) + quoted_list(run.network_attempts));
    run.record("zero_network_disabled", {{"refresh_status", 404}, {"external_attempts", 0}});
  }

  run.begin("loopback_request_ledger");
  {
    // With the variable unset, an empty path is handed to the reader instead of a null pointer,
    // from which a path can't be built.
    const char* path = std::getenv(std::string(service::REQUEST_LEDGER_ENV).c_str());
    const std::vector<JsonObject> rows = service::read_loopback_request_ledger(path ? fs::path(path) : fs::path(), *run.env.fs);
    // Counts the requests by method: two GET rows and one POST row give GET 2 and POST 1. The map
    // keeps the methods in alphabetical order for the evidence.
    std::map<std::string, std::int64_t> methods;
    for (const JsonObject& row : rows) ++methods[std::string(row.at("method").as_string())];
    JsonObject by_method;
    for (const auto& [method, count] : methods) by_method[method] = count;
    run.record("loopback_request_ledger", {{"entries", static_cast<std::int64_t>(rows.size())},
                                           {"methods", by_method},
                                           {"query_strings_recorded", false},
                                           {"request_bodies_recorded", false},
                                           {"headers_recorded", false}});
  }
}

}  // namespace

// The order is fixed by what each step leaves behind. The first creates P6MAN, the second links
// research to it and stores the source's details, the third restores both, and the fourth examines
// the resulting book and thesis. The network and request ledger come last so that they cover the
// requests of all the steps before. A failed check throws and skips everything after it.
void run_ledger_checks(RunContext& run) {
  ledger_and_import(run);
  research_ledger(run);
  backups_and_sample(run);
  security_and_portfolio(run);
  closed_network_and_ledger(run);
}

}  // namespace marrowkit::verification
