/*
 * Checks how the credential store validates, saves, reads, reports and removes provider keys and
 * connector secrets, and how it words its refusals. The fixture runs the store over a macOS layer
 * that talks to a recording process runner, a Windows layer over in-memory managers, or no
 * keystore. A macOS test queues tool answers first, then calls the store, then inspects the
 * recorded requests. Answers are used up in order, so the queue has to match the exact sequence of
 * reads and writes a call makes. Windows tests look at the fake managers' entries instead. Secrets
 * registered for redaction outlive a store, so they are cleared around each test.
 */
#include "marrowkit/app/credential_store.h"

#include <map>

#include <gtest/gtest.h>

#include "marrowkit/platform/logging.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::app {
namespace {

using testing::ScopedEnv;

// Stands in for the Windows Credential Manager of one service: entries in
// memory, failures on demand, every call counted.
class FakeCredentialManager : public platform::CredentialManager {
 public:
  std::optional<std::string> read(std::string_view account) override {
    // Counted before the failure check, so a refused read shows up in the count too.
    ++reads;
    if (fail_reads) throw platform::WindowsCredentialError("read failed");
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view account, std::string_view secret) override {
    ++attempts;
    // Two separate triggers: fail_writes_after compares successful writes, fail_attempt compares
    // all tries. With fail_attempt = 2 the second write is refused but a third, such as an undo,
    // goes through; with fail_writes_after = 1 everything after the first success is refused.
    if ((fail_writes_after && written >= *fail_writes_after) || (fail_attempt && attempts == *fail_attempt)) {
      throw platform::WindowsCredentialError("Windows Credential Manager could not store the credential.");
    }
    ++written;
    entries[std::string(account)] = std::string(secret);
  }
  void remove(std::string_view account) override {
    if (fail_removes) throw platform::WindowsCredentialError("Windows Credential Manager could not remove the credential.");
    // Erasing an account that is not in the map does nothing, so removing a missing entry
    // succeeds.
    entries.erase(std::string(account));
  }

  std::map<std::string, std::string> entries;
  int reads = 0;
  // Successful writes; a refused write raises attempts but not this.
  int written = 0;
  int attempts = 0;
  // Refuses writes once this many have succeeded; 0 refuses the very first.
  std::optional<int> fail_writes_after;
  std::optional<int> fail_attempt;  // only the write of this number (counting from 1) fails
  bool fail_reads = false;
  bool fail_removes = false;
};

// Owns the keystores that the stores made by its helpers point to, so those stores must not
// outlive the test. Two stores from the same helper share one keystore and see each other's
// entries.
class CredentialStoreTest : public ::testing::Test {
 protected:
  // Secrets remembered by an earlier test would otherwise still be redacted here and could make a
  // redaction check pass for the wrong reason.
  void SetUp() override { forget_registered_secrets(); }
  void TearDown() override { forget_registered_secrets(); }

  CredentialStore mac() { return CredentialStore(platform::Env{.keystore = &keychain_}); }
  CredentialStore windows() { return CredentialStore(platform::Env{.keystore = &windows_}); }
  CredentialStore keystoreless() { return CredentialStore(platform::Env{.keystore = &none_}); }

  // Returns the refusal's text, or "(accepted)" when nothing is thrown. Only CredentialStoreError
  // is caught: a keystore or system error that the store lets through escapes and fails the test,
  // so each use also checks that lower-level errors are translated.
  template <typename F>
  std::string refusal(F&& call) {
    try {
      call();
    } catch (const CredentialStoreError& e) {
      return e.what();
    }
    return "(accepted)";
  }

