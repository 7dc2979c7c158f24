/*
 * Repairs figures already stored in a position's wheel record: a share lot, an open option leg,
 * event dates, and how option P&L is spread over accounts. Each correction normalizes the ticker,
 * parses whatever other input it takes, and then hands mutate a callback that works on the record
 * itself. Checks that depend on stored data sit inside that callback, so they judge the same
 * record that is about to be edited. The callback changes the record in place, brings the derived
 * totals back into line where its edit affects them, and returns a details object that names the
 * correction and says what changed.
 */
#include "marrowkit/wheel/corrections.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/offers.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// A stored lot without shares (this ledger drops such lots; a hand-edited
// file may hold one): its per-share basis cannot be worked out.
constexpr std::string_view EMPTY_LOT_MESSAGE = "A share lot of this position holds no shares.";
// A stored leg whose multiplier is not above zero (a hand-edited file): the
// contracts its account can cover cannot be worked out.
constexpr std::string_view BAD_MULTIPLIER_MESSAGE =
    "An open option of this position has a multiplier that is not above zero.";

// The trimmed reason, refused on `reason` when shorter than 3 characters.
std::string checked_reason(std::string_view reason, std::string_view message) {
  std::string trimmed = trim(reason);
  // Length is counted in code points after trimming, not in bytes, so an accented letter counts
  // once and padding does not help: "  ab " has two and is refused.
  if (code_points(trimmed) < 3) throw FinancialValidationError("reason", std::string(message));
  return trimmed;
}

std::string text(const Decimal& value) { return decimal_text(value); }

// std::int64_t is a different built-in type on different platforms; the cast settles on one
// integer type for the Decimal constructor.
Decimal whole(std::int64_t value) { return Decimal(static_cast<long long>(value)); }

// Returns a reference into the record, so edits through it land there. The key must already exist:
// at() throws when it is missing instead of adding an empty cycle.
Json& active_cycle(Json& record) { return record.as_object().at("current_cycle"); }

}  // namespace

std::string not_an_account_message(std::string_view account_id) {
  return std::string(account_id) + " is not an account of this position.";
}

std::string account_split_total_message(std::string_view total) {
  return "The accounts must add up to this cycle's option P&L, " + std::string(total) + ".";
}

std::string open_calls_need_shares_message(std::int64_t needed) {
  return "The open calls require at least " + std::to_string(needed) + " shares in this account.";
}

std::string cover_at_most_contracts_message(std::int64_t contracts) {
  return "This account can cover at most " + std::to_string(contracts) + " contracts on this leg.";
}

// ------------------------------------------------------------- edit_shares

