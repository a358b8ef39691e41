// The IPsec site-to-site tunnels: records in vpn/ipsec.json (0600: it holds
// the pre-shared keys), written as /etc/swanctl/conf.d/tunnels.conf (0600)
// and loaded with "swanctl --load-all" (which also loads the remote-access
// server's file beside it); tunnels are initiated and terminated with
// swanctl, and their state is read from "swanctl --list-sas", tunnel by
// tunnel.
//
//   IPSecManager ipsec;  // loads ipsec.json; touches neither file nor strongSwan
//
// Every value is checked for its form before it is stored
// (vpn/ipsec_config.h), and two tunnels may not share a strongSwan name.
// A change commits through the record store and host::DaemonCommit: the
// file is saved, tunnels.conf written and loaded, and when swanctl refuses
// the load, ipsec.json, tunnels.conf, what charon holds and the records are
// put back and swanctl's reason is the error. A deleted tunnel's SAs are
// terminated once it is unloaded, so it carries no more traffic.
//
// Locks: the change lock orders the changes, the loads and the initiations'
// loads; the records lock is never held across swanctl, so the listing
// never waits for a negotiation. A start asked for over the API and the
// start or stop that a state change asks for run on the per-name queue
// (core::NameQueue): one tunnel's start or stop at a time, while different
// tunnels negotiate side by side, so a silent peer holds up no other tunnel.
// The listing shows a tunnel as "CONNECTING" until its start ended, and a
// failed start as its last_error ("no answer from the peer within 60 s"
// when charon had no answer in time; it goes on trying by itself). A stop,
// a delete or shutdown cuts a start of that tunnel short.
//
// Whenever a change or a start needs charon and finds it stopped, it starts
// the unit and has it load every file of the folder before it goes on, so a
// charon the daemon started always holds the stored tunnels.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/name_queue.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "vpn/charon.h"
#include "vpn/ipsec_config.h"
#include "vpn/records.h"

namespace quenzo::vpn {

struct IPSecStatus {
  bool running = false;  // the SA listing could be read
  std::int64_t active_sas = 0;
  std::vector<IPSecConnection> connections;
  std::string raw_status;
};

struct IPSecOptions {
  std::filesystem::path store_dir{};    // empty: /etc/norvane-router/vpn
  std::filesystem::path swanctl_dir{};  // empty: /etc/swanctl/conf.d
  std::filesystem::path vici_socket{};  // empty: kDefaultViciSocket
  // Bounds every swanctl and systemctl run but the initiation.
  std::chrono::milliseconds command_timeout{60'000};
  // How long a charon that was just started gets to listen (vpn/charon.h).
  std::chrono::milliseconds charon_wait{10'000};
  // How long a start waits for the tunnel to come up (whole seconds, at
  // least one: swanctl's own time-out).
  std::chrono::seconds initiate_wait{60};
  // Tunnels that negotiate at once; further starts wait for one to end.
  int workers = 8;
};

class IPSecManager {
 public:
  explicit IPSecManager(host::CommandRunner& runner = host::DefaultRunner(), IPSecOptions options = {});
  ~IPSecManager();
  IPSecManager(const IPSecManager&) = delete;
  IPSecManager& operator=(const IPSecManager&) = delete;

  // "connection name is required"; fills the defaults, replaces the tunnel
  // of that name or appends it, stores, writes tunnels.conf and reloads.
  core::Result<void> SaveConnection(IPSecConnection c);
  core::Result<void> DeleteConnection(std::string_view name);
  // "connection %q not found"; stores the flag, writes and reloads, then
  // starts or stops the tunnel in the background.
  core::Result<void> SetEnabled(std::string_view name, bool enabled);
  // "connection %q not found"; queues the start and returns at once (the
  // negotiation with a silent peer takes a minute).
  core::Result<void> Initiate(std::string_view name);
  // "connection %q not found" before any host program runs; "failed to
  // initiate IPSec tunnel %s: WHY", WHY being swanctl's reason or "no
  // answer from the peer within N s"; a stop requested through stop ends
  // the wait ("start of IPSec tunnel %s cancelled").
  core::Result<void> StartTunnel(std::string_view name, std::stop_token stop = {});
  // "connection %q not found" before any host program runs. A start of the
  // tunnel that is queued is dropped, one under way cut short.
  core::Result<void> StopTunnel(std::string_view name);
  IPSecStatus GetStatus();
  std::vector<IPSecConnection> List();

  // Ends the background work: what is queued is dropped, a start under way
  // cut short.
  void Stop();

 private:
  // What the tests observe inside (tests/vpn/vpn_access.h).
  friend struct IPSecManagerTestAccess;

  // Runs change on a copy of the records and commits it: saved, written,
  // loaded, and published only when charon took it.
  template <class F>
  core::Result<void> Commit(F&& change);
  // Writes tunnels.conf for next and has charon load it (change lock held).
  core::Result<void> LoadTunnels(const std::vector<IPSecConnection>& next);
  // Starts charon when it is stopped, then has it load the folder.
  core::Result<void> LoadAll();
  std::optional<ConnNames> StoredNames(std::string_view name);
  core::Result<void> Terminate(std::string_view name, const ConnNames& names);
  void Enqueue(std::string_view name, bool start);
  // Drops a queued start of the tunnel and cuts one under way short
  // (records lock held).
  void CancelStartLocked(std::string_view name);
  // The queue's work for one tunnel: what was last asked for it.
  void Work(const std::string& name, std::stop_token stop);
  host::Captured Run(std::vector<std::string> args);

  host::CommandRunner& runner_;
  const std::filesystem::path swanctl_dir_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::seconds initiate_wait_;
  const CharonLoad charon_;

  // A start or stop taken up by the queue.
  struct Underway {
    bool start = false;
    std::stop_source cancel;
  };

  std::mutex mu_;  // guards connections_, asked_, underway_ and last_errors_
  std::vector<IPSecConnection> connections_;
  std::map<std::string, bool, std::less<>> asked_;  // queued: true to start, false to stop
  std::map<std::string, Underway, std::less<>> underway_;
  std::map<std::string, std::string, std::less<>> last_errors_;
  host::RecordStore<IPSecConfig> file_;
  std::mutex host_mu_;  // the change lock: orders the writes of tunnels.conf and the loads

  // Last member: stopped before the members its work uses go.
  core::NameQueue queue_;
};

}  // namespace quenzo::vpn

// Loading and saving of the stores, compiled once in ipsec_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::vpn::IPSecConfig>;
