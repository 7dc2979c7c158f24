/*
 * Drives the OpenRouter connection over real loopback HTTP: a test starts a session, takes port
 * and path from the authorization URL, plays the browser with its own client and then reads the
 * session's status. The fixture replaces store, browser, exchange and clock with lambdas over its
 * own members, so a test steers a running manager by changing a member. The manager calls the
 * exchange and the clock from its own threads, hence the mutex and the atomics. The last test
 * leaves the manager out and runs the default key exchange against a stub server.
 */
#include "marrowkit/intelligence/oauth.h"

#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "marrowkit/connectors/sign_in.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/platform/http_transport.h"
#include "tests/support/http_stub.h"
#include "tests/support/http_support.h"
#include "tests/support/memory_keystore.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::intelligence {
namespace {

using namespace std::chrono_literals;
using testing::MemorySecrets;

// The fake exchange hands this out, so the keystore must end up holding it and no answer may
// contain it.
constexpr std::string_view KEY = "sk-or-v1-generated-0042";

// One call of the fake exchanger; an empty list afterwards proves that a refused callback never
// got as far as the exchange.
struct Exchange {
  std::string code, verifier;
};

// The lambdas from options() capture `this`, so the fixture must outlive the manager's calls
// through them; the tests keep their managers local for that reason.
class OAuthTest : public ::testing::Test {
 protected:
  // Leaves ttl_seconds at its default of 300, which the expiry test and the expected expires_at
  // count on.
  OAuthOptions options() {
    OAuthOptions o;
    // Every store made here works over the same MemorySecrets, so a key saved through one shows up
    // in keys_->snapshot().
    o.credential_store_factory = [keys = keys_] { return testing::memory_credential_store(keys); };
    o.browser_opener = [this](const std::string& url) {
      opened_.push_back(url);
      return true;
    };
    o.exchanger = [this](const std::string& code, const std::string& verifier) {
      {
        // The lock ends before the wait at the gate. Held longer, it would deadlock the
        // cancellation test, which polls exchanges_ under this mutex before it opens the gate.
        std::lock_guard hold(mutex_);
        exchanges_.push_back({code, verifier});
      }
      if (gate_) gate_->wait();
      if (exchange_fails_) throw OpenRouterOAuthError(OAUTH_EXCHANGE_FAILED);
      return std::string(KEY);
    };
    o.now = [this] { return now_.load(); };
    o.origin = "https://openrouter.test";
    return o;
  }

  // The callback address of a start answer, split into port and path.
  static std::pair<int, std::string> callback_of(const Json& started) {
    // Kept in a named string because the match holds iterators into it.
    const std::string url(started.at("authorization_url").as_string());
    std::smatch m;
    // The callback address is itself a percent-encoded query value:
    // "...127.0.0.1%3A50123%2Foauth%2F...&code_challenge=" yields port 50123 and, once decoded,
    // the path "/oauth/...". The second group stops at the next "&".
    EXPECT_TRUE(std::regex_search(url, m, std::regex("callback_url=http%3A%2F%2F127\\.0\\.0\\.1%3A(\\d+)(%2F[^&]+)")));
    return {std::stoi(m[1]), platform::percent_decode(m[2].str())};
  }

  // An error status comes back as a response; only a failure to get an answer throws. The 10 s
  // also cover the exchange, because the callback is answered after it.
  platform::HttpResponse get(int port, const std::string& target) {
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.timeout = 10s;
    return client_.send(request);
  }

  // Any HTTP answer counts as open, a 404 included. The probe path is not the callback path, so
  // asking does not use up a pending session.
  bool accepts(int port) {
    try {
      (void)get(port, "/probe");
      return true;
    } catch (const platform::HttpTransportError&) {
      return false;
    }
  }