  // Declared before keychain_, which is constructed from it; members are initialized in
  // declaration order.
  RecordingProcessRunner runner_;
  std::shared_ptr<FakeCredentialManager> provider_ = std::make_shared<FakeCredentialManager>();
  std::shared_ptr<FakeCredentialManager> connector_ = std::make_shared<FakeCredentialManager>();
  // The macOS and Windows layers over the recorder and the fake managers, and no keystore at all.
  platform::MacKeychain keychain_{runner_};
  // The lambda captures the fixture, not the two pointers, so it hands out whatever connector_ or
  // provider_ holds when it is called. That lets a test swap in a fresh manager. Services other
  // than these two get no manager.
  platform::WindowsKeystore windows_{[this](std::string_view service) -> std::shared_ptr<platform::CredentialManager> {
    if (service == PROVIDER_CREDENTIALS_SERVICE) return provider_;
    if (service == CONNECTOR_CREDENTIALS_SERVICE) return connector_;
    return nullptr;
  }};
  platform::NoKeystore none_;
  // A key in the environment wins over the keystore, so one set on the machine running the tests
  // would answer in place of the fakes. Both variables are therefore overridden with no value.
  ScopedEnv openai_{"QUILLMARROW_OPENAI_API_KEY", std::nullopt};
  ScopedEnv openrouter_{"QUILLMARROW_OPENROUTER_API_KEY", std::nullopt};
};

TEST_F(CredentialStoreTest, ProviderNamesAreTrimmedAndLowerCased) {
  EXPECT_EQ(normalize_provider(" OpenAI "), "openai");
  EXPECT_EQ(normalize_provider("OPENROUTER"), "openrouter");
  // "open ai" is refused because trimming touches the ends only, and "openai2" because a matching
  // prefix is not enough.
  for (const char* bad : {"", "ollama", "open ai", "openai2"}) {
    EXPECT_EQ(refusal([&] { normalize_provider(bad); }), "Credential provider must be openai or openrouter.") << bad;
  }
  auto store = mac();
  EXPECT_EQ(refusal([&] { store.status("anthropic"); }), "Credential provider must be openai or openrouter.");
  // Neither the bad names nor the status call for one started a process: the name is checked
  // before the keystore is asked.
  EXPECT_TRUE(runner_.requests().empty());
}

// Length is counted in characters after trimming, from 8 to 4,096, and control characters or
// broken UTF-8 are refused. A refused key must leave no trace at the runner.
TEST_F(CredentialStoreTest, ProviderKeysAreCheckedBeforeAnythingReachesTheKeystore) {
  auto store = mac();
  struct Case {
    const char* name;
    std::string key;
    bool accepted;
  };
  // The NUL case passes its length, 12, because a plain literal would end at the NUL. The \xff
  // literal is split because the hex escape would otherwise swallow the following "ef". The last
  // case is seven two-byte characters: 14 bytes would pass the minimum of 8, 7 characters do not.
  const Case cases[] = {
      {"7 characters after trimming", "  1234567  ", false},
      {"8 characters", "12345678", true},
      {"4,096 characters", std::string(4096, 'k'), true},
      {"4,097 characters", std::string(4097, 'k'), false},
      {"a line feed would start a second command",
       "sk-abcdefgh\ndelete-generic-password -s com.quillmarrow.provider-credentials", false},
      {"a carriage return", "sk-abcd\refgh", false},
      {"a tab", "sk-abcd\tefgh", false},
      {"a NUL", std::string("sk-abcd\0efgh", 12), false},
      {"not UTF-8", "sk-abcd\xff" "efgh", false},
      {"multi-byte characters count once", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // The recorder keeps requests across cases, so each case is measured against the count just
    // before it.
    std::size_t before = runner_.requests().size();
    std::string answer = refusal([&] { store.set("openai", c.key); });
    if (c.accepted) {
      EXPECT_EQ(answer, "(accepted)") << c.name;
      // Exactly one more request: saving a provider key writes without reading the old value
      // first, unlike saving connector secrets.
      EXPECT_EQ(runner_.requests().size(), before + 1) << c.name;
    } else {
      EXPECT_EQ(answer, "Enter a valid provider credential.") << c.name;
      EXPECT_EQ(runner_.requests().size(), before) << c.name;
    }
  }
}

TEST_F(CredentialStoreTest, MacOSCommandsAreFedToTheRunnerExactly) {
  auto store = mac();
  // The outer blanks go, the inner blank stays, and the quote and backslash are there to test the
  // escaping of the command below.
  ProviderCredentialStatus status = store.set(" OpenAI ", "  sk-a\"b\\c d  ");
  EXPECT_EQ(status.to_json(), parse_json_or_throw(R"({"provider":"openai","configured":true,"source":"keychain"})"));

  // The line end printed by the tool must not become part of the key.
  runner_.queue_exit(0, "sk-from-keychain\n");
  EXPECT_EQ(store.get("openrouter"), "sk-from-keychain");
  runner_.queue_exit(platform::SECURITY_ITEM_NOT_FOUND);
  EXPECT_EQ(store.get("openrouter"), std::nullopt);
  // An item that was not there to delete counts as removed, so the call returns a status instead
  // of refusing.
  runner_.queue_exit(platform::SECURITY_ITEM_NOT_FOUND);
  EXPECT_EQ(store.remove("openai").to_json(),
            parse_json_or_throw(R"({"provider":"openai","configured":false,"source":null})"));

  auto requests = runner_.requests();
  // Four calls, four requests: neither set nor remove reads the keystore again to build the status
  // it returns. The assertion stops the test here on a mismatch, since the indexing below relies
  // on the size.
  ASSERT_EQ(requests.size(), 4u);
  // With -i the tool takes its commands from standard input. Arguments can be seen in process
  // listings, so the secret travels in stdin_text instead.
  EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"security", "-i"}));
  // The value is wrapped in quotes with each inner quote and backslash escaped, and the line feed
  // ends the command. This is why a key containing a line feed has to be refused earlier.
  EXPECT_EQ(requests[0].stdin_text,
            "add-generic-password -U -a \"openai\" -s \"com.quillmarrow.provider-credentials\" -w \"sk-a\\\"b\\\\c d\"\n");
  EXPECT_EQ(requests[1].argv, (std::vector<std::string>{"security", "find-generic-password", "-a", "openrouter", "-s",
                                                        "com.quillmarrow.provider-credentials", "-w"}));
  EXPECT_EQ(requests[1].stdin_text, std::nullopt);
  EXPECT_EQ(requests[3].argv, (std::vector<std::string>{"security", "delete-generic-password", "-a", "openai", "-s",
                                                        "com.quillmarrow.provider-credentials"}));
  // Covers all four requests, including the save, whose secret may appear in stdin_text but not
  // here.
  for (const auto& r : requests) {
    for (const auto& arg : r.argv) EXPECT_EQ(arg.find("sk-"), std::string::npos) << "a secret among the arguments";
  }
}

