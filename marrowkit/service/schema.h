#pragma once
// The request schemas of the local API stand on the program's strict-model
// layer (core/strict_model.h: its rules, its field kinds, SchemaIssue and
// SchemaError, answered 422 through errors.h). This header adds what only
// the service's requests need: the ticker field, normalised by
// normalize_ticker.
//
//   const Schema Body("Body", {ticker(), text("note").max_len(200).opt()});
//   ValidatedBody body = validate_body(Body, request.body);

#include <string>

#include "marrowkit/core/strict_model.h"

namespace marrowkit::service {

// A ticker normalised by normalize_ticker (its message on refusal).
core::Field ticker(std::string name = "ticker");

}  // namespace marrowkit::service
