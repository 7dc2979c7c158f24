// The local service over real sockets: the Host and token checks, routing,
// feature guards before validation, the error envelope, the request ledger,
// static files, CORS in development, body limits, gzip and graceful stop.

#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/service/compression.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/request_ledger.h"
#include "marrowkit/service/schema.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "tests/support/http_support.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

const std::string TOKEN = "session-token-for-tests-123";

const Schema PROBE_REQUEST("ProbeRequest", {ticker(), integer("shares").between(1, 10)});

Json parse(const std::string& text) { return parse_json_or_throw(text); }

std::string envelope(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","fields":{}}})";
}

// A text of pieces as the snapshot answers are made: a long shared text (whole
// and in part), short and long pieces of its own between them.
void pieces_answer(TextPieces& out) {
  static const auto kept = [] {
    auto text = std::make_shared<std::string>();
    for (int i = 0; text->size() < 1536 * 1024; ++i) *text += "{\"event\":" + std::to_string(i * 7919 % 100003) + "},";
    return std::shared_ptr<const std::string>(std::move(text));
  }();
  out.append("{\"rows\":[");
  out.share(kept, *kept);
  out.append("1],\"again\":\"");
  out.share(kept, std::string_view(*kept).substr(10, 700 * 1024));
  out.append(std::string(9000, 'y'));
  out.append("\"}");
}

std::string gunzip(const std::string& zipped) {
  std::string inflated(16 * 1024 * 1024, '\0');
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
  stream.avail_in = static_cast<uInt>(zipped.size());
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  return inflated;
}

class ServiceFrameTest : public SandboxTest {
 protected:
  ServiceFrameTest() : ledger_env_("QUILLMARROW_REQUEST_LEDGER_PATH", (support() / "requests.jsonl").string()) {}

  ~ServiceFrameTest() override {
    if (server_) server_->stop();
  }

  std::vector<Router> test_routers() {
    Router plain(seams_);
    plain.add({.method = "GET", .pattern = "/api/probe/{name}", .handler = [](RequestContext& request) {
                 JsonObject body;
                 body["name"] = request.path_param("name");
                 body["q"] = request.query("q").value_or("");
                 return Answer::json(body);
               }});
    plain.add({.method = "GET", .pattern = "/api/fail", .handler = [](RequestContext&) -> Answer {
                 throw std::runtime_error("private detail /home/user/wheel_ABC.json");
               }});
    plain.add({.method = "GET", .pattern = "/api/plain-value", .handler = [](RequestContext&) -> Answer {
                 throw InvalidValueError("a plain value error");
               }});
    plain.add({.method = "POST", .pattern = "/api/probe", .body = &PROBE_REQUEST,
               .handler = [](RequestContext& request) { return Answer::json(request.body()); }});
    plain.add({.method = "POST", .pattern = "/api/refuse", .handler = [](RequestContext&) -> Answer {
                 throw FinancialValidationError("shares", "Enter a whole number greater than zero.");
               }});
    plain.add({.method = "POST", .pattern = "/api/unreadable", .handler = [](RequestContext&) -> Answer {
                 throw UnreadableRecordError("Wheel record AAPL could not be loaded.");
               }});
    plain.add({.method = "POST", .pattern = "/api/credential", .handler = [](RequestContext&) -> Answer {
                 throw app::CredentialStoreError("Enter a valid provider credential.");
               }});
    plain.add({.method = "GET", .pattern = "/api/conflict", .handler = [](RequestContext&) -> Answer {
                 throw HttpError(409, "Trade T1 is already closed.");
               }});
    plain.add({.method = "GET", .pattern = "/api/big", .handler = [](RequestContext&) {
                 return Answer::json(Json(std::string(2 * 1024 * 1024, 'x')));
               }});
    plain.add({.method = "GET", .pattern = "/api/pieces", .handler = [](RequestContext&) {
                 Answer answer;
                 pieces_answer(answer.pieces);
                 return answer;
               }});
    plain.add({.method = "GET", .pattern = "/api/slow", .handler = [this](RequestContext&) {
                 entered_.set_value();
                 release_.get_future().wait();
                 return Answer::json(Json("done"));
               }});
    plain.add({.method = "GET", .pattern = "/api/slow-pieces", .handler = [this](RequestContext&) {
                 entered_.set_value();
                 release_.get_future().wait();
                 Answer answer;
                 pieces_answer(answer.pieces);
                 return answer;
               }});
    plain.add({.method = "POST", .pattern = "/api/keyed", .handler = [](RequestContext& request) {
                 JsonObject body;
                 const auto key = mutation_id(request.header("Idempotency-Key"));
                 body["key"] = key ? Json(*key) : Json(nullptr);
                 return Answer::json(body);
               }});
    plain.add({.method = "POST", .pattern = "/api/small-body", .body_limit = 1024,
               .handler = [](RequestContext& request) { return Answer::json(Json(request.raw_body().size())); }});
    Router guarded(seams_, {"crypto"});
    guarded.add({.method = "POST", .pattern = "/api/guarded", .body = &PROBE_REQUEST,
                 .handler = [](RequestContext& request) { return Answer::json(request.body()); }});
    return {plain, guarded};
  }

  ApiServerOptions base_options() {
    ApiServerOptions options;
    options.api_token = TOKEN;
    options.static_dir = root_.path() / "static";
    options.env = seams_;
    return options;
  }

  int start(ApiServerOptions options) {
    fs::create_directories(root_.path() / "static" / "assets");
    write_file(root_.path() / "static" / "index.html", "<!doctype html><title>q</title>");
    write_file(root_.path() / "static" / "assets" / "app.js", "console.log(1)");
    server_ = std::make_unique<ApiServer>(std::move(options), test_routers());
    int port = server_->bind();
    server_->start();
    return port;
  }

