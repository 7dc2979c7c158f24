#pragma once
// Routes of the local API and what a route sees of its request.
//
// A `Router` is a list of routes sharing guards (feature switches checked on
// every route of it, before the route's own). A route names its method, its
// path pattern (segments; "{name}" takes one segment, "{name:path}" the rest),
// its own guards, its body schema and query parameters, and its handler.
// A route answers a refusal by raising the program's error for it (the
// server answers every error in one place, answer_for_error in errors.h);
// it never picks a status itself.
// The service checks, in this order: the router's guards, the route's
// guards, then the query and body against their schemas (all issues in one
// 422), then calls the handler under the process-wide request lock (shared;
// exclusive for a route that must run alone, such as a restore).
//
//   Router portfolio(env);   // the seams its routes' requests see
//   portfolio.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/shares",
//                  .body = &SHARE_POSITION_REQUEST,
//                  .handler = [](RequestContext& request) { ... return Answer::json(...); }});

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/schema.h"

namespace marrowkit::service {

// The body a route reads at most: a JSON write carries far less than this; a
// route that takes more (an import's text, a backup archive) says so.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;

class RequestContext;
using Handler = std::function<Answer(RequestContext&)>;

struct Route {
  std::string method;   // GET, POST, PUT, PATCH, DELETE
  std::string pattern;  // "/api/portfolio/{ticker}"
  std::vector<std::string> features = {};  // checked by require_feature when added
  const core::Schema* body = nullptr;            // validated before the handler when given
  std::vector<core::Field> query = {};
  bool exclusive = false;                  // runs while no other request runs
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // Reads its body itself (raw bytes, or a schema it picks); a route with a
  // `body` schema reads one as well. A request to such a route that states
  // no length (neither Content-Length nor Transfer-Encoding) is answered 411
  // at once; any other route takes such a request as having no body.
  bool reads_body = false;
  // What such a route takes, for the API document: the schemas it validates
  // its body with itself (any one of them; keys beyond a schema's refused, or
  // dropped unread when `body_drops_other_keys`), or the media types of the
  // raw bytes it reads.
  std::vector<const core::Schema*> body_choices = {};
  bool body_drops_other_keys = false;
  std::vector<std::string> body_media_types = {};
  // Checks the request's headers before its body is read (a route that takes
  // raw bytes refuses a wrong media type without reading them); its error is
  // answered as the handler's would be, and the connection closed.
  std::function<void(const RequestContext&)> before_body = {};
  // The body of a route that reads one (`body` or `reads_body`) is JSON: a
  // request that sends one of another media type (Content-Type other than
  // application/json or application/<...>+json, or none) is answered 415
  // unread. True: the route takes bytes of its own media type and checks
  // them itself (before_body).
  bool raw_media = false;
  Handler handler = {};
};

// The platform seams a router's requests see, shared with whoever built them
// (the service's wiring holds them for its routers).
using SharedEnv = std::shared_ptr<const platform::Env>;

class Router {
 public:
  // A router whose routes' requests see `env` (RequestContext::env), read at
  // each request, so a test may change what it points at between requests,
  // and whose every route is guarded by these switches. A null `env` is
  // refused (std::logic_error).
  explicit Router(SharedEnv env, std::vector<std::string> features = {});
  // Adds a route (its guards checked now: std::logic_error for an unknown switch).
  Router& add(Route route);
  const std::vector<std::string>& features() const { return features_; }
  const std::vector<Route>& routes() const { return routes_; }
  const SharedEnv& env() const { return env_; }

 private:
  std::vector<std::string> features_;
  std::vector<Route> routes_;
  SharedEnv env_;
};

// The request as a route sees it. Header names match in any case.
class RequestContext {
 public:
  struct Source {
    std::string method;
    std::string path;  // decoded, dot-resolved
    std::function<std::optional<std::string>(std::string_view)> header;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> path_params;
    std::string body;
    const platform::Env* env = nullptr;  // the route's router's (never null)
  };
  // std::logic_error for a source without an Env.
  explicit RequestContext(Source source);

  // The platform seams of this request (its router's): the clock a handler
  // reads `now` from, the file system it hands down.
  const platform::Env& env() const { return *source_.env; }
  // Its clock's now.
  platform::SysTime now() const { return env().clock->now(); }

  const std::string& method() const { return source_.method; }
  const std::string& path() const { return source_.path; }
  std::optional<std::string> header(std::string_view name) const { return source_.header(name); }
  // The first value of a query parameter as sent.
  std::optional<std::string> query(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& query_items() const { return source_.query; }
  // A path parameter of the pattern ("" when the pattern has none of that name).
  const std::string& path_param(std::string_view name) const;
  const std::string& raw_body() const { return source_.body; }

  // The body in its validated JSON form (empty when the route names no schema).
  const JsonObject& body() const { return body_.value; }
  // Only the keys the client sent (nested blocks too).
  const JsonObject& body_sent() const { return body_.sent; }
  // The declared query parameters, validated.
  const JsonObject& params() const { return params_; }
  // For a route that chooses its schema itself: validates the raw body now.
  core::ValidatedBody validate(const core::Schema& schema) const { return core::validate_body(schema, source_.body); }

  void set_body(core::ValidatedBody body) { body_ = std::move(body); }
  void set_params(JsonObject params) { params_ = std::move(params); }

 private:
  Source source_;
  core::ValidatedBody body_;
  JsonObject params_;
};

// The lock every request of every service instance holds while its route
// runs: shared normally, exclusive for a route that must run alone.
std::shared_mutex& request_exclusion();

// Whether a pattern matches a path; fills the parameters when it does.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params);

}  // namespace marrowkit::service
