/*
 * Opens rtnetlink sockets and reads what the kernel sends on them. Reading is layered: ReadAnswer
 * calls ReceiveAnswer in a loop, which calls ReceiveFromKernel for one datagram and turns its
 * errno into a core error. Each receive overwrites the caller's buffer from its start, so
 * on_message must not keep its pointer past the call.
 */
#include "host/netlink_notify.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/netlink.h"

namespace quenzo::host {

std::expected<std::size_t, int> ReceiveFromKernel(int fd, std::vector<char>& buf, int flags) {
  for (;;) {
    // The room offered is buf.size(), not its capacity, and buf is never grown here, so the caller
    // sizes it first.
    iovec iov{buf.data(), buf.size()};
    sockaddr_nl from{};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &mh, flags);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
    }
    // Address 0 is the kernel's. This test comes before the one for truncation, so an oversized
    // datagram from another process is dropped, not reported as EMSGSIZE.
    if (from.nl_pid != 0) {
      continue;
    }
    if ((mh.msg_flags & MSG_TRUNC) != 0) {
      return std::unexpected(EMSGSIZE);
    }
    return static_cast<std::size_t>(n);
  }
}

core::Result<std::size_t> ReceiveAnswer(int fd, std::vector<char>& buf) {
  auto n = ReceiveFromKernel(fd, buf, 0);
  if (!n) {
    return core::Fail(KernelError(n.error() == EMSGSIZE ? ENOBUFS : n.error()));
  }
  return *n;
}

core::Result<void> ReadAnswer(int fd, std::vector<char>& buf, std::uint32_t seq,
                              const std::function<bool(nlmsghdr*)>& on_message, bool* interrupted) {
  bool intr = false;
  auto end = [&](int err) -> core::Result<void> {
    if (interrupted != nullptr) {
      *interrupted = intr;
    }
    return err == 0 ? core::Result<void>{} : core::Fail(KernelError(err));
  };
  for (;;) {
    auto n = ReceiveAnswer(fd, buf);
    if (!n) {
      // This path bypasses end, so *interrupted stays as the caller left it.
      return core::Fail(n.error());
    }
    int left = static_cast<int>(*n);
    // NLMSG_NEXT takes the length rounded up to 4 off left: a last message of 17 bytes moves left
    // from 17 to -3, which NLMSG_OK refuses because left is signed.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) {
        continue;  // an answer to an earlier request
      }
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
        intr = true;
      }
      switch (h->nlmsg_type) {
        case NLMSG_NOOP:
        case NLMSG_OVERRUN:
          continue;
        case NLMSG_DONE:
        case NLMSG_ERROR: {
          // Both carry a status first: the dump's end 0 or -errno, the
          // answer's error -errno (0 for an ack).
          int status = 0;
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status)) {
            std::memcpy(&status, reinterpret_cast<const char*>(h) + NLMSG_HDRLEN, sizeof status);
          }
          // A status of -16 becomes errno 16. A positive one is passed on for NLMSG_ERROR but
          // counts as success for NLMSG_DONE.
          return end(status < 0 ? -status : (h->nlmsg_type == NLMSG_ERROR ? status : 0));
        }
        default:
          break;
      }
      if (!on_message(h)) {
        return end(0);
      }
    }
  }
}

core::Result<int> OpenNotificationSocket(std::initializer_list<int> groups, int receive_buffer) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    return core::Fail(KernelError(errno));
  }
  if (receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // nl_pid stays 0, so the kernel picks a unique address and one process can hold several such
  // sockets.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(KernelError(err));
  }
  for (int group : groups) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(KernelError(err));
    }
  }
  return fd;
}

}  // namespace quenzo::host
