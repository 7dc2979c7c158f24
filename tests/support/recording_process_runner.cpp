/*
 * Stands in for process launching: run() notes the request, then takes its answer from state that
 * queue() and queue_exit() fill under the same mutex.
 */
#include "tests/support/recording_process_runner.h"

namespace marrowkit::platform {

ProcessResult RecordingProcessRunner::run(const ProcessRequest& request) {
  std::function<ProcessResult(const ProcessRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Queued results go out oldest first, one per run.
    if (!queued_.empty()) {
      ProcessResult next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    // Copied under the lock but called after its release, so the responder can itself call queue()
    // or requests() without deadlock.
    responder = respond;
  }
  if (responder) return responder(request);
  ProcessResult ok;
  ok.exit_code = 0;
  return ok;
}

void RecordingProcessRunner::queue(ProcessResult result) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(result));
}

void RecordingProcessRunner::queue_exit(int exit_code, std::string stdout_text) {
  ProcessResult result;
  result.exit_code = exit_code;
  result.stdout_text = std::move(stdout_text);
  queue(std::move(result));
}

std::vector<ProcessRequest> RecordingProcessRunner::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace marrowkit::platform
