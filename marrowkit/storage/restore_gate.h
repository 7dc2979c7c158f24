#pragma once
// The restore gate: one process-wide reader–writer lock that keeps every
// store writer of this process out while a restore replaces the files.
//
// Every FileLock (so every store read or write under a store lock, the
// records-directory lock included) holds the gate shared from before its own
// lock to after it; a restore holds it exclusive around the whole swap,
// taken before state_lock. A write that waits for a restore then lands on
// the restored files instead of being lost under them. The gate is taken
// once per thread: the locks a thread takes while it already holds the gate
// (shared or exclusive) pass through, so nested store locks and the
// restore's own locks never wait on it.
//
// Lock order: the service's request lock, then this gate, then state_lock
// and the store locks. Nothing here touches a file.
//
//   { RestoreGateExclusive gate;  auto lock = state_lock(records);  ... swap ... }

namespace marrowkit::storage {

// The shared hold, for owners that keep it in a movable object (FileLock):
// enter answers whether a hold was counted (false inside an exclusive hold),
// and only a counted hold is left again.
bool enter_restore_gate_shared();
void leave_restore_gate_shared();

// Held shared for the scope (nothing when this thread holds the gate already).
class [[nodiscard]] RestoreGateShared {
 public:
  RestoreGateShared() : counted_(enter_restore_gate_shared()) {}
  ~RestoreGateShared() {
    if (counted_) leave_restore_gate_shared();
  }
  RestoreGateShared(const RestoreGateShared&) = delete;
  RestoreGateShared& operator=(const RestoreGateShared&) = delete;

 private:
  bool counted_;
};

// Held exclusive for the scope. A thread that holds the gate shared (inside
// a store lock) may not ask for it exclusive: std::logic_error at once.
class [[nodiscard]] RestoreGateExclusive {
 public:
  RestoreGateExclusive();
  ~RestoreGateExclusive();
  RestoreGateExclusive(const RestoreGateExclusive&) = delete;
  RestoreGateExclusive& operator=(const RestoreGateExclusive&) = delete;
};

// Whether this thread holds the gate in either mode (tests, assertions).
bool holds_restore_gate();

}  // namespace marrowkit::storage
