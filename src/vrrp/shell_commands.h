// The /interface vrrp menu of the command shell: VRRP instances.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::vrrp {

class Manager;

void AddShellCommands(cli::Executor& executor, Manager& vrrp);

}  // namespace quenzo::vrrp