TEST_F(CredentialStoreTest, MacOSFailuresAreRefusedWithTheKeychainSentences) {
  auto store = mac();
  runner_.queue_exit(1);
  EXPECT_EQ(refusal([&] { store.set("openai", "sk-12345678"); }), "macOS Keychain could not store the credential.");
  // A removal the tool fails is not reported as removed; "not found" (44) is no failure.
  runner_.queue_exit(51);
  EXPECT_EQ(refusal([&] { store.remove("openai"); }), "macOS Keychain could not remove the credential.");
  // This exit answers the read that comes before a connector write. A read failing with anything
  // but "not found" refuses the save, with the same sentence a failed write would give.
  runner_.queue_exit(1);
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", {{"api_key", "AKxyz123"}}); }),
            "macOS Keychain could not store the connector secret.");
  runner_.queue_exit(1);
  EXPECT_EQ(refusal([&] { store.remove_connector("alpaca", {"api_key"}); }),
            "macOS Keychain could not remove the connector secret.");
  // The queue is used up by now, so the requests below meet this launch failure. A read turns it
  // into "nothing stored", while a write must report it, or the caller would believe the key was
  // kept.
  runner_.respond = [](const ProcessRequest&) -> ProcessResult { throw std::system_error(ENOENT, std::generic_category()); };
  EXPECT_EQ(store.get("openai"), std::nullopt);  // a tool that cannot start reads as nothing stored
  EXPECT_EQ(refusal([&] { store.set("openai", "sk-12345678"); }), "macOS Keychain could not store the credential.");
}

