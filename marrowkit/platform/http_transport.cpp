/*
 * Sends HTTP requests through pooled libcurl handles and follows redirects itself, so that each
 * hop passes the same checks. A send borrows a handle, asks the process-wide guard about the host,
 * runs the exchange with callbacks that fill the answer and vet each new socket, then either
 * returns the answer or rewrites the request for the next hop. The guard, its armed flag and its
 * generation number are shared by all transports; a handle tagged with an earlier generation is
 * closed instead of reused. The URL and form encoding helpers at the end stand apart from this.
 */
#include "marrowkit/platform/http_transport.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace {

// Ten redirects may be followed, so one send makes at most eleven requests: hops 0 to 10, where a
// redirect on hop 10 throws.
constexpr int MAX_REDIRECTS = 10;
// 64 MiB, or 67,108,864 bytes, for one hop's body; a body of exactly this size is still accepted.
constexpr std::size_t MAX_BODY_BYTES = 64u * 1024u * 1024u;
// A bound on kept handles, not on concurrent requests: acquire makes a new handle whenever the
// pool is empty, and release closes those beyond the eighth.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

// Header names compare without case. The casts to unsigned char matter because std::tolower is
// undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same buffer, so the caller must copy it before the buffer goes away.
// Line ends are cut at the back only, since libcurl hands over each header line with its CR LF.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Belongs to one hop of send; on_body and on_header fill it through their user pointer while
// curl_easy_perform runs.
struct Exchange {
  HttpResponse response;
  bool too_large = false;
};

// libcurl calls this repeatedly as pieces of the body arrive. The limit is checked before
// appending, so the stored body never exceeds it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->response.body.size() + bytes > MAX_BODY_BYTES) {
    // Returning fewer bytes than were given makes libcurl fail with a general write error; the
    // flag lets send report the real cause.
    exchange->too_large = true;
    return 0;
  }
  exchange->response.body.append(data, bytes);
  return bytes;
}

// Gets one complete header line per call and must return its full length, or libcurl aborts the
// transfer. Lines without a colon, such as the blank line that ends the head, are therefore
// accepted and skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();  // a new answer (after 100 Continue, say)
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  exchange->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                          std::string(trim_blanks(line.substr(colon + 1))));
  return bytes;
}

// Runs in every transport's constructor, before any handle is made. If the start fails, the
// exception leaves the once_flag unset, so the next constructor tries again.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpTransportError("libcurl could not start", false);
  });
}

struct Origin {
  std::string scheme, host, port;
};

