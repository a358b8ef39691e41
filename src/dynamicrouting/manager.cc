#include "dynamicrouting/manager.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/parse.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

namespace {

constexpr const char* kDefaultInstanceID = "ospf-inst-default";
constexpr const char* kDefaultAreaID = "area-default";
// Above a full table's size: a count beyond it is not trusted for the reservation.
constexpr std::int64_t kMaxReservedRoutes = 2'000'000;

OSPFInstance DefaultInstance() {
  return OSPFInstance{.id = kDefaultInstanceID,
                      .name = "Default",
                      .version = 2,
                      .vrf = "main",
                      .router_id = std::string(kFallbackRouterID),
                      .routing_table = "main",
                      .enabled = true};
}

OSPFArea DefaultArea() {
  return OSPFArea{
      .id = kDefaultAreaID, .name = "Default", .instance = "Default", .area_id = "0.0.0.0", .area_type = "default"};
}

// A loaded file without OSPF instances or areas gets the default ones (in
// memory; the file follows at the next change).
void Complete(DynamicConfig& c) {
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

template <class T>
T* FindFirst(std::vector<T>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Replaces the first record with the same id, in its place, or appends.
template <class T>
void Upsert(std::vector<T>& list, const T& record) {
  if (T* have = FindFirst(list, record.id)) {
    *have = record;
  } else {
    list.push_back(record);
  }
}

template <class T>
void EraseAll(std::vector<T>& list, std::string_view id) {
  std::erase_if(list, [&](const T& r) { return r.id == id; });
}

template <class T>
void SetDisabled(std::vector<T>& list, std::string_view id, bool disabled) {
  if (T* have = FindFirst(list, id)) {
    have->disabled = disabled;
  }
}

// "PREFIX-<milliseconds>", moved on to the next free value when a record of
// the list already has it (records made in one millisecond, or an id that a
// client chose).
template <class T>
std::string NextMilliID(std::string_view prefix, const std::vector<T>& list) {
  std::int64_t ms = core::UniqueUnixMillis();
  while (true) {
    std::string id = core::Sprintf("%s-%d", prefix, ms);
    if (std::none_of(list.begin(), list.end(), [&](const T& r) { return r.id == id; })) {
      return id;
    }
    ++ms;
  }
}

// The router id written for the first OSPF instance (or the assumed one):
// the one its link-state entries carry as originator.
std::string LocalOSPFRouterID(const DynamicConfig& c) {
  if (!c.ospf_instances.empty() && !c.ospf_instances.front().router_id.empty()) {
    return c.ospf_instances.front().router_id;
  }
  if (!c.bgp_instance.router_id.empty()) {
    return c.bgp_instance.router_id;
  }
  if (!c.ospf_instance.router_id.empty()) {
    return c.ospf_instance.router_id;
  }
  return std::string(kFallbackRouterID);
}

}  // namespace

DynamicConfig DefaultConfig() {
  DynamicConfig c;
  c.bgp_instance =
      BGPInstance{.as = 65001, .router_id = std::string(kFallbackRouterID), .hold_time = 180, .keepalive_time = 60};
  c.ospf_instances.push_back(DefaultInstance());
  c.ospf_instance = OSPFInstance{.name = "Default",
                                 .version = 2,
                                 .vrf = "main",
                                 .router_id = std::string(kFallbackRouterID),
                                 .enabled = true,
                                 .redistribute_static = true,
                                 .default_metric = 10};
  c.ospf_areas.push_back(DefaultArea());
  return c;
}

Manager::Manager(host::CommandRunner& runner, ManagerOptions options)
    : bird_(runner, options.bird_dir.empty() ? std::filesystem::path(kDefaultBirdDir) : options.bird_dir,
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
  if (auto applied = Apply(); !applied) {
    logging::Printf("[DynamicRouting] Initial BIRD apply warning: %v", applied.error());
  }
}

core::Result<void> Manager::Apply() {
  auto text = RenderBirdConfig(config_);
  if (!text) {
    return core::Fail(text.error());
  }
  return bird_.Install(*text);
}

core::Result<void> Manager::Commit(const std::function<core::Result<void>(DynamicConfig&)>& change, bool regenerate) {
  if (!regenerate) {
    return store_.Commit(config_, change);
  }
  // Check first, then save, then load: the file that the changed records
  // make is rendered and put to BIRD's parser before anything is saved, so
  // a change it refuses leaves the records, dynamic.json, bird.conf and the
  // running daemon as they were.
  bool checked = false;
  auto saved = store_.Commit(config_, [&](DynamicConfig& next) -> core::Result<void> {
    if (auto r = change(next); !r) {
      return r;
    }
    auto text = RenderBirdConfig(next);
    if (!text) {
      return core::Fail(text.error());
    }
    if (auto r = bird_.Check(*text); !r) {
      return r;
    }
    checked = true;
    return {};
  });
  if (!saved) {
    if (checked) {
      bird_.Discard();  // checked, but the save failed: nothing changes
    }
    return saved;
  }
  return bird_.Load();
}

bool Manager::OSPFUp() {
  host::Captured c = bird_.Exec("show protocols");
  return c.ok() && ProtocolsShowOSPFUp(c.output);
}

// --- BGP ---------------------------------------------------------------------

BGPInstance Manager::GetBGPInstance() {
  // Copied under the lock, then BIRD is asked without it: a writer never
  // waits for birdc (up to its time-out).
  BGPInstance inst;
  {
    std::shared_lock lock(mu_);
    inst = config_.bgp_instance;
  }
  host::Captured status = bird_.Exec("show status");
  inst.running = status.ok() && StatusSaysRunning(status.output) && inst.enabled;
  return inst;
}

core::Result<void> Manager::UpdateBGPInstance(const BGPInstance& inst) {
  std::unique_lock lock(mu_);
  if (auto r = CheckBGPInstance(inst); !r) {
    return r;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    c.bgp_instance = inst;
    return {};
  });
}

std::vector<BGPPeer> Manager::ListBGPPeers() {
  std::vector<BGPPeer> peers;
  {
    std::shared_lock lock(mu_);
    peers = config_.bgp_peers;
  }
  ProtocolsParser parser;
  auto asked = bird_.Stream("show protocols all", [&](std::string_view line) { parser.Line(line); });
  // When the daemon cannot be asked, no peer is reported as in any live
  // state (a state stored with the record would otherwise pass for one).
  auto live = asked ? parser.Finish() : std::map<std::string, LivePeer, std::less<>>{};
  for (BGPPeer& p : peers) {
    auto it = live.find(p.remote_address);
    if (it == live.end()) {
      p.state = p.disabled ? "Disabled" : "Idle";
      continue;
    }
    const LivePeer& l = it->second;
    p.state = l.state;
    p.uptime = l.uptime;
    p.prefix_received = l.prefixes_received;
    p.prefix_sent = l.prefixes_sent;
    if (p.local_as == 0 && l.local_as != 0) {
      p.local_as = l.local_as;
    }
  }
  return peers;
}

core::Result<void> Manager::SaveBGPPeer(BGPPeer& peer) {
  std::unique_lock lock(mu_);
  if (auto r = CheckBGPPeer(peer); !r) {
    return r;
  }
  if (peer.id.empty()) {
    peer.id = core::UnixNanoID("bgp-peer");
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.bgp_peers, peer);
    return {};
  });
}

