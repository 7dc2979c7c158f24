/*
 * Pairs phones with this machine and protects what they exchange afterwards with one link key per
 * phone. start_pairing keeps a short-lived offer in memory and puts its code and public key in a
 * QR text; complete_pairing consumes that offer, derives the link key, stores it in the credential
 * store and lists the phone in a JSON register. Later requests go through a verify function, which
 * checks time, nonce and signature and returns the link key that the open and seal functions need.
 * Offers, used nonces and cached keys share one process-wide, mutex-guarded store, while the
 * register file has its own file lock.
 */
#include "marrowkit/phone/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "marrowkit/core/text.h"
#include "marrowkit/phone/link_crypto.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/phone/qr_code.h"
#include "marrowkit/phone/state_file.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

// One offer waiting for a phone. Code and private key are raw bytes, and expires is in seconds on
// the scale of now_seconds.
struct Pending {
  std::string code;
  std::string private_key;
  double expires = 0;
};

// The mutex guards all three maps and is not recursive, so no function may call another that locks
// it while holding it. std::less<> lets find and count take a string_view directly; operator[] and
// erase still get a std::string built for them.
struct Memory {
  std::mutex mutex;
  std::map<std::string, Pending, std::less<>> pending;
  // Device id, then nonce text, then the time in seconds after which the nonce may be dropped.
  std::map<std::string, std::map<std::string, double, std::less<>>, std::less<>> nonces;
  // Device id to decoded link key. It is only a cache: link_key_for checks the register before
  // reading it.
  std::map<std::string, std::string, std::less<>> keys;
};

// A function-local static is built once, on first use, even with several threads. The instance is
// shared by the whole process, whichever env a caller passes.
Memory& memory() {
  static Memory instance;
  return instance;
}

double now_seconds(const platform::Env& env) {
  return static_cast<double>(env.clock->now().time_since_epoch().count()) / 1e6;
}

// Inverse of now_seconds. Near present-day values a double in seconds has steps of about a quarter
// of a microsecond, so rounding recovers the intended microsecond where truncation could land one
// too low.
platform::SysTime time_of(double seconds) {
  return platform::SysTime(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

// The default document handed to the state file loader; with no rows, devices_of turns it into an
// empty list.
JsonObject empty_register() { return JsonObject{{"version", STATE_VERSION}, {"devices", JsonArray{}}}; }

// Reads leniently: a row that is no object or lacks a valid id is skipped, and a missing name or
// pairing time gets a default. Pairing and unpairing write back what this returns, so skipped rows
// and unknown fields disappear from the file at the next write.
std::vector<PairedDevice> devices_of(const JsonObject& document) {
  std::vector<PairedDevice> result;
  const Json* devices = document.if_contains("devices");
  if (devices == nullptr || !devices->is_array()) return result;
  for (const Json& row : devices->get_array()) {
    if (!row.is_object()) continue;
    const JsonObject& object = row.get_object();
    const std::optional<std::string_view> id = find_string(object, "id");
    if (!id || !is_device_id(*id)) continue;
    PairedDevice device;
    device.id = std::string(*id);
    device.name = std::string(find_string(object, "name").value_or(DEFAULT_PHONE_NAME));
    device.paired_at = std::string(find_string(object, "paired_at").value_or(""));
    result.push_back(std::move(device));
  }
  return result;
}

JsonObject register_document(const std::vector<PairedDevice>& devices) {
  JsonArray rows;
  for (const PairedDevice& device : devices) rows.push_back(device.to_json());
  return JsonObject{{"version", STATE_VERSION}, {"devices", std::move(rows)}};
}

// Reads the register again on each call, so a phone that has been removed from it stops being
// accepted without any cache having to be told.
bool is_listed(std::string_view device_id, const platform::Env& env) {
  for (const PairedDevice& device : list_devices(env))
    if (device.id == device_id) return true;
  return false;
}

// Gives the same message for every cause, so the caller cannot tell a bad signature from an
// unknown phone or a repeated nonce. Being noreturn, it lets callers dereference an optional right
// after the check.
[[noreturn]] void refuse_request() { throw MobileLinkError(REQUEST_REFUSED_MESSAGE); }

// Finds the local IPv4 address by connecting a datagram socket: this sends no packet, but makes
// the system choose a route and with it a source address, which getsockname then reads. Yields
// nothing if there is no socket, no route or only the zero address.
std::optional<std::string> udp_probe() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  std::optional<std::string> result;
  bool connected = false;
  // The guard may throw instead of returning an error. Catching it here lets control reach the
  // close below, so the descriptor does not leak.
  try {
    connected = platform::guarded_connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
  } catch (const std::runtime_error&) {
    connected = false;  // refused by the connection guard: no address found
  }
  if (connected) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr && local.sin_addr.s_addr != 0)
      result = std::string(text);
  }
  ::close(fd);
  return result;
}

