#include "dnsmasq/controller.h"

#include <optional>
#include <utility>

#include "core/strings.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::dnsmasq {

namespace {

// The output of a command without the blank lines dnsmasq prints around it.
std::string Tidy(std::string_view output) { return std::string(core::TrimSpace(output)); }

}  // namespace

Controller::Controller(host::CommandRunner& runner, ControllerOptions options)
    : runner_(runner),
      conf_dir_(options.conf_dir.empty() ? std::filesystem::path(kDefaultConfDir) : std::move(options.conf_dir)),
      timeout_(options.command_timeout) {}

std::vector<std::string> Controller::TestArgs() const { return {"--test", "-7", conf_dir_.native() + kConfDirSkips}; }

core::Result<void> Controller::Apply(const std::filesystem::path& dropin, std::string_view content,
                                     const std::function<core::Result<void>()>& commit) {
  std::lock_guard lock(mu_);
  auto previous = host::ReadFile(dropin);
  if (!previous) {
    return core::Fail(core::Errorf("failed to write %s: %w", dropin.native(), previous.error()));
  }
  if (auto w = host::WriteFileAtomic(dropin, content, 0644); !w) {
    return core::Fail(core::Errorf("failed to write %s: %w", dropin.native(), w.error()));
  }
  if (auto t = TestLocked(); !t) {
    RestoreLocked(dropin, *previous);
    return t;
  }
  if (commit) {
    if (auto c = commit(); !c) {
      RestoreLocked(dropin, *previous);
      return c;
    }
  }
  return RestartLocked();
}

core::Result<void> Controller::TestLocked() {
  host::Captured test =
      host::Capture(runner_, host::Command{.program = "dnsmasq", .args = TestArgs(), .timeout = timeout_});
  if (!test.ok()) {
    std::string output = Tidy(test.output);
    if (output.empty()) {
      output = test.error->Message();
    }
    return core::Fail(core::Invalid("dnsmasq configuration test failed: %s", output));
  }
  return {};
}

void Controller::RestoreLocked(const std::filesystem::path& dropin, const std::optional<std::string>& previous) {
  auto r = previous ? host::WriteFileAtomic(dropin, *previous, 0644) : host::RemoveFile(dropin);
  if (!r) {
    logging::Printf("[dnsmasq] Failed to restore %s after a refused change: %v", dropin.native(), r.error());
  }
}

core::Result<void> Controller::SystemctlLocked(std::string_view verb) {
  host::Captured run = host::Capture(
      runner_, host::Command{.program = "systemctl", .args = {std::string(verb), kUnit}, .timeout = timeout_});
  if (run.ok()) {
    return {};
  }
  std::string output = Tidy(run.output);
  if (output.empty()) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "failed to %s dnsmasq: %w", verb, *run.error));
  }
  return core::Fail(
      core::Errorf(core::ErrorKind::kUnavailable, "failed to %s dnsmasq: %w: %s", verb, *run.error, output));
}

core::Result<void> Controller::RestartLocked() {
  if (hold_restarts_) {
    restart_due_ = true;
    return {};
  }
  return SystemctlLocked("restart");
}

void Controller::HoldRestarts() {
  std::lock_guard lock(mu_);
  hold_restarts_ = true;
}

core::Result<void> Controller::ReleaseRestarts() {
  std::lock_guard lock(mu_);
  hold_restarts_ = false;
  if (!restart_due_) {
    return {};
  }
  restart_due_ = false;
  return SystemctlLocked("restart");
}

core::Result<void> Controller::Restart() {
  std::lock_guard lock(mu_);
  return RestartLocked();
}

core::Result<void> Controller::Reload() {
  std::lock_guard lock(mu_);
  return SystemctlLocked("reload");
}

bool Controller::IsActive() {
  auto r =
      runner_.Run(host::Command{.program = "systemctl", .args = {"is-active", "--quiet", kUnit}, .timeout = timeout_});
  return r && r->ok();
}

Controller& DefaultController() {
  static Controller* controller = new Controller();
  return *controller;
}

}  // namespace quenzo::dnsmasq
