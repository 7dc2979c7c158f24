#pragma once
// The manual marks of a marks store (wheel/marks.h, `read_manual_marks`)
// indexed by (ticker, option id) for the valuations: a later mark with the
// same key wins. The index points into the store it was built from, which
// must outlive it. No files, no locks.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "marrowkit/core/json_io.h"

namespace marrowkit::portfolio {

class LegMarks {
 public:
  explicit LegMarks(const Json& store);
  // The mark of that leg, or nullptr.
  const JsonObject* find(std::string_view ticker, std::string_view option_id) const;

 private:
  std::map<std::pair<std::string, std::string>, const JsonObject*, std::less<>> marks_;
};

}  // namespace marrowkit::portfolio
