/*
 * Runs the settings functions against a sandboxed product directory, with the environment
 * variables they depend on cleared beforehand. Most tests put raw text into settings.json, call
 * load_settings or update_settings, and compare both the answered view and the bytes on disk,
 * because the two differ on purpose: the view carries migrated, masked and computed values that
 * the file does not. The larger tests are tables of cases that share one loop. In the update table
 * the cases also share one file, so their order matters. The last test needs no file and checks
 * SettingsView over settings objects built in memory.
 */
#include "marrowkit/app/settings.h"

#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::app {
namespace {

using testing::ScopedEnv;

// Expected values are written as JSON text and compared as parsed values, so the order of keys
// inside an object does not affect a comparison.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Each test gets the same starting point: no store package, no edition, no packaged flag, no
// development features and no Ollama address from the environment. Without this the expected
// edition name and feature switches would depend on the machine running the tests.
class SettingsTest : public testing::SandboxTest {
 protected:
  // The override lives outside the fixture, so the destructor has to hand it back as nullopt;
  // otherwise it would carry over into later tests of the same process.
  SettingsTest() { override_store_package_for_testing(false); }
  ~SettingsTest() override { override_store_package_for_testing(std::nullopt); }

  std::filesystem::path file() const { return product() / "settings.json"; }
  // Writes the text as given, which lets a test place damaged, outdated or foreign content that
  // update_settings itself would not produce.
  void store(std::string_view text) { testing::write_file(file(), text); }
  // Parses the file directly and not through load_settings, so a test sees what was really saved,
  // before migration, feature masking or the added edition key.
  Json stored() const { return parse(testing::read_file(file())); }

