/*
 * Exercises redaction, the path from a Logger to a sink, and the line format through the public
 * functions. The secret table, the sink list and the level are shared by the whole process, so the
 * fixtures clear the secrets around each test and a test that changes the level sets it back.
 * LoggerTest reads the delivered records from a memory sink. The last test needs a process of its
 * own, because the environment's secrets are loaded only once per process.
 */
#include "marrowkit/platform/logging.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {
namespace {

// Clearing in SetUp also triggers the one-time environment load and then discards it, so the
// counts below start at zero whatever variables are set on the machine.
class Redaction : public ::testing::Test {
 protected:
  void SetUp() override { forget_registered_secrets(); }
  void TearDown() override { forget_registered_secrets(); }
};

struct RedactCase {
  // Printed with a failed expectation to tell the cases apart.
  const char* name;
  const char* input;
  const char* expected;
};

// No secret is registered here, so only the bearer and name passes can change the text. The cases
// cover where a value ends (blank, comma, semicolon, ampersand, closing quote) and which near
// misses must stay untouched.
TEST_F(Redaction, PatternsMaskTheValueAndKeepTheirSurroundings) {
  const RedactCase cases[] = {
      {"bearer keeps the word", "Authorization: Bearer abc.DEF_123-~+/=", "Authorization: Bearer [redacted]"},
      {"bearer in any case", "header=bEaReR\tzz99 next", "header=bEaReR\t[redacted] next"},
      {"bearer needs whitespace", "bearer:abc", "bearer:abc"},
      {"query keeps the next parameter", "GET /x?api_key=sk-12345&page=2", "GET /x?api_key=[redacted]&page=2"},
      {"json member keeps name colon and quote", R"({"password": "hunter22", "user": "ann"})",
       R"({"password": "[redacted]", "user": "ann"})"},
      {"quoted value with blanks is masked whole", R"(passphrase="correct horse battery" done)",
       R"(passphrase="[redacted]" done)"},
      {"quoted value with an escaped quote", R"({"secret":"a\"b c"})", R"({"secret":"[redacted]"})"},
      {"names are case-insensitive", "ACCESS_TOKEN=xyz; Refresh_Token : q1", "ACCESS_TOKEN=[redacted]; Refresh_Token : [redacted]"},
      {"api-key and key_id", "api-key=1 key_id=2 apikey=3 secret_key=4 token=5",
       "api-key=[redacted] key_id=[redacted] apikey=[redacted] secret_key=[redacted] token=[redacted]"},
      {"value stops at comma and quote", "password=abc,def 'x'", "password=[redacted],def 'x'"},
      {"name inside a longer word is not a name", "mytoken=abc tokens=2 event=token_refreshed",
       "mytoken=abc tokens=2 event=token_refreshed"},
      {"name after a separator is", "x-token=abc", "x-token=[redacted]"},
      {"no value, nothing masked", R"(password="" ok)", R"(password="" ok)"},
      {"plain text stays", "event=settings_saved features=3", "event=settings_saved features=3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
  }
}

TEST_F(Redaction, RememberedSecretsOfSixOrMoreCharactersAreMaskedEverywhere) {
  register_secret("12345");  // too short: never remembered
  register_secret("s3cr3t");
  register_secret("");
  EXPECT_EQ(registered_secret_count(), 1u);
  // The doubled secret at the end gives two adjacent matches, which merge into one marker.
  EXPECT_EQ(redact("a 12345 b s3cr3t c s3cr3ts3cr3t"), "a 12345 b [redacted] c [redacted]");

  // Overlapping secrets leave no part of either in the clear.
  register_secret("abcdefgh");
  register_secret("ghijklmn");
  // The first secret covers positions 1 to 8 and the second 7 to 14. Replacing one after the other
  // would break the second match and leave its tail visible.
  EXPECT_EQ(redact("<abcdefghijklmn>"), "<[redacted]>");

  // A value registered twice is held once.
  register_secret("s3cr3t");
  // The three are s3cr3t and the two overlapping secrets; 12345 and the empty string were never
  // stored.
  EXPECT_EQ(registered_secret_count(), 3u);
}

TEST_F(Redaction, SecretsAreCountedInCharactersAndMaskedInTheirEscapedForms) {
  register_secret("äöüßé");   // five characters, ten bytes: too short
  register_secret("Grüße!");  // six characters
  EXPECT_EQ(registered_secret_count(), 1u);
  // The short value must stay visible, which shows that the limit counts code points: its ten
  // bytes would pass a limit of six bytes.
  EXPECT_EQ(redact("äöüßé Grüße!"), "äöüßé [redacted]");

  // A password holding a quote, a backslash or a tab, as an event line
  // quotes it and as a JSON text (either form) escapes it.
  register_secret("pa\"ss\\w\tö");
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"event line", event_line("login", {{"note", "pa\"ss\\w\tö"}})},
      {"json text", store_text(Json("pa\"ss\\w\tö"))},
      {"ascii json text", canonical_text(Json("pa\"ss\\w\tö"), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redacted = redact(c.line);
    // "ss" lies between the escaped characters and is the same in each written form, so finding it
    // would mean that the secret was not masked.
    EXPECT_EQ(redacted.find("ss"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos) << redacted;
  }
  // The count is of secrets, not of their written forms: the six-character value and the password.
  EXPECT_EQ(registered_secret_count(), 2u);
}

TEST_F(Redaction, AtMost256SecretsAreHeldAndTheOldestGoesFirst) {
  // Of 300 distinct values the first 44 are pushed out, leaving numbers 44 to 299. So number 0
  // shows again below, while number 299 is masked and its semicolon kept.
  for (int i = 0; i < 300; ++i) register_secret("secret-value-" + std::to_string(i));
  EXPECT_EQ(registered_secret_count(), MAX_REMEMBERED_SECRETS);
  EXPECT_EQ(redact("secret-value-0;"), "secret-value-0;");
  EXPECT_EQ(redact("secret-value-299;"), "[redacted];");
}

// Each thread alternates between the exclusive lock of register_secret and the shared lock of
// redact, so writers and readers meet on the same table.
TEST_F(Redaction, RegistrationAndRedactionAreSafeAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string secret = "thread" + std::to_string(t) + "-" + std::to_string(i);
        register_secret(secret);
        EXPECT_EQ(redact("x " + secret + " y"), "x [redacted] y");
      }
    });
  }
  for (auto& t : threads) t.join();
  // The four threads register 800 distinct values, more than the table holds, so it ends full
  // however the threads interleave.
  EXPECT_EQ(registered_secret_count(), MAX_REMEMBERED_SECRETS);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_registered_secrets(); }
  void TearDown() override { forget_registered_secrets(); }
  // Must be declared before scope_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  ScopedLogSink scope_{sink_};
};

