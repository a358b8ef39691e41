// The routing daemon's configuration, rendered whole from the stored
// description. The file has a fixed block order: header and router id;
// device and direct protocols; the kernel protocol, which sets the kernel
// route metric by source (external BGP 20, internal BGP 200, OSPF 110, RIP
// 120: the route listing of static routing names routes by these metrics);
// the announced networks; community and AS-path sets; one filter per rule
// chain; one BGP protocol per peer; one OSPF protocol per instance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/validate.h"
#include "dynamicrouting/records.h"

namespace quenzo::dynamicrouting {

// The router id that earlier versions stored as the default on every
// router: a stored id equal to it counts as none chosen, so that two routers
// left on their defaults do not share one id. It remains the last resort of
// a router without any IPv4 address of its own, on which the daemon would
// not start without one (and where no OSPFv2 neighbour can see it anyway).
inline constexpr std::string_view kFormerDefaultRouterID = "192.168.131.56";

// The router id of a router that names none: the lowest of its own IPv4
// addresses, loopback and link-local ones left out (the choice the routing
// daemon makes itself); empty when it has none.
std::string DeriveRouterID(const std::vector<core::IPAddress>& addresses);
// Whether id is one of those addresses that a router id may be derived from.
bool IsDerivableRouterID(const std::vector<core::IPAddress>& addresses, std::string_view id);
// The router id a bird.conf names for the whole daemon (its "router id X;"
// line); empty when it names none.
std::string RouterIDOfFile(std::string_view text);

// Turns free text into a symbol name: every run of characters other than
// ASCII letters, digits and '_' becomes one '_', leading and trailing '_'
// go, "inst" stands for nothing left; "PREFIX_" goes in front when prefix is
// not empty; the result is cut to 32 bytes.
std::string SanitizeIdentifier(std::string_view prefix, std::string_view raw);

// The whole text of bird.conf. Every record that is written is checked
// again (check.h); a stored value of the wrong form fails the rendering with
// an error naming the record ("stored BGP peer \"bgp-peer-1\": invalid
// remote_address ..."), so nothing is written. The router id is the BGP
// instance's, else the single OSPF instance record's, else derived_router_id
// (DeriveRouterID), else kFormerDefaultRouterID.
core::Result<std::string> RenderBirdConfig(const DynamicConfig& config, std::string_view derived_router_id = {});

}  // namespace quenzo::dynamicrouting
