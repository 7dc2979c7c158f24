#pragma once
// Correction offers: three wheel corrections are offered only when they apply.
//
//   event_dates_offer             → WheelStatus `event_dates_correction`
//   premium_allocation_correction → WheelStatus `premium_allocation_correction`
//   account_split_offer           → WheelStatus `account_split`
//
// Read-only functions of a record in memory: the status read model shows
// them, and the event-date and premium-allocation corrections work theirs
// out again inside the mutation gate. They may bring the active cycle's
// per-account figures up to date in memory (ensure_account_ledgers), and
// otherwise change nothing. Writes no file; takes no lock (the caller loaded
// the record under its lock).
//
// A value in an event that cannot be read (a missing or odd detail, a
// snapshot of another shape) makes that event count as having no own day,
// or the premium history as not replayed; it never fails the offer.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::wheel {

// `own_day`: the day an event's own record gives it (YYYY-MM-DD), or nothing:
//   own_shares     the day of its detail `acquired_at`;
//   sell_put/call  the day of its detail `opened_at` (a moment gives its
//                  local day in the user's zone);
//   called_away    the day of its detail `called_at`;
//   put_assigned   the day of `acquired_at` of the lot `lot_id` in `after`;
//   expired_otm    the day of `expiry` of the leg `option_id` in `before`.
std::optional<std::string> own_day(const Json& event);

struct MisdatedEvent {
  std::string event_id;
  std::string event;  // kind
  std::string from;   // the day it is dated by now
  std::string to;     // its own day
  Json to_json() const;  // {event_id, event, from, to}
};
// `misdated_events`: dated kinds, neither corrected (`recorded_on`) nor
// undone (`reversed_by`), whose own day differs from their day; stored order.
std::vector<MisdatedEvent> misdated_events(const Json& record);
// {events, other_year, first, last}, or nothing when no event is misdated.
std::optional<Json> event_dates_offer(const Json& record);

// The premium-allocation offer (amounts as decimal text), or nothing: it
// applies while the active cycle has some account holding shares and
// premium waiting at once.
std::optional<Json> premium_allocation_correction(Json& record);
// `move_waiting_premium`: the offer's form for a cycle with several
// accounts, each waiting amount (account id → amount, in order) moving whole.
Json move_waiting_premium(const Json& record,
                          const std::vector<std::pair<std::string, Decimal>>& waiting);

// {total, accounts: [{account_id, name, shares, premium}]} (money numbers),
// or nothing unless the record's review carries the split-by-shares reason.
std::optional<Json> account_split_offer(Json& record);

}  // namespace marrowkit::wheel
