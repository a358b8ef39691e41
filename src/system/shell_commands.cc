/*
 * Puts the /system menu into the executor's table and holds the code behind its verbs. The verbs
 * are closures that share one SystemMenu, so the menu and its reboot task live until the last
 * closure is gone. Both views call the status function anew for each command and format its
 * result. The two commands that change something first ask the request for a refusal, then hand
 * the work to the identity manager or to a background thread. The identity manager, runner and
 * clock are held by reference and must outlive the table's entry.
 */
#include "system/shell_commands.h"

#include <memory>
#include <mutex>
#include <thread>

#include "cli/clock.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "host/runner.h"
#include "logging/log_store.h"
#include "system/identity.h"
#include "system/status.h"

namespace quenzo::system {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::Printable;
using cli::RedLine;

constexpr auto kRebootDelay = std::chrono::seconds(1);
constexpr auto kToolTimeout = std::chrono::seconds(30);

// Starts `systemctl reboot` one second after it is asked for, so that the
// confirmation reaches the terminal first. The task outlives the command;
// it is stopped (without rebooting) only when the table goes away.
class RebootTask {
 public:
  RebootTask(host::CommandRunner& runner, const cli::Clock& clock) : runner_(runner), clock_(clock) {}

  // The lock makes the check and the start one step, so two sessions asking at the same moment
  // start a single thread.
  void Schedule() {
    std::lock_guard lock(mu_);
    if (task_.joinable()) {
      return;  // one reboot is enough
    }
    // Fixed before the thread exists, so the time needed to start it does not lengthen the delay.
    const cli::Clock::time_point at = clock_.Now() + kRebootDelay;
    task_ = std::jthread([this, at](std::stop_token stop) {
      if (!clock_.SleepUntil(at, stop)) {
        return;
      }
      // The stop token is not passed on: once the sleep has ended, a stop no longer prevents the
      // reboot, and the destructor waits until Capture returns.
      auto run =
          host::Capture(runner_, host::Command{.program = "systemctl", .args = {"reboot"}, .timeout = kToolTimeout});
      // The command has already printed its confirmation by now, so a failure can only go to the
      // log.
      if (!run.ok()) {
        logging::Printf("[CLI] Reboot failed: %v", *run.error);
      }
    });
  }

 private:
  host::CommandRunner& runner_;
  const cli::Clock& clock_;
  std::mutex mu_;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins the
  // thread while the members the thread uses still exist.
  std::jthread task_;
};

// A failed status and an empty host name give the same fallback, so the identity view prints a
// name in either case and no error.
std::string HostNameOr(const core::Result<SystemStatus>& status) {
  if (status && !status->hostname.empty()) {
    return status->hostname;
  }
  return "Quenzo";
}

std::string ResourceText(const SystemStatus& s) {
  // The comparison keeps the unsigned subtraction from wrapping: 2048 total and 512 used give
  // 1536, while used at or above total gives 0.
  const std::uint64_t free_mb = s.mem_used_mb < s.mem_total_mb ? s.mem_total_mb - s.mem_used_mb : 0;
  std::string out;
  // The cast drops the fraction, so 59.9 seconds print as "00h 00m 59s". The width of 25
  // right-aligns the labels and lines up the colons.
  out += core::Sprintf("%25s: %s\n", "uptime", ShellUptime(static_cast<std::int64_t>(s.uptime_seconds)));
  out += core::Sprintf("%25s: Quenzo 1.0 (Kernel %s)\n", "version", Printable(s.kernel));
  out += core::Sprintf("%25s: %d MiB\n", "free-memory", free_mb);
  out += core::Sprintf("%25s: %d MiB\n", "total-memory", s.mem_total_mb);
  out += core::Sprintf("%25s: %d\n", "cpu-count", s.cpu_cores);
  // Without a measured interval cpu_pct is 0, which would read as an idle processor, so the word
  // is printed instead.
  out += s.cpu_known ? core::Sprintf("%25s: %.1f%%\n", "cpu-load", s.cpu_pct)
                     : core::Sprintf("%25s: %s\n", "cpu-load", "unknown");
  out += core::Sprintf("%25s: %s\n", "os", Printable(s.os));
  return out;
}

// RebootTask holds a mutex and cannot be moved; keeping it behind a pointer lets the menu be built
// as a temporary and moved into shared storage.
struct SystemMenu {
  std::function<core::Result<SystemStatus>()> status;
  IdentityManager& identity;
  std::shared_ptr<RebootTask> reboot;

