#pragma once
// What tests of the wheel routes reach beyond the router itself.

#include <functional>
#include <string_view>

namespace marrowkit::service {

// Called with the ticker after a gated option write was evaluated and just
// before the position's version is compared; tests change the record here.
void set_before_gated_write(std::function<void(std::string_view ticker)> hook);

// The sentences of the wheel routes.
inline constexpr std::string_view POSITION_CHANGED_MESSAGE =
    "The position changed while its policy check ran. Review it and try again.";
inline constexpr std::string_view CLOSE_PRICE_REQUIRED_MESSAGE = "Closing price is required for a buy-to-close event.";
inline constexpr std::string_view ARCHIVE_CONFIRMED_REASON = "Archived after explicit ticker confirmation";

}  // namespace marrowkit::service
