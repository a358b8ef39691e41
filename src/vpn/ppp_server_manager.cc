#include "vpn/ppp_server_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "core/format.h"
#include "core/strings.h"
#include "host/process_control.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "vpn/ipsec_config.h"
#include "vpn/ppp_server_config.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = "[PPPServer] ";

fs::path Or(const fs::path& p, const char* fallback) { return p.empty() ? fs::path(fallback) : p; }

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The failure of a command as one text: its output (trimmed) and how it ended.
std::string Failure(const host::Captured& c) {
  const std::string_view out = core::TrimSpace(c.output);
  const std::string how = c.error ? c.error->Message() : std::string();
  return out.empty() ? how : std::string(out) + " - " + how;
}

bool IsPPPLink(std::string_view name) { return name.size() >= 3 && name.starts_with("ppp"); }

}  // namespace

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
                     {.mode = 0644, .source = kSource}),
      secrets_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "ppp_secrets.json",
                    {.mode = 0600, .source = kSource}),
      pppoe_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "pppoe_server.json", {.mode = 0644, .source = kSource}),
      pptp_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "pptp_server.json", {.mode = 0644, .source = kSource}),
      l2tp_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "l2tp_server.json", {.mode = 0600, .source = kSource}),
      ipsec_file_(Or(options_.store_dir, kDefaultVPNStoreDir) / "ipsec_server.json",
                  {.mode = 0600, .source = kSource}) {
  Load();
}

void PPPServerManager::Load() {
  for (PPPProfile& p : BuiltInProfiles()) {
    profiles_[p.name] = std::move(p);
  }
  std::vector<PPPProfile> stored_profiles;
  profiles_file_.Load(stored_profiles);
  for (PPPProfile& p : stored_profiles) {
    profiles_[p.name] = std::move(p);
  }
  std::optional<std::vector<PPPSecret>> stored_secrets;
  secrets_file_.Load(stored_secrets);
  for (PPPSecret& s : stored_secrets.value_or(std::vector<PPPSecret>{})) {
    secrets_[s.id] = std::move(s);
  }
  pppoe_ = DefaultPPPoEServer();
  pptp_ = DefaultPPTPServer();
  l2tp_ = DefaultL2TPServer();
  ipsec_ = DefaultIPSecServer(options_.default_ipsec_psk);
  pppoe_file_.Load(pppoe_);
  pptp_file_.Load(pptp_);
  l2tp_file_.Load(l2tp_);
  ipsec_file_.Load(ipsec_);
}

host::Captured PPPServerManager::Run(std::string program, std::vector<std::string> args) {
  return host::Capture(runner_,
                       {.program = std::move(program), .args = std::move(args), .timeout = options_.command_timeout});
}

void PPPServerManager::ApplyAtStart() {
  {
    std::shared_lock lock(mu_);
    if (auto synced = SyncSecretsLocked(); !synced) {
      logging::Printf("%s%v", kSource, synced.error());
    }
  }
  std::lock_guard apply(apply_mu_);
  bool pppoe = false;
  bool pptp = false;
  bool l2tp = false;
  bool ipsec = false;
  {
    std::shared_lock lock(mu_);
    pppoe = pppoe_.enabled;
    pptp = pptp_.enabled;
    l2tp = l2tp_.enabled;
    ipsec = ipsec_.enabled;
  }
  // A disabled server is not stopped at start: what runs was left running.
  for (auto [on, step, what] :
       {std::tuple{pppoe, &PPPServerManager::ApplyPPPoE, "PPPoE"},
        std::tuple{pptp, &PPPServerManager::ApplyPPTP, "PPTP"}, std::tuple{l2tp, &PPPServerManager::ApplyL2TP, "L2TP"},
        std::tuple{ipsec, &PPPServerManager::ApplyIPSec, "IPsec remote-access"}}) {
    if (!on) {
      continue;
    }
    if (auto applied = (this->*step)(); !applied) {
      logging::Printf("%s%s server: %v", kSource, what, applied.error());
    }
  }
}

// ---------------------------------------------------------------------------
// Profiles

std::vector<PPPProfile> PPPServerManager::ListProfiles() {
  std::shared_lock lock(mu_);
  std::vector<PPPProfile> out;
  for (const auto& [name, p] : profiles_) {
    out.push_back(p);
  }
  return out;
}

std::optional<PPPProfile> PPPServerManager::GetProfile(std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) {
    return std::nullopt;
  }
  return it->second;
}

