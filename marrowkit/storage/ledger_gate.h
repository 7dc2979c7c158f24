#pragma once
// The one road by which a ledger record changes: the records-directory lock,
// then the record's lock, then load → step → save → answer, with the record
// file guarded so that a change that fails in any step leaves the file as the
// load left it.
//
// What the gate does not know is left to the ledger: how its record is read
// and written (LedgerFile), and, in the step, the idempotency check and the
// event append. A step answers at once (a repeated mutation id, a conflict)
// by returning an answer, which the gate passes on without writing; it
// returns nothing to have the record saved and the answer built from it.
//
// Both locks are taken by the constructor and held until the gate is gone,
// so the caller builds its answer (and anything else that must see the
// record as written) while the gate lives. The step must not take either
// lock again: the locks are not re-entrant (LockReentryError).
//
//   LedgerGate gate(records_dir(env), path, "crypto");
//   LedgerFile<JsonObject> file{.load = [&] { return load_unlocked(...); },
//                               .save = [&](JsonObject& record) { save_unlocked(path, record); }};
//   return gate.change(
//       file,
//       [&](JsonObject& record) -> std::optional<Json> {
//         if (repeated(record)) return status_from_state(record);  // nothing written
//         ... change the record, append its event ...
//         return std::nullopt;                                      // saved
//       },
//       [&](JsonObject& record) -> Json { return status_from_state(record); });
//
// A failure anywhere between the load and the answer puts the file back
// (RecordFileGuard), runs the ledger's `after_failure` and reaches the
// caller; `after_failure` may replace it by an error of its own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/record_guard.h"

namespace marrowkit::storage {

// How one ledger reads and writes its record under the gate's locks.
template <class Record>
struct LedgerFile {
  // Loads the record; may migrate, convert or isolate the file (that stands).
  std::function<Record()> load;
  // Writes the changed record (through atomic_write_json or the like).
  std::function<void(Record&)> save;
  // Runs after a failed change has put the file back, while the failure is
  // on its way to the caller.
  std::function<void()> after_failure = {};
};

class LedgerGate {
 public:
  // Takes state_lock(directory), then file_lock(record_path). `ledger` names
  // the logger of a failed put-back ("wheel", "crypto"). Both locks and the
  // guard work through `env`.
  LedgerGate(const std::filesystem::path& directory, const std::filesystem::path& record_path,
             std::string ledger, const platform::Env& env)
      : directory_lock_(state_lock(directory, env)),
        record_lock_(file_lock(record_path, env)),
        guard_(record_path, std::move(ledger), env) {}
  LedgerGate(const LedgerGate&) = delete;
  LedgerGate& operator=(const LedgerGate&) = delete;

  // load → step(record) → save(record) → answer(record); see above. Once
  // per gate.
  template <class Record, class Step, class Answer>
  auto change(const LedgerFile<Record>& file, Step&& step, Answer&& answer)
      -> std::decay_t<std::invoke_result_t<Answer&, Record&>> {
    using Result = std::decay_t<std::invoke_result_t<Answer&, Record&>>;
    try {
      Record record = file.load();
      guard_.loaded();
      std::optional<Result> early = step(record);
      if (early) return std::move(*early);
      file.save(record);
      return answer(record);
    } catch (...) {
      guard_.roll_back();
      if (file.after_failure) file.after_failure();
      throw;
    }
  }

 private:
  FileLock directory_lock_;
  FileLock record_lock_;
  RecordFileGuard guard_;
};

}  // namespace marrowkit::storage
