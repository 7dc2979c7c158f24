#pragma once
// The phone link's cryptography, through OpenSSL 3's EVP interfaces only:
// X25519 with 32-byte raw keys, HKDF-SHA256 (extract-and-expand and
// expand-only), HMAC-SHA256, AES-256-GCM (12-byte nonce, 16-byte tag
// appended to the ciphertext), RAND_bytes and CRYPTO_memcmp; base64url
// without padding for every binary value that travels.
//
// Byte strings are std::string. Pure functions, no state: the desktop
// (link.h) and the test phone client (tests/support/phone_client.h) call the same ones, and the tests
// hold them against vectors made by the openssl command line. An OpenSSL
// failure that no input explains (no memory, no random source) throws
// std::runtime_error; refusable input answers nothing instead.
//
// Usage
//   KeyPair phone = generate_key_pair();
//   auto link = phone_link_key(phone.private_key, desktop_public, code);
//   std::string mac = subkey(*link, MAC_PURPOSE);

#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::phone {

// --- Building blocks -------------------------------------------------------------
std::string random_bytes(std::size_t count);
std::string base64url_encode(std::string_view bytes);
// Nothing for text outside the base64url alphabet or of an impossible length
// (padding is put back before decoding; "=" itself is refused).
std::optional<std::string> base64url_decode(std::string_view text);
// Equal lengths and equal bytes, compared in constant time.
bool bytes_equal(std::string_view a, std::string_view b);

struct KeyPair {
  std::string private_key;  // 32 raw bytes
  std::string public_key;   // 32 raw bytes
};
KeyPair generate_key_pair();
// The raw public key of a raw private key.
std::string public_key_of(std::string_view private_key);
// The X25519 shared secret; nothing when a key is not 32 bytes, the peer key
// is refused or the result is all zero.
std::optional<std::string> x25519(std::string_view private_key, std::string_view peer_public);

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length);
std::string hkdf_expand_sha256(std::string_view prk, std::string_view info, std::size_t length);
std::string hmac_sha256(std::string_view key, std::string_view message);

// AES-256-GCM. `seal` draws a fresh 12-byte nonce.
struct SealedBytes {
  std::string nonce;   // 12 bytes
  std::string sealed;  // ciphertext followed by the 16-byte tag
};
SealedBytes seal_bytes(std::string_view key, std::string_view plain, std::string_view aad);
std::string seal_with_nonce(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad);
// Nothing when the key or nonce has the wrong size or the tag does not verify.
std::optional<std::string> open_bytes(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad);

// --- The protocol's derivations ------------------------------------------------------
// Link key = HKDF(shared secret, salt = code, info = PROTOCOL ‖ desktop public ‖ phone public).
std::string link_key_from_shared(std::string_view shared, std::string_view code, std::string_view desktop_public,
                                 std::string_view phone_public);
// The desktop's side and the phone's side of the same key; nothing when the
// key exchange fails.
std::optional<std::string> derive_link_key(std::string_view desktop_private, std::string_view phone_public,
                                           std::string_view code);
std::optional<std::string> phone_link_key(std::string_view phone_private, std::string_view desktop_public,
                                          std::string_view code);
// HKDF-Expand(link key, PROTOCOL ‖ " " ‖ purpose, 32).
std::string subkey(std::string_view link_key, std::string_view purpose);
// HMAC(code, PAIR_PROOF_LABEL ‖ LF ‖ pairing id ‖ LF ‖ phone public).
std::string pair_proof(std::string_view code, std::string_view pairing_id, std::string_view phone_public);
// HMAC(MAC subkey, CONFIRMATION_LABEL ‖ LF ‖ device id).
std::string confirmation(std::string_view link_key, std::string_view device_id);
// HMAC(MAC subkey, method ‖ LF ‖ path ‖ LF ‖ device ‖ LF ‖ stamp ‖ LF ‖ nonce).
std::string request_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view nonce);
std::string capture_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view nonce);
std::string photo_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                            std::string_view nonce, std::string_view capture_id);

}  // namespace marrowkit::phone
