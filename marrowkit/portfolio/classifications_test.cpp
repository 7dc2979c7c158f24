/*
 * Exercises the classification store through its public functions and compares both their answers
 * and the bytes left on disk. Each test has its own sandbox and either starts with no file or
 * plants one in an older, newer or malformed shape. Successful saves are checked for normalisation
 * and rounding; refused ones are checked for the field and message and, in several cases, for
 * leaving the file untouched.
 */
#include "marrowkit/portfolio/classifications.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {
namespace {

using testing::read_file;
using testing::refusal;
using testing::write_file;

class ClassificationsTest : public testing::SandboxTest {
 protected:
  // Parses the raw file and bypasses the store, so an upgrade made only in memory does not show
  // here.
  Json stored() const { return parse_json_or_throw(read_file(classifications_path(env()))); }
  static Json map(std::string_view text) { return parse_json_or_throw(text); }
};

TEST_F(ClassificationsTest, MissingFileReadsEmptyAndWritesNothing) {
  const Json document = read_classifications(env());
  EXPECT_EQ(document, parse_json_or_throw(R"({"schema_version": 2, "tickers": {}, "targets": {"ticker": {},
      "sector": {}, "drift_threshold": "0.050000", "loss_tolerance_budget": null}})"));
  // The defaults come from memory; a read must not create the file.
  EXPECT_FALSE(std::filesystem::exists(classifications_path(env())));
}

TEST_F(ClassificationsTest, UpgradeMarkerLivesUntilTargetsAreSaved) {
  // The stray `notes` key shows that the upgrade keeps the tickers and nothing else from the old
  // file.
  write_file(classifications_path(env()), R"({"schema_version": 1, "tickers": {"AAPL": {"sector": "Technology",
      "asset_class": "equity"}, "JPM": {"sector": "Financials", "asset_class": "equity"}}, "notes": "old"})");
  const Json read = read_classifications(env());
  EXPECT_EQ(read.at("upgraded_from_schema_version"), 1);
  EXPECT_EQ(read.at("tickers").as_object().size(), 2u);
  EXPECT_FALSE(read.as_object().contains("notes"));
  EXPECT_EQ(read.at("targets").at("drift_threshold"), "0.050000");
  EXPECT_EQ(parse_json_or_throw(read_file(classifications_path(env()))).at("schema_version"), 1);  // not written by a read

  EXPECT_EQ(update_classification("msft", "  Technology ", "equity", env()),
            map(R"({"ticker": "MSFT", "sector": "Technology", "asset_class": "equity"})"));
  // The first save writes the upgraded document: the version becomes 2, the marker stays because
  // targets are still unsaved, and the two old tickers plus MSFT make 3.
  EXPECT_EQ(stored().at("schema_version"), 2);
  EXPECT_EQ(stored().at("upgraded_from_schema_version"), 1);
  EXPECT_EQ(stored().at("tickers").as_object().size(), 3u);

  // Empty weight maps are exempt from the total-of-1 rule, so this save succeeds and removes the
  // marker.
  update_targets(JsonObject(), JsonObject(), "0.1", nullptr, env());
  EXPECT_FALSE(stored().as_object().contains("upgraded_from_schema_version"));
  EXPECT_EQ(stored().at("targets").at("drift_threshold"), "0.100000");
}

