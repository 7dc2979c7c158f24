#pragma once
// The bounds the socket layer (connections.h) puts on every client: how long
// it may take to send its headers and body, to read an answer or to sit idle,
// how much is drained before a close, and how many connections and workers
// there are. The defaults suit the desktop service; tests shorten them.

#include <chrono>
#include <cstddef>

#include "marrowkit/platform/http_limits.h"

namespace marrowkit::service {

struct ConnectionLimits {
  // The whole header block, from the connection's start or its first byte.
  std::chrono::milliseconds header_deadline{platform::HEADER_BLOCK_DEADLINE};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_idle{5000};
  // The body: within body_deadline plus a second per body_bytes_per_second
  // it declares, each read waiting at most read_idle.
  std::chrono::milliseconds read_idle{10000};
  std::chrono::milliseconds body_deadline{30000};
  std::size_t body_bytes_per_second = 1024 * 1024;
  // An answer's bytes: all within write_deadline, each wait at most write_idle.
  std::chrono::milliseconds write_idle{10000};
  std::chrono::milliseconds write_deadline{60000};
  // After the last answer: what the client still sends is dropped for at
  // most this long and this many bytes before the close.
  std::chrono::milliseconds drain_time{10000};
  std::size_t drain_bytes = 256ull * 1024 * 1024;
  // A head that has not ended within this is refused: 431, or 414 when
  // the request line alone is too long.
  std::size_t max_header_bytes = platform::MAX_HEADER_BLOCK_BYTES;
  std::size_t max_connections = 512;
  // Workers at first, and at most while every one is busy.
  std::size_t workers = 16;
  std::size_t max_workers = 64;
  std::size_t requests_per_connection = 100;
  // Stopping: how long the requests in progress have to finish and their
  // answers to be read before the listener closes.
  std::chrono::milliseconds stop_grace{10000};
};

}  // namespace marrowkit::service
