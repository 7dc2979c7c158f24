#pragma once
// A small HTTP/1.1 server on a loopback address (127.0.0.1 or another of
// 127.0.0.0/8) that keeps connections open between requests, for tests of
// what a client does with a kept connection. Every request that reaches it
// is counted, and one on a connection that already carried a request can be
// dropped unanswered: the connection is closed as the request arrives, as a
// server does that closes an idle connection just when the client reuses it.
// Answers are "200 ok" with a length, so the client keeps the connection.
//
//   KeptConnectionServer server;
//   server.drop_reused(true);
//   transport.get(server.base_url() + "/a", {}, 5s);   // answered, kept
//   transport.get(server.base_url() + "/b", {}, 5s);   // its connection closed unanswered
//   server.requests();                                  // what arrived

#include <atomic>
#include <string>
#include <thread>

namespace marrowkit::testing {

class KeptConnectionServer {
 public:
  explicit KeptConnectionServer(std::string address = "127.0.0.1");
  ~KeptConnectionServer();
  KeptConnectionServer(const KeptConnectionServer&) = delete;
  KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;

  int port() const { return port_; }
  // http://<address>:<port>
  std::string base_url() const;
  // Whether a request on a connection that already carried one is dropped.
  void drop_reused(bool drop) { drop_reused_ = drop; }
  // Requests that arrived (whole header blocks), answered or dropped.
  int requests() const { return requests_; }
  // Connections accepted.
  int connections() const { return connections_; }

 private:
  void run();

  std::string address_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> drop_reused_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace marrowkit::testing
