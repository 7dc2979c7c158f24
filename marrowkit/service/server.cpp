/*
 * Runs the local HTTP API: it turns requests from the socket or from memory into one Incoming
 * form, answers them and records each in the request ledger. Both ways in, Impl::serve and
 * ApiServer::handle, go through Impl::dispatch, which checks Host, preflight and token before
 * Impl::route picks an entry, reads and validates the body and calls the handler. The constructor
 * fills the route table and the settings that requests later read without a lock; only the token
 * and the expected host can change afterwards, under security_mutex. bind must come before
 * listening, which start sees to, and stop is final.
 */
#include "marrowkit/service/server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_ledger.h"
#include "marrowkit/service/security.h"
#include "marrowkit/service/api_document.h"
#include "marrowkit/service/compression.h"
#include "marrowkit/service/connections.h"
#include "marrowkit/service/static_files.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::service {

namespace {

// Preflight tests the method against its own list of names, so a method added here must be added
// there too.
constexpr std::string_view CORS_METHODS = "GET, POST, PUT, DELETE";
// Serves twice in preflight: as the list a requested header is checked against, without regard to
// case, and as the list sent back. A page of another origin cannot send a custom header that is
// missing here.
constexpr std::array<std::string_view, 7> CORS_HEADERS = {
    "Content-Type",   "Authorization",      "Idempotency-Key",    "X-Confirm-Record",
    "X-Confirm-Open", SNAPSHOT_HELD_HEADER, SNAPSHOT_SHAPE_HEADER};
// What a page of another allowed origin may read of an answer's headers.
constexpr std::string_view CORS_EXPOSED = "X-Snapshot-Tag, X-Snapshot-Rows, X-Snapshot-Shape";

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value. Order and repeated names are kept, and empty parts are dropped: "?a=1&&b" gives ("a",
// "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> items;
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return items;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      items.emplace_back(percent_decode(part.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

// A body larger than the route takes (or than any route takes).
Answer too_large_answer() {
  return answer_for_kind(ErrorKind::too_large,
                         ErrorWords{.sentence = std::string(BODY_TOO_LARGE_MESSAGE), .fields = FieldMessages{}});
}

// Words for a request the library refused itself. A status not listed falls back by class: 502
// gives "Internal Server Error", 418 gives "Bad Request". The error hook handles 413 before it
// comes here.
std::string_view status_text(int status) {
  switch (status) {
    case 400: return BAD_REQUEST_DETAIL;
    case 404: return NOT_FOUND_DETAIL;
    case 405: return METHOD_NOT_ALLOWED_DETAIL;
    case 408: return REQUEST_TIMEOUT_DETAIL;
    case 411: return LENGTH_REQUIRED_DETAIL;
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 503: return SERVICE_UNAVAILABLE_DETAIL;
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

// Decides in route whether a body is read at all. For other methods an announced body stays
// unread, and serve then closes the connection.
bool is_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// How reading a body ended.
enum class BodyRead { whole, too_large, timed_out, failed };

// What the dispatcher needs of one incoming request, from the socket or from memory.
struct Incoming {
  std::string method;
  std::string target;
  // The first value of a header as sent (an empty value is present and empty).
  std::function<std::optional<std::string>(std::string_view)> header;
  // Lets dispatch refuse a repeated Host header, which the first value alone would not reveal.
  std::function<std::size_t(std::string_view)> header_count;
  // Reads the whole body, refusing it past the limit.
  std::function<BodyRead(std::size_t limit, std::string& out)> read_body;
  // Whether the request says where its body ends (Content-Length or
  // Transfer-Encoding); one from memory always does.
  bool framed = true;
};

// Whether the request announces a body (a length above 0, or chunks).
bool announces_body(const Incoming& in) {
  if (in.header("Transfer-Encoding")) return true;
  // "0" and "000" announce nothing, while a value that is not a number counts as a body. The
  // cautious reading matters to serve, which closes the connection when an announced body was left
  // unread.
  const std::string length = trim(in.header("Content-Length").value_or(""));
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// application/json or application/<...>+json, in any case, parameters aside.
bool json_media(std::optional<std::string> content_type) {
  // A missing Content-Type is not JSON. "Application/Problem+JSON; charset=utf-8" is cut at the
  // ";", trimmed and lower-cased to "application/problem+json", which passes by its ending.
  if (!content_type) return false;
  const std::string media = ascii_lower(trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// Splits a comma list into trimmed items and drops the empty ones: " a, ,b" gives "a" and "b".
// Preflight uses it for the list of requested headers as well.
std::vector<std::string> split_origins(std::string_view text) {
  std::vector<std::string> origins;
  while (true) {
    std::size_t comma = text.find(',');
    std::string origin = trim(text.substr(0, comma));
    if (!origin.empty()) origins.push_back(origin);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace

ApiServerOptions options_from_environment(const platform::EnvironmentReader& environment) {
  ApiServerOptions options;
  // Packaged mode needs exactly "1"; other values, "true" among them, mean development.
  options.packaged = platform::env_value("QUILLMARROW_PACKAGED", environment).value_or("") == "1";
  options.api_token = platform::env_value("QUILLMARROW_API_TOKEN", environment);
  options.expected_host = platform::env_value("QUILLMARROW_EXPECTED_HOST", environment);
  // A value that is present replaces the default list even when it holds no origin. The list is
  // then empty, and the constructor turns CORS off.
  if (auto raw = environment.raw("QUILLMARROW_ALLOWED_ORIGINS")) {
    options.allowed_origins = split_origins(*raw);
  } else {
    options.allowed_origins = split_origins(
        platform::env_value("QUILLMARROW_ALLOWED_ORIGINS", environment).value_or(std::string(DEFAULT_ALLOWED_ORIGINS)));
  }
  if (auto folder = platform::env_value("QUILLMARROW_STATIC_DIR", environment)) {
    options.static_dir = std::filesystem::path(*folder);
  }
  // A packaged build ignores the variable. The constructor applies the same rule again, for
  // options that were not built here.
  options.allow_tokenless = !options.packaged && trim(environment.raw(ALLOW_TOKENLESS_ENV).value_or("")) == "1";
  return options;
}

namespace {

// The options of a server that has the seams it runs on.
const ApiServerOptions& with_env(const ApiServerOptions& options) {
  if (!options.env) throw std::logic_error("The local API is built without the Env it runs on.");
  return options;
}

}  // namespace

struct ApiServer::Impl {
  struct Entry {
    std::vector<std::string> guards;  // the router's, then the route's
    Route route;
    // The entry keeps the seams alive for as long as the server has the route; a request is handed
    // just a raw pointer to them.
    SharedEnv env;  // the router's, or the frame's own
  };

  explicit Impl(const ApiServerOptions& options)
      : http(limits_of(options)), stop_grace(options.connections.stop_grace), statics(options.static_dir),
        env(options.env) {}

  // Raises the limits so that they agree: at least one worker, and a maximum no lower than the
  // worker count. With threads = 8 and max_workers = 4 both become 8; with threads = 0 there is
  // one worker.
  static ConnectionLimits limits_of(const ApiServerOptions& options) {
    ConnectionLimits limits = options.connections;
    limits.workers = std::max<std::size_t>(options.threads, 1);
    limits.max_workers = std::max(limits.max_workers, limits.workers);
    return limits;
  }

  ConnectionServer http;
  std::chrono::milliseconds stop_grace;
  // Filled by the socket-options callback while the library creates the socket; bind needs it to
  // call listen again. Stays -1 until then.
  int socket_fd = -1;
  std::vector<Entry> entries;
  StaticFiles statics;
  SharedEnv env;  // the frame's own seams
  const platform::Env& seams() const { return *env; }
  bool cors = false;
  std::vector<std::string> origins;
  bool loopback_checks = true;
  bool allow_tokenless = false;

  // Guards the two fields below, which the setters may change while requests run. The route table,
  // the origins and the flags are written in the constructor and only read after it, so they need
  // no lock.
  mutable std::mutex security_mutex;
  std::optional<std::string> api_token;
  std::optional<std::string> expected_host;

  // Returns copies taken under one lock, so a request works with the same token and host to its
  // end even if a setter runs meanwhile.
  std::pair<std::optional<std::string>, std::optional<std::string>> security() const {
    std::lock_guard lock(security_mutex);
    return {api_token, expected_host};
  }

  // Compares the whole origin byte for byte, scheme and port included. There are no patterns: "*"
  // in the list would match only an Origin of "*".
  bool origin_allowed(std::string_view origin) const {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  }

  // Collects the failures instead of stopping at the first, so one answer can name a bad origin, a
  // bad method and a bad header together. With no failure the answer is a plain 200 "OK".
  Answer preflight(const Incoming& in, const std::string& origin) const {
    std::vector<std::string> failures;
    if (!origin_allowed(origin)) failures.emplace_back("origin");
    std::string method = trim(in.header("Access-Control-Request-Method").value_or(""));
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
      failures.emplace_back("method");
    }
    std::string requested = in.header("Access-Control-Request-Headers").value_or("");
    for (const auto& name : split_origins(requested)) {
      bool known = false;
      for (auto allowed : CORS_HEADERS) known = known || ascii_lower(allowed) == ascii_lower(name);
      // Headers a browser may send without permission; they are accepted here if a client lists
      // them, but not advertised in the answer.
      for (std::string_view safe : {"accept", "accept-language", "content-language"}) known = known || ascii_lower(name) == safe;
      if (!known) {
        failures.emplace_back("headers");
        // One unknown name is enough: the field "headers" is reported once, however many names are
        // refused.
        break;
      }
    }
    Answer answer;
    if (!failures.empty()) {
      JsonObject fields;
      for (const auto& failure : failures) {
        fields[failure] = failure == "origin"   ? CORS_REFUSED_ORIGIN
                          : failure == "method" ? CORS_REFUSED_METHOD
                                                : CORS_REFUSED_HEADERS;
      }
      answer = envelope_answer(400, CORS_REFUSED_MESSAGE, fields);
    } else {
      answer.content_type = "text/plain; charset=utf-8";
      answer.status = 200;
      answer.body = "OK";
    }
    // Also set on a refusal, when the origin itself is allowed but the method or a header is not.
    // An origin that is not allowed never sees its name echoed.
    if (origin_allowed(origin)) answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
    answer.headers.emplace_back("Access-Control-Allow-Methods", std::string(CORS_METHODS));
    std::string headers;
    for (auto name : CORS_HEADERS) headers += (headers.empty() ? "" : ", ") + std::string(name);
    answer.headers.emplace_back("Access-Control-Allow-Headers", headers);
    answer.headers.emplace_back("Access-Control-Max-Age", "600");
    // The answer depends on the Origin header, so a cache must not reuse it for another origin.
    answer.headers.emplace_back("Vary", "Origin");
    return answer;
  }

  Answer serve_static(const std::string& method, const std::string& path) const {
    // Looked up before the method is judged: an unknown path is 404 for every method, and 405 is
    // kept for files that exist.
    auto file = statics.resolve(path);
    if (!file) return detail_answer(404, Json(NOT_FOUND_DETAIL));
    if (method != "GET" && method != "HEAD") {
      Answer refused = detail_answer(405, Json(METHOD_NOT_ALLOWED_DETAIL));
      refused.headers.emplace_back("Allow", "GET, HEAD");
      return refused;
    }
    return Answer::bytes(seams().fs->read_file(*file),
                         std::string(content_type_for(*file)));
  }

  // Layers 4 to 8: routing, guards, validation, the route, the exception mapping.
  Answer route(const Incoming& in, const std::string& path) const {
    try {
      // HEAD finds the GET route. in.method keeps the original word, which the handler's context
      // and the static files still see.
      std::string method = in.method == "HEAD" ? std::string("GET") : in.method;
      const Entry* chosen = nullptr;
      std::vector<std::pair<std::string, std::string>> params;
      std::vector<std::string> allowed;
      // The first entry that matches both pattern and method wins, so the order of entries is the
      // order of precedence. Entries that match by pattern alone leave their method in allowed,
      // each once, for the Allow header of a 405.
      for (const auto& entry : entries) {
        std::vector<std::pair<std::string, std::string>> found;
        if (!match_pattern(entry.route.pattern, path, &found)) continue;
        if (entry.route.method == method) {
          chosen = &entry;
          params = std::move(found);
          break;
        }
        if (std::find(allowed.begin(), allowed.end(), entry.route.method) == allowed.end()) {
          allowed.push_back(entry.route.method);
        }
      }
      if (!chosen) {
        // No pattern matched at all, so the path may be a static file. A path that some route
        // knows under another method does not get this far and is answered 405.
        if (allowed.empty()) return serve_static(in.method, path);
        Answer refused = detail_answer(405, Json(METHOD_NOT_ALLOWED_DETAIL));
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        refused.headers.emplace_back("Allow", allow);
        return refused;
      }
      const Route& route = chosen->route;
      if (!chosen->guards.empty()) {
        // Asked afresh for each request to a guarded route, with the seams of that route's router,
        // so a feature switched on or off takes effect without a restart.
        JsonObject states = feature_states(*chosen->env);
        for (const auto& name : chosen->guards) {
          const Json* on = find_member(states, name);
          // A feature counts as on only when it is present, a boolean and true; a misspelt name
          // therefore shuts the route. The throw becomes an answer in the catch at the end of this
          // method.
          if (!on || !on->is_bool() || !on->as_bool()) throw FeatureOffError(name);
        }
      }
      RequestContext::Source source;
      source.method = in.method;
      source.path = path;
      source.header = in.header;
      source.query = parse_query(in.target);
      source.path_params = std::move(params);
      source.env = chosen->env.get();
      // A refusal from here on, before the body is read, leaves the body
      // unread: the socket layer closes the connection after the answer.
      if (route.before_body) {
        try {
          // Works on a copy of source, whose body is still empty. The original is needed below,
          // where the body is read into it.
          route.before_body(RequestContext(source));
        } catch (const std::exception& error) {
          return answer_for_error(error);
        }
      }
      if (is_body_method(in.method) && in.read_body && !in.framed) {
        // Without a length the body would be read until the client gives
        // up; by HTTP's rule there is none.
        if (route.body || route.reads_body) return detail_answer(411, Json(LENGTH_REQUIRED_DETAIL));
      } else if (is_body_method(in.method) && in.read_body) {
        // Refuses an oversized body by its declared length, before a byte is read. A length too
        // big for size_t reports result_out_of_range and is refused as well. Text that is no
        // number passes this step, and read_body still enforces the limit on the bytes that
        // arrive.
        if (auto length = in.header("Content-Length")) {
          std::size_t declared = 0;
          auto text = trim(*length);
          auto result = std::from_chars(text.data(), text.data() + text.size(), declared);
          if (result.ec == std::errc::result_out_of_range || (result.ec == std::errc() && declared > route.body_limit)) {
            return too_large_answer();
          }
        }
        // A body this route would read as JSON is taken only as JSON: a
        // form or a text/plain body (what another site's page may send
        // without asking first) is refused unread.
        if ((route.body || route.reads_body) && !route.raw_media && announces_body(in) &&
            !json_media(in.header("Content-Type"))) {
          return envelope_answer(415, NOT_JSON_BODY_MESSAGE);
        }
        // The limit is applied again while reading, since a chunked body declares no length.
        switch (in.read_body(route.body_limit, source.body)) {
          case BodyRead::whole: break;
          case BodyRead::too_large: return too_large_answer();
          case BodyRead::timed_out: return detail_answer(408, Json(REQUEST_TIMEOUT_DETAIL));
          case BodyRead::failed: return detail_answer(400, Json(BAD_REQUEST_DETAIL));
        }
      }
      // source is moved from here on; its body and parameters are reached through request.
      RequestContext request(std::move(source));
      std::vector<SchemaIssue> issues;
      // Problems of the query and of the body are gathered in one list and thrown together, so the
      // client learns of them in one answer and the handler sees only input that passed.
      if (!route.query.empty()) request.set_params(validate_query(route.query, request.query_items(), issues));
      if (route.body) {
        try {
          request.set_body(validate_body(*route.body, request.raw_body()));
        } catch (const SchemaError& error) {
          issues.insert(issues.end(), error.issues().begin(), error.issues().end());
        }
      }
      if (!issues.empty()) throw SchemaError(std::move(issues));
      if (route.exclusive) {
        // An exclusive route waits for the running handlers to finish and keeps others out until
        // it returns. The lock is taken after the body is read and validated, so a slow client
        // does not hold up other requests; the answer is written after its release.
        std::unique_lock lock(request_exclusion());
        return route.handler(request);
      }
      std::shared_lock lock(request_exclusion());
      return route.handler(request);
    } catch (const std::exception& error) {
      return answer_for_error(error);
    }
  }

  // Every layer, outermost first; never throws.
  Answer dispatch(const Incoming& in, std::string& path) {
    try {
      path = resolve_request_path(in.target);
      Answer answer;
      if (loopback_checks) {
        auto [token, host] = security();
        // A missing Host is judged as an empty one. This check comes before all others, so a
        // request with a wrong Host learns nothing about origins, tokens or routes.
        if (in.header_count("Host") > 1 || !host_allowed(in.header("Host").value_or(""), host)) {
          return envelope_answer(400, HOST_REFUSED_MESSAGE);
        }
        // Without CORS the origin stays empty, which turns off both the preflight branch and the
        // headers added below.
        std::optional<std::string> origin = cors ? in.header("Origin") : std::nullopt;
        if (origin && in.method == "OPTIONS" && in.header("Access-Control-Request-Method")) {
          // Answered before the token check, because a browser sends no Authorization header with
          // a preflight. An OPTIONS request without Access-Control-Request-Method is treated as an
          // ordinary one.
          return preflight(in, *origin);
        }
        // Uses the resolved path that route also matches against, so both judge the same text.
        if (token_guarded(path) && !token_accepted(in.header("Authorization").value_or(""), token, allow_tokenless)) {
          return envelope_answer(401, TOKEN_REFUSED_MESSAGE);
        }
        answer = route(in, path);
        // Added after routing, so error answers from route carry the headers too and the page can
        // read them. The request of an origin not in the list is still served, without these
        // headers.
        if (origin && origin_allowed(*origin)) {
          answer.headers.emplace_back("Access-Control-Allow-Origin", *origin);
          answer.headers.emplace_back("Access-Control-Expose-Headers", std::string(CORS_EXPOSED));
          answer.headers.emplace_back("Vary", "Origin");
        }
      } else {
        // With the loopback checks off, the Host check, the CORS handling and the token check are
        // all skipped.
        answer = route(in, path);
      }
      return answer;
    } catch (const std::exception& error) {
      platform::Logger("api").error(UNHANDLED_FAILURE_LOG, error);
    } catch (...) {
      platform::Logger("api").error(std::string(UNHANDLED_FAILURE_LOG) + " type=Exception");
    }
    return unexpected_failure_answer();
  }

  // One request from the socket: dispatched, recorded, written back.
  void serve(const httplib::Request& req, httplib::Response& res, std::function<BodyRead(std::size_t, std::string&)> read_body);

  void record(const std::string& method, const std::string& path, int status) const {
    // A failure to record is logged and swallowed: the answer is already made and must still reach
    // the client.
    try {
      record_loopback_request(method, path, status, seams());
    } catch (const std::exception& error) {
      platform::Logger("api").error(event_line(REQUEST_LEDGER_FAILURE_EVENT), error);
    } catch (...) {
      platform::Logger("api").error(event_line(REQUEST_LEDGER_FAILURE_EVENT, {{"type", "Exception"}}));
    }
  }
};

namespace {

// Set while a request is inside our handler, so that the error hook records
// only the requests the library refused before reaching it.
thread_local bool t_dispatched = false;

// Turns an Answer into the library's response. Pieces, when there are any, are sent by a provider;
// otherwise the body is moved in whole.
void write_answer(const httplib::Request& req, httplib::Response& res, Answer answer) {
  bool gzip_ok = false;
  if (req.has_header("Accept-Encoding")) {
    gzip_ok = accepts_gzip(req.get_header_value("Accept-Encoding"));
    // The library would compress every answer itself (brotli included, at
    // its slowest setting); only the frame decides.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  }
  res.status = answer.status;
  for (auto& [name, value] : answer.headers) res.set_header(name, value);
  // Fixed before compression, so an answer in pieces remains one after gzip and takes the provider
  // path below.
  const bool pieces = !answer.pieces.empty();
  if (gzip_ok && (pieces ? answer.pieces.size() : answer.body.size()) > GZIP_THRESHOLD && req.method != "HEAD") {
    if (pieces)
      answer.pieces = gzip(answer.pieces);
    else
      answer.body = gzip(answer.body);
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
  }
  if (pieces) {
    // Sent piece by piece from the texts they share, never joined.
    auto text = std::make_shared<TextPieces>(std::move(answer.pieces));
    // The offset at which each piece begins, as pieces of 10, 15 and 5 bytes give 0, 10 and 25.
    // The final value of at, 30, is the total length the library announces.
    auto starts = std::make_shared<std::vector<std::size_t>>();
    std::size_t at = 0;
    for (const auto& piece : text->pieces()) {
      starts->push_back(at);
      at += piece.text.size();
    }
    res.set_content_provider(at, answer.content_type,
                             [text, starts](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const auto& all = text->pieces();
                               // Finds the last piece that starts at or before offset. With starts
                               // 0, 10 and 25, offset 12 gives index 1 and the piece is read from
                               // its byte 2. An empty piece shares its start with the next one,
                               // and upper_bound steps past it.
                               const std::size_t index =
                                   std::upper_bound(starts->begin(), starts->end(), offset) - starts->begin() - 1;
                               const std::string_view piece = all[index].text.substr(offset - (*starts)[index]);
                               // Writes at most the rest of one piece. The library calls again
                               // with a higher offset until the total is sent.
                               return sink.write(piece.data(), std::min(piece.size(), length));
                             });
    return;
  }
  // The body is moved, not copied as set_content would.
  res.body = std::move(answer.body);
  res.set_header("Content-Type", answer.content_type);
}

}  // namespace

void ApiServer::Impl::serve(const httplib::Request& req, httplib::Response& res,
                            std::function<BodyRead(std::size_t, std::string&)> read_body) {
  // Set first, so the error hook leaves alone an answer that is an error of ours and already
  // recorded.
  t_dispatched = true;
  // Null when the request does not run on a connection of our socket layer; headers then come from
  // the library's own request.
  SocketRequest* socket = current_socket_request();
  Incoming in;
  in.method = req.method;
  in.target = req.target;
  if (socket) {
    in.header = [socket](std::string_view name) { return socket->headers.first(name); };
    in.header_count = [socket](std::string_view name) { return socket->headers.count(name); };
  } else {
    in.header = [&req](std::string_view name) -> std::optional<std::string> {
      std::string key(name);
      if (!req.has_header(key)) return std::nullopt;
      return req.get_header_value(key);
    };
    in.header_count = [&req](std::string_view name) { return req.get_header_value_count(std::string(name)); };
  }
  in.framed = in.header("Content-Length").has_value() || in.header("Transfer-Encoding").has_value();
  // Becomes true only when a read ran to the end. It stays false when a check refused the request
  // first, when the read failed or when the method has no body to read.
  bool body_read = false;
  in.read_body = [&](std::size_t limit, std::string& out) {
    BodyRead read = read_body ? read_body(limit, out) : BodyRead::whole;
    body_read = read == BodyRead::whole;
    return read;
  };
  std::string path;
  Answer answer = dispatch(in, path);
  // Recorded before the answer is written, so the ledger also holds requests whose client has gone
  // away.
  record(req.method, path, answer.status);
  if (!body_read && announces_body(in)) {
    // Answered without reading the body: the rest of it must not be taken
    // for a next request. The socket layer closes after a drain.
    answer.headers.emplace_back("Connection", "close");
    // The header tells the client; this flag tells the socket layer, which would otherwise parse
    // the unread bytes as a new request.
    if (socket) socket->close_after = true;
  }
  write_answer(req, res, std::move(answer));
}

ApiServer::ApiServer(ApiServerOptions options, std::vector<Router> routers, DemoSnapshot demo)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(with_env(options_))) {
  Impl& impl = *impl_;
  impl.loopback_checks = options_.loopback_checks;
  // A packaged server never answers CORS, whatever origins are configured.
  impl.cors = !options_.packaged && !options_.allowed_origins.empty();
  impl.origins = options_.allowed_origins;
  impl.allow_tokenless = !options_.packaged && options_.allow_tokenless;
  impl.api_token = options_.api_token;
  impl.expected_host = options_.expected_host;

  // The frame's own routes come first.
  bool packaged = options_.packaged;
  Route health{.method = "GET", .pattern = "/api/health", .handler = [packaged](RequestContext& request) {
                 JsonObject body;
                 body["status"] = "ok";
                 body["product"] = "quillmarrow";
                 body["version"] = app::VERSION;
                 body["mode"] = packaged ? "packaged" : "development";
                 body["features"] = feature_states(request.env());
                 body["edition"] = app::current_edition(*request.env().environment);
                 return Answer::json(body);
               }};
  // Put in first, so no router's GET route can take over "/api/health".
  impl.entries.push_back({{}, std::move(health), impl.env});  // the frame's own seams
  // The demo route exists only in development and only when a snapshot function was passed in.
  if (!packaged && demo) {
    impl.entries.push_back(
        {{}, Route{.method = "GET", .pattern = "/api/demo", .handler = [demo](RequestContext&) {
                     return Answer::json(demo());
                   }}, impl.env});
  }
  // The largest limit among the routes, starting from the default. The library's own cap must not
  // lie below it, or a body that its route allows would be refused.
  std::size_t largest = DEFAULT_BODY_LIMIT;
  for (auto& router : routers) {
    for (const auto& route : router.routes()) {
      std::vector<std::string> guards = router.features();
      // The router's features come before the route's own, so when several are off the error names
      // the router's first.
      guards.insert(guards.end(), route.features.begin(), route.features.end());
      largest = std::max(largest, route.body_limit);
      impl.entries.push_back({std::move(guards), route, router.env()});
    }
  }
  if (!packaged) {
    // Development documentation: the schema document of every route above
    // and the page that reads it. Outside /api/, so no token is asked.
    std::vector<DocumentedRoute> documented;
    // Taken before the two documentation routes are added, so the document does not list them.
    for (const auto& entry : impl.entries) documented.push_back({entry.guards, entry.route});
    // Built once and shared: each request serializes the same constant document.
    auto document = std::make_shared<const Json>(api_document(documented));
    impl.entries.push_back(
        {{}, Route{.method = "GET", .pattern = "/openapi.json", .handler = [document](RequestContext&) {
                     return Answer::json(*document);
                   }}, impl.env});
    impl.entries.push_back({{}, Route{.method = "GET", .pattern = "/docs", .handler = [](RequestContext&) {
                                        return Answer::bytes(documentation_page(), "text/html; charset=utf-8");
                                      }}, impl.env});
  }

  httplib::Server& http = impl.http;
  // Bodies of routes are read by the frame against each route's limit; this
  // bounds what the library itself would ever buffer.
  http.set_payload_max_length(largest);
  http.set_tcp_nodelay(true);
  // Replaces the library's own socket options, so address reuse is set here. The callback also
  // runs at the one moment when the listening socket's number is visible.
  http.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    impl_->socket_fd = sock;
  });

  // GET and OPTIONS: the library reads no body for them.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res, {}); };
  // Wraps the library's reader so that route decides if the body is read, and up to which limit.
  // The reader is captured by reference, which holds because serve finishes before this lambda
  // returns.
  auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& content_reader) {
    impl_->serve(req, res, [&content_reader](std::size_t limit, std::string& out) {
      bool too_large = false;
      bool ok = content_reader([&](const char* data, std::size_t length) {
        // Tested before appending, so out never grows past the limit: with a limit of 10 and 8
        // bytes held, a chunk of 4 stops the read. Returning false makes the library's reader
        // fail.
        if (out.size() + length > limit) {
          too_large = true;
          return false;
        }
        out.append(data, length);
        return true;
      });
      // Must be asked before ok, since stopping the reader makes it report a failure too.
      if (too_large) return BodyRead::too_large;
      if (ok) return BodyRead::whole;
      const SocketRequest* socket = current_socket_request();
      return socket && socket->read_timed_out ? BodyRead::timed_out : BodyRead::failed;
    });
  };
  // One catch-all per method, as the library's routing is not used. It hands HEAD requests to the
  // GET handlers.
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", streamed);
  http.Put(".*", streamed);
  http.Patch(".*", streamed);
  http.Delete(".*", streamed);
  // Requests the library refuses itself (malformed, too long) still answer in
  // the framework's shape and reach the ledger.
  http.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                     httplib::Response& res) {
    // The library calls this hook for its own refusals and for our error answers alike; the flag
    // tells them apart.
    if (!t_dispatched) {
      // What follows a request the library could not read is not a request.
      if (SocketRequest* socket = current_socket_request()) socket->close_after = true;
      res.set_header("Connection", "close");
      // A request that could not be parsed may have neither method nor target, so "GET" and "/"
      // stand in for them in the ledger.
      impl_->record(req.method.empty() ? std::string("GET") : req.method,
                    req.target.empty() ? std::string("/") : resolve_request_path(req.target), res.status);
      if (res.body.empty()) {
        Answer answer = res.status == 413 ? too_large_answer()
                                          : detail_answer(res.status, Json(status_text(res.status)));
        res.set_content(answer.body, answer.content_type);
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  // One Connection header on a closing answer, without the library's Keep-Alive.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    bool closing = false;
    // Headers are a multimap, so serve, the error hook and the library may each have left a
    // Connection entry; one "close" among them decides.
    for (auto [at, end] = res.headers.equal_range("Connection"); at != end; ++at) closing = closing || at->second == "close";
    if (!closing) return;
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
  });
  // The library calls the logger once a response is written. Worker threads are reused, so without
  // this reset a later refusal on the same thread would pass for a dispatched request and go
  // unrecorded.
  http.set_logger([](const httplib::Request&, const httplib::Response&) { t_dispatched = false; });
}

ApiServer::~ApiServer() { stop(); }

int ApiServer::bind() {
  std::lock_guard lock(lifecycle_);
  // Calling again returns the port already held. port_ is set only on success, so a failed attempt
  // can be repeated.
  if (port_ > 0) return port_;
  // A port of 0 or less asks the system for a free one; the return value is then how the caller
  // learns it.
  int bound = options_.port > 0 ? (impl_->http.bind_to_port(options_.host, options_.port) ? options_.port : -1)
                                : impl_->http.bind_to_any_port(options_.host);
  if (bound <= 0) throw std::runtime_error("the local service could not bind its socket");
  // The library listens with a backlog of 5; a burst of clients needs more.
  if (impl_->socket_fd >= 0) ::listen(impl_->socket_fd, 128);
  port_ = bound;
  return port_;
}

void ApiServer::start() {
  // Runs before the lock is taken, because bind locks lifecycle_ itself.
  bind();
  std::lock_guard lock(lifecycle_);
  // A second call while the thread exists does nothing, and a stopped server is not started again.
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "quillmarrow-api");
    impl_->http.listen_after_bind();
  });
}

// Can be called repeatedly, and the destructor relies on that. The order matters: let requests
// finish within stop_grace, stop the listener, join its thread, then close the connections that
// remain. A server that was never started skips the waiting and the join.
void ApiServer::stop() {
  std::lock_guard lock(lifecycle_);
  if (stopped_) return;
  stopped_ = true;
  // The listener stays open until the requests in progress are answered:
  // closing it first would cut the answers still being written.
  if (thread_.joinable()) (void)impl_->http.finish_requests(impl_->stop_grace);
  impl_->http.stop();
  if (thread_.joinable()) thread_.join();
  impl_->http.close_connections();
}

bool ApiServer::running() const { return impl_->http.is_running(); }

// Applies from the next request that reads the pair in security(); one already past that point
// keeps the old token.
void ApiServer::set_api_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->security_mutex);
  impl_->api_token = std::move(token);
}

void ApiServer::set_expected_host(std::optional<std::string> host) {
  std::lock_guard lock(impl_->security_mutex);
  impl_->expected_host = std::move(host);
}

// Answers a request held in memory, without a socket: the same checks, routing and ledger as
// serve, but no compression and no connection handling. It needs neither bind nor start.
Answer ApiServer::handle(const Exchange& exchange) {
  Incoming in;
  in.method = exchange.method;
  in.target = exchange.target;
  // Matches names in any case and returns the first hit, as Incoming requires.
  in.header = [&exchange](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : exchange.headers) {
      if (ascii_lower(key) == ascii_lower(name)) return value;
    }
    return std::nullopt;
  };
  in.header_count = [&exchange](std::string_view name) {
    return static_cast<std::size_t>(std::count_if(exchange.headers.begin(), exchange.headers.end(), [&](const auto& h) {
      return ascii_lower(h.first) == ascii_lower(name);
    }));
  };
  in.read_body = [&exchange](std::size_t limit, std::string& out) {
    // Keeps the limit's meaning from the socket side: a body of exactly limit bytes passes.
    if (exchange.body.size() > limit) return BodyRead::too_large;
    out = exchange.body;
    return BodyRead::whole;
  };
  std::string path;
  Answer answer = impl_->dispatch(in, path);
  impl_->record(exchange.method, path, answer.status);
  if (!answer.pieces.empty()) {
    // Callers of handle get the whole text in body, so pieces are joined here and then cleared to
    // leave a single copy in the answer.
    answer.body = answer.pieces.flat();
    answer.pieces = TextPieces();
  }
  return answer;
}

}  // namespace marrowkit::service