  // These are members, so the variables stay unset for the whole test body. A test that needs a
  // value declares its own ScopedEnv on top, and the end of that scope brings back the unset
  // state.
  ScopedEnv edition_{"QUILLMARROW_EDITION", std::nullopt};
  ScopedEnv packaged_{"QUILLMARROW_PACKAGED", std::nullopt};
  ScopedEnv dev_{"QUILLMARROW_DEV_FEATURES", std::nullopt};
  ScopedEnv ollama_{"QUILLMARROW_OLLAMA_BASE_URL", std::nullopt};
};

TEST_F(SettingsTest, WithoutAFileTheDefaultsAreReadAndNothingIsWritten) {
  JsonObject view = load_settings(env());
  // Checked right after the read, since answering the defaults must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(view.at("schema_version"), 2);
  EXPECT_TRUE(view.at("currency").is_null());
  EXPECT_EQ(view.at("backup_retention"), 7);
  for (auto name : FEATURE_NAMES) EXPECT_EQ(view.at("features").at(name), false) << name;
  // Together with the loop above, the count proves that the block holds the six known names and
  // nothing else.
  EXPECT_EQ(view.at("features").as_object().size(), 6u);
  EXPECT_EQ(view.at("onboarding"), parse(R"({"version":1,"status":"new","checklist_dismissed":false})"));
  EXPECT_EQ(view.at("appearance"),
            parse(R"({"mode":"system","accent":"emerald","density":"comfortable","text_scale":"standard"})"));
  EXPECT_EQ(view.at("notifications"),
            parse(R"({"enabled":false,"expiry_days_ahead":7,"include_planned_decisions":true})"));
  EXPECT_EQ(view.at("ticker_intelligence").at("ollama_base_url"), "http://127.0.0.1:11434");
  EXPECT_EQ(view.at("ticker_intelligence").at("analysis_provider"), "ollama");
  EXPECT_EQ(view.at("ticker_intelligence").as_object().size(), 10u);
  EXPECT_EQ(view.at("edition").at("name"), "direct_download");
  EXPECT_FALSE(view.contains("recovery_message"));
  EXPECT_TRUE(recovery_issues(env()).empty());
}

// One stored file and the places in the read view that matter for it. Parts of the view that are
// not listed are not checked.
struct ReadCase {
  const char* name;
  const char* file;
  std::vector<std::pair<const char*, const char*>> expected;  // JSON pointer → JSON value
  // Sets QUILLMARROW_DEV_FEATURES to 1 for the case. Without it a stored market_data switch reads
  // as off, which the second case of the table relies on.
  bool dev_features = false;
  bool store_edition = false;
};

TEST_F(SettingsTest, ReadViewTable) {
  // Switches are read by truthiness, not by type: 2.5, the text "no" and the object {"a":0} count
  // as on, while 0 and an empty array count as off. Connector ids are filtered by pattern first:
  // "Alpaca" is dropped for its capital letter and "x" for being shorter than two characters, and
  // the remaining values 1, 0 and "y" become true, false and true. The older keys, such as
  // market_data_enabled and notifications.enabled, are expected to follow the feature switches.
  const ReadCase cases[] = {
      {"v1 is migrated from the older consents (dev features)",
       R"({"schema_version":1,"market_data_enabled":true,"notifications":{"enabled":1},
           "ticker_intelligence":{"ai_assistance_enabled":""}})",
       {{"/features/market_data", "true"}, {"/features/notifications", "true"}, {"/features/ai_research", "false"},
        {"/market_data_enabled", "true"}, {"/notifications/enabled", "true"}, {"/schema_version", "2"}},
       true},
      {"v1 in a build that leaves market data out",
       R"({"schema_version":1,"market_data_enabled":true,"notifications":{"enabled":true}})",
       {{"/features/market_data", "false"}, {"/market_data_enabled", "false"}, {"/features/notifications", "true"}}},
      {"truthiness of stored switches",
       R"({"schema_version":2,"features":{"crypto":2.5,"connectors":"no","mobile_link":[],"notifications":{"a":0},
           "market_data":0,"other":true}})",
       {{"/features/crypto", "true"}, {"/features/connectors", "true"}, {"/features/mobile_link", "false"},
        {"/features/notifications", "true"}, {"/features/market_data", "false"}, {"/notifications/enabled", "true"}},
       true},
      {"features that are not an object are all off", R"({"schema_version":2,"features":["crypto"]})",
       {{"/features/crypto", "false"}}},
      {"connector switches keep valid ids as booleans",
       R"({"schema_version":2,"connector_switches":{"alpaca":1,"Alpaca":true,"x":true,"ok_id":0,"kraken":"y"}})",
       {{"/connector_switches", R"({"alpaca":true,"ok_id":false,"kraken":true})"}}},
      {"connector switches that are not an object", R"({"schema_version":2,"connector_switches":"alpaca"})",
       {{"/connector_switches", "{}"}}},
      {"blocks are laid over their defaults",
       R"({"schema_version":2,"appearance":{"mode":"dark","extra":1},"notifications":{"expiry_days_ahead":30},
           "ticker_intelligence":"broken"})",
       {{"/appearance/mode", "\"dark\""}, {"/appearance/accent", "\"emerald\""}, {"/appearance/extra", "1"},
        {"/notifications/expiry_days_ahead", "30"}, {"/notifications/include_planned_decisions", "true"},
        {"/ticker_intelligence/analysis_provider", "\"ollama\""}}},
      {"no onboarding block with a currency reads completed", R"({"schema_version":2,"currency":"EUR"})",
       {{"/onboarding", R"({"version":1,"status":"completed","checklist_dismissed":false})"}}},
      {"no onboarding block without a currency reads new", R"({"schema_version":2,"onboarding":null})",
       {{"/onboarding/status", "\"new\""}}},
      {"onboarding of another version",
       R"({"schema_version":2,"onboarding":{"version":2,"status":"completed"}})",
       {{"/onboarding",
         R"({"version":1,"status":"skipped","checklist_dismissed":false,"recovery_message":"Onboarding settings use an unsupported version. The normal workspace remains available and the stored value was preserved."})"}}},
      {"onboarding status outside the list reads skipped",
       R"({"schema_version":2,"onboarding":{"version":1,"status":"done","checklist_dismissed":1,"step":4}})",
       {{"/onboarding", R"({"version":1,"status":"skipped","checklist_dismissed":true})"}}},
      {"unknown keys are carried along", R"({"schema_version":2,"future_key":{"a":[1]}})",
       {{"/future_key", R"({"a":[1]})"}}},
      {"the store edition forces connectors off", R"({"schema_version":2,"features":{"connectors":true}})",
       {{"/features/connectors", "false"}, {"/edition/name", "\"microsoft_store\""}},
       true,
       true},
  };
  for (const auto& c : cases) {
    // Both variables are set anew in each round and released at its end, so a case never inherits
    // the edition or feature state of the one before it.
    ScopedEnv dev("QUILLMARROW_DEV_FEATURES", c.dev_features ? std::optional<std::string>("1") : std::nullopt);
    ScopedEnv edition("QUILLMARROW_EDITION", c.store_edition ? std::optional<std::string>("microsoft_store")
                                                             : std::nullopt);
    store(c.file);
    // The bytes are kept so the end of the round can show that migration and clean-up happen in
    // the answer only, even for a version 1 file.
    std::string before = testing::read_file(file());
    // Held as a Json value and not as an object because find_pointer is a member of the value
    // type.
    Json view = load_settings(env());
    for (const auto& [pointer, value] : c.expected) {
      boost::system::error_code ec;
      const Json* found = view.find_pointer(pointer, ec);
      // A key absent from the view gives a null pointer, so the test has to stop here before the
      // next line dereferences it.
      ASSERT_NE(found, nullptr) << c.name << " " << pointer;
      EXPECT_EQ(*found, parse(value)) << c.name << " " << pointer;
    }
    EXPECT_EQ(testing::read_file(file()), before) << c.name << ": reading never writes";
  }
  // Migrating version 1, dropping bad connector ids and meeting an onboarding block of another
  // version are all ordinary reads: none of them files a recovery issue.
  EXPECT_TRUE(recovery_issues(env()).empty());
}

