// The Linux keystore against a real Secret Service: GNOME Keyring on a
// private session bus of the test's own. The layer's round trip and its
// refusals (locked, no keeper, no bus, a keeper that stops answering), and
// the program's own roads through it: broker keys saved by one service
// process and used by a fetch after it stopped, a phone paired and answered
// after its listener restarted. No secret may reach a file in the clear.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/core/json_io.h"
#include "tests/support/phone_client.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"
#include "tests/support/api_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/http_support.h"
#include "tests/support/secret_service.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

// The Secret Service layer, as the program makes it on Linux, reaching the
// keeper of the test's own session bus.
platform::Env secret_service_env() {
  // The Env is given only this object's address, so the object is static: it outlives each store
  // built from the returned value. It is made once, on the first call, and later calls hand out
  // the same instance.
  static platform::SecretServiceKeystore keystore;
  return platform::Env{.keystore = &keystore};
}

using namespace std::chrono_literals;
using platform::KeystoreUnavailableError;
using platform::SecretServiceKeystore;

// Service name that connector secrets are filed under. The tests read entries back with it and an
// account such as "connector:kraken:api_key", so they see exactly what the credential store wrote.
constexpr std::string_view SERVICE = app::CONNECTOR_CREDENTIALS_SERVICE;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end the helper and let the test run on. The optional holds the reason for the skip.
#define REQUIRE_SECRET_SERVICE_TOOLS()                                   \
  if (auto missing = PrivateSecretService::tools_missing()) GTEST_SKIP() << *missing

// Every file below `roots` that holds any of `secrets` in the clear.
std::vector<std::string> files_holding(const std::vector<fs::path>& roots, const std::vector<std::string>& secrets) {
  // Each pair of file and secret adds one entry, so a file holding two of the secrets is listed
  // twice and a failing comparison shows exactly what was found where. An empty list is the
  // passing result.
  std::vector<std::string> found;
  for (const auto& root : roots) {
    // A root that was never created holds nothing. Without this check the directory iterator would
    // throw on the missing path.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Directories, sockets and other special entries are passed over, since only regular files
      // are read for their text.
      if (!entry.is_regular_file()) continue;
      const std::string text = read_file(entry.path());
      for (const auto& secret : secrets)
        if (text.find(secret) != std::string::npos) found.push_back(entry.path().string() + " holds " + secret);
    }
  }
  return found;
}

// Runs the call and returns the text of the credential store's own error. When nothing is thrown
// it returns a placeholder, so a comparison with the expected message fails readably. An exception
// of an unrelated type is not caught and fails the test by itself.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const app::CredentialStoreError& error) {
    return error.what();
  }
  return "(no refusal)";
}

// ------------------------------------------------------------------ the layer

TEST(SecretServiceKeystore, StoresReplacesAndRemovesWhereAnotherProgramReadsIt) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  PrivateSecretService keeper;
  SecretServiceKeystore keystore;
  EXPECT_TRUE(keystore.state().answers);

  // Blanks, quotes, a backslash and non-ASCII letters are what quoting or re-encoding on the way
  // would change, so an equal value read back shows that none of that happened.
  const std::string awkward = "v1 with blanks, \"quotes\", a \\ and ünïcödé";
  keystore.write(SERVICE, "connector:alpaca:secret_key", awkward);
  keystore.write(SERVICE, "connector:alpaca:key_id", "AKSECRETSERVICE1");
  EXPECT_EQ(keystore.read(SERVICE, "connector:alpaca:secret_key"), awkward);
  EXPECT_EQ(keystore.read(SERVICE, "connector:alpaca:key_id"), "AKSECRETSERVICE1");
  // The same account under another service must read as absent: an entry is found by service and
  // account together, not by account alone.
  EXPECT_EQ(keystore.read(app::PROVIDER_CREDENTIALS_SERVICE, "connector:alpaca:key_id"), std::nullopt);
  // libsecret's own command line finds it under the same service and account.
  EXPECT_EQ(keeper.stored(std::string(SERVICE), "connector:alpaca:secret_key"), awkward);

  // A second write to the same service and account must replace the value. It is checked through
  // the layer and through the outside lookup, as a duplicate entry could show in one and not in
  // the other.
  keystore.write(SERVICE, "connector:alpaca:secret_key", "replaced-value-2");
  EXPECT_EQ(keystore.read(SERVICE, "connector:alpaca:secret_key"), "replaced-value-2");
  EXPECT_EQ(keeper.stored(std::string(SERVICE), "connector:alpaca:secret_key"), "replaced-value-2");

  keystore.remove(SERVICE, "connector:alpaca:secret_key");
  keystore.remove(SERVICE, "connector:alpaca:secret_key");  // not there: no error
  EXPECT_EQ(keystore.read(SERVICE, "connector:alpaca:secret_key"), std::nullopt);
  EXPECT_EQ(keeper.stored(std::string(SERVICE), "connector:alpaca:secret_key"), std::nullopt);
  // Removing one account leaves its neighbour under the same service untouched.
  EXPECT_EQ(keystore.read(SERVICE, "connector:alpaca:key_id"), "AKSECRETSERVICE1");

  // The key id is still stored at this point while the other two values have been replaced or
  // removed, so the search covers both a live entry and leftovers of old ones in the keeper's
  // home.
  EXPECT_EQ(files_holding({keeper.home()}, {"AKSECRETSERVICE1", "replaced-value-2", awkward}),
            std::vector<std::string>{});
}