Json edit_shares(std::string_view ticker, const Json& shares, const Json& basis,
                 std::string_view reason, const std::optional<std::string>& lot_id,
                 const std::optional<std::string>& mutation_id,
                 const platform::Env& env) {
  // Replaces the share count and per-share basis of one lot, then carries the difference into the
  // cycle's capital basis. The arguments are checked before mutate is called, so bad input never
  // reaches the record.
  const std::int64_t new_quantity = positive_int(shares, "shares", MAX_SHARES_PER_PURCHASE);
  const Decimal new_basis = decimal_value(basis, "basis");
  const std::string why = checked_reason(reason, CORRECTION_REASON_MESSAGE);
  const std::string normalized = normalize_ticker(ticker);

  return mutate(
      normalized, event_kind::correct_share_lot,
      [&](Json& record) -> Json {
        JsonArray& lots = WheelRecord(record).share_lots();
        if (lots.empty()) throw FinancialValidationError("shares", std::string(NO_SHARE_LOT_MESSAGE));
        std::optional<ShareLot> chosen;
        // An empty id counts as no id. Without one, the lot is picked only when it is the sole
        // lot; with two or more the choice would be a guess, so chosen stays empty and the caller
        // is asked to name a lot.
        if (lot_id && !lot_id->empty())
          chosen = WheelRecord(record).lot(*lot_id);
        else if (lots.size() == 1)
          chosen.emplace(lots.front());
        if (!chosen) throw FinancialValidationError("lot_id", std::string(CHOOSE_SHARE_LOT_MESSAGE));

        ShareLot& lot = *chosen;
        const std::string chosen_id = lot.id();
        const std::string account = lot.account_id();
        const std::int64_t old_quantity = lot.quantity();
        // The old per-share basis below divides by this quantity, so zero has to be stopped here.
        if (old_quantity <= 0)
          throw MalformedWheelRecord("quantity", std::string(EMPTY_LOT_MESSAGE));

        // The account's open calls must stay covered.
        const std::int64_t needed = covered_shares(record, account);
        // Only this lot changes, so the account's other shares are counted as they stand. With 200
        // shares needed and 100 in other lots, a new quantity of 50 gives 150 and is refused,
        // while 100 is accepted.
        const std::int64_t other_shares = account_shares(record, account) - old_quantity;
        if (needed > 0 && new_quantity + other_shares < needed)
          throw FinancialValidationError("shares", open_calls_need_shares_message(needed));

        const Decimal old_basis = lot.cost_total() / whole(old_quantity);
        const std::int64_t original = lot.original_quantity();
        // Equals the new basis times the new original quantity, less the old basis times the old
        // one. For a lot of 100 original shares with 40 left at 50, corrected to 50 shares at 52:
        // 2 * 100 + 10 * 52 = 720, which is 110 * 52 - 100 * 50. It is rounded once here, so the
        // cycle and the details carry the same figure.
        const Decimal capital_change =
            money((new_basis - old_basis) * whole(original) +
                  whole(new_quantity - old_quantity) * new_basis);

        lot.set_int("quantity", new_quantity);
        // The original count moves by the same difference as the current one, so the number of
        // shares that already left the lot stays as it was: 100 original with 40 left becomes 110
        // with 50 left, still 60 gone.
        lot.set_int("original_quantity", original + (new_quantity - old_quantity));
        // The stored cost covers only the shares still in the lot, and dividing it by the quantity
        // gives the basis back.
        lot.set_decimal("cost_total", new_basis * whole(new_quantity));
        if (auto cycle = WheelRecord(record).current_cycle())
          cycle->add_decimal("capital_basis", capital_change);
        sync_compatibility(record);

        JsonObject before;
        before["lot_id"] = chosen_id;
        before["shares"] = old_quantity;
        before["basis"] = text(old_basis);
        JsonObject after;
        after["shares"] = new_quantity;
        after["basis"] = text(new_basis);
        JsonObject details;
        details["correction"] = "share_lot";
        details["reason"] = why;
        details["before"] = std::move(before);
        details["after"] = std::move(after);
        details["capital_basis_change"] = text(capital_change);
        return details;
      },
      mutation_id, std::nullopt, env);
}

// -------------------------------------------------------- edit_open_option

