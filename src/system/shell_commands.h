// The /system menu of the command shell: the resource view, the host name
// (shown, and changed through the identity manager as the API changes it)
// and the delayed reboot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace quenzo::cli {
class Executor;
class Clock;
}  // namespace quenzo::cli
namespace quenzo::host {
class CommandRunner;
}

namespace quenzo::system {

struct SystemStatus;
class IdentityManager;

struct ShellDeps {
  std::function<core::Result<SystemStatus>()> status;
  IdentityManager& identity;
  // Runs `systemctl reboot`.
  host::CommandRunner& runner;
  const cli::Clock& clock;
};

void AddShellCommands(cli::Executor& executor, ShellDeps deps);

// The resource view's uptime: "3d 04h 05m 06s", or "00h 00m 59s" below one day.
std::string ShellUptime(std::int64_t seconds);

}  // namespace quenzo::system
