// Who holds a local UDP port, for a refusal that names it: the sockets this
// network namespace lists in /proc/net/udp and udp6 bound to the port, and
// the process whose descriptors hold one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quenzo::host {

// "iperf3 (pid 4242)": the command name and pid of the first process found
// holding a UDP socket bound to the port; "another program" when the kernel
// lists one but no descriptor found holds it (a process that just ended,
// or one whose descriptors cannot be read); nullopt when the kernel lists
// none. proc: the proc file system's root.
std::optional<std::string> UdpPortHolder(std::uint16_t port, const std::filesystem::path& proc = "/proc");

}  // namespace quenzo::host
