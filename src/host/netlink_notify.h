// The socket a listener of kernel notifications reads: NETLINK_ROUTE,
// non-blocking, subscribed to the groups it asks for; and the one read of a
// netlink datagram that the listeners and the dumps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/error.h"

struct nlmsghdr;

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

// Reads the kernel's answer to the request numbered seq into buf and hands
// each of its data messages to on_message, in place, until the end of a
// dump, the ack or the error, or until on_message returns false (the rest
// of the answer is then left unread). Messages of other requests, no-ops
// and overrun notes are passed over. An error answer and the end of a dump
// with a negative status are the kernel's errno. interrupted, when given,
// says whether a message of the answer carried NLM_F_DUMP_INTR (the kernel's
// tables changed under the dump).
core::Result<void> ReadAnswer(int fd, std::vector<char>& buf, std::uint32_t seq,
                              const std::function<bool(nlmsghdr*)>& on_message, bool* interrupted = nullptr);

}  // namespace quenzo::host