// Shows the two levels side by side: the layer throws for a locked collection, while the
// credential store turns that into a status, a message for writes and an absent value for reads.
TEST(SecretServiceKeystore, ALockedCollectionIsRefusedAndNeverWaitedOn) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  PrivateSecretService keeper;
  auto store = app::CredentialStore(secret_service_env());
  // Saved before the lock, so that the entry really exists and the later "not configured" can only
  // come from the lock.
  store.set_connector_secrets("kraken", {{"api_key", "kraken-key-before-lock"}});
  keeper.lock();

  SecretServiceKeystore keystore;
  EXPECT_EQ(keystore.state().reason, "locked");
  EXPECT_THROW(keystore.read(SERVICE, "connector:kraken:api_key"), KeystoreUnavailableError);
  EXPECT_THROW(keystore.write(SERVICE, "connector:kraken:api_key", "another"), KeystoreUnavailableError);

  EXPECT_FALSE(store.available());
  const app::KeystoreStatus status = store.keystore_status();
  EXPECT_EQ(status.reason, "locked");
  EXPECT_EQ(status.message, std::string(app::KEYSTORE_LOCKED_MESSAGE));
  EXPECT_EQ(status.source, "secret_service");
  // Writes are refused with a text that depends on what was being saved: connector secrets here, a
  // provider key on the next check.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("kraken", {{"api_key", "kraken-key-after-lock"}}); }),
            app::NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
  EXPECT_EQ(refusal([&] { store.set("openai", "sk-after-the-lock-1"); }), app::NO_SECRET_SERVICE_PROVIDER_MESSAGE);
  // Reads never fail: a locked entry reads as absent.
  EXPECT_EQ(store.connector_status("kraken", {"api_key"}).configured, false);
}

