#pragma once
// The wheel lifecycle: recording bought shares, opening short puts and covered
// short calls, and ending all or part of an open leg by buying it back, by
// letting it expire worthless, by a put assignment that delivers shares or by
// a call assignment that takes shares away.
//
// Owns: the operations own, sell_put, sell_call, buy_to_close, expired,
// assigned and called_away (event kinds own_shares, sell_put, sell_call,
// buy_to_close, expired_otm, put_assigned, called_away), their details, and
// the record-level steps they share, which rolls, corrections and the replay
// of imported history share.
//
// Writes: the ticker's record file `wheel_<TICKER>.json`, only through the
// mutation gate (gate.h). Locks: the public operations take, through
// the gate, the records-directory lock and then the record's file lock; the
// record-level steps below take no lock and write nothing — they change a
// record the caller already holds under those locks.
//
// How each public operation runs: every argument is validated first, before
// any lock (a repeated request with bad arguments is refused again rather
// than answered with the status); then exactly one gate call runs the
// record-level steps on the loaded record and returns the event's details;
// the gate appends the one event, saves and answers the WheelStatus. A
// refusal inside the gate leaves the file as the load left it.
//
// Money rules of every step here:
//   gross_premium_collected (record)  + a leg's opening credit when it opens;
//   realized_option_pnl (record, cycle) + a settled part's net = allocated
//        credit − allocated opening fees − closing debit − closing fees;
//   realized_stock_pnl (record, cycle) changes only on a call-away;
//   fees_paid (record, cycle)         + every fee when it is paid;
//   capital_basis (cycle)             + the cost of every purchase/assignment;
//   a lot's cost_total is its raw cost, purchase fees included.
// A settled leg's net goes to its own account (basis.h): into the
// account's basis adjustment when it holds shares at that moment, else it
// waits there as unallocated premium until shares arrive in that account.
//
// Cycle dates: an operation that starts a cycle starts it at the event's
// moment (event_moment below), and a call-away that completes one completes
// it then: so a put sold on an earlier day and entered today starts its
// cycle on the day it was sold, not on the day it was typed.
//
// Now and today come from the clock of the Env each function is handed (the
// last parameter), and the gate loads and saves through the same Env.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

// Provenance sources written here.
inline constexpr std::string_view MANUAL_SOURCE = "manual";
inline constexpr std::string_view PUT_ASSIGNMENT_SOURCE = "put-assignment";
inline constexpr std::string_view CALL_ASSIGNMENT_SOURCE = "call-assignment";
inline constexpr std::string_view EXPIRED_WORTHLESS = "expired_worthless";

// ----------------------------------------------------------- public operations
//
// Arguments that come from outside (amounts, counts, days) are Json values as
// the caller received them (a number or its text); they are validated here
// with the validators of validation.h under the fields named. Each operation
// returns the position's WheelStatus, or the current status when
// `mutation_id` is already on record; each refusal is a
// FinancialValidationError(field, sentence).

struct OwnOptions {
  Json fees = 0;                              // field `fees`
  std::optional<std::string> account_id = std::nullopt;  // "default"
  std::optional<std::string> account_name = std::nullopt;
  std::optional<std::string> broker = std::nullopt;
  Json acquired_at = nullptr;                 // ISO day or timestamp; dates the event
  Json provenance = nullptr;                  // {"source": "manual"} when null
  std::optional<std::string> mutation_id = std::nullopt;
};
// Event `own_shares`, dated by the day of `acquired_at`, else today.
// shares: whole, 1 to 10,000,000 (field `shares`); basis per share: above 0,
// at most 1,000,000,000, 4 places (field `basis`).
Json own(std::string_view ticker, const Json& shares, const Json& basis,
         const OwnOptions& options, const platform::Env& env);

struct SellOptions {
  Json fees = 0;
  std::optional<std::string> account_id = std::nullopt;
  std::optional<std::string> account_name = std::nullopt;
  std::optional<std::string> broker = std::nullopt;
  std::optional<std::string> leg_group_id = std::nullopt;
  Json opened_at = nullptr;                   // stored on the leg as passed; dates the event
  Json provenance = nullptr;
  Json policy_evaluation = nullptr;           // a PolicyEvaluation; only `status` is read
  std::optional<std::string> override_reason = std::nullopt;
  bool allow_past_expiry = true;
  std::optional<std::string> mutation_id = std::nullopt;
};
// Events `sell_put` / `sell_call`, dated by the day of `opened_at`, else today.
// `option_type` is "put" or "call" (`sell_option`).
Json sell_option(std::string_view ticker, std::string_view option_type, const Json& strike,
                 const Json& premium, const Json& contracts, const Json& expiry,
                 const SellOptions& options, const platform::Env& env);
