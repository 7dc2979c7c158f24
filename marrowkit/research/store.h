#pragma once
// ResearchLedgerStore: the whole research ledger (sources, theses, catalysts,
// themes, confirmed intelligence briefs, idempotency receipts, audit trail)
// as one JSON document, `<product dir>/research/ledger.json`.
//
// Every operation, reads included, holds file_lock on the ledger from the
// read to the end of its write, and every write is one atomic_write_json of
// the whole document: a write lands whole or not at all. Every read
// validates the whole document, every stored version (records.h) and every
// confirmed brief's draft (brief_draft.h). The
// store holds only its paths; build one per request.
//
// Files it writes:
//   research/ledger.json                                  the document
//   research/.ledger.json.lock                            its lock file
//   research/backups/files/ledger.json.<label>.<stamp>.bak before a migration or quarantine
//   research/quarantine/<stamp>-ledger.json.<corrupt|unsupported>
//   research/recovery/issues.json                         the research recovery list
// and registers a program-wide recovery issue (storage) for a quarantine;
// while that issue is open and no ledger file stands, writes are refused so
// that nothing starts a new ledger over the isolated one unseen.
//
// Idempotency: every write names a key (trimmed, 1..128 characters). A key
// seen before answers the stored result when it names the same operation
// with the same request; used for another operation or another body it is
// refused (ResearchLedgerError, answered 409).
//
//   ResearchLedgerStore store(product_dir(env), env);   // the seams it reads, writes and stamps through
//   Json source = store.create(RecordKind::source, fields, "key-1");
//   Json next = store.update(RecordKind::source, id, {{"workflow_status", "reviewed"}}, "key-2", 1);
//   Json result = store.confirm_intelligence_draft(reviewed_draft, "key-3");

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/research/records.h"

namespace marrowkit::research {

// Every failure of the store: one sentence, refusing the change as a
// conflict, on the field `record` (a version that is not the current one:
// on `version`).
class ResearchLedgerError : public std::runtime_error, public KindedError {
 public:
  enum class Field { record, version };
  explicit ResearchLedgerError(const std::string& sentence, Field field = Field::record)
      : std::runtime_error(sentence), field_(field) {}
  const char* kind() const noexcept override { return "ResearchLedgerError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::conflict; }
  std::optional<ErrorWords> words() const override {
    return core::sentence_on_field(field_ == Field::version ? "version" : "record", what());
  }

 private:
  Field field_;
};

// One operation of an import batch.
struct ImportOperation {
  std::string action;      // "create" or "version"
  std::string collection;  // "sources", "theses", "catalysts"
  Json payload;            // field map
  std::string row_id;
  std::string record_id;                      // version
  std::optional<std::int64_t> expected_version;  // version
};

// The empty document.
Json default_research_ledger();

// Validates a schema-1 document in place, as every read does: its
// collections and audit, every record version (rendered), every brief.
// Throws ResearchLedgerError with the read's sentence.
void validate_ledger_document(Json& document);

// The identity of a catalyst (linked assets, linked themes, event date,
// window start, window end, type) as one comparable text.
std::string catalyst_identity(const JsonObject& record);

class ResearchLedgerStore {
 public:
  explicit ResearchLedgerStore(std::filesystem::path product_directory,
                               const platform::Env& env);
  // The seams it was given: the file system every read, write, lock, backup,
  // quarantine and recovery issue of the ledger goes through, and the clock
  // of a write called without `now` and of a quarantine's stamps.
  const platform::Env& env() const { return env_; }

  const std::filesystem::path& ledger_path() const { return ledger_path_; }
  std::filesystem::path research_folder() const { return ledger_path_.parent_path(); }

  // A deep copy of the whole validated document.
  Json snapshot() const;
  // The whole validated document to read from, shared: while the ledger's
  // bytes stay the same, every reading hands out the same document.
  std::shared_ptr<const Json> reading() const;
  // The message of an open quarantine recovery issue while no ledger file
  // stands (the ledger then reads empty), else nothing.
  std::optional<std::string> quarantine_notice() const;

  Json create(RecordKind kind, const Json& fields, std::string_view mutation_id,
              std::optional<platform::SysTime> now = std::nullopt, const Json& provenance = JsonObject{});
  Json update(RecordKind kind, std::string_view record_id, const Json& changes, std::string_view mutation_id,
              std::int64_t expected_version, std::optional<platform::SysTime> now = std::nullopt,
              const Json& provenance = JsonObject{});
  // All or nothing. `before_write`, when given, runs under the ledger lock
  // after every operation was applied and before the document is written; a
  // throw from it writes nothing.
  Json apply_import_batch(const std::vector<ImportOperation>& operations, std::string_view mutation_id,
                          std::string_view source_checksum, std::string_view staged_import_id,
                          std::optional<platform::SysTime> now = std::nullopt,
                          const std::function<void()>& before_write = {});
  Json intelligence_brief(std::string_view brief_id) const;
  // A reviewed Ticker Intelligence draft made into research records in one
  // write (brief_confirmation.cpp): a source per evidence item, a catalyst
  // per dated catalyst, a new thesis or the next version of the ticker's
  // thesis, and the brief that keeps the draft. The draft is checked against
  // the draft schema (validate_brief_draft) before the lock, its refusal
  // passing on as BriefDraftRefused;
  // a key seen before answers its stored result. The next version of an
  // existing thesis keeps what the user owns (its current state, review
  // time, invalidation notes and state, correlated exposures, evidence due
  // date) and adds the new links to the links it had.
  // Answers {brief_id, source_ids, thesis_id, catalyst_ids, audit_ids}.
  Json confirm_intelligence_draft(const Json& draft, std::string_view mutation_id,
                                  std::optional<platform::SysTime> now = std::nullopt);

  // The trimmed key, or ResearchLedgerError.
  static std::string normalise_mutation_id(std::string_view mutation_id);
  // "research-import:" + sha256("<checksum>:<key>").
  static std::string import_receipt_key(std::string_view source_checksum, std::string_view key);

 private:
  Json read_document() const;
  // The validated document, shared with the kept reading when the bytes are
  // the ones last read; the caller holds the ledger's lock.
  std::shared_ptr<const Json> read_shared() const;
  void quarantine(std::string_view code, std::string_view suffix, std::string_view recovery_message) const;
  void refuse_write_over_quarantine() const;

  std::filesystem::path ledger_path_;
  platform::Env env_;
};

}  // namespace marrowkit::research