// Two different failures must give two different reasons: first no session bus can be found at
// all, then a bus is there but nobody on it offers the Secret Service.
TEST(SecretServiceKeystore, NoBusOrNoKeeperIsToldApart) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  {
    // Both variables have to go. D-Bus clients can also find the session bus by its socket in the
    // runtime directory, so clearing the address alone could still lead to a bus. The braces keep
    // the two changes to this half of the test.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto store = app::CredentialStore(secret_service_env());
    EXPECT_EQ(store.keystore_status().reason, "no_session_bus");
    EXPECT_EQ(store.keystore_status().message, std::string(app::KEYSTORE_NO_SESSION_BUS_MESSAGE));
    EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", {{"key_id", "AKNOBUS0001"}}); }),
              app::NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
  }
  PrivateSecretService bus_alone(/*with_keeper=*/false);
  auto store = app::CredentialStore(secret_service_env());
  // The whole object is compared, so a missing or an additional field fails as well as a wrong
  // value.
  EXPECT_EQ(store.keystore_status().to_json(),
            Json(JsonObject{{"available", false},
                            {"source", "secret_service"},
                            {"reason", "no_keeper"},
                            {"message", app::KEYSTORE_NO_KEEPER_MESSAGE}}));
  EXPECT_EQ(refusal([&] { store.set("openrouter", "sk-or-no-keeper-1"); }), app::NO_SECRET_SERVICE_PROVIDER_MESSAGE);
  // A removal that no keeper answered is spoken of as a removal.
  EXPECT_EQ(refusal([&] { store.remove("openrouter"); }), app::NO_SECRET_SERVICE_REMOVE_PROVIDER_MESSAGE);
  EXPECT_EQ(refusal([&] { store.remove_connector("alpaca", {"key_id"}); }),
            app::NO_SECRET_SERVICE_REMOVE_CONNECTOR_MESSAGE);
  // Unlike saving and removing, looking up does not throw without a keeper: the value is absent
  // and the status says not configured.
  EXPECT_EQ(store.get("openrouter"), std::nullopt);
  EXPECT_EQ(store.status("openrouter").configured, false);
  {  // the environment's key keeps working without a keystore
    ScopedEnv key("QUILLMARROW_OPENROUTER_API_KEY", "sk-or-from-the-environment");
    EXPECT_EQ(store.status("openrouter").source, "environment");
    EXPECT_EQ(store.get("openrouter"), "sk-or-from-the-environment");
  }
}

TEST(SecretServiceKeystore, AKeeperThatStopsAnsweringIsWaitedForOnlySoLong) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  PrivateSecretService keeper;
  // The entry is stored with the ordinary bounds, so that a busy machine
  // cannot make the keeper look gone before it is paused.
  SecretServiceKeystore().write(SERVICE, "connector:okx:api_key", "okx-key-before-pause");
  // Short bounds keep the test quick, and they apply to this instance only. The write above and
  // the read at the end use instances with the default bounds.
  SecretServiceKeystore keystore({.call = 300ms, .write = 300ms});
  keeper.pause_keeper();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(keystore.read(SERVICE, "connector:okx:api_key"), KeystoreUnavailableError);
  EXPECT_THROW(keystore.write(SERVICE, "connector:okx:api_key", "okx-key-during-pause"), KeystoreUnavailableError);
  EXPECT_FALSE(keystore.state().answers);
  // Three bounded calls, not three waits for a keeper that never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The keeper must run again before the last read, which would otherwise end in a timeout instead
  // of showing what is stored.
  keeper.resume_keeper();
  // A write the keeper took in but answered too late may still land: the
  // entry holds one of the values the user gave, never anything else.
  const auto after = SecretServiceKeystore().read(SERVICE, "connector:okx:api_key");
  // The value is an optional, and an empty one equals neither text, so a lost entry fails here too
  // and is printed as "(nothing)".
  EXPECT_TRUE(after == "okx-key-before-pause" || after == "okx-key-during-pause") << after.value_or("(nothing)");
}

// ------------------------------------------------------------------ a save cut off between two fields

// The Linux layer with a hook after each write that went through, so that a
// test can stop or kill the keeper between the two fields of one save.
class InterruptedKeystore : public platform::Keystore {
 public:
  // The first hook must be callable, as it is called after each successful write without a check.
  // The second may be left empty, for tests in which the keeper does not come back.
  InterruptedKeystore(platform::SecretServiceTimeouts timeouts, std::function<void(int)> after_write,
                      std::function<void()> before_undo = {})
      : inner_(timeouts), after_write_(std::move(after_write)), before_undo_(std::move(before_undo)) {}
  platform::KeystoreKind kind() const override { return inner_.kind(); }
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return inner_.read(service, account);
  }
  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    // Runs the second hook at the first write or removal after a failed write, which is where the
    // store starts to take the save back. std::exchange empties the member before the call, so the
    // hook runs once at most. Reads do not set it off.
    if (failed_ && before_undo_) std::exchange(before_undo_, {})();
    try {
      inner_.write(service, account, secret);
    } catch (const platform::KeystoreError&) {
      // The failure is noted and then passed on unchanged, so the store sees the same error as it
      // would from the real layer. A failed write is not counted.
      failed_ = true;
      throw;
    }
    // Only writes that went through are counted, and those of the undo count too. With two fields,
    // the first write gives 1; if the second fails, the next successful write gives 2, so a hook
    // that waits for 1 is not set off again.
    after_write_(++writes_);
  }
  void remove(std::string_view service, std::string_view account) override {
    // Taking a save back may begin with a removal as well as with a write, so the hook is checked
    // for here too.
    if (failed_ && before_undo_) std::exchange(before_undo_, {})();
    inner_.remove(service, account);
  }
  platform::KeystoreState state() override { return inner_.state(); }

 private:
  SecretServiceKeystore inner_;
  std::function<void(int)> after_write_;
  std::function<void()> before_undo_;
  int writes_ = 0;
  // Set by the first failed write and not cleared again, so one instance serves one interrupted
  // save.
  bool failed_ = false;
};

