#include "marrowkit/storage/directories.h"

#include <string>

#include "marrowkit/platform/env.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

fs::path data_dir() {
  if (auto value = env_value("MARROWKIT_DATA_DIR")) return resolve_user_path(*value);
  return resolve_user_path(std::string(MARROWKIT_SOURCE_DIR) + "/data/options");
}

fs::path product_data_dir() {
  if (auto value = env_value("QUILLMARROW_PRODUCT_DATA_DIR")) return resolve_user_path(*value);
  return resolve_user_path(std::string(MARROWKIT_SOURCE_DIR) + "/data/product");
}

}  // namespace marrowkit::storage
