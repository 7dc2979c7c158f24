/*
 * Keeps the research ledger as one JSON document on disk and applies each change by rewriting the
 * whole file. A write takes the file lock, reads and validates the document, answers a repeated
 * mutation id from its receipt, checks versions and uniqueness, then adds the new version, an
 * audit event and a receipt and saves them in one atomic write. Edits are made on a copy in
 * memory, so a refusal after the read leaves the file as it was. Reading can itself change the
 * disk, by migrating a version 0 file or moving a damaged or too new one to quarantine, so plain
 * reads take the lock too.
 */
#include "marrowkit/research/store.h"

#include <algorithm>
#include <memory>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/research/brief_draft.h"
#include "marrowkit/research/ledger_parts.h"
#include "marrowkit/research/messages.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/record_cache.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::research {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CORRUPT_CODE = "corrupt_research_ledger";
constexpr std::string_view UNSUPPORTED_CODE = "unsupported_research_schema";
// The record collections that share the {current, history} layout. Migration also uses this list
// to tell the lists it must convert from the keys it carries over.
constexpr std::string_view COLLECTIONS[] = {"sources", "theses", "catalysts", "themes"};

std::string fill(std::string_view sentence, std::string_view placeholder, std::string_view value) {
  return replace_placeholder(sentence, placeholder, value);
}

// Being noreturn matters to the callers, which go on to use the checked value straight after the
// test.
[[noreturn]] void fail(const std::string& sentence) { throw ResearchLedgerError(sentence); }
// Unlike the plain form, this marks the error with Field::version, so a version conflict can be
// told from other refusals.
[[noreturn]] void fail_version(std::string_view form, std::int64_t expected, std::int64_t current) {
  throw ResearchLedgerError(fill(fill(form, "{expected}", std::to_string(expected)), "{current}", std::to_string(current)),
                            ResearchLedgerError::Field::version);
}

// The key must already hold an object: indexing an absent key inserts null, on which as_object
// throws.
JsonObject& object_at(JsonObject& parent, std::string_view key) { return parent[key].as_object(); }

// An absent or non-integer value counts as 0.
std::int64_t int_of(const Json* value) {
  if (!value) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  return 0;
}

// Validates one entry {current, history} of a collection in place.
void validate_entry(RecordKind kind, const std::string& key, Json& entry) {
  const std::string invalid = fill(ENTRY_INVALID, "{key}", key);
  if (!entry.is_object()) fail(invalid);
  JsonObject& fields = entry.as_object();
  // Both pointers stay good through the rewrites below, which assign to existing values and add no
  // member to `fields`.
  Json* history = fields.if_contains("history");
  Json* current = fields.if_contains("current");
  if (!history || !history->is_array() || !current) fail(invalid);
  // The stored map is replaced by its rendered form, so later code can use at() on optional fields
  // too. A refusal becomes a ledger error naming the entry, because the fault lies in the stored
  // file and not in the caller's input.
  try {
    *current = validate_record(kind, *current);
  } catch (const RecordRefused&) {
    fail(invalid);
  }
  // Records are looked up by entry key, so a key that differed from the record's id would answer
  // one id with another record.
  if (text_or_empty(current->as_object(), "id") != key) fail(fill(ENTRY_KEY_MISMATCH, "{key}", key));
  // Older versions must meet the present schema as well; one that does not refuses the whole
  // ledger.
  for (Json& version : history->as_array()) {
    try {
      version = validate_record(kind, version);
    } catch (const RecordRefused&) {
      fail(invalid);
    }
  }
}

}  // namespace