// Reduces an address to the parts that decide whether two addresses reach the same server. Returns
// nothing when libcurl cannot parse it, which includes an address without a scheme, as no flag
// asks libcurl to guess one. An IPv6 host keeps its brackets here.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Start as null so that the curl_free calls below are harmless when an earlier lookup fails
    // and the later ones never run.
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string lower_host(host);
      std::transform(lower_host.begin(), lower_host.end(), lower_host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      origin = Origin{scheme, lower_host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

// Shared between one send call and the libcurl callbacks it installs; it lives on send's stack for
// all hops. The hook pointer refers to the transport's options.
struct SocketGate {
  const std::function<bool(const std::string&)>* hook;
  std::optional<std::string> refusal = std::nullopt;  // the process-wide guard's
  int sendings = 0;                                   // of this hop's request
};

// The process-wide guard; `armed` lets the unguarded path skip the lock.
std::atomic<bool> g_guard_armed{false};
// Guards g_guard itself. It is held just long enough to copy or swap the pointer, not while the
// guard runs.
std::mutex g_guard_mutex;
std::shared_ptr<const OutboundConnectionGuard> g_guard;
// Counts the guards put in place: a connection made under an earlier one is
// never used again.
std::atomic<std::uint64_t> g_guard_generation{0};

// Every live CurlHttpTransport, so that a new guard can drop what they keep.
std::mutex& live_transports_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<CurlHttpTransport*>& live_transports() {
  static std::vector<CurlHttpTransport*> transports;
  return transports;
}

// Holds the registry lock for the whole walk, so a transport being destroyed waits in its
// destructor until its close() here is done. The lock order is the registry's mutex first, then a
// transport's own.
void drop_kept_connections() {
  std::lock_guard lock(live_transports_mutex());
  for (CurlHttpTransport* transport : live_transports()) transport->close();
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One "host:port" part of a connect_to entry (a bracketed IPv6 host kept
// whole); the rest of the entry after its colon.
std::string_view entry_part(std::string_view& rest) {
  std::size_t end = 0;
  if (!rest.empty() && rest.front() == '[') {
    end = rest.find(']');
    end = end == std::string_view::npos ? rest.size() : end + 1;
  }
  end = rest.find(':', end);
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

// The host and port a request for `host`:`port` connects to, after the
// first connect_to entry ("host:port:connect-host:connect-port", an empty
// part matching or keeping anything) that names it.
std::pair<std::string, int> connect_target(std::string host, int port, const std::vector<std::string>& connect_to) {
  for (std::string_view rest : connect_to) {
    const std::string_view from_host = entry_part(rest);
    const std::string_view from_port = entry_part(rest);
    const std::string_view to_host = entry_part(rest);
    const std::string_view to_port = rest;
    std::string wanted(without_brackets(from_host));
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!wanted.empty() && wanted != host) continue;
    if (!from_port.empty() && from_port != std::to_string(port)) continue;
    if (!to_host.empty()) host = std::string(without_brackets(to_host));
    if (!to_port.empty()) {
      int parsed = 0;
      const auto result = std::from_chars(to_port.data(), to_port.data() + to_port.size(), parsed);
      if (result.ec == std::errc()) port = parsed;
    }
    // Stops at the first match, so the order of the entries matters and redirections do not chain.
    break;
  }
  return {host, port};
}

// libcurl calls this before each sending of the request on a connection;
// a second call within one hop is its own re-send after a kept connection
// closed, which is refused.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* gate = static_cast<SocketGate*>(user);
  return ++gate->sendings > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Turns a socket address into the form shown to the guard, with the port converted from network
// byte order. Families other than IPv4 and IPv6 give nothing, and the guard is then not asked.
std::optional<OutboundAddress> outbound_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  OutboundAddress out;
  out.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out.host = text;
    out.port = ntohs(in->sin_port);
    out.text = out.host + ":" + std::to_string(out.port);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    out.host = text;
    out.port = ntohs(in6->sin6_port);
    // The brackets separate the port from the colons of the address itself; `host` stays without
    // them.
    out.text = "[" + out.host + "]:" + std::to_string(out.port);
    return out;
  }
  return std::nullopt;
}

// The text handed to a transport's on_socket hook. Unlike the guard, the hook is also called for
// other address families, with "?" as the address.
std::string socket_address_text(const curl_sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return "?";
}

// libcurl calls this for each address it tries, after the name lookup. The process-wide guard is
// asked before the transport's own hook, and its sentence is kept in the gate because libcurl
// would report no more than a failed connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  if (auto refusal = outbound_connection_refusal(&address->addr)) {
    gate->refusal = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  if (gate->hook && *gate->hook && !(*gate->hook)(socket_address_text(address))) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Removes every repeat of each name, compared without case.
void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return same_name(header.first, name); });
  });
}

}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) values.push_back(value);
  return values;
}

// Returns the first match when a header is repeated; header_values gives them all. A header
// present with no value gives an empty string, an absent one gives nothing.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

HttpResponse HttpTransport::get(std::string url, HttpHeaders headers, std::chrono::milliseconds timeout,
                                bool follow_redirects) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  request.follow_redirects = follow_redirects;
  return send(request);
}

