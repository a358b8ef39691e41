// The EoIP area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::ops {
class ClampedLinks;
}
namespace quenzo::vpn {
class Manager;
}

namespace quenzo::eoip {

class Manager;

// The links whose MSS the firewall clamps, from the manager's enabled
// tunnels; a change of them makes the firewall apply again.
std::unique_ptr<ops::ClampedLinks> ClampedLinksOf(Manager& eoip);

// Joins the VPN facade as its EoIP member: tunnels listed and those running
// (their peer heard within 15 s).
core::Result<void> JoinVPN(vpn::Manager& facade, Manager& eoip);

// Builds the EoIP manager and starts the enabled tunnels; tells the interface
// operations whenever a tunnel's link was made again (bridges put it back);
// offers it and its clamped links (for the firewall, built later); joins the
// VPN facade; binds
// the EoIP endpoints; adds the /interface eoip menu; Stop ends every
// tunnel's datapath.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::eoip
