// The bandwidth test in the command shell: /tool bandwidth-test (also
// /tool bwtest), which drives the daemon's one bandwidth-test client, so a
// test started here is the current test of the API too.
#pragma once

namespace quenzo::cli {
class Executor;
class Clock;
}  // namespace quenzo::cli

namespace quenzo::tools {
class RunLimit;
}  // namespace quenzo::tools

namespace quenzo::bwtest {

class Manager;

// Adds the row; it runs a test for its duration (Ctrl-C stops the test
// sooner) and prints the summary, open to every user. A test holds a place
// among the diagnostics running at once (runs, per session and in all;
// none when null) until it has ended, as a ping of the shell does.
void AddShellCommands(cli::Executor& executor, Manager& manager, const cli::Clock& clock,
                      tools::RunLimit* runs = nullptr);

}  // namespace quenzo::bwtest
