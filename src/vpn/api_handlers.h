// The VPN endpoints as free functions over the facade and the managers of
// this module; the VPN component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::vpn {

class Manager;

// What the VPN handlers reach: the facade and the tunnel kinds of this
// module. The component that owns them keeps this bundle for as long as the
// handlers serve.
struct Endpoints {
  Manager* facade = nullptr;
};

void handleOverallVPNStatus(Endpoints& m, api::Request& r, api::Response& w);

// Binds every handler above to its route.
core::Result<void> BindRoutes(api::Binder& binder, Endpoints& m);

}  // namespace quenzo::vpn
