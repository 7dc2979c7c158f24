#pragma once
// SHA-256 digests as lower-case hex text or raw bytes (OpenSSL's EVP
// interface), and Base64 text of bytes (the standard alphabet with padding,
// or the URL-safe one without). Pure; any thread may call them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::core {

// The 64 lower-case hex digits of SHA-256 over the bytes. Throws
// std::runtime_error when the digest is not available.
std::string sha256_hex(std::string_view bytes);
// The 32 bytes of the digest.
std::string sha256_bytes(std::string_view bytes);

// Runs `work` while the digest of `bytes` (sha256_bytes) is made on a thread
// of its own; neither may change the bytes. `work` says whether the digest is
// still wanted: when it is not (or it throws), the hashing stops where it is
// and nothing is returned. Else the digest, made on this thread afterwards
// when no thread could be had or it failed there.
std::optional<std::string> sha256_bytes_during(std::string_view bytes, const std::function<bool()>& work);

// RFC 4648 Base64: "+/" with "=" padding; `url_safe`: "-_" without padding.
std::string base64_text(std::string_view bytes, bool url_safe = false);

}  // namespace marrowkit::core

namespace marrowkit {
using core::base64_text;
using core::sha256_bytes;
using core::sha256_bytes_during;
using core::sha256_hex;
}  // namespace marrowkit
