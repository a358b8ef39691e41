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

void handleToolsPing(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsPingStream(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsTraceroute(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsTracerouteStream(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsDNS(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsPortProbe(Endpoints& e, api::Request& r, api::Response& w);
void handleToolsMTR(Endpoints& e, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::tools
