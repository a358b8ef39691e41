// The web interface as the API server's handler of every request that no
// route takes (api::ServerOptions::fs_handler): it runs after the request
// gate, so a disabled "www" service answers 503 here too.
#pragma once

#include "api/router.h"

namespace quenzo::web {

// Serves the embedded files through Lookup (web/lookup.h).
api::Handler Handler();

}  // namespace quenzo::web
