// The usage counters never decide an answer: with the counters' file
// refused by the file system (as in a product folder the user cannot write),
// every write that counts is still answered as what it recorded, one route
// family at a time, and the failure is only logged.

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/preview.h"
#include "tests/support/api_client.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

// Sends writes over the API while a replacement file system throws EACCES for files whose name
// contains this string and passes other calls on to the real one. The fixture installs that file
// system and a memory log sink before a test body runs, and puts the former file system back
// afterwards. The tests compare replies with the files found under data(), then finish with
// expect_counting_only_logged, which shows that counting was attempted and refused while the
// routes were answering.
constexpr std::string_view COUNTERS_FILE = "diagnostics.json";

// Refuses, with EACCES, every write near the counters' file: opening it (or
// its temporaries and lock) for writing, and renaming onto it.
class CountersUnwritable : public platform::FileSystem {
 public:
  // O_RDONLY carries none of the three tested bits, so plain reads of the counters still go
  // through. O_CREAT is tested as well because it can make the file even when no write access is
  // asked for.
  int open(const fs::path& path, int flags, mode_t mode) override {
    const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
    if (writes && touches_counters(path)) refuse(path);
    return platform::FileSystem::open(path, flags, mode);
  }
  // Only the target is checked, so a temporary with an unrelated name may be written but is
  // stopped here before it becomes the counters' file. The throw comes before the base call, which
  // leaves the source file where it was.
  void rename(const fs::path& from, const fs::path& to) override {
    if (touches_counters(to)) refuse(to);
    platform::FileSystem::rename(from, to);
  }
  int refused() const { return refused_; }

 private:
  // A substring match on the last path component: "diagnostics.json.lock" matches, while a file
  // inside a directory called "diagnostics.json" does not.
  static bool touches_counters(const fs::path& path) {
    return path.filename().string().find(COUNTERS_FILE) != std::string::npos;
  }
  // The count goes up before the throw, since nothing after it would run.
  [[noreturn]] void refuse(const fs::path& path) {
    ++refused_;
    throw std::system_error(EACCES, std::generic_category(), path.string());
  }
  // Atomic so that a refusal counted on a thread serving a request can be read from the test's
  // thread.
  std::atomic<int> refused_{0};
};

class CountersRefusedTest : public LiveApiTest {
 protected:
  // Members are built in declaration order, so sink_ must stay declared before logs_, which is
  // built from it. The base class is complete by then, so wiring() can be used in the body.
  CountersRefusedTest() : sink_(std::make_shared<platform::MemorySink>()), logs_(sink_) {
    former_ = wiring().env.fs;
    wiring().env.fs = &seam_;
  }
  // This body runs before seam_ is destroyed and before the base destructor, so the wiring is
  // never left pointing at a dead file system.
  ~CountersRefusedTest() override { wiring().env.fs = former_; }

  // The counters were asked, refused, and only logged; no file of theirs.
  void expect_counting_only_logged() {
    // A missing file proves nothing by itself, since a route that never tried to count would leave
    // none either.
    EXPECT_GT(seam_.refused(), 0) << "nothing counted";
    EXPECT_FALSE(fs::exists(product() / COUNTERS_FILE));
    // One matching line is enough, and the prefix stops at "type=" so that the test does not
    // depend on which error type is logged.
    bool logged = false;
    for (const auto& line : sink_->messages())
      logged = logged || line.starts_with("Non-financial diagnostic counter failed type=");
    EXPECT_TRUE(logged);
  }

  static Json read_json(const fs::path& path) { return parse_json_or_throw(read_file(path)); }

  CountersUnwritable seam_;
  std::shared_ptr<platform::MemorySink> sink_;
  platform::ScopedLogSink logs_;
  platform::FileSystem* former_ = nullptr;
};

TEST_F(CountersRefusedTest, WheelWritesAnswerWhatTheyRecorded) {
  auto shares = post_key("/api/portfolio/shares", R"({"ticker":"MSFT","shares":100,"basis":300})", "w-1");
  ASSERT_EQ(shares.status, 200) << shares.text;
  // Comparing the reply with the stored file, rather than with 100, needs both the write and the
  // answer to be right.
  EXPECT_EQ(shares.body.at("result").at("shares"), read_json(data() / "wheel_MSFT.json").at("shares"));
  // KO has no earlier write in this test, so wheel_KO.json can only come from this request.
  auto put = post_key("/api/portfolio/options",
                      R"({"ticker":"KO","option_type":"put","strike":55,"premium":1.2,"contracts":1,"expiry":")" +
                          day_from_today(30) + R"("})",
                      "w-2");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.body.at("result").at("open_options").as_array().size(), 1u);
  EXPECT_TRUE(fs::exists(data() / "wheel_KO.json"));
  expect_counting_only_logged();
}

