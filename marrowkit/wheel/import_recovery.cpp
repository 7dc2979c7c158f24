#include "marrowkit/wheel/import_recovery.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// A bare record file name: "wheel_<something>.json" and no separators.
bool is_record_file_name(std::string_view name) {
  return wheel::ticker_of_file_name(name) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// A destination as a bare record name inside `directory`, or nothing.
std::optional<std::string> destination_name(std::string_view text, const fs::path& directory) {
  if (text.empty()) return std::nullopt;
  fs::path path(text);
  std::string name = path.filename().string();
  if (path.has_parent_path()) {
    // A full path is followed only when it names a file directly in the
    // directory being recovered.
    if (!path.is_absolute() || resolved_path(path.parent_path()) != resolved_path(directory))
      return std::nullopt;
  }
  if (!is_record_file_name(name)) return std::nullopt;
  return name;
}

// The destinations that are record files directly inside `directory`, each once.
std::vector<std::string> destination_names(const std::vector<std::string>& destinations,
                                           const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& text : destinations)
    if (auto name = destination_name(text, directory);
        name && std::find(names.begin(), names.end(), *name) == names.end())
      names.push_back(*name);
  return names;
}

bool names_audit(const Json& audit, std::string_view audit_id) {
  if (!audit.is_object()) return false;
  const Json* id = audit.as_object().if_contains("audit_id");
  return id && id->is_string() && id->as_string() == audit_id;
}

bool holds_audit(const JsonObject& store, std::string_view audit_id) {
  const Json* audits = store.if_contains("import_audits");
  if (!audits || !audits->is_array()) return false;
  return std::any_of(audits->as_array().begin(), audits->as_array().end(),
                     [&](const Json& audit) { return names_audit(audit, audit_id); });
}

const SwapNames& import_names() {
  static const SwapNames names{IMPORT_JOURNAL_PREFIX, IMPORT_HOLDING_PREFIX, IMPORT_TEMPORARY_INFIX,
                               IMPORT_JOURNAL_SUFFIX};
  return names;
}

// Staged records of the import: .wheel_<TICKER>.json.import-<token>.
void remove_temporaries(const fs::path& directory, std::string_view token, const Env& env) {
  remove_staged(directory, import_names(), token, "wheel_", env);
}

void recover_one(const fs::path& directory, const fs::path& journal_path, const Env& env) {
  const std::string token = import_names().token_of(journal_path.filename().string());
  const fs::path holding = import_holding_folder(directory, token);

  SwapJournal read = read_swap_journal(journal_path, env);
  if (read.gone) return;  // gone meanwhile
  if (!read.object) {
    // Nothing tells which records were set aside or placed: the held
    // records stay where they are, and the journal is isolated for support.
    remove_temporaries(directory, token, env);
    drop_holding(holding, false, env);
    quarantine_file(journal_path, IMPORT_INTERRUPTED_CODE, IMPORT_JOURNAL_UNREADABLE_MESSAGE, env);
    return;
  }
  const JsonObject& journal = *read.object;
  const std::string phase(find_string(journal, "phase").value_or(""));

  if (phase == IMPORT_PHASE_RECORDED) {
    // The import is complete; what was set aside is the state before it.
    drop_holding(holding, true, env);
    remove_temporaries(directory, token, env);
    remove_entry(journal_path, env);
    return;
  }

  std::vector<std::string> destinations;
  if (const Json* listed = find_member(journal, "destinations"); listed && listed->is_array()) {
    for (const auto& value : listed->as_array())
      if (value.is_string()) destinations.emplace_back(value.as_string());
  }
  std::map<std::string, std::string> digests;
  if (const Json* listed = find_member(journal, "digests"); listed && listed->is_object()) {
    for (const auto& item : listed->as_object())
      if (item.value().is_string()) digests.emplace(std::string(item.key()), std::string(item.value().as_string()));
  }
  // The audit goes first: should anything below fail, the journal stays and
  // the next recovery does it all again, whereas an audit left behind would
  // answer "imported" for records that were put back.
  if (auto audit_id = find_string(journal, "audit_id"); audit_id && !audit_id->empty())
    remove_import_audit(*audit_id, env);
  put_back_import(directory, token, destinations, phase == IMPORT_PHASE_RENAMING, PutBackBy::recovery,
                  digests, env);
  std::optional<std::string> kept;
  if (entry_exists(holding, *env.fs)) kept = holding.string();
  register_recovery_issue(IMPORT_INTERRUPTED_CODE,
                          import_issue_record(find_string(journal, "kind"), find_string(journal, "source_name")),
                          IMPORT_INTERRUPTED_MESSAGE, kept, env);
  remove_entry(journal_path, env);
}

}  // namespace

