// The /interface bridge and /interface bridge port menus of the command
// shell.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::bridge {

class BridgeManager;

void AddShellCommands(cli::Executor& executor, BridgeManager& bridges);

}  // namespace quenzo::bridge
