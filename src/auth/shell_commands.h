// The /user menu of the command shell: the local accounts. Printing is open
// to every user; every change needs the role "full".
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::auth {

class Manager;

void AddShellCommands(cli::Executor& executor, Manager& users);

}  // namespace quenzo::auth
