// The DHCP client manager: one ISC dhclient per enabled client record, kept
// in dhcp_clients.json. Each client gets its own configuration file, pid file
// and lease file; all share an enter hook (no default route where the client
// does not want one), the resolver hook (dhclient never replaces
// /etc/resolv.conf; the servers a client with peer DNS learns go to the
// resolver as upstream servers) and an exit hook (a host route to the DHCP
// server).
//
// Live state (status, pid, address, gateway, lease) is refreshed from the
// pid file, the kernel's addresses and the lease file whenever clients are
// listed or synchronised. A pid from a pid file counts, and is signalled,
// only while /proc shows a dhclient started with that very pid file: a stale
// pid taken over by another process is never killed and never passes for a
// running client.
//
// When dhcp_clients.json was read at start, a sync task refreshes every
// client 1 s later and then every 5 s, and starts dhclient for every enabled
// client that runs none. Interface names are checked as link names wherever
// they enter (create, load, rename); a stored record whose name is not one is
// kept and listed but never reaches a command, a path or a hook.
//
// A change whose dhclient refuses to start (an add, an enable, a restart
// for changed options), or whose configuration file or hooks cannot be
// written (host::DaemonCommit), is answered with that refusal and taken
// back: the record, dhcp_clients.json, the client's configuration file, the
// hooks and the dhclient that ran are as they were.
//
// Locking: a change lock orders the changes, the rename and the sync pass,
// and is held across their commands (dhclient, kill, ip, systemctl) and
// waits. The records lock guards the client list and is held only to copy
// it or to publish a change, so listings (which read the live state from
// files, /proc and netlink, and run no command) never wait on dhclient.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "dhcp/client_records.h"
#include "host/daemon_commit.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"

namespace quenzo::dhcp {

inline constexpr const char* kDefaultClientStore = "/etc/norvane-router/dhcp_clients.json";

struct ClientManagerOptions {
  // Empty paths take the host's: the store above, /etc/dhcp (configuration
  // and hooks), /run (pid files), /var/lib/dhcp (lease files), /proc.
  std::filesystem::path store_path{};
  std::filesystem::path etc_dir{};
  std::filesystem::path run_dir{};
  std::filesystem::path lease_dir{};
  std::filesystem::path proc_dir{};
  // Where the resolver hook puts the servers clients with peer DNS learn;
  // empty: dnsmasq::kPeerServersDir and dnsmasq::kPeerServersFile.
  std::filesystem::path peer_servers_dir{};
  std::filesystem::path peer_servers_file{};
  // The sync task: first pass, then the period between passes.
  std::chrono::milliseconds first_sync{1000};
  std::chrono::milliseconds sync_period{5000};
  // How long a stopped dhclient gets to end before it is killed.
  std::chrono::milliseconds stop_grace{100};
  // How long a start waits for dhclient's pid file to name the new client.
  std::chrono::milliseconds start_wait{2000};
};

class Manager {
 public:
  // Creates the folders, loads dhcp_clients.json and, when it was read,
  // rewrites the enter hook and starts the sync task. Never fails.
  explicit Manager(host::CommandRunner& runner = host::DefaultRunner(), host::Netlink& netlink = host::DefaultNetlink(),
                   ClientManagerOptions options = {});
  // Stops the sync task; dhclient runs on.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Every client, live state refreshed, sorted by interface name.
  std::vector<DHCPClient> ListClients();
  // From a fresh listing: all, "bound", "searching", "disabled".
  DHCPSummary GetSummary();
  // Errors: "interface is required", "invalid interface name", "interface
  // %s does not exist on host", "interface %s is a port of bridge %s: ..."
  // (any enslaved link is refused), "dhcp client already exists for
  // interface %s", a comment with control characters, a save error. A distance
  // of 0 or less becomes 1. Starts dhclient when enabled (a failed start
  // shows as "stopped").
  core::Result<DHCPClient> AddClient(const CreateDHCPClientRequest& request);
  // Applies the members given; enabling or disabling starts or stops
  // dhclient, a changed route or peer option restarts it when enabled.
  core::Result<DHCPClient> UpdateClient(std::string_view id, const UpdateDHCPClientRequest& request);
  core::Result<void> ToggleState(std::string_view id, bool enabled);
  // Stops and starts dhclient; "cannot renew disabled dhcp client"; the
  // start's error ("failed to start dhclient: ...").
  core::Result<void> RenewLease(std::string_view id);
  // Releases the lease and stops dhclient; the client stays enabled, so the
  // next sync pass starts it again.
  core::Result<void> ReleaseLease(std::string_view id);
  // Stops dhclient, removes the pid and configuration files and the record.
  core::Result<void> DeleteClient(std::string_view id);
  // Moves the first client on old_name to new_name, under the id
  // "dhcp-NEW", restarting its dhclient when enabled. Ignored (logged) when
  // new_name is no link name or a client already has that id.
  void RenameInterface(std::string_view old_name, std::string_view new_name);

