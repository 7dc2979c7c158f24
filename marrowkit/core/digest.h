#pragma once
// SHA-256 digests as lower-case hex text (OpenSSL's EVP interface). Pure;
// any thread may call it.

#include <string>
#include <string_view>

namespace marrowkit::core {

// The 64 lower-case hex digits of SHA-256 over the bytes. Throws
// std::runtime_error when the digest is not available.
std::string sha256_hex(std::string_view bytes);

}  // namespace marrowkit::core

namespace marrowkit { using namespace core; }
