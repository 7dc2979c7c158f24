#pragma once
// What the broker and exchange connector routes share: field names joined
// for a sentence. A framework call's refusals
// are answered by their own kinds (connectors/connector.h): switched off →
// the feature's refusal, not configured → a conflict, a failed fetch → an
// outside failure, each with its sentence.

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/service/errors.h"

namespace marrowkit::service::connector_answers {

inline std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& field : fields) out += (out.empty() ? "" : ", ") + field;
  return out;
}

}  // namespace marrowkit::service::connector_answers