core::Result<void> Manager::DeleteBGPPeer(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.bgp_peers, id);
    return {};
  });
}

core::Result<void> Manager::SetBGPPeerState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.bgp_peers, id, disabled);
    return {};
  });
}

std::vector<BGPNetwork> Manager::ListBGPNetworks() {
  std::shared_lock lock(mu_);
  return config_.bgp_networks;
}

core::Result<void> Manager::SaveBGPNetwork(BGPNetwork& net) {
  std::unique_lock lock(mu_);
  if (auto r = CheckBGPNetwork(net); !r) {
    return r;
  }
  if (net.id.empty()) {
    net.id = core::UnixNanoID("bgp-net");
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.bgp_networks, net);
    return {};
  });
}

core::Result<void> Manager::DeleteBGPNetwork(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.bgp_networks, id);
    return {};
  });
}

core::Result<void> Manager::ForEachBGPRoute(const std::function<void(BGPRoute&&)>& fn, std::stop_token stop) {
  BGPRouteParser parser(fn);
  auto asked = bird_.Stream(
      "show route where source = RTS_BGP all", [&](std::string_view line) { parser.Line(line); }, std::move(stop));
  parser.Finish();
  return asked;
}

std::vector<BGPRoute> Manager::GetBGPRoutes() {
  std::vector<BGPRoute> routes;
  // Room for every route at once: a list grown by doubling would reach
  // twice its size while it is copied, more than the client's whole text.
  if (host::Captured count = bird_.Exec("show route where source = RTS_BGP count"); count.ok()) {
    const std::int64_t n = CountedRoutes(count.output);
    try {
      routes.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(n + n / 64, 0, kMaxReservedRoutes)));
    } catch (const std::exception&) {
      // Grown as it comes instead.
    }
  }
  if (!ForEachBGPRoute([&](BGPRoute&& r) { routes.push_back(std::move(r)); })) {
    return {};
  }
  return routes;
}

// --- OSPF --------------------------------------------------------------------