TEST_F(ClassificationsTest, TargetsTable) {
  // Weights may be JSON numbers or text. `msft` is normalised, " Tech " is trimmed, and 1.0000004
  // rounds to 1.000000 before the range and total checks, so it passes.
  const Json stored_targets = update_targets(map(R"({"msft": 0.5, "AAPL": "0.5"})"), map(R"({" Tech ": "1.0000004"})"),
                                             "0.05", "0", env());
  // A budget of "0" must come back as "0.00", not as null.
  EXPECT_EQ(stored_targets, map(R"({"ticker": {"AAPL": "0.500000", "MSFT": "0.500000"}, "sector": {"Tech": "1.000000"},
      "drift_threshold": "0.050000", "loss_tolerance_budget": "0.00"})"));
  EXPECT_EQ(stored().at("targets"), stored_targets);

  struct Case {
    Json ticker, sector, threshold, budget;
    std::string field, message;
  };
  // Each row breaks one rule and carries the field and message expected. In the first, the inputs
  // add up to exactly 1, but each rounds to 0.333333 and the total falls to 0.999999. "1.0000005"
  // rounds up to 1.000001 and so passes the limit. "Infinity" shares the message for negative
  // values, and `true` is not accepted as a number.
  const std::vector<Case> cases = {
      {map(R"({"A": "0.3333333", "B": "0.3333333", "C": "0.3333334"})"), JsonObject(), "0.05", nullptr, "ticker",
       std::string(TARGET_TOTAL_MESSAGE)},
      {JsonObject(), JsonObject(), "1.0000005", nullptr, "drift_threshold", std::string(DRIFT_THRESHOLD_RANGE_MESSAGE)},
      {JsonObject(), JsonObject(), "abc", nullptr, "drift_threshold", std::string(TARGET_DECIMAL_MESSAGE)},
      {JsonObject(), JsonObject(), "-0.1", nullptr, "drift_threshold", std::string(TARGET_NEGATIVE_MESSAGE)},
      {JsonObject(), JsonObject(), "Infinity", nullptr, "drift_threshold", std::string(TARGET_NEGATIVE_MESSAGE)},
      {JsonObject(), JsonObject(), "0.05", "1000000000000.01", "loss_tolerance_budget", std::string(TARGET_TOO_LARGE_MESSAGE)},
      {map(R"({"AAPL": "1.5"})"), JsonObject(), "0.05", nullptr, "ticker", std::string(TARGET_WEIGHT_RANGE_MESSAGE)},
      {map(R"({"AAPL": true})"), JsonObject(), "0.05", nullptr, "ticker.AAPL", std::string(TARGET_DECIMAL_MESSAGE)},
      {map("[]"), JsonObject(), "0.05", nullptr, "ticker", targets_object_message("ticker")},
      {JsonObject(), map(R"({"  ": "1"})"), "0.05", nullptr, "sector", std::string(TARGET_IDENTITY_MESSAGE)},
      {map(R"({"9X": "1"})"), JsonObject(), "0.05", nullptr, "ticker", std::string(app::TICKER_MESSAGE)},
  };
  // Holds the result of the successful save above, so the final comparison would catch a refused
  // update that wrote anything.
  const std::string before = read_file(classifications_path(env()));
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { (void)update_targets(c.ticker, c.sector, c.threshold, c.budget, env()); }),
              std::make_pair(c.field, c.message))
        << c.field << ": " << c.message;
  EXPECT_EQ(read_file(classifications_path(env())), before);
}

TEST_F(ClassificationsTest, TextOf120CharactersIsTheLimit) {
  const std::string limit(120, 's');
  // The second text is 121 bytes in UTF-8 but 120 characters, which shows that the limit counts
  // characters.
  EXPECT_EQ(update_classification("AAPL", Json(limit), Json("é" + std::string(119, 'e')), env()).at("sector"), Json(limit));
  EXPECT_EQ(refusal([&] { (void)update_classification("AAPL", Json(limit + "s"), "equity", env()); }),
            std::make_pair(std::string("sector"), std::string(SECTOR_TEXT_MESSAGE)));
  // Three spaces trim to nothing, so blank text is refused like missing text.
  EXPECT_EQ(refusal([&] { (void)update_classification("AAPL", "Tech", "   ", env()); }).first, "asset_class");
  const Json key(std::string(121, 'k'));
  // The weight and threshold are valid, leaving the 121-character key as the only reason to
  // refuse.
  EXPECT_EQ(refusal([&] { (void)update_targets(JsonObject(), JsonObject{{key.as_string(), "1"}}, "0", nullptr, env()); }).second,
            TARGET_IDENTITY_MESSAGE);
}

TEST_F(ClassificationsTest, OtherVersionIsRefusedAndLeftAsItIs) {
  // A newer version must not be overwritten by a save; comparing the exact bytes, trailing newline
  // included, also rules out a rewrite with the same content.
  const std::string bytes = "{\"schema_version\": 3, \"tickers\": {}}\n";
  write_file(classifications_path(env()), bytes);
  const auto unsupported = std::make_pair(std::string("classifications"), std::string(CLASSIFICATIONS_UNSUPPORTED_MESSAGE));
  EXPECT_EQ(refusal([this] { (void)read_classifications(env()); }), unsupported);
  EXPECT_EQ(refusal([this] { (void)update_classification("AAPL", "Tech", "equity", env()); }), unsupported);
  EXPECT_EQ(refusal([this] { (void)update_targets(JsonObject(), JsonObject(), "0.05", nullptr, env()); }), unsupported);
  EXPECT_EQ(read_file(classifications_path(env())), bytes);
  // The version is right here but `tickers` is an array, so the shape check refuses it with the
  // same field and message.
  write_file(classifications_path(env()), R"({"schema_version": 2, "tickers": [], "targets": {}})");
  EXPECT_EQ(refusal([this] { (void)read_classifications(env()); }), unsupported);
}

}  // namespace
}  // namespace marrowkit::portfolio
