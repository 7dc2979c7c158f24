/*
 * Keeps the results of a verification run and gives its checks their small readers and formatters.
 * require and text_at turn a failed expectation into CheckFailed, so a check that records last
 * leaves no entry when it fails; record itself only writes passes.
 */
#include "marrowkit/verification/checks.h"

#include <chrono>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

void RunContext::begin(std::string_view name) const {
  if (options.before_check) options.before_check(name);
}

void RunContext::record(std::string_view name, JsonObject evidence) {
  // Throws before the first evidence could be overwritten, and as a logic_error, since a repeated
  // name is a mistake in the checks.
  if (checks.contains(name)) throw std::logic_error("a check was recorded twice: " + std::string(name));
  JsonObject entry;
  entry["status"] = "pass";
  entry["evidence"] = std::move(evidence);
  checks[name] = std::move(entry);
}

const std::string& RunContext::dashboard() {
  if (!dashboard_) dashboard_ = packaged_dashboard_text(executable);
  return *dashboard_;
}

const Json* at(const Json& value, std::string_view path) { return member_at_path(value, path, '/'); }

void require(bool holds, std::string_view sentence) {
  if (!holds) throw CheckFailed(std::string(sentence));
}

std::string text_at(const Json& value, std::string_view path, std::string_view sentence) {
  const Json* found = at(value, path);
  // A value of another type fails with the same sentence as a missing one.
  if (!found || !found->is_string()) throw CheckFailed(std::string(sentence));
  return std::string(found->as_string());
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += write_json(Json(items[i]), JsonWriteOptions{});
  }
  return text + "]";
}

std::string local_day_text(const platform::Clock& clock, int days) {
  // Counting in sys_days carries over month ends: 31 January plus 1 gives 1 February.
  const auto day = std::chrono::sys_days(app::local_day(clock.now())) + std::chrono::days(days);
  return platform::iso_date(std::chrono::year_month_day(day));
}

std::string utc_shifted(const platform::Clock& clock, int days) {
  return platform::format_audit_timestamp(clock.now() + std::chrono::days(days));
}

}  // namespace marrowkit::verification