TEST_F(LoggerTest, ErrorsLogTheirClassOnlyNeverTheirText) {
  Logger log("settings");
  // The error's text contains a token on purpose. Only its class may appear in the record.
  log.error("event=settings_failed", FinancialValidationError("currency", "token=abc leaked?"));
  log.warning("event=read_failed", std::system_error(ENOSPC, std::generic_category()));
  // The message already names a type, so the filter appends nothing and "given" stays the only
  // one.
  log.warning("event=x type=given", std::runtime_error("boom"));

  auto records = sink_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].logger, "quillmarrow.settings");
  EXPECT_EQ(records[0].message, "event=settings_failed type=FinancialValidationError");
  EXPECT_EQ(records[1].message, "event=read_failed type=OSError");
  EXPECT_EQ(records[2].message, "event=x type=given");
  for (const auto& r : records) {
    EXPECT_FALSE(r.error_type.has_value());
    // No error's own text reaches a sink.
    for (const char* text : {"token=abc", "boom", "No space"}) {
      // Checks the whole formatted line, so a leak through the logger name would be caught as well
      // as one in the message.
      EXPECT_EQ(format_log_line(r).find(text), std::string::npos) << text;
    }
  }
}

TEST_F(LoggerTest, EveryRecordIsRedactedBeforeASinkSeesIt) {
  register_secret("pk_live_998877");
  // Two passes work on this line. The key value is masked because it is remembered, "key" alone
  // being no secret name; the token in the address is masked by its name, up to the ampersand. The
  // address holds an equals sign, so event_line quotes it.
  Logger().info(event_line("connector_fetch", {{"url", "https://x/?token=abc&p=1"}, {"key", "pk_live_998877"}}));
  ASSERT_EQ(sink_->records().size(), 1u);
  EXPECT_EQ(sink_->messages()[0], "event=connector_fetch url=\"https://x/?token=[redacted]&p=1\" key=[redacted]");
  EXPECT_EQ(sink_->records()[0].logger, "quillmarrow");
}

