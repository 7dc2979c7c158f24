/*
 * Rolls option legs: closes contracts of an open leg and opens a replacement in the same change to
 * the record. roll_option handles one leg and roll_option_legs several. Both check the input
 * first, then hand mutate a callback that finds each leg, runs roll_step on it and returns the
 * details for the event. roll_step settles the old leg before it adds the new one, and that order
 * matters for share cover. A single call roll is tested for cover between those two actions, a
 * roll of several legs once all steps are done.
 */
#include "marrowkit/wheel/rolls.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::wheel {

namespace {

std::string text(const Decimal& value) { return decimal_text(value); }

// No value is stored as JSON null, so the key is still present in the event details.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(JsonString(*value)) : Json(nullptr);
}

// Whole days from the closed leg's expiry to the replacement's, or null when
// the closed leg's expiry is no ISO date.
Json days_added(const std::optional<std::string>& old_expiry, std::string_view new_expiry) {
  if (!old_expiry) return nullptr;
  std::optional<Date> from = parse_iso_date(*old_expiry);
  std::optional<Date> to = parse_iso_date(new_expiry);
  // Both dates must also exist on the calendar, because the conversion to day counts below relies
  // on valid dates.
  if (!from || !to || !from->ok() || !to->ok()) return nullptr;
  // Counts calendar days: from 2026-03-20 to 2026-04-17 is 28. The result is negative when the
  // replacement expires before the closed leg.
  const auto days = (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count();
  return static_cast<std::int64_t>(days);
}

// The provenance of a replacement leg.
Json replacement_provenance(std::string_view source, std::string_view prior_option_id) {
  JsonObject provenance;
  provenance["source"] = source;
  provenance["prior_option_id"] = prior_option_id;
  return provenance;
}

// Coverage of a call roll's replacement in the closed leg's account, after
// the close: the account's calls still open plus the replacement must not
// need more shares than the account holds.
void check_replacement_cover(const Json& record, std::string_view account_id,
                             std::int64_t contracts, std::int64_t multiplier) {
  // Has to run after the close and before the replacement is stored. Two contracts with a
  // multiplier of 100 need 200 shares, so 100 uncovered shares are too few, while exactly 200
  // pass.
  if (contracts * multiplier > uncovered_shares(record, account_id))
    throw FinancialValidationError("replacement_contracts", std::string(ROLL_UNCOVERED_MESSAGE));
}

// The closed part of a leg and its replacement, as one roll step does them.
struct RollStep {
  Json old_contract;        // the leg as it stood before
  Json new_contract;        // the replacement as stored
  // The result of the settlement. The callers take the closed leg's id and its realized net from
  // here.
  SettledPart settled;
  Decimal closing_debit;
  Decimal replacement_credit;
  // The number actually closed, with a null in the terms already replaced by the leg's open count.
  std::int64_t closed_contracts = 0;
};

// Input for one roll step, checked as far as possible without the record. What depends on the leg
// itself, such as how many contracts are open, is left to roll_step.
struct StepTerms {
  std::optional<std::string> option_id;
  Decimal close_price;
  Json close_contracts;  // null, or a whole number (checked against the leg)
  Decimal close_fees;
  Decimal replacement_strike;
  std::string replacement_expiry;
  Decimal replacement_premium;
  std::int64_t replacement_contracts = 0;
  Decimal replacement_fees;
};

// Closes the contracts of the leg at `index` and opens the replacement.
// `check_call_cover` tests the replacement's cover right after the close.
// `moment` is the roll's event_moment: the replacement is opened then (now
// when there is none), and a cycle the roll starts starts then.
RollStep roll_step(Json& record, std::size_t index, const StepTerms& terms,
                   std::string_view source, std::optional<std::string> group,
                   bool check_call_cover, const std::optional<std::string>& moment, const platform::Env& env) {
  RollStep step;
  // The leg is copied out because settle_option changes the record. The view below reads this
  // copy, so account, multiplier and type still describe the leg as it stood before the close.
  step.old_contract = Json(open_leg_at(record, index));
  const OpenOptionLegView old_leg(step.old_contract);
  const std::string old_id = old_leg.id();
  const std::string account = old_leg.account_id();
  const std::int64_t multiplier = old_leg.multiplier();
  const std::int64_t open = old_leg.contracts();
  // Null closes every open contract. Otherwise the open count is the upper limit: with 3 open, 2
  // is a partial close and 4 is refused.
  step.closed_contracts =
      terms.close_contracts.is_null()
          ? open
          : positive_int(terms.close_contracts, "close_contracts", open);

  step.closing_debit = option_amount(terms.close_price, step.closed_contracts, multiplier);
  step.settled = settle_option(record, old_id, Json(step.closed_contracts), step.closing_debit,
                               terms.close_fees, moment, env);

  const std::string type = old_leg.type().value_or("");
  // The closed contracts have just released their shares and the replacement is not in the record
  // yet. With 100 shares and one call rolled into one, the close frees 100 shares and the new call
  // needs 100, so it passes.
  if (check_call_cover && type == "call")
    check_replacement_cover(record, account, terms.replacement_contracts, multiplier);

  // The replacement takes over the old leg's multiplier, so debit and credit are worked out on the
  // same contract size.
  step.replacement_credit =
      option_amount(terms.replacement_premium, terms.replacement_contracts, multiplier);
  NewLeg leg;
  leg.account_id = account;
  // A group given by the caller wins, then the group of the old leg, and a new id is made if there
  // is neither. The replacement therefore always belongs to a group.
  leg.leg_group_id = group ? std::move(group) : old_leg.leg_group_id();
  if (!leg.leg_group_id) leg.leg_group_id = new_uuid();
  leg.type = type;
  leg.strike = terms.replacement_strike;
  leg.premium = terms.replacement_premium;
  leg.contracts = terms.replacement_contracts;
  leg.multiplier = multiplier;
  leg.expiry = terms.replacement_expiry;
  leg.opening_credit = step.replacement_credit;
  leg.opening_fees = terms.replacement_fees;
  leg.opened_at = moment ? *moment : utc_now(*env.clock);
  leg.provenance = replacement_provenance(source, old_id);
  // Together with the provenance, this links the replacement back to the leg it came from, even
  // when that leg is closed completely.
  leg.rolled_from_option_id = old_id;
  step.new_contract = Json(open_option_leg(record, leg, moment, env));
  return step;
}

// `close_contracts` of a multi-leg entry as a whole number, or null.
std::optional<Json> whole_number(const Json& value) {
  // There are two kinds of empty result: a JSON null means that no count was given, while nullopt
  // means that the value cannot be used as a count.
  switch (value.kind()) {
    case boost::json::kind::null:
      return Json(nullptr);
    case boost::json::kind::int64:
      return value;
    case boost::json::kind::uint64:
      // A value above INT64_MAX does not fit the signed type the counts use, so it is turned away
      // before the cast.
      if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return Json(static_cast<std::int64_t>(value.get_uint64()));
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // NaN and infinity have no whole part. The limit of 9e15 lies just below 2^53, up to which a
      // double holds every whole number exactly, and it keeps the cast in range. A fraction is cut
      // off, so 2.9 becomes 2.
      if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
      return Json(static_cast<std::int64_t>(std::trunc(d)));
    }
    case boost::json::kind::string: {
      const std::string digits = trim(std::string_view(value.get_string()));
      std::string_view rest(digits);
      if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
      // A lone sign is no number, and at most 15 digits are accepted, which keeps std::stoll from
      // overflowing.
      if (rest.empty() || rest.size() > 15) return std::nullopt;
      for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
      // Converts the trimmed text with its sign, so " +3 " gives 3 and "-2" gives -2. The range is
      // left to positive_int in roll_step.
      return Json(static_cast<std::int64_t>(std::stoll(digits)));
    }
    default:
      return std::nullopt;
  }
}