  httplib::Client client(int port, bool with_token = true) {
    httplib::Client c("127.0.0.1", port);
    if (with_token) c.set_default_headers({{"Authorization", "Bearer " + TOKEN}});
    return c;
  }

  std::vector<JsonObject> ledger() { return read_loopback_request_ledger(support() / "requests.jsonl", *env().fs); }

  ScopedEnv ledger_env_;
  // The sandbox's seams, for the test's own routers and the frame.
  SharedEnv seams_ = std::make_shared<const platform::Env>(env());
  // The program's routers' wiring.
  WiringPtr wiring_ = std::make_shared<Wiring>(env());
  std::unique_ptr<ApiServer> server_;
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST_F(ServiceFrameTest, HealthAnswersWithoutTokenAndNamesTheBuild) {
  int port = start(base_options());
  auto result = client(port, false).Get("/api/health");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  Json body = parse(result->body);
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("product"), "quillmarrow");
  EXPECT_EQ(body.at("version"), "1.19");
  EXPECT_EQ(body.at("mode"), "development");
  EXPECT_EQ(body.at("edition"), "direct_download");
  EXPECT_EQ(body.at("features").as_object().size(), 6u);
  EXPECT_EQ(body.at("features").at("crypto"), false);
}

TEST_F(ServiceFrameTest, HostMatrixWithAnExpectedHost) {
  ApiServerOptions options = base_options();
  server_ = std::make_unique<ApiServer>(options, test_routers());
  int port = server_->bind();
  server_->set_expected_host("127.0.0.1:" + std::to_string(port));
  server_->start();
  std::string exact = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::optional<std::string> host;
    int status;
  };
  for (const Case& c : std::vector<Case>{{exact, 200},
                                         {"localhost:" + std::to_string(port), 400},
                                         {"127.0.0.1", 400},
                                         {"127.0.0.1:" + std::to_string(port) + "0", 400},
                                         {std::nullopt, 400}}) {
    std::string request = "GET /api/health HTTP/1.1\r\n";
    if (c.host) request += "Host: " + *c.host + "\r\n";
    request += "Connection: close\r\n\r\n";
    RawResponse response = raw_http(port, request);
    EXPECT_EQ(response.status, c.status) << c.host.value_or("(none)");
    if (c.status == 400) {
      EXPECT_EQ(response.body, envelope("This local service rejected the request host."));
    }
  }
}

TEST_F(ServiceFrameTest, HostMatrixByLoopbackName) {
  int port = start(base_options());
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"LOCALHOST:8000", 200},
                                         {"[::1]:8000", 200},
                                         {"testserver", 200},
                                         {"127.0.0.1", 200},
                                         {"[::1]", 400},
                                         {"127.0.0.1.example.com:80", 400},
                                         {"example.com", 400}}) {
    RawResponse response =
        raw_http(port, "GET /api/health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status, c.status) << c.host;
  }
  // Two Host headers are refused, whichever comes first.
  for (std::string hosts : {"Host: 127.0.0.1\r\nHost: evil.test\r\n", "Host: evil.test\r\nHost: 127.0.0.1\r\n",
                            "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"}) {
    RawResponse response = raw_http(port, "GET /api/health HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n");
    EXPECT_EQ(response.status, 400) << hosts;
    EXPECT_EQ(response.body, envelope("This local service rejected the request host."));
  }
  // The Host check runs before everything, static files included.
  RawResponse refused = raw_http(port, "GET / HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 400);
}

TEST_F(ServiceFrameTest, TokenMatrixOnTheResolvedPath) {
  int port = start(base_options());
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
    int status;
  };
  std::string bearer = "Bearer " + TOKEN;
  for (const Case& c : std::vector<Case>{
           {"/api/health", std::nullopt, 200},
           {"/api/health/", std::nullopt, 401},
           {"/api/health/", bearer, 404},
           {"/api/health?x=1", std::nullopt, 200},
           {"/api/probe/a", std::nullopt, 401},
           {"/api/probe/a", bearer, 200},
           {"/api/probe/a", "bearer " + TOKEN, 200},
           {"/api/probe/a", "BEARER " + TOKEN, 200},
           {"/api/probe/a", "Bearer " + ascii_upper(TOKEN), 401},
           {"/api/probe/a", "Basic " + TOKEN, 401},
           {"/api/probe/a", "Bearer:" + TOKEN, 401},
           {"/api/probe/a", "Bearer  " + TOKEN, 401},
           {"/api/probe/a", "Bearer", 401},
           {"/api/%68ealth", std::nullopt, 200},
           {"/api/%68ealth/../probe/a", std::nullopt, 401},
           {"/api/%68ealth/../probe/a", bearer, 200},
           {"/api/health/.", std::nullopt, 401},
           {"/api/probe/../health", std::nullopt, 200},
           {"/api/x/%2e%2e/health", std::nullopt, 200},
           {"/api%2Fprobe/a", std::nullopt, 401},
           {"/x/../api/probe/a", std::nullopt, 401},
           {"/", std::nullopt, 200},
           {"/assets/app.js", std::nullopt, 200},
           {"/api", std::nullopt, 404},
       }) {
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (c.authorization) request += "Authorization: " + *c.authorization + "\r\n";
    request += "\r\n";
    RawResponse response = raw_http(port, request);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(response.body, envelope("The desktop session token is missing or invalid."));
    }
  }
}

TEST_F(ServiceFrameTest, NoConfiguredTokenNeverFailsOpen) {
  ApiServerOptions options = base_options();
  options.api_token = std::nullopt;
  int port = start(options);
  EXPECT_EQ(client(port, false).Get("/api/probe/a")->status, 401);
  EXPECT_EQ(client(port, false).Get("/api/health")->status, 200);
  server_->stop();
  server_.reset();

  // Only the explicit development switch serves without a token, and never a packaged build.
  options.allow_tokenless = true;
  port = start(options);
  EXPECT_EQ(client(port, false).Get("/api/probe/a")->status, 200);
  server_->stop();
  server_.reset();
  options.packaged = true;
  port = start(options);
  EXPECT_EQ(client(port, false).Get("/api/probe/a")->status, 401);
}