TEST_F(CredentialStoreTest, MacOSConnectorSecretsGoThroughStandardInputFieldByField) {
  auto store = mac();
  // What each field holds is read first (44: not there), then each is written.
  runner_.queue_exit(SECURITY_ITEM_NOT_FOUND);
  runner_.queue_exit(SECURITY_ITEM_NOT_FOUND);
  // Connector values are kept exactly as given, outer blanks included, where provider keys are
  // trimmed.
  store.set_connector_secrets("alpaca", {{"api_key", "AK 12\"3"}, {"api_secret", " padded secret "}});
  auto requests = runner_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The second field's read is request 1, ahead of the first write at 2: all old values are known
  // before anything changes, which is what makes an undo possible. The account name is built as
  // connector:id:field.
  EXPECT_EQ(requests[1].argv,
            (std::vector<std::string>{"security", "find-generic-password", "-a", "connector:alpaca:api_secret", "-s",
                                      "com.quillmarrow.connector-credentials", "-w"}));
  EXPECT_EQ(requests[2].stdin_text,
            "add-generic-password -U -a \"connector:alpaca:api_key\" -s \"com.quillmarrow.connector-credentials\" -w "
            "\"AK 12\\\"3\"\n");
  EXPECT_EQ(requests[3].stdin_text,
            "add-generic-password -U -a \"connector:alpaca:api_secret\" -s \"com.quillmarrow.connector-credentials\" "
            "-w \" padded secret \"\n");

  // A stored value comes back as stored, blanks and all; only the tool's line end goes.
  runner_.queue_exit(0, " padded secret \n");
  EXPECT_EQ(store.get_connector_secret("alpaca", "api_secret"), " padded secret ");
  EXPECT_EQ(runner_.requests()[4].argv,
            (std::vector<std::string>{"security", "find-generic-password", "-a", "connector:alpaca:api_secret", "-s",
                                      "com.quillmarrow.connector-credentials", "-w"}));
}

TEST_F(CredentialStoreTest, MacOSPutsBackWhatARefusedSaveHadWritten) {
  auto store = mac();
  runner_.queue_exit(0, "AKOLD0001\n");              // key_id holds the old key
  runner_.queue_exit(SECURITY_ITEM_NOT_FOUND);        // secret_key holds nothing
  runner_.queue_exit(0);                              // key_id written
  runner_.queue_exit(1);                              // secret_key refused
  // Five requests follow: two reads, the key_id write, the refused secret_key write, and a write
  // that restores key_id. The last one finds the queue empty and succeeds. secret_key needs no
  // undo because its write did not take effect.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", {{"key_id", "AKNEW0002"}, {"secret_key", "s-new-0002"}}); }),
            "macOS Keychain could not store the connector secret.");
  const auto requests = runner_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The expected text comes from the keychain's own command builder, so this checks which value is
  // restored and not the quoting again.
  EXPECT_EQ(requests[4].stdin_text, MacKeychain::add_command(CONNECTOR_CREDENTIALS_SERVICE, "connector:alpaca:key_id",
                                                             "AKOLD0001"));

  // A read that fails otherwise than "not found" is no proof of absence: nothing is written.
  runner_.queue_exit(51);
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", {{"key_id", "AKNEW0003"}}); }),
            "macOS Keychain could not store the connector secret.");
  // Only the failed read was added to the five earlier requests; a write would have made it seven.
  EXPECT_EQ(runner_.requests().size(), 6u);
}

TEST_F(CredentialStoreTest, EnvironmentKeysWinAndStayReportedAfterARemoval) {
  // Overrides the fixture's empty setting for this test; the outer blanks check that environment
  // keys are trimmed as well.
  ScopedEnv key("QUILLMARROW_OPENAI_API_KEY", "  sk-env-123456 ");
  auto store = mac();
  EXPECT_EQ(store.get("openai"), "sk-env-123456");
  EXPECT_EQ(store.status("openai").to_json(),
            parse_json_or_throw(R"({"provider":"openai","configured":true,"source":"environment"})"));
  EXPECT_TRUE(runner_.requests().empty());  // the keystore is not asked
  // Removal reaches the stored key but not the environment, so the provider is still reported as
  // configured.
  EXPECT_EQ(store.remove("openai").to_json(),
            parse_json_or_throw(R"({"provider":"openai","configured":true,"source":"environment"})"));
  EXPECT_EQ(runner_.requests().size(), 1u);  // the stored key was still removed
  // A key read from the environment is registered for redaction just like one that was saved.
  EXPECT_EQ(redact("key sk-env-123456"), "key [redacted]");

  // A blank variable counts as unset: the lookup moves on to the keystore, which answers 44, and
  // the source is null.
  ScopedEnv blank("QUILLMARROW_OPENROUTER_API_KEY", "   ");
  runner_.queue_exit(44);
  EXPECT_EQ(store.status("openrouter").to_json(),
            parse_json_or_throw(R"({"provider":"openrouter","configured":false,"source":null})"));
}

