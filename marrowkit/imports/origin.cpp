/*
 * Supplies the defaults of an import origin, as a plain file uses them: a history stage is refused
 * unless it is acceptable, while the other hooks change nothing and answer empty, so a derived
 * origin overrides just what it adds.
 */
#include "marrowkit/imports/origin.h"

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/stage.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {

std::string_view ImportOrigin::name() const { return FILE_ORIGIN_NAME; }

void ImportOrigin::check_stage(const Json& stage, std::string_view, const platform::Env&) const {
  // A stage that is not an object, or whose mode is another one, passes without a refusal.
  const bool history = stage.is_object() && text_or_empty(stage.as_object(), "mode") == MODE_TRANSACTION_HISTORY;
  if (history && !history_stage_acceptable(stage))
    throw FinancialValidationError("import", std::string(BLOCKED_HISTORY));
}

std::optional<SetAsides> ImportOrigin::set_asides_in_force(const Json&, const platform::Env&) const {
  return std::nullopt;
}

void ImportOrigin::before_replay(Json&, wheel::ImportedHistoryEvent&, std::string_view,
                                 const std::optional<std::string>&, const platform::Env&) const {}

JsonObject ImportOrigin::audit_keys(const Json&) const { return {}; }

void ImportOrigin::after_confirm(const Json&, const platform::Env&) const {}

std::optional<Placement> ImportOrigin::place(const Json&, const ConfirmRequest&, const platform::Env&) const {
  return std::nullopt;
}

void ImportOrigin::after_placed(const Json&, const ConfirmRequest&, const platform::Env&) const {}

const ImportOrigin& file_origin() {
  // Built once, on the first call, even when threads race to it; callers share the one object by
  // reference.
  static const ImportOrigin file;
  return file;
}

}  // namespace marrowkit::imports