// The shared verification of a signed request; `message` is what the phone signed.
std::string verify_signed(app::CredentialStore& credentials, std::string_view device_id, std::string_view stamp,
                          std::string_view nonce, std::string_view signature,
                          const std::function<std::string(std::string_view mac_key)>& sign,
                          const platform::Env& env) {
  // The form checks come first because the stamp is converted with stoll below, which throws its
  // own exception types on text that is not a number.
  if (!is_device_id(device_id) || !is_time_stamp(stamp)) refuse_request();
  const double now = now_seconds(env);
  // The absolute difference applies the window in both directions, so a phone clock that runs
  // ahead is tolerated as much as one that lags.
  const double distance = std::fabs(static_cast<double>(std::stoll(std::string(stamp))) - now);
  if (distance > static_cast<double>(REQUEST_WINDOW_SECONDS)) refuse_request();
  const std::optional<std::string> claimed = base64url_decode(signature);
  const std::optional<std::string> nonce_bytes = base64url_decode(nonce);
  // 32 bytes is the length of an HMAC-SHA256 value, which is what the sign callbacks produce.
  if (!claimed || claimed->size() != 32 || !nonce_bytes || nonce_bytes->size() != REQUEST_NONCE_BYTES)
    refuse_request();
  Memory& m = memory();
  {
    // An early refusal for nonces already used, before the register and key are read. The lock
    // must be released before link_key_for, which takes the same mutex.
    std::lock_guard lock(m.mutex);
    auto seen = m.nonces.find(device_id);
    if (seen != m.nonces.end() && seen->second.count(nonce) != 0) refuse_request();
  }
  const std::string link_key = link_key_for(credentials, device_id, env);
  // Nothing is recorded until the signature matches, so a request without the key can neither use
  // up a phone's nonce nor grow the map.
  if (!bytes_equal(sign(subkey(link_key, MAC_PURPOSE)), *claimed)) refuse_request();
  {
    // This second check decides: two copies of one request can both pass the first check while the
    // lock is free, but lookup and insert under one lock let only one of them through.
    std::lock_guard lock(m.mutex);
    auto& seen = m.nonces[std::string(device_id)];
    const double current = now_seconds(env);
    for (auto it = seen.begin(); it != seen.end();) {
      if (it->second <= current) it = seen.erase(it);
      else ++it;
    }
    if (seen.count(nonce) != 0) refuse_request();
    // A stamp one window ahead stays acceptable until one window after it, so the keep time must
    // exceed twice REQUEST_WINDOW_SECONDS; otherwise a nonce could be forgotten while its request
    // still passes the time check.
    seen.emplace(std::string(nonce), current + static_cast<double>(NONCE_KEEP_SECONDS));
  }
  return link_key;
}

// Expects a key already derived for its purpose, not the link key itself. The aad is not sent
// along, so the receiver has to rebuild it from what it knows of the request.
SealedAnswer sealed_answer(std::string_view key, std::string_view device_id, std::string_view plain,
                           const std::string& aad) {
  const SealedBytes sealed = seal_bytes(key, plain, aad);
  return SealedAnswer{std::string(device_id), base64url_encode(sealed.nonce), base64url_encode(sealed.sealed)};
}

