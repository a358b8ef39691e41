// The PPP dial-out clients: PPPoE and PPTP through the host's pppd (a peers
// file each, dialled with pon), L2TP through xl2tpd (a section of
// xl2tpd.conf and a pppd options file each, dialled through xl2tpd's control
// pipe). The three kinds share one shape (PPPClientManager): records in
// vpn/{pppoe,pptp,l2tp}_instances.json (0600: they hold passwords), the
// operations List, Save, Delete, SetEnabled, Connect and Disconnect, and the
// status read from the host at every listing.
//
// Every value is checked for its form before it is stored
// (vpn/ppp_client_config.h), so none can add a pppd option or a line to a
// peers, options, secrets or xl2tpd file. The clients' credentials reach
// chap-secrets and pap-secrets only through the one secrets writer, and
// xl2tpd.conf only through Xl2tpdConf, beside the PPP server's parts.
//
// Processes: each client's pppd keeps its pid and, once up, its link's name
// in /run/ppp-NAME.pid (the "linkname" line of its files). A hang-up ends
// the pppd that file names, after /proc shows it is pppd; the status and the
// link of a client come from the same file. Nothing is found by its name in
// the process list.
//
// Commit: a save, a delete or a rename stores the records and writes,
// through one host::DaemonCommit, the kind's files and its parts of the
// shared ones (the secrets lines, xl2tpd.conf's sections, each through its
// one writer, held across the commit); for L2TP the running xl2tpd then
// takes the clients that changed through its control pipe (a LAC removed,
// or removed and added again), and is restarted only when no xl2tpd reads
// the pipe (the answer says so). When any of that is refused, the settings
// file, the records, the client's files and the shared files are put back,
// xl2tpd is brought back to the clients as they were, and the refusal is
// the operation's answer. Dialling is the far end's answer, not the host's
// taking of the files: it stays in the background.
//
// Profiles: the PPTP and L2TP clients' files carry the lines of their PPP
// profile; a profile change rewrites them in its own commit
// (PPPProfileUser).
//
// Locks: a change lock orders the changes and is held across each whole
// change; the records lock is never held while pon, pppd, xl2tpd or
// systemctl run, so listings never wait on them. Each client has a lock of
// its own that orders its dial and hang-up. The dial or hang-up that a save
// or state change asks for runs on a worker of the manager; a client asked
// for again while queued is handled once, in its newest state. A background
// dial's failure shows as the client's last_error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/name_locks.h"
#include "core/name_queue.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "vpn/ppp_profile_user.h"
#include "vpn/ppp_secrets.h"
#include "vpn/records.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::host {
class DaemonCommit;
}  // namespace quenzo::host

