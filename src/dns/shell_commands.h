// The /ip dns menu of the command shell: the resolver's settings, its
// static records and the cache flush.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::dns {

class Manager;

void AddShellCommands(cli::Executor& executor, Manager& dns);

}  // namespace quenzo::dns
