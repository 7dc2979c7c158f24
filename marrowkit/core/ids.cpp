/*
 * Draws sixteen random bytes, stamps the version and variant bits over them, and writes them out
 * as 36 characters of dashed lower-case hex.
 */
#include "marrowkit/core/ids.h"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string new_uuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  // The mask keeps the low four bits random: a byte of 0xab becomes 0x4b, so its first hex digit
  // is 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace marrowkit::core
