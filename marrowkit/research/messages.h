/*
 * Holds the fixed texts of the research code as constexpr string_view constants, which need no
 * allocation and stay valid for the whole run. The record schemas copy them into std::string when
 * a rule fails, and the status functions put the rule texts in the "rule" member of their result.
 * Names in braces are plain characters at this point: nothing here substitutes them, so the code
 * that uses such a constant must fill each one by its exact name. The rule texts describe
 * conditions computed elsewhere, so a changed condition needs its sentence changed as well.
 */
#pragma once
// Every sentence the research ledger says to the user: record rules, the
// refusals of a brief's draft, derived-state rules, store failures, view
// texts and importer refusals.

#include <string_view>

namespace marrowkit::research {

// Record rules.
inline constexpr std::string_view SOURCE_REFERENCE_REQUIRED = "A source requires a URL or local reference.";
// Applies when url has text; a source that gives just a local reference is not held to this rule.
inline constexpr std::string_view SOURCE_URL_SCHEME = "Source URL must use http or https.";
// The comparison is made on case-folded text, so the alias "Robotics" is refused for a theme named
// "ROBOTICS".
inline constexpr std::string_view THEME_ALIAS_REPEATS_NAME = "Theme aliases cannot repeat the canonical name.";
// One sentence for two failures: neither timing given, and both given at once.
inline constexpr std::string_view CATALYST_TIMING_EITHER = "Use either event_date or a bounded window.";
// Refuses a window with one end missing. A catalyst with no window at all passes this rule and is
// judged by the one before it.
inline constexpr std::string_view CATALYST_WINDOW_BOTH = "A bounded catalyst requires window_start and window_end.";
// Equal ends pass, so a window may cover a single day.
inline constexpr std::string_view CATALYST_WINDOW_ORDER = "window_start must be on or before window_end.";
// Resolved is the one status that needs evidence; a dismissed catalyst may have none.
inline constexpr std::string_view CATALYST_RESOLVED_EVIDENCE = "A resolved catalyst requires resolution evidence.";
inline constexpr std::string_view TIMESTAMP_OFFSET_REQUIRED = "Timestamp must include a timezone.";
// Serves twice in the source schema: as the text of the error thrown for a bad hash and as the
// message handed to the field itself.
inline constexpr std::string_view SOURCE_HASH_FORM =
    "Use 64 lower-case hexadecimal digits, optionally after sha256:.";
inline constexpr std::string_view SCHEMA_VERSION_ONE = "Research records use schema version 1.";
// create_record attaches this to each ledger-owned field found in a payload, so one refusal can
// carry it up to five times.
inline constexpr std::string_view FIELD_SET_BY_LEDGER = "This field is set by the research ledger.";

// Derived-state rules.
inline constexpr std::string_view FRESHNESS_RULE = "future if age < 0; fresh <= 30d; aging <= 90d; stale > 90d";
// The order of the words is the order of precedence in derived_source_status. A conflicting source
// that is also stale and marked reviewed is reported as conflicting.
inline constexpr std::string_view SOURCE_STATUS_RULE =
    "conflict/unsupported, then freshness exception, then explicit workflow state";
// The boundary is event_date or, without one, window_end. It counts as past from the following
// day, so a catalyst dated today is still upcoming.
inline constexpr std::string_view CATALYST_STATUS_RULE =
    "resolved/dismissed are terminal; past unresolved boundary is stale; otherwise upcoming";
// The 45 days are quoted as text, while thesis_review_status compares with THESIS_REVIEW_DAYS; the
// number and the sentence have to change together.
inline constexpr std::string_view THESIS_REVIEW_RULE =
    "missing if absent; future if age < 0; current <= 45d; stale > 45d";

}  // namespace marrowkit::research

