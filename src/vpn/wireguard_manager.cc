/*
 * Keeps WireGuard interfaces and peers in two JSON stores and makes the host follow them through
 * wg-quick, wg, systemctl and netlink. Saves of an interface, and every change of a peer, run
 * through CommitHost: records, wg-quick files and the running interface change together or are put
 * back. Starts at boot and the enable switch only queue a name, which a worker brings in line with
 * its record in Reconcile. Locks nest in one order: change_mu_, then the per-interface host locks
 * by name, then mu_, which guards records_ and last_errors_. Host commands run under the host lock
 * but not under mu_, because their results are recorded through SetLastError, which takes mu_
 * itself.
 */
#include "vpn/wireguard_manager.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/daemon_commit.h"
#include "host/record_store_impl.h"
#include "host/secret_file.h"
#include "host/settings_file.h"
#include "host/unix_socket.h"
#include "host/waits.h"
#include "logging/log_store.h"
#include "vpn/config_helpers.h"
#include "vpn/wireguard_config.h"
#include "vpn/wireguard_keys.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWireGuardSource = "[WireGuard] ";

// Prefers the configured folder, then the system's temporary folder, then /tmp when the system
// names none. The private files that carry keys to "wg" are created here.
fs::path TempDirOr(const fs::path& p) {
  if (!p.empty()) {
    return p;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

// A positive request is taken as it is, without an upper bound. Otherwise the core count is held
// between 2 and 8: 16 cores give 8 workers, and an unknown count, which the library reports as 0,
// gives 2.
int WorkersFor(int requested) {
  if (requested > 0) {
    return requested;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2U, 8U));
}

// The pointer goes into the vector itself, so it holds only until the list grows, shrinks or is
// replaced; for records_ that also means only while mu_ is held. Null when no interface has the
// name.
WireGuardInterface* FindInterface(std::vector<WireGuardInterface>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WireGuardInterface& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// A peer is identified by interface and public key together; the same key may stand under two
// interfaces as two peers.
WireGuardPeer* FindPeer(std::vector<WireGuardPeer>& list, std::string_view iface, std::string_view key) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const WireGuardPeer& p) { return p.interface == iface && p.public_key == key; });
  return it == list.end() ? nullptr : &*it;
}

void ErasePeers(std::vector<WireGuardPeer>& list, std::string_view iface, std::string_view key) {
  std::erase_if(list, [&](const WireGuardPeer& p) { return p.interface == iface && p.public_key == key; });
}

std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The addresses wg-quick puts on the interface's link: those of its Address
// line, which "0.0.0.0/0" leaves out.
std::vector<core::IPPrefix> InterfaceAddresses(const WireGuardInterface& iface) {
  // An item that does not parse as a prefix is left out without an error. ApplyInterfaceLive
  // compares two of these lists to find what to add to the link and what to take off.
  std::vector<core::IPPrefix> out;
  if (iface.address.empty() || iface.address == "0.0.0.0/0") {
    return out;
  }
  for (const std::string& item : RangeListItems(iface.address)) {
    if (auto prefix = core::ParseCIDR(item)) {
      out.push_back(*prefix);
    }
  }
  return out;
}

}  // namespace

// The queue's callback uses the other members through this, but nothing is pushed during
// construction, so no worker sees records_ before both stores are loaded and tidied below. Both
// files get mode 0600 because they hold private and preshared keys.
WireGuardManager::WireGuardManager(host::CommandRunner& runner, host::Netlink& netlink, WireGuardOptions options)
    : runner_(runner),
      netlink_(netlink),
      config_dir_(PathOr(options.config_dir, kDefaultWireGuardDir)),
      temp_dir_(TempDirOr(options.temp_dir)),
      up_timeout_(options.up_timeout),
      command_timeout_(options.command_timeout),
      socket_dir_(PathOr(options.socket_dir, kDefaultWireGuardSocketDir)),
      socket_release_timeout_(options.socket_release_timeout),
      start_retries_(options.start_retries),
      interfaces_file_(PathOr(options.store_dir, kDefaultVPNStoreDir) / "wireguard_interfaces.json",
                       {.mode = 0600, .dir_mode = 0755, .source = kWireGuardSource}),
      peers_file_(PathOr(options.store_dir, kDefaultVPNStoreDir) / "wireguard_peers.json",
                  {.mode = 0600, .dir_mode = 0755, .source = kWireGuardSource}),
      queue_(WorkersFor(options.workers),
             [this](const std::string& name, std::stop_token stop) { Reconcile(name, stop); }) {
  interfaces_file_.Load(records_.interfaces);
  peers_file_.Load(records_.peers);
  // The same normalisation as in SavePeer, so a peer from a file edited by hand has the same form
  // as one that was saved.
  for (WireGuardPeer& p : records_.peers) {
    auto [addr, port] = CleanEndpoint(p.endpoint_address, p.endpoint_port);
    p.endpoint_address = std::move(addr);
    p.endpoint_port = port;
  }
  for (WireGuardInterface& i : records_.interfaces) {
    // Live members are the listing's; a stored value of them means nothing.
    i.running = false;
    i.peers_count = 0;
    i.last_error.clear();
  }
}

// Ends the workers while all members still exist, since a running Reconcile uses the records, the
// locks and the command runner.
WireGuardManager::~WireGuardManager() { Stop(); }

// ---------------------------------------------------------------------------
// Records

core::Result<void> WireGuardManager::SaveRecords(host::StoreSaves& saves, const Records& next) {
  // The interfaces file, then the peers file; when the second cannot be
  // written the first is put back, so both keep describing one state.
  if (auto saved = saves.Save(interfaces_file_, next.interfaces); !saved) {
    return saved;
  }
  return saves.Save(peers_file_, next.peers);
}

// Changes the records alone: the host step given to CommitStores does nothing, and the caller
// brings the host in line afterwards. The caller holds mu_, and change_mu_ as well, so that no
// CommitHost is under way.
template <class F>
core::Result<void> WireGuardManager::CommitLocked(F&& change) {
  return host::CommitStores(
      records_, std::forward<F>(change),
      [&](host::StoreSaves& saves, const Records& next) { return SaveRecords(saves, next); },
      [](const Records&) -> core::Result<void> { return {}; });
}