CurlHttpTransport::CurlHttpTransport(CurlHttpTransportOptions options) : options_(std::move(options)) {
  init_curl_once();
  std::lock_guard lock(live_transports_mutex());
  live_transports().push_back(this);
}

// Leaving the registry comes first: once it is done, a guard change can no longer reach this
// object, and the pool can be emptied.
CurlHttpTransport::~CurlHttpTransport() {
  {
    std::lock_guard lock(live_transports_mutex());
    std::erase(live_transports(), this);
  }
  close();
}

// Takes the handles out under the lock and closes them after it, so that closing connections does
// not hold up other threads. Handles in use by a running send are not in the pool and are
// unaffected.
void CurlHttpTransport::close() {
  std::vector<Pooled> handles;
  {
    std::lock_guard guard(mutex_);
    handles.swap(idle_);
  }
  for (const Pooled& pooled : handles) curl_easy_cleanup(static_cast<CURL*>(pooled.handle));
}

// Hands out the most recently returned handle, whose connections are the likeliest to be still
// open. Handles of another generation are closed on the way, until one fits or the pool is empty.
CurlHttpTransport::Pooled CurlHttpTransport::acquire() {
  const std::uint64_t generation = g_guard_generation.load(std::memory_order_acquire);
  while (true) {
    Pooled pooled;
    {
      std::lock_guard guard(mutex_);
      if (idle_.empty()) break;
      pooled = idle_.back();
      idle_.pop_back();
    }
    if (pooled.generation == generation) return pooled;
    curl_easy_cleanup(static_cast<CURL*>(pooled.handle));  // its connections predate the guard
  }
  CURL* handle = curl_easy_init();
  if (!handle) throw HttpTransportError("libcurl could not make a request", false);
  // Tagged with the generation read at the start: if the guard changed meanwhile, the tag is
  // already out of date and release will close the handle.
  return {handle, generation};
}