template <class F>
core::Result<void> PPPServerManager::CommitProfilesLocked(F&& change) {
  return profiles_file_.Commit(
      profiles_,
      [&](Profiles& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      [](const Profiles& next) {
        std::vector<PPPProfile> list;
        for (const auto& [name, p] : next) {
          list.push_back(p);
        }
        return list;
      });
}

core::Result<void> PPPServerManager::SaveProfile(PPPProfile& profile) {
  if (profile.name.empty()) {
    return core::Fail(core::Invalid("profile name is required"));
  }
  if (profile.local_address.empty()) {
    profile.local_address = "10.10.10.1";
  }
  if (profile.remote_address.empty()) {
    profile.remote_address = "10.10.10.10-10.10.10.50";
  }
  if (profile.id.empty()) {
    profile.id = profile.name;
  }
  if (auto ok = CheckProfile(profile); !ok) {
    return ok;
  }
  std::unique_lock lock(mu_);
  return CommitProfilesLocked([&](Profiles& next) { next[profile.name] = profile; });
}

core::Result<void> PPPServerManager::DeleteProfile(std::string_view name) {
  if (name == kDefaultProfile || name == kDefaultEncryptionProfile) {
    return core::Fail(core::Conflict("cannot delete default profile"));
  }
  std::unique_lock lock(mu_);
  return CommitProfilesLocked([&](Profiles& next) {
    if (auto it = next.find(name); it != next.end()) {
      next.erase(it);
    }
  });
}

// ---------------------------------------------------------------------------
// Accounts

std::vector<PPPSecret> PPPServerManager::ListSecrets() {
  std::shared_lock lock(mu_);
  std::vector<PPPSecret> out;
  for (const auto& [id, s] : secrets_) {
    out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const PPPSecret& a, const PPPSecret& b) { return a.name < b.name; });
  return out;
}

template <class F>
core::Result<void> PPPServerManager::CommitSecretsLocked(F&& change) {
  return secrets_file_.Commit(
      secrets_,
      [&](Secrets& next) -> core::Result<void> {
        std::forward<F>(change)(next);
        return {};
      },
      [](const Secrets& next) {
        std::optional<std::vector<PPPSecret>> list;
        if (!next.empty()) {
          list.emplace();
          for (const auto& [id, s] : next) {
            list->push_back(s);
          }
        }
        return list;
      });
}

core::Result<void> PPPServerManager::SyncSecretsLocked() {
  std::vector<PPPSecret> accounts;
  for (const auto& [id, s] : secrets_) {
    accounts.push_back(s);
  }
  std::vector<SecretEntry> entries = AccountEntries(accounts);
  return secrets_writer_.SetSource(SecretsSource::kServerAccounts, entries, entries);
}

core::Result<void> PPPServerManager::SaveSecret(PPPSecret& secret) {
  if (secret.name.empty() || secret.password.empty()) {
    return core::Fail(core::Invalid("username and password are required"));
  }
  if (secret.service.empty()) {
    secret.service = "any";
  }
  if (secret.profile.empty()) {
    secret.profile = kDefaultProfile;
  }
  if (secret.id.empty()) {
    secret.id = core::Sprintf("secret-%d", NowNanos());
  }
  if (auto ok = CheckSecret(secret); !ok) {
    return ok;
  }
  std::unique_lock lock(mu_);
  if (auto saved = CommitSecretsLocked([&](Secrets& next) { next[secret.id] = secret; }); !saved) {
    return saved;
  }
  return SyncSecretsLocked();
}

core::Result<void> PPPServerManager::SetSecretState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) {
    return core::Fail(core::NotFound("secret not found"));
  }
  if (auto saved = CommitSecretsLocked([&](Secrets& next) { next[std::string(id)].disabled = disabled; }); !saved) {
    return saved;
  }
  return SyncSecretsLocked();
}

core::Result<void> PPPServerManager::DeleteSecret(std::string_view id) {
  std::unique_lock lock(mu_);
  auto saved = CommitSecretsLocked([&](Secrets& next) {
    if (auto it = next.find(id); it != next.end()) {
      next.erase(it);
    }
  });
  if (!saved) {
    return saved;
  }
  return SyncSecretsLocked();
}

// ---------------------------------------------------------------------------
// Servers: reading

bool PPPServerManager::UnitActive(const std::string& unit) {
  host::Captured c = host::Capture(runner_, {.program = "systemctl",
                                             .args = {"is-active", unit},
                                             .output = host::Command::Output::kStdout,
                                             .timeout = options_.command_timeout});
  return core::TrimSpace(c.output) == "active";
}

