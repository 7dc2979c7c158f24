/*
 * Serves a paired phone over HTTP on the LAN, and starts or stops that server as permission and a
 * feature switch change. A request first meets guard(), which judges the headers alone; handle()
 * then matches path and method, checks the switch and runs one of four routes, turning what they
 * throw into JSON errors. Apart from pairing, a route verifies the signed headers before any body
 * is read and seals its reply with the key that check returned. PhoneLinkListener::sync() chooses
 * between start() and stop(); each start builds a fresh server, whose detached thread shares a
 * Running record with the listener.
 */
#include "marrowkit/service/phone_lan.h"

#include <pthread.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/photos.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/phone/snapshot.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/connections.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/features.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// These views point at string literals, so they stay valid for the whole run and can be passed on
// through refuse() and guard() without a copy.
constexpr std::string_view WRONG_HOST = "This address is not served here.";
constexpr std::string_view BROWSER_REFUSED = "Only the quillmarrow phone app is served here.";
constexpr std::string_view LENGTH_REQUIRED = "The request must state its length.";
constexpr std::string_view TOO_LARGE = "The request is too large.";
constexpr std::string_view NOT_SERVED = "Nothing is served at this address.";
constexpr std::string_view METHOD_NOT_ALLOWED = "This request is not served here.";
constexpr std::string_view REFUSED = "The request was refused.";
constexpr std::string_view UNREADABLE = "The request could not be read.";
constexpr std::string_view FAILED = "The desktop could not answer. Try again.";

// The logger is built on the first call, and C++ guarantees that this happens once even when
// several worker threads arrive together. captures_log() works the same way under its own name.
const platform::Logger& lan_log() {
  static const platform::Logger logger("mobile_lan");
  return logger;
}
const platform::Logger& captures_log() {
  static const platform::Logger logger("mobile_captures");
  return logger;
}

// A refusal with its own status, code and sentence.
struct PhoneRefusal {
  int status;
  // Only a view is kept here, so the code must come from a literal or other text that outlives the
  // throw; the message owns its characters.
  std::string_view code;
  std::string message;
};

