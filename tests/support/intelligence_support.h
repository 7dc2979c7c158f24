#pragma once
// Ticker Intelligence fixtures: a complete, valid draft and evidence item
// (JSON form as a provider would write them) for tests to start from and
// break one member at a time, and the sentence a failing provider call shows.

#include <functional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::testing {

// An evidence item of `ticker` with that id (a public-web source).
JsonObject sample_evidence(std::string_view ticker, std::string_view evidence_id);
// A claim; with ids, attributed to evidence, else an AI interpretation.
JsonObject sample_claim(std::string_view text, std::initializer_list<std::string_view> evidence_ids = {});
// A valid draft of `ticker` citing its one source "ev-1".
JsonObject sample_draft(std::string_view ticker = "AAPL", std::string_view request_id = "req-1");

// The sentence of the ProviderError the call raises, or "no failure".
std::string provider_failure(const std::function<void()>& call);

}  // namespace marrowkit::testing
