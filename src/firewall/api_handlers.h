// The firewall endpoints as free functions: rules, address lists, counters,
// the summary, the GeoIP countries and the tracked connections. The firewall
// component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"
#include "host/runner.h"

namespace quenzo::firewall {

class FirewallManager;

// What the firewall endpoints use: the manager (its GeoIP member serves the
// GeoIP routes) and the runner of the connection-tracking tool, which the
// connection routes call without the manager.
struct Endpoints {
  FirewallManager& firewall;
  host::CommandRunner& runner;
};

void HandleFirewallSummary(Endpoints& m, api::Request& r, api::Response& w);
void HandleResetFirewallCounters(Endpoints& m, api::Request& r, api::Response& w);

void HandleListFilterRules(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleMoveFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetFilterRuleState(Endpoints& m, api::Request& r, api::Response& w);

void HandleListNATRules(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveNATRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteNATRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleMoveNATRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetNATRuleState(Endpoints& m, api::Request& r, api::Response& w);

void HandleListMangleRules(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleMoveMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetMangleRuleState(Endpoints& m, api::Request& r, api::Response& w);

void HandleListAddressLists(Endpoints& m, api::Request& r, api::Response& w);
void HandleSaveAddressListEntry(Endpoints& m, api::Request& r, api::Response& w);
void HandleDeleteAddressListEntry(Endpoints& m, api::Request& r, api::Response& w);
void HandleSetAddressListEntryState(Endpoints& m, api::Request& r, api::Response& w);

void HandleGeoIPStatus(Endpoints& m, api::Request& r, api::Response& w);
void HandleGeoIPConfig(Endpoints& m, api::Request& r, api::Response& w);
void HandleListGeoCountries(Endpoints& m, api::Request& r, api::Response& w);
void HandleToggleGeoCountry(Endpoints& m, api::Request& r, api::Response& w);
void HandleUpdateGeoCountry(Endpoints& m, api::Request& r, api::Response& w);
void HandleGeoIPUpdateNow(Endpoints& m, api::Request& r, api::Response& w);
void HandleGeoIPBatchToggle(Endpoints& m, api::Request& r, api::Response& w);
void HandleGeoCountrySubnets(Endpoints& m, api::Request& r, api::Response& w);

void HandleListConnections(Endpoints& m, api::Request& r, api::Response& w);
void HandleKillConnection(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::firewall
