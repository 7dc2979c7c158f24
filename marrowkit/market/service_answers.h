#pragma once
// Small readers shared by the market stores and the outside-service clients.
// Pure; no files, no locks.

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit::market {

// The body of a successful answer as a JSON object; InvalidValueError for
// an error status or a body that is not a UTF-8 JSON object.
JsonObject json_object_answer(const platform::HttpResponse& answer);

// A store's schema_version member is exactly the integer `version`.
bool is_schema_version(const JsonObject& document, std::int64_t version);

}  // namespace marrowkit::market