TEST_F(SettingsTest, UnsupportedVersionsAreIsolatedWithTheirIssue) {
  // Three ways to be unsupported: no version at all, a number above 2, and the right digit stored
  // as text. The last shows that the version is compared with its type and not converted.
  for (const char* text : {"{}", R"({"schema_version":3,"currency":"EUR"})", R"({"schema_version":"2"})"}) {
    store(text);
    JsonObject view = load_settings(env());
    EXPECT_EQ(view.at("recovery_message"), "Settings were reset because their version is unsupported.") << text;
    EXPECT_TRUE(view.at("currency").is_null());
    EXPECT_EQ(view.at("edition").at("name"), "direct_download");
    // The read moves the file away, so a second load would find nothing and answer plain defaults.
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    auto issues = recovery_issues(env());
    // Holds in the second and third rounds too: isolating settings.json again must leave one issue
    // for the record, not a growing list.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "unsupported_schema");
    EXPECT_EQ(issues[0].record, "settings.json");
    EXPECT_EQ(issues[0].message,
              "settings.json uses a settings version this build cannot read and was isolated. The default settings "
              "are in use until it is restored.");
    ASSERT_TRUE(issues[0].quarantined_path);
    // The isolated copy has to match the input byte for byte, since it is what a user would
    // restore from.
    EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), text);
  }
}

TEST_F(SettingsTest, DamagedFileReadsAsDefaultsAfterIsolation) {
  // The text breaks off after the comma, so it fails as JSON before any version can be looked at.
  store("{\"schema_version\": 2,");
  JsonObject view = load_settings(env());
  // The sentence in the view is kept for unsupported versions; a damaged file is reported through
  // its recovery issue alone.
  EXPECT_FALSE(view.contains("recovery_message"));
  EXPECT_EQ(view.at("onboarding").at("status"), "new");
  auto issues = recovery_issues(env());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "corrupt_json");
}

// An update that must be refused, with the exact field and sentence the error has to carry.
struct RefusalCase {
  const char* name;
  SettingsUpdate update;
  // Names the member of the update, or a dotted path when the fault is in a key inside a block, as
  // in onboarding.status.
  const char* field;
  const char* message;
  bool store_edition = false;
};

// Returned by value, so the object is taken out of the temporary that parse creates before that
// temporary ends.
JsonObject object(std::string_view text) { return parse(text).as_object(); }

