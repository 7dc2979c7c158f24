#pragma once
// The kinds of wheel events, as the `event` member of each event names them,
// and the groups of kinds the ledger treats alike.

#include <array>
#include <cstddef>
#include <string_view>

namespace marrowkit::wheel {

// Wheel event kinds.
namespace event_kind {
inline constexpr std::string_view own_shares = "own_shares";
inline constexpr std::string_view sell_put = "sell_put";
inline constexpr std::string_view sell_call = "sell_call";
inline constexpr std::string_view buy_to_close = "buy_to_close";
inline constexpr std::string_view expired_otm = "expired_otm";
inline constexpr std::string_view put_assigned = "put_assigned";
inline constexpr std::string_view called_away = "called_away";
inline constexpr std::string_view roll_option = "roll_option";
inline constexpr std::string_view roll_option_legs = "roll_option_legs";
inline constexpr std::string_view correct_share_lot = "correct_share_lot";
inline constexpr std::string_view correct_open_option = "correct_open_option";
inline constexpr std::string_view correct_premium_allocation = "correct_premium_allocation";
inline constexpr std::string_view correct_account_split = "correct_account_split";
inline constexpr std::string_view correct_event_dates = "correct_event_dates";
inline constexpr std::string_view archive_record = "archive_record";
inline constexpr std::string_view unarchive_record = "unarchive_record";
inline constexpr std::string_view undo = "undo";
inline constexpr std::string_view import_buy_shares = "import_buy_shares";
inline constexpr std::string_view import_sell_put = "import_sell_put";
inline constexpr std::string_view import_sell_call = "import_sell_call";
inline constexpr std::string_view import_buy_to_close = "import_buy_to_close";
inline constexpr std::string_view import_expired = "import_expired";
inline constexpr std::string_view import_assigned = "import_assigned";
inline constexpr std::string_view import_called_away = "import_called_away";
// Written when a current-state import is confirmed into a new record.
inline constexpr std::string_view import_current_state = "import_current_state";
// Written by a phone-capture confirmation that gives an open leg its reference.
inline constexpr std::string_view link_option_reference = "link_option_reference";
// An old schema-1 event that had no kind.
inline constexpr std::string_view legacy_event = "legacy_event";
}  // namespace event_kind

// Kinds that realise no option P&L (the per-account replay skips them).
inline constexpr std::array<std::string_view, 10> NO_PREMIUM_EVENTS = {
    event_kind::sell_put,          event_kind::sell_call,
    event_kind::archive_record,    event_kind::import_sell_put,
    event_kind::import_sell_call,  event_kind::unarchive_record,
    event_kind::correct_share_lot, event_kind::correct_event_dates,
    event_kind::correct_open_option, event_kind::import_current_state};
// Kinds in which a leg settles.
inline constexpr std::array<std::string_view, 4> SETTLE_EVENTS = {
    event_kind::expired_otm, event_kind::buy_to_close, event_kind::import_expired,
    event_kind::import_buy_to_close};
// Kinds whose own day can be on record (the event-date correction).
inline constexpr std::array<std::string_view, 6> DATED_KINDS = {
    event_kind::sell_put,    event_kind::sell_call,   event_kind::own_shares,
    event_kind::called_away, event_kind::expired_otm, event_kind::put_assigned};

template <std::size_t N>
constexpr bool kind_in(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

}  // namespace marrowkit::wheel
