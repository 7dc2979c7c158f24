#include "marrowkit/imports/stage.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::imports {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void stage_not_found() {
  throw FinancialValidationError("stage_id", std::string(STAGE_NOT_FOUND_MESSAGE));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A stage as stored, or nothing when it is not one this build reads.
std::optional<Json> usable_stage(const fs::path& path) {
  Json stage = safe_load_json(path, Json(nullptr));
  if (!stage.is_object()) return std::nullopt;
  const Json* version = stage.get_object().if_contains("schema_version");
  if (!version || !version->is_int64() || version->get_int64() != IMPORT_SCHEMA_VERSION) {
    return std::nullopt;
  }
  return stage;
}

// A readable moment of `created_at`: an ISO-8601 date-time (a time without a
// zone is UTC), or a plain date (midnight UTC).
std::optional<SysTime> created_moment(std::string_view text) {
  if (auto moment = parse_timestamp(text)) return moment;
  // Minutes without seconds ("2026-01-05T10:30", optional zone) read as :00.
  if (text.size() >= 16 && (text[10] == 'T' || text[10] == ' ') && text[13] == ':' &&
      (text.size() == 16 || text[16] != ':')) {
    std::string with_seconds(text.substr(0, 16));
    with_seconds += ":00";
    with_seconds += text.substr(16);
    if (auto moment = parse_timestamp(with_seconds)) return moment;
  }
  if (text.size() == 10) {
    if (auto day = parse_iso_date(text)) {
      return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{*day});
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path staging_dir() { return product_data_dir() / std::string(STAGING_FOLDER); }

bool is_stage_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

fs::path stage_path(std::string_view stage_id) {
  if (!is_stage_id(stage_id)) stage_not_found();
  return staging_dir() / (std::string(stage_id) + ".json");
}

Json read_stage(std::string_view stage_id) {
  const fs::path path = stage_path(stage_id);
  FileLock lock = file_lock(path);
  std::optional<Json> stage = usable_stage(path);
  if (!stage) stage_not_found();
  return std::move(*stage);
}

bool stage_expired(const Json& stage, SysTime now) {
  if (!stage.is_object()) return true;
  const Json* created = stage.get_object().if_contains("created_at");
  if (!created || !created->is_string()) return true;
  std::optional<SysTime> moment =
      created_moment(std::string_view(created->get_string().data(), created->get_string().size()));
  if (!moment) return true;
  return now - *moment > std::chrono::hours(STAGE_TTL_HOURS);
}

void write_stage(const JsonObject& stage) {
  const Json* id = stage.if_contains("stage_id");
  if (!id || !id->is_string() || !is_stage_id(id->get_string())) {
    throw std::logic_error("A stage is written only under a canonical stage id.");
  }
  const fs::path path = stage_path(id->get_string());
  FileLock lock = file_lock(path);
  atomic_write_json(path, stage);
}

void sweep_stages(SysTime now) {
  const fs::path folder = staging_dir();
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  std::vector<fs::path> stages;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 41 || !name.ends_with(".json")) continue;
    if (!is_stage_id(std::string_view(name).substr(0, 36))) continue;
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    stages.push_back(it->path());
  }
  std::sort(stages.begin(), stages.end());
  for (const fs::path& path : stages) {
    Json stage = safe_load_json(path, Json(nullptr));
    if (stage.is_object() && !stage_expired(stage, now)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);  // already isolated when it was damaged
  }
}

}  // namespace marrowkit::imports
