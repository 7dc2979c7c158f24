#pragma once
// Wheel rolls: closing an open short leg (all or some of its contracts) and
// opening its replacement of the same type in the same account, as one event,
// so the ledger never shows the state in between.
//
//   roll_option        event `roll_option`       one leg
//   roll_option_legs   event `roll_option_legs`  several legs at once, all or
//                                                nothing, the replacements
//                                                sharing one new leg group
//
// The closed contracts settle pro rata (settle_option of lifecycle.h):
// only their net is realised, and it goes to the leg's account by the account
// rule. A replacement's credit joins the gross premium and waits, like any
// opening credit, for its own settlement. A roll needs no shares and moves
// none, but calls must stay covered in their account afterwards.
//
// A replacement's `opened_at` is a UTC timestamp: the moment the roll is
// recorded, or, for a roll `rolled_at` an earlier day, midnight UTC of that
// day (event_moment of lifecycle.h), which also starts a cycle the roll
// opens.
//
// Arguments are checked before any lock; refusals that depend on the record
// are raised inside the gate (gate.h), which then saves nothing — with
// several legs, none of them is recorded. Both answer the position's
// WheelStatus, or the current status when `mutation_id` is already on record.
//
// Writes: the record file, through the gate. Locks: the gate's
// (records-directory lock, then the record's lock); none of its own.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

// Provenance sources of replacement legs.
inline constexpr std::string_view ROLL_SOURCE = "roll";
inline constexpr std::string_view MULTI_LEG_ROLL_SOURCE = "multi-leg-roll";

// One roll; values as the caller received them (a number or its text).
struct RollRequest {
  Json close_price = nullptr;            // per share, zero allowed (field `close_price`)
  Json replacement_strike = nullptr;     // field `replacement_strike`
  Json replacement_expiry = nullptr;     // ISO date (field `expiry`)
  Json replacement_premium = nullptr;    // per share (field `replacement_credit`)
  Json replacement_contracts = nullptr;  // whole, 1 to 100,000
  std::optional<std::string> option_id;  // may be left out when one leg is open
  Json close_contracts = nullptr;        // null: the whole leg
  Json close_fees = 0;
  Json replacement_fees = 0;
  Json policy_evaluation = nullptr;      // a PolicyEvaluation; only `status` is read
  std::optional<std::string> override_reason;
  bool allow_past_expiry = false;        // the service never sets it
  Json rolled_at = nullptr;              // ISO date; dates the event (today when null)
  std::optional<std::string> mutation_id;
};
Json roll_option(std::string_view ticker, const RollRequest& request,
                 const platform::Env& env);

// Options of a multi-leg roll. `legs` (below) is a list of maps with the keys
// option_id, close_price, close_contracts (optional; 0 or null: the whole
// leg), close_fees (optional), replacement_strike, replacement_expiry (never
// in the past), replacement_premium, replacement_contracts and
// replacement_fees (optional). The policy evaluations and the override
// reason are stored as passed; the caller refuses blocked replacements first.
struct MultiLegRollOptions {
  Json rolled_at = nullptr;
  Json policy_evaluations = nullptr;     // a list of evaluations, or null
  std::optional<std::string> override_reason;
  std::optional<std::string> mutation_id;
};
Json roll_option_legs(std::string_view ticker, const Json& legs,
                      const MultiLegRollOptions& options, const platform::Env& env);

}  // namespace marrowkit::wheel
