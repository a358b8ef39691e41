// The route listing: every IPv4 route of the kernel, one entry per next hop,
// merged with the stored static routes and sorted by table, destination and
// gateway.
//
// A router may hold a full Internet routing table, so the kernel's side is
// kept compact (one small record per next hop, texts made when an entry is
// read) and merged through hash look-ups: O(kernel + stored) instead of a
// scan of the kernel's routes per stored route. The merge keeps the rule
// that a stored route lends its id to the first entry (kernel entries in the
// kernel's order, then the copies appended for earlier stored routes) with
// the same destination and table texts and, when it names one, the same
// gateway.
//
//   RouteListing listing;
//   kernel.VisitRoutes([&](const host::Route& r) { listing.AddKernelRoute(r); });
//   listing.Finish(tables, links, stored);
//   std::vector<RouteItem> items = listing.ToItems();   // or listing.ToJSON()
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/netlink.h"
#include "routing/records.h"
#include "routing/tables.h"

namespace quenzo::routing {

class RouteListing {
 public:
  // One kernel route, during the dump; routes of other families and of the
  // probe table are left out.
  void AddKernelRoute(const host::Route& route);

  // Merges the stored routes (in list order), sorts, and marks ECMP and
  // multicast entries. links maps link indexes to names.
  void Finish(const TableMap& tables, const std::unordered_map<int, std::string>& links,
              const std::vector<RouteItem>& stored);

  std::size_t size() const { return order_.size(); }
  // The i-th entry of the sorted listing.
  RouteItem At(std::size_t i) const;
  std::vector<RouteItem> ToItems() const;
  // The listing as the API's JSON body: the same bytes as the codec's body
  // form of ToItems(), written without building them all.
  std::string ToJSON() const;

  // The kernel's raw protocol number behind an entry; -1 for a stored route
  // that is not in the kernel.
  int ProtocolAt(std::size_t i) const;

 private:
  struct KernelEntry {
    std::int64_t distance = 0;  // the metric, or the stored distance lent to a metric of 0
    std::uint32_t table = 0;
    std::uint32_t metric = 0;
    int oif = 0;
    std::int32_t overlay = -1;  // the stored route lent to this entry
    std::uint32_t table_rank = 0;
    char dst[19] = {};      // "255.255.255.255/32"
    char gateway[16] = {};  // "" when none
    std::uint8_t protocol = 0;
    std::uint8_t scope = 0;
    std::uint8_t type = 0;
    bool multipath = false;
    bool ecmp = false;
    bool multicast = false;
  };
  struct Copy {
    RouteItem item;
    std::uint32_t table_rank = 0;
  };

  void Materialize(const KernelEntry& e, RouteItem& out) const;
  std::string_view DstOf(std::uint32_t i) const;
  std::string_view GatewayOf(std::uint32_t i) const;
  std::int64_t DistanceOf(std::uint32_t i) const;

  std::vector<KernelEntry> kernel_;
  std::vector<Copy> copies_;
  // Entry numbers in listing order: below kernel_.size() a kernel entry,
  // else a copy.
  std::vector<std::uint32_t> order_;
  std::vector<RouteItem> stored_;
  std::unordered_map<std::uint32_t, std::string> table_text_;
  std::unordered_map<int, std::string> links_;
};

// Appends one route in the codec's body form (compact JSON).
void AppendRouteJSON(std::string& out, const RouteItem& route);

}  // namespace quenzo::routing