Json edit_open_option(std::string_view ticker, const OpenOptionCorrection& correction,
                      const std::optional<std::string>& mutation_id,
                      const platform::Env& env) {
  // Rewrites the terms of one open leg and moves the running premium and fee totals by the
  // difference between its old and new figures.
  const Decimal strike = decimal_value(correction.strike, "strike");
  const Decimal premium = decimal_value(correction.premium, "premium");
  const std::int64_t contracts =
      positive_int(correction.contracts, "contracts", MAX_CONTRACTS_PER_LEG);
  // The expiry is judged against the clock in env; allow_past_expiry is passed along for a leg
  // whose date has gone by.
  const std::string expiry = validate_expiry(correction.expiry, correction.allow_past_expiry, *env.clock);
  const Decimal fees = nonnegative_fees(correction.fees, "fees");
  const std::string why = checked_reason(correction.reason, CORRECTION_REASON_MESSAGE);
  const std::string normalized = normalize_ticker(ticker);
  const std::optional<std::string> option_id = correction.option_id;

  return mutate(
      normalized, event_kind::correct_open_option,
      [&](Json& record) -> Json {
        if (WheelRecordView(record).open_options().empty())
          throw FinancialValidationError("option", std::string(SETTLED_OPTION_MESSAGE));
        const std::size_t index = select_option(record, option_id);
        // A full copy taken before any edit. The old credit and fees are read from it below, and
        // it becomes the "before" entry of the details.
        const Json leg_before(open_leg_at(record, index));
        const OpenOptionLegView old_leg(leg_before);
        (void)old_leg.id();  // a leg without its id is a malformed record
        const std::int64_t multiplier = old_leg.multiplier();
        // The cover below divides by it: a malformed record, not a crash.
        if (multiplier <= 0)
          throw MalformedWheelRecord("multiplier", std::string(BAD_MULTIPLIER_MESSAGE));

        // Only calls are limited by the shares in the account; other legs skip this check.
        if (old_leg.type() == std::optional<std::string>("call")) {
          const std::string account = old_leg.account_id();
          // The shares this leg covers now are free for its new contracts.
          const std::int64_t free =
              uncovered_shares(record, account) + old_leg.contracts() * multiplier;
          // With 100 uncovered shares and one old contract at a multiplier of 100, free is 200, so
          // two contracts pass and three are refused. Free may be negative when the account is
          // already short of cover; the message then reports 0 instead of a negative count.
          if (contracts * multiplier > free)
            throw FinancialValidationError(
                "contracts", cover_at_most_contracts_message(std::max<std::int64_t>(free, 0) /
                                                             multiplier));
        }

        // Premium is per share: 1.25 on 2 contracts with a multiplier of 100 gives a credit of
        // 250.
        const Decimal new_credit = money(premium * whole(contracts) * whole(multiplier));
        WheelRecord view(record);
        // The totals also hold amounts from other legs, so only the difference is added: a credit
        // going from 150 to 200 adds 50. This relies on the old values in leg_before, not on the
        // leg being edited.
        view.add_decimal("gross_premium_collected", new_credit - old_leg.opening_credit());
        view.add_decimal("fees_paid", fees - old_leg.opening_fees());
        ensure_cycle(record, std::nullopt, env).add_decimal("fees_paid", fees - old_leg.opening_fees());

        // The leg is looked up again by its index, now that the totals and the cycle have been
        // touched, and is written only after both differences were taken.
        OpenOptionLeg leg(open_leg_at(record, index));
        leg.set_decimal("strike", strike);
        leg.set_decimal("premium", premium);
        leg.set_int("contracts", contracts);
        leg.set("expiry", Json(JsonString(expiry)));
        leg.set_decimal("opening_credit", new_credit);
        leg.set_decimal("opening_fees", fees);
        // Copied once all fields are set, so the details show the finished leg.
        const Json leg_after(leg.json());
        sync_compatibility(record);

        JsonObject details;
        details["correction"] = "open_option";
        details["reason"] = why;
        details["before"] = leg_before;
        details["after"] = leg_after;
        return details;
      },
      mutation_id, std::nullopt, env);
}

// ----------------------------------------------------- correct_event_dates

Json correct_event_dates(std::string_view ticker, const std::optional<std::string>& mutation_id,
                         const platform::Env& env) {
  // Takes no dates from the caller: the events to change and their new dates both come from
  // misdated_events.
  const std::string normalized = normalize_ticker(ticker);
  return mutate(
      normalized, event_kind::correct_event_dates,
      [&](Json& record) -> Json {
        const std::vector<MisdatedEvent> misdated = misdated_events(record);
        if (misdated.empty())
          throw FinancialValidationError("event_dates", std::string(EVENT_DATES_NOTHING_MESSAGE));
        // The backup comes after the check for work to do and before the first edit, so a record
        // with nothing to correct gets no backup and the copied file still has the old dates.
        backup_file(record_path(normalized, env), EVENT_DATES_BACKUP_LABEL, env);

        JsonArray& events = WheelRecord(record).events();
        JsonArray changed;
        for (const MisdatedEvent& entry : misdated) {
          // Events are matched by id and the search stops at the first match. Entries that are not
          // objects or have no id are passed over.
          for (Json& value : events) {
            if (!value.is_object()) continue;
            auto id = find_string(value.as_object(), "id");
            if (!id || *id != entry.event_id) continue;
            WheelEvent event(value);
            // The replaced date is kept as recorded_on, while date and effective_date both take
            // the corrected one, so the two agree afterwards.
            event.set("recorded_on", Json(JsonString(entry.from)));
            event.set("date", Json(JsonString(entry.to)));
            event.set("effective_date", Json(JsonString(entry.to)));
            break;
          }
          changed.emplace_back(entry.to_json());
        }
        JsonObject details;
        details["correction"] = "event_dates";
        details["changed"] = std::move(changed);
        return details;
      },
      mutation_id, std::nullopt, env);
}

