/*
 * Validates and stores a trading policy, made of plain settings plus a list of rules, and
 * evaluates a context against it. validate_policy is the hub: saved, upgraded and evaluated
 * policies all pass through it, which is why the evaluator can read rule members without checking
 * them again. The limits of built-in rules are derived from the normalised settings each time,
 * even when the rules come in a user's list. The evaluator filters rules by phase, scope and
 * available data, runs each predicate and folds the results into one status.
 */
#include "marrowkit/desk/policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; using namespace app; }

namespace marrowkit::desk {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kScopes = {"global", "ticker", "instrument"};
constexpr std::array<std::string_view, 3> kSeverities = {"info", "warn", "block"};
constexpr std::array<std::string_view, 3> kPoints = {phase::pre_decision, phase::post_record, phase::continuous};
// Each name needs its branch in `holds`, where whatever is not matched earlier is treated as gte.
constexpr std::array<std::string_view, 8> kOperators = {"eq", "neq", "gt", "lt", "gte", "lte", "truthy", "falsy"};
// The only keys validate_policy takes over from a payload; others are dropped without a refusal.
// The given schema_version has no effect, as the result is stamped with the current one.
constexpr std::array<std::string_view, 10> kFields = {
    "schema_version",          "maximum_new_option_dte",
    "minimum_annualized_premium_return", "max_assignment_obligation_per_ticker",
    "allow_calls_below_raw_basis", "allow_calls_below_premium_adjusted_basis",
    "minimum_acceptable_called_away_return", "preferred_review_window_days",
    "total_cash_collateral_budget", "rules"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Being noreturn, it can end a function that returns a value, or a switch case, as in
// finite_decimal.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

std::string rule_message(std::string_view message, std::string_view id) {
  return replace_placeholder(message, "<id>", id);
}

// ------------------------------------------------------------ the defaults

struct BuiltIn {
  // All members have the same type and kBuiltIns fills them by position, so two swapped texts
  // would still compile. An empty scope_value becomes null in the rule.
  std::string_view id, name, scope, scope_value, field, op, severity, rationale;
};

// The eight built-in rules; their predicate values and three `enabled`
// flags come from the settings.
constexpr std::array<BuiltIn, 8> kBuiltIns = {{
    {"maximum_dte", MAXIMUM_DTE_NAME, "global", "", "candidate.dte", "lte", "warn", MAXIMUM_DTE_RATIONALE},
    {"minimum_annualized_return", MINIMUM_RETURN_NAME, "global", "", "candidate.annualized_premium_return", "gte",
     "warn", MINIMUM_RETURN_RATIONALE},
    {"assignment_obligation", OBLIGATION_NAME, "instrument", "put", "candidate.assignment_obligation", "lte", "block",
     OBLIGATION_RATIONALE},
    {"covered_quantity", COVERED_NAME, "instrument", "call", "candidate.covered", "eq", "block", COVERED_RATIONALE},
    {"call_below_raw_basis", RAW_BASIS_NAME, "instrument", "call", "candidate.call_at_or_above_raw_basis", "eq",
     "warn", RAW_BASIS_RATIONALE},
    {"call_below_adjusted_basis", ADJUSTED_BASIS_NAME, "instrument", "call",
     "candidate.call_at_or_above_adjusted_basis", "eq", "warn", ADJUSTED_BASIS_RATIONALE},
    {"minimum_called_away_return", CALLED_AWAY_NAME, "instrument", "call", "candidate.called_away_return", "gte",
     "warn", CALLED_AWAY_RATIONALE},
    {"total_cash_collateral_budget", BUDGET_NAME, "global", "", "candidate.resulting_total_committed", "lte",
     "block", BUDGET_RATIONALE},
}};

// Built-in rules whose `enabled` follows the settings, also in a user's list.
constexpr std::array<std::string_view, 3> kDerivedEnabled = {"call_below_raw_basis", "call_below_adjusted_basis",
                                                             "total_cash_collateral_budget"};

// Null marks a user's own rule, whose predicate value validate_policy leaves as given.
const BuiltIn* built_in(std::string_view id) {
  for (const auto& rule : kBuiltIns)
    if (rule.id == id) return &rule;
  return nullptr;
}

// Numbers become text, so 60 turns into "60", like the limits already held as text. Null has to
// stay null: it switches the budget rule off and makes the evaluator skip a comparison.
Json setting_text(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value;
  return Json(value_text(value));
}

// The predicate value and `enabled` of a built-in rule under these settings.
std::pair<Json, bool> derived(std::string_view id, const JsonObject& settings) {
  // An absent setting reads as null. The static value gives the returned reference something that
  // outlives the call.
  const auto get = [&](std::string_view key) -> const Json& {
    static const Json null_value;
    const Json* value = settings.if_contains(key);
    return value ? *value : null_value;
  };
  if (id == "maximum_dte") return {setting_text(get("maximum_new_option_dte")), true};
  if (id == "minimum_annualized_return") return {setting_text(get("minimum_annualized_premium_return")), true};
  if (id == "assignment_obligation") return {setting_text(get("max_assignment_obligation_per_ticker")), true};
  if (id == "covered_quantity") return {Json(true), true};
  // The setting permits and the rule forbids, hence the negation: allow = false enables the rule,
  // whose predicate then requires the call to be at or above the basis.
  if (id == "call_below_raw_basis") return {Json(true), !truth_value(get("allow_calls_below_raw_basis"))};
  if (id == "call_below_adjusted_basis")
    return {Json(true), !truth_value(get("allow_calls_below_premium_adjusted_basis"))};
  if (id == "minimum_called_away_return") return {setting_text(get("minimum_acceptable_called_away_return")), true};
  // Reached by every id not matched above, so a further built-in rule needs its own line before
  // this one. Without a budget there is nothing to compare with, and the rule is disabled.
  const Json budget = setting_text(get("total_cash_collateral_budget"));
  return {budget, !budget.is_null()};
}

// `normalised` affects only the letter case of scope_value: "put" for the plain defaults, "PUT" as
// validate_rule would store it.
JsonObject make_rule(const BuiltIn& rule, const JsonObject& settings, bool normalised) {
  auto [value, enabled] = derived(rule.id, settings);
  JsonObject out;
  out["id"] = rule.id;
  out["name"] = rule.name;
  out["scope"] = rule.scope;
  if (rule.scope_value.empty()) {
    out["scope_value"] = nullptr;
  } else {
    out["scope_value"] = normalised ? ascii_upper(rule.scope_value) : std::string(rule.scope_value);
  }
  // Built-in rules are not generated for the continuous phase.
  out["injection_points"] = JsonArray{Json(phase::pre_decision), Json(phase::post_record)};
  out["predicate"] = JsonObject{{"field", rule.field}, {"operator", rule.op}, {"value", value}};
  out["severity"] = rule.severity;
  out["rationale"] = rule.rationale;
  out["enabled"] = enabled;
  return out;
}

// With these values the two basis rules and the budget rule come out disabled, since both switches
// allow and the budget is null. There is no `rules` member yet; the callers add it, because the
// rules are derived from these settings.
JsonObject default_settings() {
  JsonObject out;
  out["schema_version"] = POLICY_SCHEMA_VERSION;
  out["maximum_new_option_dte"] = 60;
  out["minimum_annualized_premium_return"] = "0";
  out["max_assignment_obligation_per_ticker"] = "1000000000000";
  out["allow_calls_below_raw_basis"] = true;
  out["allow_calls_below_premium_adjusted_basis"] = true;
  out["minimum_acceptable_called_away_return"] = "-1";
  out["preferred_review_window_days"] = 21;
  out["total_cash_collateral_budget"] = nullptr;
  return out;
}

// -------------------------------------------------------- reading settings

// An integer, the text of one, or a number with its fraction cut off;
// values beyond 64 bits saturate (and so fail any range check).
std::optional<std::int64_t> whole_number(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_int64()) return value.get_int64();
  // Boost.JSON parses a number as unsigned only when it does not fit int64, so it is beyond the
  // range already.
  if (value.is_uint64()) return kMax;
  if (value.is_double()) {
    const double d = value.get_double();
    if (!std::isfinite(d)) return std::nullopt;
    // Converting a double outside the int64 range is undefined behaviour, so the cut is made
    // slightly inside 2^63, which is about 9.223e18. Below it the cast drops the fraction: 60.9
    // gives 60.
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim_view(value.get_string());
  bool negative = false;
  // One sign is accepted, so "+60" is 60; a sign with nothing after it is not a number.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. For 9223372036854775808 the
    // last digit is 8, the bound is 922337203685477579 and `out` is 922337203685477580, so the
    // result saturates. Characters after that point are not looked at.
    if (out > (kMax - (c - '0')) / 10) return negative ? kMin : kMax;
    out = out * 10 + (c - '0');
  }
  return negative ? -out : out;
}

// A rule's text member: nothing when absent or null; a list or a map is
// refused with `message`; other scalars by their text form.
std::optional<std::string> rule_text(const JsonObject& rule, std::string_view key, std::string_view message,
                                     std::string_view id) {
  // Null and absent give the same answer, so callers that require the text turn both into an empty
  // one and let their own check refuse it.
  const Json* value = rule.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_array() || value->is_object()) refuse("rules", rule_message(message, id));
  return trim(value_text(*value));
}

