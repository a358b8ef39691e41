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

void handleGetBwTestServer(Endpoints& e, api::Request& r, api::Response& w);
void handleUpdateBwTestServer(Endpoints& e, api::Request& r, api::Response& w);
void handleStartBwTest(Endpoints& e, api::Request& r, api::Response& w);
void handleStopBwTest(Endpoints& e, api::Request& r, api::Response& w);
void handleGetBwTestStatus(Endpoints& e, api::Request& r, api::Response& w);
void handleStreamBwTest(Endpoints& e, api::Request& r, api::Response& w);
void handleGetBwTestHistory(Endpoints& e, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Endpoints>> Routes();

}  // namespace quenzo::bwtest
