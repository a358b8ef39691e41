#include "vpn/ipsec_manager.h"

#include <algorithm>

#include "core/format.h"
#include "core/strings.h"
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

// A command whose failure the next step reports only in part: logged with
// what it was and how it ended.
void LogIfFailed(const host::Captured& run, std::string_view what) {
  if (!run.ok()) {
    logging::Printf("[IPSec] %s failed: %s: %v", what, core::TrimSpace(run.output), *run.error);
  }
}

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

core::Result<void> IPSecManager::Generate() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = RenderTunnels(connections_);
  }
  if (auto w = host::WriteFileAtomic(swanctl_dir_ / "tunnels.conf", text, 0600, 0755, host::FileAttributes::kExactMode);
      !w) {
    return w;
  }
  LogIfFailed(Run({"systemctl", "start", "strongswan"}), "Starting strongswan");
  LogIfFailed(Run({"swanctl", "--load-all"}), "Loading the tunnels");
  return {};
}

core::Result<void> IPSecManager::SaveConnection(IPSecConnection c) {
  if (c.name.empty()) {
    return core::Fail(core::Error("connection name is required"));
  }
  FillConnectionDefaults(c);
  if (auto ok = CheckConnection(c); !ok) {
    return ok;
  }
  std::lock_guard host(host_mu_);
  {
    std::lock_guard lock(mu_);
    const std::string strongswan_name = NamesOf(c).connection;
    for (const IPSecConnection& other : connections_) {
      if (other.name != c.name && NamesOf(other).connection == strongswan_name) {
        return core::Fail(core::Invalid("name: %q would be the strongSwan connection %s of the tunnel %q", c.name,
                                        strongswan_name, other.name));
      }
    }
    auto saved = file_.Commit(
        connections_,
        [&](std::vector<IPSecConnection>& next) -> core::Result<void> {
          auto it = std::find_if(next.begin(), next.end(), [&](const IPSecConnection& x) { return x.name == c.name; });
          if (it != next.end()) {
            *it = c;
          } else {
            next.push_back(c);
          }
          return {};
        },
        StoredForm);
    if (!saved) {
      return saved;
    }
  }
  return Generate();
}

core::Result<void> IPSecManager::DeleteConnection(std::string_view name) {
  std::lock_guard host(host_mu_);
  {
    std::lock_guard lock(mu_);
    auto saved = file_.Commit(
        connections_,
        [&](std::vector<IPSecConnection>& next) -> core::Result<void> {
          std::erase_if(next, [&](const IPSecConnection& x) { return x.name == name; });
          return {};
        },
        StoredForm);
    if (!saved) {
      return saved;
    }
  }
  return Generate();
}

core::Result<void> IPSecManager::SetEnabled(std::string_view name, bool enabled) {
  {
    std::lock_guard host(host_mu_);
    {
      std::lock_guard lock(mu_);
      auto saved = file_.Commit(
          connections_,
          [&](std::vector<IPSecConnection>& next) -> core::Result<void> {
            auto it = std::find_if(next.begin(), next.end(), [&](const IPSecConnection& x) { return x.name == name; });
            if (it == next.end()) {
              return core::Fail(core::NotFound("connection %q not found", name));
            }
            it->disabled = !enabled;
            return {};
          },
          StoredForm);
      if (!saved) {
        return saved;
      }
    }
    if (auto generated = Generate(); !generated) {
      return generated;
    }
  }
  std::lock_guard lock(queue_mu_);
  if (stopped_) {
    return {};
  }
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  }
  queue_.emplace_back(std::string(name), enabled);
  queue_cv_.notify_all();
  return {};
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
      if (auto started = StartTunnel(name); !started) {
        logging::Printf("[IPSec] %v", started.error());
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
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    queue_cv_.notify_all();
    worker_.join();
  }
}

core::Result<void> IPSecManager::StartTunnel(std::string_view name) {
  ConnNames names = NamesOf(name);
  {
    std::lock_guard lock(mu_);
    for (const IPSecConnection& c : connections_) {
      if (c.name == name) {
        names = NamesOf(c);
        break;
      }
    }
  }
  {
    std::lock_guard host(host_mu_);
    LogIfFailed(Run({"systemctl", "start", "strongswan"}), "Starting strongswan");
    LogIfFailed(Run({"swanctl", "--load-all"}), "Loading the tunnels");
  }
  // The negotiation is waited for without any lock of the manager.
  host::Captured first = Run({"swanctl", "--initiate", "--child", names.child});
  if (first.ok()) {
    return {};
  }
  host::Captured second = Run({"swanctl", "--initiate", "--child", names.connection});
  if (second.ok()) {
    return {};
  }
  return core::Fail(core::Errorf("failed to initiate IPSec tunnel %s: %s / %s", name, first.output, second.output));
}

core::Result<void> IPSecManager::StopTunnel(std::string_view name) {
  ConnNames names = NamesOf(name);
  {
    std::lock_guard lock(mu_);
    for (const IPSecConnection& c : connections_) {
      if (c.name == name) {
        names = NamesOf(c);
        break;
      }
    }
  }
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
  {
    std::lock_guard lock(mu_);
    st.connections = connections_;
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
    c.status = up ? "ESTABLISHED" : "DISCONNECTED";
    st.active_sas += up ? 1 : 0;
  }
  return st;
}

std::vector<IPSecConnection> IPSecManager::List() { return GetStatus().connections; }

}  // namespace quenzo::vpn

template class quenzo::host::RecordStore<quenzo::vpn::IPSecConfig>;