// Without a keystore, reads find nothing and removals succeed quietly, but saves are refused with
// advice, since they would otherwise lose the value.
TEST_F(CredentialStoreTest, WithoutAKeystoreUsersAreToldWhatToDo) {
  auto store = keystoreless();
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.get("openai"), std::nullopt);
  EXPECT_EQ(store.status("openai").to_json(),
            parse_json_or_throw(R"({"provider":"openai","configured":false,"source":null})"));
  EXPECT_EQ(refusal([&] { store.set("openai", "sk-12345678"); }),
            "This platform has no credential store quillmarrow can use. Set the provider API key in the environment "
            "instead: QUILLMARROW_OPENAI_API_KEY or QUILLMARROW_OPENROUTER_API_KEY.");
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("kraken", {{"api_key", "k1"}, {"api_secret", "s1"}}); }),
            "This platform has no credential store quillmarrow can use, so connector secrets cannot be kept. "
            "Connectors need macOS Keychain or Windows Credential Manager.");
  // The value is checked before the keystore's presence, so a bad value gets its own sentence here
  // and not the one about the platform.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("kraken", {{"api_key", "bad\nvalue"}}); }),
            "Enter a valid value for api_key.");
  EXPECT_EQ(store.remove("openai").configured, false);
  store.remove_connector("kraken", {"api_key"});
  EXPECT_EQ(store.connector_status("kraken", {"api_key"}).to_json(),
            parse_json_or_throw(R"({"connector":"kraken","fields":{"api_key":false},"configured":false})"));
  EXPECT_TRUE(runner_.requests().empty());

  // Environment keys keep working where no keystore exists.
  ScopedEnv key("QUILLMARROW_OPENROUTER_API_KEY", "sk-or-12345678");
  EXPECT_EQ(store.status("openrouter").source, "environment");
}

TEST_F(CredentialStoreTest, ConnectorNamesAndValuesAreCheckedBeforeAnyWrite) {
  auto store = windows();
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string message;
  };
  // Ids and field names share one rule of 2 to 32 characters. The 8,193-character value is also
  // over the Windows limit but gets the general sentence, so the general limit is tested first. In
  // the two cases with a valid first field, that field must not be written either.
  const Case cases[] = {
      {"id too short", "a", {{"api_key", "v"}}, "Connector ids are 2–32 lowercase letters, digits or underscores."},
      {"id with a capital", "Alpaca", {{"api_key", "v"}}, "Connector ids are 2–32 lowercase letters, digits or underscores."},
      {"field with a capital", "alpaca", {{"API_key", "v"}},
       "Connector secret fields are 2–32 lowercase letters, digits or underscores."},
      {"field of 33 characters", "alpaca", {{std::string(33, 'f'), "v"}},
       "Connector secret fields are 2–32 lowercase letters, digits or underscores."},
      {"empty value", "alpaca", {{"api_key", ""}}, "Enter a valid value for api_key."},
      {"line feed", "alpaca", {{"api_key", "a\nb"}}, "Enter a valid value for api_key."},
      {"carriage return", "alpaca", {{"api_key", "a\rb"}}, "Enter a valid value for api_key."},
      {"NUL", "alpaca", {{"api_key", std::string("a\0b", 3)}}, "Enter a valid value for api_key."},
      {"second field invalid writes neither", "alpaca", {{"api_key", "good-value"}, {"api_secret", ""}},
       "Enter a valid value for api_secret."},
      {"over the Windows limit", "alpaca", {{"api_key", "ok"}, {"token", std::string(1281, 'x')}},
       "token is 1281 characters; Windows Credential Manager keeps at most 1280. Nothing was stored."},
      {"over the general limit", "alpaca", {{"token", std::string(8193, 'x')}}, "Enter a valid value for token."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { store.set_connector_secrets(c.id, c.secrets); }), c.message) << c.name;
    // Nothing has been saved successfully so far, so any entry here means a write happened before
    // the checks were finished.
    EXPECT_TRUE(connector_->entries.empty()) << c.name;
  }
  // The largest value Windows accepts; 1281 was refused above.
  store.set_connector_secrets("alpaca", {{"token", std::string(1280, 'x')}});
  EXPECT_EQ(connector_->entries.at("connector:alpaca:token").size(), 1280u);

  // The limit is not Windows' on macOS.
  auto on_mac = mac();
  // 8,192 is the general maximum, far above the Windows limit of 1280.
  on_mac.set_connector_secrets("alpaca", {{"token", std::string(8192, 'x')}});
  ASSERT_EQ(runner_.requests().size(), 2u);  // what is stored read first, then the write
  EXPECT_EQ(runner_.requests()[1].stdin_text->size(), MacKeychain::add_command(CONNECTOR_CREDENTIALS_SERVICE, "connector:alpaca:token", std::string(8192, 'x')).size());
}

