/*
 * Exercises the store's loading and writing rules on real files. Each test but the one for
 * stored_version sets up store.json, loads or changes it under a policy, then compares the result
 * with what is left on disk. policy_with gives them a common base, a version 2 store with an
 * `items` array, and the tests vary how it treats other versions, its migrations and its hooks.
 * Many inputs are compact JSON while the store writes indented JSON, so comparing exact bytes also
 * shows a rewrite that changed no content.
 */
#include "marrowkit/storage/versioned_store.h"

#include <gtest/gtest.h>

#include "marrowkit/core/text.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {
namespace {

using testing::issues_with;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

constexpr std::string_view UNSUPPORTED = "{name} is of a version this build does not read.";

// Shares its base with UnsupportedStoreError but does not derive from it, so a test can tell the
// policy's own refusal from the fallback one.
class RefusedStore : public InvalidValueError {
 public:
  RefusedStore() : InvalidValueError("refused") {}
};

StorePolicy policy_with(OtherVersion other) {
  StorePolicy policy;
  policy.version = 2;
  policy.make_default = [] { return JsonObject{{"schema_version", 2}, {"items", JsonArray{}}}; };
  policy.other_version = other;
  policy.unsupported_message = [](std::string_view name) {
    return replace_placeholder(UNSUPPORTED, "{name}", name);
  };
  // A document without `items` passes; only an `items` that is present and not an array counts as
  // damage. So {"schema_version": 2} alone is a good store here.
  policy.check_shape = [](const JsonObject& document) {
    const Json* items = document.if_contains("items");
    return items && !items->is_array() ? Shape::damaged : Shape::ok;
  };
  return policy;
}

class VersionedStoreTest : public testing::SandboxTest {
 protected:
  fs::path store() const { return data() / "store.json"; }
  fs::path quarantine() const { return data() / "quarantine"; }
};

TEST_F(VersionedStoreTest, MissingFileGivesTheDefaultAndCreatesNothing) {
  const LoadedStore loaded = read_store(store(), policy_with(OtherVersion::quarantine), env());
  EXPECT_EQ(loaded.state, LoadState::missing);
  EXPECT_EQ(loaded.document, (JsonObject{{"schema_version", 2}, {"items", JsonArray{}}}));
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(VersionedStoreTest, DamagedContentIsIsolatedAsCorruptJson) {
  // The inputs fail at different steps: the first two parse but are not objects, the third is cut
  // off, the fourth begins with a byte order mark, and the last parses as version 2 but is refused
  // by the shape check for its `items` object.
  const std::vector<std::string> contents = {"[]", "3", "{\"schema_version\": 2,", "\xEF\xBB\xBF{\"schema_version\": 2}",
                                             "{\"schema_version\": 2, \"items\": {}}"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    fs::remove_all(quarantine());
    write_file(store(), content);
    // The policy is keep on purpose: it protects files of another version only, so a damaged file
    // is still moved aside.
    const LoadedStore loaded = read_store(store(), policy_with(OtherVersion::keep), env());
    EXPECT_EQ(loaded.state, LoadState::damaged);
    EXPECT_EQ(loaded.document.at("items"), JsonArray{});
    EXPECT_FALSE(fs::exists(store()));
    ASSERT_TRUE(loaded.isolated);
    EXPECT_EQ(read_file(*loaded.isolated), content);
    ASSERT_EQ(issues_with(CORRUPT_JSON_CODE).size(), 1u);
    EXPECT_EQ(issues_with(CORRUPT_JSON_CODE)[0].message, "store.json could not be read and was isolated for recovery.");
  }
}

TEST_F(VersionedStoreTest, OnlyAnIntegerNamesAVersion) {
  // No `unversioned_as` is passed in these cases, so a missing or null member gives nothing. -1 is
  // returned as it stands, since the function judges the type and not whether a policy reads that
  // version.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {R"({"schema_version": 2})", 2},     {R"({"schema_version": 2.0})", std::nullopt},
      {R"({"schema_version": "2"})", std::nullopt}, {R"({"schema_version": true})", std::nullopt},
      {R"({})", std::nullopt},             {R"({"schema_version": null})", std::nullopt},
      {R"({"schema_version": -1})", -1}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stored_version(parse_json(text)->as_object()), expected);
  }
  EXPECT_EQ(stored_version(parse_json("{}")->as_object(), 1), 1);
  EXPECT_EQ(stored_version(parse_json(R"({"schema_version": null})")->as_object(), 1), 1);
}