// Opens a SealedBody; nothing for any fault of form, size or tag.
std::optional<JsonObject> open_body(std::string_view link_key, std::string_view body, const std::string& aad,
                                    std::size_t max_plain, std::string_view schema, std::string_view payload_key) {
  const std::optional<Json> parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonObject& object = parsed->get_object();
  // Exactly v, nonce and sealed: with the size fixed at three and each of them required below, an
  // extra field is refused.
  if (object.size() != 3) return std::nullopt;
  const Json* v = object.if_contains("v");
  // The JSON reader may hold a whole number as signed or unsigned, so both are accepted; 1.0 or
  // the text "1" is not.
  if (v == nullptr || !((v->is_int64() && v->get_int64() == 1) || (v->is_uint64() && v->get_uint64() == 1)))
    return std::nullopt;
  const std::optional<std::string_view> nonce_text = find_string(object, "nonce");
  const std::optional<std::string_view> sealed_text = find_string(object, "sealed");
  if (!nonce_text || !sealed_text) return std::nullopt;
  const std::optional<std::string> nonce = base64url_decode(*nonce_text);
  const std::optional<std::string> sealed = base64url_decode(*sealed_text);
  if (!nonce || nonce->size() != GCM_NONCE_BYTES || !sealed) return std::nullopt;
  // Incoming bodies use the subkey for CAPTURE_PURPOSE, while answers are sealed under
  // ENCRYPTION_PURPOSE, so a sealed answer cannot be passed back as a body.
  const std::optional<std::string> plain = open_bytes(subkey(link_key, CAPTURE_PURPOSE), *nonce, *sealed, aad);
  if (!plain || plain->size() > max_plain) return std::nullopt;
  std::optional<Json> payload = parse_json(*plain);
  if (!payload || !payload->is_object()) return std::nullopt;
  JsonObject& fields = payload->get_object();
  // A missing schema compares unequal to the expected one and is refused too. The payload field is
  // only known to exist here; its type is left to the caller.
  if (fields.size() != 2 || find_string(fields, "schema") != schema || fields.if_contains(payload_key) == nullptr)
    return std::nullopt;
  return std::move(fields);
}

// Code points of UTF-8 text (the input is valid UTF-8: it came through the JSON reader).
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, and its low bits start the code. For
    // C3 A9, extra is 1, C3 & 1F is 3, and 3 shifted by six plus 29 hex gives E9, the letter é.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t code = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(code);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;      // controls
  if (c == 0xAD || c == 0x061C || c == 0x180E) return false;   // format characters
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The last test covers planes 15 and 16, and anything above them.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of every
  // plane, such as 1FFFE and 1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;  // noncharacters
  return !is_space(c) || c == ' ';
}

}  // namespace

// The QR text, and so its modules, carries the pairing code; whoever sees this JSON while the
// offer is open can use it to pair.
Json PairingOffer::to_json() const {
  JsonArray modules;
  for (const std::string& row : qr_modules) modules.emplace_back(row);
  return JsonObject{{"pairing_id", pairing_id}, {"qr", qr}, {"qr_modules", std::move(modules)},
                    {"expires_at", expires_at}};
}

// Also the row format of the register file, so these keys must stay in step with the ones
// devices_of reads.
Json PairedDevice::to_json() const { return JsonObject{{"id", id}, {"name", name}, {"paired_at", paired_at}}; }
Json PairingResult::to_json() const { return JsonObject{{"device_id", device_id}, {"confirmation", confirmation}}; }
Json SealedAnswer::to_json() const { return JsonObject{{"device_id", device_id}, {"nonce", nonce}, {"sealed", sealed}}; }

std::filesystem::path devices_path(const platform::Env& env) { return storage::product_dir(env) / "mobile_devices.json"; }

// Values are inserted without escaping, so none may contain an ampersand. The base64url alphabet
// has none, and the host is expected to be a plain address.
std::string pairing_text(std::string_view host, std::string_view pairing_id, std::string_view code_b64,
                         std::string_view public_key_b64) {
  std::string text(PAIRING_SCHEME);
  text += "v=1&host=" + std::string(host) + "&port=" + std::to_string(LINK_PORT) + "&id=" + std::string(pairing_id) +
          "&code=" + std::string(code_b64) + "&key=" + std::string(public_key_b64);
  return text;
}

// Stores the private half of the offer in memory and returns the public half. The address lookup
// and QR encoding run after the lock is released, so they do not hold up other requests.
PairingOffer start_pairing(const AddressProbe& probe, const platform::Env& env) {
  const KeyPair pair = generate_key_pair();
  Pending pending{random_bytes(CODE_BYTES), pair.private_key, 0};
  // 12 random bytes become 16 base64url characters.
  const std::string pairing_id = base64url_encode(random_bytes(12));
  const double now = now_seconds(env);
  pending.expires = now + static_cast<double>(PAIRING_TTL_SECONDS);
  const std::string code_b64 = base64url_encode(pending.code);
  // Copied out because pending is moved into the map before the offer's expiry text is made.
  const double expires = pending.expires;
  Memory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    // Expired offers are swept only here, when a new one is made; complete_pairing therefore
    // checks the expiry itself.
    for (auto it = m.pending.begin(); it != m.pending.end();) {
      if (it->second.expires <= now) it = m.pending.erase(it);
      else ++it;
    }
    m.pending[pairing_id] = std::move(pending);
  }
  PairingOffer offer;
  offer.pairing_id = pairing_id;
  offer.qr = pairing_text(lan_address(probe), pairing_id, code_b64, base64url_encode(pair.public_key));
  offer.qr_modules = rows(encode(offer.qr));
  offer.expires_at = platform::format_audit_timestamp(time_of(expires));
  return offer;
}