TEST_F(ServiceFrameTest, TheOptionsOfTheEnvironment) {
  ScopedEnv packaged("QUILLMARROW_PACKAGED", "1");
  ScopedEnv token("QUILLMARROW_API_TOKEN", std::nullopt);
  ScopedEnv legacy_token("TESSELBY_API_TOKEN", "older-token-value");
  ScopedEnv tokenless(std::string(ALLOW_TOKENLESS_ENV), "1");
  ScopedEnv origins("QUILLMARROW_ALLOWED_ORIGINS", "");
  ApiServerOptions options = options_from_environment(platform::process_environment());
  EXPECT_TRUE(options.packaged);
  EXPECT_EQ(options.api_token, "older-token-value");
  EXPECT_FALSE(options.allow_tokenless);
  EXPECT_TRUE(options.allowed_origins.empty());
  ScopedEnv not_packaged("QUILLMARROW_PACKAGED", "true");
  ScopedEnv no_origins("QUILLMARROW_ALLOWED_ORIGINS", std::nullopt);
  options = options_from_environment(platform::process_environment());
  EXPECT_FALSE(options.packaged);
  EXPECT_TRUE(options.allow_tokenless);
  EXPECT_EQ(options.allowed_origins, (std::vector<std::string>{"http://localhost:5173", "http://127.0.0.1:5173"}));
}

TEST_F(ServiceFrameTest, RoutingAnswersInTheFrameworkShape) {
  int port = start(base_options());
  auto c = client(port);
  auto missing = c.Get("/api/nothing-here");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"Not Found"})");
  auto wrong = c.Delete("/api/probe/a");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET");
  auto conflict = c.Get("/api/conflict");
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(conflict->body, R"({"detail":"Trade T1 is already closed."})");
  RawResponse echoed = raw_http(port, "GET /api/probe/caf%C3%A9?q=a%20b+c&q=second HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Authorization: Bearer " + TOKEN + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse(echoed.body), parse(R"({"name":"café","q":"a b c"})"));
}

TEST_F(ServiceFrameTest, EnvelopeForValidationAndDomainRefusals) {
  int port = start(base_options());
  auto c = client(port);
  auto invalid = c.Post("/api/probe", R"({"ticker":"1abc","shares":11,"extra":1})", "application/json");
  EXPECT_EQ(invalid->status, 422);
  EXPECT_EQ(parse(invalid->body), parse(R"({"error":{"message":"Please correct the highlighted fields.","fields":{
      "ticker":"Use 1–12 characters: a leading letter followed by letters, numbers, . or -.",
      "shares":"Enter a value no greater than 10.","extra":"This field is not accepted here."}}})"));
  auto valid = c.Post("/api/probe", R"({"ticker":"  msft ","shares":3})", "application/json");
  EXPECT_EQ(valid->status, 200);
  EXPECT_EQ(parse(valid->body), parse(R"({"ticker":"MSFT","shares":3})"));
  auto empty = c.Post("/api/probe", "", "application/json");
  EXPECT_EQ(parse(empty->body).at("error").at("fields"),
            parse(R"({"request":"Send a JSON object in the request body."})"));
  auto credential = c.Post("/api/credential", "{}", "application/json");
  EXPECT_EQ(credential->status, 422);
  EXPECT_EQ(parse(credential->body), parse(R"({"error":{"message":"Enter a valid provider credential.",
      "fields":{"credential":"Enter a valid provider credential."}}})"));
  auto refused = c.Post("/api/refuse", "{}", "application/json");
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(parse(refused->body), parse(R"({"error":{"message":"Enter a whole number greater than zero.",
      "fields":{"shares":"Enter a whole number greater than zero."}}})"));
  // A record that cannot be read refuses the change like a conflict.
  auto unreadable = c.Post("/api/unreadable", "{}", "application/json");
  EXPECT_EQ(unreadable->status, 409);
  EXPECT_EQ(parse(unreadable->body), parse(R"({"detail":"Wheel record AAPL could not be loaded."})"));
}

TEST_F(ServiceFrameTest, UnexpectedFailuresCarryNoErrorText) {
  auto sink = std::make_shared<platform::MemorySink>();
  platform::ScopedLogSink scoped(sink);
  int port = start(base_options());
  auto c = client(port);
  for (std::string path : {"/api/fail", "/api/plain-value"}) {
    auto failed = c.Get(path);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, envelope("quillmarrow could not complete that request. Your existing records were not "
                                     "intentionally changed. Review Recovery or try again."));
    EXPECT_EQ(failed->body.find("private"), std::string::npos);
  }
  EXPECT_EQ(sink->count_containing("Unhandled API failure type="), 2u);
  EXPECT_EQ(sink->count_containing("private detail"), 0u);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("status"), 500);
  EXPECT_EQ(rows[0].at("path"), "/api/fail");
}

TEST_F(ServiceFrameTest, FeatureGuardAnswersBeforeValidation) {
  int port = start(base_options());
  auto c = client(port);
  auto off = c.Post("/api/guarded", R"({"shares":"not a number"})", "application/json");
  EXPECT_EQ(off->status, 404);
  EXPECT_EQ(off->body, R"({"error":{"code":"feature_off","feature":"crypto","message":"This feature is switched off in Settings → Features."}})");
  app::SettingsUpdate update;
  update.features = JsonObject{{"crypto", true}};
  app::update_settings(update, env());
  auto on = c.Post("/api/guarded", R"({"shares":"not a number"})", "application/json");
  EXPECT_EQ(on->status, 422);
  EXPECT_EQ(parse(on->body).at("error").at("fields"),
            parse(R"({"ticker":"Enter a value for this field.","shares":"Enter a whole number."})"));
  EXPECT_THROW(Router(seams_, {"lasers"}), std::logic_error);
  Router later(seams_);
  EXPECT_THROW(later.add({.method = "GET", .pattern = "/api/x", .features = {"teleport"}}), std::logic_error);
}

