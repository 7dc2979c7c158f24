/*
 * Plays the phone's side of the link: it pairs with a desktop, signs requests, seals what it
 * uploads and opens what comes back. begin_pairing derives a pending link key from the invite, and
 * finish_pairing adopts it once the desktop's confirmation matches; signing and opening depend on
 * the resulting device_id_ and link_key_. The SignedHeaders of a request have to be kept, because
 * its sealed body and its answer are bound to values from them. Folder files belong to no request
 * and are bound to their sequence number instead.
 */
#include "tests/support/phone_client.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "marrowkit/phone/link_crypto.h"
#include "marrowkit/phone/protocol.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

std::string nonce_text() { return base64url_encode(random_bytes(REQUEST_NONCE_BYTES)); }

}  // namespace

// Splits the query at each & and each pair at its first =, so a value may itself contain =. A
// repeated key keeps its last value, unknown keys are ignored, and a pair without = refuses the
// whole text. Values are taken as written, with no percent-decoding.
std::optional<PairingInvite> parse_pairing_text(std::string_view text) {
  if (text.substr(0, PAIRING_SCHEME.size()) != PAIRING_SCHEME) return std::nullopt;
  std::string_view query = text.substr(PAIRING_SCHEME.size());
  std::map<std::string, std::string, std::less<>> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    fields[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    // Without a further & this pair was the last; going on, npos + 1 would wrap to 0 and read the
    // same query forever.
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  const auto field = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("v") != "1" || field("host").empty() || !is_pairing_id(field("id"))) return std::nullopt;
  PairingInvite invite;
  invite.host = field("host");
  const std::string port = field("port");
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), invite.port);
  // The whole field must be the number: "80x" stops at the x and is refused, and an empty or too
  // large port sets the error.
  if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  invite.pairing_id = field("id");
  const std::optional<std::string> code = base64url_decode(field("code"));
  const std::optional<std::string> key = base64url_decode(field("key"));
  if (!code || code->size() != CODE_BYTES || !key || key->size() != KEY_BYTES) return std::nullopt;
  invite.code = *code;
  invite.desktop_public = *key;
  return invite;
}

Json PairRequest::to_json() const {
  return JsonObject{{"pairing_id", pairing_id}, {"public_key", public_key}, {"proof", proof}, {"device_name", name}};
}

std::map<std::string, std::string> SignedHeaders::as_map() const {
  std::map<std::string, std::string> out{{std::string(DEVICE_HEADER), device},
                                         {std::string(TIME_HEADER), time},
                                         {std::string(NONCE_HEADER), nonce},
                                         {std::string(SIGNATURE_HEADER), signature}};
  if (capture_id) out[std::string(CAPTURE_ID_HEADER)] = *capture_id;
  return out;
}

PhoneClient::PhoneClient(std::string name) : name_(std::move(name)) {}

// Nothing is stored until the key is derived, so a bad invite leaves the client as it was. An
// established link_key_ stays in use until finish_pairing succeeds.
std::optional<PairRequest> PhoneClient::begin_pairing(std::string_view pairing_text) {
  const std::optional<PairingInvite> invite = parse_pairing_text(pairing_text);
  if (!invite) return std::nullopt;
  const KeyPair pair = generate_key_pair();
  const std::optional<std::string> key = phone_link_key(pair.private_key, invite->desktop_public, invite->code);
  if (!key) return std::nullopt;
  private_key_ = pair.private_key;
  pending_link_key_ = *key;
  // The proof is computed over the code, the pairing id and the public key, which ties this key to
  // the invite while the code itself is not sent.
  return PairRequest{invite->pairing_id, base64url_encode(pair.public_key),
                     base64url_encode(pair_proof(invite->code, invite->pairing_id, pair.public_key)), name_};
}

bool PhoneClient::finish_pairing(std::string_view device_id, std::string_view confirmation_b64) {
  const std::optional<std::string> claimed = base64url_decode(confirmation_b64);
  // Without a begin_pairing there is no key to confirm against, hence the empty check first. A
  // failure changes nothing, so a correct confirmation can still follow.
  if (pending_link_key_.empty() || !is_device_id(device_id) || !claimed ||
      !bytes_equal(confirmation(pending_link_key_, device_id), *claimed))
    return false;
  device_id_ = std::string(device_id);
  link_key_ = pending_link_key_;
  pending_link_key_.clear();
  private_key_.clear();
  return true;
}

// The signature starts empty and is filled from the other members, so the text signed is exactly
// the text sent. Each call draws a new nonce.
SignedHeaders PhoneClient::snapshot_request(std::int64_t unix_now) const {
  SignedHeaders h{device_id_, std::to_string(unix_now), nonce_text(), {}, std::nullopt};
  h.signature = base64url_encode(request_signature(link_key_, h.device, h.time, h.nonce));
  return h;
}

SignedHeaders PhoneClient::capture_request(std::int64_t unix_now) const {
  SignedHeaders h{device_id_, std::to_string(unix_now), nonce_text(), {}, std::nullopt};
  h.signature = base64url_encode(capture_signature(link_key_, h.device, h.time, h.nonce));
  return h;
}

