/*
 * Runs the real API server inside the test process and talks to it over loopback HTTP. Both ways
 * of hosting it, ApiService and LiveApiTest, go through start_service, which reports the port the
 * server was bound to; requests then go through api_request, which turns the outcome into an
 * ApiReply. The server runs from the construction of its owner to its destruction, so requests
 * belong in between.
 */
#include "tests/support/api_client.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "marrowkit/core/text.h"
#include "marrowkit/launcher/directories.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {

namespace {

std::unique_ptr<service::ApiServer> start_service(std::vector<service::Router> routers, std::string_view token,
                                                  int& port, service::SharedEnv env) {
  service::ApiServerOptions options;
  options.api_token = std::string(token);
  options.env = std::move(env);
  options.threads = 4;
  auto server = std::make_unique<service::ApiServer>(options, std::move(routers));
  port = server->bind();
  server->start();
  return server;
}

}  // namespace

std::string ApiReply::header(const std::string& name) const {
  // The stored names were lower-cased by api_request, so the lookup ignores case; of a repeated
  // header it gives one value, with no promise which.
  auto found = headers.find(ascii_lower(name));
  return found == headers.end() ? std::string() : found->second;
}

std::string field_message(const ApiReply& reply, std::string_view field) {
  if (!reply.body.is_object()) return "";
  // Each step yields null unless the one before is an object with the wanted key, so an envelope
  // of another shape gives "" instead of throwing.
  const Json* error = reply.body.as_object().if_contains("error");
  const Json* fields = error && error->is_object() ? error->as_object().if_contains("fields") : nullptr;
  const Json* message = fields && fields->is_object() ? fields->as_object().if_contains(field) : nullptr;
  return message && message->is_string() ? std::string(message->as_string()) : "";
}

ApiReply api_request(int port, const std::string& method, const std::string& path, const std::string& body,
                     const ApiHeaders& headers, std::string_view token) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  httplib::Headers sent(headers.begin(), headers.end());
  // Headers is a multimap, so this adds to an Authorization header passed in by the caller and
  // does not replace it.
  sent.emplace("Authorization", "Bearer " + std::string(token));
  httplib::Result result = method == "GET"      ? client.Get(path, sent)
                           : method == "DELETE" ? client.Delete(path, sent)
                           : method == "PUT"    ? client.Put(path, sent, body, "application/json")
                           : method == "PATCH"  ? client.Patch(path, sent, body, "application/json")
                                                : client.Post(path, sent, body, "application/json");
  if (!result) return {};
  ApiReply reply;
  reply.status = result->status;
  reply.text = result->body;
  for (const auto& [name, value] : result->headers) reply.headers.emplace(ascii_lower(name), value);
  if (auto parsed = parse_json(result->body)) reply.body = std::move(*parsed);
  return reply;
}

ApiService::ApiService(std::vector<service::Router> routers, service::SharedEnv env, std::string token)
    : token_(std::move(token)) {
  // Done in the body because port_ is declared after server_: in the initializer list, its default
  // of 0 would be set after start_service had stored the real port.
  server_ = start_service(std::move(routers), token_, port_, std::move(env));
}

ApiService::ApiService(const service::WiringPtr& wiring, std::string token)
    : ApiService(service::api_routers(wiring), service::wiring_env(wiring), std::move(token)) {}

ApiService::~ApiService() { server_->stop(); }

ApiReply ApiService::send(const std::string& method, const std::string& path, const std::string& body,
                          const std::multimap<std::string, std::string>& headers) const {
  ApiReply reply = api_request(port_, method, path, body, ApiHeaders(headers.begin(), headers.end()), token_);
  // Status 0 means the exchange itself failed; an error status such as 404 is returned for the
  // test to check.
  if (reply.status == 0) throw std::runtime_error(method + " " + path + ": no answer");
  return reply;
}

std::shared_ptr<service::Wiring> wiring_with_keystore(const platform::Env& env,
                                                      std::function<std::unique_ptr<app::CredentialStore>()> factory) {
  auto wiring = std::make_shared<service::Wiring>(env);
  wiring->credential_store_factory = std::move(factory);
  return wiring;
}

LiveApiTest::LiveApiTest() {
  // The records' start-up, as every start of the service runs it.
  launcher::recover_records_at_start({support(), data(), product()}, platform::Logger(), env());
  // The server starts only after the recovery has returned, so no request meets records that are
  // still being recovered.
  wiring_ = std::make_shared<service::Wiring>(env());
  server_ = start_service(service::api_routers(wiring_), API_TEST_TOKEN, port_, service::wiring_env(wiring_));
}

LiveApiTest::~LiveApiTest() { server_->stop(); }

std::string day_from_today(int days) {
  // Flooring drops the time of day, so at 23:30 UTC a value of 1 means the day that begins in half
  // an hour; negative values go back.
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return platform::iso_date(Date{today + std::chrono::days(days)});
}

}  // namespace marrowkit::testing