// Runs one change across records, files and host. change edits a copy of the records, live brings
// the running interfaces to that copy, and restore gets the records as they were, with the names
// that were up, to undo a live step that failed. touched must name every interface whose file or
// link the change can affect, as only those are locked and written.
template <class F, class L, class R>
core::Result<void> WireGuardManager::CommitHost(std::vector<std::string> touched, F&& change, L&& live, R&& restore) {
  std::lock_guard changes(change_mu_);
  std::sort(touched.begin(), touched.end());
  // SavePeer usually passes the same name twice. Without this the second lock of one std::mutex by
  // the same thread would hang or worse.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  // The interfaces' host locks first (in name order), then the records lock,
  // as the workers take them.
  std::vector<std::shared_ptr<std::mutex>> locks;
  // Declared after locks so that it is destroyed first: each mutex is released while its
  // shared_ptr still keeps it alive.
  std::vector<std::unique_lock<std::mutex>> held;
  for (const std::string& name : touched) {
    locks.push_back(HostLock(name));
    held.emplace_back(*locks.back());
  }
  // Which of them run now: what a refused change brings back up.
  std::set<std::string, std::less<>> up_before;
  // Asked with the host locks held, so no worker can start or stop one of these links between this
  // look and the end of the change.
  for (const std::string& name : touched) {
    if (LinkExists(name)) {
      up_before.insert(name);
    }
  }
  std::unique_lock lock(mu_);
  // A full copy, taken before the commit touches records_. restore needs the old keys, peers and
  // disabled flags after they have been replaced.
  const Records previous = records_;
  return host::CommitStoresReleasing(
      lock, records_, std::forward<F>(change),
      [&](host::StoreSaves& saves, const Records& next) { return SaveRecords(saves, next); },
      [&](const Records& next) -> core::Result<void> {
        host::DaemonCommit commit(kWireGuardSource);
        // Files come before live because "wg-quick up", which live may run, reads them. A record
        // that fails its check in ConfigText ends the change here, before any running interface is
        // touched.
        for (const std::string& name : touched) {
          auto text = ConfigText(next, name);
          if (!text) {
            return core::Fail(std::move(text).error());
          }
          // An interface the change removes takes its file along: it holds
          // the private key of an interface no record holds.
          auto w =
              *text ? commit.Write(config_dir_ / (name + ".conf"), **text, 0600, 0700, host::FileAttributes::kExactMode)
                    : commit.Remove(config_dir_ / (name + ".conf"));
          if (!w) {
            return core::Fail(core::Errorf("failed to write the WireGuard configuration: %w", w.error()));
          }
        }
        // live and restore can call StopSequence or SetLastError, which lock mu_, so mu_ must be
        // free while they run. The host locks stay held throughout.
        return commit.Take([&] { return live(next); },
                           [&]() -> core::Result<void> {
                             restore(previous, up_before);
                             return {};
                           });
      });
}

// A failure is only logged: the records are already stored without the interface, so there is
// nothing left to refuse.
void WireGuardManager::RemoveConfig(const std::string& name) {
  // The file holds the private key of an interface no record holds.
  if (auto removed = host::RemoveFile(config_dir_ / (name + ".conf")); !removed) {
    logging::Printf("%sCannot remove the configuration of %s: %v", kWireGuardSource, name, removed.error());
  }
}

// An empty error clears the entry. A name without a record is cleared as well, so a start that
// fails after its interface was deleted leaves no message behind. Takes mu_, so it must not be
// called with mu_ held.
void WireGuardManager::SetLastError(const std::string& name, std::string error) {
  std::lock_guard lock(mu_);
  if (error.empty() || FindInterface(records_.interfaces, name) == nullptr) {
    last_errors_.erase(name);
  } else {
    last_errors_[name] = std::move(error);
  }
}

// Hands out the mutex by shared_ptr; a caller must keep that pointer for as long as it holds the
// lock.
std::shared_ptr<std::mutex> WireGuardManager::HostLock(const std::string& name) { return host_locks_.Get(name); }

// A lookup that fails for whatever reason counts as no link.
bool WireGuardManager::LinkExists(const std::string& name) { return netlink_.LinkByName(name).has_value(); }

// When the links cannot be listed the set is empty, and the listings then show every interface as
// not running.
std::set<std::string, std::less<>> WireGuardManager::LinkNames() {
  std::set<std::string, std::less<>> names;
  if (auto links = netlink_.ListLinks()) {
    for (host::Link& l : *links) {
      names.insert(std::move(l.name));
    }
  }
  return names;
}

// ---------------------------------------------------------------------------
// The host side of one interface (its host lock held)

core::Result<std::optional<std::string>> WireGuardManager::ConfigText(const Records& records, const std::string& name) {
  // Three outcomes: an empty optional when no record has the name, an error when the interface's
  // record is invalid, and the file's text otherwise. It takes no lock, so it works on the copy
  // inside a commit as well as on records_ under mu_.
  auto iface = std::find_if(records.interfaces.begin(), records.interfaces.end(),
                            [&](const WireGuardInterface& i) { return i.name == name; });
  if (iface == records.interfaces.end()) {
    return std::optional<std::string>();
  }
  // A record that a hand-edited file holds is checked as a save would be:
  // nothing of the wrong form reaches wg-quick.
  if (auto ok = CheckInterface(*iface); !ok) {
    return core::Fail(core::Errorf("stored settings of %s are invalid: %w", name, ok.error()));
  }
  std::vector<WireGuardPeer> peers;
  for (const WireGuardPeer& p : records.peers) {
    if (p.interface != name) {
      continue;
    }
    // One bad peer costs only itself: it is logged and left out, and the interface still comes up
    // with the others. An invalid interface record, by contrast, fails the whole text.
    if (auto ok = CheckPeer(p); !ok) {
      logging::Printf("%sPeer %s of %s left out of its configuration: %v", kWireGuardSource, p.public_key, name,
                      ok.error());
      continue;
    }
    peers.push_back(p);
  }
  return std::optional<std::string>(RenderInterfaceConfig(*iface, peers));
}

// Renders under mu_ but writes after releasing it, so a slow disk does not block the listings. The
// caller holds the host lock, which keeps two writers of one file apart. Without a record it
// writes nothing and still reports success.
core::Result<void> WireGuardManager::WriteConfig(const std::string& name) {
  core::Result<std::optional<std::string>> text;
  {
    std::lock_guard lock(mu_);
    text = ConfigText(records_, name);
  }
  if (!text) {
    return core::Fail(std::move(text).error());
  }
  if (!*text) {
    return {};
  }
  return host::WriteFileAtomic(config_dir_ / (name + ".conf"), **text, 0600, 0700, host::FileAttributes::kExactMode);
}

// Gathers what Redact must hide in command output: the private key of the named interface, and the
// preshared keys of all peers, whichever interface they belong to.
std::vector<std::string> WireGuardManager::SecretsOf(const Records& records, const std::string& name) {
  std::vector<std::string> secrets;
  for (const WireGuardInterface& i : records.interfaces) {
    if (i.name == name) {
      secrets.push_back(i.private_key);
    }
  }
  for (const WireGuardPeer& p : records.peers) {
    secrets.push_back(p.preshared_key);
  }
  return secrets;
}

