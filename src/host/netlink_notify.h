// The socket a listener of kernel notifications reads: NETLINK_ROUTE,
// non-blocking, subscribed to the groups it asks for.
#pragma once

#include <initializer_list>

#include "core/error.h"

namespace quenzo::host {

// Opens a non-blocking rtnetlink socket joined to `groups` (RTNLGRP_*), with
// a receive queue of `receive_buffer` bytes when above zero (root may raise
// it beyond rmem_max; anyone else gets what they may). The caller owns the
// descriptor.
core::Result<int> OpenNotificationSocket(std::initializer_list<int> groups, int receive_buffer);

}  // namespace quenzo::host