namespace quenzo::vpn {

class PPPServerManager;

struct PPPClientOptions {
  std::filesystem::path store_dir{};     // empty: /etc/norvane-router/vpn
  std::filesystem::path ppp_dir{};       // empty: /etc/ppp (peers/, options.l2tpd.NAME)
  std::filesystem::path run_dir{};       // empty: /var/run (ppp-NAME.pid)
  std::filesystem::path control_pipe{};  // empty: /var/run/xl2tpd/l2tp-control
  std::chrono::milliseconds command_timeout{30'000};
  // How long xl2tpd may take to answer a command of its control pipe.
  std::chrono::milliseconds control_timeout{5'000};
  int workers = 2;
};

// What a change had the host do beside writing its files.
struct ClientChange {
  // The daemon restarted to take it ("xl2tpd"), ending every call it
  // carried; empty when none was.
  std::string restarted;
};

template <class R>
class PPPClientManager {
 public:
  virtual ~PPPClientManager();
  PPPClientManager(const PPPClientManager&) = delete;
  PPPClientManager& operator=(const PPPClientManager&) = delete;

  // Every client in stored order with running, assigned_ip, ppp_device and
  // the last background dial's failure.
  std::vector<R> List();
  // Checks, fills the defaults, stores (replacing the client of that name)
  // with its host files (see Commit above) and dials (or, when disabled,
  // hangs up) in the background.
  core::Result<ClientChange> Save(R record);
  // Removes the client's record and files (see Commit above), then hangs
  // up. An unknown name is no error.
  core::Result<ClientChange> Delete(std::string_view name);
  // "instance %q not found"; stores the flag and dials or hangs up in the
  // background.
  core::Result<void> SetEnabled(std::string_view name, bool enabled);
  // "instance %q not found" before any host program runs; dials now
  // (after hanging up) and returns the dialler's failure.
  core::Result<void> Connect(std::string_view name);
  // "instance %q not found" before any host program runs; hangs up now.
  core::Result<void> Disconnect(std::string_view name);

  // The facade's counts.
  KindCounts Counts();
  // True when the link is the ppp link of a client of this kind that sets
  // the default route (the route through it is the daemon's own).
  bool OwnsDefaultRoute(std::string_view link);
  // True when the link is the ppp link of a running client of this kind:
  // a dial-out link, not a session of the PPP servers.
  bool OwnsLink(std::string_view link);

  // Ends the background worker; what is queued is dropped.
  void Stop();

 protected:
  PPPClientManager(std::string kind, const std::string& file_name, host::CommandRunner& runner, host::Netlink& netlink,
                   PPPClientOptions options);

  // The kind's required fields, defaults and checks.
  virtual core::Result<void> Prepare(R& record) = 0;
  // The writer of the shared files the kind has parts of, held across each
  // commit.
  virtual std::unique_lock<std::mutex> HoldSharedFiles() = 0;
  // Writes through commit the files of the clients in written (saved or
  // renamed), removes those of the clients in removed, and hands all's
  // parts of the shared files to their writers; all is every record as the
  // change leaves them.
  virtual core::Result<void> WriteFiles(host::DaemonCommit& commit, const std::vector<R>& written,
                                        const std::vector<std::string>& removed, const std::vector<R>& all) = 0;
  // Has the running daemon take the files written for the records going
  // from from to to; run with the two swapped after a refusal, on the files
  // put back. Nothing to take by default: pppd reads its files when it
  // dials.
  virtual core::Result<ClientChange> TakeFiles(const std::vector<R>& from, const std::vector<R>& to);
  virtual core::Result<void> Dial(const std::string& name) = 0;
  virtual void HangUp(const std::string& name) = 0;

  // Ends the pppd of the client (through its pid file).
  void EndPPPd(const std::string& name);
  // Writes through write the files of the clients whose profile in effect
  // is profile (PPTP and L2TP, for PPPProfileUser).
  core::Result<void> RewriteUsing(std::string_view profile, const std::function<core::Result<void>(const R&)>& write);
  host::Captured Run(std::string program, std::vector<std::string> args);
  // What a change does to a copy of the records, naming the clients whose
  // files it writes or removes.
  using Change = std::function<core::Result<void>(std::vector<R>& next, std::vector<R>& written,
                                                  std::vector<std::string>& removed)>;
  // Stores the change and has the host take its files, or leaves records,
  // files and daemon as they were and returns the refusal (change_mu_ held).
  core::Result<ClientChange> CommitLocked(const Change& change);
  std::vector<R> Snapshot();
  // Asks for the client's dial or hang-up, as its stored state says, on
  // the background workers.
  void Queue(const std::string& name);

  const std::string kind_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const PPPClientOptions options_;
  const std::filesystem::path ppp_dir_;
  const std::filesystem::path run_dir_;
  const std::filesystem::path control_pipe_;

  std::mutex mu_;  // guards records_ and last_errors_
  std::vector<R> records_;
  std::map<std::string, std::string, std::less<>> last_errors_;
  host::RecordStore<std::vector<R>> file_;
  // Orders the changes: held across a whole change, its files and the
  // daemon's restart; taken before mu_, never by a reader.
  std::mutex change_mu_;

 private:
  // What the tests observe inside (tests/vpn/vpn_access.h).
  friend struct PPPClientManagerTestAccess;

  bool Stored(const std::string& name);
  std::shared_ptr<std::mutex> HostLock(const std::string& name);
  void PublishRouteOwners();  // mu_ held
  void Reconcile(const std::string& name);
  void SetLastError(const std::string& name, std::string error);

  core::NameLocks host_locks_;
  // The clients that set the default route, read without mu_ by the routing
  // area's clean-up.
  std::mutex owners_mu_;
  std::shared_ptr<const std::set<std::string, std::less<>>> route_owners_;

  // The dials and hang-ups; last, so its workers end before what they use.
  core::NameQueue queue_;
};

// PPPoE clients: a peers file each, dialled with pon, following interface
// renames.
class PPPoEManager final : public PPPClientManager<PPPoEInstance> {
 public:
  PPPoEManager(PPPSecrets& secrets, host::CommandRunner& runner = host::DefaultRunner(),
               host::Netlink& netlink = host::DefaultNetlink(), PPPClientOptions options = {});
  // Clients on the old interface follow its new name; their peers files are
  // written again so the next dial uses it.
  void RenameInterface(std::string_view old_name, std::string_view new_name);
  // Hands the stored clients' lines to the secrets writer without writing
  // (the PPP server's start-up write follows).
  void PutSecrets();
  // A peers file is shared by the kinds that dial with pon: a name a PPTP
  // client holds is refused.
  void SetNameTaken(std::function<bool(std::string_view)> taken) { name_taken_ = std::move(taken); }
  bool Has(std::string_view name);

 private:
  core::Result<void> Prepare(PPPoEInstance& r) override;
  std::unique_lock<std::mutex> HoldSharedFiles() override { return secrets_.Hold(); }
  core::Result<void> WriteFiles(host::DaemonCommit& commit, const std::vector<PPPoEInstance>& written,
                                const std::vector<std::string>& removed,
                                const std::vector<PPPoEInstance>& all) override;
  core::Result<void> Dial(const std::string& name) override;
  void HangUp(const std::string& name) override;

  PPPSecrets& secrets_;
  std::function<bool(std::string_view)> name_taken_;
};

// PPTP clients: a peers file each with the lines of their PPP profile,
// dialled with pon (after checking the files the peers file names).
class PPTPManager final : public PPPClientManager<PPTPInstance>, public PPPProfileUser {
 public:
  PPTPManager(PPPSecrets& secrets, PPPServerManager* ppp_server, host::CommandRunner& runner = host::DefaultRunner(),
              host::Netlink& netlink = host::DefaultNetlink(), PPPClientOptions options = {});
  void PutSecrets();
  void SetNameTaken(std::function<bool(std::string_view)> taken) { name_taken_ = std::move(taken); }
  bool Has(std::string_view name);

  std::unique_lock<std::mutex> HoldChanges() override { return std::unique_lock(change_mu_); }
  core::Result<void> RewriteForProfile(host::DaemonCommit& commit, std::string_view profile,
                                       const PPPProfileLookup& lookup) override;

 private:
  core::Result<void> Prepare(PPTPInstance& r) override;
  std::unique_lock<std::mutex> HoldSharedFiles() override { return secrets_.Hold(); }
  core::Result<void> WriteFiles(host::DaemonCommit& commit, const std::vector<PPTPInstance>& written,
                                const std::vector<std::string>& removed, const std::vector<PPTPInstance>& all) override;
  core::Result<void> WritePeers(host::DaemonCommit& commit, const PPTPInstance& r, const PPPProfileLookup& lookup);
  // The options file the peers files name: the pptp package's, which pppd
  // needs to dial.
  std::filesystem::path OptionsFile() const { return ppp_dir_ / "options.pptp"; }
  core::Result<void> Dial(const std::string& name) override;
  void HangUp(const std::string& name) override;

  PPPSecrets& secrets_;
  PPPServerManager* ppp_server_;
  std::function<bool(std::string_view)> name_taken_;
};

// L2TP clients: a section of xl2tpd.conf and an options file each; the
// running xl2tpd is told of changed clients, dials and hangs up through its
// control pipe (host/control_pipe.h: one command at a time, each waiting
// for xl2tpd's answer, never under the records lock).
class L2TPManager final : public PPPClientManager<L2TPInstance>, public PPPProfileUser {
 public:
  L2TPManager(Xl2tpdConf& xl2tpd, PPPServerManager* ppp_server, host::CommandRunner& runner = host::DefaultRunner(),
              host::Netlink& netlink = host::DefaultNetlink(), PPPClientOptions options = {});
  // Hands the stored clients' sections to xl2tpd.conf's writer without
  // writing (the PPP server's start-up write follows).
  void PutSections();
  // xl2tpd was restarted for another owner of its file (the L2TP server),
  // ending every call it carried: each enabled client is dialled again in
  // the background, once the new xl2tpd reads its control pipe.
  void DialAgain();

  std::unique_lock<std::mutex> HoldChanges() override { return std::unique_lock(change_mu_); }
  core::Result<void> RewriteForProfile(host::DaemonCommit& commit, std::string_view profile,
                                       const PPPProfileLookup& lookup) override;

 private:
  core::Result<void> Prepare(L2TPInstance& r) override;
  std::unique_lock<std::mutex> HoldSharedFiles() override { return xl2tpd_.Hold(); }
  core::Result<void> WriteFiles(host::DaemonCommit& commit, const std::vector<L2TPInstance>& written,
                                const std::vector<std::string>& removed, const std::vector<L2TPInstance>& all) override;
  core::Result<ClientChange> TakeFiles(const std::vector<L2TPInstance>& from,
                                       const std::vector<L2TPInstance>& to) override;
  core::Result<void> WriteOptions(host::DaemonCommit& commit, const L2TPInstance& r, const PPPProfileLookup& lookup);
  core::Result<void> Dial(const std::string& name) override;
  void HangUp(const std::string& name) override;
  std::filesystem::path OptionsFile(const std::string& name) const;
  std::string Sections(const std::vector<L2TPInstance>& all) const;
  // One exchange with xl2tpd through its control pipe.
  core::Result<std::string> Ask(const std::string& command);

  Xl2tpdConf& xl2tpd_;
  PPPServerManager* ppp_server_;
  // xl2tpd reads one command at a time: one exchange at a time.
  std::mutex pipe_mu_;
  // Until then a dial waits for a restarted xl2tpd to read its pipe.
  std::atomic<std::chrono::steady_clock::time_point> restarted_until_{};
};

extern template class PPPClientManager<PPPoEInstance>;
extern template class PPPClientManager<PPTPInstance>;
extern template class PPPClientManager<L2TPInstance>;

}  // namespace quenzo::vpn

// Loading and saving of the stores, compiled once in ppp_client_manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPPoEInstance>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::PPTPInstance>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::L2TPInstance>>;
