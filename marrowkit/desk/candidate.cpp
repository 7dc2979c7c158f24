/*
 * Turns a position, a proposed option leg and a policy into one JSON report. Inputs are parsed
 * first, in a fixed order, and the first bad one ends the call with an exception; after that the
 * figures are computed once and shared by the built-in checks and the policy rules. Both kinds of
 * check meet through a common id: a built-in check's code is looked up among the rule ids, and the
 * rule found can drop it, restate its status or add its own details. The overall status is taken
 * from the merged list.
 */
#include "marrowkit/desk/candidate.h"

#include <initializer_list>
#include <utility>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {

namespace {

// Being noreturn, it lets the code after a refusing branch rely on the test having held, as
// whole_contracts and the expiry parsing do when they dereference an optional.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// A finite decimal, or `fallback` when the member is absent or null.
Decimal decimal_or(const Json& object, std::string_view key, const Decimal& fallback) {
  const Json* value = member_of(object, key);
  if (!value || value->is_null()) return fallback;
  // The key goes along so that a refusal names the member that was wrong, for example fees.
  return finite_decimal(*value, key);
}

// Booleans are refused before their text is parsed, so true never counts as one contract. Numbers
// and numeric text are both accepted.
std::int64_t whole_contracts(const Json* value) {
  Decimal read;
  if (!value || value->is_bool() || Decimal::try_parse(value_text(*value), read) != Decimal::ParseStatus::ok)
    refuse("contracts", CONTRACTS_MESSAGE);
  // The fraction is cut before the range test: 2.7 becomes 2, while 0.9 becomes 0 and is refused.
  // A number for which to_int64 gives no result is refused with the same message.
  const auto whole = read.round_places(0, Rounding::down).to_int64();
  if (!whole || *whole <= 0) refuse("contracts", CONTRACTS_MESSAGE);
  return *whole;
}

// Gives a JSON integer whenever to_int64 yields one and the decimal's own text otherwise, so no
// quantity passes through a binary floating-point number.
Json integer_or_text(const Decimal& value) {
  if (const auto whole = value.to_int64()) return *whole;
  return Json(value.to_string());
}

// Names are given with their braces. Replacements run one after another on the growing text, so a
// value must not itself contain a placeholder that comes later in the list.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(text);
  for (const auto& [name, value] : values) out = replace_placeholder(out, name, value);
  return out;
}

// The caller chooses in `failure` what a failed check becomes, "warning" or "blocked". The merge
// step may still overwrite this status when the policy has a rule whose id equals `code`.
JsonObject built_in_check(std::string_view code, std::string_view label, bool passes, std::string_view failure,
                          Json actual, Json limit, std::string explanation) {
  JsonObject check;
  check["code"] = code;
  check["status"] = passes ? "pass" : failure;
  check["label"] = label;
  check["actual"] = std::move(actual);
  check["limit"] = std::move(limit);
  check["explanation"] = std::move(explanation);
  return check;
}

// Maps a rule's severity to the status of a failed check; a severity other than block or warn
// counts as info.
std::string_view failing_status(std::string_view severity) {
  if (severity == "block") return "blocked";
  if (severity == "warn") return "warning";
  return "info";
}

}  // namespace

