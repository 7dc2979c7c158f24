/*
 * Exercises the counters through the fixture's Env and checks the returned counts, the export, the
 * raw file, the recovery issues and the log. count() goes through the export, so it shows what was
 * stored and not merely what an increment returned. The de-duplication keys are absent from the
 * export, which is why several tests parse diagnostics.json to see them.
 */
#include "marrowkit/app/diagnostics.h"

#include <gtest/gtest.h>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::app {
namespace {

Json parse(std::string_view text) { return parse_json_or_throw(text); }

class DiagnosticsTest : public testing::SandboxTest {
 protected:
  std::filesystem::path file() const { return product() / "diagnostics.json"; }
  std::int64_t count(std::string_view name) {
    return export_design_partner_diagnostics(env()).at("counts").at(name).as_int64();
  }
};

TEST_F(DiagnosticsTest, TheExportOfAnEmptyInstallation) {
  JsonObject exported = export_design_partner_diagnostics(env());
  EXPECT_EQ(exported.at("schema_version"), 1);
  EXPECT_EQ(exported.at("product"), "quillmarrow");
  // Written out as text, so this line has to change together with VERSION.
  EXPECT_EQ(exported.at("version"), "1.19");
  // An assertion that stops the test, because the loop below indexes COUNTER_NAMES once per entry
  // and a tenth entry would run past its end.
  ASSERT_EQ(exported.at("counts").as_object().size(), 9u);
  std::size_t i = 0;
  for (const auto& entry : exported.at("counts").as_object()) {
    EXPECT_EQ(entry.key(), COUNTER_NAMES[i++]);
    EXPECT_EQ(entry.value(), 0);
  }
  EXPECT_FALSE(exported.contains("mutation_ids"));
  // Exporting works from the default record and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DiagnosticsTest, EachKeyCountsOnce) {
  increment_diagnostic("plans_recorded", 1, "decision:a", std::nullopt, env());
  increment_diagnostic("plans_recorded", 1, "decision:a", std::nullopt, env());
  EXPECT_EQ(count("plans_recorded"), 1);
  // Another key for the same counter is a new event, so the count goes from 1 to 2.
  increment_diagnostic("plans_recorded", 1, "decision:b", std::nullopt, env());
  EXPECT_EQ(count("plans_recorded"), 2);

  for (int i = 0; i < 3; ++i) increment_diagnostic("onboarding_completed", 1, std::nullopt, "onboarding_completed", env());
  EXPECT_EQ(count("onboarding_completed"), 1);

  // Without a key there is nothing to recognise a repeat by, so three calls count three.
  for (int i = 0; i < 3; ++i) increment_diagnostic("decision_reviews_opened", 1, std::nullopt, std::nullopt, env());
  JsonObject counts = increment_diagnostic("positions_imported_csv", 4, "csv:abc", std::nullopt, env());
  EXPECT_EQ(counts.at("decision_reviews_opened"), 3);
  EXPECT_EQ(counts.at("positions_imported_csv"), 4);

  // An amount of zero only records the key.
  increment_diagnostic("corrections_performed", 0, "correction:x", std::nullopt, env());
  // The key is already listed from the zero call, so this 1 is not added and the count stays 0.
  increment_diagnostic("corrections_performed", 1, "correction:x", std::nullopt, env());
  EXPECT_EQ(count("corrections_performed"), 0);

  // Each key is stored once, in order of first use, and a once_key goes to its own list. The three
  // calls without a key leave no entry.
  Json stored = parse(testing::read_file(file()));
  EXPECT_EQ(stored.at("mutation_ids"), parse(R"(["decision:a","decision:b","csv:abc","correction:x"])"));
  EXPECT_EQ(stored.at("one_time"), parse(R"(["onboarding_completed"])"));
}

TEST_F(DiagnosticsTest, OnlyTheLastThousandKeysAreKept) {
  // k0 to k1000 are 1001 keys, one more than is kept, so appending k1000 pushes out k0.
  for (int i = 0; i < 1001; ++i) increment_diagnostic("plans_completed", 1, "k" + std::to_string(i), std::nullopt, env());
  Json stored = parse(testing::read_file(file()));
  const JsonArray& keys = stored.at("mutation_ids").as_array();
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "k1000");
  increment_diagnostic("plans_completed", 1, "k0", std::nullopt, env());  // pushed out, so it counts again
  // Dropping a key does not take back its count: 1001 from the loop and 1 for the repeated k0 make
  // 1002.
  EXPECT_EQ(count("plans_completed"), 1002);
}

