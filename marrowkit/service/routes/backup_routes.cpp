// The backups router: export an archive of all records as a download, and
// restore one uploaded as the raw body. An export leaves out a record too
// large to read (named in the archive's manifest and in X-Backup-Left-Out);
// a restore, whose first backup must hold every record, is refused with that
// record's sentence.
//
// The restore checks the media type before the body is read, takes a body of
// at most the restore limit plus a small margin (the server refuses more with
// 413 before reading it), keeps the upload in <product>/restore-uploads/ only
// while the restore runs, and runs alone: no other request of the service is
// served while it swaps files (the route is exclusive; the restore gate of the
// storage layer holds off every other store writer of the process).

#include <system_error>

#include "marrowkit/platform/fs.h"
#include "marrowkit/research/store.h"
#include "marrowkit/storage/backup_archive.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHOOSE_BACKUP_MESSAGE = "Choose a quillmarrow .zip backup file.";
constexpr std::string_view EMPTY_BACKUP_MESSAGE = "The selected backup is empty.";
constexpr std::string_view RESTORE_STOPPED_MESSAGE =
    "The restore stopped part-way and some records could not be put back. Nothing is lost: a full copy from just "
    "before the restore was saved first, and Recovery shows where it is. Restore that copy to go back.";
constexpr std::string_view RESTORE_NOT_WRITTEN_MESSAGE =
    "The restore could not finish writing, so your current records were kept as they were. Check that the disk has "
    "free space, then try again.";
// "<head><the record's own sentence>": a restore refused because the backup
// it takes of the current records first cannot hold one of them.
constexpr std::string_view RESTORE_RECORD_UNREADABLE_HEAD =
    "Nothing was restored: the backup of your current records, taken before a restore replaces them, must hold "
    "every record, and one cannot be read. ";
// The header of an export that names what the archive left out.
constexpr std::string_view BACKUP_LEFT_OUT_HEADER = "X-Backup-Left-Out";
// Room for the multipart-free upload beyond the archive limit itself, so that
// an archive just over the limit gets the restore's own sentence.
constexpr std::size_t UPLOAD_MARGIN = 1024 * 1024;

Answer export_backup(RequestContext& request) {
  storage::BackupArchive archive =
      storage::download_backup_archive(storage::records_dir(request.env()), storage::product_dir(request.env()), request.env());
  Answer answer = Answer::bytes(std::move(archive.bytes), "application/zip");
  answer.headers.emplace_back("Content-Disposition",
                              "attachment; filename=\"" + archive.path.filename().string() + "\"");
  // What the archive left out (also in its manifest), as JSON with every
  // character outside ASCII escaped: [{file, error, message}, ...].
  if (!archive.left_out.empty()) {
    JsonArray left_out;
    for (const storage::LeftOutFile& file : archive.left_out)
      left_out.emplace_back(JsonObject{{"file", file.file}, {"error", file.error}, {"message", file.message}});
    answer.headers.emplace_back(std::string(BACKUP_LEFT_OUT_HEADER), canonical_text(Json(std::move(left_out)), true));
  }
  return answer;
}

// The media type (before any ';', compared exactly) must be a zip's.
void check_media_type(const RequestContext& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string media = type.substr(0, type.find(';'));
  if (media != "application/octet-stream" && media != "application/zip")
    throw FinancialValidationError("backup", std::string(CHOOSE_BACKUP_MESSAGE));
}

// A staged research ledger must pass every check a read of the ledger makes,
// so a restore never puts back a ledger that would then refuse every read.
void check_restored_research(const Json& document) {
  Json copy = document;
  try {
    research::validate_ledger_document(copy);
  } catch (const research::ResearchLedgerError& error) {
    throw InvalidValueError(error.what());
  }
}

Answer restore_backup(RequestContext& request) {
  check_media_type(request);
  if (request.raw_body().empty()) throw FinancialValidationError("backup", std::string(EMPTY_BACKUP_MESSAGE));
  const fs::path records = storage::records_dir(request.env());
  const fs::path product = storage::product_dir(request.env());
  struct RemoveUpload {
    platform::FileSystem& files;
    fs::path path;
    ~RemoveUpload() {
      if (!path.empty()) platform::remove_if_possible(path, files);
    }
  } remove_upload{*request.env().fs, {}};
  storage::RestoreResult result;
  try {
    remove_upload.path = storage::unique_temporary_archive(product, request.raw_body(), request.env());
    result = storage::restore_backup_archive(remove_upload.path, records, product, wheel::validate_restored_record,
                                             check_restored_research, request.env());
  } catch (const storage::BackupRefused& refused) {
    throw FinancialValidationError("backup", refused.what());
  } catch (const UnreadableRecordError& unreadable) {
    // A current record the backup taken first could not hold: nothing was moved.
    throw FinancialValidationError("backup", std::string(RESTORE_RECORD_UNREADABLE_HEAD) + unreadable.what());
  } catch (const storage::RestoreIncomplete&) {
    throw FinancialValidationError("backup", std::string(RESTORE_STOPPED_MESSAGE));
  } catch (const std::system_error& error) {
    // A folder that refuses every write is named as such; a full disk (or
    // any other failure) keeps the sentence that points to free space.
    const auto cause = storage::write_failure_cause(error);
    if (cause && *cause != storage::WriteFailureCause::disk_full)
      throw FinancialValidationError("backup", std::string(storage::write_failure_message(*cause)));
    throw FinancialValidationError("backup", std::string(RESTORE_NOT_WRITTEN_MESSAGE));
  }
  JsonObject answer;
  answer["result"] = result.to_json();
  answer["snapshot"] = build_control_room_snapshot(request.env());
  return Answer::json(answer);
}

}  // namespace

Router backups_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/backups/export", .handler = export_backup});
  router.add({.method = "POST",
              .pattern = "/api/backups/restore",
              .exclusive = true,
              .body_limit = static_cast<std::size_t>(storage::MAX_RESTORE_BYTES) + UPLOAD_MARGIN,
              .reads_body = true,
              .body_media_types = {"application/zip", "application/octet-stream"},
              .before_body = check_media_type,
              .raw_media = true,
              .handler = restore_backup});
  return router;
}

}  // namespace marrowkit::service
