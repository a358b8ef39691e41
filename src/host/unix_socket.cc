/*
 * Probes a unix stream socket by making one non-blocking connection attempt and judging the
 * outcome from its result and errno.
 */
#include "host/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenzo::host {

bool UnixSocketListens(const std::filesystem::path& path) {
  sockaddr_un addr{};
  // The path must leave room for a terminating zero, which the zeroed addr supplies because the
  // copy below brings none.
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // EAGAIN: the listener's queue is full; it is there all the same.
  bool listens = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return listens;
}

}  // namespace quenzo::host