// The order of the parsing steps decides which field is named when several are bad. The
// candidate's own fields come first, then the position, and the policy is loaded only after those,
// so a refused candidate costs no file read.
Json evaluate_candidate(const Json& position, const Json& candidate, const std::optional<Json>& policy,
                        std::optional<Date> as_of, const platform::Env& env) {
  // ---- inputs, refused in order
  const Json* raw_type = member_of(candidate, "option_type");
  // A missing type becomes an empty string and fails the next test like any other unknown word;
  // blanks and capitals are tolerated.
  const std::string option_type = raw_type ? ascii_lower(trim(value_text(*raw_type))) : std::string();
  if (option_type != "put" && option_type != "call") refuse("option_type", OPTION_TYPE_MESSAGE);
  const bool is_put = option_type == "put";
  // Stands in for a missing member, so that an absent strike or premium is refused in the same way
  // as an explicit null.
  static const Json null_value;
  const Json* strike_value = member_of(candidate, "strike");
  const Json* premium_value = member_of(candidate, "premium");
  const Decimal strike = finite_decimal(strike_value ? *strike_value : null_value, "strike");
  const Decimal premium = finite_decimal(premium_value ? *premium_value : null_value, "premium");
  const Decimal fees = decimal_or(candidate, "fees", 0);
  const std::int64_t contracts = whole_contracts(member_of(candidate, "contracts"));
  const Json* multiplier_value = member_of(candidate, "multiplier");
  // A missing multiplier is passed on as null, which leaves the default to validate_multiplier.
  const std::int64_t multiplier = validate_multiplier(multiplier_value ? *multiplier_value : null_value, "option");
  const Json* expiry_value = member_of(candidate, "expiry");
  const std::optional<Date> expiry =
      expiry_value && expiry_value->is_string() ? parse_iso_date(trim_view(expiry_value->get_string())) : std::nullopt;
  if (!expiry) refuse("expiry", EXPIRY_MESSAGE);

  const Decimal shares = decimal_or(position, "shares", 0);
  const Decimal cost = decimal_or(position, "share_cost_total", 0);
  const Json* cycle = member_of(position, "current_cycle");
  const Decimal adjustment = cycle ? decimal_or(*cycle, "basis_adjustment_remaining", 0) : Decimal(0);

  // A policy handed in by the caller is validated too. From here on only this validated copy is
  // used, and it is also what the report returns as its snapshot.
  const Json validated = validate_policy(policy ? *policy : load_operating_policy(env));
  const JsonObject& settings = validated.get_object();
  const Json& budget_value = settings.at("total_cash_collateral_budget");
  const std::optional<Decimal> budget =
      budget_value.is_null() ? std::nullopt : std::optional<Decimal>(Decimal::parse(budget_value.get_string()));
  // Without a budget this member is not even parsed, so a malformed value in it causes no refusal.
  const Decimal current_committed = budget ? decimal_or(candidate, "current_total_committed", 0) : Decimal(0);

  // ---- figures
  const Date day = as_of ? *as_of : local_today(*env.clock);
  // Calendar days, not trading days: from 2026-06-01 to 2026-07-01 is 30. The count is 0 on the
  // expiry day and negative after it, which the later steps must allow for.
  const std::int64_t dte = (std::chrono::sys_days(*expiry) - std::chrono::sys_days(day)).count();
  const Decimal quantity = Decimal(static_cast<long long>(contracts)) * Decimal(static_cast<long long>(multiplier));
  // Two contracts of 100 at 1.25 bring 250.00; fees of 1.30 leave a net credit of 248.70.
  const Decimal opening_credit = (premium * quantity).round_places(2);
  const Decimal net_credit = (opening_credit - fees).round_places(2);
  std::optional<Decimal> raw_basis, adjusted_basis;
  // Without shares there is no basis, and dividing would fail; the empty optionals later leave out
  // both basis checks. For 200 shares costing 8000 with 1000 of adjustment the raw basis is 40 and
  // the adjusted one 35.
  if (!shares.is_zero()) {
    raw_basis = cost / shares;
    adjusted_basis = (cost - adjustment) / shares;
  }
  // A put ties up strike times quantity, a call the raw cost of the shares it covers. A call
  // without shares therefore has zero capital, and has_capital keeps the returns below from
  // dividing by it.
  const Decimal capital = ((is_put ? strike : raw_basis.value_or(0)) * quantity).round_places(2);
  const bool has_capital = capital.sign() > 0;
  const Decimal simple_return = has_capital ? net_credit / capital : Decimal(0);
  // 248.70 / 10000 × 365 / 30 gives 0.302585. An expiry today or earlier yields 0 rather than a
  // division by zero or a negative return.
  const Decimal annualized = has_capital && dte > 0 ? simple_return * 365 / Decimal(static_cast<long long>(dte)) : 0;
  const bool covered = shares >= quantity;
  // Gain on the shares plus the net credit, over capital: a strike of 38 on a basis of 40 with 200
  // shares and 100 credit is (-400 + 100) / 8000 = -0.0375. It is computed for puts as well but
  // reported only for calls.
  const Decimal called_away =
      has_capital ? ((strike - raw_basis.value_or(0)) * quantity + net_credit) / capital : Decimal(0);
  const Decimal resulting_committed = current_committed + capital;

  // ---- built-in checks
  const std::int64_t maximum_dte = settings.at("maximum_new_option_dte").get_int64();
  const Json& minimum_return = settings.at("minimum_annualized_premium_return");
  const Json& maximum_obligation = settings.at("max_assignment_obligation_per_ticker");
  const Json& minimum_called_away = settings.at("minimum_acceptable_called_away_return");
  const std::string strike_text = money_text(strike);
  const std::string capital_text = money_text(capital);
  const std::string net_text = money_text(net_credit);
  const std::string contracts_text = std::to_string(contracts);
  const std::string quantity_text = quantity.to_string();

  // The codes used here must stay equal to the policy's rule ids, because the merge below pairs
  // them by that text.
  JsonArray built_ins;
  built_ins.emplace_back(built_in_check(
      "maximum_dte", MAXIMUM_DTE_NAME, dte > 0 && dte <= maximum_dte, "warning", dte, maximum_dte,
      fill(DTE_EXPLANATION, {{"{dte}", std::to_string(dte)}, {"{day}", iso_date(day)}})));
  // The comparison uses the computed decimal, not the formatted text shown as actual. The day
  // count in the explanation is held at 0 for past expiries.
  built_ins.emplace_back(built_in_check(
      "minimum_annualized_return", MINIMUM_RETURN_NAME, annualized >= Decimal::parse(minimum_return.get_string()),
      "warning", Json(ratio_text(annualized)), minimum_return,
      fill(RETURN_EXPLANATION,
           {{"{net}", net_text}, {"{capital}", capital_text}, {"{days}", std::to_string(dte > 0 ? dte : 0)}})));
  // Reaching the limit exactly still passes: 10000 against a limit of 10000 is fine, against
  // 9999.99 it is blocked.
  if (is_put) {
    built_ins.emplace_back(built_in_check(
        "assignment_obligation", OBLIGATION_NAME, capital <= Decimal::parse(maximum_obligation.get_string()),
        "blocked", Json(capital_text), maximum_obligation,
        fill(OBLIGATION_EXPLANATION, {{"{strike}", strike_text},
                                      {"{contracts}", contracts_text},
                                      {"{multiplier}", std::to_string(multiplier)},
                                      {"{capital}", capital_text}})));
  } else {
    built_ins.emplace_back(built_in_check(
        "covered_quantity", COVERED_NAME, covered, "blocked", integer_or_text(shares), integer_or_text(quantity),
        fill(COVERED_EXPLANATION,
             {{"{contracts}", contracts_text}, {"{quantity}", quantity_text}, {"{shares}", shares.to_string()}})));
    if (raw_basis) {
      // The strike alone does not flag the call; the setting must also forbid strikes below the
      // basis.
      const bool flagged = strike < *raw_basis && !settings.at("allow_calls_below_raw_basis").get_bool();
      built_ins.emplace_back(built_in_check(
          "call_below_raw_basis", RAW_BASIS_NAME, !flagged, "warning", Json(strike_text), Json(money_text(*raw_basis)),
          fill(RAW_BASIS_EXPLANATION, {{"{strike}", strike_text}, {"{basis}", money_text(*raw_basis)}})));
    }
    if (adjusted_basis) {
      const bool flagged =
          strike < *adjusted_basis && !settings.at("allow_calls_below_premium_adjusted_basis").get_bool();
      built_ins.emplace_back(built_in_check(
          "call_below_adjusted_basis", ADJUSTED_BASIS_NAME, !flagged, "warning", Json(strike_text),
          Json(money_text(*adjusted_basis)),
          fill(ADJUSTED_BASIS_EXPLANATION, {{"{strike}", strike_text}, {"{basis}", money_text(*adjusted_basis)}})));
    }
    built_ins.emplace_back(built_in_check(
        "minimum_called_away_return", CALLED_AWAY_NAME, called_away >= Decimal::parse(minimum_called_away.get_string()),
        "warning", Json(ratio_text(called_away)), minimum_called_away,
        fill(CALLED_AWAY_EXPLANATION, {{"{strike}", strike_text},
                                       {"{basis}", money_text(raw_basis.value_or(0))},
                                       {"{quantity}", quantity_text},
                                       {"{net}", net_text},
                                       {"{capital}", capital_text}})));
  }
  if (budget) {
    built_ins.emplace_back(built_in_check(
        "total_cash_collateral_budget", BUDGET_NAME, resulting_committed <= *budget, "blocked",
        Json(money_text(resulting_committed)), budget_value,
        fill(BUDGET_EXPLANATION, {{"{committed}", money_text(current_committed)}, {"{capital}", capital_text}})));
  }

  // ---- the rules on the same figures
  JsonObject figures;
  // Members that do not apply to the option type are null, and the total is null without a budget.
  // The return is handed over as text, as in the report.
  figures["dte"] = dte;
  figures["annualized_premium_return"] = ratio_text(annualized);
  figures["assignment_obligation"] = is_put ? Json(capital_text) : Json(nullptr);
  figures["covered"] = is_put ? Json(nullptr) : Json(covered);
  // Without shares there is nothing to fall below, so both basis figures are true and a rule
  // demanding them passes.
  figures["call_at_or_above_raw_basis"] = raw_basis ? strike >= *raw_basis : true;
  figures["call_at_or_above_adjusted_basis"] = adjusted_basis ? strike >= *adjusted_basis : true;
  figures["called_away_return"] = is_put ? Json(nullptr) : Json(ratio_text(called_away));
  figures["resulting_total_committed"] = budget ? Json(money_text(resulting_committed)) : Json(nullptr);
  const Json* ticker = member_of(position, "ticker");
  JsonObject context;
  context["ticker"] = ticker && !ticker->is_null() ? ascii_upper(value_text(*ticker)) : std::string();
  context["instrument"] = option_type;
  context["candidate"] = std::move(figures);
  const Json rule_result = evaluate_rule_context(context, validated, phase::pre_decision, env);
  const JsonArray& rule_checks = rule_result.get_object().at("checks").get_array();

  // ---- merge: a rule of the same id governs its built-in check's status
  const JsonArray& rules = settings.at("rules").get_array();
  // Both lookups return pointers into `validated` and `rule_result`, which live until the function
  // ends, and nullptr when the id is unknown.
  const auto find_rule = [&](std::string_view id) -> const JsonObject* {
    for (const Json& rule : rules)
      if (rule.get_object().at("id").get_string() == id) return &rule.get_object();
    return nullptr;
  };
  const auto find_rule_check = [&](std::string_view id) -> const JsonObject* {
    for (const Json& check : rule_checks)
      if (check.get_object().at("rule_id").get_string() == id) return &check.get_object();
    return nullptr;
  };
  JsonArray checks;
  std::vector<std::string> merged_ids;
  for (Json& item : built_ins) {
    JsonObject& check = item.get_object();
    const std::string code(check.at("code").get_string());
    const JsonObject* rule = find_rule(code);
    // Disabling a rule removes its built-in check from the report altogether, rather than leaving
    // the built-in verdict in place.
    if (rule && !rule->at("enabled").get_bool()) continue;
    // When the rules produced no check for this code, the built-in status stands, though the
    // details of an enabled rule are still attached below.
    if (const JsonObject* rule_check = find_rule_check(code)) {
      check["status"] = rule_check->at("status");
      // An expiry today or earlier never passes the maximum-DTE check, also
      // when the rule's own comparison holds: the rule's severity decides
      // how it is flagged.
      if (code == "maximum_dte" && dte <= 0 && check.at("status").get_string() == "pass")
        check["status"] = failing_status(rule->at("severity").get_string());
    }
    if (rule) {
      check["rule_id"] = rule->at("id");
      check["scope"] = rule->at("scope");
      check["scope_value"] = rule->at("scope_value");
      check["severity"] = rule->at("severity");
      check["rationale"] = rule->at("rationale");
      check["phase"] = phase::pre_decision;
      check["rule_snapshot"] = *rule;
    }
    // Remembered so that the loop below does not add the same rule a second time.
    merged_ids.push_back(code);
    checks.emplace_back(std::move(item));
  }
  // Rules without a built-in counterpart follow after the built-in checks and carry only what the
  // rule evaluation gave them.
  for (const Json& check : rule_checks) {
    const std::string_view id = check.get_object().at("rule_id").get_string();
    if (std::find(merged_ids.begin(), merged_ids.end(), id) == merged_ids.end()) checks.push_back(check);
  }

  JsonObject summary;
  summary["option_type"] = option_type;
  summary["strike"] = strike_text;
  summary["premium"] = money_text(premium);
  summary["contracts"] = contracts;
  summary["multiplier"] = multiplier;
  summary["expiry"] = iso_date(*expiry);
  summary["fees"] = money_text(fees);
  summary["capital_committed"] = capital_text;
  summary["net_opening_credit"] = net_text;
  summary["annualized_premium_return"] = ratio_text(annualized);

  JsonObject result;
  result["schema_version"] = EVALUATION_SCHEMA_VERSION;
  // Has to be read before `checks` is moved into the result further down.
  result["status"] = overall_status(checks, false);
  // Asks the environment, not the `policy` argument, so it can be false even when the caller
  // supplied a policy.
  result["configured"] = operating_policy_configured(env);
  result["evaluated_at"] = iso_date(day);
  result["policy_snapshot"] = validated;
  result["candidate"] = std::move(summary);
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace marrowkit::desk