// Restarts the interface from its file in a fixed order: down if a link exists, wait for the
// control socket, up, then enable the unit for boot. Only a failed "up" is an error. The caller
// holds the host lock and has the file written already; secrets hides keys that wg-quick might
// quote in its output.
core::Result<void> WireGuardManager::BringUp(const std::string& name, const std::vector<std::string>& secrets,
                                             bool at_boot, std::stop_token stop) {
  // Clears what an earlier run left. Without its link there is nothing:
  // wg-quick would refuse ("not a WireGuard interface") and change nothing,
  // at the cost of a run per interface at every start.
  if (LinkExists(name)) {
    (void)host::Capture(runner_, {.program = "wg-quick", .args = {"down", name}, .timeout = command_timeout_}, stop);
  }
  AwaitSocketRelease(name, stop);
  host::Captured up =
      host::Capture(runner_, {.program = "wg-quick", .args = {"up", name}, .timeout = up_timeout_}, stop);
  if (!up.ok()) {
    return core::Fail(core::Errorf("failed to start %s: %s: %w", name, Redact(up.output, secrets), *up.error));
  }
  // False when an interface is brought back that ran although its record is disabled; it must run
  // again without being started at the next boot.
  if (!at_boot) {
    return {};
  }
  host::Captured enabled = host::Capture(
      runner_, {.program = "systemctl", .args = {"enable", "wg-quick@" + name}, .timeout = command_timeout_}, stop);
  if (!enabled.ok()) {
    // Up now; only a restart of the host would not bring it up.
    logging::Printf("%sCannot enable wg-quick@%s at boot: %s: %v", kWireGuardSource, name,
                    core::TrimSpace(enabled.output), *enabled.error);
  }
  return {};
}

// The full start used by the workers and by StartInterface: write the file, restart, enable at
// boot. Either outcome is recorded, so a listing shows the last failure until a later start or
// stop clears it.
core::Result<void> WireGuardManager::StartSequence(const std::string& name, std::stop_token stop) {
  if (auto written = WriteConfig(name); !written) {
    core::Error err = core::Errorf("failed to start %s: %w", name, written.error());
    SetLastError(name, err.Message());
    return core::Fail(std::move(err));
  }
  // Copied in a scope of its own, because BringUp can take as long as its commands' timeouts and
  // the listings need mu_ in the meantime.
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = SecretsOf(records_, name);
  }
  auto up = BringUp(name, secrets, true, stop);
  SetLastError(name, up ? std::string() : up.error().Message());
  return up;
}

// Takes the interface out of the boot sequence and brings it down. Neither failure stops the
// sequence or reaches the caller, and the last error is cleared because a stopped interface has no
// failed start to show.
void WireGuardManager::StopSequence(const std::string& name, std::stop_token stop) {
  host::Captured disabled = host::Capture(
      runner_, {.program = "systemctl", .args = {"disable", "wg-quick@" + name}, .timeout = command_timeout_}, stop);
  if (!disabled.ok()) {
    logging::Printf("%sCannot disable wg-quick@%s at boot: %s: %v", kWireGuardSource, name,
                    core::TrimSpace(disabled.output), *disabled.error);
  }
  // Fails when the interface is not up, which is what is asked.
  (void)host::Capture(runner_, {.program = "wg-quick", .args = {"down", name}, .timeout = command_timeout_}, stop);
  SetLastError(name, "");
}

// Adds the peer to the running interface, or updates it there, without a restart, so other peers
// keep their sessions. The link must exist; callers check that first.
core::Result<void> WireGuardManager::ApplyPeerLive(const WireGuardPeer& peer, std::stop_token stop) {
  // The preshared key goes through a private file, never the argument list.
  std::optional<host::SecretFile> psk;
  if (!peer.preshared_key.empty()) {
    auto file = host::SecretFile::Create(temp_dir_, "wg-psk", peer.preshared_key);
    if (!file) {
      return core::Fail(
          core::Errorf("failed to apply peer %s to %s: %w", peer.public_key, peer.interface, file.error()));
    }
    psk.emplace(std::move(*file));
  }
  host::Captured set = host::Capture(
      runner_,
      {.program = "wg", .args = LivePeerArgs(peer, psk ? psk->path().native() : ""), .timeout = command_timeout_},
      stop);
  if (!set.ok()) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "failed to apply peer %s to %s: %s: %w",
                                   peer.public_key, peer.interface,
                                   core::TrimSpace(Redact(set.output, {peer.preshared_key})), *set.error));
  }
  return {};
}

// Names the peer by its key alone, so it also serves when the record is already gone from the new
// records.
core::Result<void> WireGuardManager::RemovePeerLive(const std::string& iface, const std::string& key) {
  host::Captured removed = host::Capture(
      runner_, {.program = "wg", .args = {"set", iface, "peer", key, "remove"}, .timeout = command_timeout_});
  if (!removed.ok()) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "failed to remove peer %s from %s: %s: %w", key,
                                   iface, core::TrimSpace(removed.output), *removed.error));
  }
  return {};
}

// Undoes a live peer change from the earlier records. A peer that was stored and enabled is
// applied again with its old settings; one that was disabled or not stored is removed. A new peer
// whose "wg set" failed therefore leaves nothing behind. Without a link there is nothing to undo,
// as the file decides at the next start.
void WireGuardManager::PutPeerBack(const Records& previous, const std::string& iface, const std::string& key) {
  if (!LinkExists(iface)) {
    return;
  }
  auto was = std::find_if(previous.peers.begin(), previous.peers.end(),
                          [&](const WireGuardPeer& p) { return p.interface == iface && p.public_key == key; });
  auto back = was != previous.peers.end() && !was->disabled ? ApplyPeerLive(*was) : RemovePeerLive(iface, key);
  // Only logged, because the caller is already reporting the failure that led here.
  if (!back) {
    logging::Printf("%sCannot put peer %s of %s back: %v", kWireGuardSource, key, iface, back.error());
  }
}

// ---------------------------------------------------------------------------
// Background starts and stops

void WireGuardManager::StartAtBoot() {
  // Collected under mu_ and queued after its release. Disabled interfaces are not queued, so this
  // neither starts nor stops them.
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const WireGuardInterface& i : records_.interfaces) {
      if (!i.disabled) {
        names.push_back(i.name);
      }
    }
  }
  for (const std::string& name : names) {
    Queue(name);
  }
}

void WireGuardManager::AwaitSocketRelease(const std::string& name, std::stop_token stop) {
  // The userspace implementation ends a moment after its link was deleted;
  // until then its control socket still answers, and a new instance of the
  // same name refuses to start ("unix socket in use").
  const fs::path socket = socket_dir_ / (name + ".sock");
  // Two cases need no wait: nothing listens on the socket, as with an interface the kernel runs
  // itself, or the link still exists. In the second the socket belongs to a living instance that
  // will not let go, and waiting would only use up the timeout.
  if (!host::UnixSocketListens(socket) || LinkExists(name)) {
    return;
  }
  // Its exit removes the socket (a folder event); a socket that stops
  // listening without one is seen at the next look.
  const bool released = host::WaitForFile(socket, [&] { return !host::UnixSocketListens(socket); },
                                          std::chrono::steady_clock::now() + socket_release_timeout_, stop,
                                          {.recheck = std::chrono::milliseconds(20)});
  // Running out of time is no error here: BringUp goes on, and if the socket is still taken
  // "wg-quick up" fails and reports it. After a stop request the line is left out.
  if (!released && !stop.stop_requested()) {
    logging::Printf("%sThe earlier instance of %s still holds %s", kWireGuardSource, name, socket.string());
  }
}

