// The dynamic routing manager's OSPF instances, areas, ranges, interfaces,
// static neighbours and live state.
#include "dynamicrouting/manager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/ids.h"
#include "core/strings.h"
#include "core/validate.h"
#include "dynamicrouting/bird_config.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/manager_internal.h"
#include "dynamicrouting/parse.h"
#include "host/settings_json.h"
#include "logging/log_store.h"

namespace quenzo::dynamicrouting {

namespace {

// An area id as a number: "0.0.0.1" and "1" are one area.
std::optional<std::uint32_t> AreaNumber(std::string_view text) {
  text = core::TrimSpace(text);
  if (auto ip = core::ParseIP(text); ip && ip->Is4()) {
    const auto& b = ip->bytes;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end pointer must be tested as
  // well: "1a" would otherwise pass as 1. A number above 4294967295 sets the error code and gives
  // nullopt too.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// Two areas of one instance (an empty instance is the default one).
bool SameInstance(const OSPFArea& a, const OSPFArea& b) {
  // Takes the area by reference because the view it returns points into the area's own string; a
  // copy would be gone before the comparison below.
  auto name = [](const OSPFArea& x) { return x.instance.empty() ? std::string_view("Default") : x.instance; };
  return core::EqualFoldASCII(name(a), name(b));
}

}  // namespace

// --- OSPF --------------------------------------------------------------------

std::vector<OSPFInstance> Manager::ListOSPFInstances() {
  std::vector<OSPFInstance> list;
  std::string global;
  {
    // The lock covers only the copying. DerivedRouterID and OSPFUp run after it is released, and
    // the loop below changes the copy, never config_.
    std::shared_lock lock(mu_);
    list = config_.ospf_instances;
    // The BGP instance's router id goes before the OSPF one; DerivedRouterID is asked only when
    // both are empty.
    global = config_.bgp_instance.router_id.empty() ? config_.ospf_instance.router_id : config_.bgp_instance.router_id;
  }
  if (global.empty()) {
    global = DerivedRouterID();
  }
  const bool up = OSPFUp();
  for (OSPFInstance& inst : list) {
    inst.running = up && !inst.disabled;
    if (inst.router_id.empty()) {
      inst.router_id = global;  // the one the file names, never stored
    }
  }
  return list;
}

// Fills inst in place, so the caller reads the new id and the defaults back from its own record.
// change_mu_ is held from the check to the end of the commit, so no other change made under it can
// come between the two.
core::Result<void> Manager::SaveOSPFInstance(OSPFInstance& inst) {
  std::lock_guard changes(change_mu_);
  // The check runs before the defaults are filled in and so sees empty fields just as the caller
  // left them.
  if (auto r = CheckOSPFInstance(inst); !r) {
    return r;
  }
  // An empty id means a new record. With an id that is in the list already, Upsert replaces that
  // record where it stands.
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
    internal::Upsert(c.ospf_instances, inst);
    // ospf_instance repeats the instance saved last. GetOSPFInstance falls back to it when the
    // list is empty, and its router id serves instances that have none of their own when the BGP
    // instance has none either.
    c.ospf_instance = inst;
    return {};
  });
}

// Works on a copy, so the defaults that SaveOSPFInstance fills in do not reach the caller. The
// locking is left to SaveOSPFInstance, which takes change_mu_ itself.
core::Result<void> Manager::UpdateOSPFInstance(OSPFInstance inst) { return SaveOSPFInstance(inst); }

core::Result<void> Manager::DeleteOSPFInstance(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // An id that no record has erases nothing and is no error, unlike in SetOSPFInstanceState.
    internal::EraseAll(c.ospf_instances, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFInstanceState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    // The lookup is made on the config that Commit hands in, under the same change_mu_ as the
    // saves and deletes, so the record cannot be deleted between being found and being changed.
    if (!internal::SetDisabled(c.ospf_instances, id, disabled)) {
      return core::Fail(core::NotFound("OSPF instance %q not found", id));
    }
    return {};
  });
}

