// The dynamic routing endpoints (BGP, OSPF, routing filters and the summary)
// as free functions over the dynamic routing manager; the dynamic routing
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::dynamicrouting {

// Declares the request handlers of the dynamic routing area and the table that ties them to their
// routes. The handlers take the same three references, to the manager, the request and the
// response, and return nothing, so a result has to travel through one of these. The manager is
// only forward-declared, which is enough for references and for the row type of the table, and
// spares the files that include this header its definition. Routes() returns a view, not a copy,
// of the rows.
class Manager;

// BGP and the summary.
void HandleDynamicRoutingSummary(Manager& m, api::Request& r, api::Response& w);
// The stored configuration holds a single BGP instance, so it has a get and an update, where the
// peers and networks, kept as lists, have list, save and delete.
void HandleGetBGPInstance(Manager& m, api::Request& r, api::Response& w);
void HandleUpdateBGPInstance(Manager& m, api::Request& r, api::Response& w);
void HandleListBGPPeers(Manager& m, api::Request& r, api::Response& w);
void HandleSaveBGPPeer(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteBGPPeer(Manager& m, api::Request& r, api::Response& w);
// A peer that is switched off is not dropped from the configuration: the renderer still writes its
// protocol, with "disabled;" in it.
void HandleSetBGPPeerState(Manager& m, api::Request& r, api::Response& w);
void HandleListBGPNetworks(Manager& m, api::Request& r, api::Response& w);
void HandleSaveBGPNetwork(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteBGPNetwork(Manager& m, api::Request& r, api::Response& w);
// Streamed: the routes are written as the routing daemon's client reads
// them, never held as a whole list.
void HandleGetBGPRoutes(Manager& m, api::Request& r, api::Response& w);

// OSPF.
void HandleListOSPFInstances(Manager& m, api::Request& r, api::Response& w);
void HandleSaveOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void HandleSetOSPFInstanceState(Manager& m, api::Request& r, api::Response& w);
// Besides the list of OSPF instances there is one single instance record. The renderer takes the
// router id from it when the BGP instance names none, and its connected and BGP redistribution
// switches are added to those of the listed instances.
void HandleGetOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void HandleUpdateOSPFInstance(Manager& m, api::Request& r, api::Response& w);
void HandleListOSPFAreas(Manager& m, api::Request& r, api::Response& w);
void HandleSaveOSPFArea(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteOSPFArea(Manager& m, api::Request& r, api::Response& w);
void HandleSetOSPFAreaState(Manager& m, api::Request& r, api::Response& w);
void HandleListOSPFAreaRanges(Manager& m, api::Request& r, api::Response& w);
void HandleSaveOSPFAreaRange(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteOSPFAreaRange(Manager& m, api::Request& r, api::Response& w);
void HandleListOSPFInterfaces(Manager& m, api::Request& r, api::Response& w);
void HandleSaveOSPFInterface(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteOSPFInterface(Manager& m, api::Request& r, api::Response& w);
void HandleSetOSPFInterfaceState(Manager& m, api::Request& r, api::Response& w);
void HandleGetOSPFInterfacesLive(Manager& m, api::Request& r, api::Response& w);
void HandleListOSPFStaticNeighbors(Manager& m, api::Request& r, api::Response& w);
void HandleSaveOSPFStaticNeighbor(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteOSPFStaticNeighbor(Manager& m, api::Request& r, api::Response& w);
void HandleGetOSPFNeighbors(Manager& m, api::Request& r, api::Response& w);
void HandleGetOSPFLSA(Manager& m, api::Request& r, api::Response& w);
void HandleGetOSPFRoutes(Manager& m, api::Request& r, api::Response& w);

// Routing filters, select rules, community and AS-path lists.
void HandleListRoutingFilters(Manager& m, api::Request& r, api::Response& w);
void HandleSaveRoutingFilter(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteRoutingFilter(Manager& m, api::Request& r, api::Response& w);
// Switching off the last enabled rule of a chain removes the whole filter from the configuration.
// A peer that names the chain then falls back to the renderer's built-in import or export filter.
void HandleSetRoutingFilterState(Manager& m, api::Request& r, api::Response& w);
void HandleListSelectRules(Manager& m, api::Request& r, api::Response& w);
void HandleSaveSelectRule(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteSelectRule(Manager& m, api::Request& r, api::Response& w);
void HandleSetSelectRuleState(Manager& m, api::Request& r, api::Response& w);
void HandleListCommunityLists(Manager& m, api::Request& r, api::Response& w);
void HandleSaveCommunityList(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteCommunityList(Manager& m, api::Request& r, api::Response& w);
void HandleSetCommunityListState(Manager& m, api::Request& r, api::Response& w);
void HandleListASLists(Manager& m, api::Request& r, api::Response& w);
void HandleSaveASList(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteASList(Manager& m, api::Request& r, api::Response& w);
void HandleSetASListState(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::dynamicrouting