  // Waits (bounded) until the port refuses connections.
  bool closes(int port) {
    // The listener is stopped on another thread and may outlast its answer briefly, so one refused
    // probe is awaited: up to 1000 rounds, about 20 s of sleep plus the probes themselves.
    for (int i = 0; i < 1000; ++i) {
      if (!accepts(port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The kind decides the `source` and the store name that the connected status reports.
  std::shared_ptr<MemorySecrets> keys_ = std::make_shared<MemorySecrets>(platform::KeystoreKind::credential_manager);
  std::vector<std::string> opened_;
  std::mutex mutex_;
  // Appended to on the thread that runs the exchange. Tests read it without the mutex only after
  // their requests have been answered.
  std::vector<Exchange> exchanges_;
  // Null lets exchanges run straight through. Otherwise it points at a future local to the test,
  // set before the manager exists.
  std::shared_future<void>* gate_ = nullptr;
  bool exchange_fails_ = false;
  // Atomic because the manager's timer reads the clock while a test moves it.
  std::atomic<double> now_{1'800'000'000.0};
  platform::CurlHttpTransport client_;
};

// 5 is raised to 30 and 3600 lowered to 600; 299.9 gives 299, so a fraction is dropped, not
// rounded.
TEST_F(OAuthTest, TheLifetimeIsClampedToThirtySecondsToTenMinutes) {
  for (auto [ttl, lifetime] : {std::pair{5.0, 30}, std::pair{3600.0, 600}, std::pair{299.9, 299}}) {
    OAuthOptions o = options();
    o.ttl_seconds = ttl;
    EXPECT_EQ(OpenRouterOAuthManager(o, platform::system_env()).lifetime_seconds(), lifetime) << ttl;
  }
}

TEST_F(OAuthTest, ACallbackWithACodeStoresTheKeyAndNothingSecretIsAnswered) {
  OpenRouterOAuthManager manager(options(), platform::system_env());
  const Json started = manager.start();
  const std::string id(started.at("session_id").as_string());
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(started.at("state"), "pending");
  EXPECT_EQ(started.at("browser_opened"), true);
  // The fixture's clock stands at 08:00:00 UTC that day; the default lifetime adds 300 s.
  EXPECT_EQ(started.at("expires_at"), "2027-01-15T08:05:00+00:00");
  const std::string url(started.at("authorization_url").as_string());
  ASSERT_EQ(opened_, std::vector<std::string>{url});
  EXPECT_TRUE(url.starts_with("https://openrouter.test/auth?callback_url="));
  EXPECT_LT(url.find("callback_url="), url.find("&code_challenge="));
  EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos);
  auto [port, path] = callback_of(started);
  EXPECT_EQ(path, "/oauth/openrouter/callback/" + id);

  // Another path is refused and the session keeps waiting.
  platform::HttpResponse wrong = get(port, "/oauth/openrouter/callback/someone-else?code=abc");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_NE(wrong.body.find("This OpenRouter callback is not valid."), std::string::npos);
  EXPECT_EQ(manager.status(id).at("state"), "pending");

  // The page is answered after the key has been exchanged and stored, so the checks below need no
  // waiting.
  platform::HttpResponse page = get(port, path + "?code=one-time-code-77");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1 style=\"font-size:24px\">OpenRouter is connected to quillmarrow. You can close this window.</h1>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>quillmarrow OpenRouter connection</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The heading carries a style attribute, which 'unsafe-inline' for styles permits; 'none' as the
  // default keeps everything else from loading.
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.header("Server"), "quillmarrow-openrouter-oauth");

  ASSERT_EQ(exchanges_.size(), 1u);
  EXPECT_EQ(exchanges_[0].code, "one-time-code-77");
  // PKCE allows verifiers of 43 to 128 characters.
  EXPECT_EQ(exchanges_[0].verifier.size(), 86u);
  // Recomputing the challenge from the verifier that reached the exchanger ties both ends of the
  // session together. The closing "&" makes the whole value count, not just a prefix.
  EXPECT_NE(url.find("code_challenge=" + connectors::pkce_challenge(exchanges_[0].verifier) + "&"), std::string::npos);
  EXPECT_EQ(keys_->snapshot().at("openrouter"), KEY);

  const Json status = manager.status(id);
  EXPECT_EQ(status.at("state"), "connected");
  // The store that keeps the key is named (the in-memory store stands in for Windows').
  EXPECT_EQ(status.at("message"), "OpenRouter is connected. The generated key is stored in Windows Credential Manager.");
  EXPECT_EQ(status.at("credential"),
            (Json(JsonObject{{"provider", "openrouter"}, {"configured", true}, {"source", "credential_manager"}})));
  EXPECT_FALSE(status.as_object().contains("expires_at"));
  // The start answer does carry the challenge, but that is only a hash of the verifier.
  for (const std::string& text : {write_json(started, {}), write_json(status, {}), page.body}) {
    EXPECT_EQ(text.find("one-time-code-77"), std::string::npos);
    EXPECT_EQ(text.find(exchanges_[0].verifier), std::string::npos);
    EXPECT_EQ(text.find(KEY), std::string::npos);
  }
  EXPECT_TRUE(closes(port));
  // A connected session is not cancelled.
  EXPECT_EQ(manager.cancel(id).at("state"), "connected");
}

// Raw requests are needed because they state bodies that never follow and oversized heads. One
// session serves all the cases, so each refusal must leave it pending for the next.
TEST_F(OAuthTest, TheListenerRefusesABodyBeforeReadingItAndBoundsTheRequestHead) {
  OpenRouterOAuthManager manager(options(), platform::system_env());
  const Json started = manager.start();
  const std::string id(started.at("session_id").as_string());
  auto [port, path] = callback_of(started);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Path and code are valid, so a refusal can only come from the shape of the request; a request
  // let through would show up in exchanges_.
  const std::string target = path + "?code=code-from-a-request-with-a-body";
  // Adds whole lines of a little over 200 bytes until `bytes` is reached, so the result may
  // overshoot by less than one line. Numbering by the length so far keeps the header names
  // distinct.
  auto headers_of = [](std::size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "X-Filler-" + std::to_string(lines.size()) + ": " + std::string(200, 'f') + "\r\n";
    return lines;
  };
  struct Case {
    std::string_view name;
    std::string request;
    int status;
  };
  // A stated length above zero gives 413, and so does a chunked GET; POST or PUT without a length
  // gives 411. What has no body but the wrong method gets 405. An overlong request line gives 414
  // and too many header bytes 431.
  const std::vector<Case> cases = {
      // A stated length is refused at once: the body is never sent here.
      {"a POST stating 96 MB", "POST " + target + " HTTP/1.1\r\n" + host + "Content-Length: 96000000\r\nConnection: close\r\n\r\n", 413},
      {"a POST without a length", "POST " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 411},
      {"a PUT in chunks", "PUT " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"a GET with a body", "GET " + target + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\nConnection: close\r\n\r\nhello", 413},
      {"a GET in chunks", "GET " + target + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"a DELETE", "DELETE " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405},
      {"a POST with an empty body", "POST " + target + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"a request line of 9000 bytes", "GET " + target + std::string(9000, 'x') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 414},
      {"70 KB of headers", "GET " + target + " HTTP/1.1\r\n" + host + headers_of(70 * 1024) + "Connection: close\r\n\r\n", 431},
      {"1 MB of headers", "GET " + target + " HTTP/1.1\r\n" + host + headers_of(1024 * 1024) + "Connection: close\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const testing::RawResponse answer = testing::raw_http(port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_NE(answer.body.find("This OpenRouter callback is not valid."), std::string::npos) << c.name;
    EXPECT_EQ(answer.header("server"), "quillmarrow-openrouter-oauth") << c.name;
    EXPECT_EQ(manager.status(id).at("state"), "pending") << c.name;
  }
  EXPECT_TRUE(exchanges_.empty());
  // The session still waits for its callback, which a head within the bound brings.
  const testing::RawResponse page = testing::raw_http(
      port, "GET " + path + "?code=one-time-code-78 HTTP/1.1\r\n" + host + headers_of(60 * 1024) + "Connection: close\r\n\r\n");
  // With 60 KB of filler the head passes and with 70 KB it was refused, so the bound lies in
  // between.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(manager.status(id).at("state"), "connected");
  ASSERT_EQ(exchanges_.size(), 1u);
  EXPECT_EQ(exchanges_[0].code, "one-time-code-78");
}

TEST_F(OAuthTest, ACallbackWithoutOneUsableCodeFailsTheSession) {
  OpenRouterOAuthManager manager(options(), platform::system_env());
  // Two codes, an empty one, one blank after decoding, none at all, and one of 4097 characters.
  // Each needs a new session, since the right path with a bad code ends the session, while a wrong
  // path leaves it waiting.
  for (const std::string& query : std::vector<std::string>{"?code=a&code=b", "?code=", "?code=%20%20", "", "?code=" + std::string(4097, 'c')}) {
    const Json started = manager.start();
    auto [port, path] = callback_of(started);
    platform::HttpResponse page = get(port, path + query);
    EXPECT_EQ(page.status, 400) << query;
    EXPECT_NE(page.body.find("OpenRouter connection failed. You can close this window."), std::string::npos);
    const Json status = manager.status(started.at("session_id").as_string());
    EXPECT_EQ(status.at("state"), "failed");
    EXPECT_EQ(status.at("message").as_string(), OAUTH_NO_CODE);
    EXPECT_TRUE(closes(port)) << query;
  }
  EXPECT_TRUE(exchanges_.empty());
  EXPECT_TRUE(keys_->snapshot().empty());
}

TEST_F(OAuthTest, AFailingExchangeOrKeystoreStoresNothing) {
  OpenRouterOAuthManager manager(options(), platform::system_env());
  // The exchanger reads this flag on each call, so one manager can serve both halves of the test.
  exchange_fails_ = true;
  Json started = manager.start();
  auto [port, path] = callback_of(started);
  platform::HttpResponse page = get(port, path + "?code=c1");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("OpenRouter connection failed. No credential was stored."), std::string::npos);
  EXPECT_EQ(manager.status(started.at("session_id").as_string()).at("message").as_string(), OAUTH_FAILED);

  exchange_fails_ = false;
  // The exchange succeeds again here, leaving the failed keystore write as the only cause.
  keys_->fail_writes = true;
  started = manager.start();
  auto [port2, path2] = callback_of(started);
  EXPECT_EQ(get(port2, path2 + "?code=c2").status, 400);
  EXPECT_EQ(manager.status(started.at("session_id").as_string()).at("state"), "failed");
  EXPECT_TRUE(keys_->snapshot().empty());
}

TEST_F(OAuthTest, ASessionExpiresByItsTimerOrWhenItsStatusIsRead) {
  OpenRouterOAuthManager manager(options(), platform::system_env());
  const Json by_read = manager.start();
  const Json by_timer = manager.start();
  auto [read_port, read_path] = callback_of(by_read);
  auto [timer_port, timer_path] = callback_of(by_timer);
  EXPECT_TRUE(accepts(read_port));
  // Exactly the default lifetime: a session counts as expired at its deadline, not just after it.
  // The timer goes by this clock, so the test does not wait 300 real seconds.
  now_ = now_.load() + 300;
  EXPECT_TRUE(closes(timer_port));  // the timer saw the time pass; nobody asked
  for (const Json* started : {&by_read, &by_timer}) {
    const Json status = manager.status(started->at("session_id").as_string());
    EXPECT_EQ(status.at("state"), "expired");
    EXPECT_EQ(status.at("message").as_string(), OAUTH_EXPIRED);
  }
  EXPECT_FALSE(accepts(read_port));
  EXPECT_THROW(manager.status("no-such-session"), OpenRouterOAuthError);
  try {
    (void)manager.cancel("no-such-session");
  } catch (const OpenRouterOAuthError& e) {
    EXPECT_EQ(std::string(e.what()), OAUTH_NOT_FOUND);
  }
}

// The gate holds the exchange open so that the cancellation falls between the exchange's start and
// the commit of its key.
TEST_F(OAuthTest, TheLockIsNotHeldAcrossTheExchangeAndACancellationMeanwhileWins) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  gate_ = &gate;
  OpenRouterOAuthManager manager(options(), platform::system_env());
  const Json started = manager.start();
  const Json other = manager.start();
  auto [port, path] = callback_of(started);
  // Needs its own thread: get() returns only when the exchange does, and that waits for the gate.
  // The gate must open within get()'s 10 s timeout.
  auto callback = std::async(std::launch::async, [&, port = port, path = path] { return get(port, path + "?code=slow"); });
  // Waits up to about 30 s for the exchange to be recorded, which happens just before it blocks.
  // Cancelling sooner would only test an ordinary pending session.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard hold(mutex_);
      if (!exchanges_.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // While the exchange runs, the manager answers, and the session can be cancelled.
  EXPECT_EQ(manager.status(other.at("session_id").as_string()).at("state"), "pending");
  EXPECT_EQ(manager.cancel(started.at("session_id").as_string()).at("state"), "cancelled");
  release.set_value();
  // The released exchange does return a key, yet the page reports failure and the key is dropped.
  EXPECT_EQ(callback.get().status, 400);
  EXPECT_EQ(manager.status(started.at("session_id").as_string()).at("message").as_string(), OAUTH_CANCELLED);
  EXPECT_TRUE(keys_->snapshot().empty());
}

TEST(OpenRouterExchange, PostsTheCodeAndVerifierAndReadsTheKey) {
  testing::HttpStub stub;
  std::string answer = R"({"key":"  sk-or-v1-0123456789  "})";
  int status = 200;
  // Status and answer are captured by reference, so the assignments further down change the stub's
  // next reply.
  stub.on("POST", "/api/v1/auth/keys", [&](const testing::StubRequest&) {
    return testing::StubResponse{status, {}, answer};
  });
  platform::CurlHttpTransport transport;
  // The key arrives with two spaces on either side and must come back trimmed.
  EXPECT_EQ(exchange_openrouter_code(transport, stub.base_url(), "the-code", "the-verifier"), "sk-or-v1-0123456789");
  const testing::StubRequest sent = stub.requests().at(0);
  EXPECT_EQ(parse_json_or_throw(sent.body),
            parse_json_or_throw(R"({"code":"the-code","code_verifier":"the-verifier","code_challenge_method":"S256"})"));
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "quillmarrow/1.19");

  // Returning a sentence even when nothing is thrown turns a missing exception into a failed
  // comparison.
  auto failure = [&] {
    try {
      (void)exchange_openrouter_code(transport, stub.base_url(), "c", "v");
    } catch (const OpenRouterOAuthError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // The body still holds a good key, so the status alone must cause the refusal.
  status = 500;
  EXPECT_EQ(failure(), OAUTH_EXCHANGE_FAILED);
  status = 200;
  answer = "not json";
  EXPECT_EQ(failure(), OAUTH_INVALID_RESPONSE);
  // Well-formed JSON with a key that is too short is told apart from an unreadable answer.
  answer = R"({"key":"short"})";
  EXPECT_EQ(failure(), OAUTH_INVALID_KEY);
  // Nothing is expected to listen on port 1, so the connection itself fails, and this must read
  // the same as an error status.
  EXPECT_EQ([] {
    try {
      platform::CurlHttpTransport t;
      (void)exchange_openrouter_code(t, "http://127.0.0.1:1", "c", "v");
    } catch (const OpenRouterOAuthError& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), OAUTH_EXCHANGE_FAILED);
}

}  // namespace
}  // namespace marrowkit::intelligence
