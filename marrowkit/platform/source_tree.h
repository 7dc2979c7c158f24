#pragma once
// The source tree this build was made from, fixed at build time: where a
// development run finds its default data folders and shipped lists, and
// where tests find their fixtures. Empty in a build that names none.

#include <filesystem>

namespace marrowkit::platform {

std::filesystem::path source_tree();

}  // namespace marrowkit::platform
