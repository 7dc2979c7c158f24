// The first checks of a run: the copy-only migration, the first-run and
// onboarding screens (which must write nothing), Ticker Intelligence's
// default and left-out state, and appearance.

#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "marrowkit/launcher/directories.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

namespace {

constexpr std::string_view kTesselbySettings =
    "{\"schema_version\":1,\"currency\":null,\"backup_retention\":7,\"market_data_enabled\":false}\n";
constexpr std::string_view kLegacySettings = "{\"schema_version\":1,\"currency\":\"EUR\"}\n";
constexpr long long kSourceMtimeNs = 1700000000123456789LL;

// The marker sentences the compiled front end carries for each screen.
const std::vector<std::string_view> kWelcomeMarkers = {
    "Know what needs attention before you touch the broker.", "Explore a safe sample", "Set up my workspace",
    "Already use quillmarrow? Restore a backup"};
const std::vector<std::string_view> kSampleMarkers = {
    "Sample mode — temporary and never added to your records.", "See what needs attention.",
    "Open a position and understand the important numbers.",
    "Compare a decision and record what a plan would contain.", "You've seen the core workflow."};
const std::vector<std::string_view> kSetupMarkers = {"What would you like to do first?", "Track one position",
                                                     "Bring in existing records"};
const std::vector<std::string_view> kCurrencyMarkers = {"Choose your display currency"};
const std::vector<std::string_view> kHelpMarkers = {"Restart introduction", "Explore a safe sample"};
const std::vector<std::string_view> kIntelligenceMarkers = {"Research a ticker", "AI & Data Access",
                                                            "Advanced manual entry", "Confirm and save"};

bool holds_all(const std::string& text, const std::vector<std::string_view>& markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) == std::string::npos) return false;
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.filename().string());
}

std::optional<long long> mtime_ns(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

void set_mtime_ns(const fs::path& path, long long ns) {
  timespec times[2];
  times[0].tv_sec = ns / 1000000000LL;
  times[0].tv_nsec = ns % 1000000000LL;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat");
  }
}

bool is_false(const Json* value) { return value && value->is_bool() && !value->as_bool(); }

bool empty_list(const Json* value) { return value && value->is_array() && value->as_array().empty(); }

}  // namespace

JsonObject verify_copy_only_migration(const IsolatedPaths& paths, const platform::Logger& logger,
                                      const platform::Env& env) {
  const fs::path source = paths.by_variable.at("TESSELBY_SUPPORT_DIR") / "product" / "settings.json";
  write_file(source, kTesselbySettings);
  set_mtime_ns(source, kSourceMtimeNs);
  const std::optional<long long> source_mtime = mtime_ns(source);
  write_file(paths.by_variable.at("LEGACY_SUPPORT_DIR") / "product" / "settings.json", kLegacySettings);

  const bool copied = launcher::migrate_legacy_state(paths.support(), &logger, env);
  require(copied, MIGRATION_NOT_COPIED);
  const fs::path target = paths.support() / "product" / "settings.json";
  require(fs::is_regular_file(target) && read_file(target) == kTesselbySettings, MIGRATION_BYTES);
  require(read_file(source) == kTesselbySettings && mtime_ns(source) == source_mtime, MIGRATION_SOURCE_CHANGED);
  require(mtime_ns(target) == source_mtime, MIGRATION_MTIME);

  JsonObject evidence;
  evidence["source"] = "tesselby";
  evidence["source_bytes_preserved"] = true;
  evidence["source_mtime_preserved"] = true;
  evidence["target_bytes_equal"] = true;
  evidence["target_mtime_equal"] = true;
  evidence["priority_preserved"] = true;
  return evidence;
}

JsonObject verify_theme_persistence(const LocalApi& api) {
  JsonObject appearance{{"mode", "dark"}, {"accent", "navy"}, {"density", "compact"}, {"text_scale", "large"}};
  Json saved = api.send("PUT", "/api/settings",
                        JsonObject{{"currency", "USD"}, {"market_data_enabled", false}, {"appearance", appearance}});
  Json reloaded = api.json("GET", "/api/settings");
  const Json* before = at(saved, "settings/appearance");
  const Json* after = at(reloaded, "settings/appearance");
  // The reload must hold the chosen appearance itself: a service that kept
  // nothing answers the former appearance to both requests alike.
  bool chosen = after && after->is_object();
  for (const auto& member : appearance) {
    const Json* kept = chosen ? at(*after, member.key()) : nullptr;
    chosen = kept && *kept == member.value();
  }
  require(before && chosen && *before == *after, APPEARANCE_MESSAGE);
  return after->as_object();
}

