// The ZoroROV area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::vpn {
class Manager;
}

namespace quenzo::zororov {

class Manager;

// Joins the VPN facade as its ZoroROV member: the totals of GetSummaryStats.
core::Result<void> JoinVPN(vpn::Manager& facade, Manager& zororov);

// Builds the ZoroROV manager and starts the enabled tunnels; offers it;
// joins the VPN facade; binds the ZoroROV endpoints; Stop ends every
// tunnel's datapath.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::zororov
