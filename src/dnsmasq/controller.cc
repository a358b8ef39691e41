#include "dnsmasq/controller.h"

#include <optional>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/file_stat.h"
#include "host/process_control.h"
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
      pid_file_(options.pid_file.empty() ? std::filesystem::path(kDefaultPidFile) : std::move(options.pid_file)),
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
                                     const Listen& listen, const std::vector<ReloadedFile>& reloaded) {
  std::lock_guard lock(mu_);
  const std::optional<bool> remote = listen.remote_requests ? listen.remote_requests : remote_requests_;
  const std::vector<std::string>& links = listen.dhcp_links ? *listen.dhcp_links : dhcp_links_;
  const std::filesystem::path listen_path = conf_dir_ / kListenDropIn;
  const std::string listen_text = RenderListen(remote, links);

  auto previous_listen = host::ReadFile(listen_path);
  if (!previous_listen) {
    return core::Fail(core::Errorf("failed to write %s: %w", listen_path.native(), previous_listen.error()));
  }
  auto previous = host::ReadFile(dropin);
  if (!previous) {
    return core::Fail(core::Errorf("failed to write %s: %w", dropin.native(), previous.error()));
  }
  // The reloaded files that do not hold their content yet.
  std::vector<const ReloadedFile*> stale;
  for (const ReloadedFile& f : reloaded) {
    auto now = host::ReadFile(f.path);
    if (!now) {
      return core::Fail(core::Errorf("failed to write %s: %w", f.path.native(), now.error()));
    }
    if (*now != std::optional<std::string>(f.content)) {
      stale.push_back(&f);
    }
  }
  // A drop-in that already holds the content is left as it is: at start-up
  // its time of writing tells whether the running dnsmasq read it, and later
  // a save that changes nothing runs nothing.
  const bool dropin_same = *previous == std::optional<std::string>(content);
  const bool listen_same = *previous_listen == std::optional<std::string>(listen_text);
  auto note_parts = [&] {
    remote_requests_ = remote;
    if (listen.dhcp_links) {
      dhcp_links_ = *listen.dhcp_links;
    }
  };
  if (!hold_restarts_ && dropin_same && listen_same && stale.empty()) {
    note_parts();
    return {};
  }
  host::DaemonCommit commit("[dnsmasq] ");
  // The reloaded files first: a drop-in that names one finds it written.
  for (const ReloadedFile* f : stale) {
    if (auto w = commit.Write(f->path, f->content, 0644); !w) {
      return w;
    }
  }
  if (!dropin_same) {
    if (auto w = commit.Write(dropin, content, 0644); !w) {
      return w;
    }
  }
  // While held, the listen drop-in is written once at the release, from
  // both parts' last word: the parts' applies in between would change it
  // back and forth.
  if (!hold_restarts_ && !listen_same) {
    if (auto w = commit.Write(listen_path, listen_text, 0644); !w) {
      return w;
    }
  }
  if (hold_restarts_) {
    held_changed_ = held_changed_ || !dropin_same;
    reload_due_ = reload_due_ || !stale.empty();
    // Start-up: the drop-ins written while held are checked together at
    // the release, one check instead of one per drop-in.
    commit.Keep();
    held_.push_back(HeldDropIn{dropin, std::string(content), *previous, listen_path, *previous_listen, listen});
    restart_due_ = true;
    note_parts();
    return {};
  }
  // A refused check leaves the running dnsmasq on the files it read before:
  // only a restart that was tried has to run again on the files put back.
  bool restarted = false;
  auto taken = commit.Take(
      [&]() -> core::Result<void> {
        if (dropin_same && listen_same) {
          // Only reloaded files changed: dnsmasq reads them on its hang-up
          // signal and keeps answering meanwhile.
          return ReloadOrRestartLocked(restarted);
        }
        if (auto t = TestLocked(); !t) {
          return t;
        }
        restarted = true;
        return RestartLocked();
      },
      [&]() -> core::Result<void> {
        if (restarted) {
          return SystemctlLocked("restart");
        }
        // A reload that failed was followed by a restart, so none is left
        // to undo here.
        return core::Result<void>{};
      });
  if (!taken) {
    return taken;
  }
  note_parts();
  return {};
}

