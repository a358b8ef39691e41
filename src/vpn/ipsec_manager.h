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
// One lock guards the records and is never held across swanctl: writing
// and loading the file is ordered by a second lock, and initiating waits
// for the negotiation without either. The start or stop that a state change
// asks for runs on a worker of the manager, in order, stopped at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "host/record_store.h"
#include "host/runner.h"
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
  std::chrono::milliseconds command_timeout{60'000};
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
  // "failed to initiate IPSec tunnel %s: %s / %s".
  core::Result<void> StartTunnel(std::string_view name);
  core::Result<void> StopTunnel(std::string_view name);
  IPSecStatus GetStatus();
  std::vector<IPSecConnection> List();

  // Ends the background worker; what is queued is dropped.
  void Stop();
  // Waits until no background start or stop is queued or running.
  void WaitIdle();

 private:
  core::Result<void> Generate();
  host::Captured Run(std::vector<std::string> args);
  void Work(std::stop_token stop);

  host::CommandRunner& runner_;
  const std::filesystem::path swanctl_dir_;
  const std::chrono::milliseconds timeout_;

  std::mutex mu_;  // guards connections_
  std::vector<IPSecConnection> connections_;
  host::RecordStore<IPSecConfig> file_;
  std::mutex host_mu_;  // orders the writes of tunnels.conf and the reloads

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<std::pair<std::string, bool>> queue_;  // name, start
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread worker_;
};

}  // namespace quenzo::vpn

// Loading and saving of the stores, compiled once in ipsec_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::vpn::IPSecConfig>;
