// The WireGuard manager: the router's WireGuard interfaces and their peers,
// kept in vpn/wireguard_interfaces.json and vpn/wireguard_peers.json (both
// 0600: they hold private and preshared keys), one wg-quick configuration
// per interface in /etc/wireguard/NAME.conf (0600), brought up and down with
// "wg-quick" and the unit "wg-quick@NAME", and peers put onto a running
// interface with "wg set" without a restart.
//
//   vpn::WireGuardManager wg;  // loads both files
//   wg.StartAtBoot();          // queues the start of every enabled interface
//   ...
//   wg.Stop();                 // at shutdown: the queued starts are dropped
//
// Every value that reaches wg-quick's file or a "wg" argument is checked for
// its form before it is stored (vpn/wireguard_config.h): a save of anything
// else is refused with an error of kind kInvalid naming the field, and
// nothing is stored or written.
//
// Locks: one lock guards the records and is never held across a host
// program or a file write of an interface's configuration. Each interface
// name has a lock of its own that orders everything done to that interface
// on the host (its configuration file, wg-quick, wg set), so two quick
// changes of one interface are applied in order while different interfaces
// start side by side. Starts and stops that a state change or the boot asks
// for run on a few background workers; a name asked for again while queued
// is applied once, in its newest state. A failed background start is kept
// as the interface's last_error until a start succeeds or it is stopped,
// and is tried again a few times (a host under load, an instance of the
// same name still going away); each start first waits for a userspace
// instance whose link a stop took down to let go of its control socket. A
// change lock orders the changes of the records. A save of an interface or
// a peer commits with the host's answer (host::DaemonCommit): the wg-quick
// files written, then the interface brought up (or down) with wg-quick, or
// "wg set" run on the running interface for a peer; when the host refuses,
// the records, both settings files, the wg-quick files and the running
// interfaces and peers are put back and the host's answer is the error.
// Handshakes with the peers are the network's answer, not the host's: they
// are never waited for.
//
// Private and preshared keys never reach the log or an error's text: the
// output of a failed wg-quick is searched for them and they are replaced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "vpn/records.h"

