// The dynamic routing manager: its settings, their commit and the routing
// daemon's configuration, and the summary. The operations on BGP, OSPF and
// routing filters are compiled in manager_bgp.cc, manager_ospf.cc and
// manager_filters.cc.
#include "dynamicrouting/manager.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/manager_internal.h"
#include "dynamicrouting/parse.h"
#include "host/file_stat.h"
#include "host/netlink.h"
#include "host/process_control.h"
#include "host/settings_file.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

namespace {

constexpr const char* kDefaultInstanceID = "ospf-inst-default";
constexpr const char* kDefaultAreaID = "area-default";

OSPFInstance DefaultInstance() {
  return OSPFInstance{.id = kDefaultInstanceID,
                      .name = "Default",
                      .version = 2,
                      .vrf = "main",
                      .routing_table = "main",
                      .enabled = true};
}

OSPFArea DefaultArea() {
  return OSPFArea{
      .id = kDefaultAreaID, .name = "Default", .instance = "Default", .area_id = "0.0.0.0", .area_type = "default"};
}

// A loaded file without OSPF instances or areas gets the default ones (in
// memory; the file follows at the next change). The id earlier versions
// stored on every router counts as none chosen: the derived one serves.
void Complete(DynamicConfig& c) {
  auto forget_former_default = [](std::string& id) {
    if (id == kFormerDefaultRouterID) {
      id.clear();
    }
  };
  forget_former_default(c.bgp_instance.router_id);
  // A peer runs unless `disabled`: that flag has always decided. Files of
  // earlier versions may hold an `enabled` that says otherwise (false for
  // every peer made through the API), so it is read from `disabled`.
  for (BGPPeer& p : c.bgp_peers) {
    p.enabled = !p.disabled;
  }
  forget_former_default(c.ospf_instance.router_id);
  for (OSPFInstance& inst : c.ospf_instances) {
    forget_former_default(inst.router_id);
  }
  if (c.ospf_instances.empty()) {
    OSPFInstance inst = DefaultInstance();
    if (!c.ospf_instance.router_id.empty()) {
      inst.router_id = c.ospf_instance.router_id;
    }
    c.ospf_instances.push_back(std::move(inst));
  }
  if (c.ospf_areas.empty()) {
    c.ospf_areas.push_back(DefaultArea());
  }
}

}  // namespace

DynamicConfig DefaultConfig() {
  DynamicConfig c;
  c.bgp_instance = BGPInstance{.as = 65001, .hold_time = 180, .keepalive_time = 60};
  c.ospf_instances.push_back(DefaultInstance());
  c.ospf_instance = OSPFInstance{.name = "Default",
                                 .version = 2,
                                 .vrf = "main",
                                 .enabled = true,
                                 .redistribute_static = true,
                                 .default_metric = 10};
  c.ospf_areas.push_back(DefaultArea());
  return c;
}

namespace {

// The IPv4 addresses of the host's links but loopback.
std::vector<core::IPAddress> HostAddresses() {
  std::vector<core::IPAddress> out;
  host::Netlink& nl = host::DefaultNetlink();
  auto links = nl.ListLinks();
  auto addrs = nl.ListAddresses(AF_INET);
  if (!links || !addrs) {
    return out;
  }
  std::set<int> loopback;
  for (const host::Link& l : *links) {
    if ((l.flags & IFF_LOOPBACK) != 0) {
      loopback.insert(l.index);
    }
  }
  for (const host::Address& a : *addrs) {
    if (!loopback.contains(a.index)) {
      out.push_back(a.prefix.address);
    }
  }
  return out;
}

}  // namespace

