#include "tests/support/api_client.h"

#include <httplib.h>

#include <stdexcept>

#include "marrowkit/core/text.h"
#include "marrowkit/service/server.h"

namespace marrowkit::testing {

std::string ApiReply::header(const std::string& name) const {
  auto found = headers.find(ascii_lower(name));
  return found == headers.end() ? std::string() : found->second;
}

ApiService::ApiService(std::vector<service::Router> routers, std::string token) : token_(std::move(token)) {
  service::ApiServerOptions options;
  options.api_token = token_;
  options.threads = 4;
  server_ = std::make_unique<service::ApiServer>(options, std::move(routers));
  port_ = server_->bind();
  server_->start();
}

ApiService::~ApiService() { server_->stop(); }

ApiReply ApiService::send(const std::string& method, const std::string& path, const std::string& body,
                          const std::multimap<std::string, std::string>& headers) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120, 0);
  httplib::Headers sent(headers.begin(), headers.end());
  sent.emplace("Authorization", "Bearer " + token_);
  httplib::Result result = method == "GET"      ? client.Get(path, sent)
                           : method == "DELETE" ? client.Delete(path, sent)
                           : method == "PUT"    ? client.Put(path, sent, body, "application/json")
                           : method == "PATCH"  ? client.Patch(path, sent, body, "application/json")
                                                : client.Post(path, sent, body, "application/json");
  if (!result) throw std::runtime_error(method + " " + path + ": no answer (" + httplib::to_string(result.error()) + ")");
  ApiReply reply;
  reply.status = result->status;
  reply.text = result->body;
  for (const auto& [name, value] : result->headers) reply.headers.emplace(ascii_lower(name), value);
  if (auto parsed = parse_json(result->body)) reply.body = *parsed;
  return reply;
}

}  // namespace marrowkit::testing
