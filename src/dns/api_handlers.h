// The DNS endpoints as free functions over the DNS manager; the DNS
// component binds them. Errors answer {"error": true, "message": text}:
// 400 for a body that does not decode and for a refused save, 404 when a
// record to delete is unknown, 500 for a failed state change or flush.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::dns {

class Manager;

void HandleGetDNSSettings(Manager& m, api::Request& r, api::Response& w);
void HandleSaveDNSSettings(Manager& m, api::Request& r, api::Response& w);
void HandleListDNSStatic(Manager& m, api::Request& r, api::Response& w);
void HandleSaveDNSStatic(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteDNSStatic(Manager& m, api::Request& r, api::Response& w);
void HandleSetDNSStaticState(Manager& m, api::Request& r, api::Response& w);
void HandleFlushDNSCache(Manager& m, api::Request& r, api::Response& w);
void HandleGetDNSStatus(Manager& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::dns