namespace {

using namespace detail;

// Checks the document and normalises it in place, stopping at the first fault. The caller must
// already know that the document is an object.
void validate_schema_one(Json& document) {
  JsonObject& root = document.as_object();
  // Added before the loop, which demands it: a file without briefs is still accepted, while the
  // other collections must be present.
  if (!root.contains("intelligence_briefs")) root["intelligence_briefs"] = JsonObject{};
  for (std::string_view key : {"themes", "theses", "sources", "catalysts", "mutations", "intelligence_briefs"}) {
    const Json* value = find_member(root, key);
    if (!value || !value->is_object()) fail(std::string(COLLECTIONS_INVALID));
  }
  const Json* audit = find_member(root, "audit");
  if (!audit || !audit->is_array()) fail(std::string(AUDIT_INVALID));
  for (std::string_view collection : COLLECTIONS) {
    // The optional holds a value here, since COLLECTIONS names just the collections that
    // kind_of_collection knows.
    const RecordKind kind = *kind_of_collection(collection);
    for (auto& member : object_at(root, collection)) validate_entry(kind, std::string(member.key()), member.value());
  }
  // Briefs have no RecordKind, so validate_entry cannot take them. The same layout and the same
  // match of key and id are checked by hand.
  for (auto& member : object_at(root, "intelligence_briefs")) {
    const std::string key(member.key());
    Json& entry = member.value();
    const Json* history = entry.is_object() ? find_member(entry.get_object(), "history") : nullptr;
    if (!history || !history->is_array()) fail(fill(BRIEF_INVALID, "{key}", key));
    Json* current = entry.as_object().if_contains("current");
    if (!current || !current->is_object() || text_or_empty(current->get_object(), "id") != key) {
      fail(fill(BRIEF_BAD_ID, "{key}", key));
    }
    // Read back through the draft schema it was confirmed under.
    Json* draft = current->as_object().if_contains("draft");
    // A missing draft is thrown into the same handler as a refused one, so both give the same
    // message. An accepted draft is replaced by its validated form.
    try {
      if (!draft) throw std::invalid_argument("no draft");
      *draft = validate_brief_draft(*draft);
    } catch (const std::exception&) {
      fail(fill(BRIEF_INVALID, "{key}", key));
    }
  }
}

}  // namespace

namespace detail {

// Hashing the action along with the request keeps the same fields sent to two different actions
// apart.
std::string request_digest(std::string_view action, const Json& request) {
  JsonObject body;
  body["action"] = action;
  body["request"] = request;
  return sha256_hex(canonical_text(body, true));
}

// The stored result of a receipt when the key was used for this very
// request; a refusal when it was used for another.
std::optional<Json> replay(const JsonObject& root, const std::string& key, std::string_view action,
                           const std::optional<std::string>& digest) {
  // Three outcomes: nothing when the key is unused and the caller should go on, the stored result
  // when the request was already carried out, and an exception when the key belongs to another
  // request.
  const Json* mutations = find_member(root, "mutations");
  const Json* receipt = mutations && mutations->is_object() ? find_member(mutations->get_object(), key) : nullptr;
  if (!receipt || !receipt->is_object()) return std::nullopt;
  const JsonObject& fields = receipt->get_object();
  if (text_or_empty(fields, "action") != action) fail(std::string(MUTATION_KEY_REUSED));
  // The digests are compared only if both exist. Imports pass none, because their key is already a
  // hash over the source checksum and the client's key; a receipt that stores no digest is matched
  // by action alone.
  if (digest) {
    const Json* stored = find_member(fields, "request_digest");
    if (stored && stored->is_string() && stored->get_string() != *digest) fail(std::string(MUTATION_KEY_REUSED));
  }
  // A receipt without a result answers JSON null, which still counts as found, so the mutation is
  // not run again.
  const Json* result = find_member(fields, "result");
  return result ? *result : Json(nullptr);
}

// Later writes win: defaults first, then whatever members `given` has, then the mutation id. A
// caller can thus replace the actor or origin, and a `given` that is not an object leaves the
// defaults.
Json provenance_for(const Json& given, std::string_view actor, std::string_view origin, const std::string& key) {
  JsonObject provenance;
  provenance["actor"] = actor;
  provenance["origin"] = origin;
  provenance["source_checksum"] = nullptr;
  provenance["staged_import_id"] = nullptr;
  if (given.is_object()) {
    for (const auto& member : given.get_object()) provenance[member.key()] = member.value();
  }
  // Set last so that a mutation_id inside `given` cannot break the link between record and
  // receipt.
  provenance["mutation_id"] = key;
  return provenance;
}

// Needs a rendered record, since at() throws on a missing field. The timestamp is the record's own
// updated_at and not a new clock reading, so event and version agree exactly.
Json audit_event(std::string id, const std::string& mutation_id, std::string_view action, RecordKind kind,
                 const Json& record) {
  const JsonObject& fields = record.get_object();
  JsonObject event;
  event["id"] = std::move(id);
  event["timestamp"] = fields.at("updated_at");
  event["mutation_id"] = mutation_id;
  event["action"] = action;
  event["collection"] = collection_name(kind);
  event["record_id"] = fields.at("id");
  event["record_version"] = fields.at("version");
  event["provenance"] = fields.at("audit_provenance");
  return event;
}

// A thesis other than `except_id` whose current asset is `asset`.
bool thesis_asset_taken(const JsonObject& root, std::string_view asset, std::string_view except_id) {
  // Looks at current versions only, so an asset that a thesis held in an older version is free
  // again. `except_id` lets a thesis be updated without clashing with itself.
  for (const auto& member : root.at("theses").get_object()) {
    if (member.key() == except_id) continue;
    const JsonObject& current = member.value().get_object().at("current").get_object();
    if (text_or_empty(current, "asset_identity") == asset) return true;
  }
  return false;
}

// The candidate version: the current one with `changes` laid over it.
Json next_version(RecordKind kind, const JsonObject& current, const JsonObject& changes, SysTime now,
                  const Json& provenance) {
  // The changes go in first so that they cannot override the version, time and provenance set
  // after them; version 3 becomes 4 whatever they say. Other immutable fields are not screened
  // here: update refuses them and import erases them beforehand. The overlay is shallow, so a list
  // in `changes` replaces the old list whole. Validating the merged record lets rules that span
  // fields see old and new values together.
  JsonObject candidate = current;
  for (const auto& member : changes) candidate[member.key()] = member.value();
  candidate["version"] = int_of(find_member(current, "version")) + 1;
  candidate["updated_at"] = iso_utc(now);
  candidate["audit_provenance"] = provenance;
  return validate_record(kind, candidate);
}

void replace_entry(JsonObject& root, RecordKind kind, const std::string& id, Json version) {
  JsonObject& entry = object_at(object_at(root, collection_name(kind)), id);
  // The old version is copied to history before it is overwritten; the other order would lose it.
  // History therefore runs from oldest to newest.
  entry["history"].as_array().push_back(entry["current"]);
  entry["current"] = std::move(version);
}

}  // namespace detail