namespace quenzo::vpn {

inline constexpr const char* kDefaultWireGuardDir = "/etc/wireguard";
inline constexpr const char* kDefaultWireGuardSocketDir = "/run/wireguard";

struct WireGuardOptions {
  std::filesystem::path store_dir{};   // empty: kDefaultVPNStoreDir
  std::filesystem::path config_dir{};  // empty: kDefaultWireGuardDir
  // Where preshared keys wait for "wg set" (files of mode 0600, removed
  // afterwards); empty: the system's temporary folder.
  std::filesystem::path temp_dir{};
  // Background workers for starts and stops; 0: by the number of cores.
  int workers = 0;
  std::chrono::milliseconds up_timeout{60'000};
  std::chrono::milliseconds command_timeout{15'000};
  // Where the userspace implementation keeps its control sockets
  // (NAME.sock); empty: kDefaultWireGuardSocketDir.
  std::filesystem::path socket_dir{};
  // How long a start waits for the userspace instance that the stop before
  // it took down (its link gone) to let go of its control socket: a new
  // instance of the same name is refused while the old one still holds it.
  std::chrono::milliseconds socket_release_timeout{10'000};
  // A start in the background (the boot, a state change) that fails is
  // tried again after each of these waits in turn, as long as the
  // interface stays stored, enabled and down; its last_error shows the
  // latest failure meanwhile.
  std::vector<std::chrono::milliseconds> start_retries{std::chrono::seconds(2), std::chrono::seconds(5),
                                                       std::chrono::seconds(15)};
};

// A remote client's configuration as handed out.
struct WireGuardClientConfig {
  std::string config{};
  std::string public_key{};
  // Empty when the router does not have it (an existing peer's).
  std::string private_key{};
  bool new_peer = false;  // the client was stored as a peer now
};

class WireGuardManager {
 public:
  // Loads both files (a missing file is an empty list; a damaged one is
  // logged and kept aside at the next save). Starts nothing.
  explicit WireGuardManager(host::CommandRunner& runner = host::DefaultRunner(),
                            host::Netlink& netlink = host::DefaultNetlink(), WireGuardOptions options = {});
  ~WireGuardManager();
  WireGuardManager(const WireGuardManager&) = delete;
  WireGuardManager& operator=(const WireGuardManager&) = delete;

  // Queues the start of every enabled interface, in stored order, and
  // returns at once.
  void StartAtBoot();
  // Stops the workers: what is queued is dropped and a running wg-quick is
  // cancelled. Interfaces that are up stay up.
  void Stop();

  // Every interface in stored order, with running (a link of its name
  // exists), peers_count and last_error.
  std::vector<WireGuardInterface> ListInterfaces();
  // Refuses an empty name ("interface name is required (e.g. wg0)") and any
  // value of the wrong form. Without a listen port an edit keeps its own and
  // a new interface takes the first from 51820 up that no other interface
  // has; MTU 1420 when 0 or less. Derives the public key of a given private
  // key; without one an edit keeps its stored key pair and a new interface
  // gets a fresh one. Refuses a listen port another interface has
  // (kConflict, naming it); renames the interface stored as orig_name
  // (stopped, its file removed, its peers moved); stores the record
  // (replacing the one of that name), writes its configuration and brings
  // it up (or down, when disabled). A running interface takes a change of
  // its key, port, MTU or addresses in place ("wg set", the link's MTU and
  // addresses), its peers' sessions kept; it is restarted only when that
  // fails. wg-quick's refusal ("failed to start %s: %s: %w") is the error,
  // and everything is as it was. A save that changes nothing (the record,
  // its file and whether it runs, all as they are) runs and writes nothing:
  // false; true when something changed.
  core::Result<bool> SaveInterface(SaveWireGuardInterfaceRequest request);
  // Removes the interface and its peers, stops it and removes its file. A
  // name that is not stored is no error.
  core::Result<void> DeleteInterface(std::string_view name);
  // "interface %q not found"; stores the flag and queues the start or stop.
  // The state it has and is in (enabled and up, disabled and down) changes
  // nothing.
  core::Result<void> SetInterfaceEnabled(std::string_view name, bool enabled);
  // "interface %q not found" before any host program runs; writes the
  // configuration and brings the interface up now (wg-quick down, then up,
  // then the unit enabled at boot): "failed to start %s: %s: %w".
  core::Result<void> StartInterface(std::string_view name);
  // "interface %q not found" before any host program runs; disables the
  // unit and brings the interface down now.
  core::Result<void> StopInterface(std::string_view name);

  // The stored peers of the interface (all of them for ""), with the live
  // endpoint, handshake age and byte counts of running interfaces.
  std::vector<WireGuardPeer> ListPeers(std::string_view interface_filter);
  // Adds the peer or replaces the one with this key on this interface;
  // re-keys or moves it when orig_public_key names another key or
  // orig_interface another interface; writes the configuration and applies
  // the peer to the running interface.
  core::Result<void> SavePeer(SaveWireGuardPeerRequest request);
  // "peer with public key %s not found on interface %s".
  core::Result<void> SetPeerEnabled(std::string_view interface_name, std::string_view public_key, bool enabled);
  // A pair that is not stored is no error; one that no interface name and
  // key could be is refused ("interface: invalid interface name %q",
  // "public_key: not a WireGuard key ...") before anything runs.
  core::Result<void> DeletePeer(std::string_view interface_name, std::string_view public_key);
  // The configuration text of a remote client of the interface: "interface
  // %s not found"; values of the wrong form are refused naming their field.
  core::Result<std::string> GenerateClientConfig(std::string_view interface_name, std::string_view client_private_key,
                                                 std::string_view client_address, std::string_view server_endpoint,
                                                 std::string_view dns);

  // The configuration of a remote client of the interface. With public_key:
  // that stored peer's, with the private key only when given (and its own),
  // else left for the user to fill in. Without: a new client, whose key pair
  // is made (or whose private key is given) and which is stored as a peer
  // (allowed IPs: its address) before the configuration is handed out, once.
  // "interface %s not found", "peer with public key %s not found on
  // interface %s"; values of the wrong form are refused naming their field.
  core::Result<WireGuardClientConfig> ClientConfig(const WireGuardClientConfigBody& body);

  // The facade's counts: interfaces, running interfaces, stored peers. Runs
  // no host program.
  WireGuardCounts Counts();

 private:
  // What the tests observe inside (tests/vpn/vpn_access.h).
  friend struct WireGuardManagerTestAccess;

  struct Records {
    std::vector<WireGuardInterface> interfaces;
    std::vector<WireGuardPeer> peers;
  };

  // Writes both files of next through saves.
  core::Result<void> SaveRecords(host::StoreSaves& saves, const Records& next);
  // Saves both files from a changed copy, then takes the copy (the change
  // lock and the records lock held by the caller).
  template <class F>
  core::Result<void> CommitLocked(F&& change);
  // A change (change(Records&) -> core::Result<void>) committed through
  // both files and the host: each interface in touched gets its wg-quick
  // file from the changed records (or loses it, when the change removes
  // the interface) and live(next) puts the change onto the host. When the
  // host refuses, the files, the records and (restore(previous, the touched
  // interfaces whose links existed before)) the running interfaces and
  // peers go back, and the host's answer is the error. Takes the change
  // lock, the interfaces' host locks and the records lock, which is
  // released while the host works.
  template <class F, class L, class R>
  core::Result<void> CommitHost(std::vector<std::string> touched, F&& change, L&& live, R&& restore);
  // The keys a failed wg-quick's output must not show: the interface's
  // private key and every preshared key.
  static std::vector<std::string> SecretsOf(const Records& records, const std::string& name);
  // wg-quick down (what an earlier run left, when its link is there), then,
  // once the userspace instance that took down has let go of its control
  // socket, up; with
  // at_boot the unit is enabled too (a failure logged). wg-quick's refusal
  // is the error ("failed to start %s: %s: %w"), secrets hidden.
  core::Result<void> BringUp(const std::string& name, const std::vector<std::string>& secrets, bool at_boot,
                             std::stop_token stop = {});
  // Whether the save of iface (completed from the stored record of its
  // name by complete) would change nothing: the record as stored, its file
  // as it would be written, and it runs unless disabled.
  bool Unchanged(WireGuardInterface& iface, const std::function<void(const WireGuardInterface*)>& complete);
  // Puts the change of a running interface onto it in place: key and listen
  // port through "wg set", MTU and addresses on its link. Peers are not
  // touched.
  core::Result<void> ApplyInterfaceLive(const WireGuardInterface& from, const WireGuardInterface& to);
  // The wg-quick file of the interface in records; nullopt when it is not
  // stored.
  static core::Result<std::optional<std::string>> ConfigText(const Records& records, const std::string& name);
  // The lock of one interface on the host.
  std::shared_ptr<std::mutex> HostLock(const std::string& name);
  // Writes NAME.conf from the current records (host lock held); nothing when
  // the interface is not stored.
  core::Result<void> WriteConfig(const std::string& name);
  core::Result<void> StartSequence(const std::string& name, std::stop_token stop = {});
  void StopSequence(const std::string& name, std::stop_token stop = {});
  // Puts the stored peer onto the running interface, or removes it there;
  // wg's refusal is the error (without the preshared key).
  core::Result<void> ApplyPeerLive(const WireGuardPeer& peer, std::stop_token stop = {});
  core::Result<void> RemovePeerLive(const std::string& iface, const std::string& key);
  // The running interface's peer of that key as previous had it (removed
  // when previous had none, or a disabled one); a failure is logged.
  void PutPeerBack(const Records& previous, const std::string& iface, const std::string& key);
  bool LinkExists(const std::string& name);
  std::set<std::string, std::less<>> LinkNames();
  // Removes the interface's wg-quick file; a failure is logged.
  void RemoveConfig(const std::string& name);
  void SetLastError(const std::string& name, std::string error);

  // Waits (up to socket_release_timeout_, or a stop) while a userspace
  // instance still holds the control socket of an interface whose link is
  // gone.
  void AwaitSocketRelease(const std::string& name, std::stop_token stop);

  void Queue(const std::string& name);
  // Brings the interface to its stored state; a failed start is tried
  // again after each of start_retries_ (the host lock is not held while
  // waiting).
  void Reconcile(const std::string& name, std::stop_token stop);
  // One attempt of Reconcile under the interface's host lock: false only
  // when a start failed; true when it is done or there is nothing to do (the
  // interface deleted, disabled, or on a retry found up by a change of its
  // own).
  bool ReconcileOnce(const std::string& name, std::stop_token stop, bool retry);

  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const std::filesystem::path config_dir_;
  const std::filesystem::path temp_dir_;
  const std::chrono::milliseconds up_timeout_;
  const std::chrono::milliseconds command_timeout_;
  const std::filesystem::path socket_dir_;
  const std::chrono::milliseconds socket_release_timeout_;
  const std::vector<std::chrono::milliseconds> start_retries_;

  // Orders the changes of the records: a save holds it while the host
  // takes the change, so no other change is published in between.
  std::mutex change_mu_;
  std::mutex mu_;  // guards records_ and last_errors_
  Records records_;
  std::map<std::string, std::string, std::less<>> last_errors_;
  host::RecordStore<std::vector<WireGuardInterface>> interfaces_file_;
  host::RecordStore<std::vector<WireGuardPeer>> peers_file_;

  core::NameLocks host_locks_;

  // The starts and stops; last, so its workers end before what they use.
  core::NameQueue queue_;
};

}  // namespace quenzo::vpn

// Loading and saving of the stores, compiled once in wireguard_manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::WireGuardInterface>>;
extern template class quenzo::host::RecordStore<std::vector<quenzo::vpn::WireGuardPeer>>;
