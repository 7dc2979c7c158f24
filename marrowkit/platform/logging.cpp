/*
 * Builds log records, masks secrets in them and delivers them to sinks. A call to log checks the
 * level threshold, builds a record and passes it to emit, which runs RedactingFilter and then
 * writes to a copy of the sink list, or to standard error when the list is empty. redact makes
 * three passes over a message, and their order matters. The sink list and the secret table each
 * have their own mutex and are created on first use; the threshold is a separate atomic. Creating
 * the secret table also loads the secrets of the environment.
 */
#include "marrowkit/platform/logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <shared_mutex>
#include <unordered_map>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/env.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace {

struct SinkTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogSink>> sinks;
};

// A function-local static, so a logger used while other globals are still being constructed finds
// a constructed table.
SinkTable& sink_table() {
  static SinkTable table;
  return table;
}

std::atomic<int> g_level{static_cast<int>(LogLevel::info)};

// A value as an event line writes it inside its quotes.
std::string escape_event_value(std::string_view value) {
  // Escaping \n and \r keeps an event on one line. Control characters without a case of their own
  // pass through unchanged.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A secret as it can appear in a line: as it is, as an event line quotes it
// and as a JSON text (a request body, a record) escapes it.
std::vector<std::string> written_forms(const std::string& secret) {
  // There are up to four forms: raw, event-escaped, and JSON with and without ensure_ascii. They
  // are often identical, and rebuild removes the repeats.
  std::vector<std::string> forms{secret, escape_event_value(secret)};
  try {
    const Json text(boost::json::string_view(secret.data(), secret.size()));
    for (bool ensure_ascii : {false, true}) {
      JsonWriteOptions options;
      options.ensure_ascii = ensure_ascii;
      const std::string json = write_json(text, options);
      // Drops the quotes that write_json puts around a string, so the form also matches where the
      // secret is only part of a longer JSON string.
      forms.push_back(json.substr(1, json.size() - 2));
    }
  } catch (const InvalidValueError&) {
    // Not UTF-8: no JSON text can hold it.
  }
  return forms;
}

// The remembered secrets: insertion order (to forget the oldest), each with
// its written forms (worked out once), and every form ordered longest first
// for redaction.
struct SecretTable {
  // order and forms hold the same secrets, and longest_first is derived from forms. Code that
  // changes one must update the others under the exclusive lock; readers take the shared lock.
  std::shared_mutex mutex;
  std::deque<std::string> order;
  std::unordered_map<std::string, std::vector<std::string>> forms;
  std::vector<std::string> longest_first;

  // Needs the exclusive lock. It re-sorts everything, at most 256 secrets with four forms each,
  // because secrets are added rarely and read on each redaction. Sorting by size and then by text
  // puts equal strings side by side, which std::unique needs.
  void rebuild() {
    longest_first.clear();
    for (const auto& [secret, written] : forms) longest_first.insert(longest_first.end(), written.begin(), written.end());
    std::sort(longest_first.begin(), longest_first.end(), [](const std::string& a, const std::string& b) {
      if (a.size() != b.size()) return a.size() > b.size();
      return a < b;
    });
    longest_first.erase(std::unique(longest_first.begin(), longest_first.end()), longest_first.end());
  }

  void add(std::string_view value) {
    // Characters, not bytes: "äöü" is three characters, too short to remember.
    if (code_points(value) < MIN_SECRET_LENGTH) return;
    std::unique_lock lock(mutex);
    std::string text(value);
    // A repeated value returns here and keeps its old place in order, so registering it again does
    // not delay its removal.
    if (forms.count(text)) return;
    // Makes room before inserting, so the table never holds more than the maximum. The evicted
    // secret's forms leave longest_first in the rebuild below.
    if (order.size() >= MAX_REMEMBERED_SECRETS) {
      forms.erase(order.front());
      order.pop_front();
    }
    // The text is copied as the key here and moved into order afterwards; the two lines cannot be
    // swapped.
    forms.emplace(text, written_forms(text));
    order.push_back(std::move(text));
    rebuild();
  }

  // Read without env_value, which logs (and so would come back here).
  void add_environment() {
    for (std::string_view name : SECRET_ENVIRONMENT) {
      std::vector<std::string> names = legacy_env_names(name);
      names.insert(names.begin(), std::string(name));
      for (const auto& each : names) {
        if (auto value = env_raw(each)) add(trim(*value));
      }
    }
  }
};

SecretTable& secret_table() {
  static SecretTable table;
  // Runs the environment load once, when the first caller gets here, and makes concurrent callers
  // wait for it. It calls the table directly, because going through secret_table() would re-enter
  // this initialization.
  static const bool from_environment = (table.add_environment(), true);
  (void)from_environment;
  return table;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes from 0x80 up count as word characters, so a name that directly follows a non-ASCII UTF-8
// letter does not start a new word.
bool is_word(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be lower case, since only the text is folded. `at` must not exceed text.size(), or
// the unsigned subtraction wraps around.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '.' || c == '_' ||
         c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// Every occurrence of every remembered secret is masked; overlapping or
// adjacent occurrences become one "[redacted]", so no part of any secret
// survives whichever of two overlapping secrets would have been taken first.
std::string mask_remembered(std::string_view text) {
  auto& table = secret_table();
  std::shared_lock lock(table.mutex);
  if (table.longest_first.empty() || text.empty()) return std::string(text);
  std::vector<char> covered;
  for (const auto& secret : table.longest_first) {
    if (secret.size() > text.size()) continue;
    // Searching on from at + 1 also finds matches that overlap themselves: the secret abcabc in
    // abcabcabc matches at 0 and 3, so all nine characters are covered. Stepping by the secret's
    // length would leave the last three.
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      // The map is allocated on the first hit, so an empty map afterwards means that nothing
      // matched. Matches are marked on the original text, so an earlier replacement cannot hide a
      // later one.
      if (covered.empty()) covered.assign(text.size(), 0);
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), 1);
    }
  }
  if (covered.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(REDACTED);
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

// `bearer`, whitespace, then a run of token characters: the run is masked.
std::string mask_bearer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (starts_with_ci(text, i, "bearer")) {
      std::size_t j = i + 6;
      std::size_t spaces = j;
      while (spaces < text.size() && is_space(text[spaces])) ++spaces;
      std::size_t run = spaces;
      while (run < text.size() && is_token_char(text[run])) ++run;
      // Both a blank and a token run are required. In "Bearer abc" j is 6, spaces is 7 and run is
      // 10, so "Bearer " is copied and three characters are replaced. Otherwise one character is
      // copied and the scan moves on.
      if (spaces > j && run > spaces) {
        out.append(text.substr(i, spaces - i));
        out.append(REDACTED);
        i = run;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

constexpr std::string_view kSecretNames[] = {"token",    "access_token", "refresh_token", "secret",
                                             "secret_key", "password",   "passphrase",    "apikey",
                                             "api_key",  "api-key",      "key_id"};

bool plain_value_char(char c) {
  return !is_space(c) && c != '"' && c != '\'' && c != '&' && c != ',' && c != ';';
}

// The value after a secret-like name and its separator. Returns the end of
// the separator (where the value starts) and the end of the value, or
// nothing when the text at `at` is not such a member.
std::optional<std::pair<std::size_t, std::size_t>> named_value_at(std::string_view text, std::size_t at) {
  // Names that are prefixes of others need no special order: for secret_key=4, "secret" matches
  // but "_" is no separator, so the loop goes on to "secret_key".
  for (std::string_view name : kSecretNames) {
    if (!starts_with_ci(text, at, name)) continue;
    std::size_t j = at + name.size();
    // Skips the closing quote of a JSON key. For "password": "hunter22" with its quotes, `at` is 1
    // and the result is the range 13 to 21, without the value's own quotes.
    if (j < text.size() && text[j] == '"') ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    bool quoted = j < text.size() && text[j] == '"';
    if (quoted) {
      // A quoted value is masked up to its closing quote (escapes
      // included), so blanks, commas or escaped quotes inside a password do
      // not leave its tail in the clear. An unclosed quote masks to the end
      // of the line.
      std::size_t start = j + 1;
      std::size_t k = start;
      while (k < text.size() && text[k] != '"' && text[k] != '\n' && text[k] != '\r') {
        // Steps over the escaped character too, so in a\"b c" the first quote does not end the
        // value and the second one does.
        if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] != '\n' && text[k + 1] != '\r') ++k;
        ++k;
      }
      // An empty quoted value has nothing to hide and is not reported, so password="" stays as
      // written.
      if (k > start) return std::make_pair(start, std::min(k, text.size()));
      continue;
    }
    std::size_t k = j;
    while (k < text.size() && plain_value_char(text[k])) ++k;
    if (k > j) return std::make_pair(j, k);
  }
  return std::nullopt;
}

std::string mask_named_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A name counts only at the start of a word: x-token=abc is masked, mytoken=abc is not.
    bool boundary = is_word(text[i]) && (i == 0 || !is_word(text[i - 1]));
    if (boundary) {
      if (auto found = named_value_at(text, i)) {
        out.append(text.substr(i, found->first - i));
        out.append(REDACTED);
        // Resumes at the character that ended the value, so a closing quote, comma or ampersand is
        // copied to the output.
        i = found->second;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

void write_fallback(const LogRecord& record) {
  std::string line = format_log_line(record);
  line.push_back('\n');
  // Writes the line and its newline in one call, so output from other threads does not land
  // between them.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string format_log_line(const LogRecord& record) {
  std::string line = format_audit_timestamp(record.time);
  line.push_back(' ');
  line.append(level_name(record.level));
  line.push_back(' ');
  line.append(record.logger);
  line.push_back(' ');
  line.append(record.message);
  return line;
}

void add_log_sink(std::shared_ptr<LogSink> sink) {
  if (!sink) return;
  auto& table = sink_table();
  std::lock_guard lock(table.mutex);
  table.sinks.push_back(std::move(sink));
}

// Compares by address and drops each matching entry, so a sink added twice goes completely. An
// emit that has already copied the list may still write to it once more.
void remove_log_sink(const LogSink* sink) {
  auto& table = sink_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.sinks, [&](const std::shared_ptr<LogSink>& s) { return s.get() == sink; });
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }
LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }

std::string event_line(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = "event=";
  line.append(event);
  for (const auto& [key, value] : fields) {
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    // A value with an equals sign is quoted so that it does not read as another member: a=b under
    // the key k becomes k="a=b".
    bool quote = value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
                   return is_space(c) || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
                 });
    if (!quote) {
      line.append(value);
      continue;
    }
    line.push_back('"');
    line.append(escape_event_value(value));
    line.push_back('"');
  }
  return line;
}

