// The DNS endpoints as free functions over the DNS manager; the DNS
// component binds them. Errors answer {"error": true, "message": text}:
// 400 for a body that does not decode and for a refused save, 404 when a
// record to delete is unknown, 500 for a failed state change or flush.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::dns {

class Manager;

void handleGetDNSSettings(Manager& m, api::Request& r, api::Response& w);
void handleSaveDNSSettings(Manager& m, api::Request& r, api::Response& w);
void handleListDNSStatic(Manager& m, api::Request& r, api::Response& w);
void handleSaveDNSStatic(Manager& m, api::Request& r, api::Response& w);
void handleDeleteDNSStatic(Manager& m, api::Request& r, api::Response& w);
void handleSetDNSStaticState(Manager& m, api::Request& r, api::Response& w);
void handleFlushDNSCache(Manager& m, api::Request& r, api::Response& w);
void handleGetDNSStatus(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::dns
