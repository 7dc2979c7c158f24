/*
 * Builds and reads an outcome, whose one JSON value is either the answer or the conflict's object,
 * told apart by a flag. Asking for the wrong one throws std::logic_error.
 */
#include "marrowkit/core/outcome.h"

#include <stdexcept>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

Outcome Outcome::conflict(std::string_view sentence, JsonObject more) {
  JsonObject printed;
  printed["error"] = sentence;
  // Entries follow the sentence in their order; an "error" key among them would replace the
  // sentence that conflict_sentence reads back.
  for (auto& entry : more) printed[entry.key()] = std::move(entry.value());
  return Outcome(Json(std::move(printed)), true);
}

std::string Outcome::conflict_sentence() const {
  if (!conflict_) throw std::logic_error("the outcome is an answer, not a conflict");
  return std::string(printed_.as_object().at("error").as_string());
}

const Json& Outcome::answer() const& {
  if (conflict_) throw std::logic_error("the outcome is a conflict: " + conflict_sentence());
  return printed_;
}

Json& Outcome::answer() & {
  if (conflict_) throw std::logic_error("the outcome is a conflict: " + conflict_sentence());
  return printed_;
}

Json Outcome::answer() && {
  if (conflict_) throw std::logic_error("the outcome is a conflict: " + conflict_sentence());
  return std::move(printed_);
}

}  // namespace marrowkit::core