// The generation may change between this test and the push. A stale handle can then enter the pool
// after it was emptied, but acquire compares the tag again before handing it out.
void CurlHttpTransport::release(Pooled pooled) {
  if (pooled.generation == g_guard_generation.load(std::memory_order_acquire)) {
    std::lock_guard guard(mutex_);
    if (idle_.size() < MAX_IDLE_HANDLES) {
      idle_.push_back(pooled);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(pooled.handle));
}

HttpResponse CurlHttpTransport::send(const HttpRequest& original) {
  using std::chrono::steady_clock;
  // One deadline covers all hops. With a time-out of 15000 ms and a first hop that took 4000 ms,
  // the second gets about 11000 ms.
  const auto deadline = steady_clock::now() + original.timeout;
  if (original.https_only && !original.url.starts_with("https://"))
    throw HttpTransportError("only https addresses are allowed for this request", false, true);
  // A working copy, because following a redirect rewrites the address, method, headers and body.
  HttpRequest request = original;
  SocketGate gate{&options_.on_socket};
  curl_slist* connect_to = nullptr;
  for (const auto& entry : options_.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());
  // libcurl does not copy this list, so it must outlive every hop. The struct frees it on each way
  // out, thrown errors included, and being declared before release_at_end it is destroyed after
  // the handle has been returned.
  struct FreeList {
    curl_slist* list;
    ~FreeList() { curl_slist_free_all(list); }
  } free_connect_to{connect_to};
  const Pooled pooled = acquire();
  CURL* curl = static_cast<CURL*>(pooled.handle);
  struct Release {
    CurlHttpTransport* self;
    Pooled pooled;
    ~Release() { self->release(pooled); }
  } release_at_end{this, pooled};

  for (int hop = 0;; ++hop) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Needed before the values reach libcurl, where a time-out of 0 means no limit. Less than one
    // millisecond left also rounds down to 0 and counts as timed out.
    if (remaining.count() <= 0) throw HttpTransportError("the request timed out", true);
    if (g_guard_armed.load(std::memory_order_acquire)) {
      // The guard judges the host before anything is looked up.
      auto origin = origin_of(request.url);
      if (!origin) throw HttpTransportError("the address cannot be read", false);
      int port = 0;
      (void)std::from_chars(origin->port.data(), origin->port.data() + origin->port.size(), port);
      auto [host, connect_port] =
          connect_target(std::string(without_brackets(origin->host)), port, options_.connect_to);
      if (auto refusal = outbound_host_refusal(host, connect_port)) throw HttpTransportError(*refusal, false, true);
    }
    // The count is per hop: a redirect target is a new request, and without the reset
    // on_prerequest would abort it as a second sending.
    gate.sendings = 0;

    // Clears the options of the last hop or the last borrower, including pointers to objects that
    // no longer exist, but keeps the open connections and so their reuse.
    curl_easy_reset(curl);
    Exchange exchange;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // libcurl's syntax: "Name;" sends the header with an empty value, whereas "Name:" would
      // remove it.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // Removes the Expect header that libcurl may add to larger uploads, which would make it wait
    // for a 100 Continue before sending the body.
    header_list = curl_slist_append(header_list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &gate);
    if (request.send_once) {
      curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prerequest);
      curl_easy_setopt(curl, CURLOPT_PREREQDATA, &gate);
    }
    // Redirects are followed by the loop here instead, so that the guard, the https rule and the
    // dropping of credentials apply to each new address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      // For methods such as PUT or DELETE this replaces only the word in the request line; whether
      // a body is sent is decided below. A POST sends one even when empty, with length 0.
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "POST" || !request.body.empty()) {
        // libcurl keeps this pointer without copying, so request.body must stay unchanged until
        // curl_easy_perform returns. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(header_list);
    if (code != CURLE_OK) {
      // The causes noted by the callbacks are tested before libcurl's own code, which would
      // describe them only as a failed connection, a write error or an abort.
      if (gate.refusal) throw HttpTransportError(*gate.refusal, false, true);
      if (exchange.too_large) throw HttpTransportError("the answer is too large", false);
      if (gate.sendings > 1) {
        throw HttpTransportError("the connection closed before an answer came; the request was not sent again", false);
      }
      std::string reason = curl_easy_strerror(code);
      if (error_text[0] != '\0') reason += std::string(": ") + error_text;
      throw HttpTransportError(reason, code == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<int>(status);
    exchange.response.url = request.url;
    char* location = nullptr;
    // libcurl gives the absolute address even when the Location header was relative. The string
    // belongs to the handle, which is why it is copied into `next` before the following hop resets
    // the handle.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!request.follow_redirects || !is_redirect(exchange.response.status) || !location) {
      // A member of a local object is not moved implicitly; without std::move the whole body would
      // be copied.
      return std::move(exchange.response);
    }
    if (hop >= MAX_REDIRECTS) throw HttpTransportError("too many redirects", false);
    const std::string next(location);
    auto from = origin_of(request.url);
    auto to = origin_of(next);
    if (!to || (to->scheme != "http" && to->scheme != "https"))
      throw HttpTransportError("a redirect to an address that is not http or https", false);
    if (request.https_only && to->scheme != "https")
      throw HttpTransportError("a redirect away from https", false, true);
    if (!from || from->host != to->host || from->port != to->port) {
      // Credentials of one host never travel to another.
      drop_headers(request.headers, {"Cookie", "Authorization"});
    }
    const int status_code = exchange.response.status;
    // After a 303 the next request is a GET whatever the method was, after 301 or 302 only if it
    // was a POST. Thus a PUT answered 301, or a POST answered 307, is repeated with its method and
    // body.
    if (status_code == 303 || ((status_code == 301 || status_code == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      drop_headers(request.headers, {"Content-Type", "Content-Length"});
    }
    request.url = next;
  }
}

OutboundConnectionGuard set_outbound_connection_guard(OutboundConnectionGuard guard) {
  OutboundConnectionGuard former;
  {
    // The pointer, the armed flag and the generation change together under the lock, so two
    // concurrent calls cannot leave the flag at odds with the guard in place.
    std::lock_guard lock(g_guard_mutex);
    former = g_guard ? *g_guard : OutboundConnectionGuard();
    if (guard) g_guard = std::make_shared<const OutboundConnectionGuard>(std::move(guard));
    else g_guard.reset();
    g_guard_armed.store(g_guard != nullptr, std::memory_order_release);
    g_guard_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  // Runs after the new generation is published: a handle returned from now on fails the comparison
  // in release, and those already in the pool are closed here.
  drop_kept_connections();
  return former;
}

namespace {
// Copies the shared pointer under the lock and calls the guard outside it. Connections on several
// threads can thus be judged at once, and a guard replaced in the middle of a call stays alive
// until that call ends.
std::optional<std::string> ask_guard(const OutboundAddress& target) {
  std::shared_ptr<const OutboundConnectionGuard> guard;
  {
    std::lock_guard lock(g_guard_mutex);
    guard = g_guard;
  }
  // The guard may have been taken away after the caller saw the armed flag set.
  if (!guard) return std::nullopt;
  return (*guard)(target);
}
}  // namespace

// Returns nothing without asking the guard when none is armed, when the address is null, or when
// its family is neither IPv4 nor IPv6.
std::optional<std::string> outbound_connection_refusal(const void* address) {
  if (!g_guard_armed.load(std::memory_order_acquire) || !address) return std::nullopt;
  auto target = outbound_address(static_cast<const sockaddr*>(address));
  if (!target) return std::nullopt;
  return ask_guard(*target);
}

// Leaves the family at 0 to mark a host not yet looked up. "[2001:DB8::1]" with port 443 becomes
// host "2001:db8::1" and text "[2001:db8::1]:443".
std::optional<std::string> outbound_host_refusal(std::string_view host, int port) {
  if (!g_guard_armed.load(std::memory_order_acquire)) return std::nullopt;
  OutboundAddress target;
  target.host = std::string(without_brackets(host));
  std::transform(target.host.begin(), target.host.end(), target.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  target.port = port;
  // A host name cannot contain a colon, so one marks an IPv6 literal.
  const bool literal_v6 = target.host.find(':') != std::string::npos;
  target.text = (literal_v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(port);
  return ask_guard(target);
}

void guard_outbound_connection(const void* address) {
  if (auto refusal = outbound_connection_refusal(address)) throw std::runtime_error(*refusal);
}

// If the guard refuses, the exception leaves `fd` open; closing it remains the caller's task.
int guarded_connect(int fd, const sockaddr* address, socklen_t length) {
  guard_outbound_connection(address);
  return ::connect(fd, address, length);
}

CurlHttpTransport& shared_http_transport() {
  // Made on first use. Its constructor creates the registry's statics before it finishes itself,
  // so at exit they are destroyed after it and its destructor can still use them.
  static CurlHttpTransport transport;
  return transport;
}

namespace {
// Returns -1 for anything that is not a hex digit, which percent_decode uses as its test.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Works in one pass and does not look at its own output again: "%2541" becomes "%41", and "%2B"
// gives a "+" even with plus_as_space. "%2F" is 2 * 16 + 15 = 47, a slash.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "100%" and "%4" at the end are kept as they are.
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works byte by byte: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". The comparisons are spelled out
// so that the result does not depend on the locale.
std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the unsigned type, bytes from 0x80 up could be negative and index outside HEX.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || c == '-' || c == '.' || c == '_' || c == '~' || safe.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    // Blanks pass through as safe and are then turned into "+". A "+" in the text is already "%2B"
    // by then, so the two stay distinct: "a b+c" gives "a+b%2Bc".
    std::string out = percent_encode(text, " ");
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Even an empty key and value add "=", so `out` is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += encode(key) + "=" + encode(value);
  }
  return out;
}

}  // namespace marrowkit::platform