using namespace detail;

namespace {

// The last document read and validated, kept in the record cache by the
// exact bytes it came from. A reading whose bytes are the same answers it
// instead of parsing and validating the whole ledger again; any other bytes
// are read in full.
using KeptLedgers = storage::RecordCache<const Json, std::string>;

// Built on first use and never destroyed, so it stays usable while other statics are torn down at
// exit.
KeptLedgers& kept_ledgers() {
  static auto* cache = new KeptLedgers("research_ledger", KeptLedgers::Tier::serves_every_request);
  return *cache;
}

// The file is read before the lookup, so a hit saves parsing and validation but not the read. In
// return, a change made by another process is noticed, because its bytes differ.
std::shared_ptr<const Json> kept_document(const fs::path& path, const std::string& bytes) {
  return kept_ledgers().lookup(path.string(), bytes);
}

// Charged with its bytes and about twice that for the parsed values.
std::shared_ptr<const Json> keep_document(const fs::path& path, std::string bytes, Json document) {
  // Computed before `bytes` is moved away. A ledger of 2 MB is charged as 6 MB.
  const std::size_t charge = 3 * bytes.size();
  return kept_ledgers().insert(path.string(), std::move(bytes), std::move(document), charge);
}

}  // namespace

// For a document already in memory: it may be normalised in place, but no file is read, migrated
// or quarantined, and the schema version is left to the caller.
void validate_ledger_document(Json& document) {
  if (!document.is_object()) fail(std::string(LEDGER_ROOT_NOT_OBJECT));
  validate_schema_one(document);
}

// Two catalysts count as the same when these fields agree, even if their descriptions or statuses
// differ. An absent field and a null one give the same text, and the fixed positions keep a date
// given as event_date apart from the same date given as window_start.
std::string catalyst_identity(const JsonObject& record) {
  JsonArray tuple;
  for (std::string_view key :
       {"linked_assets", "linked_themes", "event_date", "window_start", "window_end", "catalyst_type"}) {
    const Json* value = find_member(record, key);
    tuple.push_back(value ? *value : Json(nullptr));
  }
  return canonical_text(tuple, true);
}