namespace marrowkit::research {

// Store failures.
inline constexpr std::string_view MUTATION_ID_LENGTH = "Mutation ID must contain 1 to 128 characters.";
inline constexpr std::string_view LEDGER_UNREADABLE = "The research ledger was unreadable and was quarantined.";
inline constexpr std::string_view LEDGER_UNREADABLE_RECOVERY =
    "The research ledger was unreadable and was isolated for recovery.";
inline constexpr std::string_view LEDGER_ROOT_NOT_OBJECT = "The research ledger root must be an object.";
inline constexpr std::string_view LEDGER_SCHEMA_INVALID = "The research ledger schema version is invalid.";
inline constexpr std::string_view LEDGER_SCHEMA_NEWER = "A newer research schema is not supported.";
inline constexpr std::string_view LEDGER_SCHEMA_NEWER_RECOVERY =
    "A newer research schema was backed up and isolated for recovery.";
// {n} must be replaced before the sentence is shown, otherwise the braces reach the reader.
inline constexpr std::string_view LEDGER_SCHEMA_UNSUPPORTED = "Research schema {n} is not supported.";
inline constexpr std::string_view LEGACY_NOT_LIST = "Legacy {collection} must be a list.";
inline constexpr std::string_view COLLECTIONS_INVALID = "Research ledger collections are invalid.";
inline constexpr std::string_view AUDIT_INVALID = "Research ledger audit is invalid.";
inline constexpr std::string_view ENTRY_INVALID = "Research entry {key} is invalid.";
inline constexpr std::string_view ENTRY_KEY_MISMATCH = "Research entry key {key} does not match its stable ID.";
inline constexpr std::string_view BRIEF_INVALID = "Ticker Intelligence brief {key} is invalid.";
inline constexpr std::string_view BRIEF_BAD_ID = "Ticker Intelligence brief {key} has an invalid ID.";
inline constexpr std::string_view THESIS_EXISTS = "A thesis for {asset} already exists.";
inline constexpr std::string_view THEME_EXISTS = "A theme for {name} already exists.";
inline constexpr std::string_view RECORD_NOT_FOUND = "Research record {id} was not found.";
// Two placeholders with different meanings: swapping them still gives a readable sentence but
// tells the reader the wrong version is current.
inline constexpr std::string_view VERSION_CONFLICT = "Version conflict: expected {expected}, current {current}.";
// One placeholder stands for all refused names, so they must be joined into one string first.
inline constexpr std::string_view IMMUTABLE_CHANGED = "Immutable research fields cannot be changed: {names}.";
inline constexpr std::string_view STAGED_OPERATION_INVALID = "Staged research operation is invalid.";
inline constexpr std::string_view IMPORT_SOURCE_EXISTS = "The research source now exists; preview again.";
inline constexpr std::string_view IMPORT_THESIS_EXISTS = "The research thesis now exists; preview again.";
inline constexpr std::string_view IMPORT_CATALYST_EXISTS = "The research catalyst now exists; preview again.";
inline constexpr std::string_view IMPORT_TARGET_GONE = "Research import target {id} no longer exists.";
// Has the same two placeholders as VERSION_CONFLICT but is a separate constant, so renaming a
// placeholder there does not rename it here.
inline constexpr std::string_view IMPORT_VERSION_CONFLICT =
    "Research import version conflict: expected {expected}, current {current}.";
inline constexpr std::string_view BRIEF_ID_BLANK = "Use a valid intelligence brief ID.";
inline constexpr std::string_view BRIEF_NOT_FOUND = "Intelligence brief was not found.";
// The draft a confirmed Ticker Intelligence brief carries (brief_draft.h).
inline constexpr std::string_view EVIDENCE_NEEDS_IDS = "An evidence attribution requires at least one evidence ID.";
inline constexpr std::string_view EVIDENCE_URL_SCHEME = "Evidence URL must use HTTP or HTTPS.";
inline constexpr std::string_view EVIDENCE_IDS_NOT_UNIQUE = "Evidence IDs must be unique.";
// {id}
inline constexpr std::string_view EVIDENCE_OTHER_TICKER = "Evidence {id} belongs to a different ticker.";
// {id}
inline constexpr std::string_view CLAIM_UNKNOWN_EVIDENCE = "Claim references unknown evidence ID: {id}";
inline constexpr std::string_view NOT_A_STRUCTURED_OBJECT = "Provider output must be a structured object.";
// The confirmation of a Ticker Intelligence draft.
inline constexpr std::string_view BRIEF_DEFAULT_ROLE = "Research watchlist; no private position context supplied.";
inline constexpr std::string_view BRIEF_RESOLUTION_EVIDENCE = "Confirmed in reviewed Ticker Intelligence evidence.";
// A prefix rather than a sentence. It ends in a colon with no space, so whatever is appended
// follows directly.
inline constexpr std::string_view BRIEF_LOCAL_REFERENCE_PREFIX = "ticker-intelligence:";
// A key already used for another change (another operation or another body).
inline constexpr std::string_view MUTATION_KEY_REUSED =
    "This idempotency key was already used for a different research change; send a new key.";
// Writes while a quarantined ledger's recovery issue is open.
inline constexpr std::string_view LEDGER_QUARANTINED_WRITE =
    "The research ledger was quarantined. Restore it from a backup or dismiss its recovery notice before "
    "recording new research.";
inline constexpr std::string_view LEDGER_RECORD_NAME = "research/ledger.json";
// A record or change set the record rules refuse.
inline constexpr std::string_view RESEARCH_FIELDS_MESSAGE = "Please correct the highlighted research fields.";

}  // namespace marrowkit::research

