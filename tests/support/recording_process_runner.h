#pragma once
// A process runner for tests of components that start tools: it records
// every request and answers from a queue of scripted results, then from
// `respond`, then a plain success with empty output. It starts nothing.
//
//   RecordingProcessRunner runner;
//   runner.queue_exit(1, "not found");
//   component.install({.runner = &runner});
//   runner.requests()[0].argv;

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "marrowkit/platform/process.h"

namespace marrowkit::platform {

// Records every request and answers from a queue of scripted results (then
// from `respond`, then a plain success with empty output). For tests of
// components that start tools.
class RecordingProcessRunner : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override;

  void queue(ProcessResult result);
  void queue_exit(int exit_code, std::string stdout_text = {});
  // Answers requests once the queue is empty.
  std::function<ProcessResult(const ProcessRequest&)> respond;

  std::vector<ProcessRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessRequest> requests_;
  std::deque<ProcessResult> queued_;
};

}  // namespace marrowkit::platform
