// The /routing menu of the command shell: read-only views of BGP, OSPF and
// the routing filters, open to every user.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::dynamicrouting {

class Manager;

void AddShellCommands(cli::Executor& executor, Manager& routing);

}  // namespace quenzo::dynamicrouting
