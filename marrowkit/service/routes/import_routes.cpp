// Imports over the local API: the two template downloads, the preview of a
// CSV text (a stage with every row's status, nothing recorded) and the
// confirmation of a stage, answered with its audit and a fresh control-room
// snapshot. No feature switch guards them.
//
// The confirmation finds the origin of the stage it is asked to record by
// the name the stage gives in the wiring's table of import origins
// (origin_of_stage, after stage_in_current_form); api_routers fills in the
// program's.

#include "marrowkit/connectors/framework.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// An answer up to this long is sent as one string.
constexpr std::size_t SHORT_ANSWER_BYTES = std::size_t{4} << 20;

Answer csv_download(std::string body, std::string_view file_name) {
  Answer answer = Answer::bytes(std::move(body), "text/csv; charset=utf-8");
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(file_name) + "\"");
  return answer;
}

Answer preview(RequestContext& request) {
  const JsonObject& body = request.body();
  const Json* enrichments = find_member(body, "enrichments");
  const JsonObject* given = enrichments && enrichments->is_object() ? &enrichments->as_object() : nullptr;
  // Read where the body holds it: a long text is not copied.
  const std::string_view text = find_string(body, "csv_text").value_or(std::string_view());
  const std::string source_name = body_text(request, "source_name").value_or(std::string(imports::DEFAULT_SOURCE_NAME));
  // The stage is answered from its rows' kept texts, shared with the answer
  // rather than made into one value or one string.
  const imports::StagedPreview staged = imports::preview_import_staged(
      {.content = imports::FileText{text, given}, .source_name = source_name}, request.env());
  Answer answer;
  answer.pieces.append("{\"preview\":");
  staged.answer_into(answer.pieces);
  answer.pieces.append('}');
  if (answer.pieces.size() <= SHORT_ANSWER_BYTES) {
    answer.body = answer.pieces.flat();
    answer.pieces = TextPieces();
  }
  return answer;
}

Answer confirm(RequestContext& request, const ImportOrigins& origins) {
  // The key is checked before the stage is looked at.
  const std::string key = required_mutation_id(request.header("Idempotency-Key"), "Import confirmation");
  const Json stage = stage_in_current_form(imports::read_stage(body_text(request, "stage_id").value_or(""), request.env()),
                                          imports::FILE_ORIGIN_NAME);
  const imports::ImportOrigin& origin = origin_of_stage(stage, origins, imports::STAGE_NOT_FOUND_MESSAGE);
  Json audit = imports::confirm_import(stage, key, origin, request.env());
  JsonObject answer;
  answer["result"] = std::move(audit);
  answer["snapshot"] = build_control_room_snapshot(request.env());
  return Answer::json(answer);
}

}  // namespace

// The preview's body holds up to CSV_TEXT_MAX_CHARACTERS characters of text,
// each at most four bytes of UTF-8, beside a few short members.
constexpr std::size_t PREVIEW_BODY_LIMIT = schemas::CSV_TEXT_MAX_CHARACTERS * 4 + DEFAULT_BODY_LIMIT;

Router import_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring));
  router.add({.method = "GET",
              .pattern = "/api/import/template",
              .handler = [](RequestContext&) {
                return csv_download(imports::import_template(), "quillmarrow-import-template.csv");
              }});
  router.add({.method = "GET",
              .pattern = "/api/import/history-template",
              .handler = [](RequestContext&) {
                return csv_download(imports::history_import_template(),
                                    "quillmarrow-history-import-template.csv");
              }});
  router.add({.method = "POST",
              .pattern = "/api/import/preview",
              .body = &schemas::ImportPreviewRequest,
              .body_limit = PREVIEW_BODY_LIMIT,
              .handler = preview});
  router.add({.method = "POST",
              .pattern = "/api/import/confirm",
              .body = &schemas::ImportConfirmRequest,
              .handler = wired(wiring, [](const Wiring& wired, RequestContext& request) {
                return confirm(request, wired.import_origins);
              })});
  return router;
}

}  // namespace marrowkit::service
