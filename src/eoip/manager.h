// The EoIP manager: the configured tunnels, kept in vpn/eoip.json (0644, live
// figures included: the counters read back seed the next workers), and one
// Worker per running tunnel.
//
//   eoip::Manager m;   // loads the file, starts nothing
//   m.StartAll();      // a worker for every enabled tunnel (failures kept in last_error)
//   ...
//   m.Shutdown();      // at daemon exit: every worker stopped, its links removed
//
// Save and enabling rebuild a tunnel's worker; disabling and Delete stop it.
// List refreshes each record's live figures (running: the peer was heard
// within 15 s) and fills an empty ip_address from the link.
//
// Every value is checked before anything is stored (ErrorKind::kInvalid, the
// message naming the key): a link name no other tunnel holds, also for the
// far end of its pair ("ep_" + name cut to 15 bytes), an IPv4 peer, an MTU
// whose frames fit the datapath (68 to 2034), the forms of the addresses.
//
// The firewall keeps the MSS clamping rule of every enabled tunnel with
// clamp_mss in its rule set (ClampMssLinks); the manager tells it when that
// set may have changed, outside its own lock, so that the firewall's lock may
// be held while it asks.
//
// One lock guards the records and workers; it is held while workers are
// stopped and built. A failed write of the file is the operation's error and
// changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "eoip/records.h"
#include "eoip/worker.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "host/tunnel_io.h"

namespace quenzo::eoip {

inline constexpr const char* kDefaultStorePath = "/etc/norvane-router/vpn/eoip.json";

struct ManagerOptions {
  std::filesystem::path file{};  // empty: kDefaultStorePath
  host::TunnelIO* io = nullptr;
  host::CommandRunner* runner = nullptr;
  host::Netlink* netlink = nullptr;
  std::int64_t (*now)() = nullptr;
  std::chrono::milliseconds keepalive{kKeepaliveInterval};
};

// "02:64:" and three random bytes and the time's nanoseconds modulo 256, in
// lower-case hexadecimal: a locally administered unicast address.
std::string GenerateMAC();
// "%d B" below 1024, else "%.1f %cB" in the largest unit of KMGTPE that
// leaves a whole part of 1 or more: 1536 gives "1.5 KB".
std::string FormatBytes(std::uint64_t bytes);

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A worker for every enabled tunnel; a failure is kept in last_error.
  void StartAll();
  // Stops every worker; the records stay.
  void Shutdown();

  // Copies with refreshed live members, by tunnel_id, then name.
  std::vector<EoIPInstance> List();
  // Completes the record in place (name "eoip-tunnel<id>" even when refused,
  // MTU 1500, a generated MAC, id "eoip-<ns>", a local_address with a prefix
  // moved to ip_address), checks, stores and starts it unless disabled. A
  // worker that fails to start leaves the record stored with last_error and
  // is the error returned. "tunnel_id must be between 1 and 65535",
  // "remote_address is required".
  core::Result<void> Save(EoIPInstance& inst);
  // "tunnel not found"; enabling a running tunnel rebuilds its worker.
  core::Result<void> SetState(std::string_view id, bool disabled);
  // "tunnel not found"; the write error.
  core::Result<void> Delete(std::string_view id);

  // The links of the enabled tunnels with clamp_mss, for the firewall.
  std::vector<std::string> ClampMssLinks();
  // What to call when that set may have changed (the firewall's apply).
  void OnClampChange(std::function<void()> changed);

 private:
  using Records = std::map<std::string, EoIPInstance, std::less<>>;

  core::Result<void> CheckLocked(const EoIPInstance& inst) const;
  core::Result<void> CommitLocked(const std::function<void(Records&)>& change);
  // Builds and starts the worker of a stored record; a failure is written
  // into the record's last_error.
  core::Result<void> StartWorkerLocked(const std::string& id);
  void StopWorkerLocked(std::string_view id);
  void RefreshLocked(EoIPInstance& inst);
  void ClampChanged();

  host::TunnelIO& io_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  std::int64_t (*const now_)();
  const std::chrono::milliseconds keepalive_;

  std::mutex mu_;
  Records tunnels_;
  std::map<std::string, std::unique_ptr<Worker>, std::less<>> workers_;
  host::RecordStore<std::vector<EoIPInstance>> store_;

  std::mutex hook_mu_;
  std::function<void()> clamp_changed_;
};

}  // namespace quenzo::eoip

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::eoip::EoIPInstance>>;