std::vector<OSPFInstance> Manager::ListOSPFInstances() {
  std::vector<OSPFInstance> list;
  {
    std::shared_lock lock(mu_);
    list = config_.ospf_instances;
  }
  const bool up = OSPFUp();
  for (OSPFInstance& inst : list) {
    inst.running = up && !inst.disabled;
  }
  return list;
}

core::Result<void> Manager::SaveOSPFInstance(OSPFInstance& inst) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOSPFInstance(inst); !r) {
    return r;
  }
  if (inst.id.empty()) {
    inst.id = core::UnixNanoID("ospf-inst");
  }
  if (inst.name.empty()) {
    inst.name = "Default";
  }
  if (inst.version <= 0) {
    inst.version = 2;
  }
  if (inst.vrf.empty()) {
    inst.vrf = "main";
  }
  if (inst.routing_table.empty()) {
    inst.routing_table = "main";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.ospf_instances, inst);
    c.ospf_instance = inst;
    return {};
  });
}

core::Result<void> Manager::UpdateOSPFInstance(OSPFInstance inst) { return SaveOSPFInstance(inst); }

core::Result<void> Manager::DeleteOSPFInstance(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.ospf_instances, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFInstanceState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.ospf_instances, id, disabled);
    return {};
  });
}

OSPFInstance Manager::GetOSPFInstance() {
  std::shared_lock lock(mu_);
  const bool up = OSPFUp();
  if (!config_.ospf_instances.empty()) {
    OSPFInstance inst = config_.ospf_instances.front();
    inst.running = up && !inst.disabled;
    return inst;
  }
  OSPFInstance inst = config_.ospf_instance;
  inst.running = up && inst.enabled;
  return inst;
}

std::vector<OSPFArea> Manager::ListOSPFAreas() {
  std::shared_lock lock(mu_);
  return config_.ospf_areas;
}

core::Result<void> Manager::SaveOSPFArea(OSPFArea& area) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOSPFArea(area); !r) {
    return r;
  }
  if (area.id.empty()) {
    area.id = core::UnixNanoID("area");
  }
  if (area.name.empty()) {
    area.name = "Default";
  }
  if (area.instance.empty()) {
    area.instance = "Default";
  }
  if (area.area_id.empty()) {
    area.area_id = "0.0.0.0";
  }
  if (area.area_type.empty()) {
    area.area_type = "default";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.ospf_areas, area);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFArea(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.ospf_areas, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFAreaState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.ospf_areas, id, disabled);
    return {};
  });
}

std::vector<OSPFAreaRange> Manager::ListOSPFAreaRanges() {
  std::shared_lock lock(mu_);
  return config_.ospf_area_ranges;
}

core::Result<void> Manager::SaveOSPFAreaRange(OSPFAreaRange& range) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOSPFAreaRange(range); !r) {
    return r;
  }
  if (range.id.empty()) {
    range.id = core::UnixNanoID("range");
  }
  if (range.area.empty()) {
    range.area = "Default";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.ospf_area_ranges, range);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFAreaRange(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.ospf_area_ranges, id);
    return {};
  });
}

std::vector<OSPFInterface> Manager::ListOSPFInterfaces() {
  std::shared_lock lock(mu_);
  return config_.ospf_interfaces;
}

core::Result<void> Manager::SaveOSPFInterface(OSPFInterface& iface) {
  std::unique_lock lock(mu_);
  if (auto r = CheckOSPFInterface(iface); !r) {
    return r;
  }
  if (iface.id.empty()) {
    iface.id = core::UnixNanoID("ospf-tmpl");
  }
  if (iface.area.empty()) {
    iface.area = "Default";
  }
  if (iface.cost <= 0) {
    iface.cost = 1;
  }
  if (iface.priority <= 0) {
    iface.priority = 128;
  }
  if (iface.hello_interval <= 0) {
    iface.hello_interval = 10;
  }
  if (iface.dead_interval <= 0) {
    iface.dead_interval = 40;
  }
  if (iface.network_type.empty()) {
    iface.network_type = "broadcast";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.ospf_interfaces, iface);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFInterface(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.ospf_interfaces, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFInterfaceState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.ospf_interfaces, id, disabled);
    return {};
  });
}

std::vector<OSPFStaticNeighbor> Manager::ListOSPFStaticNeighbors() {
  std::shared_lock lock(mu_);
  return config_.ospf_static_nbrs;
}

core::Result<void> Manager::SaveOSPFStaticNeighbor(OSPFStaticNeighbor& nbr) {
  std::unique_lock lock(mu_);
  if (nbr.id.empty()) {
    nbr.id = core::UnixNanoID("snbr");
  }
  if (nbr.area.empty()) {
    nbr.area = "Default";
  }
  return Commit(
      [&](DynamicConfig& c) -> core::Result<void> {
        Upsert(c.ospf_static_nbrs, nbr);
        return {};
      },
      false);
}