TEST_F(SettingsTest, RefusalsNameTheFieldAndLeaveTheFileAsItWas) {
  // The table fixes which fault is reported when several are present. Connector ids come before
  // features, unknown feature names come before left-out ones, and within a group the
  // alphabetically first name is reported whatever the order given: of "zz-top", "ok_id" and "a"
  // the answer is "a", which is too short, and its null value does not excuse it. With market_data
  // and ai_research both left out of the build, ai_research is named first.
  const RefusalCase cases[] = {
      {"connector id with a capital letter", {.connector_switches = object(R"({"Alpaca":true})")},
       "connector_switches", "Unknown connector id: Alpaca."},
      {"first bad connector id in alphabetical order",
       {.connector_switches = object(R"({"zz-top":true,"ok_id":true,"a":null})")}, "connector_switches",
       "Unknown connector id: a."},
      {"connector ids are checked before features",
       {.features = object(R"({"bogus":true})"), .connector_switches = object(R"({"X":true})")},
       "connector_switches", "Unknown connector id: X."},
      {"unknown feature, first in alphabetical order", {.features = object(R"({"zeta":true,"alpha":false})")},
       "features", "Unknown feature switch: alpha."},
      {"unknown features before left-out ones", {.features = object(R"({"ai_research":true,"zzz":false})")},
       "features", "Unknown feature switch: zzz."},
      {"left-out feature switched on", {.features = object(R"({"ai_research":true})")}, "features",
       "Ticker Intelligence is not in this version."},
      {"left-out features visited alphabetically", {.features = object(R"({"market_data":1,"ai_research":"on"})")},
       "features", "Ticker Intelligence is not in this version."},
      {"connectors in the store edition", {.features = object(R"({"connectors":true})")}, "features",
       "Connectors are not in the Microsoft Store edition; the direct download from the website has them.", true},
      {"empty currency", {.currency = "  "}, "currency", "Choose one of: USD, EUR, GBP, CAD, AUD, CHF, CZK."},
      {"unsupported currency", {.currency = "JPY"}, "currency", "Choose one of: USD, EUR, GBP, CAD, AUD, CHF, CZK."},
      {"unknown ticker intelligence key", {.ticker_intelligence = object(R"({"zz":1,"bogus":2,"web_model":"m"})")},
       "ticker_intelligence", "Unknown Ticker Intelligence setting: bogus."},
      {"onboarding status", {.onboarding = object(R"({"status":"done"})")}, "onboarding.status",
       "Choose new, completed, or skipped."},
      {"onboarding status must be text", {.onboarding = object(R"({"status":null})")}, "onboarding.status",
       "Choose new, completed, or skipped."},
  };
  // A valid version 2 file without most blocks. A save would fill in the defaults, so even a write
  // that applied nothing would change the bytes and be noticed.
  store("{\n  \"currency\": \"USD\",\n  \"schema_version\": 2\n}\n");
  const std::string before = testing::read_file(file());
  load_settings(env());  // the lock file exists from the first use on
  // Comparing the directory listing as well catches leftovers beside the file, such as a temporary
  // or an isolated copy.
  const auto files_before = testing::list_dir(product());
  for (const auto& c : cases) {
    ScopedEnv edition("QUILLMARROW_EDITION", c.store_edition ? std::optional<std::string>("microsoft_store")
                                                             : std::nullopt);
    // Only FinancialValidationError is caught, so a refusal of another type escapes and fails the
    // test. An accepted update is recorded as a failure without leaving the loop, and the
    // remaining cases still run.
    try {
      update_settings(c.update, env());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FinancialValidationError& e) {
      EXPECT_EQ(e.field(), c.field) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
    EXPECT_EQ(testing::read_file(file()), before) << c.name;
    EXPECT_EQ(testing::list_dir(product()), files_before) << c.name;
  }
}

// The cases run in order over one file that starts out missing, and several depend on what an
// earlier one saved. Adding, removing or moving a case can change what a later one should expect.
TEST_F(SettingsTest, UpdatesApplyInTheirOrderAndMirrorTheOlderKeys) {
  // With the switch set, stored market_data and ai_research values show in the view; without it
  // market_data would read as off after every save.
  ScopedEnv dev("QUILLMARROW_DEV_FEATURES", "1");
  struct Case {
    const char* name;
    SettingsUpdate update;
    std::vector<std::pair<const char*, const char*>> expected;
  };
  // In the first case the consent says true and the features block says false, and false wins
  // because the explicit switch has the last word. Later cases build on each other: notifications
  // go on and a null enabled then leaves them on; ai_research goes on through its consent and off
  // again through features; alpaca is stored, and kraken joins it once it has a value. Null means
  // "no change" for a switch but is stored as it is for an appearance key, so accent becomes null.
  const Case cases[] = {
      {"explicit switch wins over the older consent",
       {.market_data_enabled = true, .features = object(R"({"market_data":false})")},
       {{"/features/market_data", "false"}, {"/market_data_enabled", "false"}}},
      {"older consent sets the switch", {.market_data_enabled = true},
       {{"/features/market_data", "true"}, {"/market_data_enabled", "true"}}},
      {"currency is trimmed and upper-cased", {.currency = " eur "}, {{"/currency", "\"EUR\""}}},
      {"notifications block and its switch",
       {.notifications = object(R"({"enabled":true,"expiry_days_ahead":14})")},
       {{"/features/notifications", "true"}, {"/notifications/expiry_days_ahead", "14"},
        {"/notifications/include_planned_decisions", "true"}}},
      {"null enabled leaves the switch", {.notifications = object(R"({"enabled":null})")},
       {{"/features/notifications", "true"}, {"/notifications/enabled", "true"}}},
      {"ai assistance consent sets ai_research",
       {.ticker_intelligence = object(R"({"ai_assistance_enabled":true,"analysis_model":"m1"})")},
       {{"/features/ai_research", "true"}, {"/ticker_intelligence/analysis_model", "\"m1\""},
        {"/ticker_intelligence/ai_assistance_enabled", "true"}}},
      {"a switch turned off through features", {.features = object(R"({"ai_research":false,"crypto":null})")},
       {{"/features/ai_research", "false"}, {"/ticker_intelligence/ai_assistance_enabled", "false"}}},
      {"connector switches are added, never removed",
       {.connector_switches = object(R"({"alpaca":true,"kraken":null})")}, {{"/connector_switches", R"({"alpaca":true})"}}},
      {"a second connector keeps the first", {.connector_switches = object(R"({"kraken":0})")},
       {{"/connector_switches", R"({"alpaca":true,"kraken":false})"}}},
      {"appearance keys, null stored as null", {.appearance = object(R"({"mode":"dark","accent":null})")},
       {{"/appearance/mode", "\"dark\""}, {"/appearance/accent", "null"}, {"/appearance/density", "\"comfortable\""}}},
      {"crypto price consent is independent", {.crypto_market_data_enabled = true},
       {{"/crypto_market_data_enabled", "true"}, {"/features/crypto", "false"}}},
      {"onboarding completed", {.onboarding = object(R"({"status":"completed","checklist_dismissed":"x"})")},
       {{"/onboarding", R"({"version":1,"status":"completed","checklist_dismissed":true})"}}},
  };
  for (const auto& c : cases) {
    Json view = update_settings(c.update, env());
    // Each expectation is checked on the answer of the save and on a fresh read, which shows that
    // the answer matches what reached the disk.
    Json reread = load_settings(env());
    for (const auto& [pointer, value] : c.expected) {
      boost::system::error_code ec;
      const Json* found = view.find_pointer(pointer, ec);
      ASSERT_NE(found, nullptr) << c.name << " " << pointer;
      EXPECT_EQ(*found, parse(value)) << c.name << " " << pointer;
      EXPECT_EQ(*reread.find_pointer(pointer, ec), parse(value)) << c.name << " reread " << pointer;
    }
  }
  Json file_content = stored();
  EXPECT_EQ(file_content.at("schema_version"), 2);
  // The edition is computed for the view at each read; saving it would fix the edition of one
  // build into the file.
  EXPECT_FALSE(file_content.as_object().contains("edition"));
  // The file text has to be exactly what store_text gives for its content, so the layout on disk
  // is covered as well as the values.
  EXPECT_EQ(testing::read_file(file()), store_text(file_content));
}

// The consent key is accepted for a feature the build leaves out, whereas switching on a left-out
// feature through the features block is refused. The wish is stored, but the view masks both the
// switch and the mirrored older key.
TEST_F(SettingsTest, ALeftOutFeatureTurnedOnThroughItsConsentIsStoredOnButReadsOff) {
  JsonObject view = update_settings({.market_data_enabled = true}, env());
  EXPECT_EQ(view.at("features").at("market_data"), false);
  EXPECT_EQ(view.at("market_data_enabled"), false);
  EXPECT_EQ(stored().at("features").at("market_data"), true);
  // The same file, without another save, reads as on once the build has the feature: the mask is
  // applied at each read and never written.
  ScopedEnv dev("QUILLMARROW_DEV_FEATURES", "1");
  EXPECT_EQ(load_settings(env()).at("features").at("market_data"), true);
}

TEST_F(SettingsTest, FirstSaveWritesEveryBlockWithTheOllamaDefaultOfThatMoment) {
  {
    // The address is set for this inner scope only, so the checks after it run with the variable
    // gone.
    ScopedEnv ollama("QUILLMARROW_OLLAMA_BASE_URL", "http://10.0.0.5:11434");
    EXPECT_EQ(default_settings(platform::process_environment()).at("ticker_intelligence").at("ollama_base_url"), "http://10.0.0.5:11434");
    // An empty update changes no key but still writes the whole file, defaults included, which
    // fixes the address of that moment in the file.
    update_settings({}, env());
  }
  Json content = stored();
  for (auto key : {"appearance", "notifications", "ticker_intelligence", "onboarding", "features",
                   "connector_switches", "backup_retention", "crypto_market_data_enabled"}) {
    EXPECT_TRUE(content.as_object().contains(key)) << key;
  }
  // The stored address wins over the current default, while default_settings on the next line is
  // back to the built-in one.
  EXPECT_EQ(load_settings(env()).at("ticker_intelligence").at("ollama_base_url"), "http://10.0.0.5:11434");
  EXPECT_EQ(default_settings(platform::process_environment()).at("ticker_intelligence").at("ollama_base_url"), "http://127.0.0.1:11434");
}

TEST_F(SettingsTest, AVersionOneFileBecomesVersionTwoAtTheFirstSave) {
  ScopedEnv dev("QUILLMARROW_DEV_FEATURES", "1");
  store(R"({"schema_version":1,"market_data_enabled":true,"currency":"GBP","legacy":"kept"})");
  // The changed key is of no importance here: any save writes the migrated form.
  update_settings({.appearance = object(R"({"mode":"paper"})")}, env());
  Json content = stored();
  EXPECT_EQ(content.at("schema_version"), 2);
  // Version 1 had no features block, so this switch can only come from the older
  // market_data_enabled consent.
  EXPECT_EQ(content.at("features").at("market_data"), true);
  // A key the program does not know survives both the migration and the save.
  EXPECT_EQ(content.at("legacy"), "kept");
  EXPECT_EQ(content.at("currency"), "GBP");
  // The file had no onboarding block and a currency: the written block says so.
  EXPECT_EQ(content.at("onboarding").at("status"), "completed");
}

TEST_F(SettingsTest, AnOnboardingBlockOfAnotherVersionIsWrittenBackUntouched) {
  store(R"({"schema_version":2,"onboarding":{"version":2,"step":"tour"}})");
  JsonObject view = update_settings({.currency = "CHF"}, env());
  EXPECT_EQ(view.at("onboarding").at("status"), "skipped");
  EXPECT_TRUE(view.at("onboarding").as_object().contains("recovery_message"));
  EXPECT_EQ(stored().at("onboarding"), parse(R"({"version":2,"step":"tour"})"));

  // Touching onboarding starts again from the default block for the currency.
  view = update_settings({.onboarding = object(R"({"checklist_dismissed":true})")}, env());
  // The status is completed because the first update stored CHF, and a default block for settings
  // with a currency starts as completed.
  EXPECT_EQ(view.at("onboarding"), parse(R"({"version":1,"status":"completed","checklist_dismissed":true})"));
  // The foreign block is now replaced for good, and the recovery message went with it.
  EXPECT_EQ(stored().at("onboarding"), view.at("onboarding"));
}

TEST_F(SettingsTest, AnUpdateOverAnUnsupportedFileIsolatesItFirst) {
  store(R"({"schema_version":9,"currency":"CZK"})");
  // Only the currency of the update remains: the CZK of the isolated file is not carried into the
  // new one.
  JsonObject view = update_settings({.currency = "usd"}, env());
  EXPECT_EQ(view.at("currency"), "USD");
  // The save leaves a readable version 2 file, so the answer has nothing to report; the issue
  // below still records that a file was set aside.
  EXPECT_FALSE(view.contains("recovery_message"));
  auto issues = recovery_issues(env());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "unsupported_schema");
  EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), R"({"schema_version":9,"currency":"CZK"})");
}

