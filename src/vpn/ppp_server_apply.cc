// The PPP servers on the host: their configuration files and daemons
// (apply_mu_ held).
#include "vpn/ppp_server_manager.h"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/format.h"
#include "core/strings.h"
#include "host/process_control.h"
#include "logging/log_store.h"
#include "vpn/ipsec_config.h"
#include "vpn/ppp_server_config.h"
#include "vpn/ppp_server_internal.h"

namespace quenzo::vpn {
namespace {

namespace fs = std::filesystem;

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

core::Result<void> PPPServerManager::ApplyPPPoE() {
  PPPoEServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = pppoe_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.10.1", "10.10.10.10");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pppoe_.running = running;
    pppoe_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  StopPPPoE();
  if (!c.enabled) {
    return finish(false, "");
  }
  const fs::path options = ppp_dir_ / "pppoe-server-options";
  if (auto w = host::WriteFileAtomic(options, RenderPPPoEServerOptions(p), 0644); !w) {
    return finish(false, core::Sprintf("start failed: %v", w.error()));
  }
  host::Captured started =
      Run(options_.pppoe_server, PPPoEServerArgs(c, p, options.native(), pppoe_pid_file_.native()));
  if (!started.ok()) {
    return finish(false, core::Sprintf("start failed: %s - %v", core::TrimSpace(started.output), *started.error));
  }
  // pppoe-server goes to the background and writes its pid file there.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_wait;
  while (!host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!host::RunningFromPidFile(pppoe_pid_file_, "pppoe-server")) {
    return finish(false, "start failed: pppoe-server did not keep running");
  }
  return finish(true, "");
}

core::Result<void> PPPServerManager::ApplyPPTP() {
  PPTPServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = pptp_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultEncryptionProfile, "10.10.20.1", "10.10.20.10-50");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    pptp_.running = running;
    pptp_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  if (!c.enabled) {
    if (host::Captured stopped = Run("systemctl", {"stop", "pptpd"}); !stopped.ok()) {
      return finish(UnitActive("pptpd"), "stop failed: " + ppp_server::Failure(stopped));
    }
    return finish(false, "");
  }
  if (auto w = host::WriteFileAtomic(pptpd_conf_, RenderPPTPDConf(p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  if (auto w = host::WriteFileAtomic(ppp_dir_ / "pptpd-options", RenderPPTPDOptions(c, p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  host::Captured restarted = Run("systemctl", {"restart", "pptpd"});
  const bool running = UnitActive("pptpd");
  if (!restarted.ok()) {
    return finish(running, "restart failed: " + ppp_server::Failure(restarted));
  }
  return finish(running, "");
}

core::Result<void> PPPServerManager::ApplyL2TP() {
  L2TPServerConfig c;
  ProfileChoice p;
  {
    std::shared_lock lock(mu_);
    c = l2tp_;
    p = ChooseProfile(profiles_, c.default_profile, kDefaultProfile, "10.10.40.1", "10.10.40.10-10.10.40.50");
  }
  auto finish = [this](bool running, std::string error) -> core::Result<void> {
    std::unique_lock lock(mu_);
    l2tp_.running = running;
    l2tp_.last_error = error;
    if (error.empty()) {
      return {};
    }
    return core::Fail(core::Error(std::move(error)));
  };
  const fs::path options = ppp_dir_ / "options.xl2tpd.server";
  if (!c.enabled) {
    // The server's section leaves xl2tpd.conf, so xl2tpd stops answering as a
    // server; the clients' sections stay.
    if (auto w = host::WriteFileAtomic(options, "# disabled\n", 0644); !w) {
      // No section names the file any more: only logged.
      logging::Printf("%sCannot write %s: %v", ppp_server::kSource, options.native(), w.error());
    }
    if (auto w = xl2tpd_.SetServer(std::nullopt, c.port); !w) {
      return finish(false, w.error().Message());
    }
    if (host::Captured reloaded = Run("systemctl", {"reload-or-restart", "xl2tpd"}); !reloaded.ok()) {
      return finish(false, "reload failed: " + ppp_server::Failure(reloaded));
    }
    return finish(false, "");
  }
  if (auto w = xl2tpd_.SetServer(RenderXl2tpdServerSection(p, options.native()), c.port); !w) {
    return finish(false, w.error().Message());
  }
  if (auto w = host::WriteFileAtomic(options, RenderXl2tpdServerOptions(p), 0644); !w) {
    return finish(false, w.error().Message());
  }
  host::Captured restarted = Run("systemctl", {"restart", "xl2tpd"});
  const bool running = UnitActive("xl2tpd");
  if (!restarted.ok()) {
    return finish(running, "restart failed: " + ppp_server::Failure(restarted));
  }
  return finish(running, "");
}

core::Result<void> PPPServerManager::ApplyIPSec() {
  IPSecServerConfig c;
  {
    std::shared_lock lock(mu_);
    c = ipsec_;
  }
  const fs::path conf = swanctl_dir_ / "rw-server.conf";
  if (!c.enabled) {
    if (auto removed = host::RemoveFile(conf); !removed) {
      std::unique_lock lock(mu_);
      ipsec_.last_error = removed.error().Message();
      return core::Fail(removed.error());
    }
    // Without a running charon nothing is loaded, so nothing is left to unload.
    if (host::Captured loaded = Run("swanctl", {"--load-all"}); !loaded.ok()) {
      logging::Printf("%sUnloading the remote-access server: %s", ppp_server::kSource, ppp_server::Failure(loaded));
    }
    std::unique_lock lock(mu_);
    ipsec_.running = false;
    ipsec_.last_error.clear();
    return {};
  }
  auto fail = [this](std::string error, core::Error cause) -> core::Result<void> {
    std::unique_lock lock(mu_);
    ipsec_.last_error = std::move(error);
    return core::Fail(std::move(cause));
  };
  if (c.preshared_key.empty()) {
    return fail("no pre-shared key is set",
                core::Invalid("preshared_key: set a pre-shared key before the server is enabled"));
  }
  if (auto w = host::WriteFileAtomic(conf, RenderRWServer(c), 0600, 0755, host::FileAttributes::kExactMode); !w) {
    return fail(w.error().Message(), w.error());
  }
  // The connection loads only into a running charon: start it as the
  // site-to-site tunnels do.
  if (host::Captured started = Run("systemctl", {"start", "strongswan"}); !started.ok()) {
    logging::Printf("%sStarting strongswan: %s", ppp_server::kSource, ppp_server::Failure(started));
  }
  host::Captured loaded = Run("swanctl", {"--load-all"});
  if (!loaded.ok()) {
    return fail(std::string(core::TrimSpace(loaded.output)),
                core::Errorf("failed to load the remote-access server: %s", ppp_server::Failure(loaded)));
  }
  std::unique_lock lock(mu_);
  ipsec_.running = true;
  ipsec_.last_error.clear();
  return {};
}

}  // namespace quenzo::vpn
