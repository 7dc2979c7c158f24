#pragma once
// What the broker and exchange connector routes answer alike: a framework
// call's refusals as this service's answers (switched off → the feature's
// refusal, not configured → 409, a failed fetch → 502 with its sentence),
// a member or null, and field names joined for a sentence.

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/service/errors.h"

namespace marrowkit::service::connector_answers {

template <typename Call>
auto answering(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const connectors::ConnectorOff& off) {
    throw FeatureOffError(off.feature());
  } catch (const connectors::ConnectorNotConfigured& missing) {
    throw HttpError(409, Json(missing.what()));
  } catch (const connectors::ConnectorError& failed) {
    throw HttpError(502, Json(failed.what()));
  }
}

inline std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& field : fields) out += (out.empty() ? "" : ", ") + field;
  return out;
}

}  // namespace marrowkit::service::connector_answers
