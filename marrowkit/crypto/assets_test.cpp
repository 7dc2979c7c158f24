/*
 * Checks the coin list against the shipped file and against files written to a temporary folder.
 * The cache and the path override belong to the whole process, so the fixture resets both around
 * each test, and a test that wants its own file sets the override after that. A file system that
 * counts reads shows when the cache answered and when the file was read again.
 */
#include "marrowkit/crypto/assets.h"

#include <atomic>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/app/validation.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::crypto {
namespace {

using marrowkit::testing::TempDir;
using marrowkit::testing::write_file;

// Counts the reads of one file and passes everything through.
class CountingFileSystem : public FileSystem {
 public:
  explicit CountingFileSystem(std::filesystem::path watched) : watched_(std::move(watched)) {}
  // read_list calls read_file, so the counts below mean something only because that call arrives
  // here.
  void read_file_into(const std::filesystem::path& path, std::string& out, platform::Links links) override {
    // Paths are compared as written, so the watched path must be spelled as load_assets spells it.
    if (path == watched_) ++reads;
    FileSystem::read_file_into(path, out, links);
  }
  // Atomic because the threaded test shares one instance among its threads.
  std::atomic<int> reads{0};

 private:
  std::filesystem::path watched_;
};

class CryptoAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_assets_cache_for_testing(); }
  // Without this, a later test in the same process would still read this test's file.
  void TearDown() override { reset_assets_cache_for_testing(); }

  // Points the list at a file of our own.
  std::filesystem::path use_file(std::string_view text) {
    auto path = dir_ / "crypto_assets.json";
    write_file(path, text);
    // Setting the override also drops the cached list, so the next lookup reads the new file.
    reset_assets_cache_for_testing(path);
    return path;
  }

  TempDir dir_;
};

TEST_F(CryptoAssetsTest, ShippedListIsWellFormedAndAnswersLookups) {
  auto path = assets_path(platform::system_env());
  EXPECT_EQ(path.filename(), "crypto_assets.json");
  // The folder name shows that the copy in the source tree was chosen, not one beside the test
  // program.
  EXPECT_EQ(path.parent_path().filename(), "crypto");

  JsonArray assets = curated_assets(platform::system_env());
  ASSERT_EQ(static_cast<int>(assets.size()), CURATED_COUNT);
  std::set<std::string> symbols;
  for (const auto& item : assets) {
    const auto& asset = item.as_object();
    std::string symbol(asset.at("symbol").as_string());
    SCOPED_TRACE(symbol);
    // asset_for compares a normalised symbol with the listed text exactly, so an entry in another
    // form could never be found.
    EXPECT_EQ(normalize_crypto_symbol(std::string_view(symbol)), symbol);
    EXPECT_TRUE(symbols.insert(symbol).second) << "listed twice";
    EXPECT_FALSE(asset.at("coingecko_id").as_string().empty());
    EXPECT_FALSE(asset.at("name").as_string().empty());
    EXPECT_TRUE(asset.at("stablecoin").is_bool());
  }
  EXPECT_EQ(curated_assets(platform::system_env()).front().as_object().at("symbol"), "BTC");  // display order kept

  JsonArray left_off = exclusions(platform::system_env());
  EXPECT_FALSE(left_off.empty());
  // A coin must not be both offered and excluded.
  for (const auto& item : left_off) {
    EXPECT_EQ(symbols.count(std::string(item.as_object().at("symbol").as_string())), 0u);
  }

  // Blanks and lower case are normalised away before the lookup, while an unknown but valid symbol
  // gives nothing instead of an error.
  EXPECT_EQ(coingecko_id(" btc ", platform::system_env()), "bitcoin");
  EXPECT_EQ(coingecko_id("AVAX", platform::system_env()), "avalanche-2");
  EXPECT_EQ(coingecko_id("ZZZ", platform::system_env()), std::nullopt);
  EXPECT_TRUE(is_stablecoin("usdt", platform::system_env()));
  EXPECT_TRUE(is_stablecoin("USDC", platform::system_env()));
  EXPECT_FALSE(is_stablecoin("BTC", platform::system_env()));
  EXPECT_FALSE(is_stablecoin("ZZZ", platform::system_env()));
  ASSERT_TRUE(asset_for("eth", platform::system_env()).has_value());
  EXPECT_EQ(asset_for("eth", platform::system_env())->at("name"), "Ethereum");
  EXPECT_FALSE(asset_for("WBTC", platform::system_env()).has_value());

  try {
    // One letter is below the minimum of two, so the symbol itself is refused and the list is not
    // searched.
    asset_for("B", platform::system_env());
    FAIL() << "an invalid symbol was accepted";
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "symbol");
    EXPECT_STREQ(error.what(), "Enter a crypto symbol of 2 to 12 letters or digits, such as BTC.");
  }
}