TEST_F(CountersRefusedTest, AJournalCorrectionAnswersWhatItRecorded) {
  auto trade = post_key("/api/trades",
                        R"({"ticker":"MSFT","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,)"
                        R"("open_price":400,"open_fees":1})",
                        "j-1");
  ASSERT_EQ(trade.status, 200) << trade.text;
  const std::string id(trade.body.at("result").at("id").as_string());
  auto corrected = send("PUT", "/api/trades/" + id,
                        R"({"ticker":"MSFT","strategy":"swing","side":"long_stock","instrument":"stock","quantity":12,)"
                        R"("open_price":400,"open_fees":1,"reason":"Typed the wrong quantity"})",
                        {{"Idempotency-Key", "j-2"}});
  ASSERT_EQ(corrected.status, 200) << corrected.text;
  // The quantity is sent as the number 12 but comes back under "qty" as text.
  EXPECT_EQ(corrected.body.at("result").at("qty"), "12") << corrected.text;
  // A search of the raw text shows that the reason reached the disk without tying the test to its
  // place in the journal.
  EXPECT_NE(read_file(data() / "journal.json").find("Typed the wrong quantity"), std::string::npos);
  expect_counting_only_logged();
}

TEST_F(CountersRefusedTest, PlansAndReviewsAnswerWhatTheyRecorded) {
  // Opens the KO put that the close plan below is about: 1.20 received against a closing debit of
  // 0.40.
  auto put = post_key("/api/portfolio/options",
                      R"({"ticker":"KO","option_type":"put","strike":55,"premium":1.2,"contracts":1,"expiry":")" +
                          day_from_today(30) + R"("})",
                      "w-1");
  ASSERT_EQ(put.status, 200) << put.text;
  auto review = send("POST", "/api/diagnostics/decision-review-opened");
  ASSERT_EQ(review.status, 200) << review.text;
  auto plan = post_key("/api/decisions",
                       R"({"ticker":"KO","scenario_inputs":{"current_option_closing_debit":0.4},"selected_plan":"close",)"
                       R"("rationale":"Take the gain","planned_action_date":")" +
                           day_from_today(7) + R"("})",
                       "d-1");
  ASSERT_EQ(plan.status, 200) << plan.text;
  const Json desk = read_json(data() / "decision_desk.json");
  // The size is asserted first so that the lookup at index 0 has an entry to read.
  ASSERT_EQ(desk.at("decisions").as_array().size(), 1u);
  EXPECT_EQ(desk.at("decisions").at(0).at("id"), plan.body.at("decision").at("id"));
  auto weekly = post_key("/api/weekly-review/complete", "{}", "v-1");
  ASSERT_EQ(weekly.status, 200) << weekly.text;
  // The file is read again because desk holds what was parsed before the weekly review was
  // completed.
  EXPECT_EQ(read_json(data() / "decision_desk.json").at("weekly_reviews").as_array().size(), 1u);
  expect_counting_only_logged();
}

TEST_F(CountersRefusedTest, AnImportConfirmationAnswersWhatItRecorded) {
  auto previewed = send("POST", "/api/import/preview",
                        write_json(JsonObject{{"csv_text", imports::history_import_template()},
                                              {"source_name", "my-history.csv"}},
                                   {}));
  ASSERT_EQ(previewed.status, 200) << previewed.text;
  // Confirming works on the stage made by the preview, so the id has to be taken from that reply
  // and the two requests must keep this order.
  auto confirmed = post_key("/api/import/confirm",
                            write_json(JsonObject{{"stage_id", previewed.body.at("preview").at("stage_id")}}, {}),
                            "import-1");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  const Json& audit = confirmed.body.at("result");
  const Json desk = read_json(data() / "decision_desk.json");
  ASSERT_EQ(desk.at("import_audits").as_array().size(), 1u);
  EXPECT_EQ(desk.at("import_audits").at(0).at("audit_id"), audit.at("audit_id"));
  // The tickers come from the audit itself, so the template's contents can change without touching
  // this check.
  for (const auto& ticker : audit.at("tickers").as_array())
    EXPECT_TRUE(fs::exists(data() / ("wheel_" + std::string(ticker.as_string()) + ".json"))) << ticker;
  expect_counting_only_logged();
}

}  // namespace
}  // namespace marrowkit::testing