// Turns an open offer into a paired phone. The phone proves it knows the code from the QR text by
// a proof over the pairing id and its own public key; both sides' keys and the code then go into
// the link key.
PairingResult complete_pairing(app::CredentialStore& credentials, std::string_view pairing_id,
                               std::string_view public_key, std::string_view proof,
                               std::optional<std::string_view> device_name, const PairingListener& on_paired,
                               const platform::Env& env) {
  std::optional<Pending> pending;
  Memory& m = memory();
  if (is_pairing_id(pairing_id)) {
    std::lock_guard lock(m.mutex);
    auto it = m.pending.find(pairing_id);
    if (it != m.pending.end()) {
      pending = std::move(it->second);
      // The offer leaves the map before anything is checked, so it serves for one attempt: a wrong
      // proof uses it up, and two simultaneous attempts cannot both get it.
      m.pending.erase(it);
    }
  }
  // Always throws, which the dereferences after each call rely on.
  const auto refuse = [] { throw MobileLinkError(PAIRING_REFUSED_MESSAGE); };
  if (!pending || pending->expires <= now_seconds(env)) refuse();
  const std::optional<std::string> phone_public = base64url_decode(public_key);
  const std::optional<std::string> claimed = base64url_decode(proof);
  if (!phone_public || phone_public->size() != KEY_BYTES || !claimed || claimed->size() != 32) refuse();
  if (!bytes_equal(pair_proof(pending->code, pairing_id, *phone_public), *claimed)) refuse();
  const std::optional<std::string> link_key = derive_link_key(pending->private_key, *phone_public, pending->code);
  if (!link_key) refuse();

  std::string device_id = "p";
  static constexpr char hex[] = "0123456789abcdef";
  // The loop variable must be unsigned: with a signed char, byte >> 4 could be negative and index
  // outside hex. Byte A7 gives "a7", so an id is "p" and 16 hex digits.
  for (unsigned char byte : random_bytes(8)) {
    device_id.push_back(hex[byte >> 4]);
    device_id.push_back(hex[byte & 15]);
  }
  const std::string key_text = base64url_encode(*link_key);
  // Registered before it is handed to the store, so the key text is already known as a secret if
  // storing it fails or logs something.
  platform::register_secret(key_text);
  credentials.set_connector_secrets(KEYSTORE_ID, {{device_id, key_text}});
  const std::string name = clean_device_name(device_name);
  try {
    const std::filesystem::path path = devices_path(env);
    // Held from load to write, so a simultaneous pairing or unpairing cannot overwrite this row
    // with an older list.
    storage::FileLock lock(path, env);
    std::vector<PairedDevice> devices = devices_of(load_state_file(path, STATE_VERSION, empty_register(), env));
    devices.push_back(PairedDevice{device_id, name, platform::format_audit_timestamp(env.clock->now())});
    write_state_file(path, register_document(devices), env);
  } catch (...) {
    // Not paired: the new key does not stay behind in the keystore. Should
    // its removal fail too, the key belongs to no listed phone and is never
    // used, since only a listed phone's key is looked up.
    try {
      credentials.remove_connector(KEYSTORE_ID, {device_id});
    } catch (const app::CredentialStoreError&) {
    }
    throw;
  }
  // Called once key and register row are both stored and the file lock is released, so the
  // listener may read or change the register itself.
  if (on_paired) on_paired();
  // The confirmation is computed from the link key, so the phone can check that both sides derived
  // the same one.
  return PairingResult{device_id, base64url_encode(confirmation(*link_key, device_id))};
}

// Returns false, with nothing changed, when no row has this id. Otherwise it removes key, register
// row and memory entries in that order.
bool unpair(app::CredentialStore& credentials, std::string_view device_id, const platform::Env& env) {
  {
    const std::filesystem::path path = devices_path(env);
    storage::FileLock lock(path, env);
    std::vector<PairedDevice> devices = devices_of(load_state_file(path, STATE_VERSION, empty_register(), env));
    std::vector<PairedDevice> kept;
    for (PairedDevice& device : devices)
      if (device.id != device_id) kept.push_back(std::move(device));
    if (kept.size() == devices.size()) return false;
    // The key goes first: if its removal throws, the phone is still listed and unpair can be
    // called again. The other way round, a key could stay behind for a phone no longer listed.
    credentials.remove_connector(KEYSTORE_ID, {std::string(device_id)});
    write_state_file(path, register_document(kept), env);
  }
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  m.nonces.erase(std::string(device_id));
  m.keys.erase(std::string(device_id));
  return true;
}

