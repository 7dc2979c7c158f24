#pragma once
// Helpers shared by the wheel ledger's tests.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::testing {

// The ticker's record as the ledger loads it, under its locks and through
// `env`; throws when there is none.
Json load_wheel_record(std::string_view ticker, const platform::Env& env);
// The newest event of a record.
const JsonObject& last_event(const Json& record);
// Runs `call` and gives the refusal's field and sentence ("" and "" when it
// did not refuse).
std::pair<std::string, std::string> refusal(const std::function<void()>& call);

// A file system that fails the replacement of wheel record files (other
// stores, the recovery store among them, still write), as a full disk would.
class FailingRecordWrites : public platform::FileSystem {
 public:
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
};

}  // namespace marrowkit::testing
