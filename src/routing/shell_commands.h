// The /ip route menu of the command shell: static routes, and the views of
// policy rules and routing tables.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::routing {

class RoutingManager;

void AddShellCommands(cli::Executor& executor, RoutingManager& routing);

}  // namespace quenzo::routing
