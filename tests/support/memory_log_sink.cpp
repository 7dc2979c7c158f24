/*
 * Records log lines in memory under a mutex, so several threads may log at once. Readers get
 * copies, which a test can examine while logging goes on. ScopedLogSink registers a sink and takes
 * it out again.
 */
#include "tests/support/memory_log_sink.h"

#include <algorithm>

namespace marrowkit::platform {

void MemorySink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> MemorySink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemorySink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::size_t MemorySink::count_containing(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.message.find(needle) != std::string::npos;
  }));
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedLogSink::ScopedLogSink(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) { add_log_sink(sink_); }
// Removal goes by the sink's address, which sink_ keeps valid by holding a reference until here.
ScopedLogSink::~ScopedLogSink() { remove_log_sink(sink_.get()); }

}  // namespace marrowkit::platform
