// Stopping the real service process with SIGTERM while clients' writes are
// in flight: every write that reached the records is answered whole (its
// status line, its Content-Length and all of its body), the process ends by
// itself within a bound, and nothing arriving after the stop began is
// half-answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

using namespace std::chrono_literals;

// What one client read: the whole stream until the service closed it.
struct ClientEnd {
  std::string ticker;
  bool sent = false;
  std::string bytes;
};

// Counts down as the clients finish sending their requests.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void arrive() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

// Sends `request` whole, says so, then reads until the service closes.
void run_client(int port, const std::string& request, ClientEnd& end, Latch& sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    std::size_t at = 0;
    while (at < request.size()) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    end.sent = at == request.size();
  }
  sent.arrive();
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  char buffer[64 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd item{fd, POLLIN, 0};
    if (::poll(&item, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    end.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The answer in `bytes`: its status, and whether its body is as long as its
// Content-Length says (0 status: no status line at all).
struct ReadAnswer {
  int status = 0;
  bool whole = false;
  std::string body;
};

ReadAnswer read_answer(const std::string& bytes) {
  ReadAnswer answer;
  const auto head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return answer;
  answer.status = std::stoi(bytes.substr(9, 3));
  const std::string head = bytes.substr(0, head_end);
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto length_at = lower.find("\r\ncontent-length:");
  answer.body = bytes.substr(head_end + 4);
  if (length_at == std::string::npos) return answer;
  const std::size_t length = std::stoul(head.substr(length_at + 17));
  answer.whole = answer.body.size() == length;
  return answer;
}

class ServiceShutdownTest : public SandboxTest {};

TEST_F(ServiceShutdownTest, SigtermAnswersEveryRecordedWriteWholeBeforeTheListenerCloses) {
  const fs::path cwd = root_.path() / "cwd";
  fs::create_directories(cwd);
  ServiceProcess service(cwd, setting(folder_variables()));
  // A workspace with something in it, so that each answer's snapshot has a
  // body worth cutting.
  ASSERT_EQ(service.send("POST", "/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})",
                         "Idempotency-Key: seed-1\r\n")
                .status,
            200);

  constexpr int kClients = 20;
  std::vector<ClientEnd> ends(kClients);
  std::vector<std::thread> clients;
  Latch sent(kClients);
  for (int i = 0; i < kClients; ++i) {
    ends[i].ticker = "T" + std::string(1, static_cast<char>('A' + i)) + "X";
    const std::string body =
        R"({"ticker":")" + ends[i].ticker + R"(","shares":)" + std::to_string(10 + i) + R"(,"basis":50})";
    const std::string request = "POST /api/portfolio/shares HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(service.port()) + "\r\nAuthorization: Bearer " + service.token() +
                                "\r\nContent-Type: application/json\r\nIdempotency-Key: write-" +
                                std::to_string(i) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    clients.emplace_back([&, i, request] { run_client(service.port(), request, ends[i], sent); });
  }
  ASSERT_TRUE(sent.wait_for(30s));
  const auto stop_began = std::chrono::steady_clock::now();
  const int status = service.stop();  // SIGTERM, then the exit
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  for (auto& client : clients) client.join();

  EXPECT_EQ(status, 0);
  EXPECT_LT(stop_took, 20s);
  int recorded = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.ticker);
    EXPECT_TRUE(end.sent);
    const ReadAnswer answer = read_answer(end.bytes);
    const bool written = fs::exists(data() / ("wheel_" + end.ticker + ".json"));
    if (written) {
      ++recorded;
      ASSERT_EQ(answer.status, 200) << end.bytes.substr(0, 300);
      ASSERT_TRUE(answer.whole) << "the answer of a recorded write was cut: " << end.bytes.size() << " bytes";
      const Json parsed = parse_json_or_throw(answer.body);
      EXPECT_EQ(parsed.at("result").at("ticker"), Json(end.ticker));
    } else if (answer.status != 0) {
      // Refused because the service was stopping: said whole, never a 200.
      EXPECT_NE(answer.status, 200) << end.bytes.substr(0, 300);
      EXPECT_TRUE(answer.whole) << end.bytes.substr(0, 300);
    }
  }
  EXPECT_GT(recorded, 0) << "no write was in flight when the stop came";
}

}  // namespace
}  // namespace marrowkit::testing
