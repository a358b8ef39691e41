// The one dnsmasq controller of the daemon, as the DHCP server and DNS
// components share it.
#pragma once

#include "app/component.h"
#include "dnsmasq/controller.h"

namespace quenzo::dnsmasq {

// The controller an earlier component offered; else the process-wide one
// (DefaultController), offered now for the components that follow. Whichever
// of the DHCP server and DNS components is built first offers it, so both
// drop-in writers go through one controller and never interleave.
Controller& SharedController(app::Assembly& assembly);

}  // namespace quenzo::dnsmasq
