/*
 * Lets ledger tests load a record under locks, turn a refusal into plain strings and make record
 * replacements fail.
 */
#include "tests/support/wheel_support.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::testing {

Json load_wheel_record(std::string_view ticker, const Env& env) {
  // Both locks are locals, held until the record has been copied out.
  auto lock = state_lock(records_dir(env), env);
  auto record_lock = file_lock(wheel::record_path(ticker, env), env);
  auto record = wheel::load_unlocked(ticker, false, {}, env);
  if (!record) throw std::runtime_error("no record");
  return *record;
}

// The record needs at least one event and must outlive the returned reference.
const JsonObject& last_event(const Json& record) {
  return wheel::WheelRecordView(record).events().back().as_object();
}

std::pair<std::string, std::string> refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FinancialValidationError& error) {
    return {error.field(), error.what()};
  }
  return {"", ""};
}

void FailingRecordWrites::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Only the target's name counts, and only its start: "wheel_KO.json" fails before anything is
  // renamed, leaving the old file in place.
  if (to.filename().string().rfind("wheel_", 0) == 0)
    throw std::system_error(ENOSPC, std::generic_category(), "rename " + to.string());
  FileSystem::rename(from, to);
}

}  // namespace marrowkit::testing
