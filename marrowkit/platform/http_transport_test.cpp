/*
 * Exercises the HTTP transport against stub servers: each network test registers handlers or
 * starts a server, sends requests through a CurlHttpTransport and checks the answer, often
 * together with what the server counted. Those counts show what the answer alone cannot, such as a
 * resent request or a reused connection. The connection guard is set through a free function and
 * not on one transport, so the test that installs it clears it again. The last two tests need no
 * server: they check the recording double and the encoders.
 */
#include "marrowkit/platform/http_transport.h"

#include <gtest/gtest.h>

#include "tests/support/http_stub.h"
#include "tests/support/recording_http_transport.h"
#include "tests/support/kept_connection_server.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

TEST(HttpTransport, SendsTheRequestAndKeepsRepeatedHeadersAndErrorStatuses) {
  HttpStub stub;
  stub.on("GET", "/hello", [](const StubRequest& request) {
    // Two headers share one name here; a store keyed by name would lose one of them. The lookup
    // below uses lower case, so it also checks that names match whatever their case.
    return StubResponse{200, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}},
                        "agent=" + request.header("User-Agent").value_or("") + " q=" + request.param("q").value_or("")};
  });
  stub.on("POST", "/echo", [](const StubRequest& request) { return StubResponse{201, {}, request.body}; });
  CurlHttpTransport transport;
  // Unescaped, the & would end the parameter and the stub would see q as "a b" only.
  HttpResponse answer = transport.get(stub.base_url() + "/hello?q=" + percent_encode("a b&c"),
                                      {{"User-Agent", "quillmarrow"}}, 5s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.body, "agent=quillmarrow q=a b&c");
  EXPECT_EQ(answer.header_values("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));

  HttpResponse posted = transport.send({.method = "POST", .url = stub.base_url() + "/echo", .body = R"({"x":1})"});
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, R"({"x":1})");

  // No handler is registered for this path. An error status comes back as an ordinary response;
  // exceptions are for requests that got no answer.
  HttpResponse missing = transport.get(stub.base_url() + "/nothing", {}, 5s);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
}

TEST(HttpTransport, FollowsRedirectsOnlyWhenAskedAndKeepsCookiesOnTheirHost) {
  HttpStub origin, other;
  auto cookie_of = [](const StubRequest& request) {
    return StubResponse{200, {}, "cookie=" + request.header("Cookie").value_or("none")};
  };
  origin.on("GET", "/away", [&](const StubRequest&) {
    // The port is the second stub's, so following this redirect reaches a different server. It is
    // read when the request arrives.
    return StubResponse{302, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/landing"}}, ""};
  });
  // A Location without a host stays on the origin, the counterpart to /away.
  origin.on("GET", "/here", [](const StubRequest&) { return StubResponse{301, {{"Location", "/landing"}}, ""}; });
  origin.on("GET", "/landing", cookie_of);
  other.on("GET", "/landing", cookie_of);
  CurlHttpTransport transport;
  const HttpHeaders cookie = {{"Cookie", "session=secret"}};

  // Without the fourth argument the 302 itself is the answer, and the second stub's empty request
  // list shows that nothing was sent on.
  HttpResponse not_followed = transport.get(origin.base_url() + "/away", cookie, 5s);
  EXPECT_EQ(not_followed.status, 302);
  EXPECT_EQ(other.requests().size(), 0u);

  // The cookie was passed as a plain request header, yet it must not travel to the other host;
  // "none" is the fallback cookie_of writes when the header is absent.
  HttpResponse across = transport.get(origin.base_url() + "/away", cookie, 5s, true);
  EXPECT_EQ(across.status, 200);
  EXPECT_EQ(across.body, "cookie=none");
  EXPECT_EQ(across.url.substr(0, 17), "http://localhost:");

  HttpResponse same = transport.get(origin.base_url() + "/here", cookie, 5s, true);
  EXPECT_EQ(same.body, "cookie=session=secret");
}

TEST(HttpTransport, TimeOutsAndUnreachableServersAreErrors) {
  HttpStub stub;
  stub.on("GET", "/slow", [&](const StubRequest&) { return stub.stall(); });
  CurlHttpTransport transport;
  try {
    transport.get(stub.base_url() + "/slow", {}, 200ms);
    // Reached only when get returns normally; without it a missing exception would let the test
    // pass unnoticed.
    ADD_FAILURE() << "no time-out";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.timed_out());
    EXPECT_STREQ(error.kind(), "HttpTransportError");
  }
  std::string closed;
  {
    // The stub is destroyed at the end of this block, which leaves an address where it no longer
    // listens. The failure is then one of connecting, not of waiting.
    HttpStub gone;
    closed = gone.base_url();
  }
  try {
    transport.get(closed + "/x", {}, 2s);
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_FALSE(error.timed_out());
  }
  // libcurl can read file URLs itself, so the transport has to refuse the scheme for this to
  // throw.
  EXPECT_THROW(transport.get("file:///etc/passwd", {}, 2s), HttpTransportError);
}

