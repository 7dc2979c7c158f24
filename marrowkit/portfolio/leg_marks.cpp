/*
 * Indexes the store's marks once and answers lookups from that index. A store without a marks
 * array leaves it empty, so find returns nullptr.
 */
#include "marrowkit/portfolio/leg_marks.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {

LegMarks::LegMarks(const Json& store) {
  const Json* marks = store.is_object() ? store.get_object().if_contains("marks") : nullptr;
  if (marks == nullptr || !marks->is_array()) return;
  for (const Json& mark : marks->get_array()) {
    if (!mark.is_object()) continue;
    const auto ticker = find_string(mark.get_object(), "ticker");
    const auto option_id = find_string(mark.get_object(), "option_id");
    // A mark lacking either half of the key could never be looked up, so it is skipped without an
    // error.
    if (!ticker || !option_id) continue;
    marks_[{std::string(*ticker), std::string(*option_id)}] = &mark.get_object();
  }
}

const JsonObject* LegMarks::find(std::string_view ticker, std::string_view option_id) const {
  const auto it = marks_.find(std::make_pair(std::string(ticker), std::string(option_id)));
  return it == marks_.end() ? nullptr : it->second;
}

}  // namespace marrowkit::portfolio
