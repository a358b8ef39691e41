// The /ip firewall menu of the command shell: the filter, NAT and mangle
// rules and the address lists.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::firewall {

class FirewallManager;

void AddShellCommands(cli::Executor& executor, FirewallManager& firewall);

}  // namespace quenzo::firewall
