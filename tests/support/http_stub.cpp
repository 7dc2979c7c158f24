/*
 * Runs an httplib server on a thread of its own and answers from a route table. Both constructors
 * end in start, which points GET, POST, PUT and DELETE at State::handle; that logs the request,
 * picks a route and runs its handler. Routes, request log and release flag share one mutex, so a
 * test may add routes or read the log while the server runs.
 */
#include "tests/support/http_stub.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace marrowkit::testing {

namespace {

// HTTP header names ignore case. The casts matter because std::tolower is undefined for negative
// char values.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> StubRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

// Lives on the heap behind HttpStub so that its address stays fixed: the server's callbacks and
// thread hold a raw pointer to it.
struct HttpStub::State {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  struct Route {
    std::string method, path;
    StubHandler handler;
  };
  std::vector<Route> routes;
  std::vector<StubRequest> requests;

  void handle(const httplib::Request& raw, httplib::Response& out) {
    StubRequest request;
    request.method = raw.method;
    request.path = raw.path;
    for (const auto& [key, value] : raw.params) request.params.emplace_back(key, value);
    for (const auto& [key, value] : raw.headers) request.headers.emplace_back(key, value);
    request.body = raw.body;
    // Copied out under the lock but run after it is released, because a handler may call stall, on
    // or requests, which take the same mutex and would deadlock.
    StubHandler handler;
    {
      std::lock_guard guard(mutex);
      requests.push_back(request);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        const bool prefix = !it->path.empty() && it->path.back() == '*';
        const bool match = prefix ? request.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))
                                  : request.path == it->path;
        if (it->method == request.method && match) {
          handler = it->handler;
          break;
        }
      }
    }
    StubResponse answer = handler ? handler(request) : StubResponse{404, {}, "{}"};
    out.status = answer.status;
    for (const auto& [key, value] : answer.headers) out.headers.emplace(key, value);
    out.set_content(answer.body, answer.content_type.c_str());
  }
};

HttpStub::HttpStub() : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  start();
}

HttpStub::HttpStub(const TlsFiles& tls) : state_(std::make_unique<State>()) {
  // httplib takes both arguments as paths of PEM files, not as PEM text.
  auto server = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str());
  if (!server->is_valid()) throw std::runtime_error("the TLS stub could not load its certificate");
  state_->server = std::move(server);
  state_->tls = true;
  start();
}

void HttpStub::start() {
  State* state = state_.get();
  auto handler = [state](const httplib::Request& request, httplib::Response& response) {
    state->handle(request, response);
  };
  state->server->Get(".*", handler);
  state->server->Post(".*", handler);
  state->server->Put(".*", handler);
  state->server->Delete(".*", handler);
  // One request per connection, so that stopping never waits for an idle client.
  state->server->set_keep_alive_max_count(1);
  // Binding here, before the thread starts, makes the port known to base_url by the time the
  // constructor returns.
  state->port = state->server->bind_to_any_port("127.0.0.1");
  if (state->port <= 0) throw std::runtime_error("the stub server could not bind to 127.0.0.1");
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
  // The socket already listens; wait until the accept loop runs so that stop() reaches it.
  while (!state->server->is_running()) std::this_thread::yield();
}

HttpStub::~HttpStub() {
  {
    // Release must come before stop and join: a handler still blocked in stall would keep the
    // server thread from finishing. Setting the flag under the mutex keeps a waiter from missing
    // the wake-up between its check and its sleep.
    std::lock_guard guard(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void HttpStub::on(std::string method, std::string path, StubHandler handler) {
  std::lock_guard guard(state_->mutex);
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::string HttpStub::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

int HttpStub::port() const { return state_->port; }

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard guard(state_->mutex);
  return state_->requests;
}

// The prefix is literal, with no "*" form: "/a" also counts "/ab".
std::size_t HttpStub::count(std::string_view path_prefix) const {
  std::lock_guard guard(state_->mutex);
  std::size_t n = 0;
  for (const auto& request : state_->requests)
    if (request.path.starts_with(path_prefix)) ++n;
  return n;
}

StubResponse HttpStub::stall() {
  std::unique_lock lock(state_->mutex);
  // Waiting gives up the mutex, so other requests are still logged and answered meanwhile.
  state_->released_cv.wait(lock, [&] { return state_->released; });
  return StubResponse{503, {}, "{}"};
}

}  // namespace marrowkit::testing
