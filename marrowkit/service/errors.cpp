/*
 * Turns a caught error into an answer in two steps: kind_and_words sorts the exception into a kind
 * and the words to send, then answer_for_kind picks the body's form and its status.
 * answer_for_error joins the two, and is also where failures are logged and where an HttpError
 * leaves early with its detail as it stands. The status table is read both ways, from kind to
 * status for answers and from status to kind for refusals raised by number. The JSON bodies built
 * here go through Answer::json, so they share one set of write options.
 */
#include "marrowkit/service/errors.h"


#include <system_error>

#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/service/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// Shared by json and json_in_pieces, so a value has the same text whichever way it is written.
const JsonWriteOptions& wire_options() { return answer_form_options(); }

}  // namespace

Answer Answer::json(const Json& value, int status) {
  Answer answer;
  answer.status = status;
  answer.body = write_json(value, wire_options());
  return answer;
}

// The writer hands text to `keep` as it fills up and leaves the tail in `rest`. The sink refers to
// the local `answer`, so it must not outlive this call.
Answer Answer::json_in_pieces(const Json& value, int status) {
  constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
  Answer answer;
  answer.status = status;
  std::string rest;
  const TextSink keep = [&answer](std::string_view piece) {
    answer.pieces.append(piece);
    answer.pieces.pieces();  // closed as a piece of its own, so that the next starts a fresh string
  };
  write_json_into(rest, value, wire_options(), keep, PIECE_BYTES);
  // Nothing was handed over, so the whole text is in `rest` and belongs in `body`. Otherwise
  // `rest` is the end of the text and has to follow the kept pieces.
  if (answer.pieces.empty()) {
    answer.body = std::move(rest);
  } else {
    answer.pieces.append(rest);
  }
  return answer;
}

Answer Answer::bytes(std::string body, std::string content_type, int status) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  return answer;
}

namespace {

struct KindStatus {
  ErrorKind kind;
  int status;
};

// The one table of statuses.
constexpr KindStatus KIND_STATUSES[] = {
    {ErrorKind::invalid_input, 422}, {ErrorKind::conflict, 409},        {ErrorKind::not_found, 404},
    {ErrorKind::feature_off, 404},   {ErrorKind::outside_failing, 502}, {ErrorKind::too_large, 413},
    {ErrorKind::internal, 500},
};

// The kind of a status a router names; feature off has a shape of its own
// and is never named by its status.
ErrorKind kind_of_status(int status) {
  // 404 stands in two rows; passing over feature_off makes it mean not_found, whatever the order
  // of the table. A status without a row, such as 400, throws.
  for (const KindStatus& row : KIND_STATUSES) {
    if (row.status == status && row.kind != ErrorKind::feature_off) return row.kind;
  }
  throw std::logic_error("no kind of error answers " + std::to_string(status));
}

}  // namespace

int status_of(ErrorKind kind) noexcept {
  for (const KindStatus& row : KIND_STATUSES) {
    if (row.kind == kind) return row.status;
  }
  // Reached only by a kind that has no row; the function is noexcept, so it answers 500 instead of
  // throwing.
  return 500;
}

// The base is built before the members, so `detail` is still whole when its text is read for
// what(), and is moved only afterwards. A detail that is not a string gives what() the text "HTTP
// error"; the detail itself is kept in full.
HttpError::HttpError(ErrorKind kind, Json detail)
    : std::runtime_error(detail.is_string() ? std::string(detail.as_string()) : std::string("HTTP error")),
      kind_(kind),
      detail_(std::move(detail)) {}

HttpError::HttpError(int status, Json detail) : HttpError(kind_of_status(status), std::move(detail)) {}

const Json& answer_or_raise(const Outcome& outcome, ErrorKind kind) {
  if (outcome.is_conflict()) throw HttpError(kind, Json(outcome.conflict_sentence()));
  return outcome.answer();
}

// Returns the answer by value, so a caller passing a temporary Outcome is not left with a
// reference into it.
Json answer_or_raise(Outcome&& outcome, ErrorKind kind) {
  if (outcome.is_conflict()) throw HttpError(kind, Json(outcome.conflict_sentence()));
  return std::move(outcome).answer();
}

Json feature_off_detail(std::string_view feature) {
  return Json{{"code", "feature_off"}, {"feature", feature}, {"message", FEATURE_OFF_MESSAGE}};
}

// The detail is made from `feature` while the base is being built; the move into feature_ comes
// after that, and the two must stay in this order.
FeatureOffError::FeatureOffError(std::string feature)
    : HttpError(ErrorKind::feature_off, feature_off_detail(feature)), feature_(std::move(feature)) {}


Json error_envelope(std::string_view message, const JsonObject& fields) {
  JsonObject error;
  error["message"] = message;
  error["fields"] = fields;
  JsonObject body;
  body["error"] = std::move(error);
  return body;
}

Answer envelope_answer(int status, std::string_view message, const JsonObject& fields) {
  return Answer::json(error_envelope(message, fields), status);
}

Answer detail_answer(int status, const Json& detail) {
  JsonObject body;
  body["detail"] = detail;
  return Answer::json(body, status);
}