// Counts the appends to the request ledger made through it.
struct LedgerAppends : platform::FileSystem {
  std::atomic<int> appends{0};
  void write_all(int fd, std::string_view bytes, const fs::path& path) override {
    if (path.filename() == "requests.jsonl") ++appends;
    platform::FileSystem::write_all(fd, bytes, path);
  }
};

// The frame stamps and writes its ledger through the Env of its options; a
// route's request sees the Env its router was given (not the frame's), read
// at each request. Neither a router nor a server is built without one.
TEST_F(ServiceFrameTest, TheLedgerAndEachRouteReadTheEnvHandedIn) {
  platform::ManualClock frame_clock(*platform::parse_timestamp("2031-05-06T07:08:09+00:00"));
  platform::ManualClock route_clock(*platform::parse_timestamp("2032-01-02T03:04:05.5+00:00"));
  auto route_env = std::make_shared<platform::Env>(env());
  route_env->clock = &route_clock;
  std::vector<Router> routers = test_routers();
  Router timed(route_env);
  timed.add({.method = "GET", .pattern = "/api/now", .handler = [](RequestContext& request) {
               return Answer::json(JsonObject{{"now", platform::format_audit_timestamp(request.now())}});
             }});
  Router sandboxed(seams_);
  sandboxed.add({.method = "GET", .pattern = "/api/router-env", .handler = [this](RequestContext& request) {
                   return Answer::json(JsonObject{{"router", &request.env() == seams_.get()}});
                 }});
  routers.push_back(std::move(timed));
  routers.push_back(std::move(sandboxed));
  ApiServerOptions options = base_options();
  LedgerAppends appends;
  auto frame_env = std::make_shared<platform::Env>(env());
  frame_env->clock = &frame_clock;
  frame_env->fs = &appends;
  options.env = frame_env;
  server_ = std::make_unique<ApiServer>(std::move(options), std::move(routers));
  const int port = server_->bind();
  server_->start();
  auto c = client(port);

  EXPECT_EQ(parse(c.Get("/api/now")->body).at("now"), "2032-01-02T03:04:05.500000+00:00");
  route_clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(parse(c.Get("/api/now")->body).at("now"), "2032-01-02T03:04:06.500000+00:00");
  EXPECT_EQ(parse(c.Get("/api/router-env")->body).at("router"), true);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.at("recorded_at"), "2031-05-06T07:08:09+00:00") << row.at("path");
  EXPECT_EQ(appends.appends.load(), 3);

  EXPECT_THROW(Router(nullptr), std::logic_error);
  ApiServerOptions without_env = base_options();
  without_env.env = nullptr;
  EXPECT_THROW((ApiServer{without_env, test_routers()}), std::logic_error);
}

TEST_F(ServiceFrameTest, LedgerRowsHoldOnlyMetadata) {
  platform::register_secret("wheel-secret-value");
  int port = start(base_options());
  auto c = client(port);
  c.Get("/api/probe/a?account=12345&token=abc");
  c.Get("/api/probe/wheel-secret-value");
  client(port, false).Get("/api/probe/a");
  raw_http(port, "GET /api/health HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n");
  std::string text = read_file(support() / "requests.jsonl");
  EXPECT_EQ(text.find("12345"), std::string::npos);
  EXPECT_EQ(text.find(TOKEN), std::string::npos);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("path"), "/api/probe/a");
  EXPECT_EQ(rows[0].at("method"), "GET");
  EXPECT_EQ(rows[0].at("status"), 200);
  EXPECT_EQ(rows[0].at("schema_version"), 1);
  EXPECT_EQ(rows[1].at("path"), "/api/probe/[redacted]");
  EXPECT_EQ(rows[2].at("status"), 401);
  EXPECT_EQ(rows[3].at("status"), 400);
  // Sorted keys, no blanks, one line each.
  EXPECT_EQ(text.substr(0, text.find('\n')).find(": "), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"method":"GET","path":"/api/probe/a","recorded_at":")"));
  struct stat info {};
  ASSERT_EQ(::stat((support() / "requests.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceFrameTest, LedgerReaderRefusesUnsafeRows) {
  fs::path file = support() / "check.jsonl";
  const std::string good = R"({"method":"GET","path":"/","recorded_at":"x","schema_version":1,"status":200})";
  struct Case {
    std::string line;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"method":"GET","path":"/","recorded_at":"x","schema_version":1,"status":200,"host":"h"})",
            "Request ledger row 2 has an unsafe schema."},
           {R"({"method":"GET","path":"/","recorded_at":"x","schema_version":2,"status":200})",
            "Request ledger row 2 has an unknown schema."},
           {R"({"method":1,"path":"/","recorded_at":"x","schema_version":1,"status":200})",
            "Request ledger row 2 has invalid request metadata."},
           {R"({"method":"GET","path":"api","recorded_at":"x","schema_version":1,"status":200})",
            "Request ledger row 2 contains a query or invalid path."},
           {R"({"method":"GET","path":"/?a=1","recorded_at":"x","schema_version":1,"status":200})",
            "Request ledger row 2 contains a query or invalid path."},
           {R"({"method":"GET","path":"/","recorded_at":"x","schema_version":1,"status":"200"})",
            "Request ledger row 2 has an invalid status."},
       }) {
    write_file(file, good + "\n" + c.line + "\n");
    try {
      read_loopback_request_ledger(file, *env().fs);
      ADD_FAILURE() << c.line;
    } catch (const RequestLedgerError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  write_file(file, good + "\n");
  EXPECT_EQ(read_loopback_request_ledger(file, *env().fs).size(), 1u);
  EXPECT_THROW(read_loopback_request_ledger(support() / "absent.jsonl", *env().fs), RequestLedgerError);
}

TEST_F(ServiceFrameTest, StaticFilesStayInsideTheirFolder) {
  int port = start(base_options());
  fs::create_directories(root_.path() / "outside");
  write_file(root_.path() / "outside" / "secret.txt", "outside");
  fs::create_symlink(root_.path() / "outside" / "secret.txt", root_.path() / "static" / "link.txt");
  auto c = client(port, false);
  auto index = c.Get("/");
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto head = c.Head("/assets/app.js");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto script = c.Get("/assets/app.js");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script->body, "console.log(1)");
  for (std::string target : {"/link.txt", "/../outside/secret.txt", "/%2e%2e/outside/secret.txt",
                             "/assets/..%2f..%2foutside/secret.txt", "/missing.html", "/assets/"}) {
    RawResponse response =
        raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("outside"), std::string::npos);
  }
}