// A refusal for size, for example, becomes {"error": {"code": "too_large", "message": "The request
// is too large."}}.
Json error_body(std::string_view code, std::string_view message) {
  return JsonObject{{"error", JsonObject{{"code", code}, {"message", message}}}};
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  const Answer made = Answer::json(body, status);
  res.set_content(made.body, "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  answer(res, status, error_body(code, message));
}

// A path without a body of its own gets 0. In guard() a POST to an unknown path therefore passes
// with a stated length of 0, to be answered 404 later, while a length of 1 is already refused as
// too large.
std::size_t body_cap(std::string_view path) {
  if (path == phone::PAIR_PATH) return PHONE_PAIR_BODY;
  if (path == phone::CAPTURES_PATH) return phone::MAX_CAPTURE_BODY;
  if (path == phone::PHOTO_PATH) return phone::MAX_PHOTO_BODY;
  return 0;
}

bool is_body_method(std::string_view method) { return method == "PUT" || method == "POST" || method == "PATCH"; }

// Accepts plain digits only, so a sign, a space or an empty value fails. Nine digits at most keep
// the sum at or below 999999999, which cannot overflow a 32-bit size. "4096" builds up as 4, 40,
// 409, 4096. After a false return, out may hold a partial value and must not be used.
bool stated_length(std::string_view text, std::size_t& out) {
  if (text.empty() || text.size() > 9) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

// The request's headers as sent (the socket layer's lines), or the library's.
std::optional<std::string> sent_header(const httplib::Request& req, std::string_view name) {
  // The first of several equal headers is returned, so a caller that must rule out duplicates also
  // has to ask sent_count().
  if (const SocketRequest* socket = current_socket_request()) return socket->headers.first(name);
  if (!req.has_header(std::string(name))) return std::nullopt;
  return req.get_header_value(std::string(name));
}

std::size_t sent_count(const httplib::Request& req, std::string_view name) {
  if (const SocketRequest* socket = current_socket_request()) return socket->headers.count(name);
  return req.get_header_value_count(std::string(name));
}

// Falls back to the raw target while the library has not filled in the path, and cuts the query:
// "/api/mobile/pair?x=1" is compared as "/api/mobile/pair". guard() and handle() both use it, so
// the cap and the route are chosen from the same text.
std::string path_of(const httplib::Request& req) {
  std::string path = req.path.empty() ? req.target : req.path;
  const std::size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  return path;
}

// Reads the body in chunks, adding up their sizes; past the cap: BodyTooLarge.
std::string read_capped(const httplib::ContentReader* reader, std::size_t cap) {
  std::string body;
  // The handlers registered without a content reader pass null, which counts as an empty body.
  if (!reader) return body;
  bool too_large = false;
  const bool whole = (*reader)([&](const char* data, std::size_t length) {
    // The size is tested before the append, so body never grows past the cap. With a cap of 4096
    // and 4000 bytes held, a chunk of 96 is taken and one of 97 ends the reading.
    if (body.size() + length > cap) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // Stopping the callback also makes the reader report failure, so this test must come before the
  // one on whole; otherwise an oversized body would be answered as a broken one.
  if (too_large) throw phone::BodyTooLarge(TOO_LARGE);
  if (!whole) {
    const SocketRequest* socket = current_socket_request();
    // A read that ran out of time is told apart through the socket layer's flag and answered 408.
    // Any other broken read, or one with no socket request at hand, becomes 400.
    throw PhoneRefusal{socket && socket->read_timed_out ? 408 : 400, "refused", std::string(REFUSED)};
  }
  return body;
}

// A missing header turns into an empty string, which the routes hand to the verification like any
// other value.
std::string header_text(const httplib::Request& req, std::string_view name) {
  return sent_header(req, name).value_or("");
}


JsonArray text_list(const std::vector<std::string>& values) {
  JsonArray out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

// --- The four routes ----------------------------------------------------------------

Json pair_route(const CredentialStoreFactory& stores, const phone::PairingListener& on_paired,
                const platform::Env& env, const std::string& body) {
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) throw phone::CaptureUnreadable(UNREADABLE);
  const JsonObject& object = parsed->get_object();
  // Reads one string field. An absent required field becomes "" and is left for complete_pairing()
  // to judge, while a required null counts as a wrong type and throws. An absent or null optional
  // field gives nullopt. The limit counts code points, not bytes, so 200 accented letters still
  // fit a limit of 200.
  auto field = [&](std::string_view key, std::size_t limit, bool optional) -> std::optional<std::string> {
    const Json* value = object.if_contains(key);
    if (!value || (optional && value->is_null())) return optional ? std::nullopt : std::optional<std::string>("");
    if (!value->is_string()) throw phone::CaptureUnreadable(UNREADABLE);
    std::string text(value->get_string());
    if (code_points(text) > limit) throw phone::CaptureUnreadable(UNREADABLE);
    return text;
  };
  // With optional false the lambda either throws or returns a value, so these three results can be
  // dereferenced directly.
  const std::string pairing_id = *field("pairing_id", 64, false);
  const std::string public_key = *field("public_key", 128, false);
  const std::string proof = *field("proof", 128, false);
  const std::optional<std::string> name = field("device_name", 200, true);
  auto store = stores();
  const phone::PairingResult result =
      phone::complete_pairing(*store, pairing_id, public_key, proof,
                              name ? std::optional<std::string_view>(*name) : std::nullopt, on_paired, env);
  return result.to_json();
}

Json snapshot_route(const CredentialStoreFactory& stores, const platform::Env& env, const httplib::Request& req) {
  auto store = stores();
  // The device and nonce are kept because they are needed twice: to verify the request and then to
  // seal the snapshot for that same request.
  const std::string device = header_text(req, phone::DEVICE_HEADER);
  const std::string nonce = header_text(req, phone::NONCE_HEADER);
  const std::string key = phone::verify_request(*store, device, header_text(req, phone::TIME_HEADER), nonce,
                                                header_text(req, phone::SIGNATURE_HEADER), env);
  return phone::seal_snapshot(key, device, nonce, phone::build_phone_snapshot(std::nullopt, env)).to_json();
}

// Looks the name up in the current device list and uses the default name when the id is not in it,
// so the inbox is always given some text.
std::string device_name_of(std::string_view device, const platform::Env& env) {
  for (const auto& paired : phone::list_devices(env))
    if (paired.id == device) return paired.name;
  return std::string(phone::DEFAULT_PHONE_NAME);
}

Json captures_route(const CredentialStoreFactory& stores, const platform::Env& env, const httplib::Request& req,
                    const httplib::ContentReader* reader) {
  auto store = stores();
  const std::string device = header_text(req, phone::DEVICE_HEADER);
  const std::string stamp = header_text(req, phone::TIME_HEADER);
  const std::string nonce = header_text(req, phone::NONCE_HEADER);
  // The signature covers headers that arrive before the body, so this check has to stay ahead of
  // read_capped(): a request that fails it costs no body reading. The returned key then opens the
  // entries and seals the acknowledgement.
  const std::string key =
      phone::verify_capture_request(*store, device, stamp, nonce, header_text(req, phone::SIGNATURE_HEADER), env);
  const std::string body = read_capped(reader, phone::MAX_CAPTURE_BODY);
  const JsonArray entries = phone::open_captures(key, device, stamp, nonce, body);
  // Taken once and used both for receiving the entries and for the "at" of the acknowledgement, so
  // the two agree.
  const platform::SysTime now = env.clock->now();
  const phone::ReceiveResult result =
      phone::receive(entries, device, device_name_of(device, env), app::local_today(*env.clock), now, env);
  // Only the four counts are logged, never the ids or the content of the captures.
  captures_log().info(platform::event_line("phone_captures_received",
                                           {{"received", std::to_string(result.received.size())},
                                            {"already", std::to_string(result.already.size())},
                                            {"conflict", std::to_string(result.conflict.size())},
                                            {"refused", std::to_string(result.refused.size())}}));
  JsonArray refused;
  for (const auto& item : result.refused)
    refused.push_back(JsonObject{{"id", item.id ? Json(*item.id) : Json(nullptr)},
                                 {"index", static_cast<std::int64_t>(item.index)},
                                 {"code", item.code}});
  const Json ack = JsonObject{{"schema", phone::CAPTURE_ACK_SCHEMA},
                              {"at", platform::format_audit_timestamp(now)},
                              {"received", text_list(result.received)},
                              {"already", text_list(result.already)},
                              {"conflict", text_list(result.conflict)},
                              {"refused", std::move(refused)}};
  // The request's own stamp and nonce go into the seal along with the device, tying the
  // acknowledgement to the request it answers.
  return phone::seal_capture_ack(key, device, stamp, nonce, canonical_text(ack)).to_json();
}

Json photo_route(const CredentialStoreFactory& stores, const platform::Env& env, const httplib::Request& req,
                 const httplib::ContentReader* reader) {
  auto store = stores();
  const std::string device = header_text(req, phone::DEVICE_HEADER);
  const std::string stamp = header_text(req, phone::TIME_HEADER);
  const std::string nonce = header_text(req, phone::NONCE_HEADER);
  // The capture id travels as a header and is passed to the verification, the opening of the photo
  // and the sealing of the reply. All three must get the same value, so it is read once.
  const std::string capture_id = header_text(req, phone::CAPTURE_ID_HEADER);
  const std::string key = phone::verify_photo_request(*store, device, stamp, nonce,
                                                      header_text(req, phone::SIGNATURE_HEADER), capture_id, env);
  // Comes after the verification for the same reason as in captures_route(), and matters more with
  // a body the size of a photo.
  const std::string body = read_capped(reader, phone::MAX_PHOTO_BODY);
  const std::string jpeg = phone::open_photo(key, device, stamp, nonce, capture_id, body);
  const platform::SysTime now = env.clock->now();
  const phone::PhotoReceipt receipt = phone::receive_photo(capture_id, jpeg, device, now, env);
  captures_log().info(platform::event_line("phone_photo_received", {{"result", receipt.result}}));
  JsonObject ack{{"schema", phone::CAPTURE_PHOTO_ACK_SCHEMA},
                 {"at", platform::format_audit_timestamp(now)},
                 {"capture_id", capture_id},
                 {"result", receipt.result}};
  // The key is left out altogether, rather than sent as null, when the receipt has no code.
  if (receipt.code) ack["code"] = *receipt.code;
  return phone::seal_photo_ack(key, device, stamp, nonce, capture_id, canonical_text(Json(std::move(ack)))).to_json();
}

}  // namespace

// Starts from the defaults of ConnectionLimits and replaces only the values set here. Workers
// start at 4 and may grow to the connection cap, and the drain allowance follows the photo cap, so
// changing either constant moves these limits too.
ConnectionLimits phone_connection_limits() {
  ConnectionLimits limits;
  limits.keep_alive_idle = PHONE_KEEP_ALIVE;
  limits.max_connections = PHONE_MAX_CONNECTIONS;
  limits.workers = 4;
  limits.max_workers = PHONE_MAX_CONNECTIONS;
  limits.drain_time = std::chrono::seconds(2);
  limits.drain_bytes = 2 * phone::MAX_PHOTO_BODY;
  return limits;
}

struct PhoneServer::Impl {
  // An empty factory is replaced here by one that opens the OS keystore with the same Env, so the
  // routes can call stores() without testing it first.
  Impl(std::optional<std::string> host, ConnectionLimits limits, CredentialStoreFactory factory,
       phone::PairingListener paired, platform::Env seams)
      : expected_host(std::move(host)),
        http(limits),
        stores(factory ? std::move(factory) : CredentialStoreFactory([seams] { return keystore_credential_store(seams); })),
        on_paired(std::move(paired)),
        env(seams) {}

  // The worker threads read this in guard() without a lock, so it may change only before serving
  // starts.
  std::optional<std::string> expected_host;
  ConnectionServer http;
  CredentialStoreFactory stores;     // the paired phones' keys
  phone::PairingListener on_paired;  // after each completed pairing
  platform::Env env;                 // the clock and file system of every route

  // The guard, on the headers alone: a refusal, or nothing.
  std::optional<PhoneRefusal> guard(const httplib::Request& req) const {
    // The count is checked besides the value because sent_header() sees only the first Host; a
    // second, different one would otherwise go unnoticed.
    if (expected_host && (sent_count(req, "Host") != 1 || sent_header(req, "Host").value_or("") != *expected_host))
      return PhoneRefusal{400, "wrong_host", std::string(WRONG_HOST)};
    // Presence alone is enough to refuse, even with an empty value.
    if (sent_header(req, "Origin")) return PhoneRefusal{403, "browser_refused", std::string(BROWSER_REFUSED)};
    const std::size_t cap = body_cap(path_of(req));
    const auto encoding = sent_header(req, "Transfer-Encoding");
    const auto length = sent_header(req, "Content-Length");
    if (is_body_method(req.method)) {
      if (encoding || !length) return PhoneRefusal{411, "length_required", std::string(LENGTH_REQUIRED)};
      std::size_t stated = 0;
      // The order of the three tests matters: stated holds a usable number only once
      // stated_length() has succeeded. For the pairing path 4096 passes and 4097 is refused.
      if (sent_count(req, "Content-Length") != 1 || !stated_length(*length, stated) || stated > cap)
        return PhoneRefusal{413, "too_large", std::string(TOO_LARGE)};
    } else if (encoding || (length && (*length != "0" || sent_count(req, "Content-Length") != 1))) {
      return PhoneRefusal{413, "too_large", std::string(TOO_LARGE)};
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    const std::string path = path_of(req);
    // Tracks whether unread body bytes may still wait on the connection. Without a reader there is
    // nothing left for this method to read.
    bool body_read = reader == nullptr;
    try {
      struct Known {
        std::string_view method, path;
      };
      static constexpr Known ROUTES[] = {{"POST", phone::PAIR_PATH},
                                         {"GET", phone::SNAPSHOT_PATH},
                                         {"POST", phone::CAPTURES_PATH},
                                         {"POST", phone::PHOTO_PATH}};
      bool path_known = false, served = false;
      for (const auto& route : ROUTES) {
        if (route.path != path) continue;
        // Kept apart from served so that a known path with the wrong method gives 405 and an
        // unknown path 404.
        path_known = true;
        // HEAD is accepted wherever GET is, since the library sends HEAD requests to the GET
        // handlers.
        served = served || route.method == req.method || (route.method == "GET" && req.method == "HEAD");
      }
      if (!path_known) return refuse(res, 404, "not_served", NOT_SERVED);
      if (!served) return refuse(res, 405, "method_not_allowed", METHOD_NOT_ALLOWED);
      // Checked for each routed request, so a server that is still running after the switch went
      // off refuses the next one.
      enforce_feature("mobile_link", env);
      Json body;
      if (path == phone::PAIR_PATH) {
        const std::string text = read_capped(reader, PHONE_PAIR_BODY);
        // Set before the route runs: a pairing that fails from here on has had its body read, so
        // its error reply need not close the connection.
        body_read = true;
        body = pair_route(stores, on_paired, env, text);
      } else if (path == phone::SNAPSHOT_PATH) {
        body = snapshot_route(stores, env, req);
      } else if (path == phone::CAPTURES_PATH) {
        body = captures_route(stores, env, req, reader);
        // Set only once the route returns. A throw from inside it, before or after the body was
        // read, leaves the flag false, and the connection is then closed to be on the cautious
        // side.
        body_read = true;
      } else {
        body = photo_route(stores, env, req, reader);
        body_read = true;
      }
      answer(res, 200, body);
    } catch (const PhoneRefusal& refusal) {
      refuse(res, refusal.status, refusal.code, refusal.message);
    } catch (const FeatureOffError& off) {
      // The detail goes directly under "error" and does not pass through error_body().
      answer(res, 404, JsonObject{{"error", off.detail()}});
    } catch (const phone::MobileLinkError& refused) {
      lan_log().warning(platform::event_line("mobile_link_refused", {{"path", path}}));
      // The exception's own text is sent to the phone here, unlike in the handlers below, so
      // whatever is thrown as MobileLinkError must be fit to show there.
      refuse(res, 401, "not_verified", refused.what());
    } catch (const phone::BodyTooLarge&) {
      refuse(res, 413, "too_large", TOO_LARGE);
    } catch (const phone::CaptureUnreadable&) {
      refuse(res, 422, "unreadable", UNREADABLE);
    } catch (const std::exception& failure) {
      // The exception goes to the log only; the phone gets the fixed sentence.
      lan_log().error(platform::event_line("mobile_link_failure"), failure);
      refuse(res, 500, "failed", FAILED);
    } catch (...) {
      refuse(res, 500, "failed", FAILED);
    }
    if (!body_read && res.status != 200) {
      // The flag makes the socket layer close after this reply, and the header tells the phone not
      // to reuse the connection.
      if (SocketRequest* socket = current_socket_request()) socket->close_after = true;
      res.set_header("Connection", "close");
    }
  }
};

PhoneServer::PhoneServer(std::optional<std::string> expected_host, ConnectionLimits limits,
                         CredentialStoreFactory stores, phone::PairingListener on_paired, platform::Env env)
    : impl_(std::make_unique<Impl>(std::move(expected_host), limits, std::move(stores), std::move(on_paired), env)) {
  ConnectionServer& http = impl_->http;
  // One ceiling for the whole library, which knows nothing of the paths; the tighter limits per
  // path come from body_cap() and read_capped().
  http.set_payload_max_length(phone::MAX_PHOTO_BODY);
  http.set_tcp_nodelay(true);
  // Runs before the library picks a handler. Unhandled lets the request go on to routing, Handled
  // ends it with the refusal. These lambdas hold this, so the server must stay at one address
  // while it serves.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto refusal = impl_->guard(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, refusal->status, refusal->code, refusal->message);
    // The body, if any, was never read: it must not be taken for a next request.
    if (SocketRequest* socket = current_socket_request()) socket->close_after = true;
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res, nullptr); };
  auto streamed = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl_->handle(req, res, &reader);
  };
  // One pattern for every path leaves the routing to handle(), so unknown addresses get the
  // phone's own error shape. Methods that may carry a body are registered in both forms; the
  // library uses the reader form when it expects content.
  const std::string any = ".*";
  http.Get(any, plain);
  http.Options(any, plain);
  http.Post(any, plain);
  http.Post(any, streamed);
  http.Put(any, plain);
  http.Put(any, streamed);
  http.Patch(any, plain);
  http.Patch(any, streamed);
  http.Delete(any, plain);
  http.Delete(any, streamed);
  // What the library refuses itself keeps the phone's shape.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // The library calls this for error statuses from the handlers as well. Those already carry a
    // body from refuse() or answer() and must pass unchanged; only an empty one is filled in.
    if (res.body.empty()) {
      if (res.status == 404) refuse(res, 404, "not_served", NOT_SERVED);
      else if (res.status == 405) refuse(res, 405, "method_not_allowed", METHOD_NOT_ALLOWED);
      else if (res.status == 413) refuse(res, 413, "too_large", TOO_LARGE);
      else refuse(res, res.status, "refused", REFUSED);
      if (SocketRequest* socket = current_socket_request()) socket->close_after = true;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  // handle() already catches what its routes throw, so this is the fallback for exceptions raised
  // elsewhere during a request.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "failed", FAILED);
  });
  // set_header() adds a line instead of replacing one, so by now the library's own connection
  // headers may stand beside a "close" set earlier. If one of them says close, all are removed and
  // a single "Connection: close" remains; otherwise the headers stay as they are.
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    bool closing = false;
    for (auto [at, end] = res.headers.equal_range("Connection"); at != end; ++at)
      closing = closing || at->second == "close";
    if (!closing) return;
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.set_header("Connection", "close");
  });
}

