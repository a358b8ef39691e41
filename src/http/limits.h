// What one HTTP connection and the whole server may take: the time-outs of
// the daemon's listeners and the bounds that keep any client, or many, from
// exhausting threads, descriptors or memory.
#pragma once

#include <chrono>
#include <cstddef>

namespace quenzo::http {

struct Limits {
  // A whole request, header and body, from its first byte (a new
  // connection's first request: from the accept).
  std::chrono::milliseconds read_timeout{60'000};
  // From the moment a request was read whole to the end of its answer; an
  // event stream ends when it passes.
  std::chrono::milliseconds write_timeout{60'000};
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // A connection closed by the server or the limits gets this long to take
  // the last answer before its socket closes.
  std::chrono::milliseconds linger{2'000};

  // The request line and the header fields together, in bytes: beyond it,
  // 431 and the connection closes.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_header_fields = 100;
  // Larger bodies are refused with 413 before they are read.
  std::size_t max_body = 8u << 20;

  // Open connections, all listeners together, and from one peer address.
  // 0: derived from the open-file limit (Resolve).
  std::size_t max_connections = 0;
  std::size_t max_connections_per_peer = 0;
  // Requests without a session (as the service's admission tells) that one
  // peer may have reading a body at once, a body that came whole with its
  // header not counted; beyond it, 429 with "Retry-After".
  std::size_t max_anonymous_bodies_per_peer = 8;

  // Threads that do the network I/O (0: one per core) and that run the
  // handlers, which may block (0: twice the cores, at least 16).
  std::size_t io_threads = 0;
  std::size_t workers = 0;
};

// Descriptors kept free for everything but client connections: files,
// host commands, the listeners themselves.
inline constexpr std::size_t kReservedDescriptors = 512;

// The limits with every value left at 0 worked out: connections bounded below
// the open-file limit, a peer to half of them (at most 1024), thread counts
// from the core count.
Limits Resolve(Limits limits, std::size_t open_file_limit, std::size_t cores);

// The process's current open-file limit (the soft one).
std::size_t OpenFileLimit();

}  // namespace quenzo::http
