#pragma once
// Policy findings: the post-record findings of each wheel event (the
// policy's `post_record` rules that did not pass, kept once per event and
// rule) and the continuous findings of the current book (the `continuous`
// rules, never stored).
//
// File: <product directory>/operating-policy-findings.json
//   {schema_version 1, findings [PolicyFinding, ...]} in the order recorded;
//   it only grows. Recording into a file of another version, or one whose
//   `findings` is not a list, is refused (field `findings`) and the file
//   stays as it is; listing answers its findings whatever its version (none
//   when they are not a list), so the control room never fails on it. A
//   damaged file is isolated with a recovery issue and reads as empty.
// Locks: the findings file's own lock for one read or one read-append-write;
// the continuous evaluation takes only the policy file's lock while loading.
//
//   record_post_record_findings(event_with_ticker);   // after every wheel write
//   evaluate_continuous_findings(exposure, monitor);   // read-only

#include <filesystem>
#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr int FINDINGS_SCHEMA_VERSION = 1;
inline constexpr std::string_view FINDINGS_FILE_NAME = "operating-policy-findings.json";

std::filesystem::path findings_path(const platform::Env& env);

// Every non-pass finding of the event under the stored policy, in rule
// order; a finding already stored for the same event and rule is answered as
// stored (its id and time), the others are appended. `event` is a recorded
// wheel event ({id, timestamp, event, details}) with the position's `ticker`.
// Its stamp and the findings file go through `env`.
JsonArray record_post_record_findings(const Json& event, const platform::Env& env);
// Every stored finding, in stored order.
JsonArray list_post_record_findings(const platform::Env& env);

// The continuous findings of the book: rule checks that did not pass on the
// global context (the exposure's summary, and with a monitor its largest
// allocation drift and worst scenario loss) and on one context per
// underlying (those carrying `ticker`), global first. `exposure` is the
// exposure snapshot; `monitor`, when given, the portfolio monitor, whose two
// generated rules replace stored rules of the same ids. Writes nothing; the
// stored policy is read through `env`.
JsonArray evaluate_continuous_findings(const Json& exposure, const std::optional<Json>& monitor,
                                       const platform::Env& env);

}  // namespace marrowkit::desk
