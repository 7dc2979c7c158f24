#include "tests/support/api_client.h"

#include <httplib.h>

#include <chrono>

#include "marrowkit/platform/clock.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"

namespace marrowkit::testing {

std::string field_message(const ApiReply& reply, std::string_view field) {
  if (!reply.body.is_object()) return "";
  const Json* error = reply.body.as_object().if_contains("error");
  const Json* fields = error && error->is_object() ? error->as_object().if_contains("fields") : nullptr;
  const Json* message = fields && fields->is_object() ? fields->as_object().if_contains(field) : nullptr;
  return message && message->is_string() ? std::string(message->as_string()) : "";
}

ApiReply api_request(int port, const std::string& method, const std::string& path, const std::string& body,
                     const ApiHeaders& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers sent(headers.begin(), headers.end());
  sent.emplace("Authorization", "Bearer " + std::string(API_TEST_TOKEN));
  httplib::Result result = method == "GET"      ? client.Get(path, sent)
                           : method == "PUT"    ? client.Put(path, sent, body, "application/json")
                           : method == "DELETE" ? client.Delete(path, sent)
                                                : client.Post(path, sent, body, "application/json");
  if (!result) return {};
  ApiReply reply;
  reply.status = result->status;
  if (auto parsed = parse_json(result->body)) reply.body = std::move(*parsed);
  return reply;
}

LiveApiTest::LiveApiTest() {
  service::ApiServerOptions options;
  options.api_token = std::string(API_TEST_TOKEN);
  server_ = std::make_unique<service::ApiServer>(options, service::api_routers());
  port_ = server_->bind();
  server_->start();
}

LiveApiTest::~LiveApiTest() { server_->stop(); }

std::string day_from_today(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return platform::iso_date(Date{today + std::chrono::days(days)});
}

}  // namespace marrowkit::testing
