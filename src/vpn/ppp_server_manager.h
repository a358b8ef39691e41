// The PPP server side: address profiles (with the two built-in ones), user
// accounts, the PPPoE server (pppoe-server, a process of its own found
// through its pid file), the PPTP server (the pptpd unit), the L2TP server
// (the xl2tpd unit, sharing xl2tpd.conf with the L2TP clients through
// Xl2tpdConf), the IPsec remote-access server (a swanctl connection) and the
// live PPP sessions.
//
//   PPPServerManager ppp(secrets, xl2tpd, runner, netlink, {...});  // loads
//   ppp.ApplyAtStart();  // the accounts into the secrets files, then every
//                        // enabled server, in order
//
// Settings files under vpn/: ppp_profiles.json (0644), ppp_secrets.json
// (0600), pppoe_server.json, pptp_server.json (0644), l2tp_server.json,
// ipsec_server.json (0600). Every value is checked for its form before it is
// stored (vpn/ppp_server_config.h); a refused value changes nothing. The
// accounts reach /etc/ppp/chap-secrets and pap-secrets only through the one
// secrets writer (PPPSecrets), beside the clients' lines.
//
// Locks: one reader-writer lock guards the records and is never held across
// a host program; changes and applies to the host are ordered by a second
// lock of their own, which readers never take. A server change commits
// through its settings file and host::DaemonCommit: when the daemon refuses
// it (a failed restart or load), the settings, its files and the daemon are
// put back and the host's answer is the error. No process is found by its name: the
// PPPoE server is stopped through its pid file, after checking that the pid
// is still pppoe-server; a session's pppd through the pid file pppd writes
// for its link.
//
// The remote-access server has no built-in key: its default key is the
// deployment's setting (the daemon's NORVANE_IPSEC_PSK), and the server is
// not enabled while no key is set.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "vpn/ppp_profile_user.h"
#include "vpn/ppp_secrets.h"
#include "vpn/records.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {

struct ProfileChoice;

