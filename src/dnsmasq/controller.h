// The one dnsmasq of the router, shared by the DHCP server and DNS managers,
// which each keep a drop-in of its conf-dir. The controller serialises every
// change of a drop-in with dnsmasq's own check and the restart of the unit,
// so the two writers never interleave and a drop-in that dnsmasq refuses is
// never left for the next restart to load.
//
//   dnsmasq::Controller ctl;                      // one per daemon, shared
//   auto r = store.CommitApplying(settings, change, [&](const Settings& next) {
//     return ctl.Apply("/etc/dnsmasq.d/quenzo_dns.conf", Render(next));
//   });                                           // the settings file is saved before, put back after a failure
//
// Apply: the drop-in is replaced (atomically), then dnsmasq checks the
// configuration the unit reads (/etc/dnsmasq.conf and the conf-dir, with the
// unit's -7 argument) and the unit is restarted. When the check or the
// restart fails, the drop-ins get their previous content back (or are
// removed when they did not exist) and the error is returned; after a failed
// restart the unit is restarted once more on the files put back, so the
// running dnsmasq, its drop-ins and the managers' stored records (which their
// commit puts back on the error) agree again.
// A restart is what makes dnsmasq read its drop-ins again: its hang-up
// signal only clears the cache and rereads the hosts, resolver and servers
// files. A restart drops the queries that arrive while no dnsmasq listens,
// so what changes often (the DNS manager's address records) lives in a file
// dnsmasq rereads on that signal: Apply writes it beside the drop-in, and
// when the drop-ins are unchanged, has the unit reload instead of restart.
// Apply runs nothing at all when no file changes.
//
// Where dnsmasq listens comes from both managers. dnsmasq keeps one list of
// links for DNS and DHCP alike: once the list names any link, DNS is
// answered on the listed links only (and `local-service` no longer
// applies), and DHCP cannot be served on a link outside it. So neither
// drop-in names links; the DNS manager says whether remote requests are
// allowed, the DHCP server manager which links it serves, and the
// controller writes the listen drop-in (quenzo_listen.conf) from both:
//   remote requests allowed: no list; the DNS drop-in's local-service keeps
//     DNS to directly attached networks, and each DHCP range carries its
//     link's tag, so DHCP stays on its links;
//   refused (or not said yet): the DNS drop-in's loopback address plus the
//     DHCP links, which therefore answer DNS as well (their clients are
//     told to ask the router).
// The listen drop-in is part of the Apply that changes either input: it is
// checked with the caller's drop-in and put back with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::dnsmasq {

inline constexpr const char* kDefaultConfDir = "/etc/dnsmasq.d";
// Where the unit keeps its process's pid.
inline constexpr const char* kDefaultPidFile = "/run/dnsmasq/dnsmasq.pid";
inline constexpr const char* kUnit = "dnsmasq";
// The file suffixes the packaged unit skips in its conf-dir.
inline constexpr const char* kConfDirSkips = ",.dpkg-dist,.dpkg-old,.dpkg-new";

// The file the DNS drop-in names as dnsmasq's servers-file: the upstream
// servers that DHCP clients with peer DNS learnt, one file per link in
// kPeerServersDir joined into it by the DHCP clients' hook, which then has
// the unit reload (dnsmasq reads a servers-file again on its hang-up
// signal). The router's own /etc/resolv.conf is never replaced.
inline constexpr const char* kPeerServersDir = "/run/norvane-router/dhcp-dns";
inline constexpr const char* kPeerServersFile = "/run/norvane-router/dhcp-dns.conf";

// The controller's own drop-in in the conf-dir.
inline constexpr const char* kListenDropIn = "quenzo_listen.conf";

// A manager's part of where dnsmasq listens (see the top of this file); an
// absent member leaves that part as it is.
struct Listen {
  // From the DNS manager.
  std::optional<bool> remote_requests{};
  // From the DHCP server manager: the links its enabled servers serve.
  std::optional<std::vector<std::string>> dhcp_links{};
};

// A file dnsmasq reads again on its hang-up signal (a hosts file that a
// drop-in names with addn-hosts=), with the content it is to hold.
struct ReloadedFile {
  std::filesystem::path path;
  std::string content;
};

// The listen drop-in for both parts (remote requests not said yet count as
// refused).
std::string RenderListen(std::optional<bool> remote_requests, const std::vector<std::string>& dhcp_links);

