#pragma once
// Logging: the one logger tree "quillmarrow" and the redaction that guards it.
//
// Every record of the program goes through `Logger` ("quillmarrow" or a child
// "quillmarrow.<component>"). Messages are event lines, `event=<snake_case>
// key=value ...` (see `event_line`). A record that carries an error keeps only
// the error's class: `type=<error_kind>` is appended and the error's own text
// never reaches a sink, so no exception message (which may quote input) is
// logged.
//
// Redaction runs on every record before any sink sees it (RedactingFilter):
// values remembered with `register_secret` during this run (6 characters or
// more, at most 256), the run after a `bearer` keyword, and the value after a
// secret-like name (token, password, api_key, ...) in key=value and JSON
// shapes are replaced by "[redacted]". The values of the secret environment
// variables (SECRET_ENVIRONMENT, env.h: the provider keys and the session
// token) are remembered before the first record or redaction of the process,
// in every program, so no line ever shows them.
//
// Sinks receive the redacted records: the launcher adds a rotating file sink;
// tests add one that keeps the records (tests/support/memory_log_sink.h). With no sink installed, warnings and errors go to
// standard error.
//
// Process-wide state, safe for concurrent use: the remembered secrets, the
// list of sinks and the level threshold. Writes no file; takes no file lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/platform/clock.h"

namespace marrowkit::platform {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(LogLevel level);

inline constexpr std::string_view ROOT_LOGGER = "quillmarrow";

struct LogRecord {
  std::string logger;   // "quillmarrow" or "quillmarrow.<child>"
  LogLevel level = LogLevel::info;
  std::string message;  // the event line
  SysTime time;
  // Set while a record carries an error; the redacting filter folds the
  // class into the message and clears it before any sink sees the record.
  // The error's own text is never kept.
  std::optional<std::string> error_type;
};

// "<audit timestamp> <LEVEL> <logger> <message>".
std::string format_log_line(const LogRecord& record);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called with a redacted record; may be called from any thread.
  virtual void write(const LogRecord& record) = 0;
};

void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const LogSink* sink);

// Records below the threshold are dropped (default: info).
void set_log_level(LogLevel level);
LogLevel log_level();

// One `key=value` member of an event line. A value holding blanks, quotes or
// an equals sign, or an empty one, is written in double quotes with
// backslash escapes.
using LogField = std::pair<std::string_view, std::string_view>;
std::string event_line(std::string_view event, std::initializer_list<LogField> fields = {});

class Logger {
 public:
  // `child` empty: the root "quillmarrow"; else "quillmarrow.<child>".
  explicit Logger(std::string_view child = {});
  const std::string& name() const { return name_; }

  void log(LogLevel level, std::string_view message) const;
  // The record carries `error`: the line ends in ` type=<error_kind>`.
  void log(LogLevel level, std::string_view message, const std::exception& error) const;

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void warning(std::string_view message, const std::exception& e) const { log(LogLevel::warning, message, e); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void error(std::string_view message, const std::exception& e) const { log(LogLevel::error, message, e); }

  // Passes a record through the filter and to every sink (records built by hand).
  void emit(LogRecord record) const;

 private:
  std::string name_;
};

// --- Redaction -------------------------------------------------------------

inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;
inline constexpr std::size_t MAX_REMEMBERED_SECRETS = 256;

// Remembers a secret for the rest of the run so that every later log line
// masks it, also in the escaped forms that an event line or a JSON text
// gives it (a quote or backslash inside a password). Values shorter than
// MIN_SECRET_LENGTH characters (UTF-8 code points) are ignored; when 256 are
// held the oldest is forgotten first. Never written anywhere.
void register_secret(std::string_view value);
// Forgets every remembered secret (tests).
void forget_registered_secrets();
// Remembers the value (trimmed) of each secret environment variable that is
// set, and of its older twins. Runs by itself before the first record; a
// test that forgot the secrets calls it again.
void register_environment_secrets();
std::size_t registered_secret_count();

// Remembered secrets (longest first), then the bearer run, then the value of
// a secret-like name, each replaced by "[redacted]".
std::string redact(std::string_view text);

// The filter every record passes: folds an error into ` type=<class>` (unless
// the message already names a type=) and redacts the message. Always lets the record through.
class RedactingFilter {
 public:
  bool filter(LogRecord& record) const;
};

}  // namespace marrowkit::platform
