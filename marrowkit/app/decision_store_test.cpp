/*
 * Runs read_decision_store and mutate_decision_store against the fixture's Env, then compares the
 * returned store, the text of the file and the recovery issues. add_decision plays the part of a
 * writer: it looks for its id before it appends, so a repeated request shows in its result and not
 * as a second entry. The cases start from a missing file, go on to incomplete, other-version and
 * damaged ones, and also cover an operation that throws and several threads writing at once.
 */
#include "marrowkit/app/decision_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::app {
namespace {

Json parse(std::string_view text) { return parse_json_or_throw(text); }

class DecisionStoreTest : public testing::SandboxTest {
 protected:
  // The name is spelled out instead of taken from DECISION_STORE_FILE_NAME, so a changed constant
  // fails the path check in the first test.
  std::filesystem::path file() const { return data() / "decision_desk.json"; }
};

// Appends a decision unless one with the same id is there: the way writers
// keep a repeated request from recording twice.
Json add_decision(JsonObject& store, std::string_view id) {
  // Relies on the list being there: mutate_decision_store fills the envelope before it runs the
  // operation, so as_array meets an array even when the file had none.
  JsonArray& decisions = store["decisions"].as_array();
  for (const auto& d : decisions) {
    if (d.at("id").as_string() == id) return JsonObject{{"created", false}};
  }
  decisions.push_back(JsonObject{{"id", id}, {"status", "planned"}});
  return JsonObject{{"created", true}};
}

TEST_F(DecisionStoreTest, WithoutAFileTheEmptyEnvelopeIsReadAndTheFirstMutationCreatesIt) {
  EXPECT_EQ(decision_store_path(env()), file());
  EXPECT_EQ(Json(read_decision_store(env())), Json(default_decision_store()));
  // Reading builds the envelope in memory only; the file first appears with a mutation.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto first = mutate_decision_store([](JsonObject& store) { return add_decision(store, "d1"); }, env());
  EXPECT_EQ(first.result, parse(R"({"created":true})"));
  auto again = mutate_decision_store([](JsonObject& store) { return add_decision(store, "d1"); }, env());
  EXPECT_EQ(again.result, parse(R"({"created":false})"));
  EXPECT_EQ(again.store.at("decisions").as_array().size(), 1u);
  // Comparing text instead of parsed values also pins the key order and the layout that store_text
  // gives.
  EXPECT_EQ(testing::read_file(file()),
            store_text(parse(R"({"schema_version":1,"decisions":[{"id":"d1","status":"planned"}],
                                 "weekly_reviews":[],"import_audits":[]})")));
}

TEST_F(DecisionStoreTest, MissingListsReadEmptyAndOtherKeysAreKept) {
  // Two lists are absent and one is null. check_shape accepts both forms, and fill_envelope then
  // turns them into empty arrays.
  testing::write_file(file(), R"({"schema_version":1,"weekly_reviews":null,"desk_note":"x"})");
  JsonObject store = read_decision_store(env());
  EXPECT_EQ(Json(store), parse(R"({"schema_version":1,"decisions":[],"weekly_reviews":[],"import_audits":[],
                                    "desk_note":"x"})"));
  // The operation changes nothing, yet the store is written, so the file now holds the filled-in
  // lists beside desk_note.
  auto written = mutate_decision_store([](JsonObject&) { return Json(nullptr); }, env());
  EXPECT_EQ(parse(testing::read_file(file())), Json(written.store));
  EXPECT_EQ(written.store.at("desk_note"), "x");
}

TEST_F(DecisionStoreTest, AFailedOperationLeavesTheFileByteForByte) {
  mutate_decision_store([](JsonObject& store) { return add_decision(store, "d1"); }, env());
  const std::string before = testing::read_file(file());
  EXPECT_THROW(mutate_decision_store([](JsonObject& store) -> Json {
                 add_decision(store, "d2");
                 // By now two lists of the loaded copy have changed. The throw drops that copy
                 // before the write, so neither change may show in the file.
                 store["import_audits"].as_array().push_back(JsonObject{{"id", "a1"}});
                 throw FinancialValidationError("decision", "Refused half-way.");
               }, env()),
               FinancialValidationError);
  EXPECT_EQ(testing::read_file(file()), before);
  EXPECT_EQ(read_decision_store(env()).at("decisions").as_array().size(), 1u);
}

TEST_F(DecisionStoreTest, AStoreOfAnotherVersionReadsEmptyAndIsNeverOverwritten) {
  const std::string future = R"({"schema_version":2,"decisions":[{"id":"kept"}]})";
  testing::write_file(file(), future);
  EXPECT_EQ(Json(read_decision_store(env())), Json(default_decision_store()));
  EXPECT_TRUE(recovery_issues(env()).empty());  // reading alone reports nothing

  bool ran = false;
  try {
    mutate_decision_store([&](JsonObject& store) {
      ran = true;
      return add_decision(store, "d1");
    }, env());
    ADD_FAILURE() << "the write was accepted";
  } catch (const UnsupportedStoreError& e) {
    EXPECT_EQ(std::string(e.what()), DECISION_STORE_UNSUPPORTED_MESSAGE);
    EXPECT_EQ(error_kind(e), "UnsupportedStoreError");
  }
  // The refusal comes before the operation runs, so a writer's own side effects do not happen
  // either.
  EXPECT_FALSE(ran);
  EXPECT_EQ(testing::read_file(file()), future);
  auto issues = recovery_issues(env());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "unsupported_schema");
  EXPECT_EQ(issues[0].record, "decision_desk.json");
  EXPECT_EQ(issues[0].message, DECISION_STORE_UNSUPPORTED_MESSAGE);
}

TEST_F(DecisionStoreTest, DamageIsIsolatedBeforeTheEmptyEnvelopeIsWritten) {
  // The first text is cut off and does not parse; the second parses, but its decisions are an
  // object, which check_shape calls damaged. Both must end as corrupt_json.
  for (const char* text : {"{\"schema_version\":1,", R"({"schema_version":1,"decisions":{"d1":{}}})"}) {
    testing::write_file(file(), text);
    auto written = mutate_decision_store([](JsonObject& store) { return add_decision(store, "fresh"); }, env());
    EXPECT_EQ(written.store.at("decisions").as_array().size(), 1u) << text;
    auto issues = recovery_issues(env());
    // One issue is expected in the second round too, in the same sandbox, so the first round's
    // issue must not remain listed beside the new one.
    ASSERT_EQ(issues.size(), 1u) << text;
    EXPECT_EQ(issues[0].code, "corrupt_json");
    EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), text);
  }
}

TEST_F(DecisionStoreTest, ConcurrentMutationsAreSerialised) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        mutate_decision_store([&](JsonObject& store) {
          return add_decision(store, "d" + std::to_string(t) + "-" + std::to_string(i));
        }, env());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads add five distinct ids each, d0-0 to d5-4, so none is turned away as a repeat. If
  // two mutations loaded the same state, the later write would lose the other's entry and the
  // count would fall below 30.
  EXPECT_EQ(read_decision_store(env()).at("decisions").as_array().size(), 30u);
}

}  // namespace
}  // namespace marrowkit::app
