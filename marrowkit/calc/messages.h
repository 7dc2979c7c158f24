#pragma once
// Every sentence the calculators say to the user: refusals, conflicts and
// the notes that come with an answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowkit::calc {

// -------------------------------------------------- financial independence
inline constexpr std::string_view SAVINGS_NOTE =
    "Savings rate under 15%: at typical returns this is a multi-decade path. The savings rate, "
    "not investment picks, is the lever that matters most at this stage.";
inline constexpr std::string_view UNREACHABLE_YEARS = ">100 (unreachable)";
inline constexpr std::string_view MONTE_CARLO_CAVEAT =
    "Monte Carlo uses i.i.d. normal returns — real markets have fat tails and sequence risk; "
    "treat optimistic tails skeptically. All figures in today's dollars (real return already "
    "nets out inflation).";
// Refusals, on the argument's own name.
inline constexpr std::string_view FI_FINITE_NUMBER = "Enter a finite number.";
inline constexpr std::string_view FI_NOT_NEGATIVE = "Enter a finite number of 0 or more.";
inline constexpr std::string_view FI_ABOVE_ZERO = "Enter a finite number above 0.";
inline constexpr std::string_view FI_RETURN_RANGE = "Enter a finite return above -1 (-100%).";
inline constexpr std::string_view FI_HORIZON_RANGE = "Enter a whole number of years from 1 to 100.";
inline constexpr std::string_view FI_PATHS_RANGE = "Enter a whole number of paths of 1 or more.";
inline constexpr std::string_view FI_NUMBER_TOO_LARGE =
    "The FI number (annual spend divided by the withdrawal rate) is too large to compute.";

// --------------------------------------------------------- position sizing
inline constexpr std::string_view ENTRY_EQUALS_STOP_ERROR = "entry and stop cannot be equal";
inline constexpr std::string_view POSITION_TOO_LARGE_ERROR =
    "the position size is too large to compute";
inline constexpr std::string_view KELLY_REFUSED_ERROR =
    "need 0<win_rate<1 and positive avg win/loss";
inline constexpr std::string_view KELLY_NOTE =
    "Half-Kelly keeps ~75% of growth with half the variance; edge estimates from small samples "
    "are unreliable, so the cap exists for a reason.";
inline constexpr std::string_view KELLY_NEGATIVE_EDGE =
    "Negative edge: the Kelly fraction is zero or below, so this formula sizes the position at 0% "
    "of the account.";
// Refusal of an argument that must be a finite number above 0.
inline constexpr std::string_view SIZING_ABOVE_ZERO = "Enter a finite number above 0.";

// ------------------------------------------------------------- option math
// The refusal of a side other than call or put (a plain invalid value).
inline constexpr std::string_view OPTION_SIDE_ERROR = "side must be 'call' or 'put'";

}  // namespace marrowkit::calc