TEST_F(ServiceFrameTest, DevelopmentCorsLetsPreflightsThroughBeforeTheToken) {
  ApiServerOptions options = base_options();
  options.allowed_origins = {"http://localhost:5173"};
  int port = start(options);
  RawResponse preflight = raw_http(
      port,
      "OPTIONS /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type, authorization, "
      "idempotency-key, x-confirm-record, x-confirm-open, x-snapshot-held\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_NE(preflight.header("access-control-allow-headers").value_or("").find("X-Confirm-Open"), std::string::npos);
  RawResponse stranger = raw_http(
      port,
      "OPTIONS /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n"
      "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(stranger.status, 400);
  EXPECT_FALSE(stranger.header("access-control-allow-origin"));
  // Refused in the service's own envelope, each refused part named.
  EXPECT_EQ(stranger.header("content-type"), "application/json");
  EXPECT_EQ(parse(stranger.body), parse(R"({"error":{"message":"This local service does not accept that cross-origin request.",
      "fields":{"origin":"Requests from this origin are not accepted."}}})"));
  RawResponse odd = raw_http(port,
                             "OPTIONS /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
                             "Access-Control-Request-Method: PATCH\r\nAccess-Control-Request-Headers: x-other\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(parse(odd.body).at("error").at("fields"),
            parse(R"({"method":"This request method is not accepted from another origin.",
                      "headers":"A requested header is not accepted from another origin."})"));
  auto c = client(port);
  auto simple = c.Get("/api/probe/a", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(simple->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  server_->stop();
  server_.reset();
  options.packaged = true;
  port = start(options);
  auto packaged = client(port).Get("/api/probe/a", {{"Origin", "http://localhost:5173"}});
  EXPECT_FALSE(packaged->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServiceFrameTest, DocumentationInDevelopmentOnlyAndWithoutTheToken) {
  ApiServerOptions options = base_options();
  int port = start(options);
  auto c = client(port);  // no token sent
  auto page = c.Get("/docs");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("quillmarrow Local API"), std::string::npos);
  EXPECT_EQ(page->body.find("://"), std::string::npos);  // nothing loaded from elsewhere
  auto document = c.Get("/openapi.json");
  ASSERT_EQ(document->status, 200);
  Json doc = parse(document->body);
  EXPECT_EQ(doc.at("info"), parse(R"({"title":"quillmarrow Local API",
      "description":"Private local accounting service for the quillmarrow desktop app.","version":"1.19"})"));
  const Json& probe = doc.at("paths").at("/api/probe/{name}").at("get");
  EXPECT_EQ(probe.at("parameters").at(0).at("name"), "name");
  // The session token guards every operation by default; the health route alone is open.
  EXPECT_EQ(doc.at("security"), parse(R"([{"session_token": []}])"));
  EXPECT_FALSE(probe.as_object().contains("security") && probe.at("security").as_array().empty());
  EXPECT_TRUE(doc.at("paths").at("/api/health").at("get").at("security").as_array().empty());
  EXPECT_EQ(doc.at("paths").at("/api/probe").at("post").at("requestBody").at("content").at("application/json")
                .at("schema").at("$ref"), "#/components/schemas/ProbeRequest");
  EXPECT_EQ(doc.at("components").at("schemas").at("ProbeRequest").at("properties").at("shares"),
            parse(R"({"type":"integer","minimum":1,"maximum":10})"));
  server_->stop();
  server_.reset();
  options.packaged = true;
  port = start(options);
  auto packaged = client(port);
  for (const char* path : {"/docs", "/openapi.json"}) {
    SCOPED_TRACE(path);
    auto answer = packaged.Get(path);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"detail":"Not Found"})");
  }
}

TEST_F(ServiceFrameTest, OversizeBodiesAreRefusedBeforeTheyAreRead) {
  int port = start(base_options());
  RawResponse response = raw_http(
      port, "POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                "\r\nContent-Type: application/json\r\nContent-Length: 107374182400\r\n\r\n{\"ticker\":");
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.header("connection"), "close");
  // The Host and token checks still come first.
  RawResponse stranger = raw_http(port, "POST /api/probe HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 107374182400\r\n\r\n{");
  EXPECT_EQ(stranger.status, 400);
  RawResponse tokenless = raw_http(port, "POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 107374182400\r\n\r\n{");
  EXPECT_EQ(tokenless.status, 401);
  EXPECT_EQ(parse(response.body).at("error").at("message"),
            "This request is too large for quillmarrow to accept. Send less at a time.");
  // A body over the route's limit sent in chunks is refused while it arrives.
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"Authorization", "Bearer " + TOKEN}});
  std::string big(64 * 1024, ' ');
  std::size_t offset = 0;
  auto chunked = c.Post(
      "/api/small-body",
      [&](size_t, httplib::DataSink& sink) {
        if (offset >= big.size()) {
          sink.done();
          return true;
        }
        std::size_t n = std::min<std::size_t>(4096, big.size() - offset);
        bool ok = sink.write(big.data() + offset, n);
        offset += n;
        return ok;
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  }
  // The service keeps answering.
  EXPECT_EQ(client(port).Get("/api/health")->status, 200);
}

