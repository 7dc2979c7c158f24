#pragma once
// Unicode case operations through ICU: full case folding (for comparing text
// without regard to case, as "Straße" and "STRASSE" compare equal) and full
// upper-casing (for tickers and asset identities). Text that is not valid
// UTF-8 comes back unchanged. Pure; any thread may call these.
//
//   core::case_fold("Énergie") == core::case_fold("ÉNERGIE");  // true
//   core::unicode_upper("straße") == "STRASSE";

#include <string>
#include <string_view>

namespace marrowkit::core {

std::string case_fold(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace marrowkit::core