OSPFInstance Manager::GetOSPFInstance() {
  OSPFInstance inst;
  bool listed = false;
  // Carries just the two router ids to EffectiveRouterID, which spares copying every record list
  // while the lock is held.
  DynamicConfig ids;
  {
    std::shared_lock lock(mu_);
    listed = !config_.ospf_instances.empty();
    // Upsert keeps a replaced record in its place, so editing the first instance does not change
    // which one is returned here.
    inst = listed ? config_.ospf_instances.front() : config_.ospf_instance;
    ids.bgp_instance.router_id = config_.bgp_instance.router_id;
    ids.ospf_instance.router_id = config_.ospf_instance.router_id;
  }
  if (inst.router_id.empty()) {
    inst.router_id = EffectiveRouterID(ids);  // the one the file names, never stored
  }
  // BIRD is asked without the lock: a change never waits for birdc.
  const bool up = OSPFUp();
  // A listed instance counts as on unless it is disabled, while the single record must have
  // enabled set. Either way OSPFUp has to agree.
  inst.running = up && (listed ? !inst.disabled : inst.enabled);
  return inst;
}

std::vector<OSPFArea> Manager::ListOSPFAreas() {
  // The returned list is copied while the lock is still held; the caller's copy does not follow
  // later changes.
  std::shared_lock lock(mu_);
  return config_.ospf_areas;
}

core::Result<void> Manager::SaveOSPFArea(OSPFArea& area) {
  std::lock_guard changes(change_mu_);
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
    // One area id once per instance: a second record of it (what {} made
    // on every call) only repeats the area; saving with the holder's id
    // replaces it.
    const auto number = AreaNumber(area.area_id);
    for (const OSPFArea& other : c.ospf_areas) {
      if (other.id != area.id && SameInstance(other, area) && number && AreaNumber(other.area_id) == number) {
        return core::Fail(core::Conflict("area_id %s is already held by OSPF area %q", area.area_id, other.id));
      }
    }
    internal::Upsert(c.ospf_areas, area);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFArea(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::EraseAll(c.ospf_areas, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFAreaState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    if (!internal::SetDisabled(c.ospf_areas, id, disabled)) {
      return core::Fail(core::NotFound("OSPF area %q not found", id));
    }
    return {};
  });
}

std::vector<OSPFAreaRange> Manager::ListOSPFAreaRanges() {
  std::shared_lock lock(mu_);
  return config_.ospf_area_ranges;
}

core::Result<void> Manager::SaveOSPFAreaRange(OSPFAreaRange& range) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckOSPFAreaRange(range); !r) {
    return r;
  }
  if (range.id.empty()) {
    range.id = core::UnixNanoID("range");
  }
  // Set after the check, like the other defaults, so an empty area reaches CheckOSPFAreaRange as
  // empty.
  if (range.area.empty()) {
    range.area = "Default";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.ospf_area_ranges, range);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFAreaRange(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::EraseAll(c.ospf_area_ranges, id);
    return {};
  });
}

std::vector<OSPFInterface> Manager::ListOSPFInterfaces() {
  std::shared_lock lock(mu_);
  return config_.ospf_interfaces;
}

core::Result<void> Manager::SaveOSPFInterface(OSPFInterface& iface) {
  std::lock_guard changes(change_mu_);
  if (auto r = CheckNewOSPFInterface(iface); !r) {
    return r;
  }
  if (iface.id.empty()) {
    iface.id = core::UnixNanoID("ospf-tmpl");
  }
  if (iface.area.empty()) {
    iface.area = "Default";
  }
  // Zero or less that gets past the check counts as not set, here and for the three numbers below:
  // a cost of 0 is stored as 1.
  if (iface.cost <= 0) {
    iface.cost = 1;
  }
  if (iface.priority <= 0) {
    iface.priority = 128;
  }
  if (iface.hello_interval <= 0) {
    iface.hello_interval = 10;
  }
  // Each default stands alone: a hello interval of 20 with no dead interval is stored as 20 and
  // 40, not 20 and 80.
  if (iface.dead_interval <= 0) {
    iface.dead_interval = 40;
  }
  if (iface.network_type.empty()) {
    iface.network_type = "broadcast";
  }
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::Upsert(c.ospf_interfaces, iface);
    return {};
  });
}