core::Result<void> Controller::ReloadOrRestartLocked(bool& restarted) {
  if (auto r = SystemctlLocked("reload"); r) {
    return r;
  }
  restarted = true;
  return SystemctlLocked("restart");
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
  std::vector<HeldDropIn> held = std::move(held_);
  held_.clear();
  bool changed = std::exchange(held_changed_, false);
  core::Result<void> listen_written;
  if (!held.empty()) {
    const std::filesystem::path listen_path = conf_dir_ / kListenDropIn;
    const std::string listen_text = RenderListen(remote_requests_, dhcp_links_);
    auto now = host::ReadFile(listen_path);
    if (!now || *now != std::optional<std::string>(listen_text)) {
      changed = true;
      if (auto w = host::WriteFileAtomic(listen_path, listen_text, 0644); !w) {
        // dnsmasq is checked and restarted on the drop-ins all the same.
        listen_written = core::Fail(core::Errorf("failed to write %s: %w", listen_path.native(), w.error()));
      }
    }
  }
  const bool reload_due = std::exchange(reload_due_, false);
  if (!held.empty() && !changed && RunsOnHeldLocked(held)) {
    restart_due_ = false;
    if (reload_due) {
      bool restarted = false;
      return ReloadOrRestartLocked(restarted);
    }
    return {};
  }
  core::Result<void> checked;
  if (!held.empty()) {
    checked = TestLocked();
  }
  if (!checked) {
    // One of them is refused: every held drop-in is put back (the last
    // written first, so each file ends as it was before the hold) and
    // then written and checked one at a time, as outside a hold, so that
    // only the refused one stays out.
    {
      host::DaemonCommit back("[dnsmasq] ");
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        for (const auto& [path, previous] :
             {std::pair{it->path, it->previous}, std::pair{it->listen_path, it->previous_listen}}) {
          auto put = previous ? back.Write(path, *previous, 0644) : back.Remove(path);
          if (!put) {
            logging::Printf("[dnsmasq] Failed to put %s back: %v", path.native(), put.error());
          }
        }
      }
      back.Keep();
    }
    remote_requests_.reset();
    dhcp_links_.clear();
    for (const HeldDropIn& h : held) {
      if (auto one = CheckOneLocked(h); !one) {
        logging::Printf("[dnsmasq] %s left as it was: %v", h.path.native(), one.error());
      }
    }
  }
  if (!restart_due_) {
    return checked ? listen_written : checked;
  }
  restart_due_ = false;
  if (auto r = SystemctlLocked("restart"); !r) {
    return r;
  }
  return checked ? listen_written : checked;
}

void Controller::FileChanged() {
  std::lock_guard lock(mu_);
  if (hold_restarts_) {
    held_changed_ = true;
    restart_due_ = true;
  }
}

bool Controller::RunsOnHeldLocked(const std::vector<HeldDropIn>& held) const {
  const std::optional<pid_t> pid = host::RunningFromPidFile(pid_file_, "dnsmasq");
  const auto started = pid ? host::StartTime(*pid) : std::nullopt;
  if (!started) {
    return false;
  }
  for (const HeldDropIn& h : held) {
    for (const std::filesystem::path& path : {h.path, h.listen_path}) {
      auto stat = host::StatFile(path);
      if (!stat || !stat->has_value() || (*stat)->modified.ToSystemClock() >= *started) {
        return false;
      }
    }
  }
  return true;
}

core::Result<void> Controller::CheckOneLocked(const HeldDropIn& h) {
  const std::optional<bool> remote = h.listen.remote_requests ? h.listen.remote_requests : remote_requests_;
  const std::vector<std::string>& links = h.listen.dhcp_links ? *h.listen.dhcp_links : dhcp_links_;
  const std::string listen_text = RenderListen(remote, links);
  host::DaemonCommit commit("[dnsmasq] ");
  if (auto w = commit.Write(h.path, h.content, 0644); !w) {
    return w;
  }
  if (auto w = commit.Write(h.listen_path, listen_text, 0644); !w) {
    return w;
  }
  // A refused check puts both files back; dnsmasq restarts once afterwards.
  if (auto t = commit.Take([&] { return TestLocked(); }, [] { return core::Result<void>{}; }); !t) {
    return t;
  }
  remote_requests_ = remote;
  if (h.listen.dhcp_links) {
    dhcp_links_ = *h.listen.dhcp_links;
  }
  return {};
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
