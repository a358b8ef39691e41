// The PPP servers' manager: its stores, loading and the servers' start.
// Its operations are compiled by theme in the ppp_server_*.cc sources.
#include "vpn/ppp_server_manager.h"

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "logging/log_store.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

// Only an empty path gives way to the fallback; a path that is set is kept as given, without a
// look at the disk.
fs::path Or(const fs::path& p, const char* fallback) { return p.empty() ? fs::path(fallback) : p; }

}  // namespace

namespace ppp_server {

// The failure of a command as one text: its output (trimmed) and how it ended.
std::string Failure(const host::Captured& c) {
  // The view points into the output held by c, so the return line copies it into a string of its
  // own.
  const std::string_view out = core::TrimSpace(c.output);
  const std::string how = c.error ? c.error->Message() : std::string();
  // Output "unit not found\n" with the error "exit status 1" gives "unit not found - exit status
  // 1"; blank output leaves the error's text alone.
  return out.empty() ? how : std::string(out) + " - " + how;
}

}  // namespace ppp_server

// Members are initialised in the order the class declares them, so options_ must stay declared
// ahead of the paths and stores that read it: the options parameter has been moved from by then.
// The stores that hold account passwords or IPsec keys get mode 0600, the others 0644.
PPPServerManager::PPPServerManager(PPPSecrets& secrets, Xl2tpdConf& xl2tpd, host::CommandRunner& runner,
                                   host::Netlink& netlink, PPPServerOptions options)
    : secrets_writer_(secrets),
      xl2tpd_(xl2tpd),
      runner_(runner),
      netlink_(netlink),
      options_(std::move(options)),
      ppp_dir_(Or(options_.ppp_dir, "/etc/ppp")),
      pptpd_conf_(Or(options_.pptpd_conf, "/etc/pptpd.conf")),
      swanctl_dir_(Or(options_.swanctl_dir, "/etc/swanctl/conf.d")),
      pppoe_pid_file_(Or(options_.pppoe_pid_file, "/var/run/norvane-pppoe-server.pid")),
      run_dir_(Or(options_.run_dir, "/var/run")),
      profiles_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "ppp_profiles.json",
                     {.mode = 0644, .source = ppp_server::kSource}),
      secrets_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "ppp_secrets.json",
                    {.mode = 0600, .source = ppp_server::kSource}),
      pppoe_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "pppoe_server.json",
                  {.mode = 0644, .source = ppp_server::kSource}),
      pptp_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "pptp_server.json",
                 {.mode = 0644, .source = ppp_server::kSource}),
      l2tp_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "l2tp_server.json",
                 {.mode = 0600, .source = ppp_server::kSource}),
      ipsec_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "ipsec_server.json",
                  {.mode = 0600, .source = ppp_server::kSource}) {
  // Load takes no lock, as no other thread can know the object before its constructor ends.
  Load();
}

void PPPServerManager::Load() {
  for (PPPProfile& p : BuiltInProfiles()) {
    // std::move is only a cast here: the key is copied from the name before the assignment empties
    // p.
    profiles_[p.name] = std::move(p);
  }
  std::vector<PPPProfile> stored_profiles;
  profiles_file_.Load(stored_profiles);
  // Stored profiles come after the built-in ones, so a stored "default" replaces the built-in
  // "default"; of two stored with one name, the later wins.
  for (PPPProfile& p : stored_profiles) {
    profiles_[p.name] = std::move(p);
  }
  std::optional<std::vector<PPPSecret>> stored_secrets;
  secrets_file_.Load(stored_secrets);
  // A store without a value counts as no accounts. value_or hands out a copy that lives as long as
  // the loop, so its elements can be moved from.
  for (PPPSecret& s : stored_secrets.value_or(std::vector<PPPSecret>{})) {
    secrets_[s.id] = std::move(s);
  }
  // The defaults go in before the loads, so they stand wherever a load leaves a record untouched.
  pppoe_ = DefaultPPPoEServer();
  pptp_ = DefaultPPTPServer();
  l2tp_ = DefaultL2TPServer();
  ipsec_ = DefaultIPSecServer(options_.default_ipsec_psk);
  pppoe_file_.Load(pppoe_);
  pptp_file_.Load(pptp_);
  l2tp_file_.Load(l2tp_);
  ipsec_file_.Load(ipsec_);
}

// The timeout applies to each command by itself, so an apply that runs several can take longer
// than one command_timeout.
host::Captured PPPServerManager::Run(std::string program, std::vector<std::string> args) {
  return host::Capture(runner_,
                       {.program = std::move(program), .args = std::move(args), .timeout = options_.command_timeout});
}

void PPPServerManager::ApplyAtStart() {
  {
    std::shared_lock lock(mu_);
    // A failure here is only logged, and the enabled servers are still applied.
    if (auto synced = WriteAccountSecrets(secrets_); !synced) {
      logging::Printf("%s%v", ppp_server::kSource, synced.error());
    }
  }
  std::lock_guard apply(apply_mu_);
  PPPoEServerConfig pppoe;
  PPTPServerConfig pptp;
  L2TPServerConfig l2tp;
  IPSecServerConfig ipsec;
  {
    // The settings are copied so that mu_ is free again before the applies: these lock it
    // themselves and run host programs, so holding it here would deadlock.
    std::shared_lock lock(mu_);
    pppoe = pppoe_;
    pptp = pptp_;
    l2tp = l2tp_;
    ipsec = ipsec_;
  }
  // A disabled server is not stopped at start: what runs was left running.
  // What a refused start goes back to is the same settings.
  auto log = [](const char* what, const core::Result<void>& applied) {
    // Each server's failure ends in the log, so a refused PPPoE start does not keep PPTP, L2TP or
    // IPsec from theirs.
    if (!applied) {
      logging::Printf("%s%s server: %v", ppp_server::kSource, what, applied.error());
    }
  };
  if (pppoe.enabled) {
    log("PPPoE", ApplyPPPoE(pppoe, pppoe));
  }
  if (pptp.enabled) {
    log("PPTP", ApplyPPTP(pptp, pptp));
  }
  if (l2tp.enabled) {
    log("L2TP", ApplyL2TP(l2tp, l2tp));
  }
  if (ipsec.enabled) {
    log("IPsec remote-access", ApplyIPSec(ipsec));
  }
}

}  // namespace quenzo::vpn
