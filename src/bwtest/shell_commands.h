// The bandwidth test in the command shell: /tool bandwidth-test (also
// /tool bwtest), which drives the daemon's one bandwidth-test client, so a
// test started here is the current test of the API too.
#pragma once

namespace quenzo::cli {
class Executor;
class Clock;
}  // namespace quenzo::cli

namespace quenzo::bwtest {

class Manager;

// Adds the row; it runs a test for its duration (Ctrl-C stops the test
// sooner) and prints the summary, open to every user.
void AddShellCommands(cli::Executor& executor, Manager& manager, const cli::Clock& clock);

}  // namespace quenzo::bwtest
