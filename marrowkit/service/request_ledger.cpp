/*
 * Appends one JSON line per recorded request to a file named by an environment variable, and reads
 * such a file back with a strict check of each line. The writer builds its whole line first, then
 * takes the lock, opens, writes, syncs and closes. The reader stops at the first line that fails,
 * and then returns none of the rows before it. Both sides share the key names and the schema
 * version, so a key added to the writer's row must also join the reader's set.
 */
#include "marrowkit/service/request_ledger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

std::string row_message(std::size_t line, std::string_view what) {
  return "Request ledger row " + std::to_string(line) + " " + std::string(what);
}

}  // namespace

void record_loopback_request(std::string_view method, std::string_view path, int status, const platform::Env& env) {
  auto configured = env.environment->raw(REQUEST_LEDGER_ENV);
  if (!configured) return;
  std::string trimmed = trim(*configured);
  if (trimmed.empty()) return;
  // A relative path is resolved against the process's working directory at this call, so it names
  // another file if that directory changes.
  std::filesystem::path target = std::filesystem::absolute(platform::expand_user(trimmed, *env.environment));

  JsonObject row;
  row["method"] = ascii_upper(method);
  // With no "?" in the path, find gives npos and substr keeps the whole of it.
  row["path"] = platform::redact(path.substr(0, path.find('?')));
  row["recorded_at"] = platform::format_audit_timestamp(env.clock->now());
  row["schema_version"] = REQUEST_LEDGER_SCHEMA_VERSION;
  row["status"] = status;
  std::string line = canonical_text(row);
  line.push_back('\n');

  auto lock = storage::file_lock(target, env);
  platform::ensure_folder(target.parent_path(), *env.fs);
  int fd = -1;
  try {
    fd = env.fs->open(target, O_WRONLY | O_APPEND | O_CREAT, 0600);
  } catch (const std::system_error& failed) {
    // The error code is kept, and the text is replaced by a fixed one.
    throw std::system_error(failed.code(), "request ledger");
  }
  try {
    env.fs->write_all(fd, line, target);
    // The descriptor is closed on both ways out: below after success, and in the handler before
    // the error goes on.
    env.fs->sync(fd, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::vector<JsonObject> read_loopback_request_ledger(const std::filesystem::path& path, platform::FileSystem& fs) {
  if (platform::followed_kind(path, fs) != platform::EntryKind::regular) throw RequestLedgerError(std::string(LEDGER_NOT_CREATED));
  std::string text = fs.read_file(path);
  static const std::set<std::string, std::less<>> allowed = {"path", "method", "status", "recorded_at",
                                                             "schema_version"};
  std::vector<JsonObject> rows;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its newline is still read as a row.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    std::string reason;
    auto parsed = parse_json(line, &reason);
    if (!parsed) throw RequestLedgerError(reason);
    // Object keys are unique, so the right count with no unknown name means that each expected key
    // is there. The at() calls below depend on this.
    bool keys_ok = parsed->is_object() && parsed->as_object().size() == allowed.size();
    if (keys_ok) {
      for (const auto& member : parsed->as_object()) {
        if (!allowed.contains(std::string_view(member.key()))) keys_ok = false;
      }
    }
    if (!keys_ok) throw RequestLedgerError(row_message(number, "has an unsafe schema."));
    const JsonObject& row = parsed->as_object();
    const Json& version = row.at("schema_version");
    if (!version.is_int64() || version.as_int64() != REQUEST_LEDGER_SCHEMA_VERSION) {
      throw RequestLedgerError(row_message(number, "has an unknown schema."));
    }
    if (!row.at("method").is_string() || !row.at("path").is_string()) {
      throw RequestLedgerError(row_message(number, "has invalid request metadata."));
    }
    std::string_view row_path = row.at("path").as_string();
    if (row_path.find('?') != std::string_view::npos || !row_path.starts_with("/")) {
      throw RequestLedgerError(row_message(number, "contains a query or invalid path."));
    }
    if (!row.at("status").is_int64() && !row.at("status").is_uint64()) {
      throw RequestLedgerError(row_message(number, "has an invalid status."));
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace marrowkit::service