// Returns at once; the outcome of a start is seen later in the interface's last_error.
void WireGuardManager::Queue(const std::string& name) { queue_.Push(name); }

// Brings one interface in line with its record on a worker thread, trying again after each delay
// in start_retries_. With two delays there are three attempts: attempts 0 and 1 wait when they
// fail, and attempt 2 returns because 2 has reached the size. An empty list means a single
// attempt.
void WireGuardManager::Reconcile(const std::string& name, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (std::size_t attempt = 0;; ++attempt) {
    if (ReconcileOnce(name, stop, attempt > 0) || attempt >= start_retries_.size()) {
      return;
    }
    logging::Printf("%sStarting %s again in %s", kWireGuardSource, name,
                    core::FormatDuration(std::chrono::nanoseconds(start_retries_[attempt]).count()));
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate is never true, so this is a sleep that only a stop
    // request can cut short. The host lock is not held meanwhile, so a save or a manual start can
    // go ahead between attempts.
    cv.wait_for(lock, stop, start_retries_[attempt], [] { return false; });
    if (stop.stop_requested()) {
      return;
    }
  }
}

// Returns true when there is nothing left to retry, which covers deleted and disabled interfaces
// and a stop request as well as a success. False means a start that failed.
bool WireGuardManager::ReconcileOnce(const std::string& name, std::stop_token stop, bool retry) {
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  bool stored = false;
  bool disabled = false;
  {
    // Read only once the host lock is held, so the pass acts on the newest record. An interface
    // enabled and disabled again before the worker got to it is simply stopped.
    std::lock_guard lock(mu_);
    if (const WireGuardInterface* iface = FindInterface(records_.interfaces, name)) {
      stored = true;
      disabled = iface->disabled;
    }
  }
  if (!stored || stop.stop_requested()) {
    return true;  // deleted or renamed meanwhile: that change stopped it already
  }
  if (disabled) {
    StopSequence(name, stop);
    return true;
  }
  // Checked on retries only. On the first pass an existing link is not enough: it may still run on
  // older settings, so BringUp takes it down and starts it from the file just written.
  if (retry && LinkExists(name)) {
    return true;  // started meanwhile by a change of its own
  }
  auto started = StartSequence(name, stop);
  if (started || stop.stop_requested()) {
    return true;
  }
  logging::Printf("%s%v", kWireGuardSource, started.error());
  return false;
}

void WireGuardManager::Stop() { queue_.Stop(); }

// ---------------------------------------------------------------------------
// Interfaces

std::vector<WireGuardInterface> WireGuardManager::ListInterfaces() {
  // Works on a copy: stored members and last errors are gathered under mu_, while the link state
  // comes from netlink after its release. The live members are set on the copy and not in
  // records_.
  std::vector<WireGuardInterface> out;
  std::map<std::string, std::int64_t, std::less<>> peer_counts;
  {
    std::lock_guard lock(mu_);
    out = records_.interfaces;
    for (const WireGuardPeer& p : records_.peers) {
      // Disabled peers count too.
      ++peer_counts[p.interface];
    }
    for (WireGuardInterface& i : out) {
      if (auto e = last_errors_.find(i.name); e != last_errors_.end()) {
        i.last_error = e->second;
      }
    }
  }
  const auto links = LinkNames();
  for (WireGuardInterface& i : out) {
    i.running = links.contains(i.name);
    auto c = peer_counts.find(i.name);
    i.peers_count = c == peer_counts.end() ? 0 : c->second;
  }
  return out;
}

// running counts stored interfaces that have a link, so links of other programs do not add to it.
// The names are copied so that netlink is asked without mu_.
WireGuardCounts WireGuardManager::Counts() {
  std::vector<std::string> names;
  WireGuardCounts c;
  {
    std::lock_guard lock(mu_);
    for (const WireGuardInterface& i : records_.interfaces) {
      names.push_back(i.name);
    }
    c.peers = static_cast<std::int64_t>(records_.peers.size());
  }
  c.interfaces = static_cast<std::int64_t>(names.size());
  const auto links = LinkNames();
  c.running = std::count_if(names.begin(), names.end(), [&](const std::string& n) { return links.contains(n); });
  return c;
}

