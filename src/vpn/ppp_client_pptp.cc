// The PPTP clients: their manager and its host side.
#include "vpn/ppp_client_config.h"
#include "vpn/ppp_client_manager_impl.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_manager.h"

namespace quenzo::vpn {

template class PPPClientManager<PPTPInstance>;

// ppp_server may be null; WriteFiles then finds no profile for its clients.
PPTPManager::PPTPManager(PPPSecrets& secrets, PPPServerManager* ppp_server, host::CommandRunner& runner,
                         host::Netlink& netlink, PPPClientOptions options)
    : PPPClientManager("PPTP", "pptp_instances.json", runner, netlink, std::move(options)),
      secrets_(secrets),
      ppp_server_(ppp_server) {}

bool PPTPManager::Has(std::string_view name) {
  std::lock_guard lock(mu_);
  return ppp_client::Find(records_, name) != nullptr;
}

// The entries carry kPPTPServerName where the PPPoE clients' carry *, and the second list is left
// empty.
void PPTPManager::PutSecrets() {
  secrets_.PutSource(SecretsSource::kPPTPClients, ClientSecretEntries(Snapshot(), kPPTPServerName), {});
}

// connect_to has no default and is refused when empty. An empty profile becomes
// kDefaultEncryptionProfile before the check, so the check sees the record as it will be stored.
core::Result<void> PPTPManager::Prepare(PPTPInstance& r) {
  if (r.name.empty()) {
    return core::Fail(core::Invalid("instance name is required (e.g. pptp-out1)"));
  }
  if (r.connect_to.empty()) {
    return core::Fail(core::Invalid("server address (connect-to) is required"));
  }
  if (r.profile.empty()) {
    r.profile = kDefaultEncryptionProfile;
  }
  if (auto ok = CheckPPTPClient(r); !ok) {
    return ok;
  }
  if (name_taken_ && name_taken_(r.name)) {
    return core::Fail(core::Invalid("name: %q is a PPPoE client's name (their peers files share a folder)", r.name));
  }
  return {};
}

// Shared by WriteFiles and RewriteForProfile. The lookup is a parameter because a profile change
// must render lines that are not stored yet, while a client's own change uses the stored ones.
core::Result<void> PPTPManager::WritePeers(host::DaemonCommit& commit, const PPTPInstance& r,
                                           const PPPProfileLookup& lookup) {
  return commit.Write(ppp_dir_ / "peers" / r.name,
                      RenderPPTPPeers(r, lookup(ProfileInEffect(r.profile)), OptionsFile().native()), 0600, 0755,
                      host::FileAttributes::kExactMode);
}

core::Result<void> PPTPManager::WriteFiles(host::DaemonCommit& commit, const std::vector<PPTPInstance>& written,
                                           const std::vector<std::string>& removed,
                                           const std::vector<PPTPInstance>& all) {
  // Reads the stored profiles, which takes the profiles' lock after this manager's change lock,
  // the order a profile change follows too.
  const PPPProfileLookup stored = [this](std::string_view name) -> std::optional<PPPProfile> {
    return ppp_server_ != nullptr ? ppp_server_->GetProfile(name) : std::nullopt;
  };
  for (const PPTPInstance& r : written) {
    if (auto w = WritePeers(commit, r, stored); !w) {
      return w;
    }
  }
  for (const std::string& name : removed) {
    if (auto r = commit.Remove(ppp_dir_ / "peers" / name); !r) {
      return r;
    }
  }
  return secrets_.SetSource(commit, SecretsSource::kPPTPClients, ClientSecretEntries(all, kPPTPServerName), {});
}

// Uses the lookup it is given and not GetProfile, as the caller already holds the profiles' lock.
// Records and secrets stay as they are, and nothing is queued: a call that is up keeps the old
// lines until its next dial.
core::Result<void> PPTPManager::RewriteForProfile(host::DaemonCommit& commit, std::string_view profile,
                                                  const PPPProfileLookup& lookup) {
  return RewriteUsing(profile, [&](const PPTPInstance& r) { return WritePeers(commit, r, lookup); });
}

core::Result<void> PPTPManager::Dial(const std::string& name) {
  // pppd names a missing options file only in its log; said here before it
  // runs.
  if (auto present = host::ReadFile(OptionsFile()); !present || !present->has_value()) {
    return core::Fail(core::Errorf("failed to start PPTP %s: %s is missing (the pptp-linux package provides it)", name,
                                   OptionsFile().native()));
  }
  host::Captured c = Run("pon", {name});
  if (!c.ok()) {
    return core::Fail(core::Errorf("failed to start PPTP %s: %s: %w", name, c.output, *c.error));
  }
  return {};
}

void PPTPManager::HangUp(const std::string& name) { EndPPPd(name); }

}  // namespace quenzo::vpn
