#pragma once
// The desktop's side of the phone link: pairing offers, the register of
// paired phones, verification of signed requests and everything the desktop
// seals for a phone or opens from it. No route handlers: the LAN service and
// the desktop routes call these.
//
// Files: <product>/mobile_devices.json {version: 1, devices: [{id, name,
// paired_at}]}, written under its file lock with the atomic writer; read
// without a lock. A file of another version is backed up and isolated with a
// recovery issue (state_file.h), never read and rewritten. Link keys live
// only in the credential store, connector "mobile_link", field = device id,
// value = the key in base64url; they are registered for log redaction.
//
// Memory: one process-wide, non-reentrant mutex over the pending pairings,
// the seen nonces per phone and the key cache; held only for map look-ups
// and updates, never across keystore calls, file reads or file locks.
// Nothing of it is written anywhere. Time and the register's file come from
// the Env each entry point is handed.
//
// Usage
//   PairingOffer offer = start_pairing();                 // show offer.qr_modules
//   auto paired = complete_pairing(store, id, phone_public_b64, proof_b64, name, on_paired);
//   std::string key = verify_request(store, device, stamp, nonce, signature);
//   SealedAnswer answer = seal_snapshot(key, device, nonce, snapshot);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

// A refused pairing or signed request; its sentence may be shown to the phone.
class MobileLinkError : public InvalidValueError {
 public:
  explicit MobileLinkError(std::string_view message) : InvalidValueError(std::string(message)) {}
  const char* kind() const noexcept override { return "MobileLinkError"; }
};
// A sealed body that does not open or holds no well-formed payload.
class CaptureUnreadable : public InvalidValueError {
 public:
  explicit CaptureUnreadable(std::string_view message) : InvalidValueError(std::string(message)) {}
  const char* kind() const noexcept override { return "CaptureUnreadable"; }
};
// A request body beyond its route's cap (raised by the LAN service's body reader).
class BodyTooLarge : public InvalidValueError {
 public:
  explicit BodyTooLarge(std::string_view message) : InvalidValueError(std::string(message)) {}
  const char* kind() const noexcept override { return "BodyTooLarge"; }
};

struct PairingOffer {
  std::string pairing_id;
  std::string qr;                       // the pairing text
  std::vector<std::string> qr_modules;  // rows of "0"/"1"
  std::string expires_at;               // UTC ISO-8601, "+00:00"
  Json to_json() const;
};

struct PairedDevice {
  std::string id;
  std::string name;
  std::string paired_at;
  Json to_json() const;
};

struct PairingResult {
  std::string device_id;
  std::string confirmation;  // base64url
  Json to_json() const;
};

struct SealedAnswer {
  std::string device_id;
  std::string nonce;   // base64url of the 12-byte GCM nonce
  std::string sealed;  // base64url of ciphertext and tag
  Json to_json() const;
};

std::filesystem::path devices_path(const platform::Env& env);

// --- Pairing and the register -------------------------------------------------------
// Finds the desktop's address on the local network, or nothing (a test
// hands in its own; empty: the UDP probe of lan_address).
using AddressProbe = std::function<std::optional<std::string>()>;
// An offer whose pairing text names lan_address(probe).
PairingOffer start_pairing(const AddressProbe& probe, const platform::Env& env);
// What runs after each successful pairing (the folder writer's
// FolderWriter::pairing_listener, so that a new phone gets its first file at once).
using PairingListener = std::function<void()>;
// `public_key` and `proof` as the phone sent them (base64url). The pending
// pairing is spent by the first attempt whatever its outcome. A credential
// store that cannot keep the key passes its own error through (no phone
// listed). `on_paired` (when given) is called after a successful pairing,
// outside every lock, before the result is answered.
PairingResult complete_pairing(app::CredentialStore& credentials, std::string_view pairing_id,
                               std::string_view public_key, std::string_view proof,
                               std::optional<std::string_view> device_name, const PairingListener& on_paired,
                               const platform::Env& env);
bool unpair(app::CredentialStore& credentials, std::string_view device_id, const platform::Env& env);
std::vector<PairedDevice> list_devices(const platform::Env& env);
// The link key of a listed phone; MobileLinkError otherwise.
std::string link_key_for(app::CredentialStore& credentials, std::string_view device_id, const platform::Env& env);
void forget_pending();
std::size_t pending_count();

// The phone's name as kept: white space runs collapsed, trimmed, cut to 40
// characters, unprintable characters removed; "Phone" when nothing is left.
std::string clean_device_name(std::optional<std::string_view> raw);

// The desktop's IPv4 address on the local network ("127.0.0.1" without a
// route): the source address of a UDP socket connected, through the
// program's connection guard and sending nothing, to 192.0.2.1 port 9. A
// guard's refusal finds no address. With a probe, what the probe finds instead.
std::string lan_address(const AddressProbe& probe = {});
// The pairing text for an offer.
std::string pairing_text(std::string_view host, std::string_view pairing_id, std::string_view code_b64,
                         std::string_view public_key_b64);

// --- Requests from the phone: the link key, or MobileLinkError ------------------------
std::string verify_request(app::CredentialStore& credentials, std::string_view device_id, std::string_view stamp,
                           std::string_view nonce, std::string_view signature, const platform::Env& env);
std::string verify_capture_request(app::CredentialStore& credentials, std::string_view device_id,
                                   std::string_view stamp, std::string_view nonce, std::string_view signature,
                                   const platform::Env& env);
std::string verify_photo_request(app::CredentialStore& credentials, std::string_view device_id,
                                 std::string_view stamp, std::string_view nonce, std::string_view signature,
                                 std::string_view capture_id, const platform::Env& env);

// --- Sealing and opening ------------------------------------------------------------
SealedAnswer seal(std::string_view link_key, std::string_view device_id, std::string_view request_nonce,
                  std::string_view plain);
// The snapshot as JSON with sorted keys, "," and ":" and every non-ASCII
// character escaped.
SealedAnswer seal_snapshot(std::string_view link_key, std::string_view device_id, std::string_view request_nonce,
                           const Json& snapshot);
// The text of one folder file: {"v":1,"device_id":…,"sequence":…,"nonce":…,"sealed":…}.
std::string seal_for_folder(std::string_view link_key, std::string_view device_id, std::uint64_t sequence,
                            std::string_view plain);
JsonArray open_captures(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                        std::string_view request_nonce, std::string_view body);
SealedAnswer seal_capture_ack(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view request_nonce, std::string_view plain);
std::string open_photo(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                       std::string_view request_nonce, std::string_view capture_id, std::string_view body);
SealedAnswer seal_photo_ack(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                            std::string_view request_nonce, std::string_view capture_id, std::string_view plain);

}  // namespace marrowkit::phone