PhoneServer::~PhoneServer() {
  // Must come before the connections are closed, so that the accept loop is told to end while
  // impl_ still exists.
  stop();
  impl_->http.close_connections();
}

// With port 0 the system picks a port and the library returns it, which is why callers must use
// the result rather than the port they asked for.
int PhoneServer::bind(const std::string& host, int port) {
  ConnectionServer& http = impl_->http;
  if (port == 0) return http.bind_to_any_port(host);
  return http.bind_to_port(host, port) ? port : -1;
}

void PhoneServer::serve() {
  // Blocks the calling thread until stop() or a failure ends the loop. Should it throw, the next
  // line is skipped and the destructor closes the connections instead.
  impl_->http.listen_after_bind();
  impl_->http.close_connections();
}

void PhoneServer::stop() { impl_->http.stop(); }

void PhoneServer::set_expected_host(std::optional<std::string> host) { impl_->expected_host = std::move(host); }

bool PhoneServer::running() const { return impl_->http.is_running(); }

std::unique_ptr<PhoneServer> create_phone_app(std::optional<std::string> expected_host, ConnectionLimits limits,
                                              CredentialStoreFactory stores, phone::PairingListener on_paired,
                                              platform::Env env) {
  return std::make_unique<PhoneServer>(std::move(expected_host), limits, std::move(stores), std::move(on_paired), env);
}

