/*
 * Turns a chosen research file into preview rows and later applies them to the research ledger.
 * preview checks name and content, lets rows_of pick the parser for the format, and saves the rows
 * with the file's checksum, size and modification time as a stage. Each parser maps its input to
 * record fields, collects refusals through validate_new and picks an action by comparing with a
 * ledger snapshot. confirm works from the stage, so a preview has to come first; it demands an
 * unchanged file and a decision for each conflict, then hands the operations to the store as one
 * batch.
 */
#include "marrowkit/research/importer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/strict_model.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/unicode.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/research/messages.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/views.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/stage_store.h"
#include "marrowkit/storage/temporaries.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::research {

namespace fs = std::filesystem;

// A new format needs more than a row here: check_selected_content needs a branch for it, and
// rows_of sends whatever is not a source or thesis format to the catalyst parser.
const std::vector<ImportFormat> SUPPORTED_FORMATS = {
    {"source-intake-jsonl", ".jsonl"},
    {"thesis-card-markdown", ".md"},
    {"catalyst-tracker-json", ".json"},
};

namespace {

// Written into each stage by preview and handed to the stage store, which has its own refusal for
// a stage of another version.
constexpr int STAGE_SCHEMA_VERSION = 1;
constexpr std::string_view STAGE_PREFIX = "research-stage-";
// The fields a version operation may lay over its target, per row; kept in
// the stage file only.
constexpr std::string_view VERSION_FIELDS_KEY = "version_fields";

// Compared with the lower-cased file name, so the entries have to be in lower case.
constexpr std::string_view FORBIDDEN_NAMES[] = {"holdings.csv", "advisor-report.md", "portfolio_snapshot.json",
                                                "financial_context_index.md", "latest_advisor_dashboard.md"};
// A key outside this list is reported as rejected and turns its whole row into a reject; it is not
// silently dropped.
constexpr std::string_view SOURCE_FIELDS[] = {"id",          "url",          "type",          "title",   "source",
                                              "status",      "summary",      "created_at",    "risk_delta",
                                              "next_action", "thesis_delta", "asset_or_theme", "evidence_quality"};
constexpr std::string_view SOURCE_INTAKE_TYPES[] = {"noise", "process_signal", "sentiment_signal",
                                                    "investable_signal"};
constexpr std::string_view CATALYST_TOP_FIELDS[] = {"as_of", "catalysts"};
constexpr std::string_view CATALYST_FIELDS[] = {
    "id",          "date",        "type",         "asset",        "theme",
    "status",      "summary",     "watch_for",    "source_ids",   "window_end",
    "description", "implication", "window_start", "resolution_evidence", "verification_status",
    "portfolio_implication"};
// A card has to contain all seven headings, spelled exactly so. A missing one is an error and an
// unknown one is a rejected field, and either makes the row a reject.
constexpr std::string_view THESIS_HEADINGS[] = {"Asset",        "Thesis",        "Sources",          "Risk gates",
                                                "What changed", "Next evidence", "Bull / Base / Bear"};

// Sections listed here hold "- label: value" lines. Sources, Next evidence and the Bull / Base /
// Bear table are absent because thesis_row_of reads them in other ways. Labels are matched
// exactly, including case.
const std::map<std::string_view, std::vector<std::string_view>>& thesis_labels() {
  static const std::map<std::string_view, std::vector<std::string_view>> labels = {
      {"Asset", {"Ticker/name", "Current state", "Decision state", "Portfolio role"}},
      {"Thesis", {"Key drivers", "Time horizon", "One-sentence thesis"}},
      {"What changed", {"Source quality", "Latest evidence", "Date checked"}},
      {"Risk gates",
       {"Stale-data cutoff", "Invalidation events", "Correlated exposures", "Drawdown review level",
        "Max exposure / concentration"}},
  };
  return labels;
}

template <std::size_t N>
bool one_of(const std::string_view (&values)[N], std::string_view value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

[[noreturn]] void refuse(std::string_view sentence, ErrorKind kind = ErrorKind::invalid_input,
                         ResearchImportError::Field field = ResearchImportError::Field::source) {
  throw ResearchImportError(std::string(sentence), kind, field);
}

// The lower-cased extension of a file name: from its last dot, "" without one
// (a leading dot alone is no extension).
std::string extension_of(std::string_view name) {
  // "Notes.JSONL" gives ".jsonl" and "a.b.md" gives ".md", while ".md" alone gives "" and so
  // matches no format.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return ascii_lower(name.substr(dot));
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// What stands for "the same file" between preview and confirm, without reading the content: both
// size and modification time in nanoseconds have to agree.
struct FileState {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// Nothing for whatever is not a regular file, so callers treat a directory like a missing file.
std::optional<FileState> file_state(const fs::path& path, platform::FileSystem& files) {
  const platform::EntryInfo info = files.entry_info(path, true);
  if (info.kind != platform::EntryKind::regular) return std::nullopt;
  return FileState{info.size, nanoseconds(info.modified)};
}

// The file's bytes with its state taken before and after the read; nothing
// when it is not there to read.
struct ReadFile {
  FileState before, after;
  std::string bytes;
};
// Only gathers the two states; the caller compares them to notice a write during the read. A file
// that vanishes or cannot be read gives nothing, while other exceptions pass through.
std::optional<ReadFile> read_with_state(const fs::path& path, platform::FileSystem& files) {
  ReadFile read;
  auto before = file_state(path, files);
  if (!before) return std::nullopt;
  try {
    read.bytes = files.read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const platform::UnreadableFileError&) {
    return std::nullopt;
  }
  auto after = file_state(path, files);
  if (!after) return std::nullopt;
  read.before = *before;
  read.after = *after;
  return read;
}

std::string checksum_of(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

// Lines split at LF, CR LF or CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so it has to outlive them. Empty lines are kept, which lets callers
  // count line numbers, but a final line break adds no extra line: "a", CR LF, "b", LF gives "a"
  // and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Pieces of `text` split at ";" and ",", trimmed, empty ones left out.
JsonArray split_list(std::string_view text) {
  JsonArray items;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is taken without a separator after it. "AI;
  // cloud,, " gives "AI" and "cloud".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';' && text[i] != ',') continue;
    const std::string piece = trim(text.substr(start, i - start));
    if (!piece.empty()) items.push_back(Json(piece));
    start = i + 1;
  }
  return items;
}

// The record rules' refusals of the mapped fields as new version 1, laid
// into `errors` (a later refusal under the same key replaces an earlier one).
void validate_new(RecordKind kind, const JsonObject& mapped, JsonObject& errors, SysTime now) {
  // Builds a record just to collect its refusals and throws the record away, so the provenance
  // values are placeholders that reach no ledger. Exceptions other than RecordRefused pass through
  // and end the preview.
  JsonObject provenance;
  provenance["actor"] = "importer";
  provenance["origin"] = "import";
  provenance["mutation_id"] = "preview";
  try {
    (void)create_record(kind, mapped, provenance, now);
  } catch (const RecordRefused& refused) {
    for (const SchemaIssue& issue : refused.issues()) {
      const std::string key = refused_field(issue);
      errors.erase(key);
      errors[key] = issue.message.empty() ? std::string(ROW_INVALID_VALUE) : issue.message;
    }
  }
}

// The version noted here comes back in confirm as the expected version of the target.
Json target_of(const JsonObject& current) {
  JsonObject target;
  target["id"] = current.at("id");
  target["version"] = current.at("version");
  return target;
}

JsonArray sorted_texts(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  JsonArray out;
  for (auto& name : names) out.push_back(Json(std::move(name)));
  return out;
}

JsonArray texts(std::initializer_list<std::string_view> values) {
  JsonArray out;
  for (auto v : values) out.push_back(Json(v));
  return out;
}

// One preview row under construction.
struct Row {
  std::string record_type;
  // Counted from 1: the line number in a source file, the position in a catalyst list, and 1 for
  // the single row of a thesis card.
  std::size_t index = 0;
  // The text row_id hashes: the raw line, the whole card, or a tracker item written back as JSON.
  std::string row_bytes;
  Json external_id = nullptr;
  JsonObject mapped;
  JsonArray rejected;
  JsonObject errors;
  bool duplicate = false;
  // May be set on a rejected row as well, so confirm goes by action and not by this flag.
  bool conflict = false;
  JsonArray missing_evidence;
  Json freshness = nullptr;
  Json target = nullptr;
  // The parsers set create, skip, reject or conflict. A version operation arises later, when the
  // user resolves a conflict that way.
  std::string action;
  // The mapped fields the file itself carries (what a version lays over).
  std::vector<std::string> carried;

  std::string row_id() const {
    return record_type + "-" + std::to_string(index) + "-" +
           sha256_hex(record_type + ":" + row_bytes).substr(0, 20);
  }

  // Leaves out row_bytes and carried; preview keeps the carried names apart in the stage, under
  // the row id.
  Json render() const {
    JsonObject row;
    row["row_id"] = row_id();
    row["source_index"] = static_cast<std::int64_t>(index);
    row["record_type"] = record_type;
    row["external_id"] = external_id;
    row["mapped_fields"] = mapped;
    row["rejected_fields"] = rejected;
    row["validation_errors"] = errors;
    row["duplicate"] = duplicate;
    row["conflict"] = conflict;
    row["missing_evidence"] = missing_evidence;
    row["freshness"] = freshness;
    row["affected_target"] = target;
    row["action"] = action;
    return row;
  }
};

// A row whose record could not be parsed at all.
Row unparsable_row(std::string record_type, std::size_t index, std::string bytes, std::string message) {
  // mapped stays empty and the one error stands under "record", as there is no field to blame. The
  // row is still listed, so a broken line is counted and does not stop the others.
  Row row;
  row.record_type = std::move(record_type);
  row.index = index;
  row.row_bytes = std::move(bytes);
  row.errors["record"] = std::move(message);
  JsonObject freshness;
  freshness["state"] = "unknown";
  freshness["rule"] = ROW_UNPARSABLE_RULE;
  row.freshness = std::move(freshness);
  row.action = "reject";
  return row;
}


// --- Source-intake lines -------------------------------------------------------------

std::string workflow_of(const Json* status) {
  // Missing, null, empty and "open" mean unreviewed, and "closed" means archived. A value that is
  // not a text becomes "", which leaves the judgement to the record rules.
  if (!status || status->is_null()) return "unreviewed";
  if (!status->is_string()) return "";
  const std::string_view text = status->get_string();
  if (text.empty() || text == "open") return "unreviewed";
  if (text == "closed") return "archived";
  return std::string(text);  // reviewed, no_action, needs_more_data and any other value pass through
}

std::vector<Row> source_rows_of(std::string_view text, const Json& snapshot, SysTime now) {
  // emplace keeps the first target when two stored sources share a hash.
  std::map<std::string, Json> stored;  // source_hash → target
  for (const auto& member : snapshot.at("sources").get_object()) {
    const JsonObject& current = member.value().get_object().at("current").get_object();
    if (auto hash = find_string(current, "source_hash")) stored.emplace(std::string(*hash), target_of(current));
  }
  std::set<std::string> seen;
  std::vector<Row> rows;
  const auto lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // Blank lines give no row but still count: with an empty first line, the first record gets
    // index 2.
    if (trim_view(line).empty()) continue;
    std::string parse_error;
    auto parsed = parse_json(line, &parse_error);
    if (!parsed) {
      rows.push_back(unparsable_row("source", n + 1, std::string(line), parse_error));
      continue;
    }
    if (!parsed->is_object()) {
      rows.push_back(unparsable_row("source", n + 1, std::string(line), std::string(ROW_EXPECTED_OBJECT)));
      continue;
    }
    const JsonObject& item = parsed->get_object();
    Row row;
    row.record_type = "source";
    row.index = n + 1;
    row.row_bytes = std::string(line);
    row.external_id = copy_or(item, "id", nullptr);
    std::vector<std::string> rejected;
    for (const auto& member : item) {
      if (!one_of(SOURCE_FIELDS, member.key())) rejected.emplace_back(member.key());
    }
    row.rejected = sorted_texts(std::move(rejected));
    // Checked here because the mapped record does not carry the intake type: source_type is set to
    // "other" for all source rows, so the record rules could not notice a wrong one.
    auto type = find_string(item, "type");
    if (!type || !one_of(SOURCE_INTAKE_TYPES, *type)) row.errors["type"] = ROW_SOURCE_TYPE;
    std::optional<SysTime> created;
    const Json* created_at = find_member(item, "created_at");
    // A missing, null or empty time gets the "required" message. Below, a text without an offset
    // is told apart from one of the wrong form, so the user learns what to mend.
    if (!created_at || created_at->is_null() || (created_at->is_string() && created_at->get_string().empty())) {
      row.errors["created_at"] = ROW_TIMESTAMP_REQUIRED;
    } else {
      bool missing_offset = false;
      auto when = created_at->is_string() ? parse_iso_datetime(created_at->get_string(), &missing_offset)
                                          : std::nullopt;
      if (when) created = SysTime(*when);
      else row.errors["created_at"] = missing_offset ? TIMESTAMP_OFFSET_REQUIRED : ROW_TIMESTAMP_FORM;
    }
    // Taken over the whole parsed item rather than the raw line, so spacing between its members
    // makes no difference, while a change in any value gives a new hash.
    const std::string hash = "sha256:" + sha256_hex(canonical_text(*parsed, true));

    JsonObject& m = row.mapped;
    m["title"] = copy_or(item, "title", "");
    m["publisher"] = copy_or(item, "source", "");
    m["source_type"] = "other";
    const Json url = copy_or(item, "url", nullptr);
    // An empty URL counts as no URL; a value of another type is passed on for the record rules to
    // judge.
    m["url"] = url.is_string() && url.get_string().empty() ? Json(nullptr) : url;
    m["local_reference"] = nullptr;
    m["published_at"] = nullptr;
    m["observed_at"] = created ? Json(normalise_iso_datetime(created_at->get_string())) : Json(nullptr);
    const Json* quality = find_member(item, "evidence_quality");
    m["evidence_grade"] = quality ? *quality : Json("");
    // A missing or null quality or "insufficient" gives unverified; anything else gives
    // single_source, as one intake line cannot corroborate itself.
    const bool unverified = !quality || quality->is_null() || (quality->is_string() && quality->get_string() == "insufficient");
    m["corroboration_state"] = unverified ? "unverified" : "single_source";
    m["linked_assets"] = JsonArray{};
    const Json* theme = find_member(item, "asset_or_theme");
    m["linked_themes"] = theme && !theme->is_null() ? JsonArray{*theme} : JsonArray{};
    m["claim"] = copy_or(item, "summary", "");
    m["thesis_delta"] = copy_or(item, "thesis_delta", "");
    m["risk_delta"] = copy_or(item, "risk_delta", "");
    m["next_action"] = copy_or(item, "next_action", "");
    m["workflow_status"] = workflow_of(find_member(item, "status"));
    m["source_hash"] = hash;
    // Adds to the errors found above and replaces one of the same key. It has to run before the
    // action is chosen, which depends on the errors being complete.
    validate_new(RecordKind::source, m, row.errors, now);

    row.freshness = freshness_status(created, now);
    // The same two gaps for each row, matching the mapping above, which leaves published_at null
    // and does not set a corroborated state.
    row.missing_evidence = texts({"publication timestamp", "corroborating source"});
    // Looked up before the insert, or the row would count as its own duplicate.
    const bool earlier = seen.contains(hash);
    seen.insert(hash);
    // Rejection goes before duplication, so a bad line that is repeated is a reject both times and
    // is merely marked as a duplicate the second time.
    if (!row.rejected.empty() || !row.errors.empty()) {
      row.action = "reject";
      row.duplicate = earlier;
    } else if (earlier || stored.contains(hash)) {
      row.action = "skip";
      row.duplicate = true;
      // The target is filled in only if the ledger holds the hash; a repeat within the file alone
      // has no record to point at.
      if (auto found = stored.find(hash); found != stored.end()) row.target = found->second;
    } else {
      row.action = "create";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- Thesis card ---------------------------------------------------------------------

Json empty_case() {
  // Has the same four members as a parsed table row, so a card without a Bull, Base or Bear row
  // still maps to the full shape.
  JsonObject c;
  c["summary"] = "";
  c["evidence"] = JsonArray{};
  c["trigger"] = "";
  c["risk"] = "";
  return c;
}

std::string strip_backticks(std::string text) {
  // Strips backticks from both ends and keeps those inside: "`ABC`" becomes "ABC", and a text of
  // backticks alone becomes "".
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == '`') ++begin;
  while (end > begin && text[end - 1] == '`') --end;
  return text.substr(begin, end - begin);
}

// A YYYY-MM-DD text as the instant of its midnight, UTC.
std::optional<std::string> midnight_of(std::string_view text) {
  // read_date decides whether the text is a date, so the suffix is not added to something that
  // merely looks like one.
  const Json value(text);
  if (!read_date(&value)) return std::nullopt;
  return std::string(text) + "T00:00:00Z";
}

// Reads the card into sections first and maps them afterwards, so the order of the headings does
// not matter. The whole card is one row: a single unknown heading, label or case rejects it all.
Row thesis_row_of(std::string_view text, const Json& snapshot, SysTime now) {
  Row row;
  row.record_type = "thesis";
  row.index = 1;
  row.row_bytes = std::string(text);
  std::set<std::string> seen_sections;
  std::map<std::string, std::map<std::string, std::string>> labelled;  // section → label → value
  JsonArray next_evidence, sources;
  std::map<std::string, Json> cases;
  std::string section;
  bool in_section = false;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with("## ")) {
      section = trim(line.substr(3));
      in_section = true;
      if (!one_of(THESIS_HEADINGS, section)) row.rejected.push_back(Json("heading:" + section));
      else seen_sections.insert(section);
      continue;
    }
    // Text before the first heading and under an unknown heading is passed over; the unknown
    // heading itself is already noted as rejected.
    if (!in_section || !one_of(THESIS_HEADINGS, section)) continue;
    auto labels = thesis_labels().find(section);
    if (labels != thesis_labels().end()) {
      // Other lines in these sections count as prose and are ignored, but a bullet without a colon
      // or with an unknown label is rejected.
      if (!line.starts_with("- ")) continue;
      const std::string_view body = line.substr(2);
      const std::size_t colon = body.find(':');
      if (colon == std::string_view::npos) {
        row.rejected.push_back(Json(section + ":" + std::string(body)));
        continue;
      }
      const std::string label(body.substr(0, colon));
      if (std::find(labels->second.begin(), labels->second.end(), label) == labels->second.end()) {
        row.rejected.push_back(Json(section + ":" + label));
        continue;
      }
      // Cut at the first colon, so later colons stay in the value. A label given twice in a
      // section keeps the last value.
      labelled[section][label] = strip_backticks(trim(body.substr(colon + 1)));
    } else if (section == "Next evidence" || section == "Sources") {
      if (!line.starts_with("- ")) continue;
      const std::string item = trim(line.substr(2));
      // Items under Sources are not mapped to the thesis; they only decide below whether
      // missing_evidence asks for stable source ids.
      if (!item.empty()) (section == "Sources" ? sources : next_evidence).push_back(Json(item));
    } else if (section == "Bull / Base / Bear") {
      std::string_view cut = trim_view(line);
      if (!cut.starts_with('|')) continue;
      while (!cut.empty() && cut.front() == '|') cut.remove_prefix(1);
      while (!cut.empty() && cut.back() == '|') cut.remove_suffix(1);
      std::vector<std::string> cells;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= cut.size(); ++i) {
        if (i < cut.size() && cut[i] != '|') continue;
        cells.push_back(trim(cut.substr(start, i - start)));
        start = i + 1;
      }
      // front is valid even for a line made of pipes alone, because the loop above pushes at least
      // one cell.
      const std::string& first = cells.front();
      const bool hyphens = !first.empty() && first.find_first_not_of('-') == std::string::npos;
      // Skips the header row and the dashed separator under it, which are part of the table's form
      // and not cases.
      if (first == "---" || first == "Case" || hyphens) continue;
      // A case row needs exactly five cells: name, summary, evidence, trigger, risk. "| Bull |
      // growth | report | beat | churn |" fits; an extra pipe inside a cell makes six and the row
      // is rejected. A repeated case keeps the last row.
      if (cells.size() == 5 && (first == "Bull" || first == "Base" || first == "Bear")) {
        JsonObject c;
        c["summary"] = cells[1];
        c["evidence"] = cells[2].empty() ? JsonArray{} : JsonArray{Json(cells[2])};
        c["trigger"] = cells[3];
        c["risk"] = cells[4];
        cases[first] = std::move(c);
      } else {
        row.rejected.push_back(Json("case:" + first));
      }
    }
  }

  std::vector<std::string> missing;
  for (std::string_view heading : THESIS_HEADINGS) {
    if (!seen_sections.contains(std::string(heading))) missing.emplace_back(heading);
  }
  // Sorted, so the message lists the headings alphabetically and not in the order of the table.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    std::string sentence(ROW_MISSING_HEADINGS);
    for (std::size_t i = 0; i < missing.size(); ++i) sentence += (i ? ", " : "") + missing[i];
    row.errors["headings"] = sentence;
  }

  // Returns null for a label the card lacks and a pointer to "" for one left blank. The carry
  // calls below depend on that difference.
  auto label = [&](std::string_view section_name, std::string_view name) -> const std::string* {
    auto s = labelled.find(std::string(section_name));
    if (s == labelled.end()) return nullptr;
    auto l = s->second.find(std::string(name));
    return l == s->second.end() ? nullptr : &l->second;
  };
  // Takes the place of the JSON helper of the same name within this function.
  auto text_or_empty = [](const std::string* value) { return value ? Json(*value) : Json(""); };
  auto carry = [&](std::string_view field) { row.carried.emplace_back(field); };

  JsonObject& m = row.mapped;
  const std::string* asset = label("Asset", "Ticker/name");
  m["asset_identity"] = text_or_empty(asset);
  m["portfolio_role"] = text_or_empty(label("Asset", "Portfolio role"));
  const std::string* current_state = label("Asset", "Current state");
  // The card's word "owned" is stored as "held", and a missing label gives "unknown"; other words
  // go to the record rules as they are.
  m["current_state"] = current_state ? Json(*current_state == "owned" ? std::string("held") : *current_state)
                                     : Json("unknown");
  const std::string* decision_state = label("Asset", "Decision state");
  m["decision_state"] = decision_state ? Json(*decision_state) : Json("needs_more_data");
  m["one_sentence_thesis"] = text_or_empty(label("Thesis", "One-sentence thesis"));
  m["time_horizon"] = text_or_empty(label("Thesis", "Time horizon"));
  const std::string* drivers = label("Thesis", "Key drivers");
  m["drivers"] = drivers ? split_list(*drivers) : JsonArray{};
  // A fixed text, as the card has no section for assumptions. It is not among the carried fields,
  // so a version leaves it out and does not lay it over the stored assumptions.
  m["assumptions"] = JsonArray{Json(CARD_ASSUMPTION)};
  using Case = std::pair<std::string_view, std::string_view>;
  for (const auto& [name, key] : {Case{"Bull", "bull_case"}, Case{"Base", "base_case"}, Case{"Bear", "bear_case"}}) {
    auto found = cases.find(std::string(name));
    m[key] = found == cases.end() ? empty_case() : found->second;
  }
  JsonArray gates;
  // The gates follow this order and not the card's, and keep their label in the text, as in
  // "Drawdown review level: 20%". A missing label adds nothing.
  for (std::string_view gate : {"Max exposure / concentration", "Drawdown review level", "Stale-data cutoff"}) {
    if (const std::string* value = label("Risk gates", gate)) gates.push_back(Json(std::string(gate) + ": " + *value));
  }
  m["risk_gates"] = std::move(gates);
  const std::string* invalidation = label("Risk gates", "Invalidation events");
  m["invalidation_events"] = invalidation ? split_list(*invalidation) : JsonArray{};
  const std::string* correlated = label("Risk gates", "Correlated exposures");
  m["correlated_exposures"] = correlated ? split_list(*correlated) : JsonArray{};
  m["next_evidence"] = next_evidence;
  m["linked_source_ids"] = JsonArray{};
  m["linked_catalyst_ids"] = JsonArray{};
  const std::string* checked = label("What changed", "Date checked");
  std::optional<std::string> reviewed = checked ? midnight_of(*checked) : std::nullopt;
  m["last_reviewed_at"] = reviewed ? Json(*reviewed) : Json(nullptr);
  // A card without a checked date is fine and maps to null; an error arises only for a date that
  // is given and cannot be read.
  if (checked && !reviewed) row.errors["last_reviewed_at"] = ROW_DATE_CHECKED;

  // These count as carried even when the card leaves them empty, so a version lays the empty value
  // over the target. The four below are carried only if their label is there, so that a default
  // does not overwrite a stored state.
  for (std::string_view field : {"asset_identity", "portfolio_role", "one_sentence_thesis", "time_horizon", "drivers",
                                 "bull_case", "base_case", "bear_case", "risk_gates", "invalidation_events",
                                 "next_evidence"}) {
    carry(field);
  }
  if (current_state) carry("current_state");
  if (decision_state) carry("decision_state");
  if (correlated) carry("correlated_exposures");
  if (checked) carry("last_reviewed_at");

  validate_new(RecordKind::thesis, m, row.errors, now);

  // The asset is trimmed and upper-cased before the lookup, so "abc" on a card finds a thesis
  // stored as "ABC".
  const Json* stored = asset ? thesis_for_asset(snapshot, unicode_upper(trim(*asset))) : nullptr;
  if (stored) {
    row.conflict = true;
    row.target = target_of(stored->get_object());
  }
  // Rejection outranks conflict. A card for an asset with a stored thesis is a conflict even when
  // nothing differs, since the contents are not compared here.
  if (!row.rejected.empty() || !row.errors.empty()) row.action = "reject";
  else row.action = stored ? "conflict" : "create";
  row.missing_evidence = sources.empty() ? JsonArray{} : texts({"stable linked source IDs"});
  row.freshness = freshness_status(reviewed ? read_datetime(&m["last_reviewed_at"]) : std::nullopt, now);
  row.external_id = asset ? Json(*asset) : Json(nullptr);
  return row;
}

// --- Catalyst tracker ----------------------------------------------------------------

std::string item_bytes(const Json& item) {
  // Tracker items have no line of their own to hash, so the parsed item is written back in one
  // fixed format. Spacing in the file therefore does not change the row id.
  JsonWriteOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return write_json(item, options);
}

// The identity of a tracker row, its fields normalised as the record rules
// normalise them.
std::string row_identity(const JsonObject& mapped) {
  // Works on a copy, so the preview still shows the fields as the file gave them. An asset " abc "
  // compares as "ABC", while a theme is trimmed and keeps its case; entries that are not texts are
  // left as they are.
  JsonObject normal = mapped;
  auto normalise = [&](std::string_view key, bool upper) {
    JsonArray out;
    for (const Json& entry : mapped.at(key).get_array()) {
      if (!entry.is_string()) {
        out.push_back(entry);
        continue;
      }
      const std::string text = trim(entry.get_string());
      out.push_back(Json(upper ? unicode_upper(text) : text));
    }
    normal[key] = std::move(out);
  };
  normalise("linked_assets", true);
  normalise("linked_themes", false);
  return catalyst_identity(normal);
}


std::vector<Row> catalyst_rows_of(std::string_view bytes, const Json& snapshot, SysTime now) {
  // A tracker is one JSON document, so a syntax error refuses the whole file, unlike source
  // intake, where a bad line costs one row.
  auto parsed = parse_json(bytes);
  if (!parsed) refuse(IMPORT_TRACKER_NOT_JSON);
  const Json* list = parsed->is_object() ? find_member(parsed->get_object(), "catalysts") : nullptr;
  if (!list || !list->is_array()) refuse(IMPORT_TRACKER_NO_LIST);
  std::vector<std::string> top_extra;
  // An unknown key beside the list belongs to no single item, so it is added to the rejected
  // fields of each item that is an object, which rejects them all.
  for (const auto& member : parsed->get_object()) {
    if (!one_of(CATALYST_TOP_FIELDS, member.key())) top_extra.emplace_back(member.key());
  }
  std::sort(top_extra.begin(), top_extra.end());
  // The pointers lead into snapshot, which has to stay alive and unchanged while the rows are
  // built.
  std::multimap<std::string, const JsonObject*> stored;  // identity → current
  for (const auto& member : snapshot.at("catalysts").get_object()) {
    const JsonObject& current = member.value().get_object().at("current").get_object();
    stored.emplace(catalyst_identity(current), &current);
  }
  const Date today = utc_date(now);
  std::set<std::string> seen;
  std::vector<Row> rows;
  std::size_t index = 0;
  for (const Json& value : list->get_array()) {
    ++index;
    if (!value.is_object()) {
      rows.push_back(unparsable_row("catalyst", index, item_bytes(value), std::string(ROW_EXPECTED_OBJECT)));
      continue;
    }
    const JsonObject& item = value.get_object();
    Row row;
    row.record_type = "catalyst";
    row.index = index;
    row.row_bytes = item_bytes(value);
    row.external_id = copy_or(item, "id", nullptr);
    std::vector<std::string> rejected;
    for (const auto& member : item) {
      if (!one_of(CATALYST_FIELDS, member.key())) rejected.emplace_back(member.key());
    }
    std::sort(rejected.begin(), rejected.end());
    for (const auto& key : rejected) row.rejected.push_back(Json(key));
    for (const auto& key : top_extra) row.rejected.push_back(Json(key));

    JsonObject& m = row.mapped;
    // Notes the field once if one of its file keys is present, even with a null value, so a
    // version can lay an explicit null over the target while an absent key leaves the target
    // alone.
    auto carried_from = [&](std::string_view field, std::initializer_list<std::string_view> keys) {
      for (auto key : keys) {
        if (find_member(item, key)) {
          row.carried.emplace_back(field);
          return;
        }
      }
    };
    const Json* asset = find_member(item, "asset");
    m["linked_assets"] = asset && !asset->is_null() ? JsonArray{*asset} : JsonArray{};
    const Json* theme = find_member(item, "theme");
    m["linked_themes"] = theme && !theme->is_null() ? JsonArray{*theme} : JsonArray{};
    m["event_date"] = copy_or(item, "date", nullptr);
    m["window_start"] = copy_or(item, "window_start", nullptr);
    m["window_end"] = copy_or(item, "window_end", nullptr);
    m["catalyst_type"] = copy_or(item, "type", "");
    const Json* verification = find_member(item, "verification_status");
    m["verification_status"] = verification && !verification->is_null() ? *verification : Json("unverified");
    const Json* description = given_member(item, "description", /*empty_list_too=*/true);
    // summary stands in when description is not given, as portfolio_implication does for
    // implication below. carried_from lists the same pairs and has to be kept in step.
    m["description"] = description ? *description : copy_or(item, "summary", "");
    m["watch_for"] = copy_or(item, "watch_for", "");
    const Json* implication = given_member(item, "implication", /*empty_list_too=*/true);
    m["implication"] = implication ? *implication : copy_or(item, "portfolio_implication", "");
    const Json* source_ids = find_member(item, "source_ids");
    m["linked_source_ids"] = source_ids && !source_ids->is_null() ? *source_ids : Json(JsonArray{});
    const Json* status = find_member(item, "status");
    m["status"] = status && !status->is_null() ? *status : Json("upcoming");
    const Json* evidence = find_member(item, "resolution_evidence");
    m["resolution_evidence"] = evidence && !evidence->is_null() ? *evidence : Json(JsonArray{});
    carried_from("linked_assets", {"asset"});
    carried_from("linked_themes", {"theme"});
    carried_from("event_date", {"date"});
    carried_from("window_start", {"window_start"});
    carried_from("window_end", {"window_end"});
    carried_from("catalyst_type", {"type"});
    carried_from("verification_status", {"verification_status"});
    carried_from("description", {"description", "summary"});
    carried_from("watch_for", {"watch_for"});
    carried_from("implication", {"implication", "portfolio_implication"});
    carried_from("linked_source_ids", {"source_ids"});
    carried_from("status", {"status"});
    carried_from("resolution_evidence", {"resolution_evidence"});
    validate_new(RecordKind::catalyst, m, row.errors, now);

    const std::string identity = row_identity(m);
    // Looked up before the insert, so the first row of an identity is not a duplicate of itself.
    const bool duplicate = seen.contains(identity);
    seen.insert(identity);
    const JsonObject* target = nullptr;
    if (auto found = stored.find(identity); found != stored.end()) target = found->second;
    // Only these two texts are compared, without outer spaces. An item that matches a stored
    // identity and both texts is skipped, even if its watch_for differs.
    const bool same = target && trim(text_or_empty(*target, "description")) == trim(text_or_empty(m, "description")) &&
                      trim(text_or_empty(*target, "implication")) == trim(text_or_empty(m, "implication"));
    if (target) row.target = target_of(*target);
    row.conflict = target && !same;
    // The order matters: errors outrank a skip, and a skip outranks a conflict. A second row of
    // the same identity is therefore skipped even if its texts differ from the stored ones.
    if (!row.rejected.empty() || !row.errors.empty()) {
      row.action = "reject";
    } else if (duplicate || same) {
      row.action = "skip";
      row.duplicate = true;
    } else {
      row.action = target ? "conflict" : "create";
    }
    // These may hold values of other types on a rejected row, so they are read as "" where they
    // are not texts, and a freshness can still be given.
    const std::string stored_status = m["status"].is_string() ? std::string(m["status"].get_string()) : "";
    const std::string verification_text =
        m["verification_status"].is_string() ? std::string(m["verification_status"].get_string()) : "";
    row.freshness = catalyst_status(stored_status, read_date(&m["event_date"]), read_date(&m["window_end"]),
                                    verification_text, today);
    const bool has_sources = source_ids && source_ids->is_array() && !source_ids->get_array().empty();
    row.missing_evidence = has_sources ? JsonArray{} : texts({"linked source ID"});
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> rows_of(std::string_view format_id, std::string_view bytes, const Json& snapshot, SysTime now) {
  // Also refuses an unknown format, which is what makes the last return below safe to reach
  // without a test of its own.
  check_selected_content(format_id, bytes);
  if (format_id == "source-intake-jsonl") return source_rows_of(bytes, snapshot, now);
  if (format_id == "thesis-card-markdown") return {thesis_row_of(bytes, snapshot, now)};
  return catalyst_rows_of(bytes, snapshot, now);
}

// Research stages: named by format and content (a new preview of the same
// bytes replaces its stage), written under the folder's lock, read without
// one, never expiring; each refusal has its own sentence.
StageStore research_stages(const fs::path& folder, const platform::Env& env) {
  return StageStore({.folder = folder,
                     .ids = {StageIdShape::prefixed_hex, std::string(STAGE_PREFIX)},
                     .locking = StageLocking::folder_writes,
                     .schema_version = STAGE_SCHEMA_VERSION,
                     .refuse = [](StageProblem problem) {
                       // The cases need no break because refuse does not return.
                       switch (problem) {
                         case StageProblem::bad_id: refuse(IMPORT_STAGE_ID_INVALID);
                         case StageProblem::missing: refuse(IMPORT_STAGE_NOT_FOUND);
                         case StageProblem::unreadable: refuse(IMPORT_STAGE_UNREADABLE);
                         case StageProblem::other_version: refuse(IMPORT_STAGE_VERSION);
                       }
                     }},
                    env);
}

// -1 stands for a missing or non-integer value. confirm relies on it: a negative version means
// that no expected version is passed on.
std::int64_t int_at(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value && value->is_int64()) return value->get_int64();
  if (value && value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  return -1;
}

// The fields a version operation of `row` lays over its target.
JsonObject version_payload(const JsonObject& stage, const JsonObject& row) {
  const JsonObject& mapped = row.at("mapped_fields").get_object();
  const std::string row_id = text_or_empty(row, "row_id");
  const Json* kept = find_member(stage, VERSION_FIELDS_KEY);
  const Json* fields = kept && kept->is_object() ? find_member(kept->get_object(), row_id) : nullptr;
  JsonObject payload;
  // The kept names pick the values out of mapped_fields. With the names "status" and "event_date",
  // the payload has those two fields and the rest of the target is not mentioned.
  if (fields && fields->is_array()) {
    for (const Json& name : fields->get_array()) {
      if (!name.is_string()) continue;
      if (const Json* value = find_member(mapped, name.get_string())) payload[name.get_string()] = *value;
    }
    return payload;
  }
  // A stage without the list: everything but what a file never carries.
  payload = mapped;
  // Only thesis rows lose these three, which thesis_row_of fills with fixed defaults; for a
  // catalyst, linked_source_ids comes from the file and stays.
  for (std::string_view never : {"assumptions", "linked_source_ids", "linked_catalyst_ids"}) {
    if (text_or_empty(row, "record_type") == "thesis") payload.erase(never);
  }
  return payload;
}

}  // namespace

// Also serves as the test for a supported format: no value means unknown.
std::optional<std::string_view> format_extension(std::string_view format_id) {
  for (const ImportFormat& format : SUPPORTED_FORMATS) {
    if (format.format_id == format_id) return format.extension;
  }
  return std::nullopt;
}

void check_selected_name(std::string_view format_id, std::string_view selected_name) {
  const auto extension = format_extension(format_id);
  if (!extension) refuse(IMPORT_FORMAT_UNSUPPORTED);
  const std::string lower = ascii_lower(selected_name);
  // The exact names are tested along with two parts of names, all in lower case, so
  // "My-Advisor-Notes.md" is refused as well. This comes before the extension test, so such a file
  // gets this message even with a wrong extension.
  if (one_of(FORBIDDEN_NAMES, lower) || lower.find("financial_context") != std::string::npos ||
      lower.find("advisor") != std::string::npos) {
    refuse(IMPORT_NOT_RESEARCH_INPUT);
  }
  if (extension_of(selected_name) != *extension) refuse(IMPORT_EXTENSION_MISMATCH);
}

// Source and card files need valid UTF-8 here; the tracker needs to parse and to hold a
// "catalysts" array. Single rows are not judged at this point.
void check_selected_content(std::string_view format_id, std::string_view bytes) {
  if (format_id == "source-intake-jsonl") {
    if (!is_valid_utf8(bytes)) refuse(IMPORT_SOURCES_NOT_UTF8);
  } else if (format_id == "thesis-card-markdown") {
    if (!is_valid_utf8(bytes)) refuse(IMPORT_CARD_NOT_UTF8);
  } else if (format_id == "catalyst-tracker-json") {
    auto parsed = parse_json(bytes);
    if (!parsed) refuse(IMPORT_TRACKER_NOT_JSON);
    const Json* list = parsed->is_object() ? find_member(parsed->get_object(), "catalysts") : nullptr;
    if (!list || !list->is_array()) refuse(IMPORT_TRACKER_NO_LIST);
  } else {
    refuse(IMPORT_FORMAT_UNSUPPORTED);
  }
}

// The name comes from the content, so the same bytes in the same format lead to the same path and
// a repeated upload replaces its own copy.
fs::path upload_copy_path(const fs::path& research_folder, std::string_view bytes, std::string_view format_id) {
  const auto extension = format_extension(format_id);
  if (!extension) refuse(IMPORT_FORMAT_UNSUPPORTED);
  return research_folder / "imports" / "uploads" / ("selected-" + sha256_hex(bytes) + std::string(*extension));
}

namespace {

// Every upload, and every stage, is written under the lock of its folder
// (the lock file beside the folder, not in it): whoever holds it and finds
// temporaries there knows their writers died, and sweeps them first.
storage::FileLock folder_write_lock(const fs::path& folder, const platform::Env& env) {
  auto lock = file_lock(folder, env);
  storage::remove_orphaned_temporaries_in(folder, *env.fs);
  return lock;
}

}  // namespace

// Writes the bytes and then gives the copy the modification time passed in. A stage made from the
// copy records that time, so uploading the same bytes again with the same time leaves the stage
// confirmable.
fs::path keep_upload_copy(const fs::path& research_folder, std::string_view bytes, std::string_view format_id,
                          std::int64_t modified_ns, const platform::Env& env) {
  const fs::path path = upload_copy_path(research_folder, bytes, format_id);
  auto lock = folder_write_lock(path.parent_path(), env);
  atomic_write_bytes(path, bytes, env);
  platform::FileSystem& files = *env.fs;
  const int fd = files.open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct timespec times[2];
  // Splits the nanoseconds into whole seconds and a rest: 1,500,000,000 becomes 1 second and
  // 500,000,000 nanoseconds.
  times[0].tv_sec = static_cast<time_t>(modified_ns / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(modified_ns % 1'000'000'000);
  times[1] = times[0];
  try {
    files.set_times(fd, times, path);
  } catch (...) {
    ::close(fd);
    // The descriptor is closed on this path as well as on the normal one, so a failure to set the
    // times does not leak it.
    throw;
  }
  ::close(fd);
  return path;
}

ResearchImportService::ResearchImportService(ResearchLedgerStore store) : store_(std::move(store)) {}

fs::path ResearchImportService::stage_folder() const { return store_.research_folder() / "imports" / "stages"; }

Json ResearchImportService::preview(const fs::path& path, std::string_view format_id,
                                    std::optional<std::string> selected_name, std::optional<SysTime> now) {
  if (!format_extension(format_id)) refuse(IMPORT_FORMAT_UNSUPPORTED);
  if (path.empty() || !file_state(path, *store_.env().fs)) refuse(IMPORT_CHOOSE_FILE);
  // selected_name lets an uploaded file be judged and shown under the name the user chose, as its
  // copy on disk is named after a hash.
  const std::string name = selected_name.value_or(path.filename().string());
  check_selected_name(format_id, name);
  auto read = read_with_state(path, *store_.env().fs);
  if (!read) refuse(IMPORT_CHOOSE_FILE);
  // Different states around the read mean that the file was written meanwhile, so the bytes could
  // mix old and new content.
  if (!(read->before == read->after)) refuse(IMPORT_CHANGED_WHILE_PREVIEWED);
  const SysTime when = now.value_or(store_.env().clock->now());
  const std::string checksum = checksum_of(read->bytes);
  const Json snapshot = store_.snapshot();
  const std::vector<Row> rows = rows_of(format_id, read->bytes, snapshot, when);

  JsonObject summary;
  // All five counters start at 0, so the answer has them even for an empty file. "version" stays 0
  // in a preview, as no parser gives that action.
  for (std::string_view action : {"create", "version", "skip", "reject", "conflict"}) summary[action] = 0;
  JsonArray rendered;
  JsonObject version_fields;
  for (const Row& row : rows) {
    summary[row.action] = summary[row.action].as_int64() + 1;
    rendered.push_back(row.render());
    // Source rows are left out because they do not become conflicts, so no version is made from
    // them.
    if (row.record_type != "source") {
      JsonArray fields;
      for (const auto& field : row.carried) fields.push_back(Json(field));
      version_fields[row.row_id()] = std::move(fields);
    }
  }
  const std::string stage_id =
      std::string(STAGE_PREFIX) + sha256_hex(std::string(format_id) + ":" + checksum).substr(0, 32);
  JsonObject stage;
  stage["schema_version"] = STAGE_SCHEMA_VERSION;
  stage["stage_id"] = stage_id;
  stage["format_id"] = format_id;
  stage["source_name"] = name;
  stage["source_checksum"] = checksum;
  stage["source_size"] = read->after.size;
  stage["source_mtime_ns"] = read->after.mtime_ns;
  stage["summary"] = std::move(summary);
  stage["rows"] = std::move(rendered);
  // Made absolute, so that confirm finds the file even if the working directory has changed by
  // then.
  stage["source_path"] = fs::absolute(path).lexically_normal().string();
  stage["staged_at"] = iso_utc(when);
  stage[VERSION_FIELDS_KEY] = std::move(version_fields);
  research_stages(stage_folder(), store_.env()).write(stage);

  // Runs after the write: the stage on disk keeps these members for confirm, and the caller's
  // answer goes without them.
  for (std::string_view internal :
       std::initializer_list<std::string_view>{"schema_version", "source_path", "staged_at", VERSION_FIELDS_KEY}) {
    stage.erase(internal);
  }
  return stage;
}

Json ResearchImportService::confirm(std::string_view stage_id, std::string_view mutation_id, const Json& resolutions,
                                    std::optional<SysTime> now) {
  const Json stored = research_stages(stage_folder(), store_.env()).read(stage_id);
  const JsonObject& stage = stored.get_object();
  const Json* rows_value = find_member(stage, "rows");
  if (!rows_value || !rows_value->is_array()) refuse(IMPORT_STAGE_UNREADABLE);

  const fs::path source_path = text_or_empty(stage, "source_path");
  const std::string checksum = text_or_empty(stage, "source_checksum");
  // A missing size comes as -1 and turns into the largest unsigned value, which no file has, so
  // the check below refuses a stage without it.
  const FileState staged{static_cast<std::uint64_t>(int_at(stage, "source_size")), int_at(stage, "source_mtime_ns")};
  auto read = source_path.empty() ? std::nullopt : read_with_state(source_path, *store_.env().fs);
  // The state has to match before and after the read, and the checksum has to match too, which
  // catches changed content with the same size and time. The rows come from the stage and are not
  // parsed again, so they have to describe these very bytes.
  if (!read || !(read->before == staged) || !(read->after == staged) || checksum_of(read->bytes) != checksum) {
    refuse(IMPORT_CHANGED_AFTER_PREVIEW, ErrorKind::conflict);
  }

  const JsonObject chosen = resolutions.is_object() ? resolutions.get_object() : JsonObject{};
  std::set<std::string> conflict_ids;
  for (const Json& row : rows_value->get_array()) {
    if (!row.is_object() || text_or_empty(row.get_object(), "action") != "conflict") continue;
    const std::string row_id = text_or_empty(row.get_object(), "row_id");
    conflict_ids.insert(row_id);
    // Each conflict needs an explicit "version" or "skip"; there is no default. This loop finishes
    // before the operations are built, which is why chosen.at further down finds its entry.
    auto choice = find_string(chosen, row_id);
    if (!choice || (*choice != "version" && *choice != "skip")) {
      refuse(replace_placeholder(IMPORT_RESOLUTION_REQUIRED, "{row_id}", row_id), ErrorKind::conflict,
             ResearchImportError::Field::resolutions);
    }
  }
  // A resolution for a row that is not a conflict is refused and not ignored, so a mistyped or
  // outdated row id is noticed.
  for (const auto& member : chosen) {
    if (!conflict_ids.contains(std::string(member.key()))) refuse(IMPORT_RESOLUTION_UNKNOWN, ErrorKind::invalid_input, ResearchImportError::Field::resolutions);
  }

  std::vector<ImportOperation> operations;
  std::int64_t skipped = 0, rejected = 0;
  for (const Json& value : rows_value->get_array()) {
    if (!value.is_object()) refuse(IMPORT_STAGE_UNREADABLE);
    const JsonObject& row = value.get_object();
    const std::string action = text_or_empty(row, "action");
    const std::string row_id = text_or_empty(row, "row_id");
    const std::string collection =
        text_or_empty(row, "record_type") == "source" ? "sources"
        : text_or_empty(row, "record_type") == "thesis" ? "theses"
        : text_or_empty(row, "record_type") == "catalyst" ? "catalysts"
                                                    : text_or_empty(row, "record_type");
    const Json* mapped = find_member(row, "mapped_fields");
    if (action == "create") {
      operations.push_back({"create", collection, mapped ? *mapped : Json(JsonObject{}), row_id, "", std::nullopt});
    } else if (action == "conflict" && chosen.at(row_id).get_string() == "version") {
      const Json* target = find_member(row, "affected_target");
      if (!target || !target->is_object()) refuse(IMPORT_STAGE_UNREADABLE);
      const std::int64_t expected = int_at(target->get_object(), "version");
      // Carries the target's id and the version seen in the preview, so the store is told which
      // version the user's decision was about.
      operations.push_back({"version", collection, Json(version_payload(stage, row)), row_id,
                            text_or_empty(target->get_object(), "id"),
                            expected < 0 ? std::nullopt : std::optional<std::int64_t>(expected)});
    } else if (action == "conflict" || action == "skip") {
      // Conflicts resolved as "skip" are counted with the rows the preview skipped; with two of
      // each, skipped is 4.
      ++skipped;
    } else {
      ++rejected;
    }
  }

  // The last look at the file runs under the ledger lock, before the write:
  // a refusal here leaves the ledger as it was.
  auto unchanged = [&] {
    const auto after = file_state(source_path, *store_.env().fs);
    if (!after || !(*after == staged)) refuse(IMPORT_CONFIRMATION_CHANGED_SOURCE);
  };
  // unchanged is passed as a callback because the store has to run it at its own point in the
  // write; calling it here first would leave a gap before the lock.
  Json result = store_.apply_import_batch(operations, mutation_id, checksum, stage_id, now, unchanged);
  JsonObject& answer = result.as_object();
  answer["stage_id"] = stage_id;
  answer["source_checksum"] = checksum;
  answer["skipped"] = skipped;
  answer["rejected"] = rejected;
  answer["source_preserved"] = true;
  return result;
}

}  // namespace marrowkit::research
