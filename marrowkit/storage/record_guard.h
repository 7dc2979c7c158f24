#pragma once
// Keeps hold of a ledger record file as its load left it, so that a failed
// change puts the file back to exactly those bytes.
//
// What the load itself wrote (a migration, a per-account conversion, the
// isolation of a damaged or unsupported file) stands whatever follows:
// taking it back would only make the next load migrate and back the record
// up again. The guard holds the file open: every store write replaces the
// file by a rename, so the loaded bytes stay readable through the open
// descriptor, and nothing is copied unless a failure needs them. It opens,
// looks at, removes and writes back the file through the Env it is given.
//
// The caller holds the record's lock for the guard's whole life. The ledgers
// use it through LedgerGate (ledger_gate.h), which holds the locks and calls
// `loaded` and `roll_back` at the right moments:
//
//   RecordFileGuard guard(path, "wheel", env);
//   try {
//     load(...);
//     guard.loaded();
//     change and save ...;
//   } catch (...) {
//     guard.roll_back();
//     throw;
//   }

#include <cstdint>
#include <filesystem>
#include <string>

#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

class RecordFileGuard {
 public:
  // `ledger` names the logger of a failed put-back ("wheel", "crypto").
  RecordFileGuard(std::filesystem::path path, std::string ledger,
                  const platform::Env& env);
  ~RecordFileGuard();
  RecordFileGuard(const RecordFileGuard&) = delete;
  RecordFileGuard& operator=(const RecordFileGuard&) = delete;

  // Called once the load is done: the state to go back to is the file as it
  // now stands, or no file.
  void loaded();
  // Called while the failure is on its way to the caller; never throws (a
  // put-back that fails is logged as "event=<ledger>_mutation_rollback_failed").
  void roll_back() noexcept;

 private:
  std::string original_bytes() const;

  std::filesystem::path path_;
  std::string ledger_;
  platform::Env env_;
  int fd_ = -1;
  bool held_ = false;
  bool loaded_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace marrowkit::storage