// Tells the field reader what to throw for a missing key. It has to be an InvalidValueError,
// because prepare_leg catches that type and turns it into the message for the leg.
struct RaiseMissingRollKey {
  [[noreturn]] void operator()(std::string_view, std::string_view) const {
    throw InvalidValueError("missing roll leg key");
  }
};
constexpr FieldReader<RaiseMissingRollKey> roll_leg_fields{};

const Json& required(const JsonObject& leg, std::string_view key) { return roll_leg_fields.required_field(leg, key); }

// One multi-leg entry made ready; any failure is "Roll leg <n> is incomplete.".
StepTerms prepare_leg(const Json& entry, std::size_t position, const platform::Env& env) {
  // The fee used when an entry does not set one.
  static const Json zero(0);
  try {
    if (!entry.is_object()) throw InvalidValueError("roll leg is not a map");
    const JsonObject& leg = entry.as_object();
    StepTerms terms;
    // Every entry must name its leg: null is refused here, whereas a single roll may leave the id
    // out. A whole number is accepted and turned into text.
    const Json& option_id = required(leg, "option_id");
    if (option_id.is_string())
      terms.option_id = std::string(option_id.get_string());
    else if (option_id.is_int64() || option_id.is_uint64())
      terms.option_id = text_of(option_id, "option_id");
    else
      throw InvalidValueError("option_id is not text");
    terms.close_price = price_value(required(leg, "close_price"), "close_price", true);
    const Json* close_contracts = leg.if_contains("close_contracts");
    // A missing key is treated like null and closes the whole leg. A value that whole_number
    // cannot read makes the entry incomplete.
    std::optional<Json> count = close_contracts ? whole_number(*close_contracts) : Json(nullptr);
    if (!count) throw InvalidValueError("close_contracts is not a whole number");
    // 0 closes the whole leg, like null.
    terms.close_contracts =
        count->is_int64() && count->get_int64() == 0 ? Json(nullptr) : std::move(*count);
    terms.close_fees = nonnegative_fees(member_if_set_or(leg, "close_fees", zero), "fees");
    terms.replacement_strike = decimal_value(required(leg, "replacement_strike"), "replacement_strike");
    // The false means that an entry cannot ask for a past expiry, whereas a single roll passes on
    // the request's own allow_past_expiry.
    terms.replacement_expiry = validate_expiry(required(leg, "replacement_expiry"), false, *env.clock);
    terms.replacement_premium =
        decimal_value(required(leg, "replacement_premium"), "replacement_premium");
    terms.replacement_contracts = positive_int(required(leg, "replacement_contracts"),
                                               "replacement_contracts", MAX_CONTRACTS_PER_LEG);
    terms.replacement_fees = nonnegative_fees(member_if_set_or(leg, "replacement_fees", zero), "fees");
    return terms;
  } catch (const InvalidValueError&) {
    // The original reason is dropped, and the user sees just which entry to correct. An
    // ArithmeticError from the amounts ends in the same message.
    throw FinancialValidationError("legs", roll_leg_incomplete_message(position));
  } catch (const ArithmeticError&) {
    throw FinancialValidationError("legs", roll_leg_incomplete_message(position));
  }
}

}  // namespace

