/*
 * Keeps the IPsec tunnel records and turns requests about them into swanctl runs. A change goes
 * through Commit, which holds host_mu_ throughout and takes mu_ second; that lock order must be
 * kept. Background starts and stops go through Enqueue, which notes the latest wish for a name in
 * asked_; Work moves it to underway_ and runs StartTunnel or Terminate. GetStatus joins the
 * records, both maps, last_errors_ and the SA listing into one answer.
 */
#include "vpn/ipsec_manager.h"

#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/record_store_impl.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "vpn/config_helpers.h"
#include "vpn/ipsec_config.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Out-of-range options are raised rather than refused: a wait of 0 s becomes 1 s, and 0 workers
// become 1. No name is pushed to the queue before the constructor ends, so Work cannot meet
// records that are still being loaded.
IPSecManager::IPSecManager(host::CommandRunner& runner, IPSecOptions options)
    : runner_(runner),
      swanctl_dir_(PathOr(options.swanctl_dir, "/etc/swanctl/conf.d")),
      timeout_(options.command_timeout),
      initiate_wait_(std::max(options.initiate_wait, std::chrono::seconds(1))),
      charon_{
          .vici_socket = options.vici_socket, .timeout = options.command_timeout, .answer_wait = options.charon_wait},
      file_(PathOr(options.store_dir, kDefaultVPNStoreDir) / "ipsec.json",
            {.mode = 0600, .dir_mode = 0755, .source = "[IPSec] "}),
      queue_(std::max(1, options.workers),
             [this](const std::string& name, std::stop_token stop) { Work(name, std::move(stop)); }) {
  IPSecConfig stored;
  file_.Load(stored);
  if (stored.connections) {
    connections_ = std::move(*stored.connections);
  }
}

IPSecManager::~IPSecManager() { Stop(); }

namespace {

constexpr const char* kSource = "[IPSec] ";

// The file's form of the tunnels: none at all once the last one went.
IPSecConfig StoredForm(const std::vector<IPSecConnection>& connections) {
  IPSecConfig stored;
  if (!connections.empty()) {
    stored.connections = connections;
  }
  return stored;
}

// How much longer than its own time-out swanctl gets before it is killed.
constexpr std::chrono::seconds kInitiateGrace{10};

}  // namespace

// The first element is the program and the rest its arguments, so args must not be empty. These
// runs take no stop token: only timeout_ ends them early.
host::Captured IPSecManager::Run(std::vector<std::string> args) {
  return host::Capture(runner_, {.program = args[0], .args = {args.begin() + 1, args.end()}, .timeout = timeout_});
}

core::Result<void> IPSecManager::LoadAll() { return LoadCharon(runner_, charon_, kSource); }

core::Result<void> IPSecManager::LoadTunnels(const std::vector<IPSecConnection>& next) {
  host::DaemonCommit commit(kSource);
  if (auto w = commit.Write(swanctl_dir_ / "tunnels.conf", RenderTunnels(next), 0600, 0755,
                            host::FileAttributes::kExactMode);
      !w) {
    return w;
  }
  return commit.Take([this] { return LoadAll(); });
}

// The change edits the copy it is handed, so a refusal from it leaves connections_ as it was. The
// records lock is passed on so it can be let go while swanctl runs; host_mu_ stays held, so a
// second change cannot start from records the first has yet to publish.
template <class F>
core::Result<void> IPSecManager::Commit(F&& change) {
  std::lock_guard changes(host_mu_);
  std::unique_lock lock(mu_);
  return host::CommitStoresReleasing(
      lock, connections_, std::forward<F>(change),
      [this](host::StoreSaves& saves, const std::vector<IPSecConnection>& next) {
        return saves.Save(file_, StoredForm(next));
      },
      [this](const std::vector<IPSecConnection>& next) { return LoadTunnels(next); });
}