TEST_F(CryptoAssetsTest, ListIsReadOncePerProcessAcrossThreads) {
  // assets_path finds the file without loading it, so the cache is still empty when the threads
  // start.
  CountingFileSystem counting(assets_path(platform::system_env()));
  const Env env{.fs = &counting};

  std::vector<std::thread> threads;
  // 8 threads, 25 rounds and 5 calls make 1000 loads, which must cost a single read.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&env] {
      for (int i = 0; i < 25; ++i) {
        (void)load_assets(env);
        (void)coingecko_id("BTC", env);
        (void)is_stablecoin("DAI", env);
        (void)curated_assets(env);
        (void)exclusions(env);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counting.reads.load(), 1);
  // Equal addresses show that callers share one document and do not get a copy each.
  EXPECT_EQ(load_assets(env).get(), load_assets(env).get());
}

TEST_F(CryptoAssetsTest, UnsupportedVersionIsAPlainErrorAndIsNotKept) {
  auto path = use_file(R"({"schema_version": 2, "assets": [], "exclusions": []})");
  CountingFileSystem counting(path);
  const Env env{.fs = &counting};

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      load_assets(env);
      FAIL() << "version 2 was accepted";
    } catch (const FinancialValidationError&) {
      FAIL() << "a field refusal instead of a plain error";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "crypto_assets.json has an unsupported schema version.");
    }
  }
  EXPECT_THROW(coingecko_id("BTC", env), InvalidValueError);
  // Two attempts in the loop and one lookup make three reads.
  EXPECT_EQ(counting.reads.load(), 3) << "a failed read must not be cached";

  // The file changes without a cache reset. The failed loads kept nothing, so the next lookup
  // reads the new text; the missing exclusions key then reads as an empty list.
  write_file(path, R"({"schema_version": 1, "assets": [{"symbol": "BTC", "coingecko_id": "bitcoin"}]})");
  EXPECT_EQ(coingecko_id("BTC", env), "bitcoin");
  EXPECT_FALSE(is_stablecoin("BTC", env)) << "absent stablecoin counts as false";
  EXPECT_TRUE(exclusions(env).empty());
  // Only the first lookup after the rewrite read the file, giving 3 + 1 = 4; the others came from
  // the cache.
  EXPECT_EQ(counting.reads.load(), 4);
  (void)curated_assets(env);
  EXPECT_EQ(counting.reads.load(), 4);
}

TEST_F(CryptoAssetsTest, UnreadableFilesReachTheCallerUntilTheyAreFixed) {
  auto path = dir_ / "crypto_assets.json";
  // The override names a file that does not exist yet, so the load fails with ENOENT.
  reset_assets_cache_for_testing(path);
  try {
    load_assets(platform::system_env());
    FAIL() << "a missing file was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }

  // In order: a cut-off document, a leading byte order mark, an array at the top, no version, a
  // version given as text, assets as an object, and a list entry that is not an object.
  for (const char* text : {"{\"schema_version\": 1, \"assets\": [", "\xEF\xBB\xBF{\"schema_version\": 1}",
                           "[1, 2]", R"({"assets": []})", R"({"schema_version": "1"})",
                           R"({"schema_version": 1, "assets": {"symbol": "BTC"}})",
                           R"({"schema_version": 1, "assets": ["BTC"]})"}) {
    SCOPED_TRACE(text);
    // No reset is needed between the cases, since a refused file leaves the cache empty and the
    // override in place.
    write_file(path, text);
    EXPECT_THROW(load_assets(platform::system_env()), InvalidValueError);
  }

  write_file(path, R"({"schema_version": 1, "assets": [{"symbol": "ETH", "coingecko_id": "ethereum",
      "stablecoin": false, "colour": "#627eea"}], "exclusions": [{"symbol": "WETH", "why": "wrapped"}]})");
  auto eth = asset_for("ETH", platform::system_env());
  ASSERT_TRUE(eth.has_value());
  EXPECT_EQ(eth->at("colour"), "#627eea") << "every key is handed on";
  EXPECT_EQ(exclusions(platform::system_env()).at(0).as_object().at("why"), "wrapped");

  // Copies: changing one does not change the shared list.
  (*eth)["coingecko_id"] = "changed";
  JsonArray listed = curated_assets(platform::system_env());
  listed.clear();
  EXPECT_EQ(coingecko_id("ETH", platform::system_env()), "ethereum");
  EXPECT_EQ(curated_assets(platform::system_env()).size(), 1u);
}

}  // namespace
}  // namespace marrowkit::crypto
