#pragma once
// The phone's read-only view of the desk: the control-room snapshot cut to
// the decision inbox's and the positions' listed keys (of several open legs
// only the first), the settings' currency and the capture states. Nothing
// else of the control room reaches a phone: no account, record, event,
// decision, option or journal identifiers, no metrics or findings.
//
// Built fresh for every answer and every folder write; owns no file; takes
// the locks the control-room snapshot takes.

#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

inline constexpr std::string_view INBOX_FIELDS[] = {"rank",   "ticker",    "wheel_state",
                                                    "reason", "expiry",    "dte",
                                                    "financial_amount_at_risk", "primary_action", "status"};
inline constexpr std::string_view POSITION_FIELDS[] = {"ticker",
                                                       "state",
                                                       "shares",
                                                       "current_lot_raw_basis",
                                                       "current_lot_premium_adjusted_basis",
                                                       "gross_premium_collected",
                                                       "open_premium_at_risk",
                                                       "total_realized_pnl",
                                                       "dte"};
inline constexpr std::string_view OPTION_FIELDS[] = {"type", "strike", "premium", "contracts", "expiry", "multiplier"};

// The PhoneSnapshot of a control-room snapshot (pure).
Json phone_snapshot_from(const Json& control_room, const Json& currency, const JsonArray& captures,
                         platform::SysTime now);
// The control room built with the base builder for `today` (the local day
// when absent) over the program's sources (desk::program_control_room_sources),
// the settings' currency and the inbox's states for the phone; the local
// day, its `generated_at`, the control room (its book included) and the
// settings' and inbox's reads come from `env`.
Json build_phone_snapshot(std::optional<platform::Date> today,
                          const platform::Env& env);
// SHA-256 of the snapshot without `generated_at`, as JSON with sorted keys.
std::string snapshot_digest(const Json& snapshot);

}  // namespace marrowkit::phone