core::Result<void> IPSecManager::SaveConnection(IPSecConnection c) {
  if (c.name.empty()) {
    return core::Fail(core::Error("connection name is required"));
  }
  // Defaults go in before the check, so the values checked are the ones that will be stored.
  FillConnectionDefaults(c);
  if (auto ok = CheckConnection(c); !ok) {
    return ok;
  }
  // GetStatus overwrites this field only when last_errors_ has an entry, so a text sent back by a
  // client and stored here would keep showing in the listing.
  c.last_error.clear();
  const std::string strongswan_name = NamesOf(c).connection;
  return Commit([&](std::vector<IPSecConnection>& next) -> core::Result<void> {
    for (const IPSecConnection& other : next) {
      // Different tunnel names can give the same strongSwan name, and the two would then collide
      // in charon. The record with the same tunnel name is skipped because it is the one being
      // replaced.
      if (other.name != c.name && NamesOf(other).connection == strongswan_name) {
        return core::Fail(core::Invalid("name: %q would be the strongSwan connection %s of the tunnel %q", c.name,
                                        strongswan_name, other.name));
      }
    }
    // A known tunnel is replaced where it stands, so the order of the list survives an edit.
    auto it = std::find_if(next.begin(), next.end(), [&](const IPSecConnection& x) { return x.name == c.name; });
    if (it != next.end()) {
      *it = c;
    } else {
      next.push_back(c);
    }
    return {};
  });
}

core::Result<void> IPSecManager::DeleteConnection(std::string_view name) {
  // The strongSwan names are taken before the record goes, since Terminate needs them after the
  // commit.
  const std::optional<ConnNames> names = StoredNames(name);
  if (!names) {
    return {};  // nothing of that name: deleting it again is no error
  }
  auto done = Commit([&](std::vector<IPSecConnection>& next) -> core::Result<void> {
    std::erase_if(next, [&](const IPSecConnection& x) { return x.name == name; });
    return {};
  });
  if (!done) {
    return done;
  }
  {
    // Done only after the commit, so a refused delete keeps the tunnel's queued start and its last
    // error. A start cut short here records no new error, because Work checks its cancel source
    // first.
    std::lock_guard lock(mu_);
    last_errors_.erase(std::string(name));
    CancelStartLocked(name);
  }
  // Unloading a connection leaves its established SAs carrying traffic:
  // they end here, or a tunnel no listing shows would stay up.
  if (auto ended = Terminate(name, *names); !ended) {
    logging::Printf("[IPSec] Deleted tunnel %s: %v", name, ended.error());
  }
  return {};
}

core::Result<void> IPSecManager::SetEnabled(std::string_view name, bool enabled) {
  auto done = Commit([&](std::vector<IPSecConnection>& next) -> core::Result<void> {
    auto it = std::find_if(next.begin(), next.end(), [&](const IPSecConnection& x) { return x.name == name; });
    if (it == next.end()) {
      return core::Fail(core::NotFound("connection %q not found", name));
    }
    it->disabled = !enabled;
    return {};
  });
  if (!done) {
    return done;
  }
  // Queued only once the flag is stored and loaded. The caller learns whether the change was
  // committed; how the negotiation went shows up later in GetStatus.
  Enqueue(name, enabled);
  return {};
}

core::Result<void> IPSecManager::Initiate(std::string_view name) {
  if (!StoredNames(name)) {
    return core::Fail(core::NotFound("connection %q not found", name));
  }
  Enqueue(name, true);
  return {};
}

void IPSecManager::Enqueue(std::string_view name, bool start) {
  {
    std::lock_guard lock(mu_);
    // A stop cuts short the start under way, or it would wait for its turn behind it: up to 70 s
    // with the default 60 s wait and 10 s grace.
    if (!start) {
      CancelStartLocked(name);
    }
    // The wish is noted before the name is pushed, since a worker that came first would find
    // nothing and return. A later wish replaces an earlier one: start, then stop, leaves only the
    // stop.
    asked_.insert_or_assign(std::string(name), start);
  }
  queue_.Push(std::string(name));
}

void IPSecManager::CancelStartLocked(std::string_view name) {
  // Only a start is dropped; a queued stop stays, as it still has to be carried out.
  if (auto asked = asked_.find(name); asked != asked_.end() && asked->second) {
    asked_.erase(asked);
  }
  if (auto under = underway_.find(name); under != underway_.end() && under->second.start) {
    // Callbacks registered on this source run right here, under mu_, so none of them may take that
    // lock.
    under->second.cancel.request_stop();
  }
}

