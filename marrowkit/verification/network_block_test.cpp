#include "marrowkit/verification/network_block.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marrowkit/platform/http_transport.h"
#include "tests/support/http_stub.h"
#include "tests/support/kept_connection_server.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view NETWORK_BLOCKED_HEAD_TEXT = "External network blocked during release verification: ";

sockaddr_in ipv4(const char* host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

sockaddr_in6 ipv6(const char* host, int port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET6, host, &address.sin6_addr);
  return address;
}

// The refusal guard_outbound_connection raised on another thread; empty when none.
template <typename Address>
std::string refusal_on_thread(const Address& address) {
  std::string error;
  std::thread connecting([&] {
    try {
      platform::guard_outbound_connection(&address);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  connecting.join();
  return error;
}

TEST(NetworkBlock, OnlyTheThreeLoopbackNamesPass) {
  for (const char* host : {"127.0.0.1", "::1", "[::1]", "localhost", "LocalHost"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"127.0.0.2", "::ffff:127.0.0.1", "0.0.0.0", "192.0.2.1", "localhost.invalid", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(NetworkBlock, RefusesAndRecordsAnOutsideConnectionFromAnotherThread) {
  NetworkBlock block;
  EXPECT_EQ(refusal_on_thread(ipv4("192.0.2.1", 443)),
            "External network blocked during release verification: 192.0.2.1:443");
  EXPECT_EQ(refusal_on_thread(ipv6("2001:db8::1", 8443)),
            "External network blocked during release verification: [2001:db8::1]:8443");
  EXPECT_EQ(refusal_on_thread(ipv4("127.0.0.1", 8080)), "");
  EXPECT_EQ(refusal_on_thread(ipv6("::1", 8080)), "");
  EXPECT_THAT(block.attempts(), ElementsAre("192.0.2.1:443", "[2001:db8::1]:8443"));
}

TEST(NetworkBlock, RefusesLibcurlsSocketAndRaisesInTheRequest) {
  NetworkBlock block;
  platform::CurlHttpTransport transport;
  std::optional<platform::HttpTransportError> error;
  std::thread requesting([&] {
    try {
      (void)transport.send({.url = "http://192.0.2.1:9/quotes", .timeout = std::chrono::seconds(20)});
    } catch (const platform::HttpTransportError& e) {
      error = e;
    }
  });
  requesting.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->refused());
  EXPECT_STREQ(error->what(), "External network blocked during release verification: 192.0.2.1:9");
  EXPECT_THAT(block.attempts(), ElementsAre("192.0.2.1:9"));
}

// The refusal of a request through the program's transport, on another thread.
std::optional<platform::HttpTransportError> transport_refusal(platform::CurlHttpTransport& transport,
                                                              const std::string& url) {
  std::optional<platform::HttpTransportError> error;
  std::thread requesting([&] {
    try {
      (void)transport.send({.url = url, .timeout = std::chrono::seconds(20)});
    } catch (const platform::HttpTransportError& e) {
      error = e;
    }
  });
  requesting.join();
  return error;
}

TEST(NetworkBlock, RefusesAHostNameInTheTransportBeforeAnyLookup) {
  testing::HttpStub stub;
  stub.on("GET", "/health", [](const testing::StubRequest&) { return testing::StubResponse{200, {}, "{}"}; });
  NetworkBlock block;
  platform::CurlHttpTransport transport;
  // A name that no resolver knows: only a refusal made before the lookup
  // carries the block's sentence.
  for (const auto& [url, address] : std::vector<std::pair<std::string, std::string>>{
           {"https://quotes.invalid/v8/finance/chart/AAPL", "quotes.invalid:443"},
           {"http://Api.Example.Invalid:8080/x", "api.example.invalid:8080"},
           {"http://[2001:db8::5]/x", "[2001:db8::5]:80"},
           {"http://127.0.0.2:9/x", "127.0.0.2:9"}}) {
    const auto error = transport_refusal(transport, url);
    ASSERT_TRUE(error.has_value()) << url;
    EXPECT_TRUE(error->refused()) << url;
    EXPECT_EQ(std::string(error->what()), std::string(NETWORK_BLOCKED_HEAD_TEXT) + address);
  }
  EXPECT_THAT(block.attempts(), ElementsAre("quotes.invalid:443", "api.example.invalid:8080", "[2001:db8::5]:80",
                                            "127.0.0.2:9"));
  // The loopback names go through.
  EXPECT_EQ(transport.get("http://localhost:" + std::to_string(stub.port()) + "/health", {}, std::chrono::seconds(5)).status,
            200);
  EXPECT_EQ(transport.get(stub.base_url() + "/health", {}, std::chrono::seconds(5)).status, 200);
  EXPECT_EQ(block.attempts().size(), 4u);
}

TEST(NetworkBlock, StartingTheBlockDropsTheConnectionsKeptBeforeIt) {
  testing::KeptConnectionServer outside("127.0.0.2");
  platform::CurlHttpTransport transport;
  ASSERT_EQ(transport.get(outside.base_url() + "/quote", {}, std::chrono::seconds(5)).status, 200);  // kept
  NetworkBlock block;
  const auto error = transport_refusal(transport, outside.base_url() + "/quote");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->refused());
  EXPECT_EQ(outside.requests(), 1);
  EXPECT_THAT(block.attempts(), ElementsAre("127.0.0.2:" + std::to_string(outside.port())));
}

TEST(NetworkBlock, LeavingTheScopePutsTheFormerGuardBack) {
  {
    NetworkBlock outer;
    { NetworkBlock inner; }
    EXPECT_NE(refusal_on_thread(ipv4("192.0.2.7", 80)), "");
    EXPECT_THAT(outer.attempts(), ElementsAre("192.0.2.7:80"));
  }
  EXPECT_EQ(refusal_on_thread(ipv4("192.0.2.7", 80)), "");
}

}  // namespace
}  // namespace marrowkit::verification