// Returns true when a change was stored and applied, false when record, file and link already were
// as asked. It first fills defaults and checks the request, then tries the shortcut in Unchanged,
// and otherwise gives CommitHost three steps: edit the records, bring the host along, undo.
core::Result<bool> WireGuardManager::SaveInterface(SaveWireGuardInterfaceRequest request) {
  WireGuardInterface& iface = request.interface;
  if (iface.name.empty()) {
    return core::Fail(core::Invalid("interface name is required (e.g. wg0)"));
  }
  // Without a port an edit keeps its own and a new interface takes the first
  // one from the default up that no other interface has (chosen with the
  // records at hand).
  const bool any_port = iface.listen_port <= 0;
  // Provisional, so that CheckInterface has a port in range to look at. complete() sets the port
  // again once the stored record is known.
  if (any_port) {
    iface.listen_port = kDefaultListenPort;
  }
  if (iface.mtu <= 0) {
    iface.mtu = kDefaultWireGuardMTU;
  }
  iface.private_key = std::string(core::TrimSpace(iface.private_key));
  if (!iface.private_key.empty()) {
    // The public key follows from the private one, so whatever public_key the request carried is
    // replaced when a valid private key is given.
    if (auto pub = CalcPublicKey(iface.private_key); pub && !pub->empty()) {
      iface.public_key = std::move(*pub);
    }
  }
  iface.running = false;
  iface.peers_count = 0;
  iface.last_error.clear();
  if (auto ok = CheckInterface(iface); !ok) {
    return core::Fail(std::move(ok).error());
  }
  const std::string orig = request.orig_name;
  // Checked like the new name because it becomes part of a file path and of command arguments.
  if (!orig.empty() && !core::IsInterfaceName(orig)) {
    return core::Fail(core::Invalid("orig_name: invalid interface name %q", orig));
  }
  // An orig_name equal to the name is an ordinary edit.
  const bool rename = !orig.empty() && orig != iface.name;
  // An edit keeps what the body leaves out that a new interface would be
  // given: its key pair (its peers know it by its public key) and its port.
  // A fresh pair only for a new interface.
  const bool keyless = iface.private_key.empty();
  auto complete = [&](const WireGuardInterface* stored) {
    if (keyless) {
      if (stored != nullptr && !stored->private_key.empty()) {
        iface.private_key = stored->private_key;
        iface.public_key = stored->public_key;
      } else if (auto pair = GenerateKeyPair()) {
        iface.private_key = std::move(pair->private_key);
        iface.public_key = std::move(pair->public_key);
      } else {
        iface.private_key.clear();
        iface.public_key.clear();
      }
    }
    if (any_port) {
      // An edit without a port goes back to the stored one. For a new interface this is just where
      // the search for a free port begins.
      iface.listen_port = stored != nullptr ? stored->listen_port : kDefaultListenPort;
    }
  };
  // A rename always has something to change, so it skips the comparison.
  if (!rename && Unchanged(iface, complete)) {
    return false;
  }
  // A rename locks and writes both names: CommitHost removes the old name's file, as no record
  // holds it any more, and writes the new one.
  std::vector<std::string> touched = {iface.name};
  if (rename) {
    touched.push_back(orig);
  }
  // What runs now under this name, when it is the same interface: a change
  // of it is made in place.
  std::optional<WireGuardInterface> before;
  // The save is answered once the host has taken it: the interface is up
  // (or down, when disabled) on its new file. When the host refuses, the
  // records, both settings files and the wg-quick files are put back and
  // the interfaces run as they did before.
  auto saved = CommitHost(
      touched,
      [&](Records& next) -> core::Result<void> {
        // For a rename the record under the old name supplies the key pair and the port, so the
        // interface stays the same one to its peers.
        const WireGuardInterface* stored = FindInterface(next.interfaces, rename ? orig : iface.name);
        complete(stored);
        if (!rename && stored != nullptr) {
          // Stays empty for a new interface and for a rename, which sends both through a full
          // start below: a link under another name cannot be changed in place.
          before = *stored;
        }
        // Two interfaces cannot listen on one UDP port: the second would
        // never come up.
        auto holder = [&](std::int64_t port) {
          // The interface's own record and the one it is renamed from do not count as holders,
          // since both are replaced by this save.
          return std::find_if(next.interfaces.begin(), next.interfaces.end(), [&](const WireGuardInterface& other) {
            return other.name != iface.name && other.name != orig && other.listen_port == port;
          });
        };
        // With 51820 and 51821 held by other interfaces, a new one gets 51822. The search ends at
        // 65535, and the loop below refuses the save if that port is held too. A port the caller
        // chose is never moved, only refused on a conflict.
        while (any_port && holder(iface.listen_port) != next.interfaces.end() && iface.listen_port < 65535) {
          ++iface.listen_port;
        }
        for (const WireGuardInterface& other : next.interfaces) {
          if (other.name != iface.name && other.name != orig && other.listen_port == iface.listen_port) {
            return core::Fail(
                core::Conflict("listen_port: %d is the listen port of interface %s", iface.listen_port, other.name));
          }
        }
        if (rename) {
          // Peers refer to their interface by name, so without this they would be orphaned by the
          // rename.
          for (WireGuardPeer& p : next.peers) {
            if (p.interface == orig) {
              p.interface = iface.name;
            }
          }
          // stored points into this vector, so it must not be used from here on.
          std::erase_if(next.interfaces, [&](const WireGuardInterface& i) { return i.name == orig; });
        }
        if (WireGuardInterface* stored_here = FindInterface(next.interfaces, iface.name)) {
          *stored_here = iface;
        } else {
          next.interfaces.push_back(iface);
        }
        return {};
      },
      [&](const Records& next) -> core::Result<void> {
        // The old name goes down first, because the new interface usually takes over its port and
        // addresses, and two links cannot listen on one UDP port.
        if (rename) {
          StopSequence(orig);
        }
        const bool up = LinkExists(iface.name);
        if (iface.disabled) {
          // Skipped only when the link is down and the record was disabled before. A new interface
          // saved as disabled still runs StopSequence, which also takes its unit out of the boot
          // sequence.
          if (up || !before || !before->disabled) {
            StopSequence(iface.name);
          }
          return {};
        }
        // The running interface takes the change in place: its peers keep
        // their sessions and the traffic goes on. A restart only when that
        // fails, and then everything comes back from the file.
        if (before && !before->disabled && up) {
          auto changed = ApplyInterfaceLive(*before, iface);
          if (changed) {
            SetLastError(iface.name, "");
            return {};
          }
          logging::Printf("%sCannot change %s in place, restarting it: %v", kWireGuardSource, iface.name,
                          changed.error());
        }
        // Reached by new, renamed and newly enabled interfaces, by enabled ones that were down,
        // and after a failed change in place. A failure is returned and not kept as last error,
        // since the earlier state is put back.
        auto started = BringUp(iface.name, SecretsOf(next, iface.name), true);
        if (started) {
          SetLastError(iface.name, "");
        }
        return started;
      },
      [&](const Records& previous, const std::set<std::string, std::less<>>& up_before) {
        // Goes through this function's own list, new name first, as CommitHost sorted only its
        // copy. After a refused rename from wg0 to wg1, wg1 is therefore down before wg0 comes up
        // and needs the port again.
        for (const std::string& name : touched) {
          const auto was = std::find_if(previous.interfaces.begin(), previous.interfaces.end(),
                                        [&](const WireGuardInterface& i) { return i.name == name; });
          const bool stored = was != previous.interfaces.end();
          // An interface that was stored but down stays down: undoing a save must not start what
          // did not run before.
          if (!stored || !up_before.contains(name)) {
            // Fails when nothing of it is up, which is what is asked.
            (void)host::Capture(runner_, {.program = "wg-quick", .args = {"down", name}, .timeout = command_timeout_});
            continue;
          }
          // Uses the earlier record's keys and its disabled flag, so an interface that ran while
          // disabled comes back without being enabled at boot.
          if (auto back = BringUp(name, SecretsOf(previous, name), !was->disabled); !back) {
            logging::Printf("%sCannot bring %s back up: %v", kWireGuardSource, name, back.error());
          }
        }
      });
  if (!saved) {
    return core::Fail(std::move(saved).error());
  }
  return true;
}

// True only when the completed request equals the record, the file holds exactly the text it would
// be given, and the link is in the wanted state. Every doubt, such as a file that cannot be read,
// gives false, so the full save runs and repairs the host. Fills iface through complete as a side
// effect.
bool WireGuardManager::Unchanged(WireGuardInterface& iface,
                                 const std::function<void(const WireGuardInterface*)>& complete) {
  // Ordered with the changes and the interface's starts and stops, so that
  // what is compared is what stays.
  std::lock_guard changes(change_mu_);
  auto host_lock = HostLock(iface.name);
  std::lock_guard hold(*host_lock);
  core::Result<std::optional<std::string>> text;
  {
    std::lock_guard lock(mu_);
    const WireGuardInterface* stored = FindInterface(records_.interfaces, iface.name);
    if (stored == nullptr) {
      return false;
    }
    // Before the comparison, so that a key or port the request left out does not count as a
    // change.
    complete(stored);
    if (iface != *stored) {
      return false;
    }
    text = ConfigText(records_, iface.name);
  }
  // The host as the record has it: its file as it would be written, and
  // the interface up unless it is disabled.
  if (!text || !*text) {
    return false;
  }
  auto on_disk = host::ReadFile(config_dir_ / (iface.name + ".conf"));
  // The last part reads crosswise: an enabled interface (disabled false) needs a link, a disabled
  // one needs none.
  return on_disk && *on_disk && **on_disk == **text && LinkExists(iface.name) != iface.disabled;
}