core::Result<void> Manager::DeleteOSPFInterface(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    internal::EraseAll(c.ospf_interfaces, id);
    return {};
  });
}

core::Result<void> Manager::SetOSPFInterfaceState(std::string_view id, bool disabled) {
  std::lock_guard changes(change_mu_);
  return Commit([&](DynamicConfig& c) -> core::Result<void> {
    if (!internal::SetDisabled(c.ospf_interfaces, id, disabled)) {
      return core::Fail(core::NotFound("OSPF interface template %q not found", id));
    }
    return {};
  });
}

std::vector<OSPFStaticNeighbor> Manager::ListOSPFStaticNeighbors() {
  std::shared_lock lock(mu_);
  return config_.ospf_static_nbrs;
}

core::Result<void> Manager::SaveOSPFStaticNeighbor(OSPFStaticNeighbor& nbr) {
  std::lock_guard changes(change_mu_);
  // Reads config_ without mu_: the methods here that change the config hold change_mu_, as this
  // one does. An area is known by its exact name or by the exact text of its area_id.
  auto known_area = [&](std::string_view area) {
    return std::any_of(config_.ospf_areas.begin(), config_.ospf_areas.end(),
                       [&](const OSPFArea& a) { return a.name == area || a.area_id == area; });
  };
  // The area is checked before its default is set, so known_area is not asked about a "Default"
  // that was filled in here.
  if (auto r = CheckOSPFStaticNeighbor(nbr, known_area); !r) {
    return r;
  }
  if (nbr.id.empty()) {
    nbr.id = core::UnixNanoID("snbr");
  }
  if (nbr.area.empty()) {
    nbr.area = "Default";
  }
  return Commit(
      [&](DynamicConfig& c) -> core::Result<void> {
        internal::Upsert(c.ospf_static_nbrs, nbr);
        return {};
      },
      false);
}

core::Result<void> Manager::DeleteOSPFStaticNeighbor(std::string_view id) {
  std::lock_guard changes(change_mu_);
  return Commit(
      [&](DynamicConfig& c) -> core::Result<void> {
        internal::EraseAll(c.ospf_static_nbrs, id);
        return {};
      },
      false);
}

std::vector<OSPFInterfaceLive> Manager::GetOSPFInterfacesLive() {
  OSPFInterfaceParser parser;
  // When Stream reports failure, the lines already parsed are dropped, so the caller gets an empty
  // list rather than a partial one. An empty result can therefore mean a failed command as well as
  // no interfaces. The neighbour, LSA and route methods below work the same way.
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
  // The first instance's router id, as the file names it.
  std::string local;
  DynamicConfig ids;
  {
    std::shared_lock lock(mu_);
    // The first instance's own router id wins. The two ids copied below matter only when it is
    // empty or no instance is listed.
    if (!config_.ospf_instances.empty()) {
      local = config_.ospf_instances.front().router_id;
    }
    ids.bgp_instance.router_id = config_.bgp_instance.router_id;
    ids.ospf_instance.router_id = config_.ospf_instance.router_id;
  }
  // Must be settled before the stream starts, because the parser compares each entry's originator
  // with it as the line arrives.
  if (local.empty()) {
    local = EffectiveRouterID(ids);
  }
  OSPFLSAParser parser(std::move(local));
  if (!bird_.Stream("show ospf lsadb", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

std::vector<OSPFRoute> Manager::GetOSPFRoutes() {
  OSPFRouteParser parser;
  // With "all", birdc adds attribute lines under each route; the parser takes the route type from
  // there.
  if (!bird_.Stream("show route where source = RTS_OSPF all", [&](std::string_view line) { parser.Line(line); })) {
    return {};
  }
  return parser.Finish();
}

}  // namespace quenzo::dynamicrouting
