// The /interface eoip menu of the command shell.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::eoip {

class Manager;

// Adds the /interface eoip row over the manager: print (the table of
// tunnels), add, remove, enable and disable; a read user may only print.
void AddShellCommands(cli::Executor& executor, Manager& eoip);

}  // namespace quenzo::eoip