bool PPPServerManager::SwanctlHasConnection(std::string_view name) {
  host::Captured c = host::Capture(runner_, {.program = "swanctl",
                                             .args = {"--list-conns"},
                                             .output = host::Command::Output::kStdout,
                                             .timeout = options_.command_timeout});
  if (!c.ok()) {
    return false;
  }
  const std::string head = std::string(name) + ":";
  std::size_t start = 0;
  while (start < c.output.size()) {
    std::size_t end = c.output.find('\n', start);
    if (end == std::string::npos) {
      end = c.output.size();
    }
    if (std::string_view(c.output).substr(start, end - start).starts_with(head)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

PPPoEServerConfig PPPServerManager::GetPPPoEServer() {
  PPPoEServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = pppoe_;
  }
  c.running = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server").has_value();
  c.active_sessions = CountPPPSessions();
  return c;
}

PPTPServerConfig PPPServerManager::GetPPTPServer() {
  PPTPServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = pptp_;
  }
  c.running = UnitActive("pptpd");
  c.active_sessions = CountPPPSessions();
  return c;
}

L2TPServerConfig PPPServerManager::GetL2TPServer() {
  L2TPServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = l2tp_;
  }
  c.running = UnitActive("xl2tpd");
  c.active_sessions = CountPPPSessions();
  return c;
}

IPSecServerConfig PPPServerManager::GetIPSecServer() {
  IPSecServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = ipsec_;
  }
  c.running = SwanctlHasConnection("rw-server");
  c.active_sessions = CountIPSecSessions();
  return c;
}

// ---------------------------------------------------------------------------
// Servers: changes

