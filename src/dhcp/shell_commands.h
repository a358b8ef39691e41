// The /ip dhcp-client and /ip dhcp-server menus of the command shell, with
// the views of the server's leases and networks.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::dhcp {

class Manager;
class ServerManager;

void AddClientShellCommands(cli::Executor& executor, Manager& clients);
void AddServerShellCommands(cli::Executor& executor, ServerManager& servers);

}  // namespace quenzo::dhcp