// The capture id is signed too, so headers made for one photo do not fit another.
SignedHeaders PhoneClient::photo_request(std::int64_t unix_now, std::string_view capture_id) const {
  SignedHeaders h{device_id_, std::to_string(unix_now), nonce_text(), {}, std::string(capture_id)};
  h.signature = base64url_encode(photo_signature(link_key_, h.device, h.time, h.nonce, capture_id));
  return h;
}

// Takes the headers that go out with this body: their device, time and nonce are the associated
// data of the seal, so a body sent with other headers does not open.
std::string PhoneClient::seal_captures(const SignedHeaders& h, const JsonArray& entries) const {
  const std::string plain = canonical_text(JsonObject{{"schema", CAPTURE_SCHEMA}, {"entries", entries}});
  const SealedBytes sealed =
      seal_bytes(subkey(link_key_, CAPTURE_PURPOSE), plain, capture_body_aad(h.device, h.time, h.nonce));
  return canonical_text(JsonObject{
      {"v", 1}, {"nonce", base64url_encode(sealed.nonce)}, {"sealed", base64url_encode(sealed.sealed)}});
}

std::string PhoneClient::seal_photo(const SignedHeaders& h, std::string_view jpeg) const {
  const std::string plain =
      canonical_text(JsonObject{{"schema", CAPTURE_PHOTO_SCHEMA}, {"jpeg", base64url_encode(jpeg)}});
  const SealedBytes sealed = seal_bytes(subkey(link_key_, CAPTURE_PURPOSE), plain,
                                        photo_body_aad(h.device, h.time, h.nonce, h.capture_id.value_or("")));
  return canonical_text(JsonObject{
      {"v", 1}, {"nonce", base64url_encode(sealed.nonce)}, {"sealed", base64url_encode(sealed.sealed)}});
}

std::optional<Json> PhoneClient::open_answer(const Json& answer, const std::string& aad) const {
  if (!answer.is_object()) return std::nullopt;
  const JsonObject& object = answer.get_object();
  // An answer for another device, or one without a device_id, stops here before any decryption.
  if (find_string(object, "device_id") != std::optional<std::string_view>(device_id_)) return std::nullopt;
  const auto nonce_field = find_string(object, "nonce");
  const auto sealed_field = find_string(object, "sealed");
  const std::optional<std::string> nonce = nonce_field ? base64url_decode(*nonce_field) : std::nullopt;
  const std::optional<std::string> sealed = sealed_field ? base64url_decode(*sealed_field) : std::nullopt;
  if (!nonce || !sealed) return std::nullopt;
  // Answers open with the ENCRYPTION_PURPOSE subkey, while uploads are sealed under the
  // CAPTURE_PURPOSE one; swapping them makes opening fail.
  const std::optional<std::string> plain = open_bytes(subkey(link_key_, ENCRYPTION_PURPOSE), *nonce, *sealed, aad);
  if (!plain) return std::nullopt;
  return parse_json(*plain);
}

std::optional<Json> PhoneClient::open_snapshot(const SignedHeaders& h, const Json& answer) const {
  return open_answer(answer, snapshot_aad(h.device, h.nonce));
}

std::optional<Json> PhoneClient::open_capture_ack(const SignedHeaders& h, const Json& answer) const {
  return open_answer(answer, capture_ack_aad(h.device, h.time, h.nonce));
}

std::optional<Json> PhoneClient::open_photo_ack(const SignedHeaders& h, const Json& answer) const {
  return open_answer(answer, photo_ack_aad(h.device, h.time, h.nonce, h.capture_id.value_or("")));
}

std::optional<FolderReading> PhoneClient::open_folder_file(std::string_view text) const {
  const std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonObject& file = parsed->get_object();
  const Json* v = file.if_contains("v");
  const Json* sequence = file.if_contains("sequence");
  // The version may be any kind of number equal to 1, but the sequence has to be an integer, since
  // it must match the sealed file exactly.
  if (v == nullptr || !v->is_number() || v->to_number<double>() != 1 || sequence == nullptr ||
      !(sequence->is_int64() || sequence->is_uint64()))
    return std::nullopt;
  const std::uint64_t number =
      sequence->is_uint64() ? sequence->get_uint64() : static_cast<std::uint64_t>(sequence->get_int64());
  // The number stands outside the seal but goes into the associated data, so a file whose sequence
  // was altered fails to open.
  std::optional<Json> snapshot = open_answer(*parsed, folder_aad(device_id_, number));
  if (!snapshot) return std::nullopt;
  return FolderReading{number, std::move(*snapshot)};
}

std::optional<FolderReading> PhoneClient::read_folder(const std::filesystem::path& subfolder,
                                                      std::uint64_t after) const {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
  std::error_code error;
  // With the error code, a folder that can't be opened counts as empty instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(subfolder, error)) {
    const auto parsed = parse_snapshot_file_name(entry.path().filename().string());
    if (parsed && parsed->device_id == device_id_ && parsed->sequence > after)
      files.emplace_back(parsed->sequence, entry.path());
  }
  // Newest first, so the first good file wins: with after at 5 and files 5, 6 and 8, it tries 8,
  // falls back to 6 if 8 does not open, and leaves 5 out.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [number, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::optional<FolderReading> reading = open_folder_file(text.str());
    // A file renamed to a higher number still holds its old sequence and is passed over.
    if (reading && reading->sequence == number) return reading;
  }
  return std::nullopt;
}

}  // namespace marrowkit::phone