// In both pairs key_id comes first, and the tests below count on it being written first, so the
// cut falls between it and secret_key. No value occurs in both pairs, so a mixture of old and new
// is visible.
const std::vector<std::pair<std::string, std::string>> OLD_ALPACA = {{"key_id", "AKOLDKEY0001"},
                                                                     {"secret_key", "alpaca-old-secret-0001"}};
const std::vector<std::pair<std::string, std::string>> NEW_ALPACA = {{"key_id", "AKNEWKEY0002"},
                                                                     {"secret_key", "alpaca-new-secret-0002"}};

// Asks the keeper by the outside lookup, not through the layer under test, so a mistake in the
// layer's own reading cannot hide a wrong entry.
std::optional<std::string> stored_field(const PrivateSecretService& keeper, const std::string& field) {
  return keeper.stored(std::string(SERVICE), "connector:alpaca:" + field);
}

// The course is: new key_id written, count 1, keeper paused; the write of secret_key gives up
// after 3 s and is marked as failed; the next write or removal wakes the keeper first, and the
// save can be taken back.
TEST(SecretServiceKeystore, ASaveCutOffByAStoppedKeeperIsTakenBackWhenItAnswersAgain) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  PrivateSecretService keeper;
  app::CredentialStore(secret_service_env()).set_connector_secrets("alpaca", OLD_ALPACA);
  // The keeper stops after the first field is written and answers again
  // once the second write was given up on.
  auto keystore = std::make_shared<InterruptedKeystore>(
      platform::SecretServiceTimeouts{.call = 5s, .write = 3s}, [&](int written) {
        if (written == 1) keeper.pause_keeper();
      },
      [&] { keeper.resume_keeper(); });
  // The store is given a plain pointer, so the shared pointer above must stay alive for as long as
  // the store is used.
  app::CredentialStore store(platform::Env{.keystore = keystore.get()});
  // The plain refusal is expected here, not the one about a partly saved pair, because the undo
  // succeeded.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", NEW_ALPACA); }),
            app::NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
  // The stored pair is the one before the save, never the new key beside the old secret.
  EXPECT_EQ(stored_field(keeper, "key_id"), "AKOLDKEY0001");
  // The write that was given up on may still have reached the paused keeper and land after it
  // resumes, so the field whose write failed needs checking as much as the first one.
  EXPECT_EQ(stored_field(keeper, "secret_key"), "alpaca-old-secret-0001");
}

