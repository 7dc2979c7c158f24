#pragma once
// The weekly review as one self-contained HTML page: the review's figures,
// its 18 lists (the review's own and the research views), the user's note
// and the disclaimer. It states facts and recorded plans and carries no
// recommendation.
//
// A pure function of its arguments: reads no file, takes no lock, refuses
// nothing (absent values render as empty, "0.00", the empty texts or the
// fallback label). Every value taken from the snapshot, the note and the
// disclaimer is escaped (& < > " and ').
//
//   std::string page = desk::render_weekly_review_html(review, "Rolled MSFT early.");

#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::desk {

inline constexpr std::string_view REPORT_DISCLAIMER =
    "quillmarrow is record-keeping and risk-arithmetic software. It is not investment advice, it makes no "
    "recommendation about any specific security, and it does not place orders. Options involve substantial risk "
    "of loss and are not suitable for every investor.";

std::string render_weekly_review_html(const Json& snapshot, std::string_view note = "");

// The one-line detail text of a list item: its scalar members in the
// item's order as "key words: value", joined by " · ".
std::string json_safe(const Json& row);

// & < > " as named references, ' as &#x27;.
std::string html_escape(std::string_view text);

}  // namespace marrowkit::desk