Json sell_put(std::string_view ticker, const Json& strike, const Json& premium,
              const Json& contracts, const Json& expiry, const SellOptions& options,
              const platform::Env& env);
Json sell_call(std::string_view ticker, const Json& strike, const Json& premium,
               const Json& contracts, const Json& expiry, const SellOptions& options,
               const platform::Env& env);

struct BuyToCloseOptions {
  Json fees = 0;
  std::optional<std::string> option_id = std::nullopt;  // the only open leg when absent
  Json contracts = nullptr;                   // null: all of the leg
  Json closed_at = nullptr;                   // dates the event
  std::optional<std::string> mutation_id = std::nullopt;
};
// Event `buy_to_close`; price per share, zero allowed (field `close_price`).
Json buy_to_close(std::string_view ticker, const Json& price, const BuyToCloseOptions& options,
                  const platform::Env& env);

struct ExpireOptions {
  Json fees = 0;
  std::optional<std::string> option_id = std::nullopt;
  Json contracts = nullptr;
  Json expired_on = nullptr;                  // must be the expiry day when given (field `effective_date`)
  std::optional<std::string> mutation_id = std::nullopt;
};
// Event `expired_otm`, always dated by the leg's expiry day.
Json expired(std::string_view ticker, const ExpireOptions& options,
             const platform::Env& env);

struct AssignOptions {
  Json fees = 0;                              // assignment fees: they belong to the shares
  std::optional<std::string> option_id = std::nullopt;
  Json contracts = nullptr;
  Json assigned_at = nullptr;
  Json provenance = nullptr;                  // {"source": "put-assignment", option_id} when null
  std::optional<std::string> mutation_id = std::nullopt;
};
// Event `put_assigned`, dated by the day of `assigned_at`, else today.
Json assigned(std::string_view ticker, const AssignOptions& options,
              const platform::Env& env);

struct CallAwayOptions {
  Json fees = 0;                              // sale fees
  std::optional<std::string> option_id = std::nullopt;
  Json contracts = nullptr;
  std::optional<std::vector<std::string>> lot_ids = std::nullopt;  // absent or empty: any lot of the account
  Json called_at = nullptr;
  Json provenance = nullptr;                  // {"source": "call-assignment", option_id} when null
  std::optional<std::string> mutation_id = std::nullopt;
};
// Event `called_away`, dated by the day of `called_at`, else today.
Json called_away(std::string_view ticker, const CallAwayOptions& options,
                 const platform::Env& env);

// ----------------------------------------------------------- argument checks
//
// The validators the operations use, for rolls, corrections and imports that
// need the same bounds.

// A per-share price or strike: above 0 (or zero when `allow_zero`), at most
// 1,000,000,000, rounded half up to 4 places.
Decimal price_value(const Json& value, std::string_view field, bool allow_zero = false);
// The provenance to store: a copy of `value` when it is a map, else
// {"source": fallback} with the option's id when one is given.
Json provenance_or(const Json& value, std::string_view fallback_source,
                   std::optional<std::string_view> option_id = std::nullopt);
// The policy check of a sale or a roll: a copy of the evaluation as passed
// (null when none), after refusing a "blocked" status (field `policy`, with
// `blocked_message`) and a "warning" whose trimmed override reason has fewer
// than 3 characters (field `override_reason`); only `status` is read.
struct PolicyCheck {
  Json evaluation = nullptr;                  // copy, or null
  std::optional<std::string> override_reason = std::nullopt;  // trimmed; nothing when empty
};
PolicyCheck check_policy(const Json& evaluation, const std::optional<std::string>& override_reason,
                         std::string_view blocked_message = POLICY_BLOCKED_MESSAGE);

// --------------------------------------------------------- record-level steps
//
// In memory, on a record the caller holds under the records-directory lock
// and the record's lock. None of them locks, loads, saves or appends an
// event; the caller appends the one event (make_event or the gate) after
// them. A refusal may leave the record half changed: the caller drops it.

// cents(price × contracts × multiplier): a leg's credit or closing debit.
Decimal option_amount(const Decimal& price_per_share, std::int64_t contracts,
                      std::int64_t multiplier);

