#pragma once
// The bounds every HTTP server of the program puts on the head of a request
// (the request line and the header lines up to the blank line): the local
// service's socket layer and the OpenRouter callback listener. A request
// line longer than MAX_REQUEST_LINE_BYTES is answered 414 (cpp-httplib's own
// bound, which every server here parses with); a head that has not ended
// within MAX_HEADER_BLOCK_BYTES is refused; the whole head must arrive
// within HEADER_BLOCK_DEADLINE of the connection's first byte.

#include <chrono>
#include <cstddef>

namespace marrowkit::platform {

inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_BLOCK_BYTES = 64 * 1024;
inline constexpr std::chrono::milliseconds HEADER_BLOCK_DEADLINE{10000};

}  // namespace marrowkit::platform