struct ControllerOptions {
  // The conf-dir the unit reads; empty: kDefaultConfDir.
  std::filesystem::path conf_dir{};
  // The unit's pid file; empty: kDefaultPidFile.
  std::filesystem::path pid_file{};
  // Bounds each dnsmasq and systemctl run.
  std::chrono::milliseconds command_timeout{60'000};
};

class Controller {
 public:
  explicit Controller(host::CommandRunner& runner = host::DefaultRunner(), ControllerOptions options = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::filesystem::path& conf_dir() const { return conf_dir_; }

  // Replaces the drop-in with content (mode 0644) and, when listen changes
  // it, the listen drop-in; checks, restarts. The reloaded files that differ
  // from content are written too (mode 0644); when they are all that
  // changed, the unit reloads instead (and restarts should the reload fail,
  // as it does when dnsmasq is not running). Files that already hold their
  // content are left unwritten, and when every file does, nothing runs.
  // Errors:
  //   "failed to write PATH: ..."                     nothing else happened
  //   "dnsmasq configuration test failed: OUTPUT"     files put back
  //   "failed to restart dnsmasq: ..."                files put back, dnsmasq restarted on them
  core::Result<void> Apply(const std::filesystem::path& dropin, std::string_view content, const Listen& listen = {},
                           const std::vector<ReloadedFile>& reloaded = {});

  // Start-up: both drop-ins are applied one after the other, and checking
  // and restarting the unit for each would run dnsmasq four times before
  // the daemon answers. While held, Apply writes the files and Restart only
  // notes that a restart is due; ReleaseRestarts checks what was written
  // once, runs the one restart (when any is due) and ends the hold. When
  // that check refuses, the drop-ins are written and checked one at a time
  // again so that only the refused one stays out, and its error is answered.
  // When every drop-in written while held already held that content (it is
  // then left untouched), and the dnsmasq that the pid file names started
  // after each of them was last written, that dnsmasq runs on them: the
  // release neither checks nor restarts (and only reloads when a reloaded
  // file was written while held).
  void HoldRestarts();
  core::Result<void> ReleaseRestarts();
  // While restarts are held: another file dnsmasq reads at its start was
  // written, so the release restarts whatever the drop-ins hold.
  void FileChanged();
  // `systemctl reload dnsmasq`: the unit sends its own process the hang-up
  // signal, which clears the cache.
  core::Result<void> Reload();
  // `systemctl is-active --quiet dnsmasq` exits 0.
  bool IsActive();

  // The check as the unit runs it: dnsmasq --test -7 CONF_DIR,.dpkg-dist,...
  std::vector<std::string> TestArgs() const;

 private:
  core::Result<void> TestLocked();
  core::Result<void> RestartLocked();
  // systemctl VERB dnsmasq; "failed to VERB dnsmasq: exit status 1: OUTPUT".
  core::Result<void> SystemctlLocked(std::string_view verb);
  // Has dnsmasq read the reloaded files again: a reload, or a restart when
  // the reload fails (the unit reloads only a running dnsmasq); restarted
  // tells whether a restart was tried.
  core::Result<void> ReloadOrRestartLocked(bool& restarted);

  // A drop-in written while restarts are held, with what it replaced.
  struct HeldDropIn {
    std::filesystem::path path;
    std::string content;
    std::optional<std::string> previous;
    std::filesystem::path listen_path;
    std::optional<std::string> previous_listen;
    Listen listen;
  };
  core::Result<void> CheckOneLocked(const HeldDropIn& held);
  // The held drop-ins are unchanged and the running dnsmasq started after
  // they were last written.
  bool RunsOnHeldLocked(const std::vector<HeldDropIn>& held) const;

  host::CommandRunner& runner_;
  const std::filesystem::path conf_dir_;
  const std::filesystem::path pid_file_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool hold_restarts_ = false;
  bool restart_due_ = false;
  // While held: a reloaded file was written (a restart covers it too).
  bool reload_due_ = false;
  // While held: a drop-in's content or another file dnsmasq reads changed.
  bool held_changed_ = false;
  std::vector<HeldDropIn> held_;  // guarded by mu_
  // The listen parts as last applied; guarded by mu_.
  std::optional<bool> remote_requests_;
  std::vector<std::string> dhcp_links_;
};

// The process-wide controller over the real runner and /etc/dnsmasq.d.
Controller& DefaultController();

}  // namespace quenzo::dnsmasq
