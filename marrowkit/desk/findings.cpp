/*
 * Runs policy rules and reports the checks that do not pass, along two separate paths. After a
 * wheel event is recorded, its facts are checked and the failures are stored in the findings file,
 * one per event and rule, where listing reads them back. The continuous path instead checks the
 * current exposure, optionally with rules generated by a monitor, and stores nothing. Both paths
 * leave the judging to evaluate_rule_context and differ in the phase, the context and the policy
 * they pass.
 */
#include "marrowkit/desk/findings.h"

#include <set>
#include <string>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {

namespace {

JsonObject empty_findings() {
  return JsonObject{{"schema_version", FINDINGS_SCHEMA_VERSION}, {"findings", JsonArray{}}};
}

// Rules for opening the findings file to record. A document of another version is refused with an
// error on `findings`, not replaced by an empty one.
const StorePolicy& recording_store() {
  static const StorePolicy store{
      .version = FINDINGS_SCHEMA_VERSION,
      .make_default = empty_findings,
      .other_version = OtherVersion::refuse,
      .refuse =
          [](std::string_view) { throw FinancialValidationError("findings", std::string(FINDINGS_UNSUPPORTED_MESSAGE)); },
      .check_shape = [](const JsonObject& document) {
        // A missing list is accepted, because recording creates it; a member of another kind makes
        // the document unsupported.
        const Json* findings = document.if_contains("findings");
        return findings && !findings->is_array() ? Shape::unsupported : Shape::ok;
      }};
  return store;
}

// Identity of a finding across repeated recordings: event "ev-9" and rule "r-1" give "ev-9:r-1".
// The finding's own id cannot serve, as it is new on each run.
std::string finding_key(const JsonObject& finding) {
  return text_or_empty(finding, "event_id") + ":" + text_or_empty(finding, "rule_id");
}

}  // namespace

std::filesystem::path findings_path(const platform::Env& env) { return product_dir(env) / FINDINGS_FILE_NAME; }

// Answers the checks that did not pass for this event, in the order of the evaluation. Calling it
// again for the same event is harmless: findings already stored come back with their first id and
// creation stamp.
JsonArray record_post_record_findings(const Json& event, const platform::Env& env) {
  const Json* details = member_of(event, "details");
  if (details && !details->is_object()) details = nullptr;
  JsonObject context;
  // The event's own ticker comes first, then the one in its details, then empty text.
  context["ticker"] = ascii_upper(given_text(object_or_empty(event), "ticker").value_or(given_text(object_or_empty(details), "ticker").value_or("")));
  context["instrument"] = given_text(object_or_empty(details), "type").value_or(given_text(object_or_empty(details), "instrument").value_or(""));
  JsonObject facts = details ? details->get_object() : JsonObject{};
  // Set after the details are copied, so the event's own name and timestamp replace details
  // members with the same keys.
  facts["name"] = member_or_null(event, "event");
  facts["timestamp"] = member_or_null(event, "timestamp");
  context["event"] = std::move(facts);

  // No policy is handed over here, whereas the continuous path passes the one it has merged.
  const Json evaluation = evaluate_rule_context(context, std::nullopt, phase::post_record, env);
  const std::string event_id = given_text(object_or_empty(event), "id").value_or("");
  // Read once, so all findings of one run share the same creation stamp.
  const std::string created_at = format_audit_timestamp(env.clock->now());
  JsonArray findings;
  for (const Json& item : evaluation.get_object().at("checks").get_array()) {
    const JsonObject& check = item.get_object();
    // Whatever is not a pass becomes a finding and keeps its status, so warnings are recorded too.
    if (check.at("status").get_string() == "pass") continue;
    JsonObject finding;
    finding["id"] = new_uuid();
    finding["schema_version"] = FINDINGS_SCHEMA_VERSION;
    finding["created_at"] = created_at;
    finding["event_id"] = event_id;
    finding["ticker"] = context.at("ticker");
    finding["status"] = check.at("status");
    finding["rule_id"] = check.at("rule_id");
    finding["actual"] = check.at("actual");
    finding["limit"] = check.at("limit");
    finding["rationale"] = check.at("rationale");
    finding["rule_snapshot"] = check.at("rule_snapshot");
    findings.emplace_back(std::move(finding));
  }
  // With nothing to report the store is not opened, so an event that passes creates no file and
  // cannot be refused over the file's version.
  if (findings.empty()) return findings;

  // A finding already stored for this event and rule is answered as stored.
  auto stored = with_store(findings_path(env), recording_store(), [&](JsonObject& document, StoreWrite& write) {
    Json& list = document["findings"];
    if (!list.is_array()) list = JsonArray{};
    JsonArray& kept = list.get_array();
    JsonArray answer;
    bool added = false;
    for (Json& finding : findings) {
      const std::string key = finding_key(finding.get_object());
      // The search covers findings added earlier in this loop as well, so two checks with the same
      // key store one entry. The pointer is used before the list can grow, which would invalidate
      // it.
      const Json* existing = nullptr;
      for (const Json& old : kept)
        if (old.is_object() && finding_key(old.get_object()) == key) existing = &old;
      if (existing) {
        answer.push_back(*existing);
      } else {
        kept.push_back(finding);
        answer.push_back(finding);
        added = true;
      }
    }
    // When all findings were already stored, the write is skipped.
    if (!added) write.skip();
    return answer;
  }, env);
  return std::move(stored.result);
}