// Stands in for a missing file and is the base a migration fills. Its keys must cover those that
// validate_schema_one demands.
Json default_research_ledger() {
  JsonObject document;
  document["schema_version"] = RESEARCH_SCHEMA_VERSION;
  for (std::string_view key : {"sources", "theses", "catalysts", "themes", "intelligence_briefs", "mutations"}) {
    document[key] = JsonObject{};
  }
  document["audit"] = JsonArray{};
  return document;
}

// Only builds the path; nothing is opened until the first read.
ResearchLedgerStore::ResearchLedgerStore(fs::path product_directory, const platform::Env& env)
    : ledger_path_(std::move(product_directory) / "research" / "ledger.json"), env_(env) {}

// The limit counts code points and not bytes, so 128 times "é", which is 256 bytes in UTF-8, is
// accepted. Trimming comes first, which makes " k1 " and "k1" the same mutation.
std::string ResearchLedgerStore::normalise_mutation_id(std::string_view mutation_id) {
  std::string key = trim(mutation_id);
  if (key.empty() || code_points(key) > 128) fail(std::string(MUTATION_ID_LENGTH));
  return key;
}

// The same client key used with another source file gives another receipt, while repeating the
// same pair finds the first one.
std::string ResearchLedgerStore::import_receipt_key(std::string_view source_checksum, std::string_view key) {
  return "research-import:" + sha256_hex(std::string(source_checksum) + ":" + std::string(key));
}

// Moves the ledger aside and records why. The caller must hold the file lock and throw afterwards,
// because no ledger is left at its path. The file is backed up before it is moved, and the issues
// are written last, when the quarantined name exists.
void ResearchLedgerStore::quarantine(std::string_view code, std::string_view suffix,
                                     std::string_view recovery_message) const {
  const SysTime now = env_.clock->now();
  // One clock reading serves the file name, the issue id and detected_at, so the three can be
  // matched later.
  const std::string stamp = format_file_stamp(now);
  (void)backup_file(ledger_path_, code, env_);
  const fs::path folder = research_folder() / "quarantine";
  ensure_program_folder(folder, *env_.fs);
  const std::string name = stamp + "-ledger.json." + std::string(suffix);
  const fs::path target = folder / name;
  // An earlier quarantined file is not overwritten. The move leaves the ledger's path empty, which
  // is the condition quarantine_notice tests first.
  env_.fs->rename_noreplace(ledger_path_, target);
  env_.fs->sync_directory(research_folder());

  const fs::path list_path = research_folder() / "recovery" / "issues.json";
  JsonArray issues;
  // Earlier issues are kept and the new one is appended. A list that does not parse or has another
  // shape is started afresh, so a damaged list does not stop the quarantine.
  try {
    if (auto bytes = read_store_bytes(list_path, env_)) {
      auto parsed = parse_json(*bytes);
      if (parsed && parsed->is_object()) {
        const Json* kept = find_member(parsed->get_object(), "issues");
        if (kept && kept->is_array()) issues = kept->get_array();
      }
    }
  } catch (const UnreadableFileError&) {
    // an unreadable list is replaced
  }
  JsonObject issue;
  issue["id"] = std::string(code) + ":" + stamp;
  issue["code"] = code;
  issue["record"] = "ledger.json";
  issue["message"] = recovery_message;
  issue["quarantined_name"] = name;
  issue["detected_at"] = iso_utc(now);
  issues.push_back(std::move(issue));
  JsonObject list;
  list["schema_version"] = 1;
  list["issues"] = std::move(issues);
  ensure_program_folder(list_path.parent_path(), *env_.fs);
  atomic_write_json(list_path, list, env_);
  // The program-wide notice, shown by the control room and Recovery until dismissed.
  (void)register_recovery_issue(code, LEDGER_RECORD_NAME, recovery_message, target.string(), env_);
}

std::optional<std::string> ResearchLedgerStore::quarantine_notice() const {
  // A ledger at its path means there is no notice, even if an old issue is still listed; putting a
  // file back thus allows writes again.
  if (entry_exists(ledger_path_, *env_.fs)) return std::nullopt;
  for (const RecoveryIssue& issue : recovery_issues(env_)) {
    if (issue.record == LEDGER_RECORD_NAME && (issue.code == CORRUPT_CODE || issue.code == UNSUPPORTED_CODE)) {
      return issue.message;
    }
  }
  return std::nullopt;
}

