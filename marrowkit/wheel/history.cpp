/*
 * Turns imported rows of share and option trades into changes on a wheel record held as JSON. Each
 * row is first read into checked terms, then opens a share lot, opens an option leg, or closes a
 * leg found through its option reference. The outcome is gathered in a details object and stored
 * with an event that also carries the row's provenance. That stored provenance is what a later
 * replay searches to decide that a row was already applied, so the writing and searching sides
 * must agree on its keys. Rows are applied in the order given, so a leg has to be opened before a
 * row can close it.
 */
#include "marrowkit/wheel/history.h"

#include <chrono>
#include <optional>
#include <utility>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::wheel {

namespace {

std::string text(const Decimal& value) { return decimal_text(value); }

// The account a row names, as the record keeps it.
std::string row_account(std::string_view account_id) {
  // Applying a row and searching for a recorded one both go through this, so a blank id and the
  // default account count as the same account.
  std::string id = trim(account_id);
  return id.empty() ? std::string(DEFAULT_ACCOUNT_ID) : id;
}

// With allow_zero false the lower bound 0 is itself refused: a strike must be above 0, while price
// and fees may be 0.
Decimal row_decimal(std::string_view value, std::string_view field, bool allow_zero,
                    const Decimal& maximum) {
  // Rows come in already checked; read them exactly (no rounding to the
  // ledger's 4 places here: the stored texts round, the cash amounts go to cents).
  const DecimalBounds bounds{0, maximum, allow_zero, Decimal(mpz_class(1), -12)};
  return decimal_value(Json(JsonString(value)), field, bounds);
}

// The terms of the row, checked as they are read.
struct RowTerms {
  std::string account;
  std::string day;
  // Derived from day alone, so rows of the same day share one moment and their order comes from
  // the order of the calls.
  std::string moment;
  std::int64_t quantity = 0;
  std::int64_t multiplier = 0;
  Decimal price;
  Decimal fees;
  // Copied into the lot or leg the row opens as well as into the event.
  Json provenance;
};

// Checks what can be judged from the row alone, before the record is touched. Checks that need the
// record, such as share cover or an open reference, come later.
RowTerms read_row(const ImportedHistoryEvent& event, std::string_view import_id) {
  RowTerms terms;
  terms.account = row_account(event.account_id);
  const std::optional<Date> date = parse_iso_date(event.event_date);
  // The length test holds the text to the full ten characters, as in 2024-03-05, so a longer text
  // that begins with a date is refused.
  if (!date || event.event_date.size() != 10)
    throw FinancialValidationError("event_date", std::string(DATE_FORMAT_MESSAGE));
  terms.day = iso_date(*date);
  terms.moment = history_moment(terms.day);
  terms.quantity = positive_int(Json(event.quantity), "quantity");
  // Checked for share purchases too, although their cost does not use it.
  terms.multiplier = positive_int(Json(event.effective_multiplier()), "multiplier");
  terms.price = row_decimal(event.price, "price", true, MAX_PRICE);
  terms.fees = row_decimal(event.fees, "fees", true, MAX_FEES);
  JsonObject provenance;
  provenance["source"] = HISTORY_IMPORT_SOURCE;
  provenance["import_id"] = import_id;
  // history_row_recorded looks for this key; without it a second replay would apply the row again.
  provenance["event_id"] = event.event_id;
  provenance["source_name"] = event.source_name;
  provenance["row_number"] = event.row_number;
  terms.provenance = std::move(provenance);
  return terms;
}

// Trimming only decides whether the term is blank; the text comes back as written. The reference
// points into the event, so it must not outlive it.
const std::string& required_term(const std::optional<std::string>& value, std::string_view field) {
  if (!value || trim(*value).empty())
    throw FinancialValidationError(std::string(field), std::string(HISTORY_OPTION_TERMS_MESSAGE));
  return *value;
}

// The open leg carrying `option_ref` in `account`, by position.
std::optional<std::size_t> leg_of_reference(const Json& record, std::string_view option_ref,
                                            std::optional<std::string_view> account) {
  // The result is a position in the open legs and holds only until that list changes. Without an
  // account, legs of all accounts are searched.
  const JsonArray& legs = WheelRecordView(record).open_options();
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const OpenOptionLegView leg(legs[i]);
    // A leg that has no reference compares unequal to any text, so it is passed over.
    if (leg.source_reference() != std::optional<std::string>(std::string(option_ref))) continue;
    if (account && leg.account_id() != *account) continue;
    return i;
  }
  return std::nullopt;
}

