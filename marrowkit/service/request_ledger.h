#pragma once
// The request ledger: one metadata-only JSON line per request, written only
// when QUILLMARROW_REQUEST_LEDGER_PATH names a file (release verification
// sets it). Never a header, query, body or client address.
//
// File it writes: the named file, appended (created 0600), one line
//   {"method":"GET","path":"/api/health","recorded_at":"...+00:00","schema_version":1,"status":200}
// (keys sorted, no blanks), written in one write and fsynced.
// Lock: file_lock on the ledger's path around each append, so rows of
// concurrent requests never interleave.

#include <filesystem>
#include <string_view>
#include <vector>

#include "marrowkit/platform/seams.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::service {

inline constexpr int REQUEST_LEDGER_SCHEMA_VERSION = 1;
inline constexpr std::string_view REQUEST_LEDGER_ENV = "QUILLMARROW_REQUEST_LEDGER_PATH";

// A ledger file that release verification refuses.
class RequestLedgerError : public InvalidValueError {
 public:
  explicit RequestLedgerError(const std::string& message) : InvalidValueError(message) {}
  const char* kind() const noexcept override { return "RequestLedgerError"; }
};

// Appends one row when the ledger is on (the variable read through `env`'s
// environment reader at each call, trimmed; "~" expanded), recorded at
// `env`'s now and written through its file system. The path is cut at its
// first "?" and redacted.
void record_loopback_request(std::string_view method, std::string_view path, int status, const platform::Env& env);

// The strict reader: every row has exactly the five keys, schema 1, text
// method and path, a path starting with "/" without "?", an integer status.
// RequestLedgerError with the first failing row's sentence. Read through `fs`.
std::vector<JsonObject> read_loopback_request_ledger(const std::filesystem::path& path, platform::FileSystem& fs);

}  // namespace marrowkit::service
