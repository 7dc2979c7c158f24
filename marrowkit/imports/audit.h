#pragma once
// Import audits: one confirmed import, kept in the decision store's
// `import_audits` list, and the rule by which a confirmation answers an
// earlier one instead of recording again.
//
// An audit answers a later confirmation of the same stage bytes (its
// `stage_checksum`) under any key, and of the same key (its `mutation_id`)
// only for those same bytes: a key that already confirmed one file is
// refused for another, so a client that reuses a key never gets an answer
// about a file it did not send. History audits that counted rows needing
// input or invalid never answer (they come from stages recorded in part).
//
// Reads and writes the decision store (app/decision_store.h) under its own
// lock, which the confirmation takes inside the records-directory lock.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::imports {

inline constexpr std::int64_t IMPORT_AUDIT_SCHEMA_VERSION = 1;
inline constexpr std::string_view IMPORT_AUDITS_KEY = "import_audits";

// Field `idempotency_key`: a key already used for a confirmation of other bytes.
inline constexpr std::string_view KEY_USED_FOR_OTHER_FILE_MESSAGE =
    "This idempotency key already confirmed a different import file. Nothing was imported; "
    "confirm again with a new key.";

// `_prior_audit(stage, mutation_id)`: a copy of the earlier audit that
// answers this confirmation, or nothing. Refuses (idempotency_key,
// KEY_USED_FOR_OTHER_FILE_MESSAGE) when the key names an audit of another
// checksum.
std::optional<Json> prior_audit(const Json& stage, std::string_view mutation_id,
                                const platform::Env& env);

// Appends the audit to the decision store; answers it.
Json append_import_audit(const Json& audit, const platform::Env& env);

}  // namespace marrowkit::imports