void open_imported_leg(Json& record, const ImportedHistoryEvent& event, const RowTerms& terms,
                       std::string_view type, JsonObject& details, const platform::Env& env) {
  const std::string& option_ref = required_term(event.option_ref, "option_ref");
  const Decimal strike =
      row_decimal(required_term(event.strike, "strike"), "strike", false, MAX_PRICE);
  const std::string expiry = validate_expiry(Json(JsonString(required_term(event.expiry, "expiry"))), true, *env.clock);

  // A reference must be free across all accounts, not just this one, which is stricter than the
  // lookup used for closing.
  if (leg_of_reference(record, option_ref, std::nullopt))
    throw FinancialValidationError("option_ref", option_reference_open_message(option_ref));
  // Calls need shares beyond those already covering other calls. With 300 shares and 200 covered,
  // one contract of 100 needs 300 and passes; two need 400 and are refused. Puts skip this test.
  if (type == "call" && account_shares(record, terms.account) <
                            covered_shares(record, terms.account) + terms.quantity * terms.multiplier)
    throw FinancialValidationError("quantity", std::string(IMPORTED_CALLS_UNCOVERED_MESSAGE));

  // The credit stays gross; fees travel separately in opening_fees.
  const Decimal credit = option_amount(terms.price, terms.quantity, terms.multiplier);
  NewLeg leg;
  leg.account_id = terms.account;
  // An empty group id is treated like a missing one.
  if (event.leg_group_id && !event.leg_group_id->empty()) leg.leg_group_id = *event.leg_group_id;
  leg.type = std::string(type);
  leg.strike = strike;
  leg.premium = terms.price;
  leg.contracts = terms.quantity;
  leg.multiplier = terms.multiplier;
  leg.expiry = expiry;
  leg.opening_credit = credit;
  leg.opening_fees = terms.fees;
  leg.opened_at = Json(JsonString(terms.day));
  leg.provenance = terms.provenance;
  leg.source_reference = option_ref;
  const std::string option_id(
      open_option_leg(record, leg, terms.moment, env).at("id").as_string());

  details["option_id"] = option_id;
  details["option_ref"] = option_ref;
  details["type"] = type;
  details["contracts"] = terms.quantity;
  details["premium"] = text(terms.price);
  details["strike"] = text(strike);
  details["expiry"] = expiry;
  details["multiplier"] = terms.multiplier;
  details["gross_credit"] = text(credit);
}

