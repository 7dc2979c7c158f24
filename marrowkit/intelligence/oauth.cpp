#include "marrowkit/intelligence/oauth.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "marrowkit/app/environment.h"
#include "marrowkit/connectors/sign_in.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/callback_listener.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/provider.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/desktop_shell.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {

namespace {

constexpr std::size_t CODE_MAX_CHARS = 4096;

void name_thread(std::string_view name) {
  // The operating system keeps 15 bytes of a thread's name.
  const std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string iso_seconds(double seconds) {
  return format_audit_timestamp(SysTime(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)))));
}

void reply_page(httplib::Response& response, int status, std::string_view sentence) {
  response.status = status;
  std::string type;
  for (const auto& [name, value] : callback_page_headers()) {
    if (name == "Content-Type") type = value;
    else response.set_header(name, value);
  }
  response.set_content(callback_page(sentence), type);
}

}  // namespace

struct Session {
  std::string id;
  std::string verifier;
  std::string callback_path;
  double expires_at = 0;
  std::string state = "pending";
  std::string message = std::string(OAUTH_PENDING);
  Json credential = nullptr;
  bool exchanging = false;
  bool timer_done = false;
  std::shared_ptr<httplib::Server> server;
};

struct OpenRouterOAuthManager::State {
  std::mutex mutex;
  std::condition_variable timers;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  OAuthOptions options;
  int lifetime = OAUTH_DEFAULT_TTL;
  bool closing = false;

  double now() const { return options.now(); }

  // Under the lock: the session enters a terminal state.
  void finish(Session& session, std::string_view state, std::string_view message, Json credential = nullptr) {
    session.state = std::string(state);
    session.message = std::string(message);
    session.credential = std::move(credential);
    session.verifier.assign(session.verifier.size(), '\0');
    session.verifier.clear();
    session.timer_done = true;
    timers.notify_all();
  }

  // Under the lock: a pending session past its time becomes expired.
  bool expire_if_due(Session& session) {
    if (session.state != "pending" || now() < session.expires_at) return false;
    finish(session, "expired", OAUTH_EXPIRED);
    return true;
  }

  std::shared_ptr<Session> find(std::string_view id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) throw OpenRouterOAuthError(OAUTH_NOT_FOUND, ErrorKind::not_found);
    return it->second;
  }

  static Json status_of(const Session& session) {
    JsonObject out;
    out["provider"] = "openrouter";
    out["session_id"] = session.id;
    out["state"] = session.state;
    out["message"] = session.message;
    if (session.state == "pending") out["expires_at"] = iso_seconds(session.expires_at);
    if (session.state == "connected") out["credential"] = session.credential;
    return out;
  }

  // The session's completion with a code: true when the key is stored.
  // The exchange runs without the lock.
  bool complete(std::string_view id, const std::string& code) {
    std::string verifier;
    std::shared_ptr<Session> session;
    {
      std::lock_guard hold(mutex);
      session = find(id);
      if (session->state != "pending" || session->exchanging) return false;
      if (expire_if_due(*session)) return false;
      session->exchanging = true;
      verifier = session->verifier;
    }
    std::optional<std::string> key;
    try {
      key = options.exchanger(code, verifier);
    } catch (const std::exception&) {
      key.reset();  // the cause is not shown: the session answers the generic failure
    }
    std::lock_guard hold(mutex);
    session->exchanging = false;
    // Cancelled or expired meanwhile: that state stands and nothing is stored.
    if (session->state != "pending") return false;
    if (!key) {
      finish(*session, "failed", OAUTH_FAILED);
      return false;
    }
    try {
      app::ProviderCredentialStatus stored = options.credential_store_factory()->set("openrouter", *key);
      finish(*session, "connected", connected_message(stored.source), stored.to_json());
      return true;
    } catch (const std::exception&) {
      finish(*session, "failed", OAUTH_FAILED);
      return false;
    }
  }
};

