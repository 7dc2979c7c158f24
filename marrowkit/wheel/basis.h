#pragma once
// Per-account share lots and the premium-adjusted basis.
//
// One wheel position may hold shares and short legs in several accounts. Option
// P&L realised on a leg lowers (a loss raises) the basis of the shares held in
// that leg's own account only. The active cycle keeps, in total and per
// account under `by_account`:
//   basis_adjustment_remaining (ADJUSTMENT)  realised option P&L lowering the
//                                            basis of the shares held;
//   unallocated_option_pnl (UNALLOCATED)     option P&L earned in an account
//                                            without shares, waiting there
//                                            until shares arrive in it.
// Invariant: for each key the entries add up exactly (decimal equality) to the
// cycle's figure. `by_account_as_of` (LEDGER_STAMP) = {events, last_event_id}
// stamps the figures as matching the cycle's `event_ids`; figures that are not
// stamped, or do not add up, are stale and are worked out again:
//   "single-account"   at most one account: the totals are that account's;
//   "replayed"         the cycle's own events explain the stored totals;
//   "split-by-shares"  otherwise: split by shares held, and the record asks
//                      for a review (SPLIT_BY_SHARES_REASON).
//
// Owns: those figures, the `per_account_basis` conversion note and the
// `per_account_basis_unsaved` recovery issue.
// Writes: only convert_to_per_account writes, the record's own file (the
// path the caller loaded and locked), after a "per-account-basis" backup
// copy. Locks: none; the caller holds the records-directory lock and then the
// record's lock.

#include <filesystem>
#include <functional>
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

// How stale figures were worked out again.
enum class LedgerMethod { single_account, replayed, split_by_shares };
// "single-account", "replayed", "split-by-shares".
std::string_view method_name(LedgerMethod method);

// Backup label of the conversion and of the save that completes it.
inline constexpr std::string_view PER_ACCOUNT_BASIS_BACKUP_LABEL = "per-account-basis";

// One account's two figures.
struct AccountFigures {
  Decimal adjustment;  // basis_adjustment_remaining
  Decimal waiting;     // unallocated_option_pnl
};
using AccountFigureList = std::vector<std::pair<std::string, AccountFigures>>;

// ------------------------------------------------------------------ queries

// `account_of` (the item's account, "default" when absent or empty) is in
// record.h.
// `account_shares`: shares of the record's lots in that account.
std::int64_t account_shares(const Json& record, std::string_view account_id);
// `account_figure`: the account's entry value for key (ADJUSTMENT or
// UNALLOCATED); 0 when the cycle has no `by_account`, no entry, or no value.
Decimal account_figure(const Json& cycle, std::string_view account_id, std::string_view key);
// 0 when the account holds no shares, else its waiting premium in the active
// cycle (0 without one). The phone-capture review holds a capture whose trial
// replay leaves this non-zero.
Decimal premium_waiting_with_shares(const Json& record, std::string_view account_id);
// `ledgers_consistent`: `by_account` is a map and its entries add up to both totals.
bool ledgers_consistent(const Json& cycle);
// `ledger_current`: the stamp matches `event_ids` and the figures are consistent.
bool ledger_current(const Json& cycle);
// `cycle_accounts`: account ids in order of first appearance (lots, legs, the
// active cycle's events, `carried`, non-zero `by_account` entries).
std::vector<std::string> cycle_accounts(const Json& record);
// `combined_basis`: cents((all lot cost − the cycle's adjustment) ÷ all
// shares), or nothing when no shares are held.
std::optional<Decimal> combined_basis(const Json& record);
// `standing_events`: the events still in force (an undo and the event it
// reversed drop out together). Pointers into `events`.
std::vector<const Json*> standing_events(const JsonArray& events);
// `unsaved_conversion_id`: the id of that file's per_account_basis_unsaved issue.
std::string unsaved_conversion_id(const std::filesystem::path& path);

// The replay of the active cycle under the pooled and the per-account rules
// (`replay_account_figures`); nothing when the history cannot be followed.
struct ReplayedFigures {
  AccountFigures pooled;
  AccountFigureList accounts;  // only the accounts some step touched
};
std::optional<ReplayedFigures> replay_account_figures(const Json& record);
// `split_by_shares`: both totals split by shares held (lots above 0 shares),
// else by contracts open (legs above 0 contracts), else all to the first
// cycle account; parts add up to the totals exactly; accounts with two zero
// parts are dropped. Only positive weights count, so the weight total is
// never zero: a leg left at 0 contracts by a hand edit falls through to the
// first cycle account instead of failing the load with a division by zero.
AccountFigureList split_by_shares(const Json& record, const AccountFigures& totals);

// --------------------------------------------------------- changes in memory

// `add_account`: adds amount to the account's entry and to the cycle total
// under key; zero changes nothing and creates no entry.
void add_account(Json& cycle, std::string_view account_id, std::string_view key,
                 const Decimal& amount);
// `sync_account_totals`: both cycle totals become the sums of the entries.
void sync_account_totals(Json& cycle);
// `stamp_ledger`: writes `by_account_as_of` for a present, non-empty cycle.
void stamp_ledger(Json& cycle);
// `ensure_account_ledgers`: makes the active cycle's figures current and
// says how, or nothing when nothing had to be done.
std::optional<LedgerMethod> ensure_account_ledgers(Json& record);
// `note_conversion`: replaces `per_account_basis` by the note of a conversion
// (remembering one earlier note); a split also asks for the review.
void note_conversion(Json& record, LedgerMethod method,
                     const std::optional<Decimal>& combined_before, const platform::Env& env);
// `allocate_unassigned_premium`: shares have arrived; every account that now
// holds shares moves its waiting premium into its adjustment. Makes sure of
// an active cycle (started now) with current figures first.
void allocate_unassigned_premium(Json& record, const platform::Env& env);
// Public: brings stale figures up to date (with the note when replayed or
// split) before a record is written. The save calls it; import confirmation
// calls it on each record it built. Writes nothing.
void ledger_before_save(Json& record, const platform::Env& env);

// ------------------------------------------------------------ writes to disk

// Warnings of the wheel ledger (a conversion that could not be saved). They
// name the file, so they stay out of the application's log tree: a caller
// hands in where they go, standard error when it hands in nothing.
using WheelWarningSink = std::function<void(std::string_view line)>;

// `convert_to_per_account`: the load's last step for every schema-3 record.
// A replayed or split conversion is noted, the file at `path` is copied under
// "per-account-basis" and the record written there. When the copy or the
// write fails with an operating-system error, the note gets `saved` false, a
// per_account_basis_unsaved issue is registered, and the record returns with
// the new figures in memory while the file stays as it was.
// Its warning goes to `warn` (standard error when empty).
void convert_to_per_account(Json& record, const std::filesystem::path& path, const WheelWarningSink& warn,
                            const platform::Env& env);
// `clear_unsaved_conversion`: removes that file's issue, ignoring an
// operating-system error.
void clear_unsaved_conversion(const std::filesystem::path& path, const platform::Env& env);


}  // namespace marrowkit::wheel
