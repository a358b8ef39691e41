// Links and routes of the tunnels whose datapath runs in this process.
//
// Link names: a tunnel's link pair is made by this daemon, and only such a
// pair may be deleted when a tunnel starts again under the same name; any
// other link of that name (an interface of the host, another program's TUN
// device) is left alone and the tunnel refuses to start.
//
// Default routes: a tunnel that carries the default route must not capture
// its own encapsulated traffic. Before the default goes through the tunnel,
// the peer's address gets a host route through the path it used until then;
// when the tunnel stops, both are removed and the default routes the tunnel
// replaced are put back. Every route installed here carries the protocol
// kProtoTunnel, which the static routing's clean-up of unmanaged default
// routes leaves alone.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/validate.h"
#include "host/netlink.h"
#include "host/runner.h"

namespace quenzo::host {

// The route protocol of the routes this daemon installs for its tunnels.
inline constexpr int kProtoTunnel = 98;

// Who holds the names of a veth pair that a tunnel wants.
enum class LinkClaim {
  kFree,     // neither name is a link
  kOurPair,  // `name` is a veth whose other end is `peer_name`: a pair this daemon made
  kForeign,  // any other link of either name
};
LinkClaim ClaimVethPair(Netlink& netlink, std::string_view name, std::string_view peer_name);
// A tunnel's claim on the names as a refusal: "link %s exists and was not
// made by this router" (kConflict, naming the link of either name that is
// there) when another program holds them; none when they are free or the
// tunnel's own earlier pair.
core::Result<void> CheckVethPairFree(Netlink& netlink, std::string_view name, std::string_view peer_name);

// The default route through one tunnel link. Install, SetPeer and Remove are
// called by the tunnel's owner; they may come from different threads.
class TunnelDefaultRoute {
 public:
  // source: the log lines' prefix ("[ZoroROV] ").
  TunnelDefaultRoute(CommandRunner& runner, std::string link, std::string source);
  TunnelDefaultRoute(const TunnelDefaultRoute&) = delete;
  TunnelDefaultRoute& operator=(const TunnelDefaultRoute&) = delete;

  // Remembers the main table's default routes of metric 0, gives the peer
  // (when known) its host route through the current path and makes the link
  // the default route. Failures are logged; the tunnel runs regardless.
  void Install(const std::optional<core::IPAddress>& peer);
  // Moves the host route to a new peer address (a server learns its peer).
  void SetPeer(const core::IPAddress& peer);
  // Removes the host route and the default through the link, and puts back
  // the default routes Install replaced (unless a default is there again).
  void Remove();

 private:
  struct Path {
    std::optional<core::IPAddress> gateway;
    std::string dev;
  };
  // The path to peer that does not go through the tunnel.
  std::optional<Path> PathTo(const core::IPAddress& peer);
  void AddHostRouteLocked(const core::IPAddress& peer);
  void DeleteHostRouteLocked();

  CommandRunner& runner_;
  const std::string link_;
  const std::string source_;
  std::mutex mu_;
  bool installed_ = false;
  // `ip route` arguments that put each replaced default route back.
  std::vector<std::vector<std::string>> replaced_;
  std::optional<Path> previous_default_;
  // The host route to the peer: destination and the arguments after it.
  std::optional<core::IPAddress> peer_;
  std::vector<std::string> host_route_;
};

}  // namespace quenzo::host