// Rebuilds a rule from its known members, so unknown ones disappear and the member order is fixed.
// `seen` collects the ids across the whole list and is how a duplicate is found.
JsonObject validate_rule(const Json& item, std::vector<std::string>& seen) {
  if (!item.is_object()) refuse("rules", RULE_OBJECT_MESSAGE);
  const JsonObject& rule = item.get_object();
  const Json* raw_id = rule.if_contains("id");
  if (raw_id && (raw_id->is_array() || raw_id->is_object())) refuse("rules", RULE_IDS_MESSAGE);
  // Compared after trimming and as text, with case kept: "a" and " a " collide, "a" and "A" do
  // not.
  const std::string id = raw_id && !raw_id->is_null() ? trim(value_text(*raw_id)) : std::string();
  if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) refuse("rules", RULE_IDS_MESSAGE);
  seen.push_back(id);

  // An absent scope or severity becomes an empty text, which is in neither list and so is refused
  // below. A missing scope_value is accepted.
  const std::string scope = rule_text(rule, "scope", RULE_SCOPE_MESSAGE, id).value_or("");
  const std::string severity = rule_text(rule, "severity", RULE_SCOPE_MESSAGE, id).value_or("");
  const std::optional<std::string> scope_value = rule_text(rule, "scope_value", RULE_SCOPE_MESSAGE, id);
  if (!one_of(kScopes, scope) || !one_of(kSeverities, severity)) refuse("rules", rule_message(RULE_SCOPE_MESSAGE, id));

  const Json* points = rule.if_contains("injection_points");
  if (!points || !points->is_array() || points->get_array().empty())
    refuse("rules", rule_message(RULE_POINTS_MESSAGE, id));
  // Names are collected trimmed. A repeated name is kept, which does no harm because the evaluator
  // only asks whether the phase occurs.
  JsonArray injection_points;
  for (const Json& point : points->get_array()) {
    if (point.is_array() || point.is_object()) refuse("rules", rule_message(RULE_POINTS_MESSAGE, id));
    std::string name = trim(value_text(point));
    if (!one_of(kPoints, name)) refuse("rules", rule_message(RULE_POINTS_MESSAGE, id));
    injection_points.emplace_back(name);
  }

  const Json* predicate = rule.if_contains("predicate");
  if (!predicate || !predicate->is_object()) refuse("rules", rule_message(RULE_PREDICATE_MESSAGE, id));
  const JsonObject& given = predicate->get_object();
  const std::string op = rule_text(given, "operator", RULE_PREDICATE_MESSAGE, id).value_or("");
  const std::string field = rule_text(given, "field", RULE_PREDICATE_MESSAGE, id).value_or("");
  // The field is only required to be non-empty. Whether the path leads anywhere depends on the
  // context, and the evaluator skips the rule when it does not.
  if (!one_of(kOperators, op) || field.empty()) refuse("rules", rule_message(RULE_PREDICATE_MESSAGE, id));
  // May be absent, which is stored as null: truthy and falsy need no value, and with any other
  // operator the rule is skipped during evaluation.
  const Json* value = given.if_contains("value");

  std::string name = rule_text(rule, "name", RULE_TEXT_MESSAGE, id).value_or("");
  if (name.empty()) name = id;
  const std::string rationale = rule_text(rule, "rationale", RULE_TEXT_MESSAGE, id).value_or("");
  const Json* enabled = rule.if_contains("enabled");

  JsonObject out;
  out["id"] = id;
  out["name"] = name;
  out["scope"] = scope;
  out["scope_value"] = scope_value && !scope_value->empty() ? Json(ascii_upper(*scope_value)) : Json(nullptr);
  out["injection_points"] = std::move(injection_points);
  out["predicate"] = JsonObject{{"field", field}, {"operator", op}, {"value", value ? *value : Json(nullptr)}};
  out["severity"] = severity;
  out["rationale"] = rationale;
  // Absent means on, but an explicit null means off.
  out["enabled"] = enabled ? truth_value(*enabled) : true;
  return out;
}

