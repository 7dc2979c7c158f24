/*
 * Turns the warning checks of a policy evaluation into ledger records and appends them to one
 * versioned JSON file. Checking and recording validate the reason first, then the decision id, and
 * open the ledger under the same store policy; listing uses one that differs only in its refusal
 * message. Records are built completely in memory before the ledger is opened, so one call opens
 * it once for its whole batch.
 */
#include "marrowkit/desk/overrides.h"

#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/desk/messages.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::desk {

namespace {

// The ledger as a store; `message` is the refusal of another version or of
// an `overrides` that is not a list.
StorePolicy ledger_store(std::string_view message) {
  // The refusal lambda keeps only a view of `message`, and the policies made here are static, so
  // the text has to live as long as the program.
  return StorePolicy{
      .version = OVERRIDE_SCHEMA_VERSION,
      .make_default = [] { return JsonObject{{"schema_version", OVERRIDE_SCHEMA_VERSION}, {"overrides", JsonArray{}}}; },
      .other_version = OtherVersion::refuse,
      .refuse = [message](std::string_view) { throw FinancialValidationError("overrides", std::string(message)); },
      .check_shape = [](const JsonObject& document) {
        // A missing `overrides` member is accepted: recording then creates the list and listing
        // answers empty. Only a present value of another kind is refused.
        const Json* overrides = document.if_contains("overrides");
        return overrides && !overrides->is_array() ? Shape::unsupported : Shape::ok;
      }};
}

const StorePolicy& recording_store() {
  static const StorePolicy store = ledger_store(OVERRIDE_LEDGER_UNSUPPORTED_MESSAGE);
  return store;
}

const StorePolicy& listing_store() {
  static const StorePolicy store = ledger_store(OVERRIDE_LEDGER_MALFORMED_MESSAGE);
  return store;
}

void check_reason(std::string_view reason) {
  // Counts code points after trimming, not bytes, so " ab " is two and refused while three
  // accented letters pass.
  if (code_points(trim_view(reason)) < 3) throw FinancialValidationError("override_reason", std::string(OVERRIDE_REASON_MESSAGE));
}

void check_decision_id(std::string_view decision_id) {
  if (trim_view(decision_id).empty())
    throw FinancialValidationError("decision_id", std::string(OVERRIDE_DECISION_MESSAGE));
}

}  // namespace

std::filesystem::path override_ledger_path(const platform::Env& env) { return product_dir(env) / OVERRIDE_LEDGER_FILE_NAME; }

std::string direct_option_decision_id(std::string_view event_id) {
  return std::string(DIRECT_OPTION_PREFIX) + std::string(event_id);
}

void check_warning_override(std::string_view reason, std::optional<std::string_view> decision_id,
                            const platform::Env& env) {
  check_reason(reason);
  if (decision_id) check_decision_id(*decision_id);
  (void)read_store(override_ledger_path(env), recording_store(), env);
}

JsonArray record_warning_overrides(const Json& evaluation, std::string_view reason, std::string_view decision_id,
                                   const Json& outcome, const platform::Env& env) {
  check_reason(reason);
  check_decision_id(decision_id);
  JsonArray records;
  // An evaluation that is no object or has no list of checks gives no records, but only after the
  // reason and decision id have passed.
  const Json* checks = evaluation.is_object() ? evaluation.get_object().if_contains("checks") : nullptr;
  if (!checks || !checks->is_array()) return records;
  // Taken once, so all records of a call share the stamp while each gets its own id.
  const std::string recorded_at = format_audit_timestamp(env.clock->now());
  for (const Json& item : checks->get_array()) {
    if (!item.is_object()) continue;
    const JsonObject& check = item.get_object();
    const Json* status = check.if_contains("status");
    if (!status || !status->is_string() || status->get_string() != "warning") continue;
    const Json* rule_id = check.if_contains("rule_id");
    const Json* snapshot = check.if_contains("rule_snapshot");
    JsonObject record;
    record["id"] = new_uuid();
    record["schema_version"] = OVERRIDE_SCHEMA_VERSION;
    record["recorded_at"] = recorded_at;
    // A check without a rule id, or with a null one, is recorded under its `code`, and under an
    // empty text when it has neither.
    record["rule_id"] = rule_id && !rule_id->is_null() ? *rule_id : Json(member_if_set_or(check, "code", Json("")));
    record["actual"] = copy_or_null(check, "actual");
    record["limit"] = copy_or_null(check, "limit");
    record["reason"] = trim(reason);
    record["decision_id"] = trim(decision_id);
    record["rule_snapshot"] = snapshot && snapshot->is_object() ? *snapshot : Json(JsonObject{});
    // Every record carries the whole evaluation, blocked and passing checks included, so it can be
    // read without its neighbours.
    record["evaluation_snapshot"] = evaluation;
    record["outcome"] = outcome.is_object() ? outcome : Json(JsonObject{});
    records.emplace_back(std::move(record));
  }
  // Returning before with_store is what keeps a ledger from being created when there was no
  // warning.
  if (records.empty()) return records;
  with_store(override_ledger_path(env), recording_store(), [&](JsonObject& document) {
    // Indexing adds a null member when `overrides` is absent, and the next line makes it a list
    // before anything is appended.
    Json& list = document["overrides"];
    if (!list.is_array()) list = JsonArray{};
    for (const Json& record : records) list.get_array().push_back(record);
  }, env);
  return records;
}

JsonArray list_overrides(const platform::Env& env) {
  LoadedStore loaded = read_store(override_ledger_path(env), listing_store(), env);
  const Json* overrides = loaded.document.if_contains("overrides");
  return overrides && overrides->is_array() ? overrides->get_array() : JsonArray{};
}

}  // namespace marrowkit::desk
