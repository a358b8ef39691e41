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

void handleFirewallSummary(Endpoints& m, api::Request& r, api::Response& w);
void handleResetFirewallCounters(Endpoints& m, api::Request& r, api::Response& w);

void handleListFilterRules(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void handleMoveFilterRule(Endpoints& m, api::Request& r, api::Response& w);
void handleSetFilterRuleState(Endpoints& m, api::Request& r, api::Response& w);

void handleListNATRules(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveNATRule(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteNATRule(Endpoints& m, api::Request& r, api::Response& w);
void handleMoveNATRule(Endpoints& m, api::Request& r, api::Response& w);
void handleSetNATRuleState(Endpoints& m, api::Request& r, api::Response& w);

void handleListMangleRules(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void handleMoveMangleRule(Endpoints& m, api::Request& r, api::Response& w);
void handleSetMangleRuleState(Endpoints& m, api::Request& r, api::Response& w);

void handleListAddressLists(Endpoints& m, api::Request& r, api::Response& w);
void handleSaveAddressListEntry(Endpoints& m, api::Request& r, api::Response& w);
void handleDeleteAddressListEntry(Endpoints& m, api::Request& r, api::Response& w);
void handleSetAddressListEntryState(Endpoints& m, api::Request& r, api::Response& w);

void handleGeoIPStatus(Endpoints& m, api::Request& r, api::Response& w);
void handleGeoIPConfig(Endpoints& m, api::Request& r, api::Response& w);
void handleListGeoCountries(Endpoints& m, api::Request& r, api::Response& w);
void handleToggleGeoCountry(Endpoints& m, api::Request& r, api::Response& w);
void handleUpdateGeoCountry(Endpoints& m, api::Request& r, api::Response& w);
void handleGeoIPUpdateNow(Endpoints& m, api::Request& r, api::Response& w);
void handleGeoIPBatchToggle(Endpoints& m, api::Request& r, api::Response& w);
void handleGeoCountrySubnets(Endpoints& m, api::Request& r, api::Response& w);

void handleListConnections(Endpoints& m, api::Request& r, api::Response& w);
void handleKillConnection(Endpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::firewall
