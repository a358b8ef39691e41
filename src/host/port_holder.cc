/*
 * Finds the process behind a bound UDP port in two passes over proc. The first gathers matching
 * socket inodes from the IPv4 and IPv6 tables into one set; the second walks the descriptor links
 * of the numeric directories and stops at the first that names one of them. Read failures are not
 * reported: they count as nothing found.
 */
#include "host/port_holder.h"

#include <charconv>
#include <set>
#include <string_view>
#include <system_error>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "host/kernel_files.h"

namespace quenzo::host {

namespace {

namespace fs = std::filesystem;

// The inodes of the sockets a /proc/net/udp or udp6 table lists as bound to
// the port: "sl local_address rem_address st ... uid timeout inode ...",
// the local address as hexadecimal address and port.
void BoundInodes(std::string_view table, std::uint16_t port, std::set<std::string>& inodes) {
  core::ForEachLine(table, [&](std::string_view line) {
    const auto fields = core::SplitFields(line);
    if (fields.size() < 10) {
      return;
    }
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) {
      return;  // the heading
    }
    const std::string_view hex = local.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // For 0100007F:0035 the text is 0035, which base 16 reads as port 53; it must be used up
    // whole. Inode 0 means a socket without a file, which no descriptor link can name.
    if (ec == std::errc() && end == hex.data() + hex.size() && value == port && fields[9] != "0") {
      inodes.emplace(fields[9]);
    }
  });
}

}  // namespace

std::optional<std::string> UdpPortHolder(std::uint16_t port, const fs::path& proc) {
  std::set<std::string> inodes;
  for (const char* table : {"net/udp", "net/udp6"}) {
    if (auto text = ReadKernelFile(proc / table)) {
      BoundInodes(*text, port, inodes);
    }
  }
  if (inodes.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Kept apart from ec, so a descriptor directory that cannot be read skips this process and not
    // the rest of the walk.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      // Of the 14 characters in socket:[12345] the prefix takes 8 and the bracket 1, which leaves
      // substr(8, 5), 12345.
      const std::string target = fs::read_symlink(fd->path(), link_ec);
      // "socket:[INODE]"
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']') ||
          !inodes.contains(target.substr(8, target.size() - 9))) {
        continue;
      }
      std::string name = "a process";
      if (auto comm = ReadKernelFile(it->path() / "comm")) {
        if (const auto trimmed = core::TrimSpace(*comm); !trimmed.empty()) {
          name = std::string(trimmed);
        }
      }
      return core::Sprintf("%s (pid %s)", name, pid);
    }
  }
  return "another program";
}

}  // namespace quenzo::host
