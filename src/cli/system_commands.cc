// /system: resources, the host name and the reboot.
#include <memory>
#include <mutex>
#include <thread>

#include "cli/args.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "host/runner.h"
#include "logging/log_store.h"
#include "system/status.h"

namespace quenzo::cli {

namespace {

// Answers the /system command: it prints host resources, shows or changes the host name, and
// schedules a reboot. The registered handler passes each request to one shared SystemMenu, which
// picks the branch from the first word and returns the text to show. Status comes from a callback,
// while changes go through host tools started by the command runner. The reboot alone runs on a
// background thread, so its handler returns before the tool starts.
constexpr auto kRebootDelay = std::chrono::seconds(1);
constexpr auto kToolTimeout = std::chrono::seconds(30);

// Starts `systemctl reboot` one second after it is asked for, so that the
// confirmation reaches the terminal first. The task outlives the command;
// it is stopped (without rebooting) only when the executor goes away.
class RebootTask {
 public:
  RebootTask(host::CommandRunner& runner, const Clock& clock) : runner_(runner), clock_(clock) {}

  // The lock makes the joinable check and the thread start one step, so two sessions asking at
  // once start a single task.
  void Schedule() {
    std::lock_guard lock(mu_);
    if (task_.joinable()) {
      return;  // one reboot is enough
    }
    // The deadline is fixed before the thread exists, so a slow thread start does not lengthen the
    // delay.
    const Clock::time_point at = clock_.Now() + kRebootDelay;
    // The thread keeps this pointer, so the object must stay at one address for as long as the
    // thread runs.
    task_ = std::jthread([this, at](std::stop_token stop) {
      if (!clock_.SleepUntil(at, stop)) {
        return;
      }
      auto run =
          host::Capture(runner_, host::Command{.program = "systemctl", .args = {"reboot"}, .timeout = kToolTimeout});
      // The command has already returned its confirmation by now, so a failure can only be logged.
      if (!run.ok()) {
        logging::Printf("[CLI] Reboot failed: %v", *run.error);
      }
    });
  }

 private:
  host::CommandRunner& runner_;
  const Clock& clock_;
  std::mutex mu_;
  // Declared last and so destroyed first: the jthread destructor requests a stop and joins while
  // the mutex, clock and runner references it works beside still exist.
  std::jthread task_;
};

std::string ResourceText(const system::SystemStatus& s) {
  // Used memory at or above the total gives 0 instead of a wrapped difference: 300 used of 1000
  // leaves 700, 1000 used of 900 leaves 0.
  const std::uint64_t free_mb = s.mem_used_mb < s.mem_total_mb ? s.mem_total_mb - s.mem_used_mb : 0;
  std::string out;
  out += core::Sprintf("%25s: %s\n", "uptime", FormatUptime(static_cast<std::int64_t>(s.uptime_seconds)));
  out += core::Sprintf("%25s: Quenzo 1.0 (Kernel %s)\n", "version", Printable(s.kernel));
  out += core::Sprintf("%25s: %d MiB\n", "free-memory", free_mb);
  out += core::Sprintf("%25s: %d MiB\n", "total-memory", s.mem_total_mb);
  out += core::Sprintf("%25s: %d\n", "cpu-count", s.cpu_cores);
  out += s.cpu_known ? core::Sprintf("%25s: %.1f%%\n", "cpu-load", s.cpu_pct)
                     : core::Sprintf("%25s: %s\n", "cpu-load", "unknown");
  out += core::Sprintf("%25s: %s\n", "os", Printable(s.os));
  return out;
}

// The failure of a host command as one text: its output, else how it ended.
core::Error ToolError(const host::Captured& run) {
  // The trimmed view points into run.output, so the error takes its own copy of the text.
  std::string_view output = core::TrimSpace(run.output);
  if (!output.empty()) {
    return core::Error(std::string(output));
  }
  return run.error.value_or(core::Error("failed"));
}

struct SystemMenu {
  std::function<core::Result<system::SystemStatus>()> status;
  host::CommandRunner& runner;
  std::shared_ptr<RebootTask> reboot;

  CommandOutput Handle(const CommandRequest& req) const {
    if (req.words.empty()) {
      return {YellowLine("System commands: resource print, reboot, identity print, identity set name=...")};
    }
    const std::string sub = core::ToLowerASCII(req.words[0]);
    if (sub == "reboot") {
      if (auto refused = req.Refused("Permission denied: admin role required to reboot")) {
        return {*refused};
      }
      reboot->Schedule();
      return {YellowLine("System reboot initiated! Connection will terminate.")};
    }
    if (sub == "identity") {
      // Only the first word is lowercased; this one must be exactly "set", and anything else, or
      // no second word, prints the name.
      if (req.words.size() > 1 && req.words[1] == "set") {
        return SetIdentity(req);
      }
      return {core::Sprintf("  name: %s\n", Printable(HostNameOr(status())))};
    }
    if (sub == "resource") {
      auto s = status();
      if (!s) {
        return {ErrorLine("Error retrieving system resources: ", s.error())};
      }
      return {ResourceText(*s)};
    }
    return {RedLine("Unknown system subcommand: " + Printable(sub))};
  }

  CommandOutput SetIdentity(const CommandRequest& req) const {
    if (auto refused = req.Refused("Permission denied: admin role required")) {
      return {*refused};
    }
    // Skips "identity" and "set"; the caller has checked that both words are there, which
    // subspan(2) relies on.
    const Args args = ParseArgs(req.words.subspan(2));
    const std::string name = args.Get("name");
    // A leading dash is turned away because hostnamectl would read such a name as an option.
    if (name.empty() || name.starts_with('-')) {
      return {RedLine("Usage: /system identity set name=<new-name>")};
    }
    // Only a host name reaches the host tool.
    if (!core::IsHostName(name)) {
      return {ErrorLine("Error setting identity: ", core::Errorf("invalid host name %q", name))};
    }
    auto run = host::Capture(
        runner, host::Command{.program = "hostnamectl", .args = {"set-hostname", name}, .timeout = kToolTimeout});
    if (!run.ok()) {
      return {ErrorLine("Error setting identity: ", ToolError(run))};
    }
    return {GreenLine(core::Sprintf("System identity set to %q.", name))};
  }
};

}  // namespace

void RegisterSystemCommands(Executor& executor, const ShellManagers& m) {
  host::CommandRunner& runner = m.runner != nullptr ? *m.runner : host::DefaultRunner();
  const Clock& clock = m.clock != nullptr ? *m.clock : SystemClock();
  // The handler's copies share this one menu, and with it one RebootTask, so repeated reboot
  // requests meet the same lock and thread. The menu holds the runner and clock by reference, so
  // both must outlive the registered handler.
  auto menu =
      std::make_shared<SystemMenu>(SystemMenu{StatusSource(m), runner, std::make_shared<RebootTask>(runner, clock)});
  executor.table().Add({.path = {{"system"}},
                        .handler = [menu](const CommandRequest& req) { return menu->Handle(req); },
                        .access = Access::kFull,
                        .denied = "Permission denied: admin role required"});
}

}  // namespace quenzo::cli