// ---------------------------------------------- correct_premium_allocation

Json correct_premium_allocation(std::string_view ticker,
                                const std::optional<std::string>& mutation_id,
                                const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  return mutate(
      normalized, event_kind::correct_premium_allocation,
      [&](Json& record) -> Json {
        // The correction is worked out from the record inside the mutation, so its amounts fit the
        // state being edited. An empty result means there is nothing to move.
        std::optional<Json> offer = premium_allocation_correction(record);
        if (!offer)
          throw FinancialValidationError("correction",
                                         std::string(PREMIUM_ALLOCATION_NOTHING_MESSAGE));
        const JsonObject& terms = offer->as_object();
        Json& cycle = active_cycle(record);
        // The terms come in two shapes. With "accounts", each amount moves from the unallocated
        // part to the adjustment part of the same account; the equal and opposite additions leave
        // that account's sum unchanged.
        if (const JsonObject* accounts = optional_object_field(terms, "accounts")) {
          for (const auto& entry : *accounts) {
            const Decimal amount = read_decimal(entry.value(), "accounts");
            add_account(cycle, entry.key(), UNALLOCATED, -amount);
            add_account(cycle, entry.key(), ADJUSTMENT, amount);
          }
        } else {
          // Without "accounts", the terms name one account and its final adjustment. That value is
          // set outright and the unallocated part becomes zero, so the cycle totals have to be
          // synced from the accounts afterwards.
          const std::string account = text_field(terms, "account");
          const Decimal after = decimal_field(terms, "basis_adjustment_remaining_after");
          Json& map = as_object(cycle, "cycle")["by_account"];
          // A missing or non-object by_account, and likewise a missing entry for the account, is
          // replaced by an empty object so that the writes below have somewhere to go.
          if (!map.is_object()) map = JsonObject();
          Json& entry = map.as_object()[account];
          if (!entry.is_object()) entry = JsonObject();
          entry.as_object()[ADJUSTMENT] = text(after);
          entry.as_object()[UNALLOCATED] = "0";
          sync_account_totals(cycle);
        }
        JsonObject details;
        details["correction"] = "premium_allocation";
        details["reason"] = PREMIUM_ALLOCATION_REASON;
        // The terms are copied into the details as they are, so the entry shows the figures that
        // were applied.
        for (const auto& entry : terms) details[entry.key()] = entry.value();
        return details;
      },
      mutation_id, std::nullopt, env);
}

// --------------------------------------------------- correct_account_split

