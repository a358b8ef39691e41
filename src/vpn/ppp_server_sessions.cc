// The PPP servers' sessions: counting, listing and ending them.
#include "vpn/ppp_server_manager.h"

#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/process_control.h"
#include "logging/log_store.h"
#include "vpn/ipsec_config.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {
namespace {

// Treats links named ppp* as PPP sessions and counts, lists and ends them. Links come from
// netlink_; IsSession drops those the dial-out callback claims, and the counts and the listing
// build on it. MadeBy goes further and ties a link to one server through the pid file and
// arguments of its pppd. IsPPPLink takes any name that starts with "ppp", while IsPPPSessionLink
// also wants digits after it and guards the places where a name becomes part of a path. IPsec
// sessions are counted from swanctl's output instead of from links.
bool IsPPPLink(std::string_view name) { return name.size() >= 3 && name.starts_with("ppp"); }

// "ppp" and one or more ASCII digits, nothing else: the link of one pppd
// session.
bool IsPPPSessionLink(std::string_view name) {
  // "ppp0" and "ppp12" pass; "ppp" fails on its size and "ppp0/x" on the slash, so a name that
  // passes adds no path separator to a pid file name.
  return name.size() > 3 && name.starts_with("ppp") &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

void PPPServerManager::SetDialOutLinks(std::function<bool(std::string_view link)> is_dial_out) {
  is_dial_out_ = std::move(is_dial_out);
}

void PPPServerManager::SetXl2tpdRestarted(std::function<void()> dial_again) {
  xl2tpd_restarted_ = std::move(dial_again);
}

bool PPPServerManager::IsSession(std::string_view link) const {
  // Without a callback every ppp link counts. The empty test comes first because calling an empty
  // std::function throws.
  return IsPPPLink(link) && !(is_dial_out_ && is_dial_out_(link));
}

std::int64_t PPPServerManager::CountPPPSessions() {
  auto links = netlink_.ListLinks();
  // A failed listing gives 0, the same answer as no sessions.
  if (!links) {
    return 0;
  }
  return std::count_if(links->begin(), links->end(), [this](const host::Link& l) { return IsSession(l.name); });
}

std::optional<PPPServerManager::Server> PPPServerManager::MadeBy(std::string_view link) const {
  if (!IsPPPSessionLink(link)) {
    return std::nullopt;
  }
  // pppd keeps its pid in a file named after its link once the link is up.
  auto pid = host::RunningFromPidFile(run_dir_ / (std::string(link) + ".pid"), "pppd");
  // Such a link belongs to no server, yet CountPPPSessions still counts it.
  if (!pid) {
    return std::nullopt;
  }
  // pppoe-server, pptpd and xl2tpd each start pppd with "file" and the
  // options file this manager wrote for that server alone, so the file
  // names the server; a pppd started any other way is no server's.
  const std::vector<std::string> args = host::Arguments(*pid);
  // Starts at 1 to skip the program name and stops one early so that args[i + 1] exists: with
  // {"pppd", "file", "/x"} only i = 1 runs, and it reads args[2].
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "file") {
      continue;
    }
    const std::string_view file = args[i + 1];
    // Compares the path text exactly, so the servers must be started with the same spelling of
    // ppp_dir_ as is built here.
    if (file == (ppp_dir_ / kPPPoEOptions).native()) {
      return Server::kPPPoE;
    }
    if (file == (ppp_dir_ / kPPTPOptions).native()) {
      return Server::kPPTP;
    }
    if (file == (ppp_dir_ / kL2TPOptions).native()) {
      return Server::kL2TP;
    }
  }
  return std::nullopt;
}

std::int64_t PPPServerManager::CountSessionsOf(Server server) {
  auto links = netlink_.ListLinks();
  if (!links) {
    return 0;
  }
  // An empty MadeBy result equals no server. The name test runs first, which saves reading a pid
  // file for links that are no session.
  return std::count_if(links->begin(), links->end(),
                       [&](const host::Link& l) { return IsSession(l.name) && MadeBy(l.name) == server; });
}

std::int64_t PPPServerManager::CountIPSecSessions() {
  host::Captured c = host::Capture(runner_, {.program = "swanctl",
                                             .args = {"--list-sas"},
                                             .output = host::Command::Output::kStdout,
                                             .timeout = options_.command_timeout});
  if (!c.ok()) {
    return 0;
  }
  const auto sas = ParseListSAs(c.output);
  return std::count_if(sas.begin(), sas.end(), [](const ListedSA& sa) {
    // Site-to-site tunnels carry other names, and an SA still being negotiated is not ESTABLISHED,
    // so neither is counted.
    return sa.name == kRemoteAccessConnection && sa.state == "ESTABLISHED";
  });
}

std::vector<ActivePPPSession> PPPServerManager::ListActiveSessions() {
  std::vector<ActivePPPSession> out;
  auto links = netlink_.ListLinks();
  if (!links) {
    return out;
  }
  auto addresses = netlink_.ListAddresses(AF_INET);
  for (const host::Link& link : *links) {
    if (!IsSession(link.name)) {
      continue;
    }
    ActivePPPSession s;
    s.id = link.name;
    s.interface = link.name;
    s.username = "client-" + link.name;
    s.service = "ppp";
    s.uptime = "active";
    // If the address listing failed, the sessions are still listed, with an empty address.
    if (addresses) {
      for (const host::Address& a : *addresses) {
        const core::IPAddress ip = a.prefix.address.Unmap();
        if (a.index == link.index && ip.Is4() && ip.bytes[0] != 127) {
          s.address = ip.ToString();
          break;
        }
      }
    }
    if (link.stats) {
      s.rx_bytes = link.stats->rx_bytes;
      s.tx_bytes = link.stats->tx_bytes;
      s.rx_human = core::FormatBytes(s.rx_bytes);
      s.tx_human = core::FormatBytes(s.tx_bytes);
    }
    out.push_back(std::move(s));
  }
  // Text order, not number order: ppp10 comes before ppp2.
  std::sort(out.begin(), out.end(),
            [](const ActivePPPSession& a, const ActivePPPSession& b) { return a.interface < b.interface; });
  return out;
}

core::Result<void> PPPServerManager::DisconnectSession(std::string_view name) {
  if (!IsPPPSessionLink(name)) {
    return core::Fail(core::Invalid("invalid ppp interface"));
  }
  const std::string link(name);
  if (host::Captured down = Run("ip", {"link", "set", link, "down"}); !down.ok()) {
    // Only logged: pppd must still be ended when the link could not be set down.
    logging::Printf("%sSetting %s down: %s", ppp_server::kSource, link, ppp_server::Failure(down));
  }
  // pppd keeps its pid in a file named after its link; only that pppd ends.
  if (auto pid = host::RunningFromPidFile(run_dir_ / (link + ".pid"), "pppd")) {
    host::Terminate(*pid, "pppd", std::chrono::seconds(3));
  }
  return {};
}

}  // namespace quenzo::vpn