Manager::Manager(host::CommandRunner& runner, ManagerOptions options)
    : local_addresses_(options.local_addresses ? std::move(options.local_addresses) : HostAddresses),
      bird_conf_((options.bird_dir.empty() ? std::filesystem::path(kDefaultBirdDir) : options.bird_dir) / "bird.conf"),
      bird_pid_file_(options.bird_pid_file.empty() ? std::filesystem::path(kDefaultBirdPidFile)
                                                   : options.bird_pid_file),
      bird_(runner, options.bird_dir.empty() ? std::filesystem::path(kDefaultBirdDir) : options.bird_dir,
            options.bird_socket.empty() ? std::filesystem::path(kDefaultBirdSocket) : options.bird_socket,
            options.command_timeout),
      store_(options.config_path.empty() ? std::filesystem::path(kDefaultConfigPath) : options.config_path,
             host::RecordStoreOptions{.mode = 0600, .dir_mode = 0755, .source = "[DynamicRouting] "}) {
  // Decoded over an empty record: keys the file does not name stay empty.
  DynamicConfig loaded;
  host::LoadStatus status = host::LoadJsonInto(store_.file(), loaded);
  if (status.loaded()) {
    config_ = std::move(loaded);
    Complete(config_);
  } else {
    core::Error why =
        status.damaged() ? status.error() : core::SystemError(core::Sprintf("open %s", store_.path().native()), ENOENT);
    logging::Printf("[DynamicRouting] Config load warning: %v, initializing defaults", why);
    config_ = DefaultConfig();
    if (status.missing()) {
      if (auto saved = store_.Save(config_); !saved) {
        logging::Printf("[DynamicRouting] Writing the default settings failed: %v", saved.error());
      }
    }
  }
  if (options.apply_when_built) {
    ApplyAtStart();
  }
  if (options.router_id_check_interval > std::chrono::milliseconds::zero()) {
    router_id_task_ = std::jthread([this, period = options.router_id_check_interval](std::stop_token stop) {
      core::Ticker ticker(period);
      while (ticker.Wait(stop)) {
        (void)RefreshRouterID();
      }
    });
  }
}

Manager::~Manager() { Stop(); }

void Manager::Stop() {
  if (router_id_task_.joinable()) {
    router_id_task_.request_stop();
    router_id_task_.join();
  }
}

void Manager::ApplyAtStart() {
  std::lock_guard change(change_mu_);
  // The id derived for the file installed before (an earlier run of the
  // daemon): kept while its address is still the router's, like one this
  // run wrote.
  if (auto installed = host::ReadFile(bird_conf_); installed && *installed) {
    if (std::string id = RouterIDOfFile(**installed); !id.empty()) {
      std::unique_lock lock(mu_);
      derived_in_use_ = std::move(id);
    }
  }
  const std::string id = ChooseDerivedRouterID();
  auto text = RenderBirdConfig(config_, id);
  if (!text) {
    logging::Printf("[DynamicRouting] Initial BIRD apply warning: %v", text.error());
    return;
  }
  // A daemon restarted beside a running BIRD: the check, the install and
  // the reload would only make BIRD read the same file again.
  if (BirdRunsOn(*text)) {
    std::unique_lock lock(mu_);
    derived_in_use_ = id;
    return;
  }
  if (auto applied = bird_.Install(*text); !applied) {
    logging::Printf("[DynamicRouting] Initial BIRD apply warning: %v", applied.error());
    return;
  }
  std::unique_lock lock(mu_);
  derived_in_use_ = id;
}

core::Result<void> Manager::RefreshRouterID() {
  std::lock_guard change(change_mu_);
  std::string in_use;
  {
    std::shared_lock lock(mu_);
    in_use = derived_in_use_;
  }
  if (in_use.empty()) {
    return {};  // no file given to BIRD yet
  }
  const std::string id = ChooseDerivedRouterID();
  if (id == in_use) {
    return {};
  }
  auto text = RenderBirdConfig(config_, id);
  auto before = RenderBirdConfig(config_, in_use);
  if (!text || !before) {
    const core::Error& why = !text ? text.error() : before.error();
    logging::Printf("[DynamicRouting] Router id %s is no longer the router's; BIRD's file cannot be written: %v",
                    in_use, why);
    return core::Fail(why);
  }
  // A chosen id is in force: the file does not change, only what would be
  // derived.
  if (*text != *before) {
    if (auto installed = bird_.Install(*text); !installed) {
      logging::Printf("[DynamicRouting] Router id %s is no longer the router's; BIRD refused %s: %v", in_use, id,
                      installed.error());
      return installed;
    }
    logging::Printf("[DynamicRouting] Router id %s is no longer the router's: BIRD now runs with %s", in_use, id);
  }
  std::unique_lock lock(mu_);
  derived_in_use_ = id;
  return {};
}

bool Manager::BirdRunsOn(std::string_view text) const {
  auto installed = host::ReadFile(bird_conf_);
  if (!installed || *installed != std::optional<std::string>(text)) {
    return false;
  }
  const std::optional<pid_t> pid = host::RunningFromPidFile(bird_pid_file_, "bird");
  const auto started = pid ? host::StartTime(*pid) : std::nullopt;
  auto stat = host::StatFile(bird_conf_);
  return started && stat && stat->has_value() && (*stat)->modified.ToSystemClock() < *started;
}

