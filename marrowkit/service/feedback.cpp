/*
 * Puts together the text of a feedback mail and returns it as JSON without sending it. The caller
 * supplies the platform facts, usually from running_platform, and build_feedback_draft collects
 * the lines, adding version, packaging state and feature switches. The diagnostics export goes
 * last, and only on request, before everything is joined into one body.
 */
#include "marrowkit/service/feedback.h"

#include <sys/utsname.h>

#include <vector>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/env.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

std::string platform_id_of(std::string_view system_name) {
  std::string lower = ascii_lower(system_name);
  if (lower == "darwin") return "darwin";
  if (lower == "linux") return "linux";
  // Matched by prefix because these systems add more to the name: "MINGW64_NT-10.0" is lowered to
  // "mingw64_nt-10.0" and becomes "win32".
  if (lower.rfind("windows", 0) == 0 || lower.rfind("mingw", 0) == 0 || lower.rfind("cygwin", 0) == 0) return "win32";
  return lower;
}

std::string switch_list(const platform::Env& env) {
  JsonObject settings = app::load_settings(env);
  const app::SettingsView switches(settings);
  std::string list;
  for (std::string_view name : app::FEATURE_NAMES) {
    if (!list.empty()) list += ", ";
    list += std::string(name) + (switches.feature_on(name) ? "=on" : "=off");
  }
  return list;
}

}  // namespace

PlatformFacts running_platform() {
  struct utsname names {};
  // On failure the facts are all empty, and platform_line then reduces to "()".
  if (uname(&names) != 0) return {};
  return {platform_id_of(names.sysname), names.release, names.machine};
}

std::string platform_line(const PlatformFacts& facts) {
  std::string display = facts.platform_id == "darwin"  ? "macOS"
                        : facts.platform_id == "win32" ? "Windows"
                        : facts.platform_id == "linux" ? "Linux"
                                                       : facts.platform_id;
  return trim(display + " " + facts.release + " (" + facts.machine + ")");
}

Json build_feedback_draft(bool include_diagnostics, const PlatformFacts& facts, const platform::Env& env) {
  // Only the exact value "1" counts; an unset variable or any other text gives "(development)".
  bool packaged = platform::env_value("QUILLMARROW_PACKAGED", *env.environment) == std::optional<std::string>("1");
  std::string version(app::VERSION);
  std::vector<std::string> lines = {
      "quillmarrow " + version + (packaged ? " (packaged)" : " (development)"),
      "Platform: " + platform_line(facts),
      "Features: " + switch_list(env),
      "",
      "What happened:",
      "",
      "",
      "What I expected:",
      "",
      "",
      std::string(DRAFT_FILLED_IN_LINE),
      std::string(DRAFT_NOTHING_PRIVATE_LINE),
  };
  if (include_diagnostics) {
    // The export's closing newlines are stripped, so the body ends with its last visible
    // character.
    std::string exported = store_text(Json(app::export_design_partner_diagnostics(env)));
    while (!exported.empty() && exported.back() == '\n') exported.pop_back();
    lines.emplace_back();
    lines.emplace_back(DIAGNOSTICS_DIVIDER);
    lines.push_back(std::move(exported));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, so each empty entry becomes a blank line and none trails the
    // body.
    if (i) body += '\n';
    body += lines[i];
  }
  JsonObject draft;
  draft["to"] = app::FEEDBACK_ADDRESS;
  draft["subject"] = "quillmarrow " + version + " feedback";
  draft["body"] = std::move(body);
  draft["diagnostics_included"] = include_diagnostics;
  return draft;
}

}  // namespace marrowkit::service