TEST_F(CredentialStoreTest, WindowsEntriesThroughTheManagers) {
  auto store = windows();
  EXPECT_TRUE(store.available());
  EXPECT_EQ(store.set("openrouter", " sk-or-v1-abcdef ").to_json(),
            parse_json_or_throw(R"({"provider":"openrouter","configured":true,"source":"credential_manager"})"));
  EXPECT_EQ(provider_->entries.at("openrouter"), "sk-or-v1-abcdef");
  EXPECT_EQ(store.status("openrouter").source, "credential_manager");
  EXPECT_EQ(store.remove("openrouter").configured, false);
  EXPECT_TRUE(provider_->entries.empty());
  store.remove("openrouter");  // deleting what is not there succeeds

  store.set_connector_secrets("ibkr", {{"username", "ann"}, {"password", "hunter22"}});
  // The connector counts as configured when all the fields asked about are stored; otp_seed is
  // missing, so two out of three give false.
  EXPECT_EQ(store.connector_status("ibkr", {"username", "password", "otp_seed"}).to_json(),
            parse_json_or_throw(
                R"({"connector":"ibkr","fields":{"username":true,"password":true,"otp_seed":false},"configured":false})"));
  // With no fields asked about, none can be missing, so the answer is true.
  EXPECT_TRUE(store.connector_status("ibkr", {}).configured);
  EXPECT_EQ(redact("password hunter22"), "password [redacted]");
  store.remove_connector("ibkr", {"username", "password"});
  EXPECT_TRUE(connector_->entries.empty());

  // Refuses every write from now on: one has already succeeded, and 1 >= 0.
  provider_->fail_writes_after = 0;
  EXPECT_EQ(refusal([&] { store.set("openai", "sk-12345678"); }),
            "Windows Credential Manager could not store the credential.");
  provider_->fail_removes = true;
  EXPECT_EQ(refusal([&] { store.remove("openai"); }), "Windows Credential Manager could not remove the credential.");
  connector_->fail_removes = true;
  // The fake's own text speaks of "the credential"; the refusal names the connector secret, so the
  // fake's message is not simply passed on.
  EXPECT_EQ(refusal([&] { store.remove_connector("ibkr", {"username"}); }),
            "Windows Credential Manager could not remove the connector secret.");
  provider_->fail_reads = true;
  connector_->fail_reads = true;
  // A failing read looks the same as an absent entry to the caller, while the failed writes and
  // removals above are refused.
  EXPECT_EQ(store.get("openai"), std::nullopt);
  EXPECT_EQ(store.get_connector_secret("ibkr", "username"), std::nullopt);
}

