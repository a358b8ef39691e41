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
// within 15 s) and fills an empty ip_address from a running tunnel's link.
//
// Every value is checked before anything is stored (ErrorKind::kInvalid, the
// message naming the key): a link name no other tunnel holds, also for the
// far end of its pair ("ep_" + name cut to 15 bytes), an IPv4 peer, an MTU
// whose frames fit the datapath (68 to 2034; none given: 1500), the forms of
// the addresses, an ip_address a link can hold (core::IsHostAddress).
// Conflicts (kConflict), naming the holder: a name that a link of another
// program holds, and the peer and tunnel id of another tunnel (unless the
// two are bound to different local addresses), whose GRE packets the two
// could not tell apart.
//
// A change is kept only when the host took it: the new worker is built (its
// links, address and sockets) before the record is stored; when it cannot
// be, or the file cannot be written, nothing is stored and the tunnel runs
// as before (a refused enable keeps the cause in last_error).
//
// The firewall keeps the MSS clamping rule of every enabled tunnel with
// clamp_mss in its rule set (ClampMssLinks); the manager tells it when that
// set may have changed, outside its own locks, so that the firewall's lock
// may be held while it asks. Likewise it tells whoever configures links
// (bridge ports) when a tunnel's link was made again, since the new link
// has lost what was set on the old one.
//
// Locks: the change lock orders every change and is held while workers stop
// and are built (their `ip` and `iptables` commands); the records lock
// guards the records and the workers' table and is held only to read or
// publish them, so List never waits on a host command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // MTU 1500 when none, a generated MAC, id "eoip-<ns>", a local_address with a prefix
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
  // What to call with a tunnel's link once it was made again (bridge ports
  // put it back into its bridge); called without the manager's locks.
  void OnLinkRemade(std::function<void(std::string_view)> remade);

 private:
  using Records = std::map<std::string, EoIPInstance, std::less<>>;

  // The caller holds the change lock.
  core::Result<void> CheckLocked(const EoIPInstance& inst) const;
  // Stores next and has its worker built (or stopped), or changes nothing
  // and puts the old worker back; the caller holds the change lock.
  core::Result<void> Change(const EoIPInstance& next);
  // The caller holds the records lock.
  core::Result<void> CommitLocked(const std::function<void(Records&)>& change);
  void RefreshLocked(EoIPInstance& inst) const;
  // Stores a built worker and starts it, or the failure in last_error.
  void PublishLocked(const std::string& id, core::Result<std::unique_ptr<Worker>> worker);
  // Without the records lock: they run host commands or take it themselves.
  core::Result<std::unique_ptr<Worker>> BuildWorker(const EoIPInstance& t);
  std::unique_ptr<Worker> TakeWorker(std::string_view id);
  void FoldCounters(std::string_view id, const Worker& w);
  std::optional<std::string> LinkAddress(std::string_view name) const;
  void ClampChanged();
  void LinkRemade(std::string_view name);

  host::TunnelIO& io_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  std::int64_t (*const now_)();
  const std::chrono::milliseconds keepalive_;

  // The tunnels' GRE sockets, one per local address.
  GreHubs hubs_;

  std::mutex change_mu_;
  std::mutex mu_;
  Records tunnels_;
  std::map<std::string, std::unique_ptr<Worker>, std::less<>> workers_;
  host::RecordStore<std::vector<EoIPInstance>> store_;

  std::mutex hook_mu_;
  std::function<void()> clamp_changed_;
  std::function<void(std::string_view)> link_remade_;
};

}  // namespace quenzo::eoip

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::eoip::EoIPInstance>>;
