#pragma once
// The phone's LAN service: a second, small HTTP application beside the
// loopback service, on the same socket layer (connections.h: poller,
// deadlines, connection cap) but with a dispatcher of its own. Its whole
// surface is the phone's four routes: POST /api/mobile/pair, GET
// /api/mobile/snapshot, POST /api/mobile/captures and POST
// /api/mobile/captures/photo. No session token, no cookies, no
// documentation pages, no access log; errors are
// {"error": {"code", "message"}} with fixed sentences only.
//
// Every request passes, in this order, before any byte of its body is read:
//   1. Host exactly the served address (host:port), when one is expected: 400 wrong_host;
//   2. any Origin header: 403 browser_refused;
//   3. the body rule on the headers alone: PUT/POST/PATCH need a
//      Content-Length of 1 to 9 digits within the path's cap and no
//      Transfer-Encoding (411 length_required, 413 too_large); any other
//      method takes neither (413 too_large);
//   4. routing (404 not_served, 405 method_not_allowed), the `mobile_link`
//      switch (404 feature_off), then the route. The capture and photo routes
//      verify the signed headers first, then read the body in chunks with a
//      running cap (413 too_large).
// A request answered without its body read closes its connection.
//
// PhoneLinkListener runs it on the desktop's LAN address, port 8767, in the
// thread "quillmarrow-phone-link", only when the desktop launcher allowed it
// and while `features.mobile_link` is on; stop waits at most 5 s. At most 16
// connections (503 beyond), keep-alive 5 s. The paired phones' keys are
// read through the credential store factory handed to the listener or server
// (empty: the OS keystore, as the desktop run's listener uses). A completed
// pairing calls the pairing listener handed to the listener or server (the
// desktop run hands in its folder writer's), outside every lock. The clock
// of the signed-request window, of the acknowledgements and of the inbox, and
// the file system of the register and the inbox, are those of the Env handed
// to the listener or server (the launcher hands in the wiring's).
//
// The desktop launcher builds the run's one listener and hands it to the
// service through Wiring::phone_link, which the status route and the switch
// save read.
//
// Usage
//   auto lan = std::make_shared<PhoneLinkListener>(HostProvider{}, PHONE_LINK_PORT, ...,
//                                                  folder_writer.pairing_listener());
//   wiring->phone_link = lan;                   // the launcher, once
//   lan->allow();                               // a desktop run
//   lan->sync();                                // at start and after each switch save
//   lan->stop();                                // at shutdown, after the folder writer

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "marrowkit/core/json_io.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/connection_limits.h"
#include "marrowkit/service/wiring.h"

namespace marrowkit::service {

inline constexpr int PHONE_LINK_PORT = 8767;
inline constexpr std::size_t PHONE_PAIR_BODY = 4096;
inline constexpr std::size_t PHONE_MAX_CONNECTIONS = 16;
inline constexpr std::chrono::seconds PHONE_KEEP_ALIVE{5};
inline constexpr std::string_view PHONE_LINK_THREAD_NAME = "quillmarrow-phone-link";

// The socket bounds of the phone's service (tests shorten the waits).
ConnectionLimits phone_connection_limits();

// One phone application with its server; bind, then serve on a thread of
// the caller's.
class PhoneServer {
 public:
  // Without an expected host the Host check is skipped.
  // `stores` opens the credential store that holds the paired phones' keys
  // (empty: the OS keystore); `on_paired` runs after each completed pairing
  // (empty: nothing).
  explicit PhoneServer(std::optional<std::string> expected_host, ConnectionLimits limits,
                       CredentialStoreFactory stores, phone::PairingListener on_paired,
                       platform::Env env);
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  // The bound port (port 0: any), or -1 when the socket cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(); then closes every connection.
  void serve();
  void stop();
  bool running() const;
  // Before serve() only.
  void set_expected_host(std::optional<std::string> host);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<PhoneServer> create_phone_app(std::optional<std::string> expected_host,
                                              ConnectionLimits limits,
                                              CredentialStoreFactory stores,
                                              phone::PairingListener on_paired,
                                              platform::Env env);

class PhoneLinkListener {
 public:
  using HostProvider = std::function<std::string()>;
  explicit PhoneLinkListener(HostProvider host, int port,
                             std::chrono::milliseconds ready_timeout,
                             ConnectionLimits limits, CredentialStoreFactory stores,
                             phone::PairingListener on_paired, platform::Env env);
  ~PhoneLinkListener();
  PhoneLinkListener(const PhoneLinkListener&) = delete;
  PhoneLinkListener& operator=(const PhoneLinkListener&) = delete;

  void allow();
  bool allowed() const;
  // {listening, address ("host:port" or null)}.
  Json status() const;
  // Starts when allowed and the switch is on, stops otherwise; answers
  // whether it listens afterwards.
  bool sync();
  void stop();
  // The bound port while listening (tests bind port 0), else 0.
  int port() const;

  struct Running;

 private:
  bool start();

  HostProvider host_;
  int port_;
  std::chrono::milliseconds ready_timeout_;
  ConnectionLimits limits_;
  CredentialStoreFactory stores_;
  phone::PairingListener on_paired_;
  platform::Env env_;
  bool allowed_ = false;
  mutable std::mutex lock_;
  std::shared_ptr<Running> running_;
};

// The listener's status, or {listening: false, address: null} without one.
Json phone_link_status(const PhoneLinkListener* listener);

// After a save of the feature switches: with `mobile_link` off, pending
// pairings, seen nonces and cached keys are forgotten; then the listener
// (when there is one) syncs (a failure is logged, never raised). The
// switches are read through `env`.
void on_switches_changed(PhoneLinkListener* listener, const platform::Env& env);

}  // namespace marrowkit::service