std::vector<PairedDevice> list_devices(const platform::Env& env) {
  return devices_of(load_state_file_unlocked(devices_path(env), STATE_VERSION, empty_register(), env));
}

// Finds the raw link key of a listed phone, from the cache or else from the credential store, and
// caches what it loads. The register check comes before the cache, so a leftover cached key is not
// returned for an unlisted phone.
std::string link_key_for(app::CredentialStore& credentials, std::string_view device_id, const platform::Env& env) {
  if (!is_device_id(device_id) || !is_listed(device_id, env)) refuse_request();
  Memory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    auto it = m.keys.find(device_id);
    if (it != m.keys.end()) return it->second;
  }
  const std::optional<std::string> stored = credentials.get_connector_secret(KEYSTORE_ID, device_id);
  if (!stored) refuse_request();
  platform::register_secret(*stored);
  const std::optional<std::string> key = base64url_decode(*stored);
  // Has its own message, because here the request is not at fault: the phone is listed, but its
  // stored key does not decode to KEY_BYTES bytes.
  if (!key || key->size() != KEY_BYTES) throw MobileLinkError(STORED_KEY_UNREADABLE_MESSAGE);
  std::lock_guard lock(m.mutex);
  m.keys[std::string(device_id)] = *key;
  return *key;
}

// Empties used nonces and cached keys as well as offers. Paired phones stay paired, since register
// and credential store are untouched and keys are loaded again on demand.
void forget_pending() {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  m.pending.clear();
  m.nonces.clear();
  m.keys.clear();
}

// Includes expired offers that no later start_pairing has swept yet.
std::size_t pending_count() {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  return m.pending.size();
}