// --- The listener -------------------------------------------------------------------

// One started server and its thread's end.
struct PhoneLinkListener::Running {
  // Held through a shared_ptr by both the listener and the serving thread, so the server lives on
  // until the thread is done with it. Address and port are set before the thread starts and only
  // read afterwards; ended is guarded by the mutex and never returns to false.
  std::shared_ptr<PhoneServer> server;
  std::string address;
  int port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  void mark_ended() {
    {
      std::lock_guard hold(mutex);
      ended = true;
    }
    // Notified after the mutex is released, so a woken waiter does not run straight into a lock
    // that is still held.
    changed.notify_all();
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex);
    // The predicate covers spurious wakeups and a thread that ended before the wait began, in
    // which case this returns true at once. False means that the time ran out.
    return changed.wait_for(hold, limit, [this] { return ended; });
  }
  bool has_ended() {
    std::lock_guard hold(mutex);
    return ended;
  }
};

// Only stores its settings; nothing is bound before sync(). An empty host provider is replaced by
// one that asks for the LAN address.
PhoneLinkListener::PhoneLinkListener(HostProvider host, int port, std::chrono::milliseconds ready_timeout,
                                     ConnectionLimits limits, CredentialStoreFactory stores,
                                     phone::PairingListener on_paired, platform::Env env)
    : host_(host ? std::move(host) : HostProvider([] { return phone::lan_address(); })),
      port_(port),
      ready_timeout_(ready_timeout),
      limits_(limits),
      stores_(std::move(stores)),
      on_paired_(std::move(on_paired)),
      env_(env) {}