namespace marrowkit::research {

// Views.
inline constexpr std::string_view ROLLUP_RULE =
    "Evaluation order: insufficient when no linked source resolves; conflicted when any resolved source is "
    "conflicting or unsupported; weak_evidence when no resolved source is strong or moderate; stale_evidence when "
    "every strong or moderate source is stale, unknown, or future-dated; adequate when at least one strong or "
    "moderate source is fresh or aging and no conflict exists.";
// {state} takes the evidence state that caused the gate, while the two decision states are spelled
// out in the text and must match the entries of DECISION_STATES.
inline constexpr std::string_view GATE_APPLIED_REASON =
    "Stored operator_review is presented as needs_more_data because evidence sufficiency is {state}.";
inline constexpr std::string_view GATE_NOT_APPLIED_REASON =
    "No presentation gate applies; the stored decision state is shown unchanged.";
// Agrees with catalyst_status, where resolved and dismissed are the two states a date cannot
// change; stale is computed from the date and does not close a catalyst.
inline constexpr std::string_view OPEN_CATALYST_RULE =
    "A linked catalyst is open until it is resolved or dismissed; one past its date without resolution is stale "
    "and still counted. upcoming_verified_catalyst names only the next verified one.";
inline constexpr std::string_view SOURCE_WARNING = "Source is {state}; it cannot become a scenario input.";
inline constexpr std::string_view THESIS_REVIEW_WARNING = "Thesis review is {state}; inspect the recorded review time.";
inline constexpr std::string_view BEST_ACTION_REVIEW = "Review the oldest unreviewed source.";
inline constexpr std::string_view BEST_ACTION_CREATE =
    "Create a source manually or preview a selected local research file.";
// Names the same two corroboration states that derived_source_status ranks above freshness and
// workflow.
inline constexpr std::string_view CONTRADICTION_RULE =
    "At least one source linked to this asset is explicitly conflicting or unsupported; every source on the same "
    "asset is shown for comparison.";
// The three states named are values of INVALIDATION_STATES; its fourth, unknown, is not mentioned.
inline constexpr std::string_view PROPOSAL_RULE =
    "Only monitor may be proposed; clear and triggered are never proposed, and no thesis changes without operator "
    "confirmation.";
inline constexpr std::string_view COVERAGE_JOIN_RULE =
    "Research joins to held positions on normalized ticker only; account identity remains in the denominator and "
    "output.";
inline constexpr std::string_view THEME_EXPOSURE_RULE =
    "Each taxonomy-backed theme is counted independently; overlapping theme shares are never summed into a "
    "portfolio allocation.";
// The square brackets are part of the shown text. Placeholders in these constants use braces.
inline constexpr std::string_view REDACTED_LOCAL_REFERENCE = "[redacted local reference]";

}  // namespace marrowkit::research