TEST(HttpTransport, SendsEachRequestOnceWhenItsKeptConnectionIsClosed) {
  testing::KeptConnectionServer server;
  server.drop_reused(true);
  CurlHttpTransport transport;
  // Asserted, not just expected: the loop means nothing unless a connection has been kept.
  ASSERT_EQ(transport.get(server.base_url() + "/first", {}, 5s).status, 200);  // its connection is kept

  // The kept connection is closed as the next request arrives on it: a
  // request sent once failed, and is not sent a second time on a new connection.
  for (const std::string method : {"GET", "POST"}) {
    // Taken anew in each round, because the previous round added requests of its own.
    const int before = server.requests();
    EXPECT_THROW(transport.send({.method = method, .url = server.base_url() + "/next", .body = "{}", .timeout = 5s,
                                 .send_once = true}),
                 HttpTransportError)
        << method;
    // One more means the request reached the server once; a resend would make it two.
    EXPECT_EQ(server.requests(), before + 1) << method;
    // The failed request used up the kept connection, so the POST round needs a fresh one to start
    // from.
    ASSERT_EQ(transport.get(server.base_url() + "/again", {}, 5s).status, 200);  // a new connection, kept again
  }
  // A caller without retries of its own keeps libcurl's second try.
  const int before = server.requests();
  EXPECT_EQ(transport.get(server.base_url() + "/plain", {}, 5s).status, 200);
  // The dropped arrival and libcurl's resend on a new connection both count, hence two.
  EXPECT_EQ(server.requests(), before + 2);
}

TEST(HttpTransport, ANewConnectionGuardDropsTheConnectionsKeptBeforeIt) {
  testing::KeptConnectionServer server;
  CurlHttpTransport transport;
  ASSERT_EQ(transport.get(server.base_url() + "/kept", {}, 5s).status, 200);
  ASSERT_EQ(transport.get(server.base_url() + "/kept", {}, 5s).status, 200);
  // Two requests over one connection prove that it was kept; otherwise the refusal below would
  // show nothing about old connections.
  ASSERT_EQ(server.connections(), 1);

  // A guard that lets the name through and refuses the socket: a request can
  // only get an answer over a connection made before the guard.
  const std::string port = ":" + std::to_string(server.port());
  set_outbound_connection_guard([port](const OutboundAddress& address) -> std::optional<std::string> {
    // Returning nothing lets the connection go ahead, while a returned text refuses it. Matching
    // the port limits the refusal to this server.
    if (address.family == 0 || !address.text.ends_with(port)) return std::nullopt;
    return "refused " + address.text;
  });
  try {
    (void)transport.get(server.base_url() + "/after", {}, 5s);
    ADD_FAILURE() << "answered over a connection kept from before the guard";
  } catch (const HttpTransportError& error) {
    EXPECT_TRUE(error.refused());
    // The guard's own text arrives unchanged as the error's message.
    EXPECT_EQ(std::string(error.what()), "refused 127.0.0.1" + port);
  }
  set_outbound_connection_guard({});
  // Still the two requests from before the guard: /after never reached the server.
  EXPECT_EQ(server.requests(), 2);
}

TEST(HttpTransport, RecordingTransportRemembersRequests) {
  RecordingHttpTransport recorder([](const HttpRequest& request) {
    if (request.url.ends_with("/fail")) throw HttpTransportError("down", false);
    return HttpResponse{200, {}, "ok", request.url};
  });
  EXPECT_EQ(recorder.get("http://x/a", {{"A", "1"}}, 1s).body, "ok");
  EXPECT_THROW(recorder.get("http://x/fail", {}, 1s), HttpTransportError);
  // The failed request is in the list too, so it is recorded even when the handler throws.
  ASSERT_EQ(recorder.requests().size(), 2u);
  EXPECT_EQ(recorder.requests()[0].headers, (HttpHeaders{{"A", "1"}}));
  EXPECT_EQ(recorder.requests()[0].timeout, 1s);
}

TEST(HttpTransport, Encoding) {
  // The second argument lists characters to leave as they are: the colon and comma stay, the space
  // becomes %20.
  EXPECT_EQ(percent_encode("coingecko:bitcoin,ethereum x", ":,"), "coingecko:bitcoin,ethereum%20x");
  EXPECT_EQ(percent_encode("EURUSD=X"), "EURUSD%3DX");
  // The letter is two bytes in UTF-8, C3 and A9, and each is escaped separately.
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  // Form encoding writes a space as +, where percent_encode writes %20.
  EXPECT_EQ(form_encode({{"crumb", "a/b c"}, {"date", "1"}}), "crumb=a%2Fb+c&date=1");
}

}  // namespace
}  // namespace marrowkit::platform
