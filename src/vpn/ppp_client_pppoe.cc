// The PPPoE clients: their manager and its host side.
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_client_manager_impl.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {

template class PPPClientManager<PPPoEInstance>;

PPPoEManager::PPPoEManager(PPPSecrets& secrets, host::CommandRunner& runner, host::Netlink& netlink,
                           PPPClientOptions options)
    : PPPClientManager("PPPoE", "pppoe_instances.json", runner, netlink, std::move(options)), secrets_(secrets) {}

bool PPPoEManager::Has(std::string_view name) {
  std::lock_guard lock(mu_);
  return ppp_client::Find(records_, name) != nullptr;
}

// Hands over the entries of all stored clients outside a commit; WriteFiles does it within one. In
// pppd's secrets files * stands for any server name.
void PPPoEManager::PutSecrets() {
  const auto entries = ClientSecretEntries(Snapshot(), "*");
  secrets_.PutSource(SecretsSource::kPPPoEClients, entries, entries);
}

// Fills defaults into the record before it is checked, so what Save stores is complete: an empty
// interface and an mtu of 0 are stored as eth0 and 1492. That mtu is Ethernet's 1500 less 8 bytes
// of PPPoE and PPP headers.
core::Result<void> PPPoEManager::Prepare(PPPoEInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. pppoe-out1)"));
  }
  if (r.interface.empty()) {
    r.interface = "eth0";
  }
  if (r.mtu <= 0) {
    r.mtu = 1492;
  }
  if (r.profile.empty()) {
    r.profile = "default";
  }
  if (auto ok = CheckPPPoEClient(r); !ok) {
    return ok;
  }
  // Skipped while no name_taken_ is set. Save calls Prepare before it takes change_mu_, so the
  // question is asked with none of Save's locks held.
  if (name_taken_ && name_taken_(r.name)) {
    return core::Fail(core::Invalid("name: %q is a PPTP client's name (their peers files share a folder)", r.name));
  }
  return {};
}

core::Result<void> PPPoEManager::WriteFiles(host::DaemonCommit& commit, const std::vector<PPPoEInstance>& written,
                                            const std::vector<std::string>& removed,
                                            const std::vector<PPPoEInstance>& all) {
  for (const PPPoEInstance& r : written) {
    if (auto w = commit.Write(ppp_dir_ / "peers" / r.name, RenderPPPoEPeers(r), 0600, 0755,
                              host::FileAttributes::kExactMode);
        !w) {
      return w;
    }
  }
  for (const std::string& name : removed) {
    if (auto r = commit.Remove(ppp_dir_ / "peers" / name); !r) {
      return r;
    }
  }
  // Built from the whole list as the change leaves it, not just from the written records, so a
  // deleted client's entry drops out in the same commit as its peers file.
  const auto entries = ClientSecretEntries(all, "*");
  return secrets_.SetSource(commit, SecretsSource::kPPPoEClients, entries, entries);
}

// pon starts pppd with the peers file of this name, which WriteFiles put there. Success means that
// pon succeeded; the state of the link is read later, by List.
core::Result<void> PPPoEManager::Dial(const std::string& name) {
  host::Captured c = Run("pon", {name});
  if (!c.ok()) {
    return core::Fail(core::Errorf("failed to dial pppoe %s: %s: %w", name, c.output, *c.error));
  }
  return {};
}

void PPPoEManager::HangUp(const std::string& name) { EndPPPd(name); }

void PPPoEManager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard changes(change_mu_);
  bool matched = false;
  // The peers files name the interface: written again with the records, so
  // the next dial goes out of the renamed link.
  const auto renamed = CommitLocked(
      [&](std::vector<PPPoEInstance>& next, std::vector<PPPoEInstance>& written, std::vector<std::string>&) {
        for (PPPoEInstance& r : next) {
          if (r.interface == old_name) {
            r.interface = std::string(new_name);
            written.push_back(r);
          }
        }
        // Tells two failures apart below: no client on old_name, which is no error, and a commit
        // that failed. With two clients on eth1, renaming eth1 puts two records into written and
        // matched is true.
        matched = !written.empty();
        return matched ? core::Result<void>{} : core::Fail(core::Error("unchanged"));  // nothing to write
      });
  if (matched && !renamed) {
    // The clients keep the old name (their peers files too); the link is
    // gone under it, so they fail to dial until changed.
    logging::Printf("[PPPoE] Interface rename %s to %s not stored: %v", old_name, new_name, renamed.error());
  }
}

}  // namespace quenzo::vpn