TEST_F(VersionedStoreTest, AnotherVersionIsQuarantinedAfterItsBackup) {
  StorePolicy policy = policy_with(OtherVersion::quarantine);
  policy.unsupported_backup_label = "unsupported-store";
  // Three ways to be another version: a number that is not an integer, an integer without a
  // migration, and no version at all under a policy without `unversioned_as`.
  for (const std::string& content : {std::string(R"({"schema_version": 2.0})"), std::string(R"({"schema_version": 9})"),
                                     std::string(R"({"items": []})")}) {
    SCOPED_TRACE(content);
    // Removes the backups along with the store, so the single backup expected below belongs to
    // this round.
    fs::remove_all(data());
    write_file(store(), content);
    const LoadedStore loaded = read_store(store(), policy, env());
    EXPECT_EQ(loaded.state, LoadState::unsupported);
    EXPECT_FALSE(fs::exists(store()));
    ASSERT_TRUE(loaded.isolated);
    EXPECT_EQ(read_file(*loaded.isolated), content);
    const auto backups = list_dir(data() / "backups" / "files");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].starts_with("store.json.unsupported-store."));
    const auto issues = issues_with(UNSUPPORTED_SCHEMA_CODE);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].message, "store.json is of a version this build does not read.");
    EXPECT_EQ(issues[0].quarantined_path, loaded.isolated->string());
  }
  // Another version is reported as such even when its shape is off too.
  fs::remove_all(data());
  // The `items` object would fail the shape check, but version 3 is turned away before that check
  // is reached.
  write_file(store(), R"({"schema_version": 3, "items": {}})");
  EXPECT_EQ(read_store(store(), policy, env()).state, LoadState::unsupported);
}

TEST_F(VersionedStoreTest, AKeptStoreOfAnotherVersionIsNeverReplaced) {
  const std::string content = R"({"schema_version": 3, "items": [1]})";
  write_file(store(), content);
  const StorePolicy policy = policy_with(OtherVersion::keep);
  const LoadedStore loaded = read_store(store(), policy, env());
  EXPECT_EQ(loaded.state, LoadState::unsupported);
  EXPECT_EQ(loaded.stored_version, 3);
  // The file holds [1]; the empty array shows that the default was handed out and not the stored
  // content.
  EXPECT_EQ(loaded.document.at("items"), JsonArray{});
  // Reading a kept store registers nothing; the issue appears only once a write is refused below.
  EXPECT_TRUE(issues_with(UNSUPPORTED_SCHEMA_CODE).empty());

  bool ran = false;
  EXPECT_THROW(with_store(store(), policy, [&](JsonObject&) { ran = true; }, env()), UnsupportedStoreError);
  // check_writable throws between the load and the change, so the change never starts.
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(store()), content);
  ASSERT_EQ(issues_with(UNSUPPORTED_SCHEMA_CODE).size(), 1u);
  EXPECT_EQ(issues_with(UNSUPPORTED_SCHEMA_CODE)[0].record, "store.json");
  EXPECT_TRUE(list_dir(quarantine()).empty());
}

TEST_F(VersionedStoreTest, ARefusingStoreThrowsItsOwnRefusalAndStays) {
  // Version 1 is older than the policy's 2, but without a migration it counts as another version
  // just as a newer one does.
  const std::string content = R"({"schema_version": 1})";
  write_file(store(), content);
  StorePolicy policy = policy_with(OtherVersion::refuse);
  // No `refuse` hook is set yet, so this is the fallback error; the hook set next takes its place.
  EXPECT_THROW(read_store(store(), policy, env()), UnsupportedStoreError);
  policy.refuse = [](std::string_view) { throw RefusedStore(); };
  EXPECT_THROW(read_store(store(), policy, env()), RefusedStore);
  EXPECT_THROW(with_store(store(), policy, [](JsonObject&) {}, env()), RefusedStore);
  EXPECT_EQ(read_file(store()), content);
  EXPECT_TRUE(list_dir(quarantine()).empty());
}

