// What the PPP servers' manager sources share (ppp_server_*.cc); nothing
// else includes this.
#pragma once

#include <string>

#include "host/runner.h"

namespace quenzo::vpn::ppp_server {

// The prefix of the manager's log lines.
inline constexpr const char* kSource = "[PPPServer] ";

// The failure of a command as one text: its output (trimmed) and how it ended.
std::string Failure(const host::Captured& c);

}  // namespace quenzo::vpn::ppp_server
