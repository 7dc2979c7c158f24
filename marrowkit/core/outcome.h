#pragma once
// The answer of an operation that can meet a state conflict: either the
// answer itself, or a conflict sentence (the record is missing, there is no
// event to undo, the trade is already closed). Callers choose their status
// from the type: a command line exits 1 on a conflict, the local service
// answers 409. Printed, a conflict is {"error": sentence} followed by any
// further keys the operation gave it. Holds no state.
//
//   Outcome undo(...) {
//     if (events.empty()) return Outcome::conflict(NO_EVENT_TO_UNDO_MESSAGE);
//     ...
//     return status;                       // the answer
//   }
//   Outcome outcome = undo(...);
//   if (outcome.is_conflict()) ... outcome.conflict_sentence() ...
//   print(outcome.json());                 // the answer, or {"error": ...}

#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::core {

class [[nodiscard]] Outcome {
 public:
  // The answer.
  Outcome(Json answer) : printed_(std::move(answer)) {}  // NOLINT: implicit on purpose

  // A conflict: {"error": sentence} plus `more` (keys in their order).
  static Outcome conflict(std::string_view sentence, JsonObject more = {});

  bool is_conflict() const noexcept { return conflict_; }
  // The sentence of a conflict; std::logic_error when there is none.
  std::string conflict_sentence() const;
  // The answer; std::logic_error on a conflict.
  const Json& answer() const&;
  Json& answer() &;
  Json answer() &&;
  // What is printed or sent: the answer, or the conflict's object.
  const Json& json() const& noexcept { return printed_; }
  Json json() && noexcept { return std::move(printed_); }

 private:
  Outcome(Json printed, bool conflict) : printed_(std::move(printed)), conflict_(conflict) {}
  Json printed_;
  bool conflict_ = false;
};

}  // namespace marrowkit::core