  // One sync pass (what the task runs).
  void SyncAll();
  // Stops the sync task at once, whatever it waits for, and waits for a pass
  // under way to end; dhclient runs on. Called at shutdown; idempotent.
  void Stop();

  // The files of a client on interface `name`.
  std::filesystem::path PidFile(std::string_view name) const;
  std::filesystem::path LeaseFile(std::string_view name) const;
  std::filesystem::path ConfigFile(std::string_view name) const;
  std::filesystem::path EnterHookFile() const;
  std::filesystem::path ResolverHookFile() const;
  std::filesystem::path ExitHookFile() const;

 private:
  // What the tests observe inside (tests/dhcp/client_manager_access.h).
  friend struct ClientManagerTestAccess;

  using Change = std::function<core::Result<void>(DHCPConfigStore&)>;

  void Load();
  void SyncLoop(std::stop_token stop);
  // Saves the changed list and publishes it; the caller holds change_mu_.
  core::Result<void> Commit(const Change& change);
  // Puts a changed copy of a client (live state) back in the list.
  void Publish(const DHCPClient& c);
  // The caller holds change_mu_ or mu_.
  DHCPClient* FindLocked(std::string_view id);

  // The host side; each runs with change_mu_ held, on a copy of a client.
  // Writes (content) or removes (nullopt) the file unless it is so already:
  // through commit when given, else directly; a failure is logged and
  // returned.
  core::Result<void> PutFile(host::DaemonCommit* commit, const std::filesystem::path& path,
                             const std::optional<std::string>& content, mode_t mode);
  // Rewrites the shared hooks from the records; with a commit, a write
  // that fails is the answer (without, it is logged).
  core::Result<void> SyncHooksLocked(host::DaemonCommit* commit = nullptr);
  // Writes the client's configuration and the hooks through commit, then
  // replaces the interface's dhclient with a new one. A write that fails
  // ("failed to write PATH: ...") stops and starts nothing.
  core::Result<void> StartClientLocked(DHCPClient& c, host::DaemonCommit& commit);
  // The same with a commit of its own, whose files stay on success.
  core::Result<void> StartClientLocked(DHCPClient& c);
  void StopClientLocked(DHCPClient& c);
  // What a change finds before it runs: the client as stored (none for a
  // new one) and the pid of its dhclient (0: none ran).
  struct Before {
    std::optional<DHCPClient> record;
    std::int64_t pid = 0;
  };
  Before BeforeLocked(const DHCPClient& c);
  // Starts the stored change's dhclient. When a file cannot be written or
  // dhclient refuses, the change is taken back: the record and
  // dhcp_clients.json as before (or without a new client), the
  // configuration file and the hooks as they were, and the dhclient that
  // ran before running again (untouched when the refusal came before it
  // was stopped); the refusal is the answer.
  core::Result<void> StartOrTakeBackLocked(DHCPClient& c, const Before& before);
  // ReadLiveState, then the host route to the client's DHCP server.
  void Refresh(DHCPClient& c);
  void SyncServerRouteLocked(const DHCPClient& c);
  void RemoveServerRouteLocked(const DHCPClient& c);
  // Takes the servers the link's client learnt out of the resolver's
  // servers-file (what the resolver hook does when a lease ends, for a
  // dhclient that was stopped without running its script).
  void ForgetPeerServersLocked(std::string_view name);
  // Removes the address of the link's last lease from the link, if it has it.
  void RemoveLeaseAddressLocked(std::string_view name);

  // Reads only (pid file, /proc, netlink, lease file): no lock needed.
  // Status, pid, address and lease of the client as the host has them.
  void ReadLiveState(DHCPClient& c);
  // The pid in the interface's pid file while /proc shows it as a dhclient
  // started with that pid file; else 0.
  std::int64_t RunningPIDLocked(std::string_view name);
  bool IsOurDhclient(std::int64_t pid, std::string_view name);
  void Signal(std::int64_t pid, const char* signal);
  void RunIgnored(host::Command command);

  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  const ClientManagerOptions options_;
  host::RecordStore<DHCPConfigStore> store_;

  std::mutex change_mu_;  // see Locking above
  std::mutex mu_;         // the records lock: clients_
  DHCPConfigStore clients_;

  // Last member: stopped and joined before the others go.
  std::condition_variable_any wake_;
  std::mutex wake_mu_;
  std::jthread sync_;
};

}  // namespace quenzo::dhcp

// Loading and saving of the stores, compiled once in client_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::dhcp::DHCPConfigStore>;
