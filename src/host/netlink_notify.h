// The socket a listener of kernel notifications reads: NETLINK_ROUTE,
// non-blocking, subscribed to the groups it asks for; and the one read of a
// netlink datagram that the listeners and the dumps share.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <vector>

#include "core/error.h"

namespace quenzo::host {

// Opens a non-blocking rtnetlink socket joined to `groups` (RTNLGRP_*), with
// a receive queue of `receive_buffer` bytes when above zero (root may raise
// it beyond rmem_max; anyone else gets what they may). The caller owns the
// descriptor.
core::Result<int> OpenNotificationSocket(std::initializer_list<int> groups, int receive_buffer);

// Reads one datagram of netlink messages from the kernel into buf; flags go
// to recvmsg (MSG_DONTWAIT for a listener). A read a signal interrupted is
// tried again; a datagram another process sent is skipped (only the kernel
// speaks on these sockets). Returns the datagram's length, or an errno:
// EAGAIN when nothing waits, ENOBUFS when the socket's queue overflowed
// (messages are lost), EMSGSIZE when the datagram did not fit buf.
std::expected<std::size_t, int> ReceiveFromKernel(int fd, std::vector<char>& buf, int flags);

// The same for an answer that is waited for: the errno as the error, a
// datagram too large for buf as ENOBUFS.
core::Result<std::size_t> ReceiveAnswer(int fd, std::vector<char>& buf);

}  // namespace quenzo::host
