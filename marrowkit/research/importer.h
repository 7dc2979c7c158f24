#pragma once
// ResearchImportService: research written elsewhere brought into the ledger
// from one selected file, in one of three formats, always in two steps.
//
// Preview reads the file, maps every record to the ledger's fields,
// validates it, compares it with the ledger and with the rest of the file,
// and keeps the result as a stage; the ledger is not touched. Confirm reads
// the same file again, refuses it when it changed in any way since the
// preview, requires a decision ("version" or "skip") for every conflict row
// and hands the accepted rows to the ledger's import batch, which writes
// them all or none under one receipt. The last check that the file stands
// unchanged runs inside the batch, under the ledger lock, before the write:
// a confirmation that reports a failure has written nothing. Files that
// hold financial records are refused by name; themes are never imported.
//
// A version of a stored record from a file lays over only the fields the
// file carries: a thesis versioned from a card keeps its source and
// catalyst links and its assumptions (and any state or date the card leaves
// out); a catalyst versioned from a tracker item keeps what the item omits.
//
// Files it writes (beside the ledger, `<product>/research/`):
//   imports/stages/<stage_id>.json           one per format and content; replaced by a new preview, never removed
//   imports/uploads/selected-<sha256><ext>   keep_upload_copy: the caller's copy of the selected bytes
// Each folder's files are written under the folder's lock (imports/.stages.lock,
// imports/.uploads.lock), whose holder first sweeps the atomic writer's
// temporaries that a killed writer left there. The stages are kept by the
// program's stage store (storage/stage_store.h) in research's own kind, not
// the import road's form (imports/stage.h): research keeps its own preview,
// named by its format and content (`research-stage-<32 hex>`), written under
// its folder's lock, read without one, never expiring, a damaged stage left
// where it is and each refusal with its own sentence.
// Locks: a folder's, around one write and never inside the ledger's; the
// preview's snapshot and the batch take the ledger's lock (store.h).
//
//   ResearchImportService importer(store);
//   Json preview = importer.preview(path, "source-intake-jsonl", "notes.jsonl");
//   Json result = importer.confirm(preview.at("stage_id").as_string(), key, resolutions);

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/research/store.h"

namespace marrowkit::research {

// One refusal of the importer: one sentence, on the field `source` or (a
// resolution missing or naming no conflict) `resolutions`. A refused file or
// stage is invalid input; a confirmation whose stage no longer holds (a
// source changed after its preview, a conflict left without its explicit
// resolution) is a conflict.
class ResearchImportError : public std::runtime_error, public KindedError {
 public:
  enum class Field { source, resolutions };
  explicit ResearchImportError(const std::string& sentence, ErrorKind kind = ErrorKind::invalid_input,
                               Field field = Field::source)
      : std::runtime_error(sentence), kind_(kind), field_(field) {}
  const char* kind() const noexcept override { return "ResearchImportError"; }
  ErrorKind failure_kind() const noexcept override { return kind_; }
  std::optional<ErrorWords> words() const override {
    return core::sentence_on_field(field_ == Field::resolutions ? "resolutions" : "source", what());
  }

 private:
  ErrorKind kind_;
  Field field_;
};

struct ImportFormat {
  std::string_view format_id;
  std::string_view extension;
};
// source-intake-jsonl (.jsonl), thesis-card-markdown (.md), catalyst-tracker-json (.json).
extern const std::vector<ImportFormat> SUPPORTED_FORMATS;
// The extension of a format, or nothing for an unknown one.
std::optional<std::string_view> format_extension(std::string_view format_id);

// The format is one of the three, the selected name is not a refused one
// and carries the format's extension; else ResearchImportError.
void check_selected_name(std::string_view format_id, std::string_view selected_name);
// The file-level reading of the format (UTF-8; the tracker's JSON and its
// catalysts list); else ResearchImportError. Rows are not looked at.
void check_selected_content(std::string_view format_id, std::string_view bytes);

// `<research folder>/imports/uploads/selected-<sha256 of bytes><extension>`.
std::filesystem::path upload_copy_path(const std::filesystem::path& research_folder, std::string_view bytes,
                                       std::string_view format_id);
// Writes the bytes atomically to their upload path, gives the copy the
// modification (and access) time `modified_ns` (nanoseconds since the
// epoch) and returns the path. The same bytes always land at one path. Every
// file operation goes through `env`'s file system.
std::filesystem::path keep_upload_copy(const std::filesystem::path& research_folder, std::string_view bytes,
                                       std::string_view format_id, std::int64_t modified_ns,
                                       const platform::Env& env);

class ResearchImportService {
 public:
  explicit ResearchImportService(ResearchLedgerStore store);

  std::filesystem::path stage_folder() const;

  // The stage without schema_version, source_path and staged_at.
  Json preview(const std::filesystem::path& path, std::string_view format_id,
               std::optional<std::string> selected_name = std::nullopt, std::optional<platform::SysTime> now = std::nullopt);
  // {created, versioned, records, audit_ids, receipt_id, stage_id,
  //  source_checksum, skipped, rejected, source_preserved}. `resolutions`
  // maps a conflict row's id to "version" or "skip".
  Json confirm(std::string_view stage_id, std::string_view mutation_id, const Json& resolutions,
               std::optional<platform::SysTime> now = std::nullopt);

 private:
  ResearchLedgerStore store_;
};

}  // namespace marrowkit::research
