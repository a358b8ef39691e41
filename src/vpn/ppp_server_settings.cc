// The PPP servers' settings: reading them with their state, and changes.
#include "vpn/ppp_server_manager.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/strings.h"
#include "host/process_control.h"
#include "vpn/ipsec_config.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {

// ---------------------------------------------------------------------------
// Servers: reading

bool PPPServerManager::UnitActive(const std::string& unit) {
  // The exit status is not checked, because is-active exits non-zero for a unit that is not
  // active. The word on stdout decides, and anything else, empty output included, reads as not
  // running.
  host::Captured c = host::Capture(runner_, {.program = "systemctl",
                                             .args = {"is-active", unit},
                                             .output = host::Command::Output::kStdout,
                                             .timeout = options_.command_timeout});
  return core::TrimSpace(c.output) == "active";
}

PPPServerCounts PPPServerManager::Counts() {
  PPPServerCounts c{.sessions = CountPPPSessions(),
                    .pppoe_running = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server").has_value()};
  // One line per unit, in the order asked.
  host::Captured units = host::Capture(runner_, {.program = "systemctl",
                                                 .args = {"is-active", "pptpd", "xl2tpd"},
                                                 .output = host::Command::Output::kStdout,
                                                 .timeout = options_.command_timeout});
  // A view into units.output, so units has to stay alive until both lines are read.
  const std::string_view out = units.output;
  // For "active\ninactive\n" eol is 6: the first part is "active" and the rest, from 7, trims to
  // "inactive". Without a newline the whole text is pptpd's line, and the npos test below matters
  // because npos + 1 wraps to 0 and would read that line again for xl2tpd.
  const std::size_t eol = out.find('\n');
  c.pptp_running = core::TrimSpace(out.substr(0, eol)) == "active";
  bool l2tp_enabled = false;
  {
    // The lock covers only the copy of the flag, so no change of settings waits for systemctl.
    std::shared_lock lock(mu_);
    l2tp_enabled = l2tp_.enabled;
  }
  // xl2tpd may run for the L2TP clients alone: the server's own state.
  c.l2tp_running = l2tp_enabled && eol != std::string_view::npos && core::TrimSpace(out.substr(eol + 1)) == "active";
  c.ipsec_running = rw_loaded_;
  return c;
}

PPPoEServerConfig PPPServerManager::GetPPPoEServer() {
  PPPoEServerConfig c;
  {
    // Copies under the shared lock and lets go before the host is asked; the other getters do the
    // same. The live fields are then filled in the copy alone.
    std::shared_lock lock(mu_);
    c = pppoe_;
  }
  c.running = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server").has_value();
  c.active_sessions = CountSessionsOf(Server::kPPPoE);
  return c;
}

PPTPServerConfig PPPServerManager::GetPPTPServer() {
  PPTPServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = pptp_;
  }
  // Unlike the L2TP server, this reports the unit's state whatever the enabled flag says.
  c.running = UnitActive("pptpd");
  c.active_sessions = CountSessionsOf(Server::kPPTP);
  return c;
}

L2TPServerConfig PPPServerManager::GetL2TPServer() {
  L2TPServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = l2tp_;
  }
  // xl2tpd also runs for the L2TP clients: the server runs only while it
  // is enabled (its section in xl2tpd's file) and xl2tpd is active.
  c.running = c.enabled && UnitActive("xl2tpd");
  // Counts by the options file in pppd's arguments, so links that xl2tpd brings up for its clients
  // with other options are left out.
  c.active_sessions = CountSessionsOf(Server::kL2TP);
  return c;
}

IPSecServerConfig PPPServerManager::GetIPSecServer() {
  IPSecServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = ipsec_;
  }
  // As the last accepted change left charon: listing every connection on
  // each read would cost a second swanctl for what this manager knows.
  c.running = rw_loaded_;
  c.active_sessions = CountIPSecSessions();
  return c;
}

// ---------------------------------------------------------------------------
// Servers: changes

// The checked copy is what the commit stores and, once the host took it
// (apply(next, previous)), publishes; a refusal leaves the stored settings
// as they were. lock (on mu_) is released while the host works.
template <class C, class A>
core::Result<void> PPPServerManager::CommitServer(std::unique_lock<std::shared_mutex>& lock, host::RecordStore<C>& file,
                                                  C& live, C next, A&& apply) {
  // A new change starts without the error of an earlier one.
  next.last_error.clear();
  // Copied while the lock is still held: live is what the commit replaces, and apply needs the old
  // settings to compare with or go back to.
  const C previous = live;
  return file.CommitApplying(
      lock, live,
      [&](C& stored) -> core::Result<void> {
        // Replaces the whole record, so next must be complete; that is why each setter starts from
        // the live settings and not from the request.
        stored = next;
        return {};
      },
      [&](const C& saved) { return apply(saved, previous); });
}