void ResearchLedgerStore::refuse_write_over_quarantine() const {
  // A missing ledger reads as an empty one, so without this check the next write would start a new
  // ledger while the old records sit in quarantine.
  if (quarantine_notice()) fail(std::string(LEDGER_QUARANTINED_WRITE));
}

// The caller must hold the file lock, because this may move or rewrite the ledger. With schema
// version 1 supported, a file at 1 is validated and cached, 0 is migrated, 2 is quarantined, and
// -1 is refused but left in place.
std::shared_ptr<const Json> ResearchLedgerStore::read_shared() const {
  std::optional<std::string> bytes;
  try {
    bytes = read_store_bytes(ledger_path_, env_);
  } catch (const UnreadableFileError&) {
    quarantine(CORRUPT_CODE, "corrupt", LEDGER_UNREADABLE_RECOVERY);
    fail(std::string(LEDGER_UNREADABLE));
  }
  // No file means an empty ledger; nothing is written until the first change.
  if (!bytes) return std::make_shared<const Json>(default_research_ledger());
  if (auto kept = kept_document(ledger_path_, *bytes)) return kept;
  std::optional<Json> parsed;
  // Bytes that are not UTF-8, or that start with a byte order mark, leave `parsed` empty and are
  // handled like broken JSON.
  if (is_valid_utf8(*bytes) && !bytes->starts_with("\xEF\xBB\xBF")) parsed = parse_json(*bytes);
  if (!parsed) {
    quarantine(CORRUPT_CODE, "corrupt", LEDGER_UNREADABLE_RECOVERY);
    fail(std::string(LEDGER_UNREADABLE));
  }
  Json document = std::move(*parsed);
  // From here on a wrong shape is refused with the file left where it is; only unparsable bytes
  // and a newer schema lead to quarantine.
  if (!document.is_object()) fail(std::string(LEDGER_ROOT_NOT_OBJECT));
  JsonObject& root = document.as_object();
  // A file without schema_version counts as version 0 and is migrated.
  std::int64_t version = 0;
  if (const Json* given = find_member(root, "schema_version")) {
    if (!given->is_int64() && !given->is_uint64()) fail(std::string(LEDGER_SCHEMA_INVALID));
    // An unsigned value stands for a number too big for int64, so it is mapped to the maximum and
    // falls into the newer-schema branch.
    version = given->is_int64() ? given->get_int64() : std::numeric_limits<std::int64_t>::max();
  }
  if (version > RESEARCH_SCHEMA_VERSION) {
    quarantine(UNSUPPORTED_CODE, "unsupported", LEDGER_SCHEMA_NEWER_RECOVERY);
    fail(std::string(LEDGER_SCHEMA_NEWER));
  }
  if (version < 0) fail(fill(LEDGER_SCHEMA_UNSUPPORTED, "{n}", std::to_string(version)));
  if (version == RESEARCH_SCHEMA_VERSION) {
    validate_schema_one(document);
    // Stored only after validation has passed, so a later hit on the same bytes can skip it. The
    // key is the bytes as read, even where validation filled in members.
    return keep_document(ledger_path_, std::move(*bytes), std::move(document));
  }

  // Version 0: lists of records. Every collection, receipt, audit event and
  // other key of the old file is carried into the new document.
  (void)backup_file(ledger_path_, "pre-migration-v0", env_);
  // Built beside the old document and written at the end, so a refusal on the way leaves the
  // version 0 file in place.
  Json migrated = default_research_ledger();
  JsonObject& out = migrated.as_object();
  for (std::string_view collection : COLLECTIONS) {
    const Json* items = find_member(root, collection);
    if (!items) continue;
    if (!items->is_array()) fail(fill(LEGACY_NOT_LIST, "{collection}", collection));
    const RecordKind kind = *kind_of_collection(collection);
    JsonObject& entries = object_at(out, collection);
    for (const Json& item : items->get_array()) {
      Json record = validate_record(kind, item);
      const std::string id = text_or_empty(record.get_object(), "id");
      JsonObject entry;
      entry["current"] = std::move(record);
      entry["history"] = JsonArray{};
      // When an id occurs twice in the old list, the later record wins.
      entries.erase(id);
      entries[id] = std::move(entry);
    }
  }
  // Carries over old receipts and audit events too, so mutation ids used before the migration
  // still replay.
  for (const auto& member : root) {
    const std::string_view key = member.key();
    if (std::find(std::begin(COLLECTIONS), std::end(COLLECTIONS), key) != std::end(COLLECTIONS)) continue;
    out[key] = member.value();
  }
  // Must follow the loop, which has just copied the old schema_version if there was one.
  out["schema_version"] = RESEARCH_SCHEMA_VERSION;
  validate_schema_one(migrated);
  atomic_write_json(ledger_path_, migrated, env_);
  // Not cached here: the next read sees the new bytes, validates them and keeps that document.
  return std::make_shared<const Json>(std::move(migrated));
}

