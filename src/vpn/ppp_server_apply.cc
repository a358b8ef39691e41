// The PPP servers on the host: their configuration files and daemons
// (apply_mu_ held).
#include "vpn/ppp_server_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/process_control.h"
#include "host/settings_file.h"
#include "host/waits.h"
#include "logging/log_store.h"
#include "vpn/charon.h"
#include "vpn/ipsec_config.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

// True when the file holds exactly text.
bool Holds(const fs::path& path, std::string_view text) {
  auto read = host::ReadFile(path);
  return read && read->has_value() && **read == text;
}

// True when the process was started with args after its program.
bool StartedWith(pid_t pid, const std::vector<std::string>& args) {
  const std::vector<std::string> argv = host::Arguments(pid);
  return argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Servers: the host (apply_mu_ held)

void PPPServerManager::StopPPPoE() {
  // Only the pppoe-server that the pid file names, and only while that pid
  // is still pppoe-server: never a process found by its name.
  if (auto pid = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server")) {
    host::Terminate(*pid, "pppoe-server", std::chrono::seconds(2));
  }
  if (auto removed = host::RemoveFile(pppoe_pid_file_); !removed) {
    logging::Printf("%sCannot remove the PPPoE server's pid file: %v", ppp_server::kSource, removed.error());
  }
}

core::Result<void> PPPServerManager::StartPPPoE(const PPPoEServerConfig& c, const ProfileChoice& p) {
  const fs::path options = ppp_dir_ / kPPPoEOptions;
  host::Captured started =
      Run(options_.pppoe_server, PPPoEServerArgs(c, p, options.native(), pppoe_pid_file_.native()));
  if (!started.ok()) {
    return core::Fail(core::Errorf("start failed: %s - %v", core::TrimSpace(started.output), *started.error));
  }
  // pppoe-server goes to the background and writes its pid file there.
  const bool running = host::WaitForFile(
      pppoe_pid_file_, [&] { return host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server").has_value(); },
      std::chrono::steady_clock::now() + options_.start_wait);
  if (!running) {
    return core::Fail(core::Error("start failed: pppoe-server did not keep running"));
  }
  return {};
}

template <class C>
core::Result<void> PPPServerManager::Finish(C& live, core::Result<void> result) {
  std::unique_lock lock(mu_);
  live.last_error = result ? std::string() : result.error().Message();
  return result;
}

// Each apply writes its server's files through a host::DaemonCommit and has
// the daemon take them; when it refuses, the files go back and the daemon is
// brought back to the previous settings (running or stopped), and the error
// is the server's last_error until the next change.

core::Result<void> PPPServerManager::ApplyPPPoE(const PPPoEServerConfig& c, const PPPoEServerConfig& previous) {
  ProfileChoice p;
  ProfileChoice before;
  {
    std::shared_lock lock(mu_);
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.10.1", "10.10.10.10");
    before = ChooseProfile(profiles_, previous.default_profile, kDefaultProfile, "10.10.10.1", "10.10.10.10");
  }
  // What runs already: the options file holds the text and the
  // pppoe-server its pid file names was started with these arguments (or,
  // disabled, none runs). Its sessions go on.
  const fs::path options = ppp_dir_ / kPPPoEOptions;
  const std::optional<pid_t> running = host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server");
  if (c.enabled ? running && Holds(options, RenderPPPoEServerOptions(p)) &&
                      StartedWith(*running, PPPoEServerArgs(c, p, options.native(), pppoe_pid_file_.native()))
                : !running) {
    return Finish(pppoe_, {});
  }
  host::DaemonCommit commit(ppp_server::kSource);
  if (c.enabled) {
    if (auto w = commit.Write(options, RenderPPPoEServerOptions(p), 0644); !w) {
      return Finish(pppoe_, core::Fail(w.error()));
    }
  }
  auto taken = commit.Take(
      [&]() -> core::Result<void> {
        StopPPPoE();
        return c.enabled ? StartPPPoE(c, p) : core::Result<void>{};
      },
      [&]() -> core::Result<void> {
        StopPPPoE();
        return previous.enabled ? StartPPPoE(previous, before) : core::Result<void>{};
      });
  return Finish(pppoe_, std::move(taken));
}

core::Result<void> PPPServerManager::ApplyPPTP(const PPTPServerConfig& c, const PPTPServerConfig& previous) {
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    p = ChooseProfile(profiles_, c.default_profile, kDefaultEncryptionProfile, "10.10.20.1", "10.10.20.10-50");
  }
  auto unit = [this](bool on) {
    return host::RunRequired(
        runner_,
        {.program = "systemctl", .args = {on ? "restart" : "stop", "pptpd"}, .timeout = options_.command_timeout},
        on ? "restarting pptpd" : "stopping pptpd");
  };
  const std::pair<fs::path, std::string> files[] = {{pptpd_conf_, RenderPPTPDConf(p)},
                                                    {ppp_dir_ / kPPTPOptions, RenderPPTPDOptions(c, p)}};
  // What runs already: both files hold the text and pptpd runs (or,
  // disabled and stopped before, does not). Its sessions go on.
  const bool same = c.enabled ? std::all_of(std::begin(files), std::end(files),
                                            [](const auto& f) { return Holds(f.first, f.second); }) &&
                                    UnitActive("pptpd")
                              : !previous.enabled && !UnitActive("pptpd");
  if (same) {
    return Finish(pptp_, {});
  }
  host::DaemonCommit commit(ppp_server::kSource);
  if (c.enabled) {
    for (const auto& [path, text] : files) {
      if (auto w = commit.Write(path, text, 0644); !w) {
        return Finish(pptp_, core::Fail(w.error()));
      }
    }
  }
  return Finish(pptp_, commit.Take([&] { return unit(c.enabled); }, [&] { return unit(previous.enabled); }));
}

core::Result<void> PPPServerManager::ApplyL2TP(const L2TPServerConfig& c, const L2TPServerConfig& /*previous*/,
                                               ServerChange* change) {
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.40.1", "10.10.40.10-10.10.40.50");
  }
  const fs::path options = ppp_dir_ / kL2TPOptions;
  // xl2tpd.conf is composed with the clients' sections by its one writer:
  // the server's section is set through it, and put back with the file.
  const std::optional<std::string> section =
      c.enabled ? std::optional(RenderXl2tpdServerSection(p, options.native())) : std::nullopt;
  // A disabled server's section leaves xl2tpd.conf, so xl2tpd stops
  // answering as a server; the clients' sections stay. xl2tpd reads its
  // file only when it starts (it ignores SIGHUP), so a unit's reload would
  // leave the server answering: it is restarted either way.
  // xl2tpd also carries the clients' calls: a restart (of the change or of
  // its refusal) ends them, so they are dialled again after it.
  bool restarted = false;
  auto restart = [&] {
    restarted = true;
    return host::RunRequired(
        runner_, {.program = "systemctl", .args = {"restart", "xl2tpd"}, .timeout = options_.command_timeout},
        "restarting xl2tpd");
  };
  const std::string options_text = c.enabled ? RenderXl2tpdServerOptions(p) : std::string("# disabled\n");
  core::Result<void> taken;
  {
    auto hold = xl2tpd_.Hold();
    // xl2tpd reads only its own file, when it starts; pppd reads the
    // options file at each call. So xl2tpd is restarted only for a new
    // xl2tpd.conf it runs (or, enabled, when it does not run at all), and
    // a save that changes neither file runs nothing: no call ends.
    const bool conf_same = Holds(xl2tpd_.Path(), xl2tpd_.TextWithServer(section, c.port));
    const bool restart_needed = c.enabled ? !conf_same || !UnitActive("xl2tpd") : !conf_same && UnitActive("xl2tpd");
    if (conf_same && !restart_needed && Holds(options, options_text)) {
      xl2tpd_.PutServer(section, c.port);
      return Finish(l2tp_, {});
    }
    host::DaemonCommit commit(ppp_server::kSource);
    if (auto w = commit.Write(options, options_text, 0644); !w) {
      return Finish(l2tp_, core::Fail(w.error()));
    }
    if (conf_same) {
      xl2tpd_.PutServer(section, c.port);
    } else if (auto w = xl2tpd_.SetServer(commit, section, c.port); !w) {
      return Finish(l2tp_, core::Fail(w.error()));
    }
    // Refused: the files and the server's part go back, and xl2tpd runs
    // them as before.
    taken = restart_needed ? commit.Take(restart, restart) : commit.Take([]() -> core::Result<void> { return {}; });
  }
  if (restarted && xl2tpd_restarted_) {
    xl2tpd_restarted_();
  }
  if (taken && restarted && change != nullptr) {
    change->restarted = "xl2tpd";
  }
  return Finish(l2tp_, std::move(taken));
}

