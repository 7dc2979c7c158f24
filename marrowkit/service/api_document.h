#pragma once
// The development documentation of the local API: a schema document in the
// OpenAPI 3.1 form built from the routes the service serves (their methods,
// paths, guards, query parameters and body schemas), and a self-contained
// page that reads it and lets a developer send requests with the session
// token. Served at /openapi.json and /docs in development only; neither
// needs the token, and the page loads nothing from outside.

#include <string>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/service/router.h"

namespace marrowkit::service {

struct DocumentedRoute {
  std::vector<std::string> guards;  // the feature switches checked before it
  Route route;
};

// The schema document: info (title, description, version), one path item
// per pattern ("{name:path}" written "{name}"), each body schema once under
// components/schemas, the answers of the routes response_schemas.h
// describes (their named shapes under components/schemas too), and the
// bearer token asked of every /api/ path but /api/health.
Json api_document(const std::vector<DocumentedRoute>& routes);

// The JSON Schema of one declared field.
Json field_schema(const core::Field& field, JsonObject& components);

// The HTML of the documentation page.
const std::string& documentation_page();

}  // namespace marrowkit::service
