#pragma once
// Every sentence the decision desk's policy, audits and plans say to the
// user, and the fixed texts they store. Placeholders: <id> is a rule id.

#include <string_view>

#include "marrowkit/app/validation.h"

namespace marrowkit::desk {

// ------------------------------------------------------- operating policy
inline constexpr std::string_view POLICY_WHOLE_NUMBERS_MESSAGE =
    "DTE and review-window settings must be whole numbers.";
inline constexpr std::string_view MAXIMUM_DTE_RANGE_MESSAGE = "Maximum DTE must be between 1 and 3,650.";
inline constexpr std::string_view REVIEW_WINDOW_RANGE_MESSAGE =
    "Preferred review window must be between 1 and 365 days.";
inline constexpr std::string_view FINITE_NUMERIC_MESSAGE = "Enter a finite numeric value.";
// "NaN and infinity are not valid." and "Use a valid expiry date." are
// validation's NOT_FINITE_MESSAGE and EXPIRY_MESSAGE.
using app::EXPIRY_MESSAGE;
using app::NOT_FINITE_MESSAGE;
inline constexpr std::string_view NEGATIVE_OBLIGATION_MESSAGE = "Maximum assignment obligation cannot be negative.";
inline constexpr std::string_view NEGATIVE_BUDGET_MESSAGE = "Total cash or collateral budget cannot be negative.";
// The two guardrail switches take a JSON boolean only.
inline constexpr std::string_view POLICY_SWITCH_MESSAGE =
    "Use true or false for this setting.";
// A policy that is not a JSON object at all.
inline constexpr std::string_view POLICY_OBJECT_MESSAGE = "The operating policy must be an object of settings.";
inline constexpr std::string_view RULES_LIST_MESSAGE = "Policy rules must be a list.";
inline constexpr std::string_view RULE_OBJECT_MESSAGE = "Each policy rule must be an object.";
inline constexpr std::string_view RULE_IDS_MESSAGE = "Policy rule IDs must be non-empty and unique.";
inline constexpr std::string_view RULE_SCOPE_MESSAGE = "Rule <id> has an unsupported scope or severity.";
inline constexpr std::string_view RULE_POINTS_MESSAGE = "Rule <id> has unsupported injection points.";
inline constexpr std::string_view RULE_PREDICATE_MESSAGE = "Rule <id> has an unsupported predicate.";
// A name or rationale given as a list or a map.
inline constexpr std::string_view RULE_TEXT_MESSAGE = "Rule <id> has an unsupported name or rationale.";

// Built-in rule names and rationales.
inline constexpr std::string_view MAXIMUM_DTE_NAME = "Maximum DTE";
inline constexpr std::string_view MAXIMUM_DTE_RATIONALE =
    "Keep new option duration within the operator-authored maximum.";
inline constexpr std::string_view MINIMUM_RETURN_NAME = "Minimum annualized premium return";
inline constexpr std::string_view MINIMUM_RETURN_RATIONALE = "Flag candidates below the operator-authored minimum return.";
inline constexpr std::string_view OBLIGATION_NAME = "Maximum gross assignment obligation";
inline constexpr std::string_view OBLIGATION_RATIONALE = "Block put obligations beyond the operator-authored ticker limit.";
inline constexpr std::string_view COVERED_NAME = "Covered-call quantity";
inline constexpr std::string_view COVERED_RATIONALE = "Accounting-invalid uncovered calls remain blocked.";
inline constexpr std::string_view RAW_BASIS_NAME = "Covered calls below raw basis";
inline constexpr std::string_view RAW_BASIS_RATIONALE = "Flag strikes below raw basis when the operator disallows them.";
inline constexpr std::string_view ADJUSTED_BASIS_NAME = "Covered calls below premium-adjusted basis";
inline constexpr std::string_view ADJUSTED_BASIS_RATIONALE =
    "Flag strikes below premium-adjusted basis when the operator disallows them.";
inline constexpr std::string_view CALLED_AWAY_NAME = "Minimum acceptable called-away return";
inline constexpr std::string_view CALLED_AWAY_RATIONALE =
    "Flag called-away outcomes below the operator-authored return floor.";
inline constexpr std::string_view BUDGET_NAME = "Total cash or collateral budget";
inline constexpr std::string_view BUDGET_RATIONALE = "Block commitments beyond the operator-authored whole-book budget.";

// ------------------------------------------------------ candidate evaluation
inline constexpr std::string_view OPTION_TYPE_MESSAGE = "Choose call or put.";
inline constexpr std::string_view CONTRACTS_MESSAGE = "Contracts must be a whole number greater than zero.";
// Explanations; braced names are filled with the figures.
inline constexpr std::string_view DTE_EXPLANATION = "Replacement expiry is {dte} calendar days from {day}.";
inline constexpr std::string_view RETURN_EXPLANATION =
    "{net} net opening credit ÷ {capital} capital × 365 ÷ {days} days.";
inline constexpr std::string_view OBLIGATION_EXPLANATION =
    "{strike} × {contracts} × {multiplier} = {capital} gross assignment obligation.";
inline constexpr std::string_view COVERED_EXPLANATION =
    "{contracts} call contract(s) require {quantity} recorded shares; {shares} are available.";
inline constexpr std::string_view RAW_BASIS_EXPLANATION = "Strike {strike} compared with current raw basis {basis}.";
inline constexpr std::string_view ADJUSTED_BASIS_EXPLANATION =
    "Strike {strike} compared with current premium-adjusted basis {basis}.";
inline constexpr std::string_view CALLED_AWAY_EXPLANATION =
    "(({strike} strike − {basis} raw basis) × {quantity} shares + {net} net credit) ÷ {capital}.";
inline constexpr std::string_view BUDGET_EXPLANATION =
    "{committed} currently committed + {capital} candidate capital.";

// ------------------------------------------------------- overrides, findings
inline constexpr std::string_view OVERRIDE_REASON_MESSAGE = "Record why the policy warning is being overridden.";
inline constexpr std::string_view OVERRIDE_DECISION_MESSAGE = "A warning override requires a decision ID.";
inline constexpr std::string_view OVERRIDE_LEDGER_UNSUPPORTED_MESSAGE =
    "The policy override ledger uses an unsupported schema.";
inline constexpr std::string_view OVERRIDE_LEDGER_MALFORMED_MESSAGE =
    "The policy override ledger is malformed or unsupported.";
// A findings file of another version, or without a list of findings: never
// rewritten.
inline constexpr std::string_view FINDINGS_UNSUPPORTED_MESSAGE =
    "The policy findings file uses an unsupported schema. Nothing was added to it; restore it from a backup or "
    "update quillmarrow.";
inline constexpr std::string_view DIRECT_OPTION_PREFIX = "direct-option:";

// ------------------------------------------------------------ decisions
inline constexpr std::string_view PLAN_MESSAGE = "Choose one of: assignment, called_away, close, expire, hold, roll.";
inline constexpr std::string_view RATIONALE_MESSAGE = "Record a short rationale for this decision.";
inline constexpr std::string_view PLANNED_DATE_MESSAGE = "Use a valid planned review or action date.";
inline constexpr std::string_view PLAN_LEG_MESSAGE = "A decision record requires the selected open option leg.";
inline constexpr std::string_view DECISION_NOT_FOUND_MESSAGE = "Decision record was not found.";
inline constexpr std::string_view COMPLETION_EVENT_MESSAGE = "Link the decision to a recorded wheel event.";
inline constexpr std::string_view ALREADY_LINKED_MESSAGE = "This decision is already linked to another event.";
inline constexpr std::string_view STALE_DECISION_MESSAGE = "A stale decision cannot be presented as the current plan.";
// An event that is not on the plan's position, or not newer than the plan.
inline constexpr std::string_view COMPLETION_EVENT_POSITION_MESSAGE =
    "Link the decision to a wheel event recorded on this position after the plan was made.";
inline constexpr std::string_view STALE_REASON = "The underlying wheel position changed after this plan was recorded.";

// ---------------------------------------------------------- weekly review
inline constexpr std::string_view WEEKLY_REVIEW_INVALID_MESSAGE = "Weekly review snapshot is invalid.";

// Wheel event kinds as the weekly-review report names them; a kind not
// listed is written with blanks for its underscores.
struct EventWords {
  std::string_view kind;
  std::string_view words;
};
inline constexpr EventWords EVENT_WORDS[] = {
    {"own_shares", "shares bought"},           {"sell_put", "put sold"},
    {"sell_call", "call sold"},                {"buy_to_close", "bought to close"},
    {"expired_otm", "expired worthless"},      {"put_assigned", "put assigned"},
    {"called_away", "called away"},            {"roll_option", "rolled"},
    {"roll_option_legs", "several legs rolled"}, {"import_buy_shares", "shares bought (imported)"},
    {"import_sell_put", "put sold (imported)"}, {"import_sell_call", "call sold (imported)"},
    {"import_buy_to_close", "bought to close (imported)"}, {"import_expired", "expired (imported)"},
    {"import_assigned", "assigned (imported)"}, {"import_called_away", "called away (imported)"},
};

// The tax export's holding-period flag for a sale whose lot has no acquisition
// day: the period cannot be counted, and the row says so.
inline constexpr std::string_view TAX_NO_ACQUISITION_DAY = "unknown: the lot has no acquisition date";

}  // namespace marrowkit::desk