Json ImportJournal::to_json() const {
  JsonObject object;
  object["token"] = token;
  object["started_at"] = started_at;
  object["phase"] = phase;
  JsonArray names;
  for (const auto& name : destinations) names.emplace_back(name);
  object["destinations"] = std::move(names);
  if (audit_id) object["audit_id"] = *audit_id;
  if (kind) object["kind"] = *kind;
  if (source_name) object["source_name"] = *source_name;
  if (!digests.empty()) {
    JsonObject listed;
    for (const auto& [destination, digest] : digests) listed[destination] = digest;
    object["digests"] = std::move(listed);
  }
  return object;
}

std::string new_import_token() {
  std::string token = new_uuid();
  std::erase(token, '-');
  return token;
}

void put_back_import(const fs::path& directory, std::string_view token,
                     const std::vector<std::string>& destinations, bool renaming_begun,
                     PutBackBy by, const std::map<std::string, std::string>& digests, const Env& env) {
  const fs::path holding = import_holding_folder(directory, token);
  std::map<std::string, std::string> digest_of;  // by record file name
  for (const auto& [destination, digest] : digests)
    if (auto name = destination_name(destination, directory)) digest_of.emplace(*name, digest);
  for (const auto& name : destination_names(destinations, directory)) {
    const fs::path destination = directory / name;
    const fs::path held = holding / name;
    if (by == PutBackBy::recovery) {
      // A record the import had written is removed only as the import wrote
      // it: a single-ticker change (which runs no recovery) may have been
      // recorded in it since, and then it is isolated instead.
      const auto digest = digest_of.find(name);
      undo_destination(destination, held, renaming_begun, IMPORT_DISPLACED_MESSAGE_TAIL,
                       IMPORT_UNPLACED_MESSAGE_TAIL,
                       digest == digest_of.end() ? std::string_view() : std::string_view(digest->second), env);
    } else if (entry_exists(held, *env.fs)) {
      env.fs->rename(held, destination);  // replaces the import's record at once
    } else if (renaming_begun) {
      env.fs->remove(destination);  // a record only this import had created
    }
  }
  // Every named record's temporary (.<name>.import-<token>) goes with the rest.
  remove_temporaries(directory, token, env);
  // Held records that the journal does not name stay in the folder.
  drop_holding(holding, false, env);
}

bool remove_import_audit(std::string_view audit_id, const Env& env) {
  if (!holds_audit(read_decision_store(env), audit_id)) return false;
  bool removed = false;
  mutate_decision_store([&](JsonObject& store) {
    JsonArray& audits = store["import_audits"].as_array();
    const auto before = audits.size();
    audits.erase(std::remove_if(audits.begin(), audits.end(),
                                [&](const Json& audit) { return names_audit(audit, audit_id); }),
                 audits.end());
    removed = audits.size() != before;
    return Json();
  }, env);
  return removed;
}

fs::path import_journal_path(const fs::path& directory, std::string_view token) {
  return import_names().journal(directory, token);
}

fs::path import_holding_folder(const fs::path& directory, std::string_view token) {
  return import_names().holding(directory, token);
}

fs::path import_temporary_path(const fs::path& directory, std::string_view record_file,
                               std::string_view token) {
  return import_names().staged(directory / record_file, token);
}

void write_import_journal(const fs::path& directory, const ImportJournal& journal, const Env& env) {
  atomic_write_json(import_journal_path(directory, journal.token), journal.to_json(), env);
}

std::string import_issue_record(std::optional<std::string_view> kind, std::optional<std::string_view> source_name) {
  std::string record = !kind                              ? "import"
                       : *kind == "transaction_history"   ? "history import"
                       : *kind == "current_state"         ? "current-state import"
                                                          : "import";
  if (source_name && !source_name->empty()) record += " of " + std::string(*source_name);
  return record;
}

bool resolve_interrupted_import(std::optional<std::string_view> kind, std::optional<std::string_view> source_name,
                                const Env& env) {
  return clear_recovery_issue(recovery_issue_id(IMPORT_INTERRUPTED_CODE, import_issue_record(kind, source_name)),
                              env);
}

bool recover_interrupted_import(const fs::path& directory, const Env& env) {
  const std::vector<fs::path> journals = find_swap_journals(directory, import_names(), env);
  for (const auto& journal : journals) recover_one(directory, journal, env);
  sweep_swap_leftovers(directory, import_names(), env);
  return !journals.empty();
}

bool interrupted_work_present(const fs::path& directory, const Env& env) {
  static const SwapNames restore_names{RESTORE_JOURNAL_PREFIX, RESTORE_HOLDING_PREFIX, RESTORE_STAGED_INFIX,
                                       RESTORE_JOURNAL_SUFFIX};
  return !find_swap_journals(directory, import_names(), env).empty() ||
         !find_swap_journals(directory, restore_names, env).empty();
}

void recover_interrupted_work(const fs::path& directory, const std::optional<fs::path>& product_directory,
                              const Env& env) {
  if (product_directory) recover_interrupted_restore(directory, product_directory, env);
  else recover_interrupted_restore(directory, env);
  recover_interrupted_import(directory, env);
}

}  // namespace marrowkit::wheel
