#include "dnsmasq/controller.h"

#include <optional>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/settings_file.h"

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

std::string RenderListen(std::optional<bool> remote_requests, const std::vector<std::string>& dhcp_links) {
  std::string out =
      "# Where dnsmasq listens, written by the router from the DNS and DHCP server settings. DO NOT EDIT.\n";
  if (remote_requests.value_or(false)) {
    out += "# Remote requests allowed: no list of links (DNS from directly attached networks, DHCP on its links)\n";
    return out;
  }
  if (dhcp_links.empty()) {
    out += "# Remote requests refused and no DHCP server: loopback only\n";
    return out;
  }
  out += "# Remote requests refused: loopback, and the links DHCP serves (which answer DNS too)\n";
  for (const std::string& link : dhcp_links) {
    out += core::Sprintf("interface=%s\n", link);
  }
  return out;
}

core::Result<void> Controller::Apply(const std::filesystem::path& dropin, std::string_view content,
                                     const Listen& listen) {
  std::lock_guard lock(mu_);
  const std::optional<bool> remote = listen.remote_requests ? listen.remote_requests : remote_requests_;
  const std::vector<std::string>& links = listen.dhcp_links ? *listen.dhcp_links : dhcp_links_;
  const std::filesystem::path listen_path = conf_dir_ / kListenDropIn;
  const std::string listen_text = RenderListen(remote, links);

  auto previous_listen = host::ReadFile(listen_path);
  if (!previous_listen) {
    return core::Fail(core::Errorf("failed to write %s: %w", listen_path.native(), previous_listen.error()));
  }
  host::DaemonCommit commit("[dnsmasq] ");
  if (auto w = commit.Write(dropin, content, 0644); !w) {
    return w;
  }
  if (*previous_listen != std::optional<std::string>(listen_text)) {
    if (auto w = commit.Write(listen_path, listen_text, 0644); !w) {
      return w;
    }
  }
  // A refused check leaves the running dnsmasq on the files it read before:
  // only a restart that was tried has to run again on the files put back.
  bool restarted = false;
  auto taken = commit.Take(
      [&]() -> core::Result<void> {
        if (auto t = TestLocked(); !t) {
          return t;
        }
        restarted = true;
        return RestartLocked();
      },
      [&]() -> core::Result<void> { return restarted ? SystemctlLocked("restart") : core::Result<void>{}; });
  if (!taken) {
    return taken;
  }
  remote_requests_ = remote;
  if (listen.dhcp_links) {
    dhcp_links_ = *listen.dhcp_links;
  }
  return {};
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
