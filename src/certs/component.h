// The certificate store as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"

namespace quenzo::certs {

// Opens the certificate store; the one component whose failure ends the
// daemon ("Failed to initialize certificate manager: %v"). Binds the
// certificate endpoints and the public ACME challenge responder; a
// certificate in use by the enabled www-ssl service is never deleted.
std::unique_ptr<app::Component> NewComponent();

}  // namespace quenzo::certs