void IPSecManager::Work(const std::string& name, std::stop_token stop) {
  bool start = false;
  std::stop_source cancel;
  {
    std::lock_guard lock(mu_);
    auto asked = asked_.find(name);
    // Also the case when an earlier run already took the latest wish for this name.
    if (asked == asked_.end()) {
      return;  // a stop or a delete took the start back
    }
    start = asked->second;
    asked_.erase(asked);
    // The wish leaves asked_ and enters underway_ under one lock, so the listing shows no gap in
    // "CONNECTING". The stored source shares its state with the local one, which lets
    // CancelStartLocked reach this run.
    underway_.insert_or_assign(name, Underway{.start = start, .cancel = cancel});
  }
  // Shutdown ends the wait as a stop of the tunnel does.
  std::stop_callback on_shutdown(stop, [&cancel] { cancel.request_stop(); });
  if (start) {
    auto started = StartTunnel(name, cancel.get_token());
    if (!started && !cancel.stop_requested()) {
      logging::Printf("[IPSec] %v", started.error());
    }
    // The end of the start and its outcome are published together. Success clears the old error,
    // and a cancelled start leaves it alone. Not found means the tunnel was deleted meanwhile; an
    // error kept then would show on a later tunnel of the same name.
    std::lock_guard lock(mu_);
    underway_.erase(name);
    if (started) {
      last_errors_.erase(name);
    } else if (!cancel.stop_requested() && !started.error().Is(core::ErrorKind::kNotFound)) {
      last_errors_.insert_or_assign(name, std::string(core::TrimSpace(started.error().Message())));
    }
    return;
  }
  // Not StopTunnel: a start asked for after this stop stands.
  if (const std::optional<ConnNames> names = StoredNames(name)) {
    if (auto stopped = Terminate(name, *names); !stopped) {
      logging::Printf("[IPSec] %v", stopped.error());
    }
  }
  std::lock_guard lock(mu_);
  underway_.erase(name);
}

// Clearing asked_ first makes any name still handed out return at once from Work. The lock is
// released before the queue is stopped, because Work needs mu_ to finish. A termination under way
// does not watch its cancel source and runs on to its end or time-out.
void IPSecManager::Stop() {
  {
    std::lock_guard lock(mu_);
    asked_.clear();
    for (auto& [name, under] : underway_) {
      under.cancel.request_stop();
    }
  }
  queue_.Stop();
}

// Returns the names by value, so they stay usable after the lock is gone and even after the record
// is deleted. Takes mu_, so it must not be called with that lock held.
std::optional<ConnNames> IPSecManager::StoredNames(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const IPSecConnection& c : connections_) {
    if (c.name == name) {
      return NamesOf(c);
    }
  }
  return std::nullopt;
}

core::Result<void> IPSecManager::StartTunnel(std::string_view name, std::stop_token stop) {
  const std::optional<ConnNames> names = StoredNames(name);
  if (!names) {
    return core::Fail(core::NotFound("connection %q not found", name));
  }
  {
    std::lock_guard host(host_mu_);
    // A failed load is logged and the start tried all the same: charon may still hold the
    // connection from an earlier load, and if not, the initiation fails with its own reason.
    if (auto loaded = LoadAll(); !loaded) {
      logging::Printf("[IPSec] %v", loaded.error());
    }
  }
  // The negotiation is waited for without any lock of the manager; swanctl
  // gives up waiting by itself (charon goes on trying) and is killed only
  // when it does not.
  const long long wait = initiate_wait_.count();
  host::Captured run = host::Capture(
      runner_,
      {.program = "swanctl",
       .args = {"--initiate", "--child", names->child, "--ike", names->connection, "--timeout", std::to_string(wait)},
       .timeout = initiate_wait_ + kInitiateGrace},
      stop);
  if (run.ok()) {
    return {};
  }
  // Checked ahead of the other causes, so a deliberate stop is not reported as a silent peer.
  if (run.result && run.result->cancelled) {
    return core::Fail(core::Errorf("start of IPSec tunnel %s cancelled", name));
  }
  // "initiate failed: CHILD_SA 'x' not established after 60000ms": charon
  // had no answer it could finish the exchange with.
  if ((run.result && run.result->timed_out) || run.output.find("' not established after ") != std::string::npos) {
    return core::Fail(
        core::Errorf("failed to initiate IPSec tunnel %s: no answer from the peer within %d s", name, wait));
  }
  // charon's own retransmissions ran out first.
  if (const int retransmits = RetransmitsBeforeGivingUp(run.output); retransmits > 0) {
    return core::Fail(core::Errorf("failed to initiate IPSec tunnel %s: no answer from the peer after %d retransmits",
                                   name, retransmits));
  }
  // Without a usable line in the output, the run's own error is wrapped instead, so the message
  // still carries a cause.
  const std::string why = host::WhyItFailed(run.output, kSwanctlNoise);
  if (why.empty()) {
    return core::Fail(core::Errorf("failed to initiate IPSec tunnel %s: %w", name, *run.error));
  }
  return core::Fail(core::Errorf("failed to initiate IPSec tunnel %s: %s", name, why));
}

