#pragma once
// The checks of a verification run and what they share. Each check drives
// the running service through the loopback client (or calls a local
// operation), raises CheckFailed with its sentence when what it checks does
// not hold, and records its fixed evidence only after all of its
// assertions held.
//
// Families, in run order:
//   onboarding_checks.cpp   the copy-only migration (before the service
//                           starts), first run and onboarding, Ticker
//                           Intelligence, appearance;
//   ledger_checks.cpp       ledgers, import, decisions, research, backups,
//                           the sample, the API's security, portfolio
//                           analysis, the closed network, the request ledger;
//   platform_checks.cpp     the daily-check scheduler, the single instance,
//                           the clean shutdown.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/wiring.h"
#include "marrowkit/verification/harness.h"
#include "marrowkit/verification/local_api.h"
#include "marrowkit/verification/network_block.h"

namespace marrowkit::verification {

struct RunContext {
  RunContext(IsolatedPaths paths, fs::path executable, LocalApi api, platform::Logger logger, platform::Env env)
      : paths(std::move(paths)),
        executable(std::move(executable)),
        api(std::move(api)),
        logger(std::move(logger)),
        env(std::move(env)) {}

  IsolatedPaths paths;
  fs::path executable;
  LocalApi api;
  platform::Logger logger;
  // The seams of the run: its clock dates what the checks write and stamps
  // the report; the service under check is built on the same.
  platform::Env env;
  RunOptions options;
  std::vector<std::string> required;  // required_checks() as the run began
  JsonObject checks;
  std::vector<std::string> network_attempts;
  const NetworkBlock* block = nullptr;
  // The wiring of the service under check: the Ticker Intelligence checks
  // put their stand-ins in it.
  service::WiringPtr wiring = nullptr;
  bool fakes_installed = false;  // the Ticker Intelligence stand-ins are in place

  // Shared between checks.
  Json first_settings;
  Json first_snapshot;
  Fingerprint pristine;
  Fingerprint marked;
  std::string option_id;         // the hand-entered call
  std::string source_id;         // the reviewed research source
  long long source_version = 0;  // its version after the review
  std::string source_title;

  bool requires_check(std::string_view name) const {
    return std::find(required.begin(), required.end(), name) != required.end();
  }
  // Announces a check (the test hook runs here).
  void begin(std::string_view name) const;
  // {status: "pass", evidence} under `name`; a name is recorded once.
  void record(std::string_view name, JsonObject evidence);
  Fingerprint fingerprint() const { return domain_fingerprint(paths.records(), paths.product()); }
  // The compiled front end's text, read on first use.
  const std::string& dashboard();

 private:
  std::optional<std::string> dashboard_;
};

// --- Helpers of the checks ----------------------------------------------------------

// The value at a "/"-separated path of object keys; nullptr when absent.
const Json* at(const Json& value, std::string_view path);
// Fails with `sentence` unless `holds`.
void require(bool holds, std::string_view sentence);
// Text, integer and list readers that fail with the given sentence.
std::string text_at(const Json& value, std::string_view path, std::string_view sentence);
// "[a, b]" with each item quoted as a JSON string.
std::string quoted_list(const std::vector<std::string>& items);
// The user's local day at `clock`'s now, shifted by `days`, as an ISO date.
std::string local_day_text(const platform::Clock& clock, int days);
// `clock`'s now in UTC (audit form), shifted by whole days.
std::string utc_shifted(const platform::Clock& clock, int days);

// --- The families -------------------------------------------------------------------

JsonObject verify_copy_only_migration(const IsolatedPaths& paths, const platform::Logger& logger,
                                      const platform::Env& env);
void run_onboarding_checks(RunContext& run);
// `theme_persistence`: saves a chosen appearance and reloads the settings;
// the evidence is the reloaded appearance.
JsonObject verify_theme_persistence(const LocalApi& api);
// The three checks of a build that keeps Ticker Intelligence (intelligence_checks.cpp).
void run_intelligence_flow_checks(RunContext& run);
// Puts the service's own analysis-provider resolver and credential store back.
void remove_intelligence_fakes(RunContext& run);
void run_ledger_checks(RunContext& run);
void run_platform_checks(RunContext& run);
void verify_clean_shutdown(RunContext& run, bool thread_stopped);

}  // namespace marrowkit::verification
