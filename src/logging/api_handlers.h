// The log listing endpoint; the logs component binds it.
#pragma once

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::logging {

class Logger;

void handleListLogs(Logger& m, api::Request& r, api::Response& w);

// Binds the handler above to its route.
core::Result<void> BindRoutes(api::Binder& binder, Logger& m);

}  // namespace quenzo::logging
