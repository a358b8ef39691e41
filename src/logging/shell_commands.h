// The /log menu of the command shell: the newest entries of the in-memory
// log store, open to every user.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::logging {

class Logger;

void AddShellCommands(cli::Executor& executor, Logger& log);

}  // namespace quenzo::logging
