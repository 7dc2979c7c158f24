#include "marrowkit/verification/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/text.h"
#include "marrowkit/launcher/directories.h"
#include "marrowkit/launcher/local_service.h"
#include "marrowkit/launcher/log_file.h"
#include "marrowkit/launcher/startup.h"
#include "marrowkit/launcher/threads.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/request_ledger.h"
#include "marrowkit/service/security.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::verification {

const std::vector<std::string_view> REQUIRED_CHECKS = {
    "copy_only_migration",
    "first_run",
    "fresh_welcome_state",
    "safe_sample_non_mutation",
    "setup_goal_non_mutation",
    "deferred_currency",
    "onboarding_completion",
    "returning_onboarding_bypass",
    "help_restart_contract",
    "ticker_intelligence_disabled_default",
    "ticker_intelligence_fake_flow",
    "ticker_intelligence_credential_redaction",
    "ticker_intelligence_openrouter_pkce",
    "first_success_checklist_truth",
    "manual_entry",
    "import_preview_confirmation",
    "decision_compare_record",
    "research_source_review",
    "research_thesis_version",
    "research_catalyst_resolution",
    "research_import_confirmation",
    "research_duplicate_confirmation",
    "research_decision_context",
    "research_weekly_review",
    "research_backup_restore",
    "research_export_redaction",
    "backup_restore",
    "sample_workspace_demo",
    "portfolio_exposure_snapshot",
    "portfolio_what_if_non_mutation",
    "portfolio_scenario_volatility_gate",
    "policy_override_ledger",
    "research_evidence_gate",
    "theme_persistence",
    "notification_agent_migration",
    "second_launch_rejection",
    "packaged_api_security",
    "loopback_request_ledger",
    "zero_network_disabled",
    "clean_shutdown",
};

const std::vector<std::string_view> AI_FLOW_CHECKS = {
    "ticker_intelligence_fake_flow",
    "ticker_intelligence_credential_redaction",
    "ticker_intelligence_openrouter_pkce",
};

const std::vector<std::string_view> ISOLATED_ENVIRONMENT = {
    "QUILLMARROW_SUPPORT_DIR", "QUILLMARROW_PRODUCT_DATA_DIR", "MARROWKIT_DATA_DIR", "TESSELBY_SUPPORT_DIR",
    "TESSELBY_PRODUCT_DATA_DIR", "LEGACY_SUPPORT_DIR", "LEGACY_PRODUCT_DATA_DIR",
};