// Finds the open leg and checks the quantity once for all closing types, then branches. Closing
// part of a leg is allowed: for a leg of 3 contracts, a row of 2 passes and a row of 4 is refused.
void close_imported_leg(Json& record, const ImportedHistoryEvent& event, const RowTerms& terms,
                        JsonObject& details, const platform::Env& env) {
  const std::string option_ref = event.option_ref.value_or("");
  const std::optional<std::size_t> found = leg_of_reference(record, option_ref, terms.account);
  if (!found)
    throw FinancialValidationError("option_ref",
                                   option_reference_not_open_message(option_ref, terms.account));
  const std::size_t index = *found;
  // The leg is copied because the calls below change the record, while the view is still read
  // afterwards, for example for the strike of a called-away leg.
  const Json leg_copy(open_leg_at(record, index));
  const OpenOptionLegView leg(leg_copy);
  if (terms.quantity > leg.contracts())
    throw FinancialValidationError("quantity", std::string(EVENT_QUANTITY_EXCEEDS_MESSAGE));
  const std::string option_id = leg.id();
  const Json contracts(terms.quantity);
  const std::string& type = event.event_type;

  if (type == "buy_to_close") {
    const Decimal debit = option_amount(terms.price, terms.quantity, terms.multiplier);
    const SettledPart settled =
        settle_option(record, option_id, contracts, debit, terms.fees, terms.moment, env);
    details["option_id"] = option_id;
    details["option_ref"] = option_ref;
    details["closing_debit"] = text(debit);
    details["realized_option_pnl"] = text(settled.net);
    details["contracts"] = terms.quantity;
  } else if (type == "expired") {
    const std::optional<std::string> expiry = leg.expiry();
    const std::optional<Date> expiry_day = expiry ? parse_iso_date(*expiry) : std::nullopt;
    if (!expiry_day) throw FinancialValidationError("expiry", std::string(INVALID_EXPIRY_MESSAGE));
    // Comparing calendar days lets a row dated on the expiry day pass and refuses the day before.
    // The row's day can be dereferenced unchecked because read_row produced it from a parsed date.
    if (std::chrono::sys_days(*parse_iso_date(terms.day)) < std::chrono::sys_days(*expiry_day))
      throw FinancialValidationError("event_date", expires_later_message(*expiry));
    // Expiry closes at a debit of 0 whatever price the row carries; its fees are still passed on.
    const SettledPart settled =
        settle_option(record, option_id, contracts, Decimal(0), terms.fees, terms.moment, env);
    details["option_id"] = option_id;
    details["option_ref"] = option_ref;
    details["realized_option_pnl"] = text(settled.net);
    details["contracts"] = terms.quantity;
  } else if (type == "assigned") {
    if (leg.type() != std::optional<std::string>("put"))
      throw FinancialValidationError("event_type", std::string(ONLY_PUT_ASSIGNED_MESSAGE));
    // The index is still valid here, since nothing has changed the record since the lookup.
    const AssignmentResult result =
        apply_put_assignment(record, index, contracts, terms.fees, Json(JsonString(terms.day)),
                             terms.provenance, terms.moment, terms.multiplier, true, env);
    details["option_id"] = option_id;
    details["option_ref"] = option_ref;
    details["lot_id"] = result.lot_id;
    details["shares"] = result.shares;
    details["raw_share_cost"] = text(result.cost);
    details["realized_option_pnl"] = text(result.settled.net);
  } else if (type == "called_away") {
    if (leg.type() != std::optional<std::string>("call"))
      throw FinancialValidationError("event_type", std::string(ONLY_CALL_CALLED_AWAY_MESSAGE));
    // The share count is contracts times multiplier, so 2 contracts of 100 deliver 200 shares.
    const CallAwayResult result =
        apply_call_away(record, index, contracts, terms.fees, std::nullopt, terms.moment,
                        terms.moment, terms.quantity * terms.multiplier, env);
    details["option_id"] = option_id;
    details["option_ref"] = option_ref;
    details["shares"] = result.shares;
    // The sale price is the leg's strike, not the row's price.
    details["sale_price"] = text(leg.strike());
    details["raw_cost_removed"] = text(result.consumed.cost_removed);
    details["lot_allocations"] = result.consumed.allocations;
    details["realized_option_pnl"] = text(result.settled.net);
    details["realized_stock_pnl"] = text(result.stock_pnl);
    // The key is written even when no cycle was completed, with null as its value.
    details["completed_cycle_id"] =
        result.completed_cycle_id ? Json(JsonString(*result.completed_cycle_id)) : Json(nullptr);
  } else {
    // Reached only when the reference matched an open leg and the quantity fits; otherwise an
    // unknown type fails on one of those checks first.
    throw FinancialValidationError("event_type", unsupported_history_event_message(type));
  }
}

}  // namespace

std::string option_reference_open_message(std::string_view option_ref) {
  return "Option reference " + std::string(option_ref) + " is already open.";
}

std::string option_reference_not_open_message(std::string_view option_ref,
                                              std::string_view account_id) {
  return "Option reference " + std::string(option_ref) + " is not open in account " +
         std::string(account_id) + ".";
}

std::string expires_later_message(std::string_view expiry) {
  return "This option expires on " + std::string(expiry) + "; it can't be marked expired before then.";
}

