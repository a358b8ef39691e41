// Listen addresses as the daemon's options give them, and binding them with
// the precise reason of a failure.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::http {

struct ListenAddress {
  std::string host;  // empty: every address
  int port = 0;
};

// ":8080", "127.0.0.1:8080", "[::1]:8080", "localhost:80".
core::Result<ListenAddress> ParseListenAddress(std::string_view addr);

// Connections waiting to be accepted (the kernel caps it at net.core.somaxconn):
// a burst of clients (a page opening its event streams) must not overflow it.
inline constexpr int kListenBacklog = 1024;

// A listening TCP socket (close-on-exec, non-blocking) on the address: an
// empty host is every IPv6 and IPv4 address. A second listener on the same
// port fails: "listen tcp :8080: bind: address already in use".
core::Result<int> ListenOn(std::string_view addr);

}  // namespace quenzo::http
