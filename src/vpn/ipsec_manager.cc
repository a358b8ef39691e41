#include "vpn/ipsec_manager.h"

#include <algorithm>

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

IPSecManager::IPSecManager(host::CommandRunner& runner, IPSecOptions options)
    : runner_(runner),
      swanctl_dir_(PathOr(options.swanctl_dir, "/etc/swanctl/conf.d")),
      timeout_(options.command_timeout),
      charon_{
          .vici_socket = options.vici_socket, .timeout = options.command_timeout, .answer_wait = options.charon_wait},
      file_(PathOr(options.store_dir, kDefaultVPNStoreDir) / "ipsec.json",
            {.mode = 0600, .dir_mode = 0755, .source = "[IPSec] "}) {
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

}  // namespace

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
  FillConnectionDefaults(c);
  if (auto ok = CheckConnection(c); !ok) {
    return ok;
  }
  c.last_error.clear();
  const std::string strongswan_name = NamesOf(c).connection;
  return Commit([&](std::vector<IPSecConnection>& next) -> core::Result<void> {
    for (const IPSecConnection& other : next) {
      if (other.name != c.name && NamesOf(other).connection == strongswan_name) {
        return core::Fail(core::Invalid("name: %q would be the strongSwan connection %s of the tunnel %q", c.name,
                                        strongswan_name, other.name));
      }
    }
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
    std::lock_guard lock(mu_);
    last_errors_.erase(std::string(name));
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
  std::lock_guard lock(queue_mu_);
  if (stopped_) {
    return;
  }
  if (start) {
    std::lock_guard records(mu_);
    starting_.emplace(name);
  }
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  }
  queue_.emplace_back(std::string(name), start);
  queue_cv_.notify_all();
}

void IPSecManager::Work(std::stop_token stop) {
  std::unique_lock lock(queue_mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    auto [name, start] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    if (start) {
      auto started = StartTunnel(name);
      if (!started) {
        logging::Printf("[IPSec] %v", started.error());
      }
      std::lock_guard records(mu_);
      starting_.erase(name);
      if (started) {
        last_errors_.erase(name);
      } else {
        last_errors_[name] = std::string(core::TrimSpace(started.error().Message()));
      }
    } else {
      if (auto stopped = StopTunnel(name); !stopped) {
        logging::Printf("[IPSec] %v", stopped.error());
      }
    }
    lock.lock();
    busy_ = false;
    queue_cv_.notify_all();
  }
}

void IPSecManager::WaitIdle() {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [this] { return stopped_ || (queue_.empty() && !busy_); });
}

void IPSecManager::Stop() {
  {
    std::lock_guard lock(queue_mu_);
    stopped_ = true;
    queue_.clear();
    std::lock_guard records(mu_);
    starting_.clear();
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    queue_cv_.notify_all();
    worker_.join();
  }
}

std::optional<ConnNames> IPSecManager::StoredNames(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const IPSecConnection& c : connections_) {
    if (c.name == name) {
      return NamesOf(c);
    }
  }
  return std::nullopt;
}

core::Result<void> IPSecManager::StartTunnel(std::string_view name) {
  const std::optional<ConnNames> names = StoredNames(name);
  if (!names) {
    return core::Fail(core::NotFound("connection %q not found", name));
  }
  {
    std::lock_guard host(host_mu_);
    if (auto loaded = LoadAll(); !loaded) {
      logging::Printf("[IPSec] %v", loaded.error());
    }
  }
  // The negotiation is waited for without any lock of the manager.
  host::Captured first = Run({"swanctl", "--initiate", "--child", names->child});
  if (first.ok()) {
    return {};
  }
  host::Captured second = Run({"swanctl", "--initiate", "--child", names->connection});
  if (second.ok()) {
    return {};
  }
  return core::Fail(core::Errorf("failed to initiate IPSec tunnel %s: %s / %s", name, first.output, second.output));
}

core::Result<void> IPSecManager::StopTunnel(std::string_view name) {
  const std::optional<ConnNames> names = StoredNames(name);
  if (!names) {
    return core::Fail(core::NotFound("connection %q not found", name));
  }
  return Terminate(name, *names);
}

core::Result<void> IPSecManager::Terminate(std::string_view name, const ConnNames& names) {
  // The child is known by one of its two names, and a tunnel that is not up
  // has nothing to end: those refusals are what was asked. Only the end of
  // the IKE association says whether the tunnel is down.
  bool child_ended = Run({"swanctl", "--terminate", "--child", names.child}).ok();
  child_ended = Run({"swanctl", "--terminate", "--child", names.connection}).ok() || child_ended;
  host::Captured ike = Run({"swanctl", "--terminate", "--ike", names.connection});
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
    std::lock_guard lock(mu_);
    st.connections = connections_;
    starting = starting_;
    last_errors = last_errors_;
  }
  host::Captured listed = host::Capture(
      runner_,
      {.program = "swanctl", .args = {"--list-sas"}, .output = host::Command::Output::kStdout, .timeout = timeout_});
  st.running = listed.ok();
  st.raw_status = listed.output;
  const std::vector<ListedSA> sas = st.running ? ParseListSAs(listed.output) : std::vector<ListedSA>{};
  for (IPSecConnection& c : st.connections) {
    const bool up = Established(sas, NamesOf(c));
    c.running = up;
    c.status = up ? "ESTABLISHED" : starting.contains(c.name) ? "CONNECTING" : "DISCONNECTED";
    if (auto e = last_errors.find(c.name); e != last_errors.end() && !up) {
      c.last_error = e->second;
    }
    st.active_sas += up ? 1 : 0;
  }
  return st;
}

std::vector<IPSecConnection> IPSecManager::List() { return GetStatus().connections; }

}  // namespace quenzo::vpn

template class quenzo::host::RecordStore<quenzo::vpn::IPSecConfig>;