namespace {

using State = OpenRouterOAuthManager::State;

void stop_listener(const std::shared_ptr<httplib::Server>& server) {
  if (server) server->stop();
}

// Stops the listener from a thread of its own, so that the reply in
// progress is finished first.
void stop_listener_later(std::shared_ptr<httplib::Server> server) {
  std::thread([server = std::move(server)] {
    name_thread("quillmarrow-openrouter-oauth-stop");
    stop_listener(server);
  }).detach();
}

void handle_callback(const std::shared_ptr<State>& state, const std::shared_ptr<Session>& session,
                     const httplib::Request& request, httplib::Response& response) {
  if (request.path != session->callback_path) {
    reply_page(response, 404, OAUTH_PAGE_WRONG_PATH);
    return;
  }
  std::string code;
  if (request.params.count("code") == 1) code = trim(request.params.find("code")->second);
  if (code.empty() || code_points(code) > CODE_MAX_CHARS) {
    {
      std::lock_guard hold(state->mutex);
      if (session->state == "pending" && !session->exchanging) state->finish(*session, "failed", OAUTH_NO_CODE);
    }
    reply_page(response, 400, OAUTH_PAGE_NO_CODE);
  } else if (state->complete(session->id, code)) {
    reply_page(response, 200, OAUTH_PAGE_CONNECTED);
  } else {
    reply_page(response, 400, OAUTH_FAILED);
  }
  stop_listener_later(session->server);
}

}  // namespace

OpenRouterOAuthManager::OpenRouterOAuthManager(OAuthOptions options, const platform::Env& env)
    : state_(std::make_shared<State>()) {
  if (!options.credential_store_factory) {
    options.credential_store_factory = [env] { return std::make_unique<app::CredentialStore>(env); };
  }
  if (!options.browser_opener) {
    options.browser_opener = [](const std::string& url) { return platform::system_desktop_shell().open_url(url); };
  }
  if (!options.exchanger) {
    options.exchanger = [origin = options.origin, transport = env.transport](const std::string& code,
                                                                             const std::string& verifier) {
      return exchange_openrouter_code(*transport, origin, code, verifier);
    };
  }
  if (!options.now) {
    options.now = [clock = env.clock] { return std::chrono::duration<double>(clock->now().time_since_epoch()).count(); };
  }
  const double ttl = std::isfinite(options.ttl_seconds) ? std::trunc(options.ttl_seconds) : OAUTH_DEFAULT_TTL;
  state_->lifetime = static_cast<int>(std::clamp(ttl, 30.0, 600.0));
  state_->options = std::move(options);
}

OpenRouterOAuthManager::~OpenRouterOAuthManager() {
  std::vector<std::shared_ptr<httplib::Server>> servers;
  {
    std::lock_guard hold(state_->mutex);
    state_->closing = true;
    for (auto& [id, session] : state_->sessions) {
      if (session->state == "pending") state_->finish(*session, "cancelled", OAUTH_CANCELLED);
      servers.push_back(session->server);
    }
  }
  for (auto& server : servers) stop_listener(server);
}

int OpenRouterOAuthManager::lifetime_seconds() const { return state_->lifetime; }

