// The diagnostic tools' endpoints as free functions over the tools manager;
// the component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::tools {

class Manager;

struct Endpoints {
  Manager& manager;
};

void HandleToolsPing(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsPingStream(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsTraceroute(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsTracerouteStream(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsDNS(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsPortProbe(Endpoints& e, api::Request& r, api::Response& w);
void HandleToolsMTR(Endpoints& e, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::tools
