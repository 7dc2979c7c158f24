#pragma once
// Wheel corrections: changes to a wheel record that do not pretend a trade
// happened. Each is one event of its own through the mutation gate
// (gate.h), so the undo of the newest event reverses it:
//
//   edit_shares                 correct_share_lot           a lot's shares and per-share basis
//   edit_open_option            correct_open_option         an open leg's terms and fees
//   correct_event_dates         correct_event_dates         events dated by their recording
//                                                            day moved to their own day
//   correct_premium_allocation  correct_premium_allocation  premium left waiting beside
//                                                            shares moved into the basis
//   correct_account_split       correct_account_split       each account's share of the
//                                                            cycle's option P&L set outright
//
// The event-date and premium-allocation corrections work out their offers
// (offers.h) again inside the gate; the account split does not need its
// offer and may be made whether or not a review is pending.
//
// Arguments are checked before any lock (FinancialValidationError with the
// field and sentence); refusals that depend on the record are raised inside
// the gate, which then saves nothing. Every operation is dated today (the
// user's local day) and answers the position's WheelStatus, or the current
// status when `mutation_id` is already on record.
//
// Writes: the record file, through the gate; correct_event_dates first copies
// it to backups/files/ under the label "event-dates" (a copy made before a
// refusal harms nothing). Locks: the gate's (records-directory lock, then
// the record's lock); none of its own.
//
// The account split accepts amounts in cents. When the cycle's total
// (adjustment + waiting) carries digits below the cent, amounts adding up to
// that total in cents are accepted and the rest below the cent stays with the
// first account given, so the cycle's total is exactly what it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

// Backup label of the event-date correction.
inline constexpr std::string_view EVENT_DATES_BACKUP_LABEL = "event-dates";

// Sets a share lot's quantity (whole, 1 to 10,000,000) and per-share basis
// (above 0, at most 1,000,000,000, 4 places). `lot_id` may be left out when
// the record holds exactly one lot. The cycle's capital basis moves by the
// change of the lot's cost; the lot's original quantity moves with its
// quantity; its fees stay.
Json edit_shares(std::string_view ticker, const Json& shares, const Json& basis,
                 std::string_view reason, const std::optional<std::string>& lot_id,
                 const std::optional<std::string>& mutation_id,
                 const platform::Env& env);

// The new terms of an open leg; values as the caller received them.
struct OpenOptionCorrection {
  Json strike = nullptr;
  Json premium = nullptr;    // per share
  Json contracts = nullptr;  // whole, 1 to 100,000
  Json expiry = nullptr;     // ISO date
  Json fees = 0;             // the leg's opening fees
  std::string reason;
  std::optional<std::string> option_id;  // may be left out when one leg is open
  bool allow_past_expiry = true;
};
// Sets an open leg's strike, premium, contracts, expiry and opening fees; the
// record's gross premium and fees move by the differences. A call may not
// grow beyond the shares its account has left uncovered.
Json edit_open_option(std::string_view ticker, const OpenOptionCorrection& correction,
                      const std::optional<std::string>& mutation_id,
                      const platform::Env& env);

// Dates every misdated event by its own day, keeping the day it had in
// `recorded_on`.
Json correct_event_dates(std::string_view ticker,
                         const std::optional<std::string>& mutation_id,
                         const platform::Env& env);

// Moves the premium that waits beside held shares into their basis, as the
// premium-allocation offer describes.
Json correct_premium_allocation(std::string_view ticker,
                                const std::optional<std::string>& mutation_id,
                                const platform::Env& env);

// Sets each account's share of the active cycle's option P&L. `premium` is a
// map account id → amount (a number or decimal text, −1,000,000,000 to
// 1,000,000,000, kept in cents); accounts left out get 0. An account holding
// shares takes its amount into its basis adjustment, one without shares as
// waiting premium. Removes the split-by-shares review reason.
Json correct_account_split(std::string_view ticker, const Json& premium, std::string_view reason,
                           const std::optional<std::string>& mutation_id,
                           const platform::Env& env);

}  // namespace marrowkit::wheel