TEST_F(LoggerTest, EventLinesQuoteValuesThatWouldBreakTheLine) {
  EXPECT_EQ(event_line("saved"), "event=saved");
  // One value for each outcome: plain, quoted for a blank, quoted because empty, and quoted with a
  // quote and a newline escaped.
  EXPECT_EQ(event_line("saved", {{"count", "3"}, {"name", "a b"}, {"empty", ""}, {"text", "x\"y\nz"}}),
            "event=saved count=3 name=\"a b\" empty=\"\" text=\"x\\\"y\\nz\"");
}

TEST_F(LoggerTest, RecordsBelowTheLevelAreDropped) {
  Logger().debug("event=debug_only");
  set_log_level(LogLevel::debug);
  Logger().debug("event=shown");
  // Restores the default, since the level belongs to the process and the fixture does not reset
  // it.
  set_log_level(LogLevel::info);
  EXPECT_EQ(sink_->messages(), std::vector<std::string>{"event=shown"});
}

// Uses no fixture, because format_log_line only joins the fields of the record and touches neither
// sinks nor secrets.
TEST(LogLine, FormatHasTimeLevelLoggerAndMessage) {
  LogRecord record;
  record.logger = "quillmarrow";
  record.level = LogLevel::warning;
  record.message = "event=x";
  record.time = SysTime(std::chrono::seconds(1791210615));
  EXPECT_EQ(format_log_line(record), "2026-10-05T14:30:15+00:00 WARNING quillmarrow event=x");
}

// In a fresh process (the test program started again), the very first line
// any program logs already masks the secrets of its environment.
TEST(RedactionFromTheFirstLine, TheEnvironmentsSecretsAreMaskedBeforeAnythingRegistersThem) {
  // This style starts the test binary anew for the child. A plain fork would copy a secret table
  // whose one-time environment load may already have run, before the variables below are set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets the variables before its first log call and registers nothing itself. The first
  // value is padded with blanks but logged without them, so it also checks the trimming. The exit
  // code is 0 only if all three values were masked.
  EXPECT_EXIT(
      {
        ::setenv(std::string(OPENAI_API_KEY_ENV).c_str(), "  sk-first-line-openai-1234  ", 1);
        ::setenv(std::string(OPENROUTER_API_KEY_ENV).c_str(), "sk-or-first-line-5678", 1);
        ::setenv("TESSELBY_API_TOKEN", "older-session-token-value", 1);
        auto sink = std::make_shared<MemorySink>();
        add_log_sink(sink);
        Logger("api").info("event=first a=sk-first-line-openai-1234 b=sk-or-first-line-5678 "
                           "c=older-session-token-value");
        const std::string line = sink->messages().at(0);
        std::exit(line == "event=first a=[redacted] b=[redacted] c=[redacted]" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace marrowkit::platform