TEST_F(DiagnosticsTest, StoredCountsAreReadAsWholeNumbers) {
  // One value for each branch: -3 is raised to 0, 2.9 is cut to 2, null and the string "7" read as
  // 0, and "plans" is not a counter name. The missing one_time list is read as empty.
  testing::write_file(file(), R"({"schema_version":1,"counts":{"plans_recorded":-3,"plans_completed":2.9,
      "policy_overrides":null,"weekly_reviews_completed":"7","plans":5},"mutation_ids":["m"],"note":"kept"})");
  // m2 has to be a new key. With the stored "m" the write would be skipped, and the file would
  // still hold "plans" and the raw values.
  JsonObject counts = increment_diagnostic("policy_overrides", 1, "m2", std::nullopt, env());
  EXPECT_EQ(counts.at("plans_recorded"), 0);
  EXPECT_EQ(counts.at("plans_completed"), 2);
  EXPECT_EQ(counts.at("policy_overrides"), 1);
  EXPECT_EQ(counts.at("weekly_reviews_completed"), 0);
  Json stored = parse(testing::read_file(file()));
  EXPECT_FALSE(stored.at("counts").as_object().contains("plans"));
  EXPECT_EQ(stored.at("note"), "kept");
  EXPECT_EQ(stored.at("mutation_ids"), parse(R"(["m","m2"])"));
}

TEST_F(DiagnosticsTest, CallerErrorsAreRefusedBeforeAnythingIsRead) {
  try {
    // Names are matched whole, so "plans" is refused although several counters begin with it.
    increment_diagnostic("plans", 1, std::nullopt, std::nullopt, env());
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown diagnostic counter: plans");
  }
  try {
    increment_diagnostic("plans_recorded", -1, std::nullopt, std::nullopt, env());
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Diagnostic increments cannot be negative.");
  }
  // Neither refused call reached the store, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DiagnosticsTest, ACountersFileOfAnotherVersionIsIsolatedNotOverwritten) {
  const std::string future = R"({"schema_version":2,"counts":{"plans_recorded":40}})";
  testing::write_file(file(), future);
  JsonObject counts = increment_diagnostic("plans_recorded", 1, "decision:z", std::nullopt, env());
  // The count starts again at 1 and not at 41: the 40 stays in the isolated file. The decision
  // store differs here, as it refuses the write and leaves its file in place.
  EXPECT_EQ(counts.at("plans_recorded"), 1);
  auto issues = recovery_issues(env());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "unsupported_schema");
  EXPECT_EQ(issues[0].record, "diagnostics.json");
  EXPECT_EQ(issues[0].message, DIAGNOSTICS_UNSUPPORTED_MESSAGE);
  // Checked before the path is dereferenced on the next line.
  ASSERT_TRUE(issues[0].quarantined_path);
  EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), future);
}

TEST_F(DiagnosticsTest, TheQuietWrapperOnlyLogsTheErrorClass) {
  auto sink = std::make_shared<MemorySink>();
  ScopedLogSink scope(sink);
  EXPECT_EQ(increment_diagnostic_quietly("no_such_counter", 1, std::nullopt, std::nullopt, env()), std::nullopt);
  // Exactly one message, with the error class alone: the exception's own text, which names the
  // counter, must not reach the log.
  EXPECT_EQ(sink->messages(),
            std::vector<std::string>{"Non-financial diagnostic counter failed type=InvalidValueError"});
  // On success the wrapper passes the counts through, so the optional holds a value.
  ASSERT_TRUE(increment_diagnostic_quietly("plans_recorded", 1, std::nullopt, std::nullopt, env()));
}

}  // namespace
}  // namespace marrowkit::app