PhoneLinkListener::~PhoneLinkListener() { stop(); }

void PhoneLinkListener::allow() {
  std::lock_guard hold(lock_);
  // Gives permission only. Listening begins with the next sync() that finds the switch on.
  allowed_ = true;
}

bool PhoneLinkListener::allowed() const {
  std::lock_guard hold(lock_);
  return allowed_;
}

namespace {

// {listening, address}: listening exactly when there is an address.
Json listening_status(const std::optional<std::string>& address) {
  return JsonObject{{"listening", address.has_value()}, {"address", address ? Json(*address) : Json(nullptr)}};
}

}  // namespace

Json PhoneLinkListener::status() const {
  std::lock_guard hold(lock_);
  // has_ended() takes the Running mutex while lock_ is held. That order must be kept everywhere:
  // code holding the Running mutex must not ask for lock_. A server whose thread ended by itself
  // is still held in running_ but is reported as not listening.
  const bool listening = running_ && !running_->has_ended();
  return listening_status(listening ? std::optional<std::string>(running_->address) : std::nullopt);
}

int PhoneLinkListener::port() const {
  std::lock_guard hold(lock_);
  return running_ && !running_->has_ended() ? running_->port : 0;
}

bool PhoneLinkListener::sync() {
  bool should = false, listening = false, held = false;
  {
    // The state is copied and the lock released first, because start() and stop() take lock_
    // themselves and a std::mutex cannot be locked twice by one thread.
    std::lock_guard hold(lock_);
    should = allowed_;
    held = running_ != nullptr;
    listening = held && !running_->has_ended();
  }
  // Without permission the switch is not read at all.
  should = should && feature_enabled("mobile_link", env_);
  if (should && !listening) {
    // Clears the dead record, so that start() does not put a new one over it.
    if (held) stop();  // its thread ended on its own
    return start();
  }
  if (!should && held) stop();
  // Reached when nothing had to be started: true if it was already listening as wanted, false if
  // it was stopped or had never been allowed.
  return should && listening;
}

