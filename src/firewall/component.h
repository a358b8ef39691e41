// The firewall area as a component of the daemon.
#pragma once

#include <memory>
#include <string>

#include "app/component.h"
#include "ops/rename_rank.h"

namespace quenzo::ops {
class InterfaceOps;
}

namespace quenzo::firewall {

// Where the firewall stands among the areas told of an interface rename.
inline constexpr ops::RenameRank kRenameRank{600};

class FirewallManager;

// Makes the firewall a participant of interface renames: rules that name
// the old link take the new name, and rules that name an interface list are
// applied again, since the roles moved with the link's metadata.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, FirewallManager& firewall);

// Builds the firewall as the daemon starts it: the GeoIP country manager
// first (its start-up task and refresh timer start at once, with the zone
// service of NORVANE_GEOIP_URL and NORVANE_GEOIP_CA_BUNDLE), then the
// firewall manager, which loads its rules, adds the defaults to an empty
// filter or NAT list and applies everything before Build returns. Interface
// lists resolve through the roles of metadata_path (the daemon's -meta).
// Joins interface renames; binds the firewall, GeoIP and connection
// endpoints; Stop ends the GeoIP background work.
std::unique_ptr<app::Component> NewComponent(std::string metadata_path);

}  // namespace quenzo::firewall
