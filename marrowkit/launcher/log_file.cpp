/*
 * Turns log records into text lines and appends them to a size-limited file through one sink per
 * process. Each RotatingFileSink guards its file with its own mutex_, which the methods ending in
 * _locked expect to be held already. g_sink_mutex guards which sink is installed, so the swap in
 * g_sink and in the logger tree happens as one step. size_ follows the bytes written, so write()
 * can decide on rotation without asking the file system.
 */
#include "marrowkit/launcher/log_file.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::launcher {

std::string format_file_log_line(const platform::LogRecord& record) {
  using namespace std::chrono;
  const auto micros = record.time.time_since_epoch().count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long millis = static_cast<long>((micros % 1000000) / 1000);
  // Division rounds toward zero, so a time before 1970 with a fraction must move down a second:
  // micros -1 gives seconds -1 and millis 999, not 0 and 0.
  if (micros < 0 && micros % 1000000 != 0) {
    seconds -= 1;
    millis = static_cast<long>((1000000 + micros % 1000000) / 1000);
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d} {} {} {}", stamp, millis, platform::level_name(record.level), record.logger,
                     record.message);
}

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  std::lock_guard lock(mutex_);
  open_locked();
}

RotatingFileSink::~RotatingFileSink() { close(); }

void RotatingFileSink::open_locked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) platform::throw_errno("open " + path_.string());
  // On success the stream owns the descriptor and fclose() closes both; on failure the descriptor
  // must be closed here.
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    platform::throw_errno("fdopen " + path_.string());
  }
  // An existing file is appended to, so its present size counts toward the limit. If the size
  // cannot be read, counting starts at 0.
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingFileSink::rotate_locked() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  auto numbered = [&](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  fs::remove(numbered(backup_count_), ec);
  // Goes from the highest number down, so each rename lands on a name already freed: with 3
  // backups, .2 moves to .3 before .1 moves to .2.
  for (int n = backup_count_ - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  if (backup_count_ > 0) fs::rename(path_, numbered(1), ec);
  else fs::remove(path_, ec);
  open_locked();
}

void RotatingFileSink::write(const platform::LogRecord& record) {
  // Formatted before the lock is taken, so other writers wait only for the file work.
  const std::string line = format_file_log_line(record) + "\n";
  std::lock_guard lock(mutex_);
  try {
    // Null after close(), or after a rotation that could not reopen the file; lines are then
    // dropped.
    if (!file_) return;
    // A limit of 0 turns rotation off, and an empty file is never rotated, so an oversized line
    // still gets written. At 524,200 bytes a line of 88 bytes rotates first, while one of 87 still
    // fits.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rotate_locked();
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
  } catch (const std::exception&) {
    // a log that cannot be written never stops the program
  }
}

void RotatingFileSink::close() {
  std::lock_guard lock(mutex_);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

fs::path log_file_path(const fs::path& support) { return support / LOG_FOLDER / LOG_FILE_NAME; }

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<RotatingFileSink> g_sink;

}  // namespace

platform::Logger configure_logging(const fs::path& support) {
  const fs::path path = log_file_path(support);
  platform::ensure_folder(path.parent_path());
  // Opened before the old sink is touched: if this throws, the earlier sink stays installed.
  auto sink = std::make_shared<RotatingFileSink>(path);
  {
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      platform::remove_log_sink(g_sink.get());
      g_sink->close();
    }
    g_sink = sink;
    platform::add_log_sink(sink);
  }
  platform::set_log_level(platform::LogLevel::info);
  return platform::Logger();
}

std::shared_ptr<RotatingFileSink> configured_log_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void close_logging() {
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) {
    platform::remove_log_sink(g_sink.get());
    g_sink->close();
    g_sink.reset();
  }
}

}  // namespace marrowkit::launcher
