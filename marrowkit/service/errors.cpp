#include "marrowkit/service/errors.h"


#include <cerrno>
#include <system_error>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/service/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

const JsonWriteOptions& wire_options() { return answer_form_options(); }

std::string location_part_text(const std::variant<std::string, std::size_t>& part) {
  if (const auto* text = std::get_if<std::string>(&part)) return *text;
  return std::to_string(std::get<std::size_t>(part));
}

}  // namespace

std::optional<Answer> storage_failure_answer(const std::system_error& error) {
  const std::optional<storage::WriteFailureCause> cause = storage::write_failure_cause(error);
  if (!cause) return std::nullopt;
  platform::Logger("api").warning(
      platform::event_line(STORAGE_WRITE_REFUSED_EVENT, {{"cause", storage::write_failure_cause_name(*cause)}}),
      error);
  // A full disk is the machine failing the request (500); a folder that
  // refuses writes is a state of the records the request meets (409).
  const int status = *cause == storage::WriteFailureCause::disk_full ? 500 : 409;
  return envelope_answer(status, storage::write_failure_message(*cause));
}

Answer Answer::json(const Json& value, int status) {
  Answer answer;
  answer.status = status;
  answer.body = write_json(value, wire_options());
  return answer;
}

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

HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? std::string(detail.as_string()) : std::string("HTTP error")),
      status_(status),
      detail_(std::move(detail)) {}

FeatureOffError::FeatureOffError(std::string feature)
    : HttpError(404, Json{{"code", "feature_off"}, {"feature", feature}, {"message", FEATURE_OFF_MESSAGE}}),
      feature_(std::move(feature)) {}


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

Answer answer_for_error(const std::exception& error, const std::vector<ErrorMapping>& extra) {
  if (const auto* schema = dynamic_cast<const SchemaError*>(&error)) {
    return envelope_answer(422, SCHEMA_FAILURE_MESSAGE, schema_failure_fields(schema->issues()));
  }
  if (const auto* validation = dynamic_cast<const FinancialValidationError*>(&error)) {
    JsonObject fields;
    fields[validation->field()] = validation->what();
    return envelope_answer(422, validation->what(), fields);
  }
  if (const auto* off = dynamic_cast<const FeatureOffError*>(&error)) {
    JsonObject body;
    body["error"] = off->detail();
    return Answer::json(body, 404);
  }
  if (const auto* credential = dynamic_cast<const app::CredentialStoreError*>(&error)) {
    JsonObject fields;
    fields["credential"] = credential->what();
    return envelope_answer(422, credential->what(), fields);
  }
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
    return detail_answer(http->status(), http->detail());
  }
  // A stored record that cannot be read refuses the change the way a
  // conflict does: the file is left as it is and the sentence names it.
  if (const auto* unreadable = dynamic_cast<const UnreadableRecordError*>(&error)) {
    return detail_answer(409, Json(JsonString(unreadable->what())));
  }
  // A link where the program keeps a file or folder of its own: the record
  // that needed it is refused with the sentence that names the link (its
  // recovery issue was registered where the link was met).
  if (const auto* linked = dynamic_cast<const platform::LinkedEntryError*>(&error)) {
    return detail_answer(409, Json(JsonString(linked->what())));
  }
  if (const auto* os = dynamic_cast<const std::system_error*>(&error)) {
    if (auto answer = storage_failure_answer(*os)) return std::move(*answer);
  }
  for (const auto& mapping : extra) {
    if (auto answer = mapping(error)) return std::move(*answer);
  }
  platform::Logger("api").error(UNHANDLED_FAILURE_LOG, error);
  return unexpected_failure_answer();
}

}  // namespace marrowkit::service
