/*
 * Hashes bytes with SHA-256, in one call or stepwise on a second thread, and spells bytes as hex
 * or Base64 text. The one-call form is the base: the hex text is built from its result, and the
 * threaded form falls back to it when its own thread leaves no digest. An empty string marks "not
 * made" there, which works because a finished digest is never empty.
 */
#include "marrowkit/core/digest.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string sha256_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::optional<std::string> sha256_bytes_during(std::string_view bytes, const std::function<bool()>& work) {
  std::string digest;
  bool wanted = false;
  {
    // A megabyte at a time, so that it stops soon once it is not wanted.
    std::optional<std::jthread> hashing;
    try {
      // The thread writes `digest` without a lock, so nothing may read it before the thread has
      // ended; it is declared outside the block to outlive the thread.
      hashing.emplace([&digest, bytes](std::stop_token stop) {
        constexpr std::size_t STEP = std::size_t{1} << 20;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        bool made = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
        // 3 MiB + 7 bytes take three full steps and one of 7; empty input takes none and is still
        // finalised.
        for (std::size_t at = 0; made && at < bytes.size(); at += STEP) {
          if (stop.stop_requested()) made = false;
          else made = EVP_DigestUpdate(context, bytes.data() + at, std::min(STEP, bytes.size() - at)) == 1;
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (made && EVP_DigestFinal_ex(context, out, &size) == 1)
          digest.assign(reinterpret_cast<const char*>(out), size);  // else made again below
        EVP_MD_CTX_free(context);
      });
    } catch (const std::system_error&) {
      // No thread to be had: made below.
    }
    // Going out of scope stops the hashing (a failure of `work` included);
    // a digest still wanted is waited for instead.
    wanted = work();
    if (wanted && hashing) hashing->join();
  }
  if (!wanted) return std::nullopt;
  return digest.empty() ? sha256_bytes(bytes) : digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string digest = sha256_bytes(bytes);
  std::string text;
  text.reserve(2 * digest.size());
  // Unsigned, so that the shift cannot give a negative index: 0xBA becomes "ba".
  for (unsigned char byte : digest) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

std::string base64_text(std::string_view bytes, bool url_safe) {
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t rest = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (rest > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (std::size_t k = 0; k < 4; ++k) {
      // `rest` bytes fill `rest` + 1 characters: the single byte 0x4D gives indexes 19 and 16,
      // "TQ", then "==" where padding is used.
      if (k <= rest) {
        out.push_back(alphabet[(v >> (18 - 6 * k)) & 63]);
      } else if (!url_safe) {
        out.push_back('=');
      }
    }
  }
  return out;
}

}  // namespace marrowkit::core