// Returns a copy that the write methods can edit; the cached document is shared and const. It
// takes no lock, so the caller must hold it.
Json ResearchLedgerStore::read_document() const { return *read_shared(); }

// Methods that already hold the lock call read_document instead.
Json ResearchLedgerStore::snapshot() const {
  auto lock = file_lock(ledger_path_, env_);
  return read_document();
}

// Avoids the copy that snapshot makes. Shared ownership keeps the document alive after the lock is
// released, even if the cache drops it.
std::shared_ptr<const Json> ResearchLedgerStore::reading() const {
  auto lock = file_lock(ledger_path_, env_);
  return read_shared();
}

// Neither the time nor the provenance goes into the digest, so a retry sent later with the same
// fields still matches its receipt.
Json ResearchLedgerStore::create(RecordKind kind, const Json& fields, std::string_view mutation_id,
                                 std::optional<SysTime> now, const Json& provenance) {
  const std::string key = normalise_mutation_id(mutation_id);
  const std::string action = "create_" + std::string(kind_name(kind));
  const std::string digest = request_digest(action, fields);
  // Held until return, so that no other writer holding this lock can come between the read and the
  // write.
  auto lock = file_lock(ledger_path_, env_);
  Json document = read_document();
  JsonObject& root = document.as_object();
  if (auto stored = replay(root, key, action, digest)) return *stored;
  refuse_write_over_quarantine();
  const SysTime when = now.value_or(env_.clock->now());
  Json record = create_record(kind, fields, provenance_for(provenance, "operator", "manual", key), when);
  const JsonObject& created = record.get_object();
  if (kind == RecordKind::thesis) {
    const std::string asset = text_or_empty(created, "asset_identity");
    // Checked after create_record, so the asset is compared in its validated form.
    if (thesis_asset_taken(root, asset, "")) fail(fill(THESIS_EXISTS, "{asset}", asset));
  }
  if (kind == RecordKind::theme) {
    const std::string name = text_or_empty(created, "name");
    for (const auto& member : root.at("themes").get_object()) {
      if (text_or_empty(member.value().get_object().at("current").get_object(), "name") == name) {
        fail(fill(THEME_EXISTS, "{name}", name));
      }
    }
  }
  const std::string id = text_or_empty(created, "id");
  JsonObject entry;
  entry["current"] = record;
  entry["history"] = JsonArray{};
  object_at(root, collection_name(kind))[id] = std::move(entry);
  const std::string audit_id = "audit:" + key;
  root["audit"].as_array().push_back(audit_event(audit_id, key, action, kind, record));
  JsonObject receipt;
  receipt["action"] = action;
  receipt["record_id"] = id;
  // The receipt keeps the record as it was created: a retry sent after later updates still answers
  // version 1 and not the current one.
  receipt["result"] = record;
  receipt["audit_id"] = audit_id;
  receipt["request_digest"] = digest;
  object_at(root, "mutations")[key] = std::move(receipt);
  // Record, audit event and receipt go out in one atomic write, so none of them can be saved
  // without the others.
  atomic_write_json(ledger_path_, document, env_);
  return record;
}

