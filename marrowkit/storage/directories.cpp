/*
 * Works out the two storage folders from environment variables, falling back to the source tree,
 * and reads them back out of an Env. The accessors only return what the Env already carries, so
 * with_folders or the caller has to set the folders first.
 */
#include "marrowkit/storage/directories.h"

#include <string>

#include "marrowkit/platform/env.h"
#include "marrowkit/platform/source_tree.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

fs::path data_dir(const platform::EnvironmentReader& environment) {
  if (auto value = platform::env_value("MARROWKIT_DATA_DIR", environment)) return platform::resolve_user_path(*value);
  return platform::resolve_user_path((platform::source_tree() / "data" / "options").string());
}

fs::path product_data_dir(const platform::EnvironmentReader& environment) {
  if (auto value = platform::env_value("QUILLMARROW_PRODUCT_DATA_DIR", environment)) {
    return platform::resolve_user_path(*value);
  }
  return platform::resolve_user_path((platform::source_tree() / "data" / "product").string());
}

platform::Env with_folders(platform::Env env) {
  // The reader is dereferenced only for a folder that is still empty, so an Env that already
  // carries both folders needs no reader.
  if (env.records_dir.empty()) env.records_dir = data_dir(*env.environment);
  if (env.product_dir.empty()) env.product_dir = product_data_dir(*env.environment);
  return env;
}

fs::path records_dir(const platform::Env& env) {
  if (env.records_dir.empty()) throw MissingFolderError(std::string(NO_RECORDS_FOLDER_MESSAGE));
  return env.records_dir;
}

fs::path product_dir(const platform::Env& env) {
  if (env.product_dir.empty()) throw MissingFolderError(std::string(NO_PRODUCT_FOLDER_MESSAGE));
  return env.product_dir;
}

}  // namespace marrowkit::storage