TEST_F(VersionedStoreTest, AReplacedStoreIsWrittenOverAtTheNextWrite) {
  write_file(store(), R"({"schema_version": 5, "old": true})");
  // The change works on the default and not on the version 5 content, so `old` is gone from the
  // file and `items` goes from [] to [1].
  with_store(store(), policy_with(OtherVersion::replace), [](JsonObject& doc) { doc["items"].as_array().push_back(1); }, env());
  EXPECT_EQ(read_file(store()), "{\n  \"items\": [\n    1\n  ],\n  \"schema_version\": 2\n}\n");
}

TEST_F(VersionedStoreTest, MigrationsBackUpAndWriteOnlyWhenTheyAskTo) {
  StorePolicy policy = policy_with(OtherVersion::quarantine);
  // Lets a document without a version match the migration from 0 below.
  policy.unversioned_as = 0;
  policy.migrations = {{.from = 1,
                        .apply = [](JsonObject& doc) { doc["items"] = JsonArray{"from one"}; },
                        .backup_label = "schema-v1"},
                       {.from = 0, .apply = [](JsonObject& doc) { doc["items"] = JsonArray{"from none"}; }}};

  write_file(store(), R"({"schema_version": 1})");
  LoadedStore loaded = read_store(store(), policy, env());
  EXPECT_EQ(loaded.state, LoadState::migrated);
  // Keeps the number the file named, although the document itself now says 2.
  EXPECT_EQ(loaded.stored_version, 1);
  EXPECT_EQ(loaded.document.at("schema_version"), 2);
  EXPECT_EQ(read_file(store()), "{\n  \"items\": [\n    \"from one\"\n  ],\n  \"schema_version\": 2\n}\n");
  const auto backups = list_dir(data() / "backups" / "files");
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the bytes from before the migration, not the migrated form.
  EXPECT_EQ(read_file(data() / "backups" / "files" / backups[0]), R"({"schema_version": 1})");

  const std::string unversioned = R"({"note": 1})";
  write_file(store(), unversioned);
  loaded = read_store(store(), policy, env());
  EXPECT_EQ(loaded.state, LoadState::migrated);
  EXPECT_EQ(loaded.document.at("items"), JsonArray{"from none"});
  EXPECT_EQ(read_file(store()), unversioned);  // in memory only
}

TEST_F(VersionedStoreTest, AChangeThatThrowsOrSkipsWritesNothing) {
  const StorePolicy policy = policy_with(OtherVersion::quarantine);
  const std::string content = "{\"items\":[],\"schema_version\":2}";
  write_file(store(), content);
  // The lambda declares int, which takes the branch of with_store that returns a result; the void
  // branch is covered by the tests above.
  EXPECT_THROW(with_store(store(), policy,
                          [](JsonObject& doc) -> int {
                            doc["items"].as_array().push_back(1);
                            throw InvalidValueError("no");
                          }, env()),
               InvalidValueError);
  EXPECT_EQ(read_file(store()), content);

  // The returned document still carries the pushed 1, as skipping holds back the write but does
  // not undo the change.
  const auto skipped = with_store(store(), policy, [](JsonObject& doc, StoreWrite& write) {
    doc["items"].as_array().push_back(1);
    write.skip();
    return 7;
  }, env());
  EXPECT_EQ(skipped.result, 7);
  EXPECT_EQ(read_file(store()), content);

  const auto written = with_store(store(), policy, [](JsonObject& doc) {
    doc["schema_version"] = 99;  // the store sets its own version
    doc["items"].as_array().push_back("x");
    return std::string("done");
  }, env());
  EXPECT_EQ(written.result, "done");
  EXPECT_EQ(written.document.at("schema_version"), 2);
  // Only "x" is there: neither the push before the throw nor the skipped one reached the file.
  EXPECT_EQ(read_file(store()), "{\n  \"items\": [\n    \"x\"\n  ],\n  \"schema_version\": 2\n}\n");
}

}  // namespace
}  // namespace marrowkit::storage