// A save that fails part-way is taken back: the stored set is the one before
// it, or the refusal names the fields that could not be put back.
TEST_F(CredentialStoreTest, ASaveRefusedPartWayLeavesTheStoredSetAsItWas) {
  const std::string stored_sentence = "Windows Credential Manager could not store the connector secret.";
  const std::map<std::string, std::string> old_pair{{"connector:alpaca:key_id", "AKOLD0001"},
                                                    {"connector:alpaca:secret_key", "old-secret-0001"}};
  const std::vector<std::pair<std::string, std::string>> new_pair{{"key_id", "AKNEW0002"},
                                                                  {"secret_key", "new-secret-0002"}};
  // One save of new_pair against a manager prepared with the given contents and failures; after is
  // what must be left in it.
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    int fail_attempt;        // the write that fails
    bool undo_fails;         // every later write and removal fails too
    bool read_fails;         // what is stored cannot be read first
    std::string sentence;
    std::map<std::string, std::string> after;
  };
  // In the first case write 1 stores the new key_id, write 2 fails, and write 3 restores the old
  // one. In the second there was no old value, so the undo is a removal. In the fourth the undo
  // fails too: key_id keeps the new value and the message names it. In the last, 99 is an attempt
  // that is not reached, so the refusal comes from the read.
  const std::vector<Case> cases = {
      {"second field refused, old pair put back", old_pair, 2, false, false, stored_sentence, old_pair},
      {"second field refused, nothing was stored", {}, 2, false, false, stored_sentence, {}},
      {"first field refused, nothing written", old_pair, 1, false, false, stored_sentence, old_pair},
      {"the keystore also refuses the undo", old_pair, 2, true, false,
       secrets_partly_saved_message(stored_sentence, {"key_id"}),
       {{"connector:alpaca:key_id", "AKNEW0002"}, {"connector:alpaca:secret_key", "old-secret-0001"}}},
      {"what is stored cannot be read: nothing written", old_pair, 99, false, true, stored_sentence, old_pair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager starts its counters at zero, which fail_attempt and fail_writes_after depend
    // on. The store is created after the swap and reaches this one through the fixture's lambda.
    connector_ = std::make_shared<FakeCredentialManager>();
    connector_->entries = c.before;
    connector_->fail_attempt = c.fail_attempt;
    // Allows the writes before the failing one and refuses the rest. For fail_attempt = 2 this
    // gives 1, so the undo write, the third attempt, is refused as well.
    if (c.undo_fails) connector_->fail_writes_after = c.fail_attempt - 1;
    connector_->fail_removes = c.undo_fails;
    connector_->fail_reads = c.read_fails;
    auto store = windows();
    EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", new_pair); }), c.sentence);
    EXPECT_EQ(connector_->entries, c.after);
  }
  // The message starts with the original refusal, then lists the affected fields separated by
  // commas.
  EXPECT_EQ(secrets_partly_saved_message("It failed.", {"key_id", "secret_key"}),
            "It failed. The save stopped part-way and the earlier values could not all be put back: key_id, "
            "secret_key may now hold the new value. Save all of this connector's keys again once the keystore "
            "answers.");
}

// A keystore that answers its state check and then no read in time.
class SilentKeystore : public platform::Keystore {
 public:
  platform::KeystoreKind kind() const override { return platform::KeystoreKind::secret_service; }
  std::optional<std::string> read(std::string_view, std::string_view) override {
    ++reads;
    // Counted and then thrown, so the test can tell how often the store went on asking.
    throw platform::KeystoreUnavailableError("no answer in time", "timeout");
  }
  void write(std::string_view, std::string_view, std::string_view) override { ++writes; }
  void remove(std::string_view, std::string_view) override {}
  int reads = 0;
  int writes = 0;
};