struct PPPServerOptions {
  std::filesystem::path store_dir{};       // empty: /etc/norvane-router/vpn
  std::filesystem::path ppp_dir{};         // empty: /etc/ppp
  std::filesystem::path pptpd_conf{};      // empty: /etc/pptpd.conf
  std::filesystem::path swanctl_dir{};     // empty: /etc/swanctl/conf.d
  std::filesystem::path pppoe_pid_file{};  // empty: /var/run/norvane-pppoe-server.pid
  std::filesystem::path run_dir{};         // where pppd keeps pppN.pid; empty: /var/run
  std::string pppoe_server = "/usr/sbin/pppoe-server";
  // The remote-access server's key until one is saved.
  std::string default_ipsec_psk{};
  std::chrono::milliseconds command_timeout{30'000};
  // How long a started pppoe-server may take to write its pid file.
  std::chrono::milliseconds start_wait{3'000};
};

// What a server change had the host do beside writing its files.
struct ServerChange {
  // The daemon restarted to take it ("xl2tpd"); empty when none was.
  std::string restarted;
};

class PPPServerManager {
 public:
  PPPServerManager(PPPSecrets& secrets, Xl2tpdConf& xl2tpd, host::CommandRunner& runner = host::DefaultRunner(),
                   host::Netlink& netlink = host::DefaultNetlink(), PPPServerOptions options = {});
  PPPServerManager(const PPPServerManager&) = delete;
  PPPServerManager& operator=(const PPPServerManager&) = delete;

  // Writes the accounts into the secrets files, then applies the enabled
  // servers: PPPoE, PPTP, L2TP, IPsec remote access. Failures are logged and
  // kept in each server's last_error.
  void ApplyAtStart();

  // The dial-out clients whose files carry a profile's lines (set once,
  // before the first profile change).
  void AddProfileUser(PPPProfileUser& user);

  std::vector<PPPProfile> ListProfiles();
  std::optional<PPPProfile> GetProfile(std::string_view name);
  // "profile name is required"; fills local 10.10.10.1, pool
  // 10.10.10.10-10.10.10.50 and id = name when missing (into the record).
  // The files of the clients that use the profile are rewritten in the same
  // commit; a file that cannot be written refuses the change.
  core::Result<void> SaveProfile(PPPProfile& profile);
  // "cannot delete default profile" for the two built-in names. The clients
  // that used the profile get their fallback line, in the same commit.
  core::Result<void> DeleteProfile(std::string_view name);

  std::vector<PPPSecret> ListSecrets();
  // "username and password are required"; fills service "any", profile
  // "default" and id "secret-NANOS" when missing (into the record).
  core::Result<void> SaveSecret(PPPSecret& secret);
  // "secret not found".
  core::Result<void> SetSecretState(std::string_view id, bool disabled);
  core::Result<void> DeleteSecret(std::string_view id);

  PPPoEServerConfig GetPPPoEServer();
  PPTPServerConfig GetPPTPServer();
  L2TPServerConfig GetL2TPServer();
  IPSecServerConfig GetIPSecServer();
  // Merge into the stored settings (flags always, texts when not empty,
  // numbers when above 0; the L2TP server's ipsec_secret always), check,
  // store and apply. An apply error is returned with the settings stored.
  // A server whose files already hold what the change renders and whose
  // daemon runs them (or is stopped, for a disabled server) is left alone:
  // no restart, no session ended.
  core::Result<void> SetPPPoEServer(const PPPoEServerConfig& c);
  core::Result<void> SetPPTPServer(const PPTPServerConfig& c);
  // xl2tpd also carries the L2TP clients' calls: after a restart they are
  // dialled again (SetXl2tpdRestarted), and the answer names the restart.
  core::Result<ServerChange> SetL2TPServer(const L2TPServerConfig& c);
  core::Result<void> SetIPSecServer(const IPSecServerConfig& c);

  // Tells who else has calls on xl2tpd (set once, after the start-up
  // apply): called after each restart of xl2tpd by a server change.
  void SetXl2tpdRestarted(std::function<void()> dial_again);

  // Tells the links of the dial-out clients (set once, before the servers
  // are asked for their sessions): those are no server's sessions.
  void SetDialOutLinks(std::function<bool(std::string_view link)> is_dial_out);
  // One session per ppp link that no dial-out client made, sorted by link
  // name.
  std::vector<ActivePPPSession> ListActiveSessions();
  // "invalid ppp interface" unless the name is "ppp" and digits; takes the
  // link down and ends its pppd (found through the link's pid file).
  core::Result<void> DisconnectSession(std::string_view name);
  // ppp links on the host that no dial-out client made: every server's
  // sessions, each once.
  std::int64_t CountPPPSessions();
  // The remote-access server's established IKE SAs (one swanctl
  // --list-sas); the site-to-site tunnels' are not its sessions.
  std::int64_t CountIPSecSessions();
  // The facade's figures: the sessions and whether each server runs (both
  // units in one systemctl; the remote-access server as its last accepted
  // change left it).
  PPPServerCounts Counts();

 private:
  // The servers whose sessions are pppd links.
  enum class Server { kPPPoE, kPPTP, kL2TP };
  // Each server's pppd options file, under ppp_dir_.
  static constexpr const char* kPPPoEOptions = "pppoe-server-options";
  static constexpr const char* kPPTPOptions = "pptpd-options";
  static constexpr const char* kL2TPOptions = "options.xl2tpd.server";

  using Profiles = std::map<std::string, PPPProfile, std::less<>>;
  using Secrets = std::map<std::string, PPPSecret, std::less<>>;

  void Load();
  // Writes the accounts' lines into the secrets files (the caller holds mu_,
  // in any mode).
  core::Result<void> WriteAccountSecrets(const Secrets& accounts);
  // Commit change (void(Profiles&) / void(Secrets&)) through the file's
  // store; the caller holds mu_ exclusively.
  // Commits change (void(Profiles&)) with the files of the clients that use
  // the profile named (the caller holds mu_ exclusively and the users'
  // change locks).
  template <class F>
  core::Result<void> CommitProfilesLocked(std::string_view name, F&& change);
  std::vector<std::unique_lock<std::mutex>> HoldProfileUsers();
  template <class F>
  core::Result<void> CommitSecretsLocked(F&& change);

  // Applies of the settings c (the caller holds apply_mu_, not mu_): the
  // files written and the daemon restarted or loaded; a refusal puts the
  // files back and the daemon to previous. Each reads the profiles under
  // mu_ and keeps the outcome as the live record's last_error.
  core::Result<void> ApplyPPPoE(const PPPoEServerConfig& c, const PPPoEServerConfig& previous);
  core::Result<void> ApplyPPTP(const PPTPServerConfig& c, const PPTPServerConfig& previous);
  core::Result<void> ApplyL2TP(const L2TPServerConfig& c, const L2TPServerConfig& previous,
                               ServerChange* change = nullptr);
  core::Result<void> ApplyIPSec(const IPSecServerConfig& c);
  template <class C>
  core::Result<void> Finish(C& live, core::Result<void> result);
  template <class C, class A>
  core::Result<void> CommitServer(std::unique_lock<std::shared_mutex>& lock, host::RecordStore<C>& file, C& live,
                                  C next, A&& apply);
  core::Result<void> StartPPPoE(const PPPoEServerConfig& c, const ProfileChoice& p);
  void StopPPPoE();
  bool IsSession(std::string_view link) const;
  // The server whose pppd made the link: the options file it was started
  // with; nullopt for a link no server made (or whose pppd is gone).
  std::optional<Server> MadeBy(std::string_view link) const;
  // The ppp links that server made.
  std::int64_t CountSessionsOf(Server server);
  bool UnitActive(const std::string& unit);
  host::Captured Run(std::string program, std::vector<std::string> args);

  PPPSecrets& secrets_writer_;
  Xl2tpdConf& xl2tpd_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const PPPServerOptions options_;
  const std::filesystem::path ppp_dir_;
  const std::filesystem::path pptpd_conf_;
  const std::filesystem::path swanctl_dir_;
  const std::filesystem::path pppoe_pid_file_;
  const std::filesystem::path run_dir_;

  std::shared_mutex mu_;
  Profiles profiles_;
  Secrets secrets_;
  PPPoEServerConfig pppoe_;
  PPTPServerConfig pptp_;
  L2TPServerConfig l2tp_;
  IPSecServerConfig ipsec_;
  host::RecordStore<std::vector<PPPProfile>> profiles_file_;
  host::RecordStore<std::optional<std::vector<PPPSecret>>> secrets_file_;
  host::RecordStore<PPPoEServerConfig> pppoe_file_;
  host::RecordStore<PPTPServerConfig> pptp_file_;
  host::RecordStore<L2TPServerConfig> l2tp_file_;
  host::RecordStore<IPSecServerConfig> ipsec_file_;

  std::mutex apply_mu_;
  std::function<bool(std::string_view)> is_dial_out_;
  std::function<void()> xl2tpd_restarted_;
  std::vector<PPPProfileUser*> profile_users_;
  // The remote-access connection as the last accepted apply left charon
  // (the status reads it instead of listing every connection).
  std::atomic<bool> rw_loaded_ = false;
};

}  // namespace quenzo::vpn

// Loading and saving of the stores, compiled once in ppp_server_manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPProfile>>;
extern template class quenzo::host::RecordStore<std::optional<std::vector<quenzo::vpn::PPPSecret>>>;
extern template class quenzo::host::RecordStore<quenzo::vpn::PPPoEServerConfig>;
extern template class quenzo::host::RecordStore<quenzo::vpn::PPTPServerConfig>;
extern template class quenzo::host::RecordStore<quenzo::vpn::L2TPServerConfig>;
extern template class quenzo::host::RecordStore<quenzo::vpn::IPSecServerConfig>;
