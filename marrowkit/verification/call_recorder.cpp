/*
 * Records each request before answering it, so one whose `answer` throws is still listed.
 */
#include "marrowkit/verification/call_recorder.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

platform::ProcessResult CallRecorder::run(const platform::ProcessRequest& request) {
  {
    JsonArray argv;
    for (const auto& word : request.argv) argv.emplace_back(word);
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(argv));
  }
  // Called with the mutex released, so an `answer` may read calls() without deadlock.
  if (answer) return answer(request);
  platform::ProcessResult ok;
  ok.exit_code = 0;
  return ok;
}

JsonArray CallRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace marrowkit::verification