TEST_F(CredentialStoreTest, AKeystoreThatStopsAnsweringIsAskedNoFurtherRead) {
  // The store is given a plain pointer, so this owner is declared first and outlives it.
  auto keystore = std::make_shared<SilentKeystore>();
  CredentialStore store(platform::Env{.keystore = keystore.get()});
  EXPECT_TRUE(store.keystore_status().available);
  const ConnectorCredentialStatus status = store.connector_status("kraken", {"api_key", "api_secret", "otp"});
  EXPECT_FALSE(status.configured);
  EXPECT_EQ(store.get("openai"), std::nullopt);
  // Three connector fields and one provider key were asked for. The first read timed out, and the
  // other three were answered as not stored without asking, so the count is 1 and not 4.
  EXPECT_EQ(keystore->reads, 1);  // one unanswered read, then none
  // The store now remembers the keystore as unavailable, although the check at the start reported
  // it available.
  EXPECT_EQ(store.last_keystore_status().to_json(),
            Json(JsonObject{{"available", false}, {"source", "secret_service"}, {"reason", "no_keeper"},
                            {"message", KEYSTORE_NO_KEEPER_MESSAGE}}));
  // A save is refused at once, before anything is written.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("kraken", {{"api_key", "k-123456"}}); }),
            NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
  EXPECT_EQ(keystore->writes, 0);
}

// JSON null and numbers are refused as invalid values, not converted to text. The valid api_key
// beside the null is not stored either.
TEST_F(CredentialStoreTest, ARequestObjectGivesTextValuesOnly) {
  auto store = windows();
  EXPECT_EQ(refusal([&] { store.set_connector_secrets_json("kraken", parse_json_or_throw(R"({"api_key":"k-123","api_secret":null})").as_object()); }),
            "Enter a valid value for api_secret.");
  EXPECT_EQ(refusal([&] { store.set_connector_secrets_json("kraken", parse_json_or_throw(R"({"api_key":12345})").as_object()); }),
            "Enter a valid value for api_key.");
  // Both the name and the value are wrong here; the name's sentence wins, so field names are
  // checked before value types.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets_json("kraken", parse_json_or_throw(R"({"Key":12345})").as_object()); }),
            "Connector secret fields are 2–32 lowercase letters, digits or underscores.");
  EXPECT_TRUE(connector_->entries.empty());
  store.set_connector_secrets_json("kraken", parse_json_or_throw(R"({"api_key":"k-123","api_secret":"s-456"})").as_object());
  EXPECT_EQ(connector_->entries.size(), 2u);
}

TEST_F(CredentialStoreTest, RemovalChecksEveryFieldBeforeRemovingAny) {
  auto store = windows();
  store.set_connector_secrets("ibkr", {{"username", "ann"}});
  EXPECT_EQ(refusal([&] { store.remove_connector("ibkr", {"username", "Bad"}); }),
            "Connector secret fields are 2–32 lowercase letters, digits or underscores.");
  // username is valid and comes first, yet it is still stored: the whole list is checked before
  // the first removal.
  EXPECT_EQ(connector_->entries.size(), 1u);
}

TEST_F(CredentialStoreTest, SecretsThatPassThroughAreRememberedForRedaction) {
  auto store = mac();
  store.set("openai", "sk-proj-remember-me");
  // Queued after the save on purpose; queued earlier, this answer would have gone to the save's
  // own request.
  runner_.queue_exit(0, "connector-value-42\n");
  // The status returns only whether the field is set, but the value was read to find out, so it
  // must be registered for redaction too.
  store.connector_status("kraken", {"api_secret"});
  EXPECT_EQ(redact("a sk-proj-remember-me b connector-value-42"), "a [redacted] b [redacted]");
}

#ifdef __linux__
TEST_F(CredentialStoreTest, OnLinuxTheKeystoreIsTheSecretServiceAndTheTestsReachNone) {
  EXPECT_EQ(platform::build_platform(), "linux");
  // Uses the real system environment in place of the fixture's fakes, so the keystore chosen for
  // the platform is what gets tested.
  CredentialStore store(platform::system_env());
  // The tests name a session bus that is not there, so no user's keyring is reached.
  const KeystoreStatus status = store.keystore_status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.source, "secret_service");
  EXPECT_EQ(status.reason, "no_session_bus");
  // The same sentence as for a keystore that stopped answering: status.reason tells the two
  // situations apart, the refusal does not.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("kraken", {{"api_key", "k-123456"}}); }),
            NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
}
#endif

}  // namespace
}  // namespace marrowkit::app