TEST_F(ServiceFrameTest, LargeAnswersAreGzippedWhenAccepted) {
  int port = start(base_options());
  RawResponse zipped = raw_http(port, "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                                          "\r\nAccept-Encoding: gzip, br\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_LT(zipped.body.size(), 100000u);
  const std::string inflated = gunzip(zipped.body);
  EXPECT_EQ(inflated.size(), 2u * 1024 * 1024 + 2);
  // Small answers and clients that do not accept gzip get plain bytes.
  RawResponse small = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n"
                                     "Connection: close\r\n\r\n");
  EXPECT_FALSE(small.header("content-encoding"));
  RawResponse plain = raw_http(port, "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                                         "\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(plain.header("content-encoding"));
  EXPECT_EQ(plain.body.size(), 2u * 1024 * 1024 + 2);
  // The compressed bytes are the plain answer, byte for byte.
  EXPECT_EQ(inflated, plain.body);
}

TEST_F(ServiceFrameTest, AnswersOfPiecesAreSentAndGzippedAsTheirWholeText) {
  int port = start(base_options());
  TextPieces expected;
  pieces_answer(expected);
  const std::string whole = expected.flat();
  const std::string request = "GET /api/pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN;
  RawResponse plain = raw_http(port, request + "\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(plain.header("content-encoding"));
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_EQ(plain.body, whole);
  RawResponse head = raw_http(port, "HEAD" + request.substr(3) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.size()));
  EXPECT_TRUE(head.body.empty());
  // Twice: the second answer reuses the kept blocks of the long shared piece.
  std::size_t zipped_size = 0;
  for (int round = 0; round < 2; ++round) {
    RawResponse zipped = raw_http(port, request + "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_LT(zipped.body.size(), whole.size() / 4);
    EXPECT_EQ(gunzip(zipped.body), whole);
    zipped_size = zipped.body.size();
  }
  EXPECT_GE(kept_deflate_count(), 1u);
  // The kept blocks (nearly all of the compressed answer) count against the
  // memory budget.
  EXPECT_GE(platform::memory_budget().total(), zipped_size - 16 * 1024);
  // In-process answers carry the whole text as their body.
  ApiServer::Exchange exchange{
      .method = "GET", .target = "/api/pieces", .headers = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + TOKEN}}, .body = ""};
  EXPECT_EQ(server_->handle(exchange).body, whole);
}

TEST_F(ServiceFrameTest, StopFinishesTheRequestInProgress) {
  int port = start(base_options());
  auto slow = std::async(std::launch::async, [&] { return client(port).Get("/api/slow"); });
  entered_.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { server_->stop(); });
  release_.set_value();
  stopping.wait();
  auto result = slow.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"("done")");
  EXPECT_FALSE(server_->running());
  EXPECT_FALSE(client(port).Get("/api/health"));
}

// While a stop waits for a request in progress, the listener still takes
// connections and answers them 503; the request's answer, sent in pieces,
// arrives whole; only then does the listener close.
TEST_F(ServiceFrameTest, StopAnswersTheRequestInProgressWholeAndRefusesNewOnes) {
  int port = start(base_options());
  TextPieces expected;
  pieces_answer(expected);
  auto slow = std::async(std::launch::async, [&] { return client(port).Get("/api/slow-pieces"); });
  entered_.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { server_->stop(); });
  // Whatever happens below, the request in progress is let go, so that a failed
  // expectation ends the test instead of leaving the stop waiting on it.
  std::shared_ptr<void> let_go(nullptr, [&](void*) {
    try {
      release_.set_value();
    } catch (const std::future_error&) {
    }
  });
  // The stop has begun: a new request is refused, not begun. A connection that
  // meets the stop before its request has arrived may be closed unanswered
  // instead, which is no answer at all: ask again.
  RawResponse refused;
  for (int i = 0; i < 200; ++i) {
    try {
      refused = raw_http(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    } catch (const std::runtime_error&) {
      refused = RawResponse{};
    }
    if (refused.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the stop did not wait for the request in progress";
  let_go.reset();
  stopping.wait();
  auto result = slow.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->body == expected.flat()) << result->body.size() << " of " << expected.flat().size() << " bytes";
  EXPECT_FALSE(client(port).Get("/api/health"));
}

TEST_F(ServiceFrameTest, SeveralServersInOneProcess) {
  int first = start(base_options());
  ApiServerOptions other = base_options();
  other.api_token = "another-session-token";
  ApiServer second(other);
  int second_port = second.bind();
  second.start();
  EXPECT_NE(first, second_port);
  EXPECT_EQ(client(first).Get("/api/probe/a")->status, 200);
  httplib::Client c("127.0.0.1", second_port);
  EXPECT_EQ(c.Get("/api/probe/a", {{"Authorization", "Bearer " + TOKEN}})->status, 401);
  EXPECT_EQ(c.Get("/api/probe/a", {{"Authorization", "Bearer another-session-token"}})->status, 404);
  second.stop();
  EXPECT_EQ(client(first).Get("/api/health")->status, 200);
}

TEST_F(ServiceFrameTest, APresentButBlankIdempotencyKeyIsRefused) {
  int port = start(base_options());
  const std::string head = "POST /api/keyed HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n";
  for (std::string line : {"Idempotency-Key:\r\n", "Idempotency-Key: \r\n", "idempotency-key:    \t \r\n"}) {
    RawResponse blank = raw_http(port, head + line + "\r\n");
    EXPECT_EQ(blank.status, 422) << line;
    EXPECT_EQ(parse(blank.body), parse(R"({"error":{"message":"Use a non-empty idempotency key of 128 characters or fewer.",
        "fields":{"idempotency_key":"Use a non-empty idempotency key of 128 characters or fewer."}}})"))
        << line;
  }
  // Absent is no key; a key is taken as sent (no percent decoding), trimmed.
  EXPECT_EQ(parse(raw_http(port, head + "\r\n").body).at("key"), nullptr);
  EXPECT_EQ(parse(raw_http(port, head + "Idempotency-Key:  k%41-1 \r\n\r\n").body).at("key"), "k%41-1");
}

