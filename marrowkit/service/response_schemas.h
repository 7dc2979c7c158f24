#pragma once
// The answers of the local API as JSON Schemas, for its development document
// (api_document.h): one table of named shapes (placed under
// components/schemas, so the front end's generated types get readable
// names) and one table of routes, each with the status of its success
// answer and that answer's schema. Every described route also answers its
// refusals in the shared shapes: the error envelope
// {"error": {"message", "fields"}} and the framework's {"detail": ...} for
// 4xx, the feature-off 404 {"error": {"code": "feature_off", ...}} when the
// route stands behind a switch, and the envelope for 5xx.
//
// The schemas say what the answers hold: keys that are always present are
// required, null is allowed where an answer can carry it, fixed sets of
// words are enums, and objects stay open to added keys unless their answer
// is closed by design. Parts the front end does not read may stay a plain
// object. Answers built from a strict-model table (core/strict_model.h)
// take their schema from that table.
//
// Pure and immutable; any thread may call it.
//
//   JsonObject components;
//   if (auto responses = route_responses("GET", "/api/control-room", false, components))
//     operation["responses"] = std::move(*responses);

#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::service {

// The responses object of an operation: its success status with the
// answer's schema, and the refusals; the shapes it names are added to
// `components`. Nothing when the route's answer is not described.
std::optional<JsonObject> route_responses(std::string_view method, std::string_view pattern, bool guarded,
                                          JsonObject& components);

// Whether the route's answer carries a control-room snapshot whose rows a
// reader may hold (its answer then has the snapshot headers).
bool answers_snapshot(std::string_view method, std::string_view pattern);

}  // namespace marrowkit::service
