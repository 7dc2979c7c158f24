#pragma once
// The diagnostic log of the desktop program: <support>/logs/quillmarrow.log,
// rotated by size into quillmarrow.log.1 (newest) to .3 (oldest).
//
// Each line is "YYYY-MM-DD HH:MM:SS,mmm LEVEL logger message" in local time,
// written as UTF-8 after the redacting filter of the logger tree; records
// below INFO are dropped. Before a line would take the file to 524,288
// bytes or more, the file is rotated: .3 is removed, .2 becomes .3, .1
// becomes .2, the file becomes .1 and a new one is opened (mode 0600).
//
// configure_logging installs one file sink for the whole process; calling it
// again replaces (and closes) the previous one, so every line is written
// once. Safe for concurrent use: the sink serialises its writes.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "marrowkit/platform/logging.h"

namespace marrowkit::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view LOG_FOLDER = "logs";
inline constexpr std::string_view LOG_FILE_NAME = "quillmarrow.log";
inline constexpr std::size_t LOG_MAX_BYTES = 524288;
inline constexpr int LOG_BACKUP_COUNT = 3;

// "2026-10-05 14:30:15,123 INFO quillmarrow event=startup_begin" (local time).
std::string format_file_log_line(const platform::LogRecord& record);

class RotatingFileSink : public platform::LogSink {
 public:
  RotatingFileSink(fs::path path, std::size_t max_bytes = LOG_MAX_BYTES, int backup_count = LOG_BACKUP_COUNT);
  ~RotatingFileSink() override;
  void write(const platform::LogRecord& record) override;
  void close();
  const fs::path& path() const { return path_; }

 private:
  void open_locked();
  void rotate_locked();

  std::mutex mutex_;
  fs::path path_;
  std::size_t max_bytes_;
  int backup_count_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// <support>/logs/quillmarrow.log.
fs::path log_file_path(const fs::path& support);

// Creates <support>/logs, installs the rotating sink on it in place of any
// earlier one and sets the level to INFO; answers the root logger.
platform::Logger configure_logging(const fs::path& support);

// The sink configure_logging installed last (nothing before the first call).
std::shared_ptr<RotatingFileSink> configured_log_sink();

// Removes the installed sink (tests, and the end of a headless run).
void close_logging();

}  // namespace marrowkit::launcher
