#pragma once
// The loopback checks every request of the local API passes before anything
// else runs: the request path as the router sees it, the Host check and the
// session-token check. Pure functions; any thread may call them.
//
//   Host     with an expected host: the header's bytes equal it exactly
//            (constant time); without: the name before the last ":", without
//            "[" "]", lower-cased, is ::1, 127.0.0.1, localhost or testserver.
//   Token    on /api/ paths except exactly /api/health: the Authorization
//            header is "Bearer <token>": the scheme's name in any case, one
//            space, the token byte for byte (constant time).
//            With no token configured the check refuses every such path,
//            unless the service runs tokenless on purpose (development only).

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/http_transport.h"

namespace marrowkit::service {

// The path of a request target: the query cut off at the first "?", every
// percent escape decoded, then "." and ".." segments resolved (a ".." never
// climbs above the root). Always begins with "/". The token check, the
// router, the static files and the request ledger all use this one form.
std::string resolve_request_path(std::string_view target);

// Every %XX escape decoded (platform/http_transport.h).
using platform::percent_decode;

// Equal bytes, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

bool host_allowed(std::string_view host_header, const std::optional<std::string>& expected_host);

// Whether the path is one the session token guards.
bool token_guarded(std::string_view path);
// Whether a request to a guarded path may pass.
bool token_accepted(std::string_view authorization_header, const std::optional<std::string>& api_token,
                    bool allow_tokenless);

// A fresh session token: 32 bytes from the system's cryptographic random
// source, URL-safe base64 without padding (43 characters). Throws
// std::runtime_error when the random source fails.
std::string new_session_token();

}  // namespace marrowkit::service