// No second hook is given, so the keeper stays dead and the undo fails as well. The new key_id may
// then remain in the keyring, and the message has to say so.
TEST(SecretServiceKeystore, ASaveCutOffByADeadKeeperNamesTheFieldThatMayHoldTheNewValue) {
  REQUIRE_SECRET_SERVICE_TOOLS();
  PrivateSecretService keeper;
  app::CredentialStore(secret_service_env()).set_connector_secrets("alpaca", OLD_ALPACA);
  auto keystore = std::make_shared<InterruptedKeystore>(platform::SecretServiceTimeouts{}, [&](int written) {
    if (written == 1) keeper.kill_keeper();
  });
  app::CredentialStore store(platform::Env{.keystore = keystore.get()});
  const auto started = std::chrono::steady_clock::now();
  // Only key_id is named: its write went through and could not be taken back, whereas the write of
  // secret_key failed.
  EXPECT_EQ(refusal([&] { store.set_connector_secrets("alpaca", NEW_ALPACA); }),
            app::secrets_partly_saved_message(app::NO_SECRET_SERVICE_CONNECTOR_MESSAGE, {"key_id"}));
  // The limit spans the failed save and the failed attempt to undo it together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// ------------------------------------------------------------------ the program through it

const std::vector<std::string> ALPACA_HOSTS = {"api.alpaca.markets"};

class SecretServiceProgramTest : public SandboxTest {
 protected:
  // A skip in SetUp returns before the keeper is made, and GoogleTest then does not run the test
  // body. The bodies can therefore dereference keeper_ without a check.
  void SetUp() override {
    REQUIRE_SECRET_SERVICE_TOOLS();
    keeper_.emplace();
  }
  // Optional so that it is made only after the check for the tools. GoogleTest builds a new
  // fixture object for each test, so no keyring is carried from one test to the next.
  std::optional<PrivateSecretService> keeper_;
};

TEST_F(SecretServiceProgramTest, TheConnectorListingIsBoundedAsAWholeWhenTheKeeperStops) {
  PrivateSecretService& keeper = *keeper_;
  ScopedEnv dev_features("QUILLMARROW_DEV_FEATURES", "1");  // Ticker Intelligence stays in
  app::update_settings({.features = JsonObject{{"connectors", true}, {"ai_research", true}},
                        .connector_switches = JsonObject{{"alpaca", true}}}, env());
  app::CredentialStore(secret_service_env()).set_connector_secrets("alpaca", OLD_ALPACA);
  ApiService api{std::make_shared<service::Wiring>(env())};
  // The answer with a running keeper is the baseline: both fields read true here, so the false
  // values after the pause come from the pause and not from a save that failed.
  const ApiReply answering = api.send("GET", "/api/connectors");
  ASSERT_EQ(answering.status, 200) << answering.text;
  EXPECT_EQ(answering.body.at("connectors").as_array()[0].at("credentials"),
            Json(JsonObject{{"key_id", true}, {"secret_key", true}}));
  EXPECT_EQ(answering.body.at("keystore").at("available"), Json(true));

  keeper.pause_keeper();
  const auto started = std::chrono::steady_clock::now();
  const ApiReply listed = api.send("GET", "/api/connectors");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(listed.status, 200) << listed.text;
  // One bounded state check, not one wait per secret field.
  EXPECT_LT(waited, 12s);
  EXPECT_EQ(listed.body.at("keystore"), Json(JsonObject{{"available", false},
                                                        {"source", "secret_service"},
                                                        {"reason", "no_keeper"},
                                                        {"message", app::KEYSTORE_NO_KEEPER_MESSAGE}}));
  for (const Json& row : listed.body.at("connectors").as_array())
    for (const auto& field : row.at("credentials").as_object()) EXPECT_EQ(field.value(), Json(false)) << row.at("id");

  // Each request is timed on its own clock, so a quick one cannot make up for a slow one.
  const auto asked = std::chrono::steady_clock::now();
  const ApiReply keys = api.send("GET", "/api/ticker-intelligence/credentials");
  EXPECT_EQ(keys.status, 200) << keys.text;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
  EXPECT_EQ(keys.body.at("keystore_available"), Json(false));

  // A fetch names the keystore that did not answer, not keys it calls missing.
  const auto fetching = std::chrono::steady_clock::now();
  const ApiReply fetched = api.send("POST", "/api/connectors/alpaca/fetch");
  EXPECT_EQ(fetched.status, 409) << fetched.text;
  EXPECT_EQ(fetched.body.at("detail"), Json(app::KEYSTORE_NO_KEEPER_MESSAGE)) << fetched.text;
  EXPECT_LT(std::chrono::steady_clock::now() - fetching, 12s);
  // The keeper stays paused through all three requests above and runs again before the fixture is
  // torn down.
  keeper.resume_keeper();
}

TEST_F(SecretServiceProgramTest, BrokerKeysSavedInOneServiceAreUsedByAFetchAfterItStopped) {
  const std::string key_id = "AKKEYRING0001";
  const std::string secret = "alpaca-secret-in-the-keyring";
  // The settings are stored before the service process starts. The process is given the sandbox's
  // folders through its environment, so it finds the connector already switched on.
  app::update_settings({.features = JsonObject{{"connectors", true}}, .connector_switches = JsonObject{{"alpaca", true}}}, env());
  {
    const fs::path cwd = support() / "cwd";
    fs::create_directories(cwd);
    ServiceProcess service(cwd, setting(folder_variables()));
    const RawResponse settings = service.send("GET", "/api/settings");
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(parse_json_or_throw(settings.body).at("keystore"),
              Json(JsonObject{{"available", true}, {"source", "secret_service"}, {"reason", nullptr}, {"message", nullptr}}));
    // The JSON is put together by hand, which works because neither value has a character that
    // would need escaping.
    const RawResponse saved = service.send("POST", "/api/connectors/alpaca/credentials",
                                           R"({"secrets":{"key_id":")" + key_id + R"(","secret_key":")" + secret + "\"}}");
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The reply to a save must not repeat the secret.
    EXPECT_EQ(saved.body.find(secret), std::string::npos);
    // The process has to be gone, with exit status 0, before the second half begins. The keys that
    // the fetch uses later then cannot come from its memory, only from what it stored.
    EXPECT_EQ(service.stop(), 0);
  }

  // The program started again: a service of this process, the broker a
  // loopback stand-in that answers only the saved keys.
  HttpStub broker{TestCertificateAuthority::shared().issue("brokers", ALPACA_HOSTS)};
  // The stub answers 401 unless both headers match, so a successful fetch shows that both values
  // came back from the keyring unchanged. The lambda refers to key_id and secret, which are
  // declared before the stub and outlive it.
  broker.on("GET", "/v2/positions", [&](const StubRequest& r) {
    if (r.header("APCA-API-KEY-ID") != key_id || r.header("APCA-API-SECRET-KEY") != secret)
      return StubResponse{401, {}, "{}"};
    return StubResponse{200, {}, R"([{"symbol":"AAPL","qty":"100","cost_basis":"15000","asset_class":"us_equity"}])"};
  });
  broker.on("GET", "/v2/account/activities", [](const StubRequest&) {
    return StubResponse{200, {}, R"([{"id":"A1","activity_type":"FILL","transaction_time":"2025-01-06T15:00:00Z",
      "symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"2.5"}])"};
  });
  platform::CurlHttpTransportOptions options;
  // Certificate checking stays on: the stub's certificate is issued for the broker's real host
  // name by the test authority, and this file makes the client trust that authority.
  options.ca_file = TestCertificateAuthority::shared().ca_file();
  // This is curl's connect-to form, host and port followed by the host and port to use instead.
  // Only the connection is redirected; the URL, the Host header and the name checked in the
  // certificate remain api.alpaca.markets.
  options.connect_to.push_back("api.alpaca.markets:443:127.0.0.1:" + std::to_string(broker.port()));
  // Accepts only loopback addresses, so a connection that missed the redirection would not count
  // as permitted.
  options.on_socket = [](const std::string& address) { return address.starts_with("127.0.0.1:"); };
  auto client = std::make_shared<platform::CurlHttpTransport>(options);
  auto wiring = std::make_shared<service::Wiring>(env());
  // The factory keeps a copy of the shared pointer, so the client lives at least as long as the
  // factory that makes transports on top of it.
  wiring->connector_transport_factory = [client] { return std::make_unique<connectors::HttpsTransport>(*client, platform::system_clock()); };
  // Pauses that the connector asks for take no time in the test.
  wiring->connector_sleep = [](double) {};
  ApiService api{wiring};
  const ApiReply listed = api.send("GET", "/api/connectors");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.at("connectors").as_array()[0].at("credentials"),
            Json(JsonObject{{"key_id", true}, {"secret_key", true}}));
  const ApiReply fetched = api.send("POST", "/api/connectors/alpaca/fetch");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  // The stub's one holding and one fill must come out as exactly one valid entry in the preview.
  EXPECT_EQ(fetched.body.at("preview").at("summary").at("valid"), Json(1)) << fetched.text;

  // Removed from the screen's road, gone from the keyring.
  const ApiReply removed =
      api.send("DELETE", "/api/connectors/alpaca/credentials", "", {{"X-Confirm-Record", "alpaca"}});
  EXPECT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(keeper_->stored(std::string(SERVICE), "connector:alpaca:key_id"), std::nullopt);

  // support() also contains the working directory of the stopped process, so files it left there
  // are searched along with the data folders and the keyring's own home.
  EXPECT_EQ(files_holding({data(), product(), support(), keeper_->home()}, {key_id, secret}),
            std::vector<std::string>{});
}