namespace marrowkit::research {

// Importer refusals.
inline constexpr std::string_view IMPORT_FORMAT_UNSUPPORTED = "The selected research format is not supported.";
inline constexpr std::string_view IMPORT_CHOOSE_FILE = "Choose one explicit selected file.";
inline constexpr std::string_view IMPORT_NOT_RESEARCH_INPUT = "This file is not a supported research input.";
inline constexpr std::string_view IMPORT_EXTENSION_MISMATCH = "The selected file extension does not match the format.";
inline constexpr std::string_view IMPORT_CHANGED_WHILE_PREVIEWED =
    "The selected file changed while it was being previewed.";
inline constexpr std::string_view IMPORT_SOURCES_NOT_UTF8 = "Source-intake JSONL must be UTF-8.";
inline constexpr std::string_view IMPORT_CARD_NOT_UTF8 = "Thesis-card Markdown must be UTF-8.";
inline constexpr std::string_view IMPORT_TRACKER_NOT_JSON = "Catalyst tracker must be valid UTF-8 JSON.";
inline constexpr std::string_view IMPORT_TRACKER_NO_LIST = "Catalyst tracker requires a catalysts array.";
inline constexpr std::string_view IMPORT_STAGE_ID_INVALID = "The staged import ID is invalid.";
inline constexpr std::string_view IMPORT_STAGE_NOT_FOUND = "The staged research import was not found.";
inline constexpr std::string_view IMPORT_STAGE_UNREADABLE = "The staged research import is unreadable.";
inline constexpr std::string_view IMPORT_STAGE_VERSION = "The staged research import version is unsupported.";
inline constexpr std::string_view IMPORT_CHANGED_AFTER_PREVIEW =
    "The selected source changed after preview; preview it again before confirmation.";
inline constexpr std::string_view IMPORT_RESOLUTION_REQUIRED = "Conflict {row_id} requires an explicit resolution.";
inline constexpr std::string_view IMPORT_RESOLUTION_UNKNOWN = "A resolution referenced an unknown conflict row.";
inline constexpr std::string_view IMPORT_CONFIRMATION_CHANGED_SOURCE =
    "Confirmation changed the selected research source.";

// Importer row texts.
inline constexpr std::string_view ROW_EXPECTED_OBJECT = "Expected an object.";
inline constexpr std::string_view ROW_SOURCE_TYPE = "Unsupported source-intake type.";
inline constexpr std::string_view ROW_TIMESTAMP_REQUIRED = "Timestamp is required.";
inline constexpr std::string_view ROW_TIMESTAMP_FORM = "Use an ISO timestamp with a timezone.";
// Ends in a colon and a space so that the missing headings can be appended as they are.
inline constexpr std::string_view ROW_MISSING_HEADINGS = "Missing headings: ";
// A plain calendar date without time or offset, unlike ROW_TIMESTAMP_FORM.
inline constexpr std::string_view ROW_DATE_CHECKED = "Date checked must use YYYY-MM-DD.";
// RecordRefused::words has the same two words as its own literal for an issue without a message;
// the two are not linked, so a rewording has to touch both.
inline constexpr std::string_view ROW_INVALID_VALUE = "Invalid value.";
inline constexpr std::string_view ROW_UNPARSABLE_RULE = "record could not be parsed";
inline constexpr std::string_view CARD_ASSUMPTION = "Compatibility import requires operator review";

}  // namespace marrowkit::research