// Trims, joins runs of whitespace into one space, cuts to MAX_NAME code points and then drops
// unprintable ones. The cut comes before the drop, so the result can be shorter than the limit.
std::string clean_device_name(std::optional<std::string_view> raw) {
  if (!raw) return std::string(DEFAULT_PHONE_NAME);
  std::vector<char32_t> collapsed;
  bool pending_space = false;
  for (char32_t c : decode_utf8(*raw)) {
    if (is_space(c)) {
      // A space is only noted here and written before the next visible character. So "
      // My\t\tPhone " becomes "My Phone": leading spaces find collapsed empty, and the trailing
      // one is never written.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.push_back(c);
  }
  if (collapsed.size() > MAX_NAME) collapsed.resize(MAX_NAME);
  std::string name;
  for (char32_t c : collapsed)
    if (is_printable(c)) append_utf8(name, c);
  // Reached with an empty name for blank input, or when every character was unprintable.
  if (name.empty()) return std::string(DEFAULT_PHONE_NAME);
  return name;
}

// A given probe replaces the socket lookup entirely, even when it finds nothing; the loopback
// address then fills in so that an offer can still be built.
std::string lan_address(const AddressProbe& probe) {
  const std::optional<std::string> found = probe ? probe() : udp_probe();
  return found.value_or("127.0.0.1");
}

// Method and path are part of the signed message, so a signature made for the snapshot does not
// pass verify_capture_request, or the reverse.
std::string verify_request(app::CredentialStore& credentials, std::string_view device_id, std::string_view stamp,
                           std::string_view nonce, std::string_view signature, const platform::Env& env) {
  return verify_signed(
      credentials, device_id, stamp, nonce, signature,
      [&](std::string_view mac_key) {
        return hmac_sha256(mac_key, request_message("GET", SNAPSHOT_PATH, device_id, stamp, nonce));
      },
      env);
}

std::string verify_capture_request(app::CredentialStore& credentials, std::string_view device_id,
                                   std::string_view stamp, std::string_view nonce, std::string_view signature,
                                   const platform::Env& env) {
  return verify_signed(
      credentials, device_id, stamp, nonce, signature,
      [&](std::string_view mac_key) {
        return hmac_sha256(mac_key, request_message("POST", CAPTURES_PATH, device_id, stamp, nonce));
      },
      env);
}

std::string verify_photo_request(app::CredentialStore& credentials, std::string_view device_id,
                                 std::string_view stamp, std::string_view nonce, std::string_view signature,
                                 std::string_view capture_id, const platform::Env& env) {
  // Checked before the id becomes part of the signed message. Signing it ties the request to one
  // capture, so the signature cannot be reused for another photo.
  if (!is_capture_id(capture_id)) refuse_request();
  return verify_signed(
      credentials, device_id, stamp, nonce, signature,
      [&](std::string_view mac_key) {
        return hmac_sha256(mac_key, photo_request_message(device_id, stamp, nonce, capture_id));
      },
      env);
}

// The aad is built from the request's nonce, so an answer opens only for the request it was made
// for and an older one cannot stand in for it.
SealedAnswer seal(std::string_view link_key, std::string_view device_id, std::string_view request_nonce,
                  std::string_view plain) {
  return sealed_answer(subkey(link_key, ENCRYPTION_PURPOSE), device_id, plain,
                       snapshot_aad(device_id, request_nonce));
}

SealedAnswer seal_snapshot(std::string_view link_key, std::string_view device_id, std::string_view request_nonce,
                           const Json& snapshot) {
  return seal(link_key, device_id, request_nonce, canonical_text(snapshot, true));
}

// There is no request to bind to here, so the sequence number takes the nonce's place in the aad.
// Device id and sequence are also written unencrypted, letting a reader rebuild the aad; changing
// either makes opening fail.
std::string seal_for_folder(std::string_view link_key, std::string_view device_id, std::uint64_t sequence,
                            std::string_view plain) {
  const SealedBytes sealed = seal_bytes(subkey(link_key, ENCRYPTION_PURPOSE), plain, folder_aad(device_id, sequence));
  const JsonObject file{{"v", 1},
                        {"device_id", device_id},
                        {"sequence", sequence},
                        {"nonce", base64url_encode(sealed.nonce)},
                        {"sealed", base64url_encode(sealed.sealed)}};
  return write_json(file, JsonWriteOptions{.sort_keys = false});
}

// Needs the stamp and nonce of the verified request, since both enter the aad. An unopened body, a
// wrong type, an empty list and too many entries all give the same exception; the entries
// themselves are not checked.
JsonArray open_captures(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                        std::string_view request_nonce, std::string_view body) {
  std::optional<JsonObject> payload = open_body(link_key, body, capture_body_aad(device_id, stamp, request_nonce),
                                                MAX_CAPTURE_PLAIN, CAPTURE_SCHEMA, "entries");
  const Json* entries = payload ? payload->if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array() || entries->get_array().empty() ||
      entries->get_array().size() > MAX_CAPTURE_ENTRIES)
    throw CaptureUnreadable(ENTRIES_UNREADABLE_MESSAGE);
  // Returns a copy, because the array belongs to the local payload.
  return entries->get_array();
}

// Uses the same subkey as seal, but its own aad function, which also takes the stamp.
SealedAnswer seal_capture_ack(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view request_nonce, std::string_view plain) {
  return sealed_answer(subkey(link_key, ENCRYPTION_PURPOSE), device_id, plain,
                       capture_ack_aad(device_id, stamp, request_nonce));
}

// Like open_captures, with the capture id in the aad as well, so a photo body cannot be filed
// under another capture. The decoded bytes are returned without being examined as an image.
std::string open_photo(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                       std::string_view request_nonce, std::string_view capture_id, std::string_view body) {
  std::optional<JsonObject> payload =
      open_body(link_key, body, photo_body_aad(device_id, stamp, request_nonce, capture_id), MAX_PHOTO_PLAIN,
                CAPTURE_PHOTO_SCHEMA, "jpeg");
  const std::optional<std::string_view> jpeg = payload ? find_string(*payload, "jpeg") : std::nullopt;
  const std::optional<std::string> bytes = jpeg ? base64url_decode(*jpeg) : std::nullopt;
  if (!bytes) throw CaptureUnreadable(PHOTO_UNREADABLE_MESSAGE);
  return *bytes;
}

// The capture id in the aad tells the phone which photo is being acknowledged: an answer for
// another one does not open.
SealedAnswer seal_photo_ack(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                            std::string_view request_nonce, std::string_view capture_id, std::string_view plain) {
  return sealed_answer(subkey(link_key, ENCRYPTION_PURPOSE), device_id, plain,
                       photo_ack_aad(device_id, stamp, request_nonce, capture_id));
}

}  // namespace marrowkit::phone