// `select_option`: the open leg with `option_id` among the legs of
// `option_type` (all legs when no type is given). Refusals: `option_id`
// OPTION_NOT_FOUND_MESSAGE (also a leg of the other type); without an id,
// `action` NO_MATCHING_OPTION_MESSAGE when there is none and `option_id`
// CHOOSE_OPTION_MESSAGE when there are several. Returns the leg's position
// in `open_options` (stable until that list changes).
std::size_t select_option(const Json& record, const std::optional<std::string>& option_id,
                          std::optional<std::string_view> option_type = std::nullopt);
// The leg at that position, as a mutable object.
JsonObject& open_leg_at(Json& record, std::size_t index);

// What a pro-rata settlement took off a leg.
struct SettledPart {
  Json leg = nullptr;                         // copy of the leg with contracts, opening_credit and opening_fees
                    // of the settled part
  Decimal net{};                              // cents(net); the record and the cycle took the exact net
  std::string option_id{};
  std::string account_id{};
  std::int64_t contracts = 0;                 // settled
};
// `settle_option`: settles `contracts` of the leg (null: all of it; else a
// whole number, field `contracts`, at most the leg's open contracts).
// allocated credit = cents(credit × settled ÷ open), allocated fees likewise;
// net = credit − fees − closing_debit − closing_fees. net to the record's and
// the (made sure of) cycle's realized_option_pnl, closing fees to both
// fees_paid; the per-account figures are made current and net goes to the
// leg's account by the account rule. A wholly settled leg leaves
// open_options; otherwise it keeps the rest of its contracts, credit and
// fees. Summary fields re-derived. `cycle_started_at` starts a cycle when
// none is active (now when absent).
SettledPart settle_option(Json& record, const std::optional<std::string>& option_id,
                          const Json& contracts, const Decimal& closing_debit,
                          const Decimal& closing_fees,
                          const std::optional<std::string>& cycle_started_at,
                          const platform::Env& env);

// Net realised option P&L to an account, by the account rule (figures made
// current first; adjustment when the account holds shares now, else waiting).
// Zero changes nothing. The active cycle must exist (ensure_cycle first).
void apply_option_pnl(Json& record, std::string_view account_id, const Decimal& net);

// What `consume_share_lots` removed.
struct ConsumedShares {
  Decimal cost_removed{};                     // cents of the total raw cost removed
  Json allocations = nullptr;                 // [{lot_id, quantity, cost_removed (text)}] in walking order
};
// `consume_share_lots`: takes `quantity` shares from the account's lots in
// stored order (only lots named in `lot_ids` when it is non-empty), each
// lot's cost reduced by cents(cost × take ÷ quantity); lots reaching 0 are
// dropped; summary re-derived. Too few shares: `shares` NOT_ENOUGH_SHARES_MESSAGE
// (nothing changed then).
ConsumedShares consume_share_lots(Json& record, std::string_view account_id, std::int64_t quantity,
                                  const std::optional<std::vector<std::string>>& lot_ids = std::nullopt);

// `event_moment`: the moment a cycle that an event of `day` opens or
// completes is stamped with, and the time a roll's replacement is dated by:
// midnight UTC of the day (history_moment, as replayed history has it) when
// the event is backdated to a day before today; nothing (the recording
// moment, now) for today's events and events without a day.
std::optional<std::string> event_moment(const std::optional<std::string>& day,
                                        const platform::Env& env);

// `complete_cycle`: the active cycle joins completed_cycles (completed_at =
// the value passed, or now); premium still waiting in accounts other than
// `called_account` is carried into a new cycle started at that moment;
// without any, there is no active cycle afterwards. Nothing without an
// active cycle.
void complete_cycle(Json& record, const std::optional<std::string>& completed_at,
                    std::string_view called_account, const platform::Env& env);
// The completed-cycle entry built from an active cycle (no per-account fields).
Json completed_cycle_entry(const Json& cycle, std::string_view completed_at);

