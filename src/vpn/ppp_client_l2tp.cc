// The L2TP clients: their manager and its host side.
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_client_manager_impl.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {

template class PPPClientManager<L2TPInstance>;

L2TPManager::L2TPManager(Xl2tpdConf& xl2tpd, PPPServerManager* ppp_server, host::CommandRunner& runner,
                         host::Netlink& netlink, PPPClientOptions options)
    : PPPClientManager("L2TP", "l2tp_instances.json", runner, netlink, std::move(options)),
      xl2tpd_(xl2tpd),
      ppp_server_(ppp_server) {}

std::string L2TPManager::Sections(const std::vector<L2TPInstance>& all) const {
  std::string text;
  for (const L2TPInstance& r : all) {
    text += RenderL2TPSection(r, (ppp_dir_ / ("options.l2tpd." + r.name)).native());
  }
  return text;
}

void L2TPManager::PutSections() { xl2tpd_.PutClients(Sections(Snapshot())); }

core::Result<void> L2TPManager::Prepare(L2TPInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. l2tp-out1)"));
  }
  if (r.connect_to.empty()) {
    return core::Fail(core::Invalid("server address (connect-to) is required"));
  }
  if (r.profile.empty()) {
    r.profile = kDefaultEncryptionProfile;
  }
  return CheckL2TPClient(r);
}

core::Result<void> L2TPManager::WriteFiles(host::DaemonCommit& commit, const std::vector<L2TPInstance>&,
                                           const std::vector<std::string>& removed,
                                           const std::vector<L2TPInstance>& all) {
  // Every options file again: each carries the lines of its client's
  // profile as the profile is now.
  for (const L2TPInstance& r : all) {
    std::optional<PPPProfile> profile =
        ppp_server_ != nullptr ? ppp_server_->GetProfile(ProfileInEffect(r.profile)) : std::nullopt;
    // Each options file holds its client's password: private to root.
    if (auto w = commit.Write(ppp_dir_ / ("options.l2tpd." + r.name), RenderL2TPOptions(r, profile), 0600, 0755,
                              host::FileAttributes::kExactMode);
        !w) {
      return w;
    }
  }
  // The options file holds the client's password: it goes with the client.
  for (const std::string& name : removed) {
    if (auto r = commit.Remove(ppp_dir_ / ("options.l2tpd." + name)); !r) {
      return r;
    }
  }
  return {};
}

core::Result<void> L2TPManager::TakeFiles(const std::vector<L2TPInstance>& all) {
  if (auto w = xl2tpd_.SetClients(Sections(all)); !w) {
    return w;
  }
  // xl2tpd makes its control pipe there; a dial reports a pipe that is missing.
  if (auto made = host::MakeFolder(control_pipe_.parent_path(), 0755); !made) {
    logging::Printf("[L2TP] Cannot create %s: %v", control_pipe_.parent_path().native(), made.error());
  }
  return host::RunRequired(runner_,
                           {.program = "systemctl", .args = {"restart", "xl2tpd"}, .timeout = options_.command_timeout},
                           "restarting xl2tpd");
}

core::Result<void> L2TPManager::Dial(const std::string& name) {
  // xl2tpd takes one command per read of its pipe: a dial right behind the
  // hang-up would be read with it and lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto w = host::WriteControlPipe(control_pipe_, "c " + name + "\n"); !w) {
    return core::Fail(core::Errorf("failed to dial l2tp %s: %w", name, w.error()));
  }
  return {};
}

void L2TPManager::HangUp(const std::string& name) {
  if (auto w = host::WriteControlPipe(control_pipe_, "d " + name + "\n"); !w) {
    // The pppd of the call is ended below all the same.
    logging::Printf("[L2TP] Cannot ask xl2tpd to hang up %s: %v", name, w.error());
  }
  EndPPPd(name);
}

}  // namespace quenzo::vpn
