// The DNS area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::dns {

// Builds the DNS manager over the daemon's one dnsmasq controller (offered
// here when no earlier component did); it loads its settings, writes its
// drop-in and /etc/resolv.conf and restarts dnsmasq. Binds the DNS
// endpoints.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::dns
