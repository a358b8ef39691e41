// The dynamic routing manager's BGP instance, peers, networks and routes.
#include "dynamicrouting/manager.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/manager_internal.h"
#include "dynamicrouting/parse.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

// --- BGP ---------------------------------------------------------------------

BGPInstance Manager::GetBGPInstance() {
  // Copied under the lock, then BIRD is asked without it: a writer never
  // waits for birdc (up to its time-out).
  BGPInstance inst;
  {
    std::shared_lock lock(mu_);
    inst = config_.bgp_instance;
  }
  if (inst.router_id.empty()) {
    inst.router_id = DerivedRouterID();  // the one in use, never stored
  }
  host::Captured status = bird_.Exec("show status");
  // The stored `running` is overwritten, so it never reaches the caller. A failed command ends the
  // expression before its output is looked at, and a disabled instance shows false even while the
  // daemon is up.
  inst.running = status.ok() && StatusSaysRunning(status.output) && inst.enabled;
  return inst;
}

core::Result<void> Manager::UpdateBGPInstance(const BGPInstance& inst) {
  // Taken before the check and held until Commit returns, since Commit expects its caller to hold
  // it. The mutex is not recursive, so a callback given to Commit must not call another changing
  // method.
  std::lock_guard changes(change_mu_);
  if (auto r = CheckNewBGPInstance(inst); !r) {
    return r;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    c.bgp_instance = inst;
    return {};
  });
}

std::vector<BGPPeer> Manager::ListBGPPeers() {
  std::vector<BGPPeer> peers;
  {
    std::shared_lock lock(mu_);
    peers = config_.bgp_peers;
  }
  ProtocolsParser parser;
  // Lines reach the parser as they arrive, with no lock held. Its result is used only when the
  // whole command succeeded, so a half-read answer counts as none.
  auto asked = bird_.Stream("show protocols all", [&](std::string_view line) { parser.Line(line); });
  // When the daemon cannot be asked, no peer is reported as in any live
  // state (a state stored with the record would otherwise pass for one).
  auto live = asked ? parser.Finish() : std::map<std::string, LivePeer, std::less<>>{};
  for (BGPPeer& p : peers) {
    // Live sessions are matched by remote address, not by id, so two stored peers with the same
    // address would show the same session.
    auto it = live.find(p.remote_address);
    if (it == live.end()) {
      p.state = p.disabled ? "Disabled" : "Idle";
      continue;
    }
    const LivePeer& l = it->second;
    p.state = l.state;
    p.uptime = l.uptime;
    p.prefix_received = l.prefixes_received;
    p.prefix_sent = l.prefixes_sent;
    // A stored local AS wins over the daemon's: stored 0 with live 65001 shows 65001, while a
    // stored 65010 stays. Only the returned copy is changed.
    if (p.local_as == 0 && l.local_as != 0) {
      p.local_as = l.local_as;
    }
  }
  return peers;
}

core::Result<void> Manager::SaveBGPPeer(BGPPeer& peer) {
  std::lock_guard changes(change_mu_);
  // Checked before anything is filled in, so a refused peer goes back to the caller unaltered.
  if (auto r = CheckNewBGPPeer(peer); !r) {
    return r;
  }
  if (peer.id.empty()) {
    peer.id = core::UnixNanoID("bgp-peer");
  }
  // One switch: `disabled` decides, `enabled` says the same for the
  // clients that read it.
  peer.enabled = !peer.disabled;
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.bgp_peers, peer);
    return {};
  });
}

core::Result<void> Manager::DeleteBGPPeer(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::EraseAll(c.bgp_peers, id);
    return {};
  });
}

core::Result<void> Manager::SetBGPPeerState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    BGPPeer* peer = internal::FindFirst(c.bgp_peers, id);
    if (peer == nullptr) {
      // An error from the callback makes Commit give up the copy, so nothing is written or
      // reloaded for an unknown id.
      return core::Fail(core::NotFound("BGP peer %q not found", id));
    }
    // Both flags are set together to keep the rule of SaveBGPPeer that `enabled` is the opposite
    // of `disabled`.
    peer->disabled = disabled;
    peer->enabled = !disabled;
    return {};
  });
}

std::vector<BGPNetwork> Manager::ListBGPNetworks() {
  std::shared_lock lock(mu_);
  return config_.bgp_networks;
}

core::Result<void> Manager::SaveBGPNetwork(BGPNetwork& net) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckBGPNetwork(net); !r) {
    return r;
  }
  if (net.id.empty()) {
    net.id = core::UnixNanoID("bgp-net");
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.bgp_networks, net);
    return {};
  });
}

core::Result<void> Manager::DeleteBGPNetwork(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // Whether anything was erased is not looked at, so an unknown id still goes through the whole
    // commit.
    internal::EraseAll(c.bgp_networks, id);
    return {};
  });
}

core::Result<void> Manager::ForEachBGPRoute(const std::function<void(BGPRoute&&)>& fn, std::stop_token stop) {
  BGPRouteParser parser(fn);
  auto asked = bird_.Stream(
      "show route where source = RTS_BGP all", [&](std::string_view line) { parser.Line(line); }, std::move(stop));
  // Called on failure too, unlike in ListBGPPeers: routes already passed to fn cannot be taken
  // back, so the error in `asked` is what tells the caller that the list may be incomplete.
  parser.Finish();
  return asked;
}

}  // namespace quenzo::dynamicrouting