Json ResearchLedgerStore::update(RecordKind kind, std::string_view record_id, const Json& changes,
                                 std::string_view mutation_id, std::int64_t expected_version,
                                 std::optional<SysTime> now, const Json& provenance) {
  const std::string key = normalise_mutation_id(mutation_id);
  const std::string action = "update_" + std::string(kind_name(kind));
  JsonObject request;
  request["record_id"] = record_id;
  request["changes"] = changes;
  request["expected_version"] = expected_version;
  const std::string digest = request_digest(action, request);
  auto lock = file_lock(ledger_path_, env_);
  Json document = read_document();
  JsonObject& root = document.as_object();
  // Replay must come before the version check. After a successful update from version 3 the record
  // is at 4, and a retry still expecting 3 would otherwise be refused as a conflict.
  if (auto stored = replay(root, key, action, digest)) return *stored;
  refuse_write_over_quarantine();
  const std::string id(record_id);
  const Json* entry = find_member(root.at(collection_name(kind)).get_object(), id);
  if (!entry) fail(fill(RECORD_NOT_FOUND, "{id}", id));
  const JsonObject& current = entry->get_object().at("current").get_object();
  const std::int64_t current_version = int_of(find_member(current, "version"));
  // The caller states which version it edited, so a change based on an outdated copy is refused
  // instead of overwriting a newer one.
  if (current_version != expected_version) {
    fail_version(VERSION_CONFLICT, expected_version, current_version);
  }
  // Must come before the loop below, which reads `changes` as an object without checking.
  if (!changes.is_object()) throw RecordRefused(std::vector<SchemaIssue>{SchemaIssue{{}, "Send the changes as an object."}});
  std::vector<std::string> immutable;
  for (std::string_view name : IMMUTABLE_FIELDS) {
    // Presence alone is refused, even when the value equals the stored one. All offending names
    // are gathered and sorted, so one message lists them in a stable order.
    if (changes.get_object().contains(name)) immutable.emplace_back(name);
  }
  if (!immutable.empty()) {
    std::sort(immutable.begin(), immutable.end());
    std::string names;
    for (const auto& name : immutable) names += (names.empty() ? "" : ", ") + name;
    fail(fill(IMMUTABLE_CHANGED, "{names}", names));
  }
  const SysTime when = now.value_or(env_.clock->now());
  Json version = next_version(kind, current, changes.get_object(), when,
                              provenance_for(provenance, "operator", "manual", key));
  if (kind == RecordKind::thesis) {
    const std::string asset = text_or_empty(version.get_object(), "asset_identity");
    if (thesis_asset_taken(root, asset, id)) fail(fill(THESIS_EXISTS, "{asset}", asset));
  }
  // `current` refers into this same entry and holds the new version from here on, so the candidate
  // had to be built first.
  replace_entry(root, kind, id, version);
  const std::string audit_id = "audit:" + key;
  root["audit"].as_array().push_back(audit_event(audit_id, key, action, kind, version));
  JsonObject receipt;
  receipt["action"] = action;
  receipt["record_id"] = id;
  receipt["result"] = version;
  receipt["audit_id"] = audit_id;
  receipt["request_digest"] = digest;
  object_at(root, "mutations")[key] = std::move(receipt);
  atomic_write_json(ledger_path_, document, env_);
  return version;
}

