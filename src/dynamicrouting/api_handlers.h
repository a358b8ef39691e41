// The dynamic routing endpoints (BGP, OSPF, routing filters and the summary)
// as free functions over the dynamic routing manager; the dynamic routing
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::dynamicrouting {

class Manager;

// BGP and the summary.
void handleDynamicRoutingSummary(Manager& m, api::Request& r, api::Response& w);
void handleGetBGPInstance(Manager& m, api::Request& r, api::Response& w);
void handleUpdateBGPInstance(Manager& m, api::Request& r, api::Response& w);
void handleListBGPPeers(Manager& m, api::Request& r, api::Response& w);
void handleSaveBGPPeer(Manager& m, api::Request& r, api::Response& w);
void handleDeleteBGPPeer(Manager& m, api::Request& r, api::Response& w);
void handleSetBGPPeerState(Manager& m, api::Request& r, api::Response& w);
void handleListBGPNetworks(Manager& m, api::Request& r, api::Response& w);
void handleSaveBGPNetwork(Manager& m, api::Request& r, api::Response& w);
void handleDeleteBGPNetwork(Manager& m, api::Request& r, api::Response& w);
// Streamed: the routes are written as the routing daemon's client reads
// them, never held as a whole list.
void handleGetBGPRoutes(Manager& m, api::Request& r, api::Response& w);

// OSPF.
void handleListOSPFInstances(Manager& m, api::Request& r, api::Response& w);
void handleSaveOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void handleDeleteOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void handleSetOSPFInstanceState(Manager& m, api::Request& r, api::Response& w);
void handleGetOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void handleUpdateOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void handleListOSPFAreas(Manager& m, api::Request& r, api::Response& w);
void handleSaveOSPFArea(Manager& m, api::Request& r, api::Response& w);
void handleDeleteOSPFArea(Manager& m, api::Request& r, api::Response& w);
void handleSetOSPFAreaState(Manager& m, api::Request& r, api::Response& w);
void handleListOSPFAreaRanges(Manager& m, api::Request& r, api::Response& w);
void handleSaveOSPFAreaRange(Manager& m, api::Request& r, api::Response& w);
void handleDeleteOSPFAreaRange(Manager& m, api::Request& r, api::Response& w);
void handleListOSPFInterfaces(Manager& m, api::Request& r, api::Response& w);
void handleSaveOSPFInterface(Manager& m, api::Request& r, api::Response& w);
void handleDeleteOSPFInterface(Manager& m, api::Request& r, api::Response& w);
void handleSetOSPFInterfaceState(Manager& m, api::Request& r, api::Response& w);
void handleGetOSPFInterfacesLive(Manager& m, api::Request& r, api::Response& w);
void handleListOSPFStaticNeighbors(Manager& m, api::Request& r, api::Response& w);
void handleSaveOSPFStaticNeighbor(Manager& m, api::Request& r, api::Response& w);
void handleDeleteOSPFStaticNeighbor(Manager& m, api::Request& r, api::Response& w);
void handleGetOSPFNeighbors(Manager& m, api::Request& r, api::Response& w);
void handleGetOSPFLSA(Manager& m, api::Request& r, api::Response& w);
void handleGetOSPFRoutes(Manager& m, api::Request& r, api::Response& w);

// Routing filters, select rules, community and AS-path lists.
void handleListRoutingFilters(Manager& m, api::Request& r, api::Response& w);
void handleSaveRoutingFilter(Manager& m, api::Request& r, api::Response& w);
void handleDeleteRoutingFilter(Manager& m, api::Request& r, api::Response& w);
void handleSetRoutingFilterState(Manager& m, api::Request& r, api::Response& w);
void handleListSelectRules(Manager& m, api::Request& r, api::Response& w);
void handleSaveSelectRule(Manager& m, api::Request& r, api::Response& w);
void handleDeleteSelectRule(Manager& m, api::Request& r, api::Response& w);
void handleSetSelectRuleState(Manager& m, api::Request& r, api::Response& w);
void handleListCommunityLists(Manager& m, api::Request& r, api::Response& w);
void handleSaveCommunityList(Manager& m, api::Request& r, api::Response& w);
void handleDeleteCommunityList(Manager& m, api::Request& r, api::Response& w);
void handleSetCommunityListState(Manager& m, api::Request& r, api::Response& w);
void handleListASLists(Manager& m, api::Request& r, api::Response& w);
void handleSaveASList(Manager& m, api::Request& r, api::Response& w);
void handleDeleteASList(Manager& m, api::Request& r, api::Response& w);
void handleSetASListState(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::dynamicrouting