// Moves a running interface from one record to the other by applying only the differences in key,
// port, MTU and addresses. It returns at the first failure and leaves earlier steps in place;
// SaveInterface then restarts the interface from its file, which covers a half-made change.
core::Result<void> WireGuardManager::ApplyInterfaceLive(const WireGuardInterface& from, const WireGuardInterface& to) {
  // The private key and the listen port through "wg set" (the key by a
  // private file, never the argument list).
  std::vector<std::string> args = {"set", to.name};
  // Outlives the "wg" run below, which reads the key from this path.
  std::optional<host::SecretFile> key;
  if (to.private_key != from.private_key) {
    auto file = host::SecretFile::Create(temp_dir_, "wg-key", to.private_key);
    if (!file) {
      return core::Fail(core::Errorf("failed to change the key of %s: %w", to.name, file.error()));
    }
    key.emplace(std::move(*file));
    args.insert(args.end(), {"private-key", key->path().native()});
  }
  if (to.listen_port != from.listen_port) {
    args.insert(args.end(), {"listen-port", std::to_string(to.listen_port)});
  }
  // The first two arguments are only "set" and the name; with nothing added there is nothing to
  // run.
  if (args.size() > 2) {
    host::Captured set = host::Capture(runner_, {.program = "wg", .args = args, .timeout = command_timeout_});
    if (!set.ok()) {
      return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "failed to change %s: %s: %w", to.name,
                                     core::TrimSpace(Redact(set.output, {to.private_key})), *set.error));
    }
  }
  // The MTU and the addresses on the link, as wg-quick would set them.
  auto link = netlink_.LinkByName(to.name);
  if (!link) {
    return core::Fail(core::Errorf("failed to change %s: %w", to.name, link.error()));
  }
  if (to.mtu != from.mtu) {
    if (auto set = netlink_.SetLinkMTU(link->index, static_cast<int>(to.mtu)); !set) {
      return core::Fail(core::Errorf("failed to set the MTU of %s: %w", to.name, set.error()));
    }
  }
  const std::vector<core::IPPrefix> had = InterfaceAddresses(from);
  const std::vector<core::IPPrefix> want = InterfaceAddresses(to);
  for (const core::IPPrefix& a : had) {
    if (std::find(want.begin(), want.end(), a) == want.end()) {
      // One already gone (taken off by hand) is what is asked.
      if (auto removed = netlink_.DeleteAddress(link->index, a);
          !removed && !removed.error().Is(host::KernelErrno(EADDRNOTAVAIL))) {
        return core::Fail(core::Errorf("failed to remove %s from %s: %w", a.ToString(), to.name, removed.error()));
      }
    }
  }
  for (const core::IPPrefix& a : want) {
    if (std::find(had.begin(), had.end(), a) == had.end()) {
      // An address that is already on the link, added by hand for instance, is as good as added.
      if (auto added = netlink_.AddAddress(link->index, a); !added && !added.error().Is(host::KernelErrno(EEXIST))) {
        return core::Fail(core::Errorf("failed to add %s to %s: %w", a.ToString(), to.name, added.error()));
      }
    }
  }
  return {};
}

