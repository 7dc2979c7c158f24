/*
 * Carries a phone link from key exchange to sealed bytes by layering the protocol's derivations on
 * thin OpenSSL wrappers. x25519 gives a shared secret, link_key_from_shared mixes it with the
 * pairing code and both public keys, and subkey splits the resulting link key by purpose. The
 * proof and signature functions build a message and hand it to hmac_sha256, while seal_bytes and
 * open_bytes work under whatever 32-byte key the caller passes. fail throws when an OpenSSL step
 * breaks down; functions that take a peer's bytes answer with an empty optional when those are
 * refused.
 */
#include "marrowkit/phone/link_crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "marrowkit/phone/protocol.h"

namespace marrowkit::phone {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what + " failed"); }

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// OSSL_PARAM constructors want a non-const pointer even for inputs. The derivation only reads
// through it, so the cast never leads to a write into the caller's bytes.
void* mutable_bytes(std::string_view s) { return const_cast<char*>(s.data()); }

// The result is null when OpenSSL refuses the bytes, for instance at a wrong length. Each caller
// must test it: public_key_of throws, x25519 answers nothing.
PkeyPtr private_pkey(std::string_view raw) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(raw), raw.size()), EVP_PKEY_free);
}

std::string raw_public(EVP_PKEY* key) {
  std::string out(KEY_BYTES, '\0');
  // OpenSSL reads length as the room available and writes back the size used, so it must be set
  // before the call and checked after it.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != KEY_BYTES)
    fail("reading a public key");
  return out;
}

// Serves both HKDF modes. The parameter list holds pointers to mode, digest and the views' bytes
// rather than copies, so all of them must stay alive until EVP_KDF_derive returns.
std::string hkdf(int mode, std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fail("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go before the null check
  // and no path leaks it.
  EVP_KDF_free(kdf);
  if (!ctx) fail("HKDF context");
  char digest[] = "SHA256";
  // Room for the longest list: mode, digest, key, salt, info and the end marker. A further
  // parameter needs a larger array.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_bytes(key), key.size());
  // Expand-only has no extract step and so no use for a salt; its key is taken as the pseudorandom
  // key itself.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_bytes(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  // Freed before the result is tested, because fail throws and the raw pointer has no owner to
  // clean it up.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail("HKDF");
  return out;
}

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    fail("RAND_bytes");
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Every group of 3 bytes becomes a 24-bit number cut into four 6-bit indexes into the alphabet.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One left-over byte gives 2 characters and two give 3, with zero bits filling the last one. For
  // FB FF, v is FBFF00, the indexes are 62, 63 and 60, and the text is "-_8".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character beyond whole groups of four carries 6 bits, too few for a byte, so no input
  // encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Bits already emitted stay in the buffer and shift off its top harmlessly, since unsigned
    // arithmetic wraps and the mask below keeps 8 bits. For "-_8" the bit count runs 6, 12 (emit
    // FB, 4 left), 10 (emit FF, 2 left).
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

bool bytes_equal(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

KeyPair generate_key_pair() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) fail("X25519 keygen");
  // Ownership passes to the smart pointer here, so a throw while the raw halves are read still
  // frees the key.
  PkeyPtr key(raw, EVP_PKEY_free);
  KeyPair pair;
  pair.private_key.assign(KEY_BYTES, '\0');
  std::size_t length = KEY_BYTES;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.private_key.data()), &length) !=
          1 ||
      length != KEY_BYTES)
    fail("reading a private key");
  pair.public_key = raw_public(key.get());
  return pair;
}

std::string public_key_of(std::string_view private_key) {
  PkeyPtr key = private_pkey(private_key);
  if (!key) fail("loading a private key");
  return raw_public(key.get());
}

// A failure to set up the derivation throws, whereas a failure that the peer's key can cause
// answers nothing, so a bad key from a phone is a refusal and not a crash.
std::optional<std::string> x25519(std::string_view private_key, std::string_view peer_public) {
  if (private_key.size() != KEY_BYTES || peer_public.size() != KEY_BYTES) return std::nullopt;
  PkeyPtr own = private_pkey(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(peer_public), peer_public.size()),
               EVP_PKEY_free);
  if (!own || !peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail("X25519 derive");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::nullopt;
  std::string secret(KEY_BYTES, '\0');
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
      length != KEY_BYTES)
    return std::nullopt;
  // Some peer keys force an all-zero secret whatever the private key is. A link key built on it
  // would not depend on the exchange at all, so it is refused.
  const std::string zero(KEY_BYTES, '\0');
  if (bytes_equal(secret, zero)) return std::nullopt;
  return secret;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, key, salt, info, length);
}

std::string hkdf_expand_sha256(std::string_view prk, std::string_view info, std::size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fail("HMAC fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (!ctx) fail("HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  std::size_t length = 0;
  // The && chain stops at the first failing step, and the context is freed below in either case
  // before anything throws.
  const bool ok = EVP_MAC_init(ctx, bytes_of(key), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, bytes_of(message), message.size()) == 1 &&
                  EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || length != 32) fail("HMAC");
  return out;
}

