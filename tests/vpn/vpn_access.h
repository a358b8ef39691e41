// The VPN tests' wait for a manager's background queue to settle: starts,
// stops, dials and hang-ups run on the manager's queue after the operation
// returns, and a test that checks what ran needs the moment nothing waits
// or runs.
#pragma once

#include "vpn/ipsec_manager.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/wireguard_manager.h"

namespace quenzo::vpn {

struct IPSecManagerTestAccess {
  static void WaitIdle(IPSecManager& m) { m.queue_.WaitIdle(); }
};
struct WireGuardManagerTestAccess {
  static void WaitIdle(WireGuardManager& m) { m.queue_.WaitIdle(); }
};
struct PPPClientManagerTestAccess {
  template <class R>
  static void WaitIdle(PPPClientManager<R>& m) {
    m.queue_.WaitIdle();
  }
};

// Returns once no background work of the manager is queued or running.
inline void WaitQueueIdle(IPSecManager& m) { IPSecManagerTestAccess::WaitIdle(m); }
inline void WaitQueueIdle(WireGuardManager& m) { WireGuardManagerTestAccess::WaitIdle(m); }
template <class R>
void WaitQueueIdle(PPPClientManager<R>& m) {
  PPPClientManagerTestAccess::WaitIdle(m);
}

}  // namespace quenzo::vpn