std::string unsupported_history_event_message(std::string_view event_type) {
  return "Unsupported history event: " + std::string(event_type) + ".";
}

void apply_imported_history_event(Json& record, const ImportedHistoryEvent& event,
                                  std::string_view import_id, const platform::Env& env) {
  // Taken before ensure_account, so the event's starting state predates any change this row makes,
  // including to the account.
  Json before = core_snapshot(record);
  const RowTerms terms = read_row(event, import_id);

  std::optional<std::string_view> name;
  // A blank name or broker is passed as absent rather than as empty text.
  if (event.account_name && !trim(*event.account_name).empty()) name = *event.account_name;
  std::optional<std::string_view> broker;
  if (!trim(event.broker).empty()) broker = event.broker;
  ensure_account(record, terms.account, name, broker);

  JsonObject details;
  // This key and provenance are read back by history_row_recorded, so renaming either breaks the
  // detection of repeated rows.
  details["account_id"] = terms.account;
  details["quantity"] = terms.quantity;
  details["price"] = text(terms.price);
  details["fees"] = text(terms.fees);
  details["provenance"] = terms.provenance;

  const std::string& type = event.event_type;
  if (type == "buy_shares") {
    // Fees are part of the cost, and rounding happens once on the total: 100 shares at 12.34 with
    // fees of 1.00 cost 1235.00. The fees field repeats an amount already included.
    const Decimal cost = money(terms.price * Decimal(static_cast<long long>(terms.quantity)) +
                               terms.fees);
    NewLot lot;
    lot.account_id = terms.account;
    lot.quantity = terms.quantity;
    lot.cost_total = cost;
    lot.fees = terms.fees;
    lot.acquired_at = Json(JsonString(terms.day));
    lot.provenance = terms.provenance;
    details["lot_id"] = add_share_lot(record, lot, terms.moment, env);
    details["cost_total"] = text(cost);
  } else if (type == "sell_put") {
    open_imported_leg(record, event, terms, "put", details, env);
  } else if (type == "sell_call") {
    open_imported_leg(record, event, terms, "call", details, env);
  } else {
    // Every other type lands here, including unknown ones, which are refused inside.
    close_imported_leg(record, event, terms, details, env);
  }

  // Runs before make_event so that the event is made from a record already in sync.
  sync_compatibility(record);
  const std::string kind = "import_" + type;
  make_event(record, kind, std::move(before), Json(std::move(details)),
             std::string(import_id) + ":" + event.event_id, true, terms.day, env);
}

// The import id is not compared, so the same event id in the same account counts as recorded even
// when it came from another import. Events without details or provenance are passed over.
bool history_row_recorded(const Json& record, std::string_view account_id,
                          std::string_view event_id) {
  const std::string account = row_account(account_id);
  for (const Json& value : WheelRecordView(record).events()) {
    if (!value.is_object()) continue;
    const Json* details = value.as_object().if_contains("details");
    if (!details || !details->is_object()) continue;
    auto detail_account = find_string(details->as_object(), "account_id");
    if (!detail_account || *detail_account != account) continue;
    const Json* provenance = details->as_object().if_contains("provenance");
    if (!provenance || !provenance->is_object()) continue;
    auto recorded = find_string(provenance->as_object(), "event_id");
    if (recorded && *recorded == event_id) return true;
  }
  return false;
}

// Rows are not sorted here; a call sold before the purchase that covers it is refused.
HistoryReplayCounts replay_imported_history(Json& record,
                                            const std::vector<ImportedHistoryEvent>& rows,
                                            std::string_view import_id, const platform::Env& env) {
  HistoryReplayCounts counts;
  for (const ImportedHistoryEvent& row : rows) {
    // Checked against the live record, so repeats within one batch are caught too: rows A, B, A
    // with the same account give 2 applied and 1 skipped.
    if (history_row_recorded(record, row.account_id, row.event_id)) {
      ++counts.skipped;
      continue;
    }
    // An exception ends the replay with the earlier rows still in the record; running again on
    // that record skips them.
    apply_imported_history_event(record, row, import_id, env);
    ++counts.applied;
  }
  return counts;
}

}  // namespace marrowkit::wheel
