#pragma once
// The loopback listener of an OpenRouter connection session (oauth.h): a
// cpp-httplib server whose connections have their head (the request line
// and the header lines) read here first, within the bounds every server of
// the program keeps (platform/http_limits.h): a request line over its bound
// answers 414, a head that has not ended within its bound 431, one not in
// within the deadline 408.
//
// The callback is a GET without a body, so a request is decided on its head
// before any byte of a body is read: a POST, PUT or PATCH without
// Content-Length, or sent in chunks, answers 411, and one stating a length
// other than 0 answers 413; any other method sent in chunks or stating a
// length other than 0 answers 413; a method other than GET answers 405.
// A refusal answers the callback page with "This OpenRouter callback is not
// valid." and closes the connection; no route runs, so the session waits
// on. A head that passes goes to the routes, one request per connection.
//
//   auto listener = std::make_shared<CallbackListener>();
//   listener->Get(".*", handler);
//   const int port = listener->bind_to_any_port("127.0.0.1");
//   std::thread([listener] { listener->listen_after_bind(); }).detach();

#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::intelligence {

// The small HTML page of every callback answer, holding `sentence`.
std::string callback_page(std::string_view sentence);
// The headers every callback answer carries beside its length.
const std::vector<std::pair<std::string, std::string>>& callback_page_headers();

class CallbackListener : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace marrowkit::intelligence
