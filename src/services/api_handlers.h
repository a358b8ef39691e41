// The management services endpoints as free functions; the services component
// binds them.
#pragma once

#include <functional>
#include <string>

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::ops {
class CertificateOps;
}

namespace quenzo::services {

class Manager;

// What the service endpoints use; without a services manager they answer 503.
struct ServiceEndpoints {
  Manager* services = nullptr;
  // Makes the changes, refusing one that would leave the enabled www-ssl
  // service on a missing certificate; null (no certificate store): the
  // services manager makes them itself.
  ops::CertificateOps* operations = nullptr;
  // Where the HTTP listener is ("0.0.0.0:8080"); empty: not known. The
  // listing gives it to the www entry as listen_address, since www's own
  // port is not the one that listener uses.
  std::string http_addr{};
};

void HandleListServices(ServiceEndpoints& m, api::Request& r, api::Response& w);
void HandleUpdateService(ServiceEndpoints& m, api::Request& r, api::Response& w);
void HandleSetServiceState(ServiceEndpoints& m, api::Request& r, api::Response& w);

// The request gate's "www" switch: true while the service exists and is
// disabled.
std::function<bool()> WwwDisabled(const Manager& m);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<ServiceEndpoints>> Routes();

}  // namespace quenzo::services
