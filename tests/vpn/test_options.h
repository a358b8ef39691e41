// The VPN area's managers over a test's own folder: every file path of the
// component under root, so no test touches the machine's /etc or /run.
#pragma once

#include <filesystem>

#include "host/netlink.h"
#include "host/runner.h"
#include "vpn/component.h"

namespace quenzo::vpn::testing {

inline ComponentOptions OptionsUnder(const std::filesystem::path& root, host::CommandRunner& runner,
                                     host::Netlink& netlink) {
  ComponentOptions o;
  o.runner = &runner;
  o.netlink = &netlink;
  o.secrets = {.chap = root / "ppp/chap-secrets", .pap = root / "ppp/pap-secrets"};
  o.xl2tpd_conf = root / "xl2tpd/xl2tpd.conf";
  o.ppp_server.store_dir = root / "vpn";
  o.ppp_server.ppp_dir = root / "ppp";
  o.ppp_server.pptpd_conf = root / "pptpd.conf";
  o.ppp_server.swanctl_dir = root / "swanctl";
  o.ppp_server.pppoe_pid_file = root / "run/pppoe-server.pid";
  o.ppp_server.run_dir = root / "run";
  o.wireguard.store_dir = root / "vpn";
  o.wireguard.config_dir = root / "wireguard";
  o.wireguard.temp_dir = root;
  o.wireguard.socket_dir = root / "run/wireguard";
  // A failed background start is tried once here (the manager's own test
  // covers the retries).
  o.wireguard.start_retries = {};
  o.ppp_clients.store_dir = root / "vpn";
  o.ppp_clients.ppp_dir = root / "ppp";
  o.ppp_clients.run_dir = root / "run";
  o.ppp_clients.control_pipe = root / "run/xl2tpd/l2tp-control";
  o.ipsec.store_dir = root / "vpn";
  o.ipsec.swanctl_dir = root / "swanctl";
  return o;
}

}  // namespace quenzo::vpn::testing
