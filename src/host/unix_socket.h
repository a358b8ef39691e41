// Whether a daemon listens on a unix stream socket (its control socket).
#pragma once

#include <filesystem>

namespace quenzo::host {

// True when a process listens on the socket at path: a connection attempt
// (without blocking) is taken or queued. False for a missing path, a stale
// socket file and anything else. The connection is closed at once.
bool UnixSocketListens(const std::filesystem::path& path);

}  // namespace quenzo::host
