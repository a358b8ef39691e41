// The manager of the encrypted UDP tunnels: the configured tunnels, kept in
// vpn/zororov_instances.json (0600: it holds the pre-shared keys; every live
// figure zeroed), and one TunnelRunner per running tunnel.
//
//   zororov::Manager m;   // loads the file, starts nothing
//   m.StartAll();         // a runner for every enabled tunnel (failures logged)
//   ...
//   m.Shutdown();         // at daemon exit: every runner stopped, links removed
//
// Save and enabling restart a tunnel; disabling, Delete and StopTunnel stop
// it. A tunnel that is saved but cannot start stays stored, not running, with
// the cause in its listing's last_error and in the log (Save) or in the
// error (StartTunnel, ToggleState).
//
// Every value is checked before anything is stored (ErrorKind::kInvalid, the
// message naming the key): mode and psk are required (a key of 16 bytes or
// more without control characters), the name must be a
// link name no other tunnel holds, the MTU must fit the datagram buffers (68
// to 2020), the port, the addresses and the peer's endpoint must have their
// forms. Refused as conflicts (kConflict), naming the holder: a key another
// tunnel has, a name that a link of another program holds, and a port that
// another tunnel listens on or (for a tunnel saved enabled) another socket
// holds; the new runner is made before anything is stored, so such a save
// leaves the tunnel running as before. A save without a name gets the
// first of "zororov<count>", "zororov<count+1>", ... that neither a tunnel
// nor a link holds.
//
// Locks: the change lock orders every operation but the readers, and is held
// while runners stop and start (their device commands included). The records
// lock guards the records, the runners' table and the start errors; it is
// held only to read or publish them, never across a host command, so List
// and GetSummaryStats never wait on one. A failed write of the file is the
// operation's error and changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/netlink.h"
#include "host/record_store.h"
#include "host/runner.h"
#include "host/tunnel_io.h"
#include "zororov/counter_store.h"
#include "zororov/records.h"
#include "zororov/tunnel_runner.h"

namespace quenzo::zororov {

inline constexpr const char* kDefaultInstancesFile = "/etc/norvane-router/vpn/zororov_instances.json";
inline constexpr const char* kCountersFileName = "zororov_counters.json";
// The shortest pre-shared key text taken (a generated key has 64 bytes).
inline constexpr std::size_t kMinPSKBytes = 16;
inline constexpr const char* kAlgorithmCrypto = "ChaCha20-Poly1305 AEAD";
inline constexpr const char* kAlgorithmCompress = "Adaptive LZ4 (Dynamic Threshold)";

struct ManagerOptions {
  // Empty: kDefaultInstancesFile. The counter floors live beside it.
  std::filesystem::path file{};
  host::TunnelIO* io = nullptr;           // null: the real sockets and devices
  host::CommandRunner* runner = nullptr;  // null: the system's
  host::Netlink* netlink = nullptr;       // null: the system's
  std::uint64_t (*now)() = nullptr;       // the counters' clock; null: real time
  std::chrono::milliseconds keepalive{kKeepaliveInterval};
};

// A new pre-shared key: 32 bytes of the system's random source as 64
// lower-case hexadecimal digits.
core::Result<std::string> GenerateSecureKey();

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every enabled tunnel; failures are logged and the others start.
  void StartAll();
  // Stops every runner. The stored tunnels are kept.
  void Shutdown();

  // Every tunnel sorted by name (bytes): running ones as their runner
  // reports them (with the stored disabled flag and comment), the others as
  // stored with running false.
  std::vector<TunnelInstance> List();
  SummaryStats GetSummaryStats();

  // Fills the defaults ("zororov-<ns>" id, a free "zororov<n>" name, MTU 1420,
  // port 51830 for mode "server", the creation time), checks, stores and
  // (re)starts the tunnel unless disabled. Returns the tunnel as stored, as
  // its runner reports it when it runs. "failed to save configuration: %w".
  core::Result<TunnelInstance> Save(TunnelInstance t);
  // Stops and removes the tunnel; an id that is not stored is no error.
  core::Result<void> Delete(std::string_view id);
  // Clears disabled, stores, and (re)starts. "tunnel not found: %s".
  core::Result<void> StartTunnel(std::string_view id);
  // Stops the runner; the stored tunnel is not changed. Always succeeds.
  core::Result<void> StopTunnel(std::string_view id);
  // Stores the flag; stops, or (re)starts. "tunnel not found: %s".
  core::Result<void> ToggleState(std::string_view id, bool disabled);

 private:
  using Instances = std::map<std::string, TunnelInstance, std::less<>>;

  // The caller holds the change lock (the records cannot change meanwhile).
  core::Result<void> CheckLocked(const TunnelInstance& t) const;
  // A local_address whose subnet no other link of the host shares: the
  // kernel would route those neighbours into the tunnel.
  core::Result<void> CheckSubnetFreeLocked(const TunnelInstance& t) const;
  std::string DefaultName() const;
  // The caller holds the records lock for writing.
  core::Result<void> CommitLocked(const std::function<void(Instances&)>& change);
  // The record as listed; the caller holds the records lock.
  TunnelInstance LiveLocked(const TunnelInstance& t) const;
  // The caller holds the change lock; each takes the records lock only to
  // publish. StartRunner stops any runner of the tunnel first.
  core::Result<void> StartRunner(const TunnelInstance& t);
  core::Result<std::unique_ptr<TunnelRunner>> NewRunner(const TunnelInstance& t);
  // Starts a built runner and puts it into the table, or keeps why it could
  // not be built for the listing.
  void PublishRunner(const std::string& id, core::Result<std::unique_ptr<TunnelRunner>> runner);
  // Whether a runner ran.
  bool StopRunner(std::string_view id);

  host::TunnelIO& io_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  std::uint64_t (*const now_)();
  const std::chrono::milliseconds keepalive_;

  std::mutex change_mu_;
  std::shared_mutex mu_;
  Instances instances_;
  std::map<std::string, std::unique_ptr<TunnelRunner>, std::less<>> runners_;
  // Why a tunnel that should run does not: its last start's error.
  std::map<std::string, std::string, std::less<>> start_errors_;
  host::RecordStore<std::vector<TunnelInstance>> store_;
  CounterStore counters_;
};

}  // namespace quenzo::zororov

// Loading and saving of the stores, compiled once in manager.cc.
extern template class quenzo::host::RecordStore<std::vector<quenzo::zororov::TunnelInstance>>;
