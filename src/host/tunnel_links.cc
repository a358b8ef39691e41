/*
 * Tells whether two link names are free or already form one veth pair, and swaps the host's IPv4
 * default route for one through a tunnel link and back. Install records the defaults it will
 * displace, pins the peer to its old path with a host route, then replaces the default; Remove
 * undoes this from the recorded state. SetPeer moves the pin while the default is installed. These
 * three hold mu_ throughout, and the Locked helpers and PathTo rely on that.
 */
#include "host/tunnel_links.h"

#include <utility>

#include "core/json.h"
#include "core/strings.h"
#include "logging/log_store.h"

namespace quenzo::host {

namespace {

const std::string kProto = std::to_string(kProtoTunnel);

// The routes of an `ip -j route ...` answer; empty when it is not one.
std::vector<core::json::Value> RouteObjects(const std::string& output) {
  std::vector<core::json::Value> out;
  auto parsed = core::json::Parse(output);
  if (!parsed || !parsed->is_array()) {
    return out;
  }
  for (const auto& v : *parsed) {
    if (v.is_object()) {
      out.push_back(v);
    }
  }
  return out;
}

// A missing key and a non-string value both give "", so callers need only test for empty.
std::string Text(const core::json::Value& route, const char* key) {
  auto it = route.find(key);
  return it != route.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LinkClaim ClaimVethPair(Netlink& netlink, std::string_view name, std::string_view peer_name) {
  auto link = netlink.LinkByName(name);
  auto peer = netlink.LinkByName(peer_name);
  if (!link && !peer) {
    return LinkClaim::kFree;
  }
  // Half a pair counts as foreign too: one name in use is enough to block creating both.
  if (!link || !peer || link->kind != "veth" || peer->kind != "veth") {
    return LinkClaim::kForeign;
  }
  // Each veth end reports the other's index as its parent. With the ends at 7 and 8, the first
  // must have parent 8 and the second parent 7; two veths joined to other links fail this.
  return link->parent_index == peer->index && peer->parent_index == link->index ? LinkClaim::kOurPair
                                                                                : LinkClaim::kForeign;
}

core::Result<void> CheckVethPairFree(Netlink& netlink, std::string_view name, std::string_view peer_name) {
  if (ClaimVethPair(netlink, name, peer_name) != LinkClaim::kForeign) {
    return {};
  }
  return core::Fail(
      core::Conflict("link %s exists and was not made by this router", netlink.LinkByName(name) ? name : peer_name));
}

TunnelDefaultRoute::TunnelDefaultRoute(CommandRunner& runner, std::string link, std::string source)
    : runner_(runner), link_(std::move(link)), source_(std::move(source)) {}

// Asks the kernel for its current choice and rejects an answer through link_, since pinning the
// peer there would send the tunnel's own packets into the tunnel.
std::optional<TunnelDefaultRoute::Path> TunnelDefaultRoute::PathTo(const core::IPAddress& peer) {
  auto out = Output(
      runner_,
      {.program = "ip", .args = {"-j", "route", "get", peer.Unmap().ToString()}, .output = Command::Output::kStdout});
  if (out) {
    for (const auto& r : RouteObjects(*out)) {
      Path p{.gateway = core::ParseIP(Text(r, "gateway")), .dev = Text(r, "dev")};
      if (!p.dev.empty() && p.dev != link_) {
        return p;
      }
    }
  }
  // The kernel already sends it through the tunnel: the default it replaced
  // is the way the peer was reached.
  return previous_default_;
}

void TunnelDefaultRoute::AddHostRouteLocked(const core::IPAddress& peer) {
  auto path = PathTo(peer);
  if (!path) {
    logging::Printf("%sNo route to the peer %s of %s outside the tunnel; its default route may capture it", source_,
                    peer.Unmap().ToString(), link_);
    return;
  }
  const core::IPAddress a = peer.Unmap();
  std::vector<std::string> route{a.ToString() + (a.Is4() ? "/32" : "/128")};
  if (path->gateway) {
    route.insert(route.end(), {"via", path->gateway->ToString()});
  }
  route.insert(route.end(), {"dev", path->dev, "proto", kProto});
  std::vector<std::string> args{"route", "replace"};
  args.insert(args.end(), route.begin(), route.end());
  Captured done = Capture(runner_, {.program = "ip", .args = args});
  if (!done.ok()) {
    logging::Printf("%sCannot route the peer %s of %s: %s: %v", source_, a.ToString(), link_,
                    core::TrimSpace(done.output), *done.error);
    return;
  }
  // Recorded only on success; after a failure peer_ stays empty, so SetPeer with the same address
  // tries again.
  peer_ = a;
  host_route_ = std::move(route);
}

void TunnelDefaultRoute::DeleteHostRouteLocked() {
  if (!peer_) {
    return;
  }
  std::vector<std::string> args{"route", "del"};
  args.insert(args.end(), host_route_.begin(), host_route_.end());
  [[maybe_unused]] auto done = Capture(runner_, {.program = "ip", .args = args});
  peer_.reset();
  host_route_.clear();
}

void TunnelDefaultRoute::Install(const std::optional<core::IPAddress>& peer) {
  std::lock_guard lock(mu_);
  // A second run would clear the saved routes and skip the tunnel's own default, leaving Remove
  // nothing to restore.
  if (installed_) {
    return;
  }
  replaced_.clear();
  previous_default_.reset();
  if (auto out = Output(runner_, {.program = "ip",
                                  .args = {"-j", "route", "show", "table", "main", "exact", "0/0"},
                                  .output = Command::Output::kStdout})) {
    for (const auto& r : RouteObjects(*out)) {
      auto metric = r.find("metric");
      // The replacement carries no metric, so it displaces only a metric 0 default (a missing
      // metric counts as 0). One at metric 100 stays in the table, outranked, and needs no
      // restoring.
      if (metric != r.end() && metric->is_number() && metric->get<long long>() != 0) {
        continue;  // not the key the tunnel's default replaces
      }
      const std::string dev = Text(r, "dev");
      if (dev.empty() || dev == link_) {
        continue;
      }
      std::vector<std::string> args{"route", "add", "default"};
      const std::string gw = Text(r, "gateway");
      if (!gw.empty()) {
        args.insert(args.end(), {"via", gw});
      }
      args.insert(args.end(), {"dev", dev});
      if (const std::string proto = Text(r, "protocol"); !proto.empty()) {
        args.insert(args.end(), {"proto", proto});
      }
      if (auto flags = r.find("flags"); flags != r.end() && flags->is_array()) {
        for (const auto& f : *flags) {
          // Without this flag the kernel refuses to restore a gateway that lies outside the link's
          // connected subnets.
          if (f.is_string() && f.get<std::string>() == "onlink") {
            args.emplace_back("onlink");
          }
        }
      }
      if (!previous_default_) {
        previous_default_ = Path{.gateway = core::ParseIP(gw), .dev = dev};
      }
      replaced_.push_back(std::move(args));
    }
  }
  // Must come before the default changes, while the lookup still shows the peer's path outside the
  // tunnel.
  if (peer) {
    AddHostRouteLocked(*peer);
  }
  Captured done =
      Capture(runner_, {.program = "ip", .args = {"route", "replace", "default", "dev", link_, "proto", kProto}});
  if (!done.ok()) {
    logging::Printf("%sCannot make %s the default route: %s: %v", source_, link_, core::TrimSpace(done.output),
                    *done.error);
  }
  installed_ = true;
}

void TunnelDefaultRoute::SetPeer(const core::IPAddress& peer) {
  std::lock_guard lock(mu_);
  if (!installed_ || (peer_ && *peer_ == peer.Unmap())) {
    return;
  }
  DeleteHostRouteLocked();
  AddHostRouteLocked(peer);
}

void TunnelDefaultRoute::Remove() {
  std::lock_guard lock(mu_);
  if (!installed_) {
    return;
  }
  installed_ = false;
  // Goes first because the pin must outlast the tunnel's default, and because an `add` below would
  // fail while a default with the same metric exists.
  [[maybe_unused]] auto gone =
      Capture(runner_, {.program = "ip", .args = {"route", "del", "default", "dev", link_, "proto", kProto}});
  DeleteHostRouteLocked();
  // `add`, not `replace`: a default route someone installed meanwhile wins.
  for (const auto& args : replaced_) {
    [[maybe_unused]] auto back = Capture(runner_, {.program = "ip", .args = args});
  }
  replaced_.clear();
}

}  // namespace quenzo::host