TEST_F(ServiceFrameTest, EveryKeyedRouteRefusesABlankKeyBeforeWriting) {
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = wiring_env(wiring_);
  ApiServer api(options, api_routers(wiring_));
  int port = api.bind();
  api.start();
  struct Case {
    std::string path;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})"},
           {"/api/trades",
            R"({"ticker":"msft","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,"open_price":400})"},
           {"/api/import/confirm", R"({"stage_id":"no-such-stage"})"},
       }) {
    RawResponse blank = raw_http(port, "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                           TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(c.body.size()) +
                                           "\r\nIdempotency-Key:   \r\nConnection: close\r\n\r\n" + c.body);
    EXPECT_EQ(blank.status, 422) << c.path << " " << blank.body;
    EXPECT_EQ(parse(blank.body).at("error").at("fields"),
              parse(R"({"idempotency_key":"Use a non-empty idempotency key of 128 characters or fewer."})"))
        << c.path;
  }
  EXPECT_FALSE(fs::exists(data() / "wheel_AAPL.json"));
  EXPECT_FALSE(fs::exists(data() / "trades.json"));
  api.stop();
}

// A request that states no length has, by HTTP's rule, no body: a route that
// reads one answers 411 at once instead of waiting for bytes that may never
// come; any other route is served as usual, also at once.
TEST_F(ServiceFrameTest, ARequestWithoutALengthHasNoBody) {
  int port = start(base_options());
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST /api/probe", 411},        // a body schema
      {"POST /api/small-body", 200},   // reads nothing
      {"POST /api/keyed", 200},
      {"POST /api/refuse", 422},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    RawResponse answer = raw_http(port, c.request + head);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer.status, c.status) << c.request << ": " << answer.body;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.request << " waited for a body";
    if (c.status == 411) {
      EXPECT_EQ(parse(answer.body), parse(R"({"detail":"Length Required"})"));
    }
  }
  // The routes that read their body themselves are marked so.
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = wiring_env(wiring_);
  ApiServer api(options, api_routers(wiring_));
  const int program = api.bind();
  api.start();
  for (std::string path : {"/api/operating-policy/evaluate", "/api/portfolio/shares", "/api/import/confirm"}) {
    RawResponse answer = raw_http(program, "POST " + path + head);
    EXPECT_EQ(answer.status, 411) << path << ": " << answer.body;
  }
  RawResponse restore = raw_http(program, "POST /api/backups/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                              TOKEN + "\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(restore.status, 411) << restore.body;
  // A chunked body states where it ends.
  RawResponse chunked = raw_http(port, "POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked"
                                           "\r\nConnection: close\r\n\r\n"
                                           "1d\r\n{\"ticker\":\"aapl\",\"shares\":3}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  api.stop();
}

// A body read as JSON is taken only when it is sent as JSON: a text/plain
// or form body (what a page of another site may send without asking first)
// or one without a Content-Type is refused unread, and nothing is recorded;
// a bodiless request, a route that reads no body and the restore's own media
// type are not refused.
TEST_F(ServiceFrameTest, ABodyNotSentAsJsonIsRefusedUnread) {
  int port = start(base_options());
  const std::string body = R"({"ticker":"aapl","shares":3})";
  struct Case {
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/probe", "application/json", body, 200},
           {"/api/probe", "Application/JSON; charset=utf-8", body, 200},
           {"/api/probe", "application/vnd.quillmarrow+json", body, 200},
           {"/api/probe", "text/plain", body, 415},
           {"/api/probe", "text/plain;charset=UTF-8", body, 415},
           {"/api/probe", "application/x-www-form-urlencoded", "ticker=aapl&shares=3", 415},
           {"/api/probe", "multipart/form-data; boundary=x", body, 415},
           {"/api/probe", "text/json", body, 415},
           {"/api/probe", "application/jsonp", body, 415},
           {"/api/probe", std::nullopt, body, 415},
           {"/api/probe", "text/plain", "", 422},  // no body: the schema speaks
           {"/api/keyed", "text/plain", body, 200},  // reads no body
       }) {
    std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN + "\r\n";
    if (c.content_type) request += "Content-Type: " + *c.content_type + "\r\n";
    request += "Content-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body;
    RawResponse answer = raw_http(port, request);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.content_type.value_or("(none)") << ": " << answer.body;
    if (c.status == 415) {
      EXPECT_EQ(answer.body, envelope(NOT_JSON_BODY_MESSAGE));
    }
  }

  // The program's routes: a write sent as text/plain changes nothing; the
  // restore still takes its zip (and refuses it here as no backup).
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = wiring_env(wiring_);
  ApiServer api(options, api_routers(wiring_));
  const int program = api.bind();
  api.start();
  const std::string shares = R"({"ticker":"AAPL","shares":100,"basis":150})";
  RawResponse plain = raw_http(program, "POST /api/portfolio/shares HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            TOKEN + "\r\nIdempotency-Key: plain-1\r\nContent-Type: text/plain\r\n"
                                            "Content-Length: " + std::to_string(shares.size()) +
                                            "\r\nConnection: close\r\n\r\n" + shares);
  EXPECT_EQ(plain.status, 415) << plain.body;
  EXPECT_FALSE(fs::exists(data() / "wheel_AAPL.json"));
  RawResponse zip = raw_http(program, "POST /api/backups/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                          TOKEN + "\r\nIdempotency-Key: zip-1\r\nContent-Type: application/zip\r\n"
                                          "Content-Length: 4\r\nConnection: close\r\n\r\nPK\x03\x04");
  EXPECT_NE(zip.status, 415) << zip.body;
  EXPECT_EQ(zip.status, 422) << zip.body;
  api.stop();
}