Logger::Logger(std::string_view child) : name_(ROOT_LOGGER) {
  if (!child.empty()) {
    name_.push_back('.');
    name_.append(child);
  }
}

void Logger::log(LogLevel level, std::string_view message) const {
  // Checked before the record is built, so a dropped message costs no copy and no clock read. emit
  // checks again for records built by hand.
  if (static_cast<int>(level) < g_level.load()) return;
  LogRecord record;
  record.logger = name_;
  record.level = level;
  record.message = std::string(message);
  record.time = system_clock().now();
  emit(std::move(record));
}

void Logger::log(LogLevel level, std::string_view message, const std::exception& error) const {
  if (static_cast<int>(level) < g_level.load()) return;
  LogRecord record;
  record.logger = name_;
  record.level = level;
  record.message = std::string(message);
  record.time = system_clock().now();
  record.error_type = error_kind(error);
  emit(std::move(record));
}

void Logger::emit(LogRecord record) const {
  if (static_cast<int>(record.level) < g_level.load()) return;
  RedactingFilter().filter(record);
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    auto& table = sink_table();
    std::lock_guard lock(table.mutex);
    // The copy lets the sinks run without the mutex, so a sink may log or change the list without
    // deadlock. The shared pointers keep the sinks alive meanwhile.
    sinks = table.sinks;
  }
  if (sinks.empty()) {
    if (record.level >= LogLevel::warning) write_fallback(record);
    return;
  }
  for (const auto& sink : sinks) {
    try {
      sink->write(record);
    } catch (const std::exception& e) {
      // A failing sink must not fail the action that logged; say so where
      // it can still be seen.
      LogRecord note = record;
      note.message = event_line("log_sink_failed", {{"type", error_kind(e)}});
      // Goes straight to standard error and not through emit, which would call the failing sink
      // again.
      write_fallback(note);
    }
  }
}