std::string Manager::DerivedRouterID() {
  {
    std::shared_lock lock(mu_);
    if (!derived_in_use_.empty()) {
      return derived_in_use_;
    }
  }
  std::string id = DeriveRouterID(local_addresses_());
  return id.empty() ? std::string(kFormerDefaultRouterID) : id;
}

std::string Manager::ChooseDerivedRouterID() {
  const std::vector<core::IPAddress> addresses = local_addresses_();
  std::string in_use;
  {
    std::shared_lock lock(mu_);
    in_use = derived_in_use_;
  }
  // Kept while it is one of the addresses it may be derived from (the
  // former default never is: it stands in only while there is none).
  if (IsDerivableRouterID(addresses, in_use)) {
    return in_use;
  }
  std::string id = DeriveRouterID(addresses);
  return id.empty() ? std::string(kFormerDefaultRouterID) : id;
}

std::string Manager::EffectiveRouterID(const DynamicConfig& c) {
  if (!c.bgp_instance.router_id.empty()) {
    return c.bgp_instance.router_id;
  }
  if (!c.ospf_instance.router_id.empty()) {
    return c.ospf_instance.router_id;
  }
  return DerivedRouterID();
}

core::Result<void> Manager::Commit(const std::function<core::Result<void>(DynamicConfig&)>& change, bool regenerate) {
  // The caller holds change_mu_, and config_ changes nowhere else: it is
  // read here without mu_, which is taken only to publish the change.
  DynamicConfig next = config_;
  if (auto r = change(next); !r) {
    return r;
  }
  // Check first, then save, then load: the file that the changed records
  // make is rendered and put to BIRD's parser before anything is saved, so
  // a change it refuses leaves the records, dynamic.json, bird.conf and the
  // running daemon as they were.
  bool checked = false;
  const std::string router_id = regenerate ? ChooseDerivedRouterID() : std::string();
  if (regenerate) {
    auto text = RenderBirdConfig(next, router_id);
    if (!text) {
      return core::Fail(text.error());
    }
    if (auto r = bird_.Check(*text); !r) {
      return r;
    }
    checked = true;
  }
  // dynamic.json is written before BIRD loads the file, and put back with
  // the records when BIRD refuses it (BirdControl::Load puts bird.conf back).
  core::Result<void> saved;
  {
    std::unique_lock lock(mu_);
    saved = store_.CommitApplying(
        lock, config_,
        [&](DynamicConfig& copy) -> core::Result<void> {
          copy = std::move(next);
          return {};
        },
        [&](const DynamicConfig&) -> core::Result<void> { return checked ? bird_.Load() : core::Result<void>{}; });
    if (saved && checked) {
      derived_in_use_ = router_id;
    }
  }
  if (!saved && checked) {
    bird_.Discard();  // a candidate not loaded after all: nothing changes
  }
  return saved;
}

bool Manager::OSPFUp() {
  host::Captured c = bird_.Exec("show protocols");
  return c.ok() && ProtocolsShowOSPFUp(c.output);
}

// --- Summary -----------------------------------------------------------------

DynamicRoutingSummary Manager::GetSummary() {
  DynamicRoutingSummary s;
  {
    std::shared_lock lock(mu_);
    s.bgp_enabled = config_.bgp_instance.enabled;
    s.ospf_enabled = config_.ospf_instance.enabled;
    s.bgp_peer_count = static_cast<std::int64_t>(config_.bgp_peers.size());
    s.routing_filter_count = static_cast<std::int64_t>(config_.routing_filters.size());
  }
  host::Captured status = bird_.Exec("show status");
  if (!status.ok() || !StatusSaysRunning(status.output)) {
    return s;
  }
  if (s.bgp_enabled) {
    s.bgp_running = true;
    for (const BGPPeer& p : ListBGPPeers()) {
      if (core::EqualFoldASCII(p.state, "Established") || core::EqualFoldASCII(p.state, "Up")) {
        ++s.bgp_established_count;
      }
    }
  }
  if (s.ospf_enabled) {
    s.ospf_running = true;
    for (const OSPFNeighbor& n : GetOSPFNeighbors()) {
      ++s.ospf_neighbor_count;
      if (core::ToLowerASCII(n.state).find("full") != std::string::npos) {
        ++s.ospf_adjacent_count;
      }
    }
  }
  return s;
}

}  // namespace quenzo::dynamicrouting
