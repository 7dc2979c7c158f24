#include "marrowkit/core/outcome.h"

namespace marrowkit::core {

Json error_answer(std::string_view sentence) {
  JsonObject answer;
  answer["error"] = sentence;
  return answer;
}

}  // namespace marrowkit::core
