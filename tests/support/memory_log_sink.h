#pragma once
// A log sink that keeps every record it is given, and a scope that adds a
// sink to the program's log for as long as it lives: what tests read the
// program's log lines through.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/logging.h"

namespace marrowkit::platform {

// Keeps every record it is given (tests).
class MemorySink : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // Messages that contain `needle`.
  std::size_t count_containing(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Installs a sink for the lifetime of the scope.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<LogSink> sink_;
};

}  // namespace marrowkit::platform