// A new leg, in the form a sale, a roll or an import writes.
struct NewLeg {
  std::string account_id = std::string(app::DEFAULT_ACCOUNT_ID);
  std::optional<std::string> leg_group_id = std::nullopt;
  std::string type{};                         // "put" / "call"
  Decimal strike{};
  Decimal premium{};                          // per share
  std::int64_t contracts = 0;
  std::int64_t multiplier = OPTION_MULTIPLIER;
  std::string expiry{};                       // ISO day
  Decimal opening_credit{};                   // usually option_amount(premium, contracts, multiplier)
  Decimal opening_fees{};
  Json opened_at = nullptr;                   // stored as given; now (UTC) when null
  Json provenance = nullptr;                  // {"source": "manual"} when null
  std::optional<std::string> source_reference = std::nullopt;
  std::optional<std::string> rolled_from_option_id = std::nullopt;
};
// Opens the leg under a new id (fields in the ledger's order): makes sure of
// an active cycle (started at `cycle_started_at`, else now), adds the opening
// credit to gross_premium_collected and the opening fees to the record's and
// the cycle's fees_paid, appends the leg and re-derives the summary. Realises
// nothing. Returns the stored leg (valid until open_options next changes).
JsonObject& open_option_leg(Json& record, const NewLeg& leg,
                            const std::optional<std::string>& cycle_started_at,
                            const platform::Env& env);
// The details of a sale's event, from the leg it opened (as stored): its id
// as `option_id`, its terms, `gross_credit` and `fees` from the opening
// credit and fees. The caller adds the policy fields.
JsonObject sale_details(const JsonObject& leg);

// Shares the account's open calls cover (contracts × multiplier, 100 when absent).
std::int64_t covered_shares(const Json& record, std::string_view account_id);
// The account's shares less those its open calls cover (may be negative).
std::int64_t uncovered_shares(const Json& record, std::string_view account_id);

// A new share lot, as a purchase, an assignment or an import writes it.
struct NewLot {
  std::string account_id = std::string(app::DEFAULT_ACCOUNT_ID);
  std::int64_t quantity = 0;
  Decimal cost_total{};                       // raw cost, fees included
  Decimal fees{};
  Json acquired_at = nullptr;
  Json provenance = nullptr;                  // {"source": "manual"} when null
};
// Shares arrive as a lot under a new id (fields in the ledger's order): makes
// sure of an active cycle (started at `cycle_started_at`, else now), adds the
// lot's fees to the record's and the cycle's fees_paid and its cost to the
// cycle's capital_basis, appends the lot, re-derives the summary, then lets
// every account that now holds shares take its waiting premium into its
// adjustment. Returns the lot's id.
std::string add_share_lot(Json& record, const NewLot& lot,
                          const std::optional<std::string>& cycle_started_at,
                          const platform::Env& env);

// A put assignment on the record: settles `contracts` of the put (null: all)
// with no debit and no fees, then adds a lot of settled contracts ×
// `multiplier` (the leg's when absent) shares in the leg's account, cost =
// strike × shares + fees (exact, or in cents when `cost_in_cents`).
struct AssignmentResult {
  SettledPart settled{};
  std::string lot_id{};
  std::int64_t shares = 0;
  Decimal cost{};                             // the lot's raw cost
  Decimal strike{};
};
AssignmentResult apply_put_assignment(Json& record, std::size_t leg_index, const Json& contracts,
                                      const Decimal& fees, const Json& acquired_at,
                                      const Json& provenance,
                                      const std::optional<std::string>& cycle_started_at,
                                      std::optional<std::int64_t> multiplier,
                                      bool cost_in_cents, const platform::Env& env);

// A call assignment on the record: makes sure of an active cycle (started at
// `cycle_started_at`, else now) with current per-account figures; takes the
// account's adjustment and shares before any change; settles `contracts`
// (null: all) with no debit and no fees; consumes `shares_sold` (contracts ×
// the leg's multiplier when absent) from the account's lots (`lot_ids`);
// stock P&L = cents(cents(strike × shares) − raw cost removed − fees) to the
// record's and cycle's realized_stock_pnl, fees to both fees_paid; removes
// cents(prior × sold ÷ held + net) from the account's adjustment; when no
// shares are left in any account the cycle completes at `completed_at`
// (now when absent) with this account as the called one.
struct CallAwayResult {
  SettledPart settled{};
  ConsumedShares consumed{};
  std::int64_t shares = 0;
  Decimal strike{};
  Decimal proceeds{};
  Decimal stock_pnl{};
  Decimal basis_adjustment_removed{};
  std::optional<std::string> completed_cycle_id = std::nullopt;
};
CallAwayResult apply_call_away(Json& record, std::size_t leg_index, const Json& contracts,
                               const Decimal& fees,
                               const std::optional<std::vector<std::string>>& lot_ids,
                               const std::optional<std::string>& cycle_started_at,
                               const std::optional<std::string>& completed_at,
                               std::optional<std::int64_t> shares_sold,
                               const platform::Env& env);

}  // namespace marrowkit::wheel