// Applies all operations to one copy in memory and writes once, so a refusal in any row discards
// the whole batch.
Json ResearchLedgerStore::apply_import_batch(const std::vector<ImportOperation>& operations,
                                             std::string_view mutation_id, std::string_view source_checksum,
                                             std::string_view staged_import_id, std::optional<SysTime> now,
                                             const std::function<void()>& before_write) {
  const std::string client_key = normalise_mutation_id(mutation_id);
  const std::string key = import_receipt_key(source_checksum, client_key);
  const std::string action = "confirm_research_import";
  auto lock = file_lock(ledger_path_, env_);
  Json document = read_document();
  JsonObject& root = document.as_object();
  if (auto stored = replay(root, key, action, std::nullopt)) return *stored;
  refuse_write_over_quarantine();
  // One time serves the whole batch, so its records share the same updated_at.
  const SysTime when = now.value_or(env_.clock->now());
  JsonObject given;
  given["actor"] = "importer";
  given["origin"] = "import";
  given["source_checksum"] = source_checksum;
  given["staged_import_id"] = staged_import_id;
  const Json provenance = provenance_for(given, "importer", "import", key);

  std::int64_t created = 0, versioned = 0;
  JsonArray records, audit_ids;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const ImportOperation& op = operations[index];
    const auto kind = kind_of_collection(op.collection);
    if (!kind || (op.action != "create" && op.action != "version")) fail(std::string(STAGED_OPERATION_INVALID));
    JsonObject& collection = object_at(root, op.collection);
    // A payload that is not an object counts as empty, and the record rules then judge the result.
    const JsonObject payload = op.payload.is_object() ? op.payload.get_object() : JsonObject{};
    Json record;
    if (op.action == "create") {
      record = create_record(*kind, payload, provenance, when);
      const JsonObject& fields = record.get_object();
      // `collection` already holds what earlier rows created, so duplicates within one batch are
      // refused as well as those already in the ledger.
      for (const auto& member : collection) {
        const JsonObject& current = member.value().get_object().at("current").get_object();
        if (*kind == RecordKind::source) {
          const Json* hash = find_member(fields, "source_hash");
          // A source without a text hash is not compared at all, so two sources lacking one do not
          // clash.
          if (hash && hash->is_string() && text_or_empty(current, "source_hash") == hash->get_string()) {
            fail(std::string(IMPORT_SOURCE_EXISTS));
          }
        } else if (*kind == RecordKind::thesis) {
          if (text_or_empty(current, "asset_identity") == text_or_empty(fields, "asset_identity")) {
            fail(std::string(IMPORT_THESIS_EXISTS));
          }
        } else if (*kind == RecordKind::catalyst) {
          if (catalyst_identity(current) == catalyst_identity(fields)) fail(std::string(IMPORT_CATALYST_EXISTS));
        }
      }
      const std::string id = text_or_empty(fields, "id");
      JsonObject entry;
      entry["current"] = record;
      entry["history"] = JsonArray{};
      collection[id] = std::move(entry);
      ++created;
    } else {
      const Json* entry = find_member(collection, op.record_id);
      if (!entry) fail(fill(IMPORT_TARGET_GONE, "{id}", op.record_id));
      const JsonObject& current = entry->get_object().at("current").get_object();
      const std::int64_t current_version = int_of(find_member(current, "version"));
      // A missing expected version becomes 0. New records start at version 1, so this ends in a
      // conflict instead of an unchecked overwrite.
      const std::int64_t expected = op.expected_version.value_or(0);
      if (current_version != expected) {
        fail_version(IMPORT_VERSION_CONFLICT, expected, current_version);
      }
      JsonObject changes = payload;
      // Immutable fields in an imported row are dropped quietly, where update would refuse them.
      for (std::string_view name : IMMUTABLE_FIELDS) changes.erase(name);
      record = next_version(*kind, current, changes, when, provenance);
      if (*kind == RecordKind::thesis) {
        const std::string asset = text_or_empty(record.get_object(), "asset_identity");
        if (thesis_asset_taken(root, asset, op.record_id)) fail(fill(THESIS_EXISTS, "{asset}", asset));
      }
      replace_entry(root, *kind, op.record_id, record);
      ++versioned;
    }
    // The batch shares one key, so the row index keeps the event ids apart: the first ends in
    // ":0", the second in ":1".
    const std::string audit_id = "audit:" + key + ":" + std::to_string(index);
    // The action joins operation and kind, as in "import_create_source" or
    // "import_version_thesis".
    Json event = audit_event(audit_id, key, "import_" + op.action + "_" + std::string(kind_name(*kind)), *kind, record);
    event.as_object()["staged_row_id"] = op.row_id;
    root["audit"].as_array().push_back(std::move(event));
    audit_ids.push_back(Json(audit_id));
    records.push_back(std::move(record));
  }
  JsonObject result;
  result["created"] = created;
  result["versioned"] = versioned;
  result["records"] = std::move(records);
  // Copied here because the receipt takes the same list by move further down.
  result["audit_ids"] = audit_ids;
  result["receipt_id"] = key;
  JsonObject receipt;
  receipt["action"] = action;
  receipt["record_id"] = nullptr;
  receipt["result"] = result;
  receipt["audit_ids"] = std::move(audit_ids);
  object_at(root, "mutations")[key] = std::move(receipt);
  // Runs with the lock held, after every row has passed. If it throws, nothing is written.
  if (before_write) before_write();
  atomic_write_json(ledger_path_, document, env_);
  return result;
}

Json ResearchLedgerStore::intelligence_brief(std::string_view brief_id) const {
  const std::string id = trim(brief_id);
  if (id.empty()) fail(std::string(BRIEF_ID_BLANK));
  // Validation and the default document both guarantee the briefs collection, so the at() below
  // finds it. Only the current version is returned, without its history.
  Json document = snapshot();
  const Json* entry = find_member(document.get_object().at("intelligence_briefs").get_object(), id);
  if (!entry) fail(std::string(BRIEF_NOT_FOUND));
  return entry->get_object().at("current");
}

}  // namespace marrowkit::research
