/*
 * Fills in limits left at 0 from the descriptor limit and core count; set values stay, except that
 * a peer's bound is cut to the total.
 */
#include "http/limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace quenzo::http {

namespace {

// More connections than this cost more memory than a router has to spare,
// whatever the descriptor limit.
constexpr std::size_t kConnectionCeiling = 65536;
constexpr std::size_t kPeerCeiling = 1024;

}  // namespace

Limits Resolve(Limits limits, std::size_t open_file_limit, std::size_t cores) {
  // With 0 cores, io_threads could stay 0 and the runtime would have no event loop.
  cores = std::max<std::size_t>(cores, 1);
  if (limits.max_connections == 0) {
    // Subtracts the reserve only above twice its size, so a small limit cannot wrap around: 1024
    // gives 512, 4096 gives 3584.
    const std::size_t usable =
        open_file_limit > 2 * kReservedDescriptors ? open_file_limit - kReservedDescriptors : open_file_limit / 2;
    limits.max_connections = std::clamp<std::size_t>(usable, 16, kConnectionCeiling);
  }
  if (limits.max_connections_per_peer == 0) {
    // A total of 1 halves to 0, which the lower bound raises to 1.
    limits.max_connections_per_peer = std::clamp<std::size_t>(limits.max_connections / 2, 1, kPeerCeiling);
  }
  limits.max_connections_per_peer = std::min(limits.max_connections_per_peer, limits.max_connections);
  if (limits.io_threads == 0) {
    limits.io_threads = cores;
  }
  if (limits.workers == 0) {
    limits.workers = std::max<std::size_t>(16, 2 * cores);
  }
  return limits;
}

std::size_t OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return 1024;
  }
  if (rl.rlim_cur == RLIM_INFINITY) {
    // Far above kConnectionCeiling, so the clamp in Resolve decides.
    return std::size_t{1} << 20;
  }
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace quenzo::http
