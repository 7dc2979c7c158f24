#pragma once
// The process runner of release verification's scheduler checks: it starts
// nothing, keeps each request's argument vector and answers through
// `answer` (exit status 0 with empty output when none is set). The checks
// hand it to the scheduler's installer and read back what it would have run.
//
//   CallRecorder runner;
//   desk::install_launch_agent({..., .runner = &runner});
//   JsonArray calls = runner.calls();   // [["launchctl", "bootstrap", ...], ...]

#include <functional>
#include <mutex>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/process.h"

namespace marrowkit::verification {

class CallRecorder : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const platform::ProcessRequest& request) override;
  // Each request's argument vector, in the order they came.
  JsonArray calls() const;

  std::function<platform::ProcessResult(const platform::ProcessRequest&)> answer;

 private:
  mutable std::mutex mutex_;
  JsonArray calls_;
};

}  // namespace marrowkit::verification