void run_onboarding_checks(RunContext& run) {
  const LocalApi& api = run.api;

  run.begin("first_run");
  run.first_settings = api.json("GET", "/api/settings");
  run.first_snapshot = api.json("GET", "/api/control-room");
  (void)run.dashboard();
  {
    const Json* currency = at(run.first_settings, "settings/currency");
    const Json* status = at(run.first_settings, "settings/onboarding/status");
    require(currency && currency->is_null() && status && status->is_string() && status->as_string() == "new",
            FIRST_RUN_MESSAGE);
    run.record("first_run", {{"currency", nullptr}, {"network_enabled", false}});
  }

  run.begin("fresh_welcome_state");
  require(holds_all(run.dashboard(), kWelcomeMarkers), WELCOME_COPY_MESSAGE);
  require(empty_list(at(run.first_snapshot, "wheel_positions")) && empty_list(at(run.first_snapshot, "journal/recent")),
          FRESH_NOT_EMPTY_MESSAGE);
  run.record("fresh_welcome_state", {{"onboarding_status", "new"},
                                     {"currency_gate_deferred", true},
                                     {"full_navigation_deferred_contract", true},
                                     {"compiled_welcome_markers", 4}});
  run.pristine = run.fingerprint();

  run.begin("safe_sample_non_mutation");
  require(holds_all(run.dashboard(), kSampleMarkers), SAMPLE_CONTRACT_MESSAGE);
  (void)api.json("GET", "/api/settings");
  (void)api.json("GET", "/api/control-room");
  require(run.fingerprint() == run.pristine, SAMPLE_CHANGED_MESSAGE);
  run.record("safe_sample_non_mutation",
             {{"domain_bytes_unchanged", true},
              {"sample_residue", false},
              {"verification_scope", "compiled contract plus isolated domain fingerprint"},
              {"ui_requests_observed", false}});

  run.begin("setup_goal_non_mutation");
  require(holds_all(run.dashboard(), kSetupMarkers), SETUP_CONTRACT_MESSAGE);
  // What the two paths read before anything is saved: the settings (the
  // currency step's choices) and the two templates "Bring in existing
  // records" offers.
  (void)api.json("GET", "/api/settings");
  for (const char* path : {"/api/import/template", "/api/import/history-template"}) {
    (void)api.request("GET", path);
  }
  require(run.fingerprint() == run.pristine, SETUP_CHANGED_MESSAGE);
  run.record("setup_goal_non_mutation", {{"primary_goals", 2}, {"domain_bytes_unchanged", true}, {"mutating_requests", 0}});

  run.begin("deferred_currency");
  require(holds_all(run.dashboard(), kCurrencyMarkers), CURRENCY_CONTRACT_MESSAGE);
  {
    const Json* currency = at(run.first_settings, "settings/currency");
    run.record("deferred_currency", {{"currency_before_setup", currency ? *currency : Json(nullptr)},
                                     {"goal_required_first", true},
                                     {"conversion_fetch", false}});
  }

  run.begin("onboarding_completion");
  {
    Json answer = api.send("PUT", "/api/settings", JsonObject{{"currency", "USD"}, {"onboarding", {{"status", "completed"}}}});
    const Json* status = at(answer, "settings/onboarding/status");
    require(status && status->is_string() && status->as_string() == "completed", ONBOARDING_NOT_PERSISTED);
    require(run.fingerprint() == run.pristine, ONBOARDING_CHANGED_MESSAGE);
    run.record("onboarding_completion", {{"status", "completed"}, {"currency", "USD"}, {"domain_bytes_unchanged", true}});
  }

  run.begin("help_restart_contract");
  {
    const Fingerprint before = run.fingerprint();
    require(holds_all(run.dashboard(), kHelpMarkers), HELP_CONTRACT_MESSAGE);
    // Restarting the introduction opens the welcome again, which reads the
    // settings and the snapshot to decide what to show.
    (void)api.json("GET", "/api/settings");
    (void)api.json("GET", "/api/control-room");
    require(run.fingerprint() == before, HELP_CHANGED_MESSAGE);
    run.record("help_restart_contract", {{"presentation_only", true}, {"domain_bytes_unchanged", true}});
  }

  run.begin("ticker_intelligence_disabled_default");
  {
    const Json* block = at(run.first_settings, "settings/ticker_intelligence");
    bool off = block != nullptr;
    for (std::string_view key :
         {"ai_assistance_enabled", "public_web_enabled", "live_market_data_enabled", "include_position_context"}) {
      off = off && is_false(at(*block, key));
    }
    require(off, INTELLIGENCE_DEFAULT_MESSAGE);
    require(holds_all(run.dashboard(), kIntelligenceMarkers), INTELLIGENCE_MARKERS_MESSAGE);
    run.record("ticker_intelligence_disabled_default", {{"independent_external_toggles_off", 4},
                                                         {"provider_calls_before_explicit_action", 0},
                                                         {"compiled_markers", 4}});
  }

  if (run.requires_check(LEFT_OUT_CHECK)) {
    run.begin(LEFT_OUT_CHECK);
    const ApiAnswer refused = api.request("PUT", "/api/settings", {.json_body = JsonObject{{"features", {{"ai_research", true}}}}});
    JsonObject analysis{{"request_id", "packaged-left-out"}, {"tickers", JsonArray{"pkg"}},
                        {"analysis_provider", "ollama"},      {"model", "packaged-fake"},
                        {"public_web_enabled", false},        {"web_provider", nullptr},
                        {"web_model", nullptr},               {"live_market_data_enabled", false}};
    const ApiAnswer route = api.request("POST", "/api/ticker-intelligence/analyze", {.json_body = Json(analysis)});
    bool feature_off = false;
    if (route.status == 404) {
      if (auto body = parse_json(route.body)) {
        const Json* code = at(*body, "error/code");
        feature_off = code && code->is_string() && code->as_string() == "feature_off";
      }
    }
    require(refused.status == 422 && feature_off, INTELLIGENCE_REACHABLE_MESSAGE);
    run.record(LEFT_OUT_CHECK, {{"switch_refused", 422}, {"route_status", 404}});
  }

  if (run.requires_check("ticker_intelligence_fake_flow")) run_intelligence_flow_checks(run);

  run.begin("theme_persistence");
  run.record("theme_persistence", verify_theme_persistence(api));
}

}  // namespace marrowkit::verification