core::Result<void> Manager::DeleteOSPFStaticNeighbor(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit(
      [&](DynamicConfig& c) -> core::Result<void> {
        EraseAll(c.ospf_static_nbrs, id);
        return {};
      },
      false);
}

std::vector<OSPFInterfaceLive> Manager::GetOSPFInterfacesLive() {
  OSPFInterfaceParser parser;
  if (!bird_.Stream("show ospf interface", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

std::vector<OSPFNeighbor> Manager::GetOSPFNeighbors() {
  OSPFNeighborParser parser;
  if (!bird_.Stream("show ospf neighbors", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

std::vector<OSPFLSA> Manager::GetOSPFLSA() {
  std::string local;
  {
    std::shared_lock lock(mu_);
    local = LocalOSPFRouterID(config_);
  }
  OSPFLSAParser parser(std::move(local));
  if (!bird_.Stream("show ospf lsadb", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

std::vector<OSPFRoute> Manager::GetOSPFRoutes() {
  OSPFRouteParser parser;
  if (!bird_.Stream("show route where source = RTS_OSPF all", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

// --- Routing filters ---------------------------------------------------------

std::vector<RoutingFilterRule> Manager::ListRoutingFilters() {
  std::shared_lock lock(mu_);
  return config_.routing_filters;
}

core::Result<void> Manager::SaveRoutingFilter(RoutingFilterRule& rule) {
  std::unique_lock lock(mu_);
  if (auto r = CheckRoutingFilterRule(rule); !r) {
    return r;
  }
  if (rule.id.empty()) {
    rule.id = NextMilliID("rf", config_.routing_filters);
  }
  if (rule.rule_order <= 0) {
    rule.rule_order = 10 * static_cast<std::int64_t>(config_.routing_filters.size()) + 10;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.routing_filters, rule);
    return {};
  });
}

core::Result<void> Manager::DeleteRoutingFilter(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.routing_filters, id);
    return {};
  });
}

core::Result<void> Manager::SetRoutingFilterState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.routing_filters, id, disabled);
    return {};
  });
}

std::vector<RoutingFilterSelectRule> Manager::ListSelectRules() {
  std::shared_lock lock(mu_);
  return config_.routing_select_rules;
}

core::Result<void> Manager::SaveSelectRule(RoutingFilterSelectRule& rule) {
  std::unique_lock lock(mu_);
  if (rule.id.empty()) {
    rule.id = NextMilliID("sr", config_.routing_select_rules);
  }
  if (rule.rule_order <= 0) {
    rule.rule_order = 10 * static_cast<std::int64_t>(config_.routing_select_rules.size()) + 10;
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.routing_select_rules, rule);
    return {};
  });
}

core::Result<void> Manager::DeleteSelectRule(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.routing_select_rules, id);
    return {};
  });
}

core::Result<void> Manager::SetSelectRuleState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.routing_select_rules, id, disabled);
    return {};
  });
}

std::vector<RoutingFilterCommunityList> Manager::ListCommunityLists() {
  std::shared_lock lock(mu_);
  return config_.routing_community_lists;
}

core::Result<void> Manager::SaveCommunityList(RoutingFilterCommunityList& list) {
  std::unique_lock lock(mu_);
  if (auto r = CheckCommunityList(list); !r) {
    return r;
  }
  if (list.id.empty()) {
    list.id = NextMilliID("cl", config_.routing_community_lists);
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.routing_community_lists, list);
    return {};
  });
}

core::Result<void> Manager::DeleteCommunityList(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.routing_community_lists, id);
    return {};
  });
}

core::Result<void> Manager::SetCommunityListState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.routing_community_lists, id, disabled);
    return {};
  });
}

std::vector<RoutingFilterASList> Manager::ListASLists() {
  std::shared_lock lock(mu_);
  return config_.routing_as_lists;
}

core::Result<void> Manager::SaveASList(RoutingFilterASList& list) {
  std::unique_lock lock(mu_);
  if (auto r = CheckASList(list); !r) {
    return r;
  }
  if (list.id.empty()) {
    list.id = NextMilliID("al", config_.routing_as_lists);
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    Upsert(c.routing_as_lists, list);
    return {};
  });
}

core::Result<void> Manager::DeleteASList(std::string_view id) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    EraseAll(c.routing_as_lists, id);
    return {};
  });
}

core::Result<void> Manager::SetASListState(std::string_view id, bool disabled) {
  std::unique_lock lock(mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    SetDisabled(c.routing_as_lists, id, disabled);
    return {};
  });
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