  CommandOutput Reboot(const CommandRequest& req) const {
    if (auto refused = req.Refused("Permission denied: admin role required to reboot")) {
      return {*refused};
    }
    reboot->Schedule();
    return {cli::YellowLine("System reboot initiated! Connection will terminate.")};
  }

  CommandOutput Identity(const CommandRequest& req) const {
    if (req.words.size() > 1 && req.words[1] == "set") {
      return SetIdentity(req);
    }
    return {core::Sprintf("  name: %s\n", Printable(HostNameOr(status())))};
  }

  // Needs at least two words, which Identity has checked: "identity set name=r1" leaves "name=r1"
  // after subspan(2), and "identity set" leaves nothing and ends in the usage line.
  CommandOutput SetIdentity(const CommandRequest& req) const {
    if (auto refused = req.Refused("Permission denied: admin role required")) {
      return {*refused};
    }
    const Args args = cli::ParseArgs(req.words.subspan(2));
    const std::string name = args.Get("name");
    // A value such as "-h" gets the usage line too and never reaches the identity manager.
    if (name.empty() || name.starts_with('-')) {
      return {RedLine("Usage: /system identity set name=<new-name>")};
    }
    // The identity manager's own check and change, as for the API.
    if (auto r = identity.SetHostname(name); !r) {
      return {cli::ErrorLine("Error setting identity: ", r.error())};
    }
    return {cli::GreenLine(core::Sprintf("System identity set to %q.", name))};
  }

  CommandOutput Resource() const {
    auto s = status();
    if (!s) {
      return {cli::ErrorLine("Error retrieving system resources: ", s.error())};
    }
    return {ResourceText(*s)};
  }
};

}  // namespace

// Each unit is cut from the remainder of the larger one: 273906 seconds are 3 days with 14706
// left, then 4 hours with 306 left, then 5 minutes and 6 seconds.
std::string ShellUptime(std::int64_t seconds) {
  // The remainders of a negative number would be negative too and spoil the two-digit fields.
  if (seconds < 0) {
    seconds = 0;
  }
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds % 86400 / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t secs = seconds % 60;
  if (days > 0) {
    return core::Sprintf("%dd %02dh %02dm %02ds", days, hours, minutes, secs);
  }
  return core::Sprintf("%02dh %02dm %02ds", hours, minutes, secs);
}

void AddShellCommands(cli::Executor& executor, ShellDeps deps) {
  auto menu = std::make_shared<SystemMenu>(
      SystemMenu{std::move(deps.status), deps.identity, std::make_shared<RebootTask>(deps.runner, deps.clock)});
  executor.table().Add(cli::MenuRow(
      {{"system"}},
      {
          .print =
              [](const CommandRequest&) {
                // This list is plain text, separate from the verbs and the help rows below, so a
                // new verb has to be added in all three places.
                return CommandOutput{
                    cli::YellowLine("System commands: resource print, reboot, identity print, identity set name=...")};
              },
          .print_verb = false,
          .verbs =
              {
                  {.word = {.word = "reboot"},
                   .run = [menu](const CommandRequest& req, const Args&) { return menu->Reboot(req); },
                   .open = true},
                  // Any other word after identity, or none, prints the name.
                  {.word = {.word = "identity",
                            .words = {{.word = "print", .aliases = {"pr"}}, {.word = "set", .params = {{"name"}}}}},
                   .run = [menu](const CommandRequest& req, const Args&) { return menu->Identity(req); },
                   .open = true},
                  // The words after resource are not read.
                  {.word = {.word = "resource", .words = {{.word = "print", .aliases = {"pr"}}}},
                   .run = [menu](const CommandRequest&, const Args&) { return menu->Resource(); },
                   .open = true},
              },
          .unknown =
              [](std::string_view word) {
                return CommandOutput{RedLine("Unknown system subcommand: " + Printable(word))};
              },
          .access = cli::Access::kFull,
          .denied = "Permission denied: admin role required",
          .check_after_lookup = true,
          .help = {{.order = 7000, .path = "/system", .description = "Router hardware and core controls"},
                   {.order = 7010,
                    .level = 2,
                    .path = "/system resource print",
                    .description = "CPU, RAM, disk, uptime metrics"},
                   {.order = 7020,
                    .level = 2,
                    .path = "/system identity",
                    .description = "Hostname identity (print, set name=...)"},
                   {.order = 7030, .level = 2, .path = "/system reboot", .description = "Safe system restart"}},
      }));
}

}  // namespace quenzo::system
