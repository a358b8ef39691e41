// The menus the command-line module serves itself: the core words (help, ?,
// clear, quit, exit), /interface with VLANs, bridges and bridge ports,
// /log, /user, /system and /certificate, and the completion suppliers of
// their managers. Menus of other areas are rows their own modules add to the
// executor's table; the /interface sub-menus of managers not yet built
// (wireguard, eoip, vrrp, pppoe-client) answer their unavailable lines until
// then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/clock.h"
#include "cli/executor.h"
#include "core/error.h"
#include "core/time.h"

namespace quenzo::auth {
class Manager;
}
namespace quenzo::network {
class Manager;
}
namespace quenzo::bridge {
class BridgeManager;
}
namespace quenzo::services {
class Manager;
}
namespace quenzo::certs {
class CertManager;
struct AcmeOptions;
}  // namespace quenzo::certs
namespace quenzo::logging {
class Logger;
}
namespace quenzo::host {
class CommandRunner;
}
namespace quenzo::system {
struct SystemStatus;
}

namespace quenzo::cli {

// The managers the module's menus call; any may be absent.
struct ShellManagers {
  auth::Manager* users = nullptr;
  network::Manager* interfaces = nullptr;
  bridge::BridgeManager* bridges = nullptr;
  services::Manager* services = nullptr;
  certs::CertManager* certificates = nullptr;
  // The log store of /log; null: the process's store.
  logging::Logger* log = nullptr;
  // Runs hostnamectl and systemctl; null: the system runner.
  host::CommandRunner* runner = nullptr;
  // The system status of /system; unset: system::GetStatus.
  std::function<core::Result<system::SystemStatus>()> status{};
  // Where certificate issuance finds its CA, asked at each issuance; unset:
  // the defaults with the daemon's environment applied.
  std::function<certs::AcmeOptions()> acme_options{};
  // The delayed reboot and certificate expiry; null: the system clocks.
  const Clock* clock = nullptr;
};

void RegisterShellCommands(Executor& executor, const ShellManagers& managers);

// The parts, one per menu file.
void RegisterCoreCommands(Executor& executor);
void RegisterInterfaceCommands(Executor& executor, const ShellManagers& managers);
void RegisterLogCommands(Executor& executor, const ShellManagers& managers);
void RegisterUserCommands(Executor& executor, const ShellManagers& managers);
void RegisterSystemCommands(Executor& executor, const ShellManagers& managers);
void RegisterCertificateCommands(Executor& executor, const ShellManagers& managers);

// Helpers shared by the menus.
// "Mar/07 14:05:09" at the time's own offset.
std::string ShortStamp(const core::Time& t);
// "Mar/07/2027" at the time's own offset.
std::string DateStamp(const core::Time& t);
// "3d 04h 05m 06s", or "00h 00m 59s" below one day.
std::string FormatUptime(std::int64_t seconds);
// "UP" in green for a link that is up, else "DOWN" in red.
std::string StateCell(std::string_view state);
// The host name of the status, or "Quenzo" when there is none.
std::string HostNameOr(const core::Result<system::SystemStatus>& status);
// The status function of the managers, or system::GetStatus.
std::function<core::Result<system::SystemStatus>()> StatusSource(const ShellManagers& managers);

}  // namespace quenzo::cli