// A JSON body that repeats a key is refused on that key, naming it, and the
// route never runs; nothing is recorded.
TEST_F(ServiceFrameTest, ABodyThatRepeatsAKeyIsRefusedNamingIt) {
  int port = start(base_options());
  const std::string twice = R"({"ticker":"AAPL","ticker":"MSFT","shares":1})";
  RawResponse probe = raw_http(port, "POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(twice.size()) + "\r\nConnection: close\r\n\r\n" + twice);
  EXPECT_EQ(probe.status, 422) << probe.body;
  EXPECT_EQ(parse(probe.body), parse(R"({"error":{"message":"Please correct the highlighted fields.",
      "fields":{"ticker":"ticker appears more than once in this request; send it once."}}})"));

  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = wiring_env(wiring_);
  ApiServer api(options, api_routers(wiring_));
  auto post = [&](const std::string& path, const std::string& body) {
    return api.handle({.method = "POST",
                       .target = path,
                       .headers = {{"Host", "127.0.0.1"},
                                   {"Authorization", "Bearer " + TOKEN},
                                   {"Content-Type", "application/json"},
                                   {"Idempotency-Key", "dup-1"}},
                       .body = body});
  };
  Answer shares = post("/api/portfolio/shares", R"({"ticker":"AAPL","ticker":"MSFT","shares":100,"basis":150})");
  EXPECT_EQ(shares.status, 422) << shares.text();
  EXPECT_EQ(parse(shares.text()).at("error").at("fields"),
            parse(R"({"ticker":"ticker appears more than once in this request; send it once."})"));
  // Nested, and in a route that reads its body itself.
  Answer nested = post("/api/operating-policy/evaluate",
                       R"({"ticker":"AAPL","option_type":"put","strike":100,"strike":90,"premium":1,"contracts":1,"expiry":"2027-01-15"})");
  EXPECT_EQ(nested.status, 422) << nested.text();
  EXPECT_EQ(parse(nested.text()).at("error").at("fields").at("strike"),
            "strike appears more than once in this request; send it once.");
  for (const auto& name : list_dir(data())) EXPECT_FALSE(name.starts_with("wheel_")) << name;
}

TEST_F(ServiceFrameTest, EachRouteFamilyHasItsBodyLimit) {
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = wiring_env(wiring_);
  ApiServer api(options, api_routers(wiring_));
  auto post = [&](const std::string& path, std::string body, std::string type = "application/json") {
    ApiServer::Exchange exchange{.method = "POST",
                                 .target = path,
                                 .headers = {{"Host", "127.0.0.1"},
                                             {"Authorization", "Bearer " + TOKEN},
                                             {"Content-Type", type},
                                             {"Idempotency-Key", "k1"}},
                                 .body = std::move(body)};
    return api.handle(exchange);
  };
  // A JSON write takes up to a mebibyte.
  const std::string padding(1024 * 1024, ' ');
  EXPECT_EQ(post("/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})" + padding).status, 413);
  const std::string fits = R"({"ticker":"AAPL","shares":100,"basis":150})";
  EXPECT_EQ(post("/api/portfolio/shares", fits + std::string(1024 * 1024 - fits.size(), ' ')).status, 200);
  // The import preview takes its whole text (here 3 MB of it).
  std::string csv = "ticker,event\n";
  while (csv.size() < 3 * 1024 * 1024) csv += "# padding line of the test file\n";
  Answer preview = post("/api/import/preview", "{\"csv_text\":" + write_json(Json(csv), {}) + "}");
  EXPECT_NE(preview.status, 413) << preview.text().substr(0, 300);
  // The restore takes its archive limit.
  EXPECT_EQ(post("/api/backups/restore", std::string(3 * 1024 * 1024, 'z'), "application/zip").status, 422);

  // Over the socket the limit is decided from Content-Length, before the body.
  int port = api.bind();
  api.start();
  RawResponse refused = raw_http(port, "POST /api/portfolio/shares HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                           TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n"
                                           "Connection: close\r\n\r\n{");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(parse(refused.body).at("error").at("message"), "This request is too large for quillmarrow to accept. Send less at a time.");
  RawResponse too_long = raw_http(port, "POST /api/import/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: 50000000\r\n"
                                            "Connection: close\r\n\r\n{");
  EXPECT_EQ(too_long.status, 413);
  api.stop();
}

TEST_F(ServiceFrameTest, AnEarlyRefusalReachesAClientThatIsStillSending) {
  int port = start(base_options());
  // Several megabytes of lines: more than the socket buffers hold, so the
  // client is still sending when the answer is written.
  std::string body;
  while (body.size() < 6 * 1024 * 1024) body += "{\"line\": \"of a body nobody reads\"}\n";
  struct Case {
    std::string path;
    std::string authorization;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"/api/small-body", "Authorization: Bearer " + TOKEN + "\r\n", 413},
                                         {"/api/probe", "", 401},
                                         {"/api/probe", "Authorization: Bearer wrong\r\n", 401}}) {
    for (bool keep_alive : {false, true}) {
      SCOPED_TRACE(c.path + (keep_alive ? " kept alive" : " closing"));
      RawResponse answer = raw_http(port, "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.authorization +
                                              "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n" +
                                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.header("connection"), "close");
      EXPECT_FALSE(answer.header("keep-alive"));
      EXPECT_EQ(parse(answer.body).at("error").at("fields"), parse("{}"));
    }
  }
  EXPECT_EQ(client(port).Get("/api/health")->status, 200);
}

}  // namespace
}  // namespace marrowkit::testing
