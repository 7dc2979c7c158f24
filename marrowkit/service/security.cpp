/*
 * Brings a request target into one path form and decides whether the Host and Authorization
 * headers let a request pass. token_guarded compares text as it stands, so it needs the path that
 * resolve_request_path returns; for a guarded path token_accepted then judges the header. Where a
 * host or token is configured, both header checks compare through constant_time_equal. No function
 * here keeps state between calls.
 */
#include "marrowkit/service/security.h"

#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::service {

std::string resolve_request_path(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  // Decoding comes before splitting, so "%2e%2e" acts as ".." and "%2F" as a separator. The views
  // in kept point into decoded, which must stay unchanged until path is built.
  std::string decoded = percent_decode(raw);
  // Segments after the leading "/"; a trailing "/" (or a final "." / "..")
  // leaves an empty last segment so that "/api/health/" stays distinct.
  std::vector<std::string_view> kept;
  std::string_view rest(decoded);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  bool trailing_empty = false;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_empty = last;
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing_empty = last;
    } else {
      kept.push_back(segment);
      trailing_empty = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    path.push_back('/');
    path.append(kept[i]);
  }
  // "/a/b/.." leaves only "a" and ends as "/a/"; "/a/.." leaves nothing and ends as "/".
  if (trailing_empty || path.empty()) path.push_back('/');
  return path;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool host_allowed(std::string_view host_header, const std::optional<std::string>& expected_host) {
  if (expected_host && !expected_host->empty()) return constant_time_equal(host_header, *expected_host);
  std::string_view name = host_header;
  // The port goes before the brackets: "[::1]:8080" becomes "[::1]", then "::1".
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  std::string lowered = ascii_lower(name);
  return lowered == "::1" || lowered == "127.0.0.1" || lowered == "localhost" || lowered == "testserver";
}

// The exemption is exact: "/api/health/" with its trailing slash is guarded.
bool token_guarded(std::string_view path) { return path.starts_with("/api/") && path != "/api/health"; }

bool token_accepted(std::string_view authorization_header, const std::optional<std::string>& api_token,
                    bool allow_tokenless) {
  if (!api_token || api_token->empty()) return allow_tokenless;
  // The scheme's name is matched in any case, as HTTP has it; one space,
  // then the token byte for byte.
  constexpr std::string_view scheme = "bearer ";
  if (authorization_header.size() < scheme.size()) return false;
  const bool scheme_matches = ascii_lower(authorization_header.substr(0, scheme.size() - 1)) == scheme.substr(0, 6) &&
                              authorization_header[scheme.size() - 1] == ' ';
  // Compared even when the scheme is wrong; the two results are joined only at the end.
  const bool token_matches = constant_time_equal(authorization_header.substr(scheme.size()), *api_token);
  return scheme_matches && token_matches;
}

std::string new_session_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("the random source failed");
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      token.push_back(alphabet[(buffer >> bits) & 0x3F]);
    }
  }
  // 256 bits fill 42 characters of 6 bits; the 4 bits left over are padded with two zero bits to
  // make the 43rd.
  if (bits > 0) token.push_back(alphabet[(buffer << (6 - bits)) & 0x3F]);
  return token;
}

}  // namespace marrowkit::service
