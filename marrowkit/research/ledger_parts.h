#pragma once
// The pieces of the ledger store's writes that more than one of its files
// use (store.cpp, brief_confirmation.cpp): receipts and their replay, the
// provenance and audit event of a record version, thesis ownership of an
// asset and the next version of a record. Internal to the research folder;
// every function expects the ledger lock to be held by its caller.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/store.h"

namespace marrowkit::research::detail {

// SHA-256 of the canonical {action, request}.
std::string request_digest(std::string_view action, const Json& request);
// The stored result of a receipt when the key was used for this very
// request; ResearchLedgerError when it was used for another.
std::optional<Json> replay(const JsonObject& root, const std::string& key, std::string_view action,
                           const std::optional<std::string>& digest);
Json provenance_for(const Json& given, std::string_view actor, std::string_view origin, const std::string& key);
Json audit_event(std::string id, const std::string& mutation_id, std::string_view action, RecordKind kind,
                 const Json& record);
// A thesis other than `except_id` whose current asset is `asset`.
bool thesis_asset_taken(const JsonObject& root, std::string_view asset, std::string_view except_id);
// The current version with `changes` laid over it, validated.
Json next_version(RecordKind kind, const JsonObject& current, const JsonObject& changes, platform::SysTime now,
                  const Json& provenance);
// The entry's current version moves to its history; `version` becomes current.
void replace_entry(JsonObject& root, RecordKind kind, const std::string& id, Json version);

}  // namespace marrowkit::research::detail