core::Result<void> PPPServerManager::ApplyIPSec(const IPSecServerConfig& c) {
  const fs::path conf = swanctl_dir_ / "rw-server.conf";
  if (c.enabled && c.preshared_key.empty()) {
    return Finish(ipsec_,
                  core::Fail(core::Invalid("preshared_key: set a pre-shared key before the server is enabled")));
  }
  host::DaemonCommit commit(ppp_server::kSource);
  auto written = c.enabled ? commit.Write(conf, RenderRWServer(c), 0600, 0755, host::FileAttributes::kExactMode)
                           : commit.Remove(conf);
  if (!written) {
    return Finish(ipsec_, std::move(written));
  }
  // The connection loads only into a running charon: started as the
  // site-to-site tunnels start it, and loaded once it answers.
  auto taken = commit.Take([&]() -> core::Result<void> {
    auto loaded = LoadCharon(runner_, {.timeout = options_.command_timeout, .start = c.enabled}, ppp_server::kSource);
    // Without a running charon nothing is loaded, so nothing is left to
    // unload: a disabled server is not refused for that.
    if (!loaded && !c.enabled) {
      logging::Printf("%sUnloading the remote-access server: %v", ppp_server::kSource, loaded.error());
      return {};
    }
    return loaded;
  });
  if (taken) {
    rw_loaded_ = c.enabled;
  }
  return Finish(ipsec_, std::move(taken));
}

}  // namespace quenzo::vpn