Json OpenRouterOAuthManager::start() {
  auto session = std::make_shared<Session>();
  session->id = connectors::random_urlsafe(32);
  session->verifier = connectors::random_urlsafe(64);
  const std::string challenge = connectors::pkce_challenge(session->verifier);
  session->callback_path = std::string(OAUTH_CALLBACK_PREFIX) + session->id;

  auto server = std::make_shared<CallbackListener>();
  server->set_keep_alive_max_count(1);
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw OpenRouterOAuthError(OAUTH_FAILED);
  session->server = server;
  const std::string callback_url = "http://127.0.0.1:" + std::to_string(port) + session->callback_path;
  const std::string authorization_url =
      state_->options.origin + "/auth?" +
      platform::form_encode({{"callback_url", callback_url},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "S256"}});
  std::weak_ptr<State> weak = state_;
  std::weak_ptr<Session> weak_session = session;
  server->Get(".*", [weak, weak_session](const httplib::Request& request, httplib::Response& response) {
    auto state = weak.lock();
    auto own = weak_session.lock();
    if (!state || !own) return reply_page(response, 400, OAUTH_FAILED);
    handle_callback(state, own, request, response);
  });

  {
    std::lock_guard hold(state_->mutex);
    session->expires_at = state_->now() + state_->lifetime;
    state_->sessions[session->id] = session;
  }

  std::shared_ptr<State> state = state_;
  std::thread([state, session, server] {
    name_thread("quillmarrow-openrouter-oauth");
    server->listen_after_bind();
    std::lock_guard hold(state->mutex);
    state->expire_if_due(*session);
  }).detach();
  // The timer looks at the manager's clock every tenth of a second.
  std::thread([state, session] {
    name_thread("quillmarrow-openrouter-oauth-timer");
    std::unique_lock hold(state->mutex);
    while (!session->timer_done) {
      if (state->expire_if_due(*session)) {
        hold.unlock();
        stop_listener(session->server);
        return;
      }
      state->timers.wait_for(hold, std::chrono::milliseconds(100));
    }
  }).detach();

  bool opened = false;
  try {
    opened = state_->options.browser_opener(authorization_url);
  } catch (const std::exception&) {
    opened = false;  // the screen shows the address instead
  }
  JsonObject answer;
  answer["provider"] = "openrouter";
  answer["session_id"] = session->id;
  answer["state"] = "pending";
  answer["authorization_url"] = authorization_url;
  answer["browser_opened"] = opened;
  answer["expires_at"] = iso_seconds(session->expires_at);
  return answer;
}

Json OpenRouterOAuthManager::status(std::string_view session_id) {
  std::shared_ptr<httplib::Server> to_stop;
  Json answer;
  {
    std::lock_guard hold(state_->mutex);
    auto session = state_->find(session_id);
    if (state_->expire_if_due(*session)) to_stop = session->server;
    answer = State::status_of(*session);
  }
  stop_listener(to_stop);
  return answer;
}

Json OpenRouterOAuthManager::cancel(std::string_view session_id) {
  std::shared_ptr<httplib::Server> to_stop;
  Json answer;
  {
    std::lock_guard hold(state_->mutex);
    auto session = state_->find(session_id);
    if (session->state == "pending") {
      state_->finish(*session, "cancelled", OAUTH_CANCELLED);
      to_stop = session->server;
    }
    answer = State::status_of(*session);
  }
  stop_listener(to_stop);
  return answer;
}

std::string connected_message(const std::optional<std::string>& source) {
  const std::string_view store = source == app::SOURCE_CREDENTIAL_MANAGER ? "Windows Credential Manager" : "macOS Keychain";
  return replace_placeholder(OAUTH_CONNECTED, "{store}", store);
}

std::string exchange_openrouter_code(platform::HttpTransport& transport, std::string_view origin,
                                     std::string_view code, std::string_view verifier) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(origin) + "/api/v1/auth/keys";
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", "quillmarrow/" + std::string(app::VERSION)}};
  JsonObject body;
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["code_challenge_method"] = "S256";
  request.body = compact_json(body);
  request.timeout = OAUTH_EXCHANGE_TIMEOUT;
  platform::HttpResponse response;
  try {
    response = transport.send(request);
  } catch (const std::exception&) {
    throw OpenRouterOAuthError(OAUTH_EXCHANGE_FAILED);
  }
  if (!response.ok()) throw OpenRouterOAuthError(OAUTH_EXCHANGE_FAILED);
  auto parsed = parse_json(response.body);
  const Json* key = parsed && parsed->is_object() ? find_member(parsed->get_object(), "key") : nullptr;
  if (!key || !key->is_string()) throw OpenRouterOAuthError(OAUTH_INVALID_RESPONSE);
  std::string trimmed = trim(key->get_string());
  const std::size_t length = code_points(trimmed);
  if (length < 8 || length > 4096) throw OpenRouterOAuthError(OAUTH_INVALID_KEY);
  return trimmed;
}

}  // namespace marrowkit::intelligence
