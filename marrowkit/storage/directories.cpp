#include "marrowkit/storage/directories.h"
#include "marrowkit/platform/source_tree.h"

#include <string>

#include "marrowkit/platform/env.h"

namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace fs = std::filesystem;

fs::path data_dir() {
  if (auto value = env_value("MARROWKIT_DATA_DIR")) return resolve_user_path(*value);
  return resolve_user_path((source_tree() / "data" / "options").string());
}

fs::path product_data_dir() {
  if (auto value = env_value("QUILLMARROW_PRODUCT_DATA_DIR")) return resolve_user_path(*value);
  return resolve_user_path((source_tree() / "data" / "product").string());
}

}  // namespace marrowkit::storage