// Six threads save five switches each. If the lock did not span the read and the write, two
// threads could start from the same content and the later write would drop the switch of the
// earlier one.
TEST_F(SettingsTest, ConcurrentSavesDoNotLoseEachOthersKeys) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        JsonObject switches;
        // Every name is unique and fits the connector id pattern, for example conn_3_4, so no save
        // is refused and none overwrites another.
        switches["conn_" + std::to_string(t) + "_" + std::to_string(i)] = true;
        update_settings({.connector_switches = switches}, env());
      }
    });
  }
  for (auto& t : threads) t.join();
  // 6 × 5 = 30; a smaller count means that an update was lost.
  EXPECT_EQ(load_settings(env()).at("connector_switches").as_object().size(), 30u);
}

TEST_F(SettingsTest, TheLegacyMigrationNoticeIsShownOnce) {
  // With no notice file the answer is nothing, not an error.
  EXPECT_EQ(consume_legacy_migration_notice(env()), std::nullopt);
  record_legacy_migration_notice("Legacy", env());
  record_legacy_migration_notice("tesselby", env());  // replaces the earlier one
  auto notice = consume_legacy_migration_notice(env());
  ASSERT_TRUE(notice);
  EXPECT_EQ(Json(*notice), parse(R"({"event":"legacy_state_migrated","message":"Your existing tesselby data was copied into quillmarrow. The original files were left unchanged."})"));
  EXPECT_EQ(consume_legacy_migration_notice(env()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(product() / "legacy-migration-notice.json"));

  // A message that is not text is withheld, yet its file is still removed, so a bad notice does
  // not come back at each start.
  testing::write_file(product() / "legacy-migration-notice.json", R"({"message":3})");
  EXPECT_EQ(consume_legacy_migration_notice(env()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(product() / "legacy-migration-notice.json"));
}

// Whether a switch is on, over settings of every shape: a feature is on as
// the flag true, or, read as a consent, when it counts as on.
TEST(SettingsViewTest, SwitchesOnlyWhereTheyAreOn) {
  struct Case {
    const char* name;
    const char* settings;
    // The expected answers in the order they are checked: the strict flag, the truthy reading, the
    // connector switch and the crypto price consent.
    bool feature_on, feature_truthy, switch_on, consented;
  };
  // The last case separates the two kinds of reading: 1 and "yes" count as on for feature_truthy
  // and for the consent, but feature_on and connector_switch_on accept the flag true only.
  const Case cases[] = {
      {"on", R"({"features":{"crypto":true},"connector_switches":{"kraken":true},"crypto_market_data_enabled":true})",
       true, true, true, true},
      {"off", R"({"features":{"crypto":false},"connector_switches":{"kraken":false},"crypto_market_data_enabled":false})",
       false, false, false, false},
      {"absent", "{}", false, false, false, false},
      {"blocks of another kind", R"({"features":[true],"connector_switches":"kraken"})", false, false, false, false},
      {"switches that count as on", R"({"features":{"crypto":1},"connector_switches":{"kraken":"yes"},
                                       "crypto_market_data_enabled":"yes"})",
       false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json settings = parse_json_or_throw(c.settings);
    // The view keeps a pointer to the object, so the parsed settings need a name and have to
    // outlive it; a temporary would leave the pointer dangling.
    const SettingsView view(settings.get_object());
    EXPECT_EQ(view.feature_on("crypto"), c.feature_on);
    EXPECT_EQ(view.feature_truthy("crypto"), c.feature_truthy);
    // market_data and schwab appear in none of the cases, so they must read as off even where
    // their neighbours are on.
    EXPECT_EQ(view.feature_on("market_data"), false);
    EXPECT_EQ(view.connector_switch_on("kraken"), c.switch_on);
    EXPECT_EQ(view.connector_switch_on("schwab"), false);
    EXPECT_EQ(view.crypto_market_data_consented(), c.consented);
  }
}

}  // namespace
}  // namespace marrowkit::app