void register_secret(std::string_view value) { secret_table().add(value); }

void register_environment_secrets() { secret_table().add_environment(); }

// Also drops the environment's secrets. They do not return by themselves, because secret_table()
// loads them only once; register_environment_secrets brings them back.
void forget_registered_secrets() {
  auto& table = secret_table();
  std::unique_lock lock(table.mutex);
  table.order.clear();
  table.forms.clear();
  table.longest_first.clear();
}

std::size_t registered_secret_count() {
  auto& table = secret_table();
  std::shared_lock lock(table.mutex);
  return table.order.size();
}

std::string redact(std::string_view text) {
  // Remembered secrets go first, while they are still whole: masking password=abc,def by name
  // first would leave ",def" and the secret abc,def would no longer match. Bearer runs before
  // names for a like reason: token=Bearer abc would otherwise become token=[redacted] abc.
  std::string out = mask_remembered(text);
  out = mask_bearer(out);
  return mask_named_values(out);
}

bool RedactingFilter::filter(LogRecord& record) const {
  if (record.error_type) {
    // The class is appended before redaction, so it passes through the same masks. A "type="
    // anywhere in the message suppresses it, and error_type is cleared in either case.
    if (!record.error_type->empty() && record.message.find("type=") == std::string::npos) {
      record.message.append(" type=");
      record.message.append(*record.error_type);
    }
    record.error_type.reset();
  }
  std::string cleaned = redact(record.message);
  if (cleaned != record.message) record.message = std::move(cleaned);
  return true;
}

}  // namespace marrowkit::platform
