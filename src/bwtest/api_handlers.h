// The bandwidth-test endpoints as free functions over the manager and the
// threads of the open live streams; the component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"
#include "core/task_group.h"
#include "tools/run_limit.h"

namespace quenzo::bwtest {

class Manager;

struct Endpoints {
  Manager& manager;
  core::TaskGroup& streams;  // one thread per open live stream, ended at shutdown
  // The bound on diagnostics at once that a test started here counts
  // against (per session and in all); none when unset.
  tools::RunLimit* runs = nullptr;
};

void HandleGetBwTestServer(Endpoints& e, api::Request& r, api::Response& w);
void HandleUpdateBwTestServer(Endpoints& e, api::Request& r, api::Response& w);
void HandleStartBwTest(Endpoints& e, api::Request& r, api::Response& w);
void HandleStopBwTest(Endpoints& e, api::Request& r, api::Response& w);
void HandleGetBwTestStatus(Endpoints& e, api::Request& r, api::Response& w);
void HandleStreamBwTest(Endpoints& e, api::Request& r, api::Response& w);
void HandleGetBwTestHistory(Endpoints& e, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::bwtest
