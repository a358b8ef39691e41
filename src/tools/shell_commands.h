// The diagnostic commands of the command shell: /tool (the menu of the
// tools), ping and traceroute, at the top level and under /tool.
#pragma once

namespace quenzo::cli {
class Executor;
}

namespace quenzo::tools {

class Manager;

// Adds the rows /tool, /tool ping, /tool traceroute, ping and traceroute,
// open to every user. The shell runs the host's ping (then traceroute, or
// tracepath when traceroute fails) itself and hands back what it printed,
// once it has ended; Ctrl-C ends the program at once.
void AddShellCommands(cli::Executor& executor, Manager& tools);

}  // namespace quenzo::tools