// Drops the records first and cleans up the host afterwards. A worker that comes by in between
// finds no record and does nothing. A valid name without a record is not an error: the commands
// still run and a leftover file is removed.
core::Result<void> WireGuardManager::DeleteInterface(std::string_view name_view) {
  const std::string name(name_view);
  if (!core::IsInterfaceName(name)) {
    return core::Fail(core::Invalid("invalid interface name %q", name));
  }
  {
    std::lock_guard changes(change_mu_);
    std::lock_guard lock(mu_);
    auto committed = CommitLocked([&](Records& next) -> core::Result<void> {
      std::erase_if(next.interfaces, [&](const WireGuardInterface& i) { return i.name == name; });
      // The peers go in the same commit, so none is left pointing at a missing interface, to be
      // picked up by a later one of the same name.
      std::erase_if(next.peers, [&](const WireGuardPeer& p) { return p.interface == name; });
      return {};
    });
    if (!committed) {
      return committed;
    }
    // Erased directly, as SetLastError would lock mu_ a second time.
    last_errors_.erase(name);
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  // Down before the file is removed, since "wg-quick down" reads NAME.conf to know what to undo.
  StopSequence(name);
  RemoveConfig(name);
  return {};
}

// Stores the flag and leaves the start or stop to a worker, so success means stored, not running.
// A start that fails shows up in last_error.
core::Result<void> WireGuardManager::SetInterfaceEnabled(std::string_view name_view, bool enabled) {
  const std::string name(name_view);
  const bool up = LinkExists(name);
  {
    std::lock_guard changes(change_mu_);
    std::lock_guard lock(mu_);
    const WireGuardInterface* stored = FindInterface(records_.interfaces, name);
    if (stored == nullptr) {
      return core::Fail(core::NotFound("interface %q not found", name));
    }
    // Asked for the state it has and is in (up when enabled, down when
    // not): nothing to store, start or stop.
    if (stored->disabled == !enabled && up == enabled) {
      return {};
    }
    auto committed = CommitLocked([&](Records& next) -> core::Result<void> {
      // Not null, because mu_ has been held since the name was found above.
      FindInterface(next.interfaces, name)->disabled = !enabled;
      return {};
    });
    if (!committed) {
      return committed;
    }
  }
  Queue(name);
  return {};
}

// Starts at once in the caller's thread and returns the real outcome, unlike SetInterfaceEnabled.
// The record's disabled flag is neither consulted nor changed.
core::Result<void> WireGuardManager::StartInterface(std::string_view name_view) {
  const std::string name(name_view);
  if (!core::IsInterfaceName(name)) {
    return core::Fail(core::Invalid("invalid interface name %q", name));
  }
  {
    std::lock_guard lock(mu_);
    if (FindInterface(records_.interfaces, name) == nullptr) {
      return core::Fail(core::NotFound("interface %q not found", name));
    }
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  return StartSequence(name);
}

// Waits for the host lock and stops at once. The record is left alone, so an interface that is not
// disabled is started again by StartAtBoot.
core::Result<void> WireGuardManager::StopInterface(std::string_view name_view) {
  const std::string name(name_view);
  if (!core::IsInterfaceName(name)) {
    return core::Fail(core::Invalid("invalid interface name %q", name));
  }
  {
    std::lock_guard lock(mu_);
    if (FindInterface(records_.interfaces, name) == nullptr) {
      return core::Fail(core::NotFound("interface %q not found", name));
    }
  }
  auto host_lock = HostLock(name);
  std::lock_guard hold(*host_lock);
  StopSequence(name);
  return {};
}

// ---------------------------------------------------------------------------
// Peers

std::vector<WireGuardPeer> WireGuardManager::ListPeers(std::string_view filter) {
  // Holds copies, so the live endpoint and traffic figures merged in below never reach the store.
  // An empty filter selects the peers of every interface.
  std::vector<WireGuardPeer> out;
  std::set<std::string, std::less<>> stored;
  {
    std::lock_guard lock(mu_);
    for (const WireGuardInterface& i : records_.interfaces) {
      stored.insert(i.name);
    }
    for (const WireGuardPeer& p : records_.peers) {
      if (filter.empty() || p.interface == filter) {
        out.push_back(p);
      }
    }
  }
  // Live figures only for stored interfaces whose link exists, read with one
  // "wg" run whatever their number, and without the records lock.
  const auto links = LinkNames();
  std::set<std::string, std::less<>> running;
  for (const std::string& name : stored) {
    if (links.contains(name)) {
      running.insert(name);
    }
  }
  // Without a listed peer on a running interface there is no "wg" run at all.
  const bool any =
      std::any_of(out.begin(), out.end(), [&](const WireGuardPeer& p) { return running.contains(p.interface); });
  LivePeers live;
  if (any) {
    // Standard output alone is captured, so that warnings do not mix with the dump's lines. Peers
    // for which the dump gives nothing keep their stored values.
    host::Captured dump = host::Capture(runner_, {.program = "wg",
                                                  .args = {"show", "all", "dump"},
                                                  .output = host::Command::Output::kStdout,
                                                  .timeout = command_timeout_});
    live = ParseShowAllDump(dump.output);
  }
  const std::int64_t now = NowUnix();
  for (WireGuardPeer& p : out) {
    if (running.contains(p.interface)) {
      if (auto i = live.find(p.interface); i != live.end()) {
        if (auto k = i->second.find(p.public_key); k != i->second.end()) {
          const LivePeer& l = k->second;
          // The endpoint in use now replaces the configured one in the answer; a peer that has
          // none yet keeps the stored one.
          if (!l.endpoint_address.empty()) {
            p.endpoint_address = l.endpoint_address;
          }
          if (l.endpoint_port > 0) {
            p.endpoint_port = l.endpoint_port;
          }
          p.latest_handshake = FormatHandshake(l.latest_handshake, now);
          p.transfer_rx_bytes = l.rx_bytes;
          p.transfer_tx_bytes = l.tx_bytes;
          p.transfer_rx_human = FormatTrafficBytes(l.rx_bytes);
          p.transfer_tx_human = FormatTrafficBytes(l.tx_bytes);
        }
      }
    }
    auto [addr, port] = CleanEndpoint(p.endpoint_address, p.endpoint_port);
    p.endpoint_address = std::move(addr);
    p.endpoint_port = port;
  }
  return out;
}

// Adds a peer, edits one, or moves it to another key or interface, all in one commit. The texts
// are trimmed and the endpoint normalised before CheckPeer, so the checked form is the stored one.
// Both interfaces are handed to CommitHost, because a move rewrites both files.
core::Result<void> WireGuardManager::SavePeer(SaveWireGuardPeerRequest request) {
  WireGuardPeer& peer = request.peer;
  if (peer.interface.empty()) {
    return core::Fail(core::Invalid("target WireGuard interface is required"));
  }
  peer.public_key = std::string(core::TrimSpace(peer.public_key));
  if (peer.public_key.empty()) {
    return core::Fail(core::Invalid("peer public key is required"));
  }
  auto [addr, port] = CleanEndpoint(peer.endpoint_address, peer.endpoint_port);
  peer.endpoint_address = std::move(addr);
  peer.endpoint_port = port;
  if (peer.allowed_ips) {
    for (std::string& range : *peer.allowed_ips) {
      range = std::string(core::TrimSpace(range));
    }
  }
  peer.preshared_key = std::string(core::TrimSpace(peer.preshared_key));
  if (auto ok = CheckPeer(peer); !ok) {
    return ok;
  }
  const std::string orig_iface = request.orig_interface;
  const std::string orig_key(core::TrimSpace(request.orig_public_key));
  if (!orig_iface.empty() && !core::IsInterfaceName(orig_iface)) {
    return core::Fail(core::Invalid("orig_interface: invalid interface name %q", orig_iface));
  }
  if (!orig_key.empty() && !IsWireGuardKey(orig_key)) {
    return core::Fail(core::Invalid("orig_public_key: not a WireGuard key (32 bytes in base64)"));
  }
  // Without orig_public_key nothing counts as moved. With it, a changed key is a move, and so is
  // an orig_interface that differs; an empty orig_interface means the peer stayed where it is.
  const bool moved =
      !orig_key.empty() && (orig_key != peer.public_key || (!orig_iface.empty() && orig_iface != peer.interface));
  const std::string old_iface = orig_iface.empty() ? peer.interface : orig_iface;
  {
    // The scope ends before CommitHost, which locks mu_ itself.
    std::lock_guard lock(mu_);
    if (const WireGuardInterface* own = FindInterface(records_.interfaces, peer.interface);
        own != nullptr && own->public_key == peer.public_key) {
      return core::Fail(
          core::Invalid("peer public key cannot be identical to interface %s public key", peer.interface));
    }
  }
  return CommitHost(
      {old_iface, peer.interface},
      [&](Records& next) -> core::Result<void> {
        if (moved) {
          ErasePeers(next.peers, old_iface, orig_key);
        }
        // A record with the same interface and key is overwritten, which keeps the pair unique
        // even when a peer moves onto an existing one.
        if (WireGuardPeer* stored = FindPeer(next.peers, peer.interface, peer.public_key)) {
          *stored = peer;
        } else {
          next.peers.push_back(peer);
        }
        return {};
      },
      [&](const Records&) -> core::Result<void> {
        // The old key is taken off explicitly, as "wg set" with the new key would only add a
        // second peer beside it.
        if (moved && LinkExists(old_iface)) {
          if (auto removed = RemovePeerLive(old_iface, orig_key); !removed) {
            return removed;
          }
        }
        // Nothing to do live: the file written just before brings the peer in at the next start.
        if (!LinkExists(peer.interface)) {
          return {};
        }
        return peer.disabled ? RemovePeerLive(peer.interface, peer.public_key) : ApplyPeerLive(peer);
      },
      [&](const Records& previous, const std::set<std::string, std::less<>>&) {
        // After a move the new key is normally unknown to the earlier records and is removed; then
        // the old key returns with its old settings.
        PutPeerBack(previous, peer.interface, peer.public_key);
        if (moved) {
          PutPeerBack(previous, old_iface, orig_key);
        }
      });
}

// Switches one peer without a restart. This first lookup answers an unknown peer before any host
// lock is taken or file written.
core::Result<void> WireGuardManager::SetPeerEnabled(std::string_view iface_view, std::string_view key_view,
                                                    bool enabled) {
  const std::string iface(iface_view);
  const std::string key(key_view);
  {
    std::lock_guard lock(mu_);
    if (FindPeer(records_.peers, iface, key) == nullptr) {
      return core::Fail(core::NotFound("peer with public key %s not found on interface %s", key, iface));
    }
  }
  return CommitHost(
      {iface},
      [&](Records& next) -> core::Result<void> {
        // Looked up again, because mu_ was free between the check above and the commit.
        WireGuardPeer* stored = FindPeer(next.peers, iface, key);
        if (stored == nullptr) {  // deleted meanwhile
          return core::Fail(core::NotFound("peer with public key %s not found on interface %s", key, iface));
        }
        stored->disabled = !enabled;
        return {};
      },
      [&](const Records& next) -> core::Result<void> {
        if (!LinkExists(iface)) {
          return {};
        }
        const auto& peers = next.peers;
        // Found for certain, since the change step has just set the flag on this very record; the
        // dereference below relies on that.
        auto applied = std::find_if(peers.begin(), peers.end(), [&](const WireGuardPeer& p) {
          return p.interface == iface && p.public_key == key;
        });
        return enabled ? ApplyPeerLive(*applied) : RemovePeerLive(iface, key);
      },
      [&](const Records& previous, const std::set<std::string, std::less<>>&) { PutPeerBack(previous, iface, key); });
}

// Removes the peer from records, file and running interface. Deleting a peer that is not stored is
// no error: the file is written again and a running interface is still told to drop the key.
core::Result<void> WireGuardManager::DeletePeer(std::string_view iface_view, std::string_view key_view) {
  const std::string iface(iface_view);
  const std::string key(key_view);
  // Nothing of another form can be stored, and nothing of another form may
  // reach a path or an argument: such a pair is refused, naming its field.
  if (!core::IsInterfaceName(iface)) {
    return core::Fail(core::Invalid("interface: invalid interface name %q", iface));
  }
  if (!IsWireGuardKey(key)) {
    return core::Fail(core::Invalid("public_key: not a WireGuard key (32 bytes in base64)"));
  }
  return CommitHost(
      {iface},
      [&](Records& next) -> core::Result<void> {
        ErasePeers(next.peers, iface, key);
        return {};
      },
      [&](const Records&) -> core::Result<void> {
        return LinkExists(iface) ? RemovePeerLive(iface, key) : core::Result<void>{};
      },
      [&](const Records& previous, const std::set<std::string, std::less<>>&) { PutPeerBack(previous, iface, key); });
}

// Renders and checks under mu_, because iface points into records_. It takes the lock itself, so a
// caller must not hold it.
core::Result<std::string> WireGuardManager::GenerateClientConfig(std::string_view iface_name,
                                                                 std::string_view client_private_key,
                                                                 std::string_view client_address,
                                                                 std::string_view server_endpoint,
                                                                 std::string_view dns) {
  std::lock_guard lock(mu_);
  const WireGuardInterface* iface = FindInterface(records_.interfaces, iface_name);
  if (iface == nullptr) {
    return core::Fail(core::NotFound("interface %s not found", iface_name));
  }
  if (auto ok = CheckClientConfigValues(client_private_key, client_address, server_endpoint, dns); !ok) {
    return core::Fail(ok.error());
  }
  return RenderClientConfig(*iface, client_private_key, client_address, server_endpoint, dns);
}

// Three cases by the keys given: with a private key the public one is derived and must match any
// given; with only a public key the peer must be stored already and the answer has no private key;
// with neither a new pair is made. A peer not yet stored is saved before the configuration is
// rendered.
core::Result<WireGuardClientConfig> WireGuardManager::ClientConfig(const WireGuardClientConfigBody& body) {
  if (!body.public_key.empty() && !IsWireGuardKey(body.public_key)) {
    return core::Fail(core::Invalid("public_key: not a WireGuard key"));
  }
  WireGuardClientConfig out{.public_key = body.public_key, .private_key = body.private_key};
  if (!out.private_key.empty()) {
    auto pub = CalcPublicKey(out.private_key);
    if (!pub) {
      return core::Fail(core::Invalid("private_key: not a WireGuard key"));
    }
    if (!out.public_key.empty() && *pub != out.public_key) {
      return core::Fail(core::Invalid("private_key: does not belong to public_key"));
    }
    out.public_key = *pub;
  } else if (out.public_key.empty()) {
    auto pair = GenerateKeyPair();
    if (!pair) {
      return core::Fail(pair.error());
    }
    out.private_key = std::move(pair->private_key);
    out.public_key = std::move(pair->public_key);
  }
  std::string address = body.address;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    // Checked before anything is saved, so a wrong name is answered without creating a peer.
    if (FindInterface(records_.interfaces, body.interface) == nullptr) {
      return core::Fail(core::NotFound("interface %s not found", body.interface));
    }
    for (const WireGuardPeer& p : records_.peers) {
      if (p.interface == body.interface && p.public_key == out.public_key) {
        stored = true;
        if (address.empty() && p.allowed_ips) {
          for (const std::string& ip : *p.allowed_ips) {
            address += (address.empty() ? "" : ", ") + ip;
          }
        }
      }
    }
  }
  // Only a public key named by the caller must exist. A private key given alone whose peer is not
  // stored is treated as a new peer.
  if (!body.public_key.empty() && !stored) {
    return core::Fail(
        core::NotFound("peer with public key %s not found on interface %s", body.public_key, body.interface));
  }
  // Before SavePeer, so that a bad endpoint or DNS value does not leave a stored peer without an
  // answer.
  if (auto ok = CheckClientConfigValues(out.private_key, address, body.endpoint, body.dns); !ok) {
    return core::Fail(ok.error());
  }
  if (!stored) {
    // The router keeps the public key only: the private key is in this
    // answer and nowhere else.
    SaveWireGuardPeerRequest peer;
    // mu_ has been released by now, as SavePeer locks it.
    peer.peer = {.interface = body.interface, .name = body.name, .public_key = out.public_key};
    if (!address.empty()) {
      peer.peer.allowed_ips = RangeListItems(address);
    }
    if (auto saved = SavePeer(std::move(peer)); !saved) {
      return core::Fail(saved.error());
    }
    out.new_peer = true;
  }
  // Looks the interface up afresh, so one deleted in the meantime gives an error here.
  auto text = GenerateClientConfig(body.interface, out.private_key, address, body.endpoint, body.dns);
  if (!text) {
    return core::Fail(text.error());
  }
  out.config = std::move(*text);
  // Happens only for a stored peer asked for by its public key. The note goes on top as comment
  // lines, which wg-quick ignores.
  if (out.private_key.empty()) {
    out.config =
        "# PrivateKey: the router never had this peer's private key; fill in the one that belongs to\n"
        "# public key " +
        out.public_key + "\n" + out.config;
  }
  return out;
}

}  // namespace quenzo::vpn

// The member definitions come from record_store_impl.h, and these two lines generate them for the
// record lists used here.
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::WireGuardInterface>>;
template class quenzo::host::RecordStore<std::vector<quenzo::vpn::WireGuardPeer>>;