// ------------------------------------------------------------ rule engine

bool is_number(const Json& v) { return v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool(); }

// -1, 0, 1, or nothing when the two numbers do not compare (NaN).
std::optional<int> compare_numbers(const Json& a, const Json& b) {
  const auto special = [](const Json& v) -> int {  // 0 finite, ±1 infinite, 2 NaN
    if (!v.is_double()) return 0;
    const double d = v.get_double();
    if (std::isnan(d)) return 2;
    if (std::isinf(d)) return d < 0 ? -1 : 1;
    return 0;
  };
  const int sa = special(a), sb = special(b);
  if (sa == 2 || sb == 2) return std::nullopt;
  // Infinities are settled by their codes and never reach the decimal conversion: -1 for negative,
  // 0 for finite and 1 for positive already sort correctly, and two equal codes here mean the same
  // infinity.
  if (sa != 0 || sb != 0) return sa == sb ? 0 : (sa < sb ? -1 : 1);
  // Comparing as decimals avoids first rounding a large integer to a double.
  const auto decimal = [](const Json& v) -> Decimal {
    if (v.is_bool()) return Decimal(v.get_bool() ? 1 : 0);
    if (v.is_int64()) return Decimal(static_cast<long long>(v.get_int64()));
    if (v.is_uint64()) return Decimal(static_cast<unsigned long long>(v.get_uint64()));
    return Decimal::from_double(v.get_double());
  };
  const auto order = decimal(a) <=> decimal(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Equality of two values as values: numbers by value (booleans as 1 and 0),
// lists and maps member by member.
bool same_value(const Json& a, const Json& b) {
  // Must come before the comparison of kinds, since 1, 1.0 and true have different kinds but count
  // as equal. NaN has no order and so equals nothing here, not even itself.
  if (is_number(a) && is_number(b)) {
    const auto order = compare_numbers(a, b);
    return order && *order == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Keys are unique and the sizes match, so finding each member of x in y is enough; member
      // order plays no part.
      for (const auto& member : x) {
        const Json* other = y.if_contains(member.key());
        if (!other || !same_value(member.value(), *other)) return false;
      }
      return true;
    }
    // Numbers and booleans have all been handled above, so no value reaches this.
    default:
      return false;
  }
}

// A side of an ordering comparison read as a decimal from its text form:
// finite, ±infinity, or not comparable as a number (NaN or not a number).
struct Ordinal {
  // Starts as none, which `ordinal` leaves in place for NaN and for text that is no number;
  // `value` has meaning only for finite.
  enum Kind { finite, negative_infinity, positive_infinity, none } kind = none;
  Decimal value;
};

Ordinal ordinal(const std::string& text) {
  Ordinal out;
  const auto status = Decimal::try_parse(text, out.value);
  if (status == Decimal::ParseStatus::ok) {
    out.kind = Ordinal::finite;
  } else if (status == Decimal::ParseStatus::not_finite) {
    // The parse status does not tell which special value it met, so the text is inspected:
    // "-Infinity" is negative, "+inf" positive, and "nan" stays none.
    std::string word = ascii_lower(trim_view(text));
    const bool negative = !word.empty() && word[0] == '-';
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
    if (word.rfind("inf", 0) == 0) out.kind = negative ? Ordinal::negative_infinity : Ordinal::positive_infinity;
  }
  return out;
}

// Compares through text, so the number 9 and the text "10" order as 9 below 10. If either side is
// not a number, both are compared as plain text, where "9" sorts after "10".
int order_of(const Json& left, const Json& right) {
  const std::string a = value_text(left), b = value_text(right);
  const Ordinal x = ordinal(a), y = ordinal(b);
  if (x.kind == Ordinal::none || y.kind == Ordinal::none) return a < b ? -1 : (a > b ? 1 : 0);
  if (x.kind != Ordinal::finite || y.kind != Ordinal::finite) {
    const auto rank = [](Ordinal::Kind k) { return k == Ordinal::negative_infinity ? -1 : (k == Ordinal::finite ? 0 : 1); };
    // After this the kinds are equal, and the next line must return before `value` is read,
    // because an infinity carries no decimal.
    if (rank(x.kind) != rank(y.kind)) return rank(x.kind) < rank(y.kind) ? -1 : 1;
    if (x.kind != Ordinal::finite) return 0;
  }
  const auto order = x.value <=> y.value;
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool holds(std::string_view op, const Json& found, const Json& limit) {
  if (op == "truthy") return truth_value(found);
  if (op == "falsy") return !truth_value(found);
  if (op == "eq" || op == "neq") {
    // The second test lets texts match without regard to case, as "Put" and "put", and the number
    // 60 match the text "60". It compares characters, so "60.0" and 60 are not equal here although
    // lte and gte treat them as the same.
    const bool equal =
        same_value(found, limit) || ascii_lower(value_text(found)) == ascii_lower(value_text(limit));
    return op == "eq" ? equal : !equal;
  }
  const int order = order_of(found, limit);
  if (op == "lt") return order < 0;
  if (op == "lte") return order <= 0;
  if (op == "gt") return order > 0;
  // validate_rule has already refused unknown operators, so only gte is left.
  return order >= 0;  // gte
}

}  // namespace

// ---------------------------------------------------------------- public

bool truth_value(const Json& value) {
  // Emptiness decides for texts, lists and maps, so the texts "false" and "0" both count as true.
  // That is why validate_policy demands real booleans for its two switches.
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      return value.get_double() != 0.0;
    case boost::json::kind::string:
      return !value.get_string().empty();
    case boost::json::kind::array:
      return !value.get_array().empty();
    case boost::json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

// Parses the text form, so a JSON number and a text holding one are both accepted. `field` is
// named in the refusal only.
Decimal finite_decimal(const Json& value, std::string_view field) {
  Decimal out;
  switch (Decimal::try_parse(value_text(value), out)) {
    case Decimal::ParseStatus::ok:
      return out;
    case Decimal::ParseStatus::not_finite:
      // Throws, so control does not run on into the next case.
      refuse(field, NOT_FINITE_MESSAGE);
    case Decimal::ParseStatus::invalid:
      break;
  }
  refuse(field, FINITE_NUMERIC_MESSAGE);
}

// Blocked outranks warning, which outranks info, and an empty list passes. With `count_info`
// false, a list whose worst entry is info reports pass. Each check has to be an object with a text
// `status`.
std::string overall_status(const JsonArray& checks, bool count_info) {
  bool warning = false, info = false;
  for (const Json& check : checks) {
    const std::string_view status = check.get_object().at("status").get_string();
    if (status == "blocked") return "blocked";
    if (status == "warning") warning = true;
    if (status == "info") info = true;
  }
  if (warning) return "warning";
  if (info && count_info) return "info";
  return "pass";
}

fs::path operating_policy_path(const platform::Env& env) { return product_dir(env) / POLICY_FILE_NAME; }

JsonArray default_rules(const JsonObject& settings, bool normalised) {
  JsonArray rules;
  for (const auto& rule : kBuiltIns) rules.emplace_back(make_rule(rule, settings, normalised));
  return rules;
}

Json default_policy() {
  JsonObject policy = default_settings();
  // Derived from the raw defaults: instrument names stay lower case and amounts have not been
  // through money_text or ratio_text. Code that needs the stored form has to pass the result
  // through validate_policy.
  policy["rules"] = default_rules(policy, false);
  return policy;
}

Json validate_policy(const Json& payload) {
  if (!payload.is_object()) refuse("policy", POLICY_OBJECT_MESSAGE);
  const JsonObject& given = payload.get_object();
  // Starting from the defaults makes a partial payload valid. An omitted setting therefore takes
  // its default and not the value stored earlier, which matters to whoever calls
  // update_operating_policy.
  JsonObject merged = default_settings();
  for (auto key : kFields) {
    // An explicit null replaces the default: it is refused for the whole numbers, while for the
    // budget it means none.
    if (const Json* value = given.if_contains(key)) merged[key] = *value;
  }

  const auto dte = whole_number(merged.at("maximum_new_option_dte"));
  const auto window = whole_number(merged.at("preferred_review_window_days"));
  if (!dte || !window) refuse("policy", POLICY_WHOLE_NUMBERS_MESSAGE);
  // Saturated values from whole_number are caught here. Both ends are allowed, so 1 and 3650 pass
  // and 0 is refused.
  if (*dte < 1 || *dte > 3650) refuse("maximum_new_option_dte", MAXIMUM_DTE_RANGE_MESSAGE);
  if (*window < 1 || *window > 365) refuse("preferred_review_window_days", REVIEW_WINDOW_RANGE_MESSAGE);

  const Decimal minimum_return =
      finite_decimal(merged.at("minimum_annualized_premium_return"), "minimum_annualized_premium_return");
  const Decimal obligation =
      finite_decimal(merged.at("max_assignment_obligation_per_ticker"), "max_assignment_obligation_per_ticker");
  const Decimal called_away =
      finite_decimal(merged.at("minimum_acceptable_called_away_return"), "minimum_acceptable_called_away_return");
  // The two return settings have no sign check, and the default called-away return is itself -1.
  if (obligation.sign() < 0) refuse("max_assignment_obligation_per_ticker", NEGATIVE_OBLIGATION_MESSAGE);

  std::optional<Decimal> budget;
  const Json& raw_budget = merged.at("total_cash_collateral_budget");
  // An empty text means no budget, like null. Zero is a real budget and enables the rule with a
  // limit of zero.
  if (!raw_budget.is_null() && !(raw_budget.is_string() && raw_budget.get_string().empty())) {
    budget = finite_decimal(raw_budget, "total_cash_collateral_budget");
    if (budget->sign() < 0) refuse("total_cash_collateral_budget", NEGATIVE_BUDGET_MESSAGE);
  }

  // The two guardrail switches: a JSON boolean only, so that a stored text
  // such as "false" can never turn a guardrail permissive.
  for (std::string_view key : {"allow_calls_below_raw_basis", "allow_calls_below_premium_adjusted_basis"}) {
    if (!merged.at(key).is_bool()) refuse(key, POLICY_SWITCH_MESSAGE);
  }

  // Holds the parsed values in their normalised text form. The rules below are derived from this
  // object and not from `merged`, so their limits match the settings stored beside them.
  JsonObject out;
  out["schema_version"] = POLICY_SCHEMA_VERSION;
  out["maximum_new_option_dte"] = *dte;
  out["minimum_annualized_premium_return"] = ratio_text(minimum_return);
  out["max_assignment_obligation_per_ticker"] = money_text(obligation);
  out["allow_calls_below_raw_basis"] = merged.at("allow_calls_below_raw_basis");
  out["allow_calls_below_premium_adjusted_basis"] = merged.at("allow_calls_below_premium_adjusted_basis");
  out["minimum_acceptable_called_away_return"] = ratio_text(called_away);
  out["preferred_review_window_days"] = *window;
  out["total_cash_collateral_budget"] = budget ? Json(money_text(*budget)) : Json(nullptr);

  const Json* rules = given.if_contains("rules");
  // Only a missing or null list brings in the built-in rules; an empty list is kept and leaves the
  // policy without rules.
  if (!rules || rules->is_null()) {
    out["rules"] = default_rules(out, true);
    return out;
  }
  if (!rules->is_array()) refuse("rules", RULES_LIST_MESSAGE);
  JsonArray validated;
  std::vector<std::string> seen;
  for (const Json& item : rules->get_array()) {
    JsonObject rule = validate_rule(item, seen);
    // A view into `rule`, so it must not be used once the rule has been moved into the list.
    const std::string_view id = rule.at("id").get_string();
    if (built_in(id)) {
      auto [value, enabled] = derived(id, out);
      // A user's list can change the severity, scope or operator of a built-in rule but not its
      // limit. With maximum_new_option_dte at 45, the value of maximum_dte becomes "45" whatever
      // was sent.
      rule.at("predicate").get_object()["value"] = std::move(value);
      // For the other five built-in rules the user's own flag stands.
      if (one_of(kDerivedEnabled, id)) rule["enabled"] = enabled;
    }
    validated.emplace_back(std::move(rule));
  }
  out["rules"] = std::move(validated);
  return out;
}

// Drops any given rules so that validate_policy generates them from the settings. The upgrade
// marker has to be added afterwards, because validation copies known keys only; for the same
// reason it disappears when the result is saved.
Json upgrade_policy_v1(const Json& payload) {
  JsonObject content = payload.is_object() ? payload.get_object() : JsonObject{};
  content["schema_version"] = POLICY_SCHEMA_VERSION;
  content.erase("rules");
  Json upgraded = validate_policy(content);
  upgraded.get_object()["upgraded_from_schema_version"] = 1;
  return upgraded;
}

// Looks only for an entry at the path and does not read it, so an invalid policy file also counts
// as configured.
bool operating_policy_configured(const platform::Env& env) {
  return env.fs->entry_info(operating_policy_path(env), true).kind != platform::EntryKind::none;
}

namespace {

// Version 2; version 1 is upgraded in memory on every read (validated by the
// reader, so that a save can still replace an invalid one); any other
// version reads as the defaults and stays until the user saves.
const StorePolicy& policy_store() {
  static const StorePolicy store{
      .version = POLICY_SCHEMA_VERSION,
      .make_default = [] { return default_policy().get_object(); },
      .migrations = {Migration{.from = 1, .apply = [](JsonObject&) {}}},
      .other_version = OtherVersion::replace};
  return store;
}

}  // namespace

Json load_operating_policy(const platform::Env& env) {
  LoadedStore loaded = read_store(operating_policy_path(env), policy_store(), env);
  // The store's migration step changes no content, so the real upgrade of a version 1 document
  // happens here. The default branch validates on every read, so an invalid stored policy is
  // refused instead of being used.
  switch (loaded.state) {
    case LoadState::migrated:
      return upgrade_policy_v1(loaded.document);
    case LoadState::unsupported:
      return default_policy();
    default:
      return validate_policy(loaded.document);
  }
}

Json update_operating_policy(const Json& payload, const platform::Env& env) {
  // Done before the store is opened, so a refused payload leaves the saved policy as it was. The
  // write then replaces the whole document and merges nothing.
  Json validated = validate_policy(payload);
  with_store(
      operating_policy_path(env), policy_store(), [&](JsonObject& document) { document = validated.get_object(); }, env);
  return validated;
}

Json evaluate_rule_context(const Json& context, const std::optional<Json>& policy, std::string_view phase_name,
                           const platform::Env& env) {
  if (!one_of(kPoints, phase_name)) throw InvalidValueError("Unknown policy phase: " + std::string(phase_name));
  // A policy handed in is validated just like a loaded one, which the unchecked `at` calls below
  // rely on.
  Json applied = validate_policy(policy ? *policy : load_operating_policy(env));
  static const JsonObject empty;
  const JsonObject& ctx = context.is_object() ? context.get_object() : empty;
  // Restricts the run to one scope. Absent or null means all scopes.
  const Json* scope_filter = ctx.if_contains("_scope");
  const std::string context_scope = scope_filter && !scope_filter->is_null() ? text_or_value_text(ctx, "_scope") : "";
  const std::string ticker = ascii_upper(text_or_value_text(ctx, "ticker"));
  const std::string instrument = ascii_upper(text_or_value_text(ctx, "instrument"));

  JsonArray checks;
  for (const Json& item : applied.get_object().at("rules").get_array()) {
    const JsonObject& rule = item.get_object();
    // Rules that are disabled, outside the phase or out of scope leave no trace in the result, so
    // a missing check does not mean that its rule passed.
    if (!rule.at("enabled").get_bool()) continue;
    bool in_phase = false;
    for (const Json& point : rule.at("injection_points").get_array()) in_phase |= point.get_string() == phase_name;
    if (!in_phase) continue;
    const std::string_view scope = rule.at("scope").get_string();
    if (scope_filter && !scope_filter->is_null() && scope != context_scope) continue;
    const Json& scope_value = rule.at("scope_value");
    // The two scopes treat a missing scope_value differently: a ticker rule then applies to every
    // ticker, an instrument rule to none.
    if (scope == "ticker" && scope_value.is_string() && scope_value.get_string() != ticker) continue;
    if (scope == "instrument" && (!scope_value.is_string() || ascii_upper(scope_value.get_string()) != instrument))
      continue;
    const JsonObject& predicate = rule.at("predicate").get_object();
    const std::string_view op = predicate.at("operator").get_string();
    const Json& limit = predicate.at("value");
    // The field is a dotted path into the context, so "candidate.dte" reads `dte` inside
    // `candidate`.
    const Json* found = member_at_path(context, predicate.at("field").get_string(), '.');
    // Missing data gives no check at all, neither a pass nor a failure.
    if (!found) continue;
    // A null limit means that none is set. Only truthy and falsy can do without one.
    if (limit.is_null() && op != "truthy" && op != "falsy") continue;

    std::string status = "pass";
    // Severity matters only when the predicate fails. With dte 75, operator lte and limit "60" the
    // order is 1, so the rule fails, and its severity "warn" gives "warning".
    if (!holds(op, *found, limit)) {
      const std::string_view severity = rule.at("severity").get_string();
      status = severity == "block" ? "blocked" : (severity == "warn" ? "warning" : "info");
    }
    JsonObject check;
    check["rule_id"] = rule.at("id");
    check["code"] = rule.at("id");
    check["name"] = rule.at("name");
    check["status"] = status;
    check["actual"] = *found;
    check["limit"] = limit;
    check["scope"] = rule.at("scope");
    check["scope_value"] = scope_value;
    check["phase"] = phase_name;
    check["rationale"] = rule.at("rationale");
    // A full copy, so the check still shows the rule as it was applied after the policy changes;
    // the override ledger stores this member.
    check["rule_snapshot"] = rule;
    checks.emplace_back(std::move(check));
  }
  JsonObject result;
  result["schema_version"] = POLICY_SCHEMA_VERSION;
  // Must be worked out before `checks` is moved into the result below.
  result["status"] = overall_status(checks, true);
  result["phase"] = phase_name;
  result["checks"] = std::move(checks);
  result["policy_snapshot"] = std::move(applied);
  return result;
}

}  // namespace marrowkit::desk