// The nonce must never repeat under one key, since a repeat breaks both the secrecy and the
// authentication of GCM. Code that has no fixed nonce to reproduce goes through seal_bytes, which
// draws one.
std::string seal_with_nonce(std::string_view key, std::string_view nonce, std::string_view plain,
                            std::string_view aad) {
  if (key.size() != KEY_BYTES || nonce.size() != GCM_NONCE_BYTES) throw std::invalid_argument("AES-GCM key or nonce size");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plain.size() + GCM_TAG_BYTES, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, final_length = 0;
  // The order is fixed by GCM: associated data first, marked by the null output pointer, then the
  // plaintext, and the tag only after the final step. The second update overwrites written, so dst
  // + written is the end of the ciphertext. A 5-byte plain gives 5 + 16 = 21 bytes.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &written, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES), dst + plain.size()) != 1)
    fail("AES-GCM seal");
  return out;
}

SealedBytes seal_bytes(std::string_view key, std::string_view plain, std::string_view aad) {
  SealedBytes result;
  result.nonce = random_bytes(GCM_NONCE_BYTES);
  result.sealed = seal_with_nonce(key, result.nonce, plain, aad);
  return result;
}

std::optional<std::string> open_bytes(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad) {
  // The lower bound on sealed keeps the subtraction below from wrapping. Exactly 16 bytes passes
  // and stands for an empty plaintext.
  if (key.size() != KEY_BYTES || nonce.size() != GCM_NONCE_BYTES || sealed.size() < GCM_TAG_BYTES) return std::nullopt;
  const std::size_t cipher_length = sealed.size() - GCM_TAG_BYTES;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(cipher_length, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, final_length = 0;
  // The control call below takes a mutable pointer, so the tag is copied out of the read-only
  // view.
  std::string tag(sealed.substr(cipher_length));
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes_of(key), bytes_of(nonce), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &written, bytes_of(sealed), static_cast<int>(cipher_length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag.data()) != 1)
    fail("AES-GCM open");
  // The tag is checked here, after out has already been filled. Nothing decrypted may leave the
  // function before this step succeeds, so a mismatch drops the buffer.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &final_length) != 1) return std::nullopt;
  return out;
}

std::string link_key_from_shared(std::string_view shared, std::string_view code, std::string_view desktop_public,
                                 std::string_view phone_public) {
  std::string info(PROTOCOL);
  // Both sides must append the desktop's key first, whichever side is computing, or their link
  // keys differ. The keys have a fixed 32 bytes, so they need no separator.
  info.append(desktop_public);
  info.append(phone_public);
  return hkdf_sha256(shared, code, info, KEY_BYTES);
}

std::optional<std::string> derive_link_key(std::string_view desktop_private, std::string_view phone_public,
                                           std::string_view code) {
  const std::optional<std::string> shared = x25519(desktop_private, phone_public);
  if (!shared) return std::nullopt;
  // x25519 has already refused a private key of the wrong size, so public_key_of is not reached
  // with one.
  return link_key_from_shared(*shared, code, public_key_of(desktop_private), phone_public);
}

std::optional<std::string> phone_link_key(std::string_view phone_private, std::string_view desktop_public,
                                          std::string_view code) {
  const std::optional<std::string> shared = x25519(phone_private, desktop_public);
  if (!shared) return std::nullopt;
  return link_key_from_shared(*shared, code, desktop_public, public_key_of(phone_private));
}

// The link key is itself HKDF output, so expansion alone is enough. Different purposes yield
// unrelated keys, which keeps a MAC key from doubling as an encryption key.
std::string subkey(std::string_view link_key, std::string_view purpose) {
  std::string info(PROTOCOL);
  info.push_back(' ');
  info.append(purpose);
  return hkdf_expand_sha256(link_key, info, KEY_BYTES);
}

std::string pair_proof(std::string_view code, std::string_view pairing_id, std::string_view phone_public) {
  std::string message(PAIR_PROOF_LABEL);
  message.push_back('\n');
  message.append(pairing_id);
  message.push_back('\n');
  // The raw key comes last because its bytes may include a line feed; placed earlier, it would
  // blur where the next field starts.
  message.append(phone_public);
  return hmac_sha256(code, message);
}

std::string confirmation(std::string_view link_key, std::string_view device_id) {
  // Requests are signed with the same MAC subkey, so the leading label is what sets this message
  // apart from theirs.
  std::string message(CONFIRMATION_LABEL);
  message.push_back('\n');
  message.append(device_id);
  return hmac_sha256(subkey(link_key, MAC_PURPOSE), message);
}

std::string request_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view nonce) {
  // Method and path are part of the signed text, so a signature made for the snapshot does not
  // verify for a capture upload, even with equal device, stamp and nonce.
  return hmac_sha256(subkey(link_key, MAC_PURPOSE), request_message("GET", SNAPSHOT_PATH, device_id, stamp, nonce));
}

std::string capture_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                              std::string_view nonce) {
  return hmac_sha256(subkey(link_key, MAC_PURPOSE), request_message("POST", CAPTURES_PATH, device_id, stamp, nonce));
}

std::string photo_signature(std::string_view link_key, std::string_view device_id, std::string_view stamp,
                            std::string_view nonce, std::string_view capture_id) {
  // The capture id is signed too, which ties the signature to one photo's capture.
  return hmac_sha256(subkey(link_key, MAC_PURPOSE), photo_request_message(device_id, stamp, nonce, capture_id));
}

}  // namespace marrowkit::phone