std::string roll_leg_incomplete_message(std::size_t position) {
  return "Roll leg " + std::to_string(position) + " is incomplete.";
}

std::string multi_leg_uncovered_message(std::string_view account_id) {
  return "The multi-leg roll would leave uncovered calls in account " + std::string(account_id) +
         ".";
}

// ---------------------------------------------------------------- one leg

Json roll_option(std::string_view ticker, const RollRequest& request, const platform::Env& env) {
  // Read before anything else, so a malformed date is refused before the record is touched.
  // Without a date the day stays empty, and event_moment receives it like that.
  const std::optional<std::string> day = trade_day(&request.rolled_at, "rolled_at");
  StepTerms terms;
  terms.option_id = request.option_id;
  terms.close_price = price_value(request.close_price, "close_price", true);
  terms.replacement_strike = price_value(request.replacement_strike, "replacement_strike");
  terms.replacement_premium = price_value(request.replacement_premium, "replacement_credit");
  terms.replacement_contracts =
      positive_int(request.replacement_contracts, "replacement_contracts", MAX_CONTRACTS_PER_LEG);
  terms.replacement_expiry = validate_expiry(request.replacement_expiry, request.allow_past_expiry, *env.clock);
  terms.close_fees = nonnegative_fees(request.close_fees, "fees");
  terms.replacement_fees = nonnegative_fees(request.replacement_fees, "fees");
  // Passed on unchecked, because its upper limit is the leg's open count, which is known only once
  // the record is at hand.
  terms.close_contracts = request.close_contracts;
  // Settled before mutate is called. The evaluation and override reason it returns are what the
  // event stores further down.
  const PolicyCheck policy =
      check_policy(request.policy_evaluation, request.override_reason, ROLL_POLICY_BLOCKED_MESSAGE);

  return mutate(
      ticker, event_kind::roll_option,
      [&](Json& record) -> Json {
        const std::size_t index = select_option(record, terms.option_id);
        const auto type = OpenOptionLegView(open_leg_at(record, index)).type();
        // A leg without a type matches neither value, so it is refused here, before roll_step
        // changes anything.
        if (type != std::optional<std::string>("put") && type != std::optional<std::string>("call"))
          throw FinancialValidationError("option", std::string(ROLL_TYPE_MESSAGE));

        // No group is passed, so the replacement stays in the old leg's group if it has one. The
        // true turns on the cover check for calls.
        RollStep step =
            roll_step(record, index, terms, ROLL_SOURCE, std::nullopt, true, event_moment(day, env), env);
        // Positive means cash received. A credit of 250 with a fee of 1, against a debit of 100
        // with a fee of 1, gives 250 - 1 - 100 - 1 = 148.
        const Decimal net_cash = money(step.replacement_credit - terms.replacement_fees -
                                       step.closing_debit - terms.close_fees);
        // Has to be read before old_contract is moved into the details below, because the view
        // needs the leg's data in place.
        const auto old_expiry = OpenOptionLegView(step.old_contract).expiry();

        JsonObject details;
        details["old_contract"] = std::move(step.old_contract);
        details["new_contract"] = std::move(step.new_contract);
        details["closing_price"] = text(terms.close_price);
        details["closing_debit"] = text(step.closing_debit);
        details["closing_fees"] = text(terms.close_fees);
        details["old_leg_realized_option_pnl"] = text(step.settled.net);
        details["replacement_opening_credit"] = text(step.replacement_credit);
        details["replacement_opening_fees"] = text(terms.replacement_fees);
        details["net_cash_movement"] = text(net_cash);
        details["days_added"] = days_added(old_expiry, terms.replacement_expiry);
        details["policy"] = policy.evaluation;
        details["policy_override_reason"] = optional_text(policy.override_reason);
        return details;
      },
      request.mutation_id, day, env);
}