bool PhoneLinkListener::start() {
  // Asked anew at each start, so a changed LAN address takes effect when the listener is next
  // started, not while it runs.
  const std::string host = host_();
  const std::string port_text = std::to_string(port_);
  auto running = std::make_shared<Running>();
  running->server = std::make_shared<PhoneServer>(host + ":" + port_text, limits_, stores_, on_paired_, env_);
  // Bound here rather than in the thread, so a port already in use is reported to the caller at
  // once and no thread is started.
  const int bound = running->server->bind(host, port_);
  if (bound <= 0) {
    lan_log().warning(platform::event_line("phone_link_not_listening", {{"port", port_text}}));
    return false;
  }
  running->port = bound;
  running->address = host + ":" + std::to_string(bound);
  // Bound to any port (tests): the served address names the real one.
  running->server->set_expected_host(running->address);
  // Linux allows thread names of 15 characters plus the ending null and rejects longer ones, so
  // the name is cut to "quillmarrow-pho". The captured shared_ptr keeps the server alive for the
  // detached thread, even after the listener has let go of it.
  std::thread([running] {
    ::pthread_setname_np(::pthread_self(), std::string(PHONE_LINK_THREAD_NAME).substr(0, 15).c_str());
    // An exception leaving a thread function would end the whole process. Logging it here also
    // lets the thread go on to mark_ended(), which the waits in start() and stop() rely on.
    try {
      running->server->serve();
    } catch (const std::exception& e) {
      lan_log().warning(platform::event_line("phone_link_serve_ended"), e);
    }
    running->mark_ended();
  }).detach();
  // The steady clock keeps this limit right when the wall clock is changed. running() does not
  // signal the condition variable, so the loop looks again every 20 ms, and a thread that ends
  // early cuts the wait short.
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout_;
  while (!running->server->running() && !running->has_ended() && std::chrono::steady_clock::now() < deadline)
    running->wait_ended(std::chrono::milliseconds(20));
  if (!running->server->running()) {
    // This server was never stored in running_, so a later stop() could not reach it; it has to be
    // stopped here.
    running->server->stop();
    running->wait_ended(std::chrono::seconds(2));
    lan_log().warning(platform::event_line("phone_link_not_listening", {{"port", port_text}}));
    return false;
  }
  {
    // Published only once the server runs, so status() and port() never show one that is still
    // starting.
    std::lock_guard hold(lock_);
    running_ = running;
  }
  lan_log().info(platform::event_line("phone_link_listening", {{"port", std::to_string(running->port)}}));
  return true;
}

void PhoneLinkListener::stop() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard hold(lock_);
    // The swap takes the record out under the lock, so of two callers only one gets it, and the
    // other returns below. The waiting then happens without lock_, which keeps status() from
    // blocking for up to 5 seconds.
    running.swap(running_);
  }
  if (!running) return;
  running->server->stop();
  running->wait_ended(std::chrono::seconds(5));
  lan_log().info(platform::event_line("phone_link_stopped", {{"port", std::to_string(running->port)}}));
}

Json phone_link_status(const PhoneLinkListener* listener) {
  return listener ? listener->status() : listening_status(std::nullopt);
}

void on_switches_changed(PhoneLinkListener* listener, const platform::Env& env) {
  try {
    // Done before the sync and regardless of whether a listener exists, since pending pairings are
    // not kept in the listener.
    if (!feature_enabled("mobile_link", env)) phone::forget_pending();
    if (listener) listener->sync();
  } catch (const std::exception& e) {
    lan_log().warning(platform::event_line("phone_link_sync_failed"), e);
  }
}

}  // namespace marrowkit::service
