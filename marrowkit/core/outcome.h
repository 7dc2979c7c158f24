#pragma once
// The answer of an operation that can meet a state conflict: a conflict is
// an answer {"error": <sentence>} that callers turn into exit status 1 or
// HTTP 409. Holds no state.

#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::core {

// A refusal or a conflict that names no field: {"error": sentence}.
Json error_answer(std::string_view sentence);

}  // namespace marrowkit::core

namespace marrowkit { using namespace core; }