core::Result<void> PPPServerManager::SetPPPoEServer(const PPPoEServerConfig& given) {
  // Taken before mu_ and held to the end. The commit releases mu_ while the host works, and
  // without this outer lock a second change could start from settings that are about to be
  // replaced. The other setters take the two locks in the same order.
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    // Only the fields copied below come from the request; running, active_sessions and last_error
    // in it are ignored.
    PPPoEServerConfig next = pppoe_;
    next.enabled = given.enabled;
    next.one_session_per_host = given.one_session_per_host;
    // Empty text means "keep", so a request cannot clear the service name.
    if (!given.service_name.empty()) {
      next.service_name = given.service_name;
    }
    if (!given.interface.empty()) {
      next.interface = given.interface;
    }
    if (!given.default_profile.empty()) {
      next.default_profile = given.default_profile;
    }
    // Zero or less also means "keep": with 1480 stored, a given 0 leaves 1480.
    if (given.max_mtu > 0) {
      next.max_mtu = given.max_mtu;
    }
    if (given.max_mru > 0) {
      next.max_mru = given.max_mru;
    }
    // Checks the merged settings, not the request, and does so before anything is stored or
    // applied.
    if (auto ok = CheckPPPoEServer(next); !ok) {
      return ok;
    }
    return CommitServer(lock, pppoe_file_, pppoe_, std::move(next),
                        [this](const auto& c, const auto& previous) { return ApplyPPPoE(c, previous); });
  }
}

core::Result<void> PPPServerManager::SetPPTPServer(const PPTPServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    PPTPServerConfig next = pptp_;
    next.enabled = given.enabled;
    // Flags have no "not given" value, so they are taken as they come: a request that leaves
    // require_mppe at false turns it off.
    next.require_mppe = given.require_mppe;
    if (!given.default_profile.empty()) {
      next.default_profile = given.default_profile;
    }
    if (given.port > 0) {
      next.port = given.port;
    }
    if (auto ok = CheckPPTPServer(next); !ok) {
      return ok;
    }
    return CommitServer(lock, pptp_file_, pptp_, std::move(next),
                        [this](const auto& c, const auto& previous) { return ApplyPPTP(c, previous); });
  }
}

core::Result<ServerChange> PPPServerManager::SetL2TPServer(const L2TPServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    L2TPServerConfig next = l2tp_;
    next.enabled = given.enabled;
    // Copied even when empty, unlike the text fields below, so a request without the secret clears
    // the stored one.
    next.ipsec_secret = given.ipsec_secret;
    if (!given.default_profile.empty()) {
      next.default_profile = given.default_profile;
    }
    if (!given.use_ipsec.empty()) {
      next.use_ipsec = given.use_ipsec;
    }
    if (given.port > 0) {
      next.port = given.port;
    }
    if (auto ok = CheckL2TPServer(next); !ok) {
      return core::Fail(ok.error());
    }
    // ApplyL2TP fills this through the pointer while the commit runs; on failure it is dropped and
    // only the error is returned.
    ServerChange change;
    auto done = CommitServer(lock, l2tp_file_, l2tp_, std::move(next),
                             [&](const auto& c, const auto& previous) { return ApplyL2TP(c, previous, &change); });
    if (!done) {
      return core::Fail(done.error());
    }
    return change;
  }
}

core::Result<void> PPPServerManager::SetIPSecServer(const IPSecServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    IPSecServerConfig next = ipsec_;
    next.enabled = given.enabled;
    // Each pair points from a request field to the same field in next, so the four texts share one
    // rule: empty keeps the stored value. The pre-shared key is among them, and it therefore need
    // not be sent again with every change.
    for (auto [from, to] :
         {std::pair{&given.pool_address, &next.pool_address}, std::pair{&given.preshared_key, &next.preshared_key},
          std::pair{&given.local_subnet, &next.local_subnet}, std::pair{&given.dns_servers, &next.dns_servers}}) {
      if (!from->empty()) {
        *to = *from;
      }
    }
    // Both this check and the key test see the merged record: enabling with an empty key passes if
    // a key is already stored, and a disabled server may be saved without one.
    if (auto ok = CheckIPSecServer(next); !ok) {
      return ok;
    }
    // No server runs on a key nobody chose.
    if (next.enabled && next.preshared_key.empty()) {
      return core::Fail(core::Invalid("preshared_key: set a pre-shared key before the server is enabled"));
    }
    // ApplyIPSec works from the new settings alone, so the previous ones are ignored.
    return CommitServer(lock, ipsec_file_, ipsec_, std::move(next),
                        [this](const auto& c, const auto&) { return ApplyIPSec(c); });
  }
}

}  // namespace quenzo::vpn