Json correct_account_split(std::string_view ticker, const Json& premium, std::string_view reason,
                           const std::optional<std::string>& mutation_id,
                           const platform::Env& env) {
  // Replaces the per-account split of the cycle's option P&L with the caller's amounts. The split
  // may move money between accounts but may not change the total.
  const std::string why = checked_reason(reason, ACCOUNT_SPLIT_REASON_MESSAGE);
  // At least one account is required; the callback later puts the sub-cent remainder on the first
  // one.
  if (!premium.is_object() || premium.as_object().empty())
    throw FinancialValidationError("premium", std::string(ACCOUNT_SPLIT_PREMIUM_MESSAGE));
  // The range runs below zero as well as above, since an account's share of the P&L can be a loss.
  const DecimalBounds bounds{Decimal(-SPLIT_LIMIT), Decimal(SPLIT_LIMIT), true, MONEY_QUANTUM};
  AccountAmounts amounts;
  for (const auto& entry : premium.as_object())
    amounts.emplace_back(std::string(entry.key()), decimal_value(entry.value(), "premium", bounds));
  const std::string normalized = normalize_ticker(ticker);

  return mutate(
      normalized, event_kind::correct_account_split,
      [&](Json& record) -> Json {
        // Must come before active_cycle, which needs the cycle to exist.
        if (!WheelRecordView(record).current_cycle())
          throw FinancialValidationError("premium", std::string(ACCOUNT_SPLIT_NO_CYCLE_MESSAGE));
        ensure_account_ledgers(record);
        const std::vector<std::string> accounts = cycle_accounts(record);
        auto known = [&](const std::string& id) {
          return std::find(accounts.begin(), accounts.end(), id) != accounts.end();
        };
        // A single unknown account refuses the whole split; otherwise its amount would count
        // towards the total but be written nowhere.
        for (const auto& [account, amount] : amounts)
          if (!known(account))
            throw FinancialValidationError("premium", not_an_account_message(account));

        Json& cycle = active_cycle(record);
        const WheelCycleView figures(cycle);
        // Both parts are added because the split decides anew which part each account's amount
        // belongs to.
        const Decimal total = figures.basis_adjustment_remaining() + figures.unallocated_option_pnl();
        Decimal given;
        for (const auto& [account, amount] : amounts) given += amount;
        const Decimal total_in_cents = money(total);
        // The comparison is made in cents: a stored total of 10.004 is matched by amounts adding
        // up to 10.00.
        if (given != total_in_cents)
          throw FinancialValidationError("premium",
                                         account_split_total_message(money_text(total_in_cents)));
        // Amounts come in cents; whatever the total holds below the cent stays
        // with the first account given, so the total does not move.
        AccountAmounts parts = amounts;
        // In that example the first account gets 0.004 more. When the total has nothing below the
        // cent, this adds zero.
        parts.front().second += total - given;

        const JsonObject* old_by_account = figures.by_account();
        // Copied before by_account is overwritten below, since old_by_account points into the
        // cycle.
        Json before = old_by_account ? Json(*old_by_account) : Json(JsonObject());
        JsonObject by_account;
        // Runs over the cycle's accounts, not the given ones, so an account the caller left out is
        // written with zero instead of keeping its old amount.
        for (const std::string& account : accounts) {
          Decimal amount;
          for (const auto& [id, value] : parts)
            if (id == account) amount = value;
          JsonObject entry;
          // An account that holds shares carries its amount as a basis adjustment; one without
          // shares has no basis to adjust, so its amount stays unallocated. Given 70 for an
          // account with shares and 30 for one without, the first gets 70 and 0, the second 0 and
          // 30.
          const bool holds_shares = account_shares(record, account) > 0;
          entry[ADJUSTMENT] = holds_shares ? text(amount) : "0";
          entry[UNALLOCATED] = holds_shares ? "0" : text(amount);
          by_account[account] = std::move(entry);
        }
        // A copy for the details, made before by_account is moved into the cycle.
        Json after(by_account);
        cycle.as_object()["by_account"] = std::move(by_account);
        // The cycle's own totals are brought in line with the new entries before the ledger is
        // stamped.
        sync_account_totals(cycle);
        stamp_ledger(cycle);

        // The split is settled: its review reason goes.
        JsonObject& object = record.as_object();
        if (JsonObject* review = optional_object_field(object, "review")) {
          JsonArray remaining;
          // Other reasons for a review are kept in their order; only the one this split settles is
          // dropped.
          for (const Json& value : array_field(*review, "reasons"))
            if (!(value.is_string() && value.as_string() == SPLIT_BY_SHARES_REASON))
              remaining.push_back(value);
          // A review stays required only if it was required before and some reason remains. This
          // is worked out before remaining is moved away on the next line.
          const bool required = bool_field(*review, "required") && !remaining.empty();
          (*review)["reasons"] = std::move(remaining);
          (*review)["required"] = required;
        }

        JsonObject details;
        details["correction"] = "account_split";
        details["reason"] = why;
        details["before"] = std::move(before);
        details["after"] = std::move(after);
        return details;
      },
      mutation_id, std::nullopt, env);
}

}  // namespace marrowkit::wheel
