#pragma once
// The sentences of the wheel routes. What a gated option write calls just
// before its version check comes from the service's Wiring
// (`before_gated_write`, wiring.h).

#include <string_view>

namespace marrowkit::service {

// The sentences of the wheel routes.
inline constexpr std::string_view POSITION_CHANGED_MESSAGE =
    "The position changed while its policy check ran. Review it and try again.";
inline constexpr std::string_view CLOSE_PRICE_REQUIRED_MESSAGE = "Closing price is required for a buy-to-close event.";
inline constexpr std::string_view ARCHIVE_CONFIRMED_REASON = "Archived after explicit ticker confirmation";

}  // namespace marrowkit::service