// ------------------------------------------------------------ several legs

Json roll_option_legs(std::string_view ticker, const Json& legs,
                      const MultiLegRollOptions& options, const platform::Env& env) {
  const std::optional<std::string> day = trade_day(&options.rolled_at, "rolled_at");
  // Something that is not a list and an empty list get the same refusal, so at least one step runs
  // in every accepted roll.
  if (!legs.is_array() || legs.as_array().empty())
    throw FinancialValidationError("legs", std::string(ROLL_NO_LEGS_MESSAGE));
  std::vector<StepTerms> prepared;
  std::size_t position = 0;
  // All entries are prepared before mutate is called, so a faulty third entry stops the roll
  // before the first leg is closed. The position is raised before use, which makes the messages
  // count from 1.
  for (const Json& entry : legs.as_array()) prepared.push_back(prepare_leg(entry, ++position, env));

  // Anything but a filled list is stored as null, so the event does not carry an empty list of
  // evaluations.
  Json policy = nullptr;
  if (options.policy_evaluations.is_array() && !options.policy_evaluations.as_array().empty())
    policy = options.policy_evaluations;
  std::optional<std::string> override_reason;
  if (options.override_reason) {
    // A reason of nothing but blanks counts as none given and is stored as null.
    std::string trimmed = trim(*options.override_reason);
    if (!trimmed.empty()) override_reason = std::move(trimmed);
  }

  return mutate(
      ticker, event_kind::roll_option_legs,
      [&](Json& record) -> Json {
        // One id is shared by all replacements of this roll and takes the place of any group the
        // old legs had.
        const std::string group = new_uuid();
        JsonArray entries;
        for (const StepTerms& terms : prepared) {
          // Looked up again for each entry, because the step before has closed contracts and added
          // a leg, so an index found earlier may no longer point at the same leg.
          const std::size_t index = select_option(record, terms.option_id);
          // Cover is not tested per step, hence the false. One step may need more shares for a
          // moment than a later step sets free, and the loop below judges the end result.
          RollStep step =
              roll_step(record, index, terms, MULTI_LEG_ROLL_SOURCE, group, false, event_moment(day, env), env);
          JsonObject entry;
          entry["closed_option_id"] = step.settled.option_id;
          entry["closed_contracts"] = step.closed_contracts;
          entry["realized_option_pnl"] = text(step.settled.net);
          entry["replacement"] = std::move(step.new_contract);
          entries.emplace_back(std::move(entry));
        }

        // Every account's calls, rolled or not, must stay covered.
        for (const Json& value : WheelRecordView(record).accounts()) {
          const std::string account = WheelAccountView(value).id();
          // An account with 100 shares whose calls need 200 stops the roll, while equal numbers
          // pass. The throw leaves the callback before any details are returned.
          if (covered_shares(record, account) > account_shares(record, account))
            throw FinancialValidationError("legs", multi_leg_uncovered_message(account));
        }

        JsonObject details;
        // The group id is stored once for the whole roll, next to one entry per closed leg in the
        // order the legs were given.
        details["leg_group_id"] = group;
        details["legs"] = std::move(entries);
        details["atomic"] = true;
        details["policy"] = policy;
        details["policy_override_reason"] = optional_text(override_reason);
        return details;
      },
      options.mutation_id, day, env);
}

}  // namespace marrowkit::wheel
