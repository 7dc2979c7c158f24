#pragma once
// The error types of the local HTTP service and the one place that turns any
// error into an answer.
//
// Domain code never builds HTTP answers: it raises the program's own errors
// (FinancialValidationError, CredentialStoreError, ...) and `answer_for_error`
// maps each kind to a status and a body:
//
//   ErrorEnvelope     {"error": {"message": <sentence>, "fields": {<field>: <sentence>}}}
//   feature off       404 {"error": {"code": "feature_off", "feature": <name>, "message": ...}}
//   HttpError         its status, {"detail": <detail>} (a router's own refusal, unknown paths)
//   unreadable record, a link where a file of the program belongs
//                     409 {"detail": <its sentence>}
//   a full disk, a folder that refuses writes
//                     500 or 409 envelope, a sentence naming the cause
//   anything else     500, a fixed sentence; the log line names only the error's class
//
// Later subsystems add their own error kinds with `register_error_mapping`
// (mappings are tried in the order they were registered, before the 500).
// Writes no file; the only state is the list of extra mappings, set up
// before any server serves.

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <string>
#include <variant>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_model.h"
#include "marrowkit/core/text_pieces.h"

namespace marrowkit::service {

// One answer of the service: status, body bytes, content type and extra headers.
// A long body made mostly of kept texts (the control-room snapshot) stands
// in `pieces` instead, `body` then empty, and is sent piece by piece.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  core::TextPieces pieces;

  // The body, whichever form it is in.
  std::string text() const { return pieces.empty() ? body : pieces.flat(); }

  // The JSON text of `value` (keys in their given order, one line).
  static Answer json(const Json& value, int status = 200);
  // The same text, a long one kept in pieces of a few MB each as it is
  // written (never one string grown, and copied, as it grows).
  static Answer json_in_pieces(const Json& value, int status = 200);
  static Answer bytes(std::string body, std::string content_type, int status = 200);
};

// An HTTP error a router raises itself: answered {"detail": <detail>} with its status.
class HttpError : public std::runtime_error, public KindedError {
 public:
  HttpError(int status, Json detail);
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "HTTPException"; }

 private:
  int status_;
  Json detail_;
};

// A switched-off feature (or one connector, "connectors.<id>"): 404 in its own shape.
class FeatureOffError : public HttpError {
 public:
  explicit FeatureOffError(std::string feature);
  const std::string& feature() const noexcept { return feature_; }
  const char* kind() const noexcept override { return "FeatureOffError"; }

 private:
  std::string feature_;
};

// The envelope body.
Json error_envelope(std::string_view message, const JsonObject& fields = {});
Answer envelope_answer(int status, std::string_view message, const JsonObject& fields = {});
Answer detail_answer(int status, const Json& detail);

// The field map of a schema failure: each location without its "body",
// "path" and "query" parts, named by its last part ("request" when none is
// left); a later issue for the same field replaces an earlier one; a leading
// "Value error, " is dropped from the message.
JsonObject schema_failure_fields(const std::vector<core::SchemaIssue>& issues);

// An extra mapping: an answer for the errors it knows, nothing for others.
// A router carries the mappings of its own errors (Router::map_errors); the
// server asks those of all its routers, in their order.
using ErrorMapping = std::function<std::optional<Answer>(const std::exception& error)>;

// The answer for an operating-system failure that names its cause: 500 with
// the full-disk sentence (ENOSPC, EDQUOT), 409 with the read-only (EROFS) or
// cannot-be-written (EACCES, EPERM) sentence, each logged as
// `event=storage_write_refused cause=<...> type=OSError`; nothing for any
// other failure.
std::optional<Answer> storage_failure_answer(const std::system_error& error);

// The answer for a caught error: the kinds above, else the first of `extra`
// that knows it. Logs "Unhandled API failure type=<class>" (error level,
// logger quillmarrow.api) for the 500.
Answer answer_for_error(const std::exception& error, const std::vector<ErrorMapping>& extra = {});
// The answer for something thrown that is not a std::exception.
Answer unexpected_failure_answer();

}  // namespace marrowkit::service