JsonArray list_post_record_findings(const platform::Env& env) {
  const std::filesystem::path path = findings_path(env);
  // Held until the function returns, so the read happens under the file's lock.
  auto lock = file_lock(path, env);
  const Json document = safe_load_json(path, empty_findings(), boost::json::kind::object, {}, env);
  // A missing list or one of another kind reads as no findings.
  const Json* findings = member_of(document, "findings");
  return findings && findings->is_array() ? findings->get_array() : JsonArray{};
}

// Checks the portfolio as a whole first, then each row of by_underlying, and answers the checks
// that did not pass in that order. Without a monitor the stored policy is used alone.
JsonArray evaluate_continuous_findings(const Json& exposure, const std::optional<Json>& monitor,
                                       const platform::Env& env) {
  Json policy = load_operating_policy(env);
  if (monitor) {
    const Json* generated = member_of(*monitor, "rules");
    if (generated && generated->is_array()) {
      std::set<std::string> ids;
      for (const Json& rule : generated->get_array())
        if (const auto id = given_text(object_or_empty(rule), "id")) ids.insert(*id);
      JsonArray rules;
      for (const Json& rule : policy.get_object().at("rules").get_array()) {
        const auto id = given_text(object_or_empty(rule), "id");
        // A generated rule replaces the stored one with its id: stored a and b with generated b
        // and c give a, then the generated b and c. Stored rules without an id are kept.
        if (!id || !ids.count(trim(*id))) rules.push_back(rule);
      }
      for (const Json& rule : generated->get_array()) rules.push_back(rule);
      policy.get_object()["rules"] = std::move(rules);
    }
  }
  // Validation comes after the merge so that generated rules are held to the same checks as stored
  // ones.
  policy = validate_policy(policy);

  JsonObject global;
  global["_scope"] = "global";
  if (const Json* summary = member_of(exposure, "summary"); summary && summary->is_object())
    for (const auto& entry : summary->get_object()) global[entry.key()] = entry.value();
  if (monitor) {
    // Set after the summary is copied, so the monitor's figures win over summary members of the
    // same name. Each is null when it or its enclosing map is missing.
    global["max_allocation_drift"] = member_or_null(member_or_null(*monitor, "allocation_drift"), "max_absolute_drift");
    global["worst_scenario_loss"] = member_or_null(member_or_null(*monitor, "loss_tolerance"), "worst_scenario_loss");
  }

  JsonArray findings;
  const auto collect = [&](const Json& context, const Json* ticker) {
    const Json evaluation = evaluate_rule_context(context, policy, phase::continuous, env);
    for (const Json& check : evaluation.get_object().at("checks").get_array()) {
      if (check.get_object().at("status").get_string() == "pass") continue;
      // The whole check is kept, without the id and stamp that recorded findings get. A ticker is
      // added for rows but not for the global context.
      Json finding = check;
      if (ticker) finding.get_object()["ticker"] = *ticker;
      findings.push_back(std::move(finding));
    }
  };
  collect(global, nullptr);

  const Json* concentration = member_of(exposure, "concentration");
  const Json* rows = member_of(exposure, "by_underlying");
  if (rows && rows->is_array()) {
    for (const Json& row : rows->get_array()) {
      const Json& ticker = member_or_null(row, "ticker");
      Json weight = nullptr;
      if (concentration && concentration->is_array())
        for (const Json& entry : concentration->get_array())
          if (!ticker.is_null() && member_or_null(entry, "ticker") == ticker) {
            // The first matching entry gives the weight, which stays null if none matches. A row
            // without a ticker is never matched, since two missing tickers would otherwise compare
            // equal.
            weight = member_or_null(entry, "gross_weight");
            break;
          }
      JsonObject context;
      context["_scope"] = "ticker";
      context["ticker"] = ticker;
      context["gross_exposure"] = member_or_null(row, "gross_exposure");
      context["net_exposure"] = member_or_null(row, "net_exposure");
      context["concentration_pct"] = weight;
      collect(context, &ticker);
    }
  }
  return findings;
}

}  // namespace marrowkit::desk