core::Result<void> PPPServerManager::SetPPPoEServer(const PPPoEServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    PPPoEServerConfig next = pppoe_;
    next.enabled = given.enabled;
    next.one_session_per_host = given.one_session_per_host;
    if (!given.service_name.empty()) {
      next.service_name = given.service_name;
    }
    if (!given.interface.empty()) {
      next.interface = given.interface;
    }
    if (!given.default_profile.empty()) {
      next.default_profile = given.default_profile;
    }
    if (given.max_mtu > 0) {
      next.max_mtu = given.max_mtu;
    }
    if (given.max_mru > 0) {
      next.max_mru = given.max_mru;
    }
    if (auto ok = CheckPPPoEServer(next); !ok) {
      return ok;
    }
    // The checked copy is what the commit stores and publishes.
    auto saved = pppoe_file_.Commit(pppoe_, [&](auto& stored) -> core::Result<void> {
      stored = next;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  return ApplyPPPoE();
}

core::Result<void> PPPServerManager::SetPPTPServer(const PPTPServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    PPTPServerConfig next = pptp_;
    next.enabled = given.enabled;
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
    // The checked copy is what the commit stores and publishes.
    auto saved = pptp_file_.Commit(pptp_, [&](auto& stored) -> core::Result<void> {
      stored = next;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  return ApplyPPTP();
}

core::Result<void> PPPServerManager::SetL2TPServer(const L2TPServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    L2TPServerConfig next = l2tp_;
    next.enabled = given.enabled;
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
      return ok;
    }
    // The checked copy is what the commit stores and publishes.
    auto saved = l2tp_file_.Commit(l2tp_, [&](auto& stored) -> core::Result<void> {
      stored = next;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  return ApplyL2TP();
}

core::Result<void> PPPServerManager::SetIPSecServer(const IPSecServerConfig& given) {
  std::lock_guard apply(apply_mu_);
  {
    std::unique_lock lock(mu_);
    IPSecServerConfig next = ipsec_;
    next.enabled = given.enabled;
    for (auto [from, to] :
         {std::pair{&given.pool_address, &next.pool_address}, std::pair{&given.preshared_key, &next.preshared_key},
          std::pair{&given.local_subnet, &next.local_subnet}, std::pair{&given.dns_servers, &next.dns_servers}}) {
      if (!from->empty()) {
        *to = *from;
      }
    }
    if (auto ok = CheckIPSecServer(next); !ok) {
      return ok;
    }
    // No server runs on a key nobody chose.
    if (next.enabled && next.preshared_key.empty()) {
      return core::Fail(core::Invalid("preshared_key: set a pre-shared key before the server is enabled"));
    }
    // The checked copy is what the commit stores and publishes.
    auto saved = ipsec_file_.Commit(ipsec_, [&](auto& stored) -> core::Result<void> {
      stored = next;
      return {};
    });
    if (!saved) {
      return saved;
    }
  }
  return ApplyIPSec();
}

// ---------------------------------------------------------------------------
// Servers: the host (apply_mu_ held)

void PPPServerManager::StopPPPoE() {
  // Only the pppoe-server that the pid file names, and only while that pid
  // is still pppoe-server: never a process found by its name.
  if (auto pid = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server")) {
    host::Terminate(*pid, "pppoe-server", std::chrono::seconds(2));
  }
  if (auto removed = host::RemoveFile(pppoe_pid_file_); !removed) {
    logging::Printf("%sCannot remove the PPPoE server's pid file: %v", kSource, removed.error());
  }
}

core::Result<void> PPPServerManager::ApplyPPPoE() {
  PPPoEServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = pppoe_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.10.1", "10.10.10.10");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pppoe_.running = running;
    pppoe_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  StopPPPoE();
  if (!c.enabled) {
    return finish(false, "");
  }
  const fs::path options = ppp_dir_ / "pppoe-server-options";
  if (auto w = host::WriteFileAtomic(options, RenderPPPoEServerOptions(p), 0644); !w) {
    return finish(false, core::Sprintf("start failed: %v", w.error()));
  }
  host::Captured started =
      Run(options_.pppoe_server, PPPoEServerArgs(c, p, options.native(), pppoe_pid_file_.native()));
  if (!started.ok()) {
    return finish(false, core::Sprintf("start failed: %s - %v", core::TrimSpace(started.output), *started.error));
  }
  // pppoe-server goes to the background and writes its pid file there.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_wait;
  while (!host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server")) {
    return finish(false, "start failed: pppoe-server did not keep running");
  }
  return finish(true, "");
}

core::Result<void> PPPServerManager::ApplyPPTP() {
  PPTPServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = pptp_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultEncryptionProfile, "10.10.20.1", "10.10.20.10-50");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pptp_.running = running;
    pptp_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  if (!c.enabled) {
    if (host::Captured stopped = Run("systemctl", {"stop", "pptpd"}); !stopped.ok()) {
      return finish(UnitActive("pptpd"), "stop failed: " + Failure(stopped));
    }
    return finish(false, "");
  }
  if (auto w = host::WriteFileAtomic(pptpd_conf_, RenderPPTPDConf(p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  if (auto w = host::WriteFileAtomic(ppp_dir_ / "pptpd-options", RenderPPTPDOptions(c, p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  host::Captured restarted = Run("systemctl", {"restart", "pptpd"});
  const bool running = UnitActive("pptpd");
  if (!restarted.ok()) {
    return finish(running, "restart failed: " + Failure(restarted));
  }
  return finish(running, "");
}

core::Result<void> PPPServerManager::ApplyL2TP() {
  L2TPServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = l2tp_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.40.1", "10.10.40.10-10.10.40.50");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    l2tp_.running = running;
    l2tp_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  const fs::path options = ppp_dir_ / "options.xl2tpd.server";
  if (!c.enabled) {
    // The server's section leaves xl2tpd.conf, so xl2tpd stops answering as a
    // server; the clients' sections stay.
    if (auto w = host::WriteFileAtomic(options, "# disabled\n", 0644); !w) {
      // No section names the file any more: only logged.
      logging::Printf("%sCannot write %s: %v", kSource, options.native(), w.error());
    }
    if (auto w = xl2tpd_.SetServer(std::nullopt, c.port); !w) {
      return finish(false, w.error().Message());
    }
    if (host::Captured reloaded = Run("systemctl", {"reload-or-restart", "xl2tpd"}); !reloaded.ok()) {
      return finish(false, "reload failed: " + Failure(reloaded));
    }
    return finish(false, "");
  }
  if (auto w = xl2tpd_.SetServer(RenderXl2tpdServerSection(p, options.native()), c.port); !w) {
    return finish(false, w.error().Message());
  }
  if (auto w = host::WriteFileAtomic(options, RenderXl2tpdServerOptions(p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  host::Captured restarted = Run("systemctl", {"restart", "xl2tpd"});
  const bool running = UnitActive("xl2tpd");
  if (!restarted.ok()) {
    return finish(running, "restart failed: " + Failure(restarted));
  }
  return finish(running, "");
}

core::Result<void> PPPServerManager::ApplyIPSec() {
  IPSecServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = ipsec_;
  }
  const fs::path conf = swanctl_dir_ / "rw-server.conf";
  if (!c.enabled) {
    if (auto removed = host::RemoveFile(conf); !removed) {
      std::unique_lock lock(mu_);
      ipsec_.last_error = removed.error().Message();
      return core::Fail(removed.error());
    }
    // Without a running charon nothing is loaded, so nothing is left to unload.
    if (host::Captured loaded = Run("swanctl", {"--load-all"}); !loaded.ok()) {
      logging::Printf("%sUnloading the remote-access server: %s", kSource, Failure(loaded));
    }
    std::unique_lock lock(mu_);
    ipsec_.running = false;
    ipsec_.last_error.clear();
    return {};
  }
  auto fail = [this](std::string error, core::Error cause) -> core::Result<void> {
    std::unique_lock lock(mu_);
    ipsec_.last_error = std::move(error);
    return core::Fail(std::move(cause));
  };
  if (c.preshared_key.empty()) {
    return fail("no pre-shared key is set",
                core::Invalid("preshared_key: set a pre-shared key before the server is enabled"));
  }
  if (auto w = host::WriteFileAtomic(conf, RenderRWServer(c), 0600, 0755, host::FileAttributes::kExactMode); !w) {
    return fail(w.error().Message(), w.error());
  }
  // The connection loads only into a running charon: start it as the
  // site-to-site tunnels do.
  if (host::Captured started = Run("systemctl", {"start", "strongswan"}); !started.ok()) {
    logging::Printf("%sStarting strongswan: %s", kSource, Failure(started));
  }
  host::Captured loaded = Run("swanctl", {"--load-all"});
  if (!loaded.ok()) {
    return fail(std::string(core::TrimSpace(loaded.output)),
                core::Errorf("failed to load the remote-access server: %s", Failure(loaded)));
  }
  std::unique_lock lock(mu_);
  ipsec_.running = true;
  ipsec_.last_error.clear();
  return {};
}

// ---------------------------------------------------------------------------
// Sessions

std::int64_t PPPServerManager::CountPPPSessions() {
  auto links = netlink_.ListLinks();
  if (!links) {
    return 0;
  }
  return std::count_if(links->begin(), links->end(), [](const host::Link& l) { return IsPPPLink(l.name); });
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
  return std::count_if(sas.begin(), sas.end(), [](const ListedSA& sa) { return sa.state == "ESTABLISHED"; });
}

std::vector<ActivePPPSession> PPPServerManager::ListActiveSessions() {
  std::vector<ActivePPPSession> out;
  auto links = netlink_.ListLinks();
  if (!links) {
    return out;
  }
  auto addresses = netlink_.ListAddresses(AF_INET);
  for (const host::Link& link : *links) {
    if (!IsPPPLink(link.name)) {
      continue;
    }
    ActivePPPSession s;
    s.id = link.name;
    s.interface = link.name;
    s.username = "client-" + link.name;
    s.service = "ppp";
    s.uptime = "active";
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
  std::sort(out.begin(), out.end(),
            [](const ActivePPPSession& a, const ActivePPPSession& b) { return a.interface < b.interface; });
  return out;
}

core::Result<void> PPPServerManager::DisconnectSession(std::string_view name) {
  static const std::regex kPPP("ppp[0-9]+");
  if (!std::regex_match(name.begin(), name.end(), kPPP)) {
    return core::Fail(core::Invalid("invalid ppp interface"));
  }
  const std::string link(name);
  if (host::Captured down = Run("ip", {"link", "set", link, "down"}); !down.ok()) {
    logging::Printf("%sSetting %s down: %s", kSource, link, Failure(down));
  }
  // pppd keeps its pid in a file named after its link; only that pppd ends.
  if (auto pid = host::RunningFromPidFile(run_dir_ / (link + ".pid"), "pppd")) {
    host::Terminate(*pid, "pppd", std::chrono::seconds(3));
  }
  return {};
}

}  // namespace quenzo::vpn

template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPProfile>>;
template class quenzo::host::RecordStore<std::optional<std::vector<quenzo::vpn::PPPSecret>>>;
template class quenzo::host::RecordStore<quenzo::vpn::PPPoEServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::PPTPServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::L2TPServerConfig>;
template class quenzo::host::RecordStore<quenzo::vpn::IPSecServerConfig>;
