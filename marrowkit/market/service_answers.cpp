/*
 * Turns an HTTP answer into a JSON object or an InvalidValueError, and tests a stored document's
 * schema version without throwing.
 */
#include "marrowkit/market/service_answers.h"

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::market {

JsonObject json_object_answer(const HttpResponse& answer) {
  // The status is tested first, so the body of an error answer is never parsed.
  if (!answer.ok()) throw InvalidValueError("the service answered status " + std::to_string(answer.status));
  std::optional<Json> parsed = parse_json(answer.body);
  if (!parsed || !parsed->is_object()) throw InvalidValueError("the answer is not a JSON object");
  return std::move(parsed->as_object());
}

bool is_schema_version(const JsonObject& document, std::int64_t version) {
  const Json* found = document.if_contains("schema_version");
  if (!found) return false;
  if (found->is_int64()) return found->as_int64() == version;
  // A negative version is ruled out before the cast; otherwise -1 would become
  // 18446744073709551615 and could equal a stored number.
  if (found->is_uint64()) return version >= 0 && found->as_uint64() == static_cast<std::uint64_t>(version);
  return false;
}

}  // namespace marrowkit::market
