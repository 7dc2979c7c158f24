#pragma once
// Sentences the component command lines print of their own (the ledgers'
// sentences live in their own messages.h).

#include <string_view>

namespace marrowkit::cli {

// The line every command line prints after a usage message.
inline constexpr std::string_view HELP_HINT = "Run with --help for more information.";
// "<option>: <text> is not a number".
inline constexpr std::string_view OPTION_NOT_A_NUMBER = "{}: {} is not a number";
// "<option>: <text> is not a whole number of years".
inline constexpr std::string_view NOT_WHOLE_YEARS = "{}: {} is not a whole number of years";

inline constexpr std::string_view WHEEL_MANAGER_DESCRIPTION = "Wheel strategy tracker";
inline constexpr std::string_view TRADE_JOURNAL_DESCRIPTION = "Trade journal and expectancy";
inline constexpr std::string_view FI_TRACKER_DESCRIPTION = "FI tracker";
inline constexpr std::string_view POSITION_SIZER_DESCRIPTION = "Position sizing";
inline constexpr std::string_view SIZING_NEEDS_ENTRY_AND_STOP =
    "--entry and --stop required (or use --kelly)";
inline constexpr std::string_view KELLY_NEEDS_VALUES =
    "--win-rate, --avg-win and --avg-loss required with --kelly";

}  // namespace marrowkit::cli
