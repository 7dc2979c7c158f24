#include "marrowkit/storage/restore_gate.h"

#include <shared_mutex>
#include <stdexcept>

namespace marrowkit::storage {

namespace {

std::shared_mutex& gate() {
  static std::shared_mutex mutex;
  return mutex;
}

// How this thread holds the gate: the number of shared holds open, and
// whether it holds it exclusive.
thread_local int shared_depth = 0;
thread_local bool exclusive_held = false;

}  // namespace

bool enter_restore_gate_shared() {
  if (exclusive_held) return false;
  if (shared_depth == 0) gate().lock_shared();
  ++shared_depth;
  return true;
}

void leave_restore_gate_shared() {
  if (shared_depth <= 0) return;
  if (--shared_depth == 0) gate().unlock_shared();
}

RestoreGateExclusive::RestoreGateExclusive() {
  if (shared_depth > 0 || exclusive_held)
    throw std::logic_error("The restore gate was asked for exclusively by a thread that already holds it.");
  gate().lock();
  exclusive_held = true;
}

RestoreGateExclusive::~RestoreGateExclusive() {
  exclusive_held = false;
  gate().unlock();
}

bool holds_restore_gate() { return exclusive_held || shared_depth > 0; }

}  // namespace marrowkit::storage
