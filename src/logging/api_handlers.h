// The log listing endpoint; the logs component binds it.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::logging {

class Logger;

void HandleListLogs(Logger& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Logger>> Routes();

}  // namespace quenzo::logging