JsonObject schema_failure_fields(const std::vector<SchemaIssue>& issues) {
  JsonObject fields;
  for (const auto& issue : issues) {
    std::string name = "request";
    // Each part that is not skipped overwrites `name`, so the last one stays: "body", "address",
    // "city" gives "city". Only string parts are compared with the three skipped words, wherever
    // they stand, so a location of "body" alone leaves "request".
    for (const auto& part : issue.location) {
      std::string text = location_part_text(part);
      if (std::holds_alternative<std::string>(part) && (text == "body" || text == "path" || text == "query")) {
        continue;
      }
      name = std::move(text);
    }
    std::string message = issue.message.empty() ? std::string("Invalid value.") : issue.message;
    constexpr std::string_view prefix = "Value error, ";
    if (message.starts_with(prefix)) message.erase(0, prefix.size());
    fields.erase(name);  // the later issue wins, in its own place
    fields[name] = message;
  }
  return fields;
}

Answer unexpected_failure_answer() { return envelope_answer(500, UNEXPECTED_FAILURE_MESSAGE); }

Answer answer_for_kind(ErrorKind kind, const ErrorWords& words) {
  const int status = status_of(kind);
  // Only the feature's name is taken from the words here; a sentence or fields given with this
  // kind are not sent.
  if (kind == ErrorKind::feature_off) {
    JsonObject body;
    body["error"] = feature_off_detail(words.feature);
    return Answer::json(body, status);
  }
  if (kind == ErrorKind::internal && words.sentence.empty()) return unexpected_failure_answer();
  // An internal failure that has a sentence takes this form even without fields, and then sends an
  // empty "fields" object. Any other kind without fields falls through to the sentence alone.
  if (words.fields || kind == ErrorKind::internal) {
    JsonObject fields;
    for (const auto& [field, message] : words.fields.value_or(FieldMessages{})) {
      fields.erase(field);  // the later message wins, in its own place
      fields[field] = message;
    }
    return envelope_answer(status, words.sentence, fields);
  }
  return detail_answer(status, Json(JsonString(words.sentence)));
}

namespace {

// The words of a schema refusal: the service's sentence over the fields of its issues.
ErrorWords schema_words(const SchemaError& error) {
  ErrorWords words{.sentence = std::string(SCHEMA_FAILURE_MESSAGE), .fields = FieldMessages{}};
  // as_string fits here because schema_failure_fields stores nothing but strings as values.
  for (const auto& member : schema_failure_fields(error.issues()))
    words.fields->emplace_back(std::string(member.key()), std::string(member.value().as_string()));
  return words;
}

// An operating-system failure that names its cause: a full disk is the
// machine failing the request (internal); a folder that refuses writes is a
// state of the records the request meets (a conflict). Each over no fields.
std::optional<std::pair<ErrorKind, ErrorWords>> storage_failure(const std::system_error& error) {
  const std::optional<storage::WriteFailureCause> cause = storage::write_failure_cause(error);
  // No cause known: the caller goes on to the wordless internal failure, which is answered with
  // the fixed 500.
  if (!cause) return std::nullopt;
  return std::pair{*cause == storage::WriteFailureCause::disk_full ? ErrorKind::internal : ErrorKind::conflict,
                   ErrorWords{.sentence = std::string(storage::write_failure_message(*cause)),
                              .fields = FieldMessages{},
                              .logged = platform::event_line(STORAGE_WRITE_REFUSED_EVENT,
                                                             {{"cause", storage::write_failure_cause_name(*cause)}})}};
}

// The kind and the words of any error.
std::pair<ErrorKind, ErrorWords> kind_and_words(const std::exception& error) {
  // The order of the tests decides the answer: an error's own words come first, then the schema
  // refusal, then the general kind, and the operating-system causes only for what is still
  // internal. The cast goes sideways, since an error class may inherit std::exception and
  // KindedError as separate bases.
  const auto* kinded = dynamic_cast<const KindedError*>(&error);
  if (kinded) {
    if (std::optional<ErrorWords> words = kinded->words()) return {kinded->failure_kind(), std::move(*words)};
  }
  if (const auto* schema = dynamic_cast<const SchemaError*>(&error)) return {ErrorKind::invalid_input, schema_words(*schema)};
  const ErrorKind kind = failure_kind(error);
  // what() becomes the sentence the client reads, so this is done only for kinds other than
  // internal; the text of an internal failure is not passed on.
  if (kind != ErrorKind::internal) return {kind, ErrorWords{.sentence = error.what()}};
  if (const auto* os = dynamic_cast<const std::system_error*>(&error)) {
    if (auto failure = storage_failure(*os)) return std::move(*failure);
  }
  return {ErrorKind::internal, ErrorWords{}};
}

}  // namespace

Answer answer_for_error(const std::exception& error) {
  const auto [kind, words] = kind_and_words(error);
  // The detail may be any JSON value, so it is sent itself and not the sentence from what().
  // FeatureOffError is an HttpError too and is let through to get its own shape. Returning here
  // comes before both log calls, so an HttpError is not logged, even one of the internal kind.
  if (const auto* http = dynamic_cast<const HttpError*>(&error); http && kind != ErrorKind::feature_off) {
    return detail_answer(status_of(kind), http->detail());
  }
  if (!words.logged.empty()) platform::Logger("api").warning(words.logged, error);
  // The same test by which answer_for_kind chooses the fixed 500, so the two must change together.
  // A failure with a sentence, such as a full disk, has only the warning above.
  if (kind == ErrorKind::internal && words.sentence.empty()) platform::Logger("api").error(UNHANDLED_FAILURE_LOG, error);
  return answer_for_kind(kind, words);
}

}  // namespace marrowkit::service
