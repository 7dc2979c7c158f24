/*
 * Turns the MARROWKIT_SOURCE_DIR macro into a path, with a fallback definition when unset.
 */
#include "marrowkit/platform/source_tree.h"

#ifndef MARROWKIT_SOURCE_DIR
#define MARROWKIT_SOURCE_DIR ""
#endif

namespace marrowkit::platform {

std::filesystem::path source_tree() { return std::filesystem::path(MARROWKIT_SOURCE_DIR); }

}  // namespace marrowkit::platform
