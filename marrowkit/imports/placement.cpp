#include "marrowkit/imports/placement.h"

#include <algorithm>
#include <exception>

#include "marrowkit/core/digest.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/import_recovery.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::imports {

namespace fs = std::filesystem;

Json place_all_or_nothing(const fs::path& records_directory, std::vector<PreparedRecord> prepared,
                          std::string_view audit_id, const std::function<Json()>& write_audit,
                          const ImportLabel& label, const Env& env) {
  std::sort(prepared.begin(), prepared.end(), [](const PreparedRecord& a, const PreparedRecord& b) {
    return a.destination.string() < b.destination.string();
  });
  wheel::ImportJournal journal;
  journal.token = wheel::new_import_token();
  journal.started_at = utc_now(*env.clock);
  journal.audit_id = std::string(audit_id);
  journal.kind = label.kind;
  journal.source_name = label.source_name;
  for (const auto& item : prepared) journal.destinations.push_back(item.destination.string());
  const fs::path holding = wheel::import_holding_folder(records_directory, journal.token);
  const fs::path journal_path = wheel::import_journal_path(records_directory, journal.token);

  bool renaming_begun = false;
  bool audit_written = false;
  Json audit;
  try {
    ensure_folder(records_directory, *env.fs);
    for (auto& item : prepared) {
      wheel::ledger_before_save(item.record, env);
      const std::string text = store_text(item.record);
      atomic_write_bytes(wheel::import_temporary_path(records_directory,
                                                      item.destination.filename().string(), journal.token),
                         text, env);
      // The recovery knows the import's own records by this.
      journal.digests[item.destination.string()] = sha256_hex(text);
    }
    journal.phase = std::string(wheel::IMPORT_PHASE_HOLDING);
    wheel::write_import_journal(records_directory, journal, env);
    env.fs->make_directory(holding);
    for (const auto& item : prepared)
      if (entry_exists(item.destination, *env.fs))
        env.fs->rename(item.destination, holding / item.destination.filename());
    journal.phase = std::string(wheel::IMPORT_PHASE_RENAMING);
    wheel::write_import_journal(records_directory, journal, env);
    renaming_begun = true;
    for (const auto& item : prepared)
      env.fs->rename(
          wheel::import_temporary_path(records_directory, item.destination.filename().string(), journal.token),
          item.destination);
    audit = write_audit();
    audit_written = true;
    journal.phase = std::string(wheel::IMPORT_PHASE_RECORDED);
    wheel::write_import_journal(records_directory, journal, env);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      if (audit_written) wheel::remove_import_audit(audit_id, env);
      if (renaming_begun) {
        // What the import created goes first; then the journal says
        // "holding" again, so that a put-back cut off while the held records
        // move back is finished by the recovery without mistaking a record
        // already back in place for one the import created.
        for (const auto& item : prepared)
          if (!entry_exists(holding / item.destination.filename(), *env.fs) &&
              entry_exists(item.destination, *env.fs))
            env.fs->remove(item.destination);
        journal.phase = std::string(wheel::IMPORT_PHASE_HOLDING);
        wheel::write_import_journal(records_directory, journal, env);
      }
      wheel::put_back_import(records_directory, journal.token, journal.destinations, false,
                             wheel::PutBackBy::placement, {}, env);
      remove_entry(journal_path, env);
    } catch (...) {
      // The journal stays: the next reading of all records puts the rest back.
    }
    std::rethrow_exception(failure);
  }
  // The import is recorded; what is left is clean-up, which the recovery
  // finishes for a journal in phase "recorded" should it fail here.
  try {
    drop_holding(holding, true, env);
    remove_entry(journal_path, env);
  } catch (...) {
  }
  return audit;
}

}  // namespace marrowkit::imports