namespace {

constexpr std::string_view kRuntimeVariables[] = {
    "QUILLMARROW_PACKAGED", "QUILLMARROW_API_TOKEN", "QUILLMARROW_EXPECTED_HOST", "QUILLMARROW_REQUEST_LEDGER_PATH"};

bool ai_research_left_out() {
  const app::LeftOutFeatures features = app::left_out(platform::process_environment());
  return std::any_of(features.begin(), features.end(), [](const auto& f) { return f.first == "ai_research"; });
}

// `path` is `root` or lies below it (both resolved).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// The four runtime variables as they were, put back by restore().
class RuntimeEnvironment {
 public:
  RuntimeEnvironment() {
    for (std::string_view name : kRuntimeVariables) {
      const char* value = std::getenv(std::string(name).c_str());
      former_.emplace_back(std::string(name), value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void set(std::string_view name, const std::string& value) { ::setenv(std::string(name).c_str(), value.c_str(), 1); }
  void restore() {
    for (const auto& [name, value] : former_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> former_;
};

void write_report(const fs::path& path, const JsonObject& report, const platform::Env& env) {
  storage::atomic_write_json(path, Json(report), env);
}

}  // namespace

std::vector<std::string> required_checks() {
  std::vector<std::string> names;
  const bool left_out = ai_research_left_out();
  for (std::string_view name : REQUIRED_CHECKS) {
    if (left_out && std::find(AI_FLOW_CHECKS.begin(), AI_FLOW_CHECKS.end(), name) != AI_FLOW_CHECKS.end()) continue;
    names.emplace_back(name);
  }
  if (left_out) names.emplace_back(LEFT_OUT_CHECK);
  return names;
}

IsolatedPaths validate_isolated_release_environment() {
  std::vector<std::pair<std::string, std::string>> raw;
  for (std::string_view name : ISOLATED_ENVIRONMENT) {
    const char* value = std::getenv(std::string(name).c_str());
    std::string text = value ? trim(value) : std::string();
    if (text.empty()) throw std::runtime_error(std::string(ISOLATION_REQUIRED_MESSAGE));
    raw.emplace_back(std::string(name), std::move(text));
  }
  std::error_code ec;
  const fs::path temporary = fs::weakly_canonical(fs::temp_directory_path());
  IsolatedPaths paths;
  for (const auto& [name, text] : raw) {
    fs::path resolved = fs::weakly_canonical(fs::absolute(platform::expand_user(text))).lexically_normal();
    if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
    if (!inside(resolved, temporary)) throw std::runtime_error(std::string(ISOLATION_TEMPORARY_MESSAGE));
    paths.by_variable[name] = resolved;
  }
  for (auto a = paths.by_variable.begin(); a != paths.by_variable.end(); ++a) {
    for (auto b = std::next(a); b != paths.by_variable.end(); ++b) {
      if (a->second == b->second) throw std::runtime_error(std::string(ISOLATION_DISTINCT_MESSAGE));
    }
  }
  for (const auto& [name, path] : paths.by_variable) fs::create_directories(path);
  return paths;
}

bool is_packaged_layout(const fs::path& executable) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(executable), ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return false;
#if defined(_WIN32)
  return ascii_lower(resolved.extension().string()) == ".exe" && ascii_lower(resolved.stem().string()) == "quillmarrow" &&
         fs::is_directory(resolved.parent_path() / "_internal", ec);
#else
  return resolved.generic_string().find(".app/Contents/MacOS/") != std::string::npos;
#endif
}

Fingerprint domain_fingerprint(const fs::path& records, const fs::path& product) {
  Fingerprint fingerprint;
  auto add = [&](const fs::path& root, std::string_view prefix, bool skip_presentation) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const fs::path relative = it->path().lexically_relative(root);
      const std::string key = relative.generic_string();
      if (skip_presentation && (key == "settings.json" || key == "legacy-migration-notice.json")) continue;
      fingerprint[std::string(prefix) + key] = sha256_hex(read_bytes(it->path()));
    }
  };
  add(records, "financial/", false);
  add(product, "product/", true);
  return fingerprint;
}

std::string packaged_dashboard_text(const fs::path& executable) {
  std::vector<fs::path> candidates;
  if (app::packaged_build(platform::process_environment())) candidates.push_back(executable.parent_path() / "dashboard");
  if (auto configured = platform::env_value("QUILLMARROW_STATIC_DIR"); configured && !trim(*configured).empty()) {
    candidates.push_back(platform::resolve_user_path(*configured));
  }
  for (const fs::path& root : candidates) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string extension = it->path().extension().string();
      if (it->is_regular_file(ec) && (extension == ".js" || extension == ".css" || extension == ".html")) {
        files.push_back(it->path());
      }
    }
    if (files.empty()) continue;
    std::sort(files.begin(), files.end());
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i) text += '\n';
      text += read_bytes(files[i]);
    }
    return text;
  }
  throw CheckFailed(std::string(DASHBOARD_MISSING_MESSAGE));
}

std::string result_line(std::string_view status, const fs::path& report) {
  JsonObject line;
  line["status"] = status;
  line["report"] = report.string();
  JsonWriteOptions options;
  options.sort_keys = false;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return write_json(line, options);
}

