#pragma once
// The error types of the local HTTP service and the one place that turns any
// error into an answer.
//
// Domain code never builds HTTP answers: it raises the program's own errors,
// each of which says its sort (core::ErrorKind) and the words of its answer
// (core::ErrorWords, errors.h in core). `answer_for_error` answers every
// error a route, a guard or a check raises; the status is its kind's:
//
//   invalid input      422   conflict           409
//   not found          404   feature off        404
//   outside failing    502   too large          413
//   internal           500
//
// and the body is the error's words, in one of three forms:
//
//   a sentence over its fields  {"error": {"message": <sentence>, "fields": {<field>: <sentence>}}}
//   a sentence alone            {"detail": <sentence>}
//   feature off                 {"error": {"code": "feature_off", "feature": <name>, "message": ...}}
//
// An internal failure with words of its own (a full disk) is answered as a
// sentence over no fields; without, with a fixed sentence, the log line
// naming only the error's class. What no error class of the program says is
// decided here as well: a schema refusal (a sentence over the fields of its
// issues), an operating-system failure that names its cause (a full disk is
// internal, a folder that refuses writes a conflict, each over no fields), a
// link where a file of the program belongs (a conflict, alone).
// Writes no file and holds no state.

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <string>
#include <variant>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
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

// The status of a kind, from the one table.
int status_of(ErrorKind kind) noexcept;

// A refusal a router raises itself: answered {"detail": <detail>} with its
// kind's status.
class HttpError : public std::runtime_error, public KindedError {
 public:
  HttpError(ErrorKind kind, Json detail);
  // The kind whose status this is (std::logic_error for a status no kind has).
  HttpError(int status, Json detail);
  int status() const noexcept { return status_of(kind_); }
  const Json& detail() const noexcept { return detail_; }
  const char* kind() const noexcept override { return "HTTPException"; }
  ErrorKind failure_kind() const noexcept override { return kind_; }

 private:
  ErrorKind kind_;
  Json detail_;
};

// The answer of a ledger's Outcome. Its conflict is raised as an HttpError
// of `kind` (409 for a conflict) whose detail is the conflict's sentence
// alone; the Outcome's further keys are not sent.
const Json& answer_or_raise(const core::Outcome& outcome, ErrorKind kind = ErrorKind::conflict);
Json answer_or_raise(core::Outcome&& outcome, ErrorKind kind = ErrorKind::conflict);

// A switched-off feature (or one connector, "connectors.<id>"): 404 in its own shape.
class FeatureOffError : public HttpError {
 public:
  explicit FeatureOffError(std::string feature);
  const std::string& feature() const noexcept { return feature_; }
  const char* kind() const noexcept override { return "FeatureOffError"; }
  std::optional<ErrorWords> words() const override { return ErrorWords{.feature = feature_}; }

 private:
  std::string feature_;
};

// {"code": "feature_off", "feature": <feature>, "message": ...}
Json feature_off_detail(std::string_view feature);

// The envelope body.
Json error_envelope(std::string_view message, const JsonObject& fields = {});
Answer envelope_answer(int status, std::string_view message, const JsonObject& fields = {});
Answer detail_answer(int status, const Json& detail);

// The field map of a schema failure: each location without its "body",
// "path" and "query" parts, named by its last part ("request" when none is
// left); a later issue for the same field replaces an earlier one; a leading
// "Value error, " is dropped from the message.
JsonObject schema_failure_fields(const std::vector<core::SchemaIssue>& issues);

// The answer of a kind in the words given (the table and forms above). An
// internal failure without words is the fixed 500, logged by the caller.
Answer answer_for_kind(ErrorKind kind, const ErrorWords& words);

// The answer for a caught error: its kind and its words. An operating-system
// failure that names its cause answers 500 with the full-disk sentence
// (ENOSPC, EDQUOT), 409 with the read-only (EROFS) or cannot-be-written
// (EACCES, EPERM) sentence, each logged as
// `event=storage_write_refused cause=<...> type=OSError`. An error with
// words that name a log line is logged with it (warning level, logger
// quillmarrow.api). Logs "Unhandled API failure type=<class>" (error level)
// for the fixed 500.
Answer answer_for_error(const std::exception& error);
// The answer for something thrown that is not a std::exception.
Answer unexpected_failure_answer();

}  // namespace marrowkit::service
