#pragma once
// The phone's side of the link as a library: what a companion app does with
// the pairing text, its own key pair, signed request headers, sealed bodies
// and the sealed answers and folder files it reads. Tests and probes drive
// the desktop through it exactly as a phone would; it shares every label,
// limit and derivation with the desktop (protocol.h, link_crypto.h).
//
// Holds one phone's state in memory (its key pair until paired, then its
// device id and link key); writes no file except what the caller asks;
// takes no lock. One client per thread.
//
// Usage
//   PhoneClient phone("Pat's phone");
//   PairRequest request = *phone.begin_pairing(offer.qr);
//   auto paired = complete_pairing(store, request.pairing_id, request.public_key, request.proof, request.name);
//   phone.finish_pairing(paired.device_id, paired.confirmation);
//   SignedHeaders headers = phone.capture_request(unix_now);
//   std::string body = phone.seal_captures(headers, entries);

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::phone {

// The fields of a pairing text "quillmarrow://pair?v=1&host=…&port=…&id=…&code=…&key=…".
struct PairingInvite {
  std::string host;
  int port = 0;
  std::string pairing_id;
  std::string code;            // 16 raw bytes
  std::string desktop_public;  // 32 raw bytes
};
// Nothing when the text is not a pairing text of version 1 with every field well formed.
std::optional<PairingInvite> parse_pairing_text(std::string_view text);

// The body of POST /api/mobile/pair.
struct PairRequest {
  std::string pairing_id;
  std::string public_key;  // base64url
  std::string proof;       // base64url
  std::string name;
  Json to_json() const;    // {pairing_id, public_key, proof, device_name}
};

// The X-Link-* headers of one request.
struct SignedHeaders {
  std::string device;
  std::string time;
  std::string nonce;
  std::string signature;
  std::optional<std::string> capture_id;
  std::map<std::string, std::string> as_map() const;
};

struct FolderReading {
  std::uint64_t sequence = 0;
  Json snapshot;
};

class PhoneClient {
 public:
  explicit PhoneClient(std::string name = "Phone");

  // Parses the text, makes this phone's key pair and derives the link key it
  // will share; nothing for a text that is not a pairing text.
  std::optional<PairRequest> begin_pairing(std::string_view pairing_text);
  // Keeps the device id when the desktop's confirmation matches the link
  // key; false (nothing kept) otherwise.
  bool finish_pairing(std::string_view device_id, std::string_view confirmation_b64);
  bool paired() const { return !device_id_.empty(); }
  const std::string& device_id() const { return device_id_; }
  const std::string& link_key() const { return link_key_; }

  SignedHeaders snapshot_request(std::int64_t unix_now) const;
  SignedHeaders capture_request(std::int64_t unix_now) const;
  SignedHeaders photo_request(std::int64_t unix_now, std::string_view capture_id) const;

  // The SealedBody text of 1 to 25 entries, or of one JPEG.
  std::string seal_captures(const SignedHeaders& headers, const JsonArray& entries) const;
  std::string seal_photo(const SignedHeaders& headers, std::string_view jpeg) const;

  // The plain content of a SealedAnswer for the request those headers
  // signed; nothing when it does not open.
  std::optional<Json> open_snapshot(const SignedHeaders& headers, const Json& answer) const;
  std::optional<Json> open_capture_ack(const SignedHeaders& headers, const Json& answer) const;
  std::optional<Json> open_photo_ack(const SignedHeaders& headers, const Json& answer) const;
  // One folder file's text, opened; nothing when it is not this phone's or does not open.
  std::optional<FolderReading> open_folder_file(std::string_view text) const;
  // The newest of this phone's files in the subfolder that opens and is
  // newer than `after`.
  std::optional<FolderReading> read_folder(const std::filesystem::path& subfolder, std::uint64_t after = 0) const;

 private:
  std::optional<Json> open_answer(const Json& answer, const std::string& aad) const;

  std::string name_;
  std::string private_key_;
  std::string pending_link_key_;
  std::string device_id_;
  std::string link_key_;
};

}  // namespace marrowkit::phone