// The phone object lives through the whole test while the listener is destroyed and built anew, so
// the second listener can know the phone only by what the pairing stored.
TEST_F(SecretServiceProgramTest, APhonePairedBeforeARestartIsAnsweredAfterIt) {
  app::update_settings({.features = JsonObject{{"mobile_link", true}}}, env());
  // Pending pairings belong to the process and not to a listener, so they are cleared here and
  // again at the end, to keep tests in the same process apart.
  phone::forget_pending();
  // Each call makes a fresh listener on port 0, which lets the system pick a free port. The port
  // can differ after the restart, so it is asked for again with each request.
  auto listen = [this] {
    auto listener = std::make_unique<service::PhoneLinkListener>(
        [] { return std::string("127.0.0.1"); }, 0, std::chrono::seconds(5), service::phone_connection_limits(),
        service::CredentialStoreFactory{}, phone::PairingListener{}, env());
    listener->allow();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the listener.
    EXPECT_TRUE(listener->sync());
    return listener;
  };
  auto post = [](int port, std::string_view path, const std::map<std::string, std::string>& headers,
                 std::string_view body) {
    std::string text = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // The length is counted in bytes of the body, and the empty line after it ends the headers.
    // Both must be right, as the request is sent as raw text with no HTTP client to correct it.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return raw_http(port, text);
  };
  auto get = [](int port, std::string_view path, const std::map<std::string, std::string>& headers) {
    std::string text = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return raw_http(port, text + "\r\n");
  };
  phone::PhoneClient phone("Pat's phone");
  {
    auto listener = listen();
    const phone::PairingOffer offer = phone::start_pairing([] { return std::optional<std::string>("127.0.0.1"); }, env());
    const auto pairing = phone.begin_pairing(offer.qr);
    ASSERT_TRUE(pairing.has_value());
    const RawResponse paired = post(listener->port(), phone::PAIR_PATH, {{"Content-Type", "application/json"}},
                                    canonical_text(pairing->to_json()));
    ASSERT_EQ(paired.status, 200) << paired.body;
    const Json answer = *parse_json(paired.body);
    // The phone finishes with the device id and the confirmation from the reply. If it does not
    // accept them there is no link to test, so the test stops here. The closing brace then
    // destroys the first listener.
    ASSERT_TRUE(phone.finish_pairing(answer.at("device_id").as_string(), answer.at("confirmation").as_string()));
  }
  // Only the presence of the entry is checked, so a failure does not print the stored key.
  EXPECT_TRUE(keeper_->stored(std::string(SERVICE), "connector:" + std::string(phone::KEYSTORE_ID) + ":" +
                                                        phone.device_id()).has_value());
  auto listener = listen();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(platform::system_clock().now().time_since_epoch()).count();
  // The request is signed for the current time in whole seconds. The headers are kept, because
  // opening the reply needs them as well as the body.
  const phone::SignedHeaders headers = phone.snapshot_request(now);
  const RawResponse snapshot = get(listener->port(), phone::SNAPSHOT_PATH, headers.as_map());
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  EXPECT_TRUE(phone.open_snapshot(headers, *parse_json(snapshot.body)).has_value());
  // The listener is shut down before the files are searched, so the search also covers what it
  // wrote while stopping.
  listener.reset();
  phone::forget_pending();

  EXPECT_EQ(files_holding({data(), product(), support(), keeper_->home()}, {phone.link_key()}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace marrowkit::testing
