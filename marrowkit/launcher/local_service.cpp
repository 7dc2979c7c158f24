#include "marrowkit/launcher/local_service.h"

#include <openssl/rand.h>

// The system's cpp-httplib library is built with these; its header must see
// the same to match the library's classes.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include "marrowkit/platform/clock.h"

namespace marrowkit::launcher {

std::string new_session_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("the random source failed");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

std::string window_address(int port, std::string_view token) {
  return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port) + "/?session=" + std::string(token);
}

namespace {

class FrontEndService : public LocalService {
 public:
  explicit FrontEndService(const ServiceConfig& config) {
    port_ = server_.bind_to_any_port(std::string(LOOPBACK_HOST));
    if (port_ <= 0) throw std::runtime_error("the local service could not bind a loopback port");
    expected_host_ = std::string(LOOPBACK_HOST) + ":" + std::to_string(port_);
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Host") != expected_host_) {
        response.status = 400;
        response.set_content(R"({"detail":"Invalid host header."})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"ok"})", "application/json");
    });
    server_.set_mount_point("/", config.static_dir.string());
  }

  ~FrontEndService() override { stop(); }

  int port() const override { return port_; }
  void serve() override { server_.listen_after_bind(); }
  void stop() override { server_.stop(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::string expected_host_;
};

}  // namespace

std::unique_ptr<LocalService> make_front_end_service(const ServiceConfig& config) {
  return std::make_unique<FrontEndService>(config);
}

void wait_until_ready(int port, std::chrono::milliseconds timeout) {
  auto& clock = platform::clock();
  const auto deadline = clock.monotonic() + timeout;
  std::string last_error = "no answer";
  const auto try_seconds = READY_TRY_TIMEOUT.count() / 1000;
  const auto try_micros = (READY_TRY_TIMEOUT.count() % 1000) * 1000;
  while (clock.monotonic() < deadline) {
    httplib::Client client(std::string(LOOPBACK_HOST), port);
    client.set_connection_timeout(try_seconds, try_micros);
    client.set_read_timeout(try_seconds, try_micros);
    client.set_write_timeout(try_seconds, try_micros);
    client.set_keep_alive(false);
    httplib::Headers headers{{"Host", std::string(LOOPBACK_HOST) + ":" + std::to_string(port)}};
    auto result = client.Get("/api/health", headers);
    if (result && result->status == 200) return;
    last_error = result ? "status " + std::to_string(result->status) : httplib::to_string(result.error());
    clock.sleep_for(READY_PAUSE);
  }
  throw ServiceNotReadyError(last_error);
}

}  // namespace marrowkit::launcher