JsonObject run_packaged_e2e(const fs::path& report_path, const fs::path& executable, const RunOptions& options) {
  IsolatedPaths paths = validate_isolated_release_environment();
  if (!is_packaged_layout(executable)) throw std::runtime_error(std::string(PACKAGED_LAYOUT_MESSAGE));
  const fs::path report = fs::absolute(report_path);
  const fs::path packaged_executable = fs::weakly_canonical(fs::absolute(executable));

  // Set-up: the service on its own port and token, the runtime variables.
  const std::string token = service::new_session_token();
  platform::register_secret(token);
  // The run's seams: the system's, over the isolated folders.
  platform::Env env = platform::system_env();
  env.records_dir = paths.records();
  env.product_dir = paths.product();
  auto wiring = std::make_shared<service::Wiring>(env);
  launcher::ServiceConfig config{token, launcher::dashboard_dir(), true, wiring};
  std::unique_ptr<launcher::LocalService> service = launcher::make_local_api_service(config);
  const int port = service->port();
  RuntimeEnvironment environment;
  environment.set("QUILLMARROW_PACKAGED", "1");
  environment.set("QUILLMARROW_API_TOKEN", token);
  environment.set("QUILLMARROW_EXPECTED_HOST", "127.0.0.1:" + std::to_string(port));
  environment.set(service::REQUEST_LEDGER_ENV,
                  (paths.support() / "release-evidence" / "request-ledger.jsonl").string());

  platform::Logger logger = launcher::configure_logging(paths.support());
  RunContext run(paths, packaged_executable, LocalApi(port, token), logger, env);
  run.options = options;
  run.wiring = wiring;
  run.required = required_checks();

  bool thread_stopped = false;
  launcher::DaemonThread api;
  bool started = false;
  auto stop_and_restore = [&] {
    if (started) {
      service->stop();
      thread_stopped = api.join_for(launcher::STOP_JOIN_LIMIT);
      const std::string port_text = std::to_string(port);
      if (thread_stopped) logger.info(platform::event_line("clean_shutdown", {{"port", port_text}}));
      else logger.warning(platform::event_line("shutdown_timeout", {{"port", port_text}}));
      if (!thread_stopped) (void)service.release();  // the thread still uses it
    }
    if (run.fakes_installed) remove_intelligence_fakes(run);
    environment.restore();
  };

  try {
    run.begin("copy_only_migration");
    run.record("copy_only_migration", verify_copy_only_migration(paths, logger, env));

    launcher::LocalService* served = service.get();
    api = launcher::DaemonThread(std::string(API_THREAD_NAME), [served, logger] {
      try {
        served->serve();
      } catch (const std::exception& e) {
        logger.warning(platform::event_line("local_service_failed"), e);
      }
    }, logger);
    started = true;
    launcher::wait_until_ready(port, *env.clock);
    {
      NetworkBlock block;
      run.block = &block;
      run_onboarding_checks(run);
      run_ledger_checks(run);
      run.block = nullptr;
    }
    run_platform_checks(run);
  } catch (...) {
    run.block = nullptr;
    stop_and_restore();
    throw;
  }
  stop_and_restore();
  verify_clean_shutdown(run, thread_stopped);

  std::vector<std::string> missing;
  for (const std::string& name : run.required) {
    if (!run.checks.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) throw CheckFailed(std::string(OMITTED_CHECKS_HEAD) + quoted_list(missing));

  JsonObject written;
  written["schema_version"] = REPORT_SCHEMA_VERSION;
  written["status"] = "pass";
  written["generated_at"] = platform::format_audit_timestamp(run.env.clock->now());
  written["packaged_executable"] = packaged_executable.string();
  written["checks"] = run.checks;
  JsonArray attempts;
  for (const std::string& address : run.network_attempts) attempts.emplace_back(address);
  written["external_network_attempts"] = std::move(attempts);
  write_report(report, written, run.env);
  return written;
}

int release_verification_main(const fs::path& report_path, const fs::path& executable, std::ostream& out) {
  const char* value = std::getenv(std::string(SWITCH_ENV).c_str());
  if (!value || std::string_view(value) != "1") throw std::runtime_error(std::string(SWITCH_REQUIRED_MESSAGE));
  JsonObject report = run_packaged_e2e(report_path, executable);
  out << result_line(report.at("status").as_string(), fs::absolute(report_path)) << "\n";
  out.flush();
  return 0;
}

}  // namespace marrowkit::verification
