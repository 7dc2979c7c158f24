/*
 * Looks up whether a confirmed import was already recorded and appends new audits to the decision
 * store. The lookup scans a snapshot of the list and the append is a separate store mutation, so a
 * caller needs its own lock around both.
 */
#include "marrowkit/imports/audit.h"

#include "marrowkit/app/decision_store.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/imports/stage.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::imports {

namespace {

// Audits of history imports that left rows needing input or invalid out.
bool never_answers(const JsonObject& audit) {
  if (text_view_or_empty(audit, "mode") != MODE_TRANSACTION_HISTORY) return false;
  for (std::string_view key : {"needs_input", "invalid"}) {
    const Json* count = audit.if_contains(key);
    // A missing or null count reads as zero; a count that is not a number disqualifies the audit.
    if (count == nullptr || count->is_null()) continue;
    if (!count->is_number() || count->to_number<double>() != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> prior_audit(const Json& stage, std::string_view mutation_id, const platform::Env& env) {
  const std::string checksum(text_view_or_empty(stage.as_object(), "checksum"));
  const JsonObject store = read_decision_store(env);
  const Json* listed = store.if_contains(IMPORT_AUDITS_KEY);
  if (listed == nullptr || !listed->is_array()) return std::nullopt;

  const JsonObject* answer = nullptr;
  for (const auto& value : listed->as_array()) {
    if (!value.is_object()) continue;
    const JsonObject& audit = value.as_object();
    // Skipped before the key test, so such an audit's key is not refused for another file either.
    if (never_answers(audit)) continue;
    // Without the empty checks, a blank key or checksum would match audits lacking that field.
    const bool same_key = !mutation_id.empty() && text_view_or_empty(audit, "mutation_id") == mutation_id;
    const bool same_bytes = !checksum.empty() && text_view_or_empty(audit, "stage_checksum") == checksum;
    if (same_key && !same_bytes)
      throw FinancialValidationError("idempotency_key", std::string(KEY_USED_FOR_OTHER_FILE_MESSAGE));
    // Keeps the earliest match but scans on: a later audit may still hold this key with other
    // bytes and must refuse.
    if ((same_key || same_bytes) && answer == nullptr) answer = &audit;
  }
  if (answer == nullptr) return std::nullopt;
  return Json(*answer);
}

Json append_import_audit(const Json& audit, const platform::Env& env) {
  mutate_decision_store(
      [&](JsonObject& store) {
        store[IMPORT_AUDITS_KEY].as_array().push_back(audit);
        return Json();
      },
      env);
  return audit;
}

}  // namespace marrowkit::imports