core::Result<void> IPSecManager::StopTunnel(std::string_view name) {
  const std::optional<ConnNames> names = StoredNames(name);
  if (!names) {
    return core::Fail(core::NotFound("connection %q not found", name));
  }
  {
    // The start is cancelled before the SAs are ended, as one still running could bring the tunnel
    // up again afterwards.
    std::lock_guard lock(mu_);
    CancelStartLocked(name);
  }
  return Terminate(name, *names);
}

core::Result<void> IPSecManager::Terminate(std::string_view name, const ConnNames& names) {
  // The child is known by one of its two names, and a tunnel that is not up
  // has nothing to end: those refusals are what was asked. Only the end of
  // the IKE association says whether the tunnel is down.
  bool child_ended = Run({"swanctl", "--terminate", "--child", names.child}).ok();
  // The run stands left of the || so that it takes place even when the first one succeeded.
  child_ended = Run({"swanctl", "--terminate", "--child", names.connection}).ok() || child_ended;
  host::Captured ike = Run({"swanctl", "--terminate", "--ike", names.connection});
  // A child that ended proves the tunnel was up, so a refused IKE termination is then a real
  // failure. When all three runs are refused, the tunnel counts as down and the call succeeds.
  if (!ike.ok() && child_ended) {
    return core::Fail(core::Errorf("failed to end the IKE association of IPSec tunnel %s: %s: %w", name,
                                   core::TrimSpace(ike.output), *ike.error));
  }
  return {};
}

IPSecStatus IPSecManager::GetStatus() {
  IPSecStatus st;
  std::set<std::string, std::less<>> starting;
  std::map<std::string, std::string, std::less<>> last_errors;
  {
    // Everything needed is copied here, so swanctl runs without the lock. The records and the SA
    // listing can therefore be moments apart.
    std::lock_guard lock(mu_);
    st.connections = connections_;
    for (const auto& [name, start] : asked_) {
      if (start) {
        starting.insert(name);
      }
    }
    for (const auto& [name, under] : underway_) {
      if (under.start) {
        starting.insert(name);
      }
    }
    last_errors = last_errors_;
  }
  host::Captured listed = host::Capture(
      runner_,
      {.program = "swanctl", .args = {"--list-sas"}, .output = host::Command::Output::kStdout, .timeout = timeout_});
  st.running = listed.ok();
  st.raw_status = listed.output;
  // When the listing fails, no SA is known and each tunnel shows as not established, with
  // st.running false to tell the difference.
  const std::vector<ListedSA> sas = st.running ? ParseListSAs(listed.output) : std::vector<ListedSA>{};
  for (IPSecConnection& c : st.connections) {
    const bool up = Established(sas, NamesOf(c));
    c.running = up;
    // An established SA wins over a start still in progress.
    c.status = up ? "ESTABLISHED" : starting.contains(c.name) ? "CONNECTING" : "DISCONNECTED";
    // The error is hidden while the tunnel is up but stays in last_errors_, so it shows again if
    // the tunnel drops before a start succeeds.
    if (auto e = last_errors.find(c.name); e != last_errors.end() && !up) {
      c.last_error = e->second;
    }
    // Counts tunnels, not single SAs: three tunnels with two up give 2.
    st.active_sas += up ? 1 : 0;
  }
  return st;
}

std::vector<IPSecConnection> IPSecManager::List() { return GetStatus().connections; }

}  // namespace quenzo::vpn

// The header declares this instantiation extern, so files including it rely on this definition to
// link.
template class quenzo::host::RecordStore<quenzo::vpn::IPSecConfig>;
