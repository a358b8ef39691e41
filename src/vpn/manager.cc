#include "vpn/manager.h"

#include <future>
#include <utility>

namespace quenzo::vpn {

template <class F>
core::Result<void> Manager::Join(F Slots::*slot, F reader, std::string_view name) {
  if (!reader) {
    return core::Fail(core::Invalid("VPN member %s joined without a reader", name));
  }
  std::lock_guard lock(mu_);
  if (slots_.*slot) {
    return core::Fail(core::Conflict("VPN member %s joined twice", name));
  }
  slots_.*slot = std::move(reader);
  return {};
}

core::Result<void> Manager::JoinPPPoE(Reader<KindCounts> counts, RenameStep rename) {
  if (auto joined = Join(&Slots::pppoe, std::move(counts), "PPPoE"); !joined) {
    return joined;
  }
  std::lock_guard lock(mu_);
  slots_.pppoe_rename = std::move(rename);
  return {};
}

core::Result<void> Manager::JoinWireGuard(Reader<WireGuardCounts> counts) {
  return Join(&Slots::wireguard, std::move(counts), "WireGuard");
}
core::Result<void> Manager::JoinPPTP(Reader<KindCounts> counts) {
  return Join(&Slots::pptp, std::move(counts), "PPTP");
}
core::Result<void> Manager::JoinL2TP(Reader<KindCounts> counts) {
  return Join(&Slots::l2tp, std::move(counts), "L2TP");
}
core::Result<void> Manager::JoinIPSec(Reader<KindCounts> counts) {
  return Join(&Slots::ipsec, std::move(counts), "IPSec");
}
core::Result<void> Manager::JoinEoIP(Reader<KindCounts> counts) {
  return Join(&Slots::eoip, std::move(counts), "EoIP");
}
core::Result<void> Manager::JoinPPPServer(Reader<PPPServerCounts> counts) {
  return Join(&Slots::ppp_server, std::move(counts), "PPPServer");
}
core::Result<void> Manager::JoinZoroROV(Reader<ZoroROVCounts> counts) {
  return Join(&Slots::zororov, std::move(counts), "ZoroROV");
}

Manager::Slots Manager::Copy() const {
  std::lock_guard lock(mu_);
  return slots_;
}

OverallVPNStatus Manager::GetOverallStatus() const {
  // The readers run without the facade's lock: each takes its manager's own,
  // and some ask host programs (swanctl, systemctl), so they run side by
  // side and the status costs the slowest of them, not their sum.
  const Slots s = Copy();
  OverallVPNStatus st;
  auto ask = [](const auto& read) {
    using T = decltype(read());
    return std::async(std::launch::async, [&read]() -> T { return read ? read() : T{}; });
  };
  auto pppoe_f = ask(s.pppoe);
  auto wireguard_f = ask(s.wireguard);
  auto pptp_f = ask(s.pptp);
  auto l2tp_f = ask(s.l2tp);
  auto ipsec_f = ask(s.ipsec);
  auto eoip_f = ask(s.eoip);
  auto zororov_f = ask(s.zororov);
  auto ppp_server_f = ask(s.ppp_server);
  const KindCounts pppoe = pppoe_f.get();
  st.total_pppoe = pppoe.total;
  st.active_pppoe = pppoe.active;
  const WireGuardCounts wg = wireguard_f.get();
  st.total_wireguard = wg.interfaces;
  st.active_wireguard = wg.running;
  st.total_wg_peers = wg.peers;
  const KindCounts pptp = pptp_f.get();
  st.total_pptp = pptp.total;
  st.active_pptp = pptp.active;
  const KindCounts l2tp = l2tp_f.get();
  st.total_l2tp = l2tp.total;
  st.active_l2tp = l2tp.active;
  const KindCounts ipsec = ipsec_f.get();
  st.total_ipsec = ipsec.total;
  st.active_ipsec = ipsec.active;
  const KindCounts eoip = eoip_f.get();
  st.total_eoip = eoip.total;
  st.active_eoip = eoip.active;
  ZoroROVCounts z = zororov_f.get();
  st.total_zororov = z.total;
  st.active_zororov = z.active;
  st.zororov_saved_bytes = z.saved_bytes;
  st.zororov_ratio = std::move(z.ratio);
  const PPPServerCounts ppp = ppp_server_f.get();
  st.total_ppp_sessions = ppp.sessions;
  st.pppoe_server_running = ppp.pppoe_running;
  st.pptp_server_running = ppp.pptp_running;
  st.l2tp_server_running = ppp.l2tp_running;
  st.ipsec_server_running = ppp.ipsec_running;
  // The dial-out clients' links are not among the servers' sessions, so
  // each link counts once.
  st.total_active_tunnels = st.active_pppoe + st.active_wireguard + st.active_pptp + st.active_l2tp + st.active_ipsec +
                            st.active_eoip + st.active_zororov + st.total_ppp_sessions;
  return st;
}

void Manager::RenameInterface(std::string_view old_name, std::string_view new_name) const {
  RenameStep step;
  {
    std::lock_guard lock(mu_);
    step = slots_.pppoe_rename;
  }
  if (step) {
    step(old_name, new_name);
  }
}

std::vector<std::string> Manager::Members() const {
  const Slots s = Copy();
  std::vector<std::string> out;
  auto add = [&out](bool joined, const char* name) {
    if (joined) {
      out.emplace_back(name);
    }
  };
  add(static_cast<bool>(s.pppoe), "PPPoE");
  add(static_cast<bool>(s.wireguard), "WireGuard");
  add(static_cast<bool>(s.pptp), "PPTP");
  add(static_cast<bool>(s.l2tp), "L2TP");
  add(static_cast<bool>(s.ipsec), "IPSec");
  add(static_cast<bool>(s.eoip), "EoIP");
  add(static_cast<bool>(s.ppp_server), "PPPServer");
  add(static_cast<bool>(s.zororov), "ZoroROV");
  return out;
}

}  // namespace quenzo::vpn
