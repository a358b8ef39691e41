/*
 * Runs one dhclient process per enabled DHCP client and keeps its configuration, hooks, routes and
 * stored record in step with the host. A change is committed to the store first, because the hooks
 * are built from the table, and then the process is started or stopped; a refused start is rolled
 * back by the add, update and toggle paths. What a client shows as state is read back from the pid
 * file, /proc, netlink and the lease file. A background thread repeats that reading and restarts
 * enabled clients whose dhclient is gone. change_mu_ orders the changes, while mu_ guards the
 * table.
 */
#include "dhcp/client_manager.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "dhcp/dhclient.h"
#include "dnsmasq/controller.h"
#include "dnsmasq/forms.h"
#include "host/daemon_commit.h"
#include "host/settings_file.h"
#include "host/waits.h"
#include "logging/log_store.h"

namespace quenzo::dhcp {

namespace {

namespace fs = std::filesystem;

// dhclient gets longer than ip or kill, since it runs its hook scripts. These limits bound how
// long change_mu_ stays held by a command that hangs.
constexpr std::chrono::milliseconds kDhclientTimeout{30'000};
constexpr std::chrono::milliseconds kIpTimeout{10'000};
constexpr std::chrono::milliseconds kKillTimeout{5'000};
// How long a killed dhclient may take to end: the kernel ends it at once,
// the time is for a busy machine.
constexpr std::chrono::milliseconds kKilledEnd{2'000};

// Fills in a default for each path left empty; a path that was set stays as given. It runs before
// store_ is built from options_.store_path in the constructor.
ClientManagerOptions Resolve(ClientManagerOptions o) {
  auto def = [](fs::path& p, const char* d) {
    if (p.empty()) {
      p = d;
    }
  };
  def(o.store_path, kDefaultClientStore);
  def(o.etc_dir, "/etc/dhcp");
  def(o.run_dir, "/run");
  def(o.lease_dir, "/var/lib/dhcp");
  def(o.proc_dir, "/proc");
  def(o.peer_servers_dir, dnsmasq::kPeerServersDir);
  def(o.peer_servers_file, dnsmasq::kPeerServersFile);
  return o;
}

// The id follows from the interface name, eth0 giving dhcp-eth0, so one interface can have one
// record and a rename has to change the id too.
std::string ClientID(std::string_view interface) { return "dhcp-" + std::string(interface); }

// The metric of the default route a client adds (dhclient hands it to ip).
core::Result<void> CheckDistance(std::int64_t distance) {
  // The metric is an unsigned 32-bit number: 4294967295 (0xffffffff) passes, 4294967296 and -1 are
  // refused.
  if (distance < 0 || distance > 0xffffffffLL) {
    return core::Fail(core::Invalid("invalid default_route_distance %d: must be 0-4294967295", distance));
  }
  return {};
}

// A client whose interface name may reach a path, a command or a hook.
bool Usable(const DHCPClient& c) { return core::IsInterfaceName(c.interface); }

// The arguments of a /proc/PID/cmdline.
std::vector<std::string_view> SplitCmdline(std::string_view cmdline) {
  // The results are views into the given text, which must outlive them. Arguments end in a NUL, so
  // "dhclient\0-4\0" gives two: after the second one start equals the size of 12 and the loop ends
  // without an empty third.
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t nul = cmdline.find('\0', start);
    // A last argument without its closing NUL still counts, up to the end of the text.
    if (nul == std::string_view::npos) {
      nul = cmdline.size();
    }
    args.push_back(cmdline.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

}  // namespace

// A folder that cannot be made is logged and does not stop construction; the writes that need it
// report their own errors later. Load comes last because it writes hooks into these folders and
// may start the sync thread.
Manager::Manager(host::CommandRunner& runner, host::Netlink& netlink, ClientManagerOptions options)
    : runner_(runner),
      netlink_(netlink),
      options_(Resolve(std::move(options))),
      store_(options_.store_path, {.mode = 0644, .dir_mode = 0755, .source = "[DHCP] "}) {
  for (const fs::path& dir :
       {options_.store_path.parent_path(), options_.lease_dir, options_.etc_dir, options_.run_dir}) {
    if (auto r = host::MakeFolder(dir, 0755); !r) {
      logging::Printf("[DHCP] Cannot create %s: %v", dir.native(), r.error());
    }
  }
  Load();
}

// The sync thread uses the members, so it has to be joined before they are destroyed.
Manager::~Manager() { Stop(); }

// May be called more than once, and also when Load started no thread: joinable() is then false. A
// pass already under way is finished before the join returns.
void Manager::Stop() {
  sync_.request_stop();
  if (sync_.joinable()) {
    sync_.join();
  }
}

// With the default folder, eth0 gives /run/dhclient.eth0.pid. IsOurDhclient looks for exactly this
// text in a process's arguments, so starting and checking must both take the path from here.
fs::path Manager::PidFile(std::string_view name) const {
  return options_.run_dir / core::Sprintf("dhclient.%s.pid", name);
}
fs::path Manager::LeaseFile(std::string_view name) const {
  return options_.lease_dir / core::Sprintf("dhclient.%s.leases", name);
}
fs::path Manager::ConfigFile(std::string_view name) const {
  return options_.etc_dir / core::Sprintf("dhclient-%s.conf", name);
}
fs::path Manager::EnterHookFile() const { return options_.etc_dir / "dhclient-enter-hooks.d/no-default-route"; }
// Named to run after the packages' own enter hooks, which define
// make_resolv_conf too.
fs::path Manager::ResolverHookFile() const { return options_.etc_dir / "dhclient-enter-hooks.d/zz-router-resolver"; }
fs::path Manager::ExitHookFile() const { return options_.etc_dir / "dhclient-exit-hooks.d/dhcp-server-route"; }

// Builds the table from the store, writes the hooks for it, and only then starts the thread, whose
// first pass waits for first_sync.
void Manager::Load() {
  std::lock_guard lock(mu_);
  DHCPConfigStore loaded;
  if (!store_.Load(loaded).loaded()) {
    // Missing or damaged: no hooks are written and no sync task runs.
    return;
  }
  for (auto& c : loaded.clients) {
    // A stored record without an id gets the one AddClient would have given it, so that lookups
    // and the duplicate test below work on it.
    if (c.id.empty()) {
      c.id = ClientID(c.interface);
    }
    // The record is kept in the table so that it can still be listed and deleted; the functions
    // that touch the host test Usable again and leave it alone.
    if (!Usable(c)) {
      logging::Printf("[DHCP] Stored client %s is not run: invalid interface name %q", c.id, c.interface);
    }
    // With two stored records of the same id the later one wins and takes the place of the
    // earlier, which keeps ids unique in the table.
    if (DHCPClient* old = FindLocked(c.id)) {
      *old = std::move(c);
    } else {
      clients_.clients.push_back(std::move(c));
    }
  }
  (void)SyncHooksLocked();
  sync_ = std::jthread([this](std::stop_token stop) { SyncLoop(std::move(stop)); });
}

void Manager::SyncLoop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + options_.first_sync;
  while (true) {
    {
      std::unique_lock lock(wake_mu_);
      // The predicate is constantly false, so the wait ends at the deadline or on a stop request,
      // and returns false in both cases. The separate stop_requested() test is what tells them
      // apart.
      if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    SyncAll();
    // Counted from the previous deadline and not from the end of the pass, so the time a pass
    // takes does not lengthen the period.
    next += options_.sync_period;
    // After a pass that ran long, the next one waits a whole period.
    next = std::max(next, std::chrono::steady_clock::now());
  }
}

// The pointer goes into the vector and is good only until clients are added or removed, so callers
// copy the record before they commit. The caller holds mu_ or change_mu_.
DHCPClient* Manager::FindLocked(std::string_view id) {
  auto it =
      std::find_if(clients_.clients.begin(), clients_.clients.end(), [&](const DHCPClient& c) { return c.id == id; });
  return it == clients_.clients.end() ? nullptr : &*it;
}

// Changes the table and its stored form together under mu_. The apply step does nothing: callers
// do their host work outside this call, so no dhclient run or wait happens while mu_ is held.
core::Result<void> Manager::Commit(const Change& change) {
  std::unique_lock lock(mu_);
  return store_.CommitApplying(lock, clients_, change, [](const DHCPConfigStore&) -> core::Result<void> { return {}; });
}

// Puts a working copy back into the table in memory without writing the store. A client that is no
// longer in the table is not added again.
void Manager::Publish(const DHCPClient& c) {
  std::lock_guard lock(mu_);
  if (DHCPClient* stored = FindLocked(c.id)) {
    *stored = c;
  }
}

// --- Host side -----------------------------------------------------------------

void Manager::RunIgnored(host::Command command) {
  // A command that sets no timeout gets 10 seconds.
  if (command.timeout.count() == 0) {
    command.timeout = kIpTimeout;
  }
  auto r = runner_.Run(command);
  if (!r) {
    // A failure is only logged, as these commands are often clean-up that may find nothing to do,
    // such as deleting a route that is already gone.
    logging::Printf("[DHCP] %s: %v", command.program, r.error());
  }
}

// Brings a file to the wanted content, where nullopt means the file must not exist. With a commit
// the change goes through it, so that it can be put back; without one it is made directly.
core::Result<void> Manager::PutFile(host::DaemonCommit* commit, const fs::path& path,
                                    const std::optional<std::string>& content, mode_t mode) {
  auto now = host::ReadFile(path);
  // A missing file reads as nullopt, so wanting no file and having none also counts as equal. A
  // file that cannot be read does not match and is written.
  if (now && *now == content) {
    return {};  // already so: nothing to write, nothing to put back
  }
  core::Result<void> done;
  if (commit != nullptr) {
    done = content ? commit->Write(path, *content, mode) : commit->Remove(path);
  } else {
    done = content ? host::WriteFileAtomic(path, *content, mode) : host::RemoveFile(path);
  }
  if (!done) {
    logging::Printf("[DHCP] %v", done.error());
  }
  return done;
}

// Rebuilds both enter hooks from the whole table, so the table must already hold the change they
// should show. With a commit a failed write is returned and stops the start; without one it is
// logged and the result is still success.
core::Result<void> Manager::SyncHooksLocked(host::DaemonCommit* commit) {
  const fs::path enter_dir = EnterHookFile().parent_path();
  const fs::path exit_dir = ExitHookFile().parent_path();
  for (const fs::path& dir : {enter_dir, exit_dir}) {
    if (auto r = host::MakeFolder(dir, 0755); !r) {
      logging::Printf("[DHCP] Cannot create %s: %v", dir.native(), r.error());
    }
  }
  // Only the enter hook of this name is wanted; one in the exit folder is removed at each sync.
  if (auto r = host::RemoveFile(exit_dir / "no-default-route"); !r) {
    logging::Printf("[DHCP] Cannot remove %s: %v", (exit_dir / "no-default-route").native(), r.error());
  }
  // Sorted: the hooks do not change with the table's order.
  std::set<std::string> names;
  std::set<std::string> managed;
  std::set<std::string> peer_dns;
  for (const auto& c : clients_.clients) {
    if (!Usable(c)) {
      continue;
    }
    // Disabled clients count as managed too, and may be in peer_dns; the default route list below
    // takes enabled ones only.
    managed.insert(c.interface);
    if (c.use_peer_dns) {
      peer_dns.insert(c.interface);
    }
    // For example, with eth0 enabled without a default route and eth1 enabled with one, the hook
    // names eth0 alone. With no such client the list is empty and the hook file is removed.
    if (c.enabled && !c.add_default_route) {
      names.insert(c.interface);
    }
  }
  // The resolver hook stays even without clients: a lease that ends later
  // still takes its servers away.
  // The hook's lists are vectors made from the sets of the same names (no
  // self-copy, as cppcheck takes the designated members for).
  const std::string resolver =
      // cppcheck-suppress uselessCallsConstructor
      ResolverHook({.managed = {managed.begin(), managed.end()}, .peer_dns = {peer_dns.begin(), peer_dns.end()}},
                   options_.peer_servers_dir.native(), options_.peer_servers_file.native());
  if (auto r = PutFile(commit, ResolverHookFile(), resolver, 0755); !r && commit != nullptr) {
    return r;
  }
  const std::optional<std::string> enter =
      names.empty() ? std::nullopt : std::optional<std::string>(EnterHook({names.begin(), names.end()}));
  if (auto r = PutFile(commit, EnterHookFile(), enter, 0755); !r && commit != nullptr) {
    return r;
  }
  return {};
}

// Tells whether a pid is the dhclient started for this interface, and not another process that was
// given the number later. The program name must be dhclient and its -pf argument must be this
// interface's pid file, so another interface's dhclient does not match.
bool Manager::IsOurDhclient(std::int64_t pid, std::string_view name) {
  auto cmdline = host::ReadFile(options_.proc_dir / std::to_string(pid) / "cmdline");
  if (!cmdline || !cmdline->has_value()) {
    return false;  // gone, or a zombie (whose cmdline is empty: see below)
  }
  auto args = SplitCmdline(**cmdline);
  // The file name alone is compared, so /sbin/dhclient matches as well. A zombie has an empty
  // cmdline, gives no arguments and counts as ended.
  if (args.empty() || fs::path(args[0]).filename() != "dhclient") {
    return false;
  }
  const std::string pid_file = PidFile(name).native();
  // Stopping one short of the end keeps args[i + 1] in range when -pf is the last argument.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-pf" && args[i + 1] == pid_file) {
      return true;
    }
  }
  return false;
}

// Gives the pid of the interface's running dhclient, or 0 for none. A stale or damaged pid file
// also gives 0, since the process behind the number is checked.
std::int64_t Manager::RunningPIDLocked(std::string_view name) {
  auto text = host::ReadFile(PidFile(name));
  if (!text || !text->has_value()) {
    return 0;
  }
  std::string_view t = core::TrimSpace(**text);
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // The whole trimmed text must be one positive number: "812" is taken, while "812x", "0" and "-5"
  // are refused. The sign matters, as kill treats zero and negative numbers as process groups.
  if (ec != std::errc() || end != t.data() + t.size() || pid <= 0) {
    return 0;
  }
  return IsOurDhclient(pid, name) ? pid : 0;
}

void Manager::Signal(std::int64_t pid, const char* signal) {
  RunIgnored(host::Command{.program = "kill", .args = {signal, std::to_string(pid)}, .timeout = kKillTimeout});
}

// Writes through the caller's commit and leaves it to the caller to keep or put back the files.
// The table must hold the client already, because the hooks come from the table and not from c.
core::Result<void> Manager::StartClientLocked(DHCPClient& c, host::DaemonCommit& commit) {
  if (!Usable(c)) {
    return core::Fail(core::Invalid("failed to start dhclient: invalid interface name %q", c.interface));
  }
  // Every file dhclient reads is in place before the running one is
  // stopped: a write that fails stops nothing and starts nothing.
  if (auto w = PutFile(&commit, ConfigFile(c.interface), DhclientConfig(c), 0644); !w) {
    return w;
  }
  if (auto w = SyncHooksLocked(&commit); !w) {
    return w;
  }
  if (auto w = PutFile(&commit, ExitHookFile(), ExitHook(), 0755); !w) {
    return w;
  }
  // Stops the old dhclient even on a plain restart, as two of them would share the pid and lease
  // files of the interface.
  StopClientLocked(c);
  host::Captured run = host::Capture(runner_, host::Command{.program = "dhclient",
                                                            .args = {"-4", "-nw", "-pf", PidFile(c.interface).native(),
                                                                     "-lf", LeaseFile(c.interface).native(), "-cf",
                                                                     ConfigFile(c.interface).native(), c.interface},
                                                            .timeout = kDhclientTimeout});
  // dhclient's own output goes into the error when there is any, since the exit status alone
  // seldom tells the reason.
  if (!run.ok()) {
    std::string output(core::TrimSpace(run.output));
    return core::Fail(output.empty() ? core::Errorf("failed to start dhclient: %w", *run.error)
                                     : core::Errorf("failed to start dhclient: %w: %s", *run.error, output));
  }
  // With -nw dhclient forks and its parent returns before the child has
  // written the pid file; wait for it, so the new client is seen running.
  host::WaitForFile(
      PidFile(c.interface), [&] { return RunningPIDLocked(c.interface) != 0; },
      std::chrono::steady_clock::now() + options_.start_wait);
  // A running process does not mean a lease yet; ReadLiveState turns this into bound once the link
  // has an address.
  c.status = "searching";
  return {};
}

// For starts without a previous state to return to: the sync pass, a renewal, a rename and the
// restart of a client taken back.
core::Result<void> Manager::StartClientLocked(DHCPClient& c) {
  host::DaemonCommit commit("[DHCP] ");
  auto started = StartClientLocked(c, commit);
  if (started) {
    commit.Keep();
  }
  return started;
}

// Must be called before the commit, while the table still has the old record. For a new client the
// record stays empty, which later means that taking back erases it; pid is 0 when no dhclient ran.
Manager::Before Manager::BeforeLocked(const DHCPClient& c) {
  Before before;
  if (const DHCPClient* stored = FindLocked(c.id)) {
    before.record = *stored;
  }
  if (Usable(c)) {
    before.pid = RunningPIDLocked(c.interface);
  }
  return before;
}

// Starts the client after its change is committed. If that fails, files, stored record, hooks and
// the earlier process are restored in that order, and the caller gets the start's error; problems
// while restoring are only logged.
core::Result<void> Manager::StartOrTakeBackLocked(DHCPClient& c, const Before& before) {
  host::DaemonCommit commit("[DHCP] ");
  auto started = StartClientLocked(c, commit);
  if (started) {
    commit.Keep();
    return started;
  }
  // A write that failed stopped nothing: the dhclient that ran runs on.
  const bool ran_on = before.pid > 0 && RunningPIDLocked(c.interface) == before.pid;
  if (!ran_on) {
    StopClientLocked(c);  // whatever of the refused one runs
  }
  // The configuration file and the hooks as they were.
  commit.PutBack();
  // An updated client gets its old record back and a newly added one is erased. This comes before
  // the hook sync below, which reads the table.
  auto back = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
    auto it = std::find_if(s.clients.begin(), s.clients.end(), [&](const DHCPClient& x) { return x.id == c.id; });
    if (before.record && it != s.clients.end()) {
      *it = *before.record;
    } else if (it != s.clients.end()) {
      s.clients.erase(it);
    }
    return {};
  });
  if (!back) {
    logging::Printf("[DHCP] Cannot take back the refused change of %s: %v", c.interface, back.error());
  }
  (void)SyncHooksLocked();
  // A client that was not running before stays stopped. The start works on a copy of the old
  // record, whose configuration file it writes anew.
  if (before.record && before.pid > 0 && !ran_on) {
    DHCPClient again = *before.record;
    if (auto r = StartClientLocked(again); !r) {
      logging::Printf("[DHCP] %s: starting the previous dhclient again: %v", c.interface, r.error());
    }
  }
  return core::Fail(started.error());
}

// Takes down what a client has on the host: server route, process, pid file and the name servers
// it received. It returns with the process ended or the waits used up. The status is left to the
// caller.
void Manager::StopClientLocked(DHCPClient& c) {
  if (!Usable(c)) {
    c.pid = 0;
    return;
  }
  // The route the current lease laid: the copy may not have seen the lease.
  DHCPClient live = c;
  ReadLiveState(live);
  // When no server can be read from the lease any more, the one noted in the record is used, so
  // its route still goes.
  RemoveServerRouteLocked(live.dhcp_server.empty() ? c : live);
  if (std::int64_t pid = RunningPIDLocked(c.interface); pid > 0) {
    Signal(pid, "-TERM");
    // The pid is checked again before each wait and before the kill, because the process may have
    // ended meanwhile and its number may belong to another one.
    if (IsOurDhclient(pid, c.interface)) {
      host::WaitForExit(static_cast<pid_t>(pid), std::chrono::steady_clock::now() + options_.stop_grace);
    }
    if (IsOurDhclient(pid, c.interface)) {
      Signal(pid, "-KILL");
      // A start that follows (a renewal, a changed client) runs the next
      // dhclient on this interface only once this one has ended, so that
      // two never hold the interface and its lease file at once.
      if (IsOurDhclient(pid, c.interface)) {
        host::WaitForExit(static_cast<pid_t>(pid), std::chrono::steady_clock::now() + kKilledEnd);
      }
    }
  }
  if (auto r = host::RemoveFile(PidFile(c.interface)); !r) {
    logging::Printf("[DHCP] Cannot remove %s: %v", PidFile(c.interface).native(), r.error());
  }
  c.pid = 0;
  // A killed dhclient runs no hook that would withdraw its name servers, so they are removed here.
  ForgetPeerServersLocked(c.interface);
  (void)SyncHooksLocked();
}

// Each interface has its own file of name servers, and dnsmasq's file is all of them joined.
// Removing one means deleting its part, joining the rest and reloading.
void Manager::ForgetPeerServersLocked(std::string_view name) {
  const fs::path mine = options_.peer_servers_dir / std::string(name);
  auto had = host::ReadFile(mine);
  // An interface that gave no name servers causes no rewrite and no reload.
  if (!had || !had->has_value()) {
    return;
  }
  if (auto r = host::RemoveFile(mine); !r) {
    logging::Printf("[DHCP] Cannot remove %s: %v", mine.native(), r.error());
    // Joining now would put the same servers back, so the old joined file is left as it is.
    return;
  }
  std::string joined;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(options_.peer_servers_dir, ec)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());  // as the hook's shell glob joins them
  for (const fs::path& f : files) {
    if (auto text = host::ReadFile(f); text && text->has_value()) {
      joined += **text;
    }
  }
  if (auto w = host::WriteFileAtomic(options_.peer_servers_file, joined, 0644); !w) {
    logging::Printf("[DHCP] Cannot write %s: %v", options_.peer_servers_file.native(), w.error());
    return;
  }
  RunIgnored(host::Command{.program = "systemctl", .args = {"reload", "dnsmasq"}, .timeout = kKillTimeout});
}

// Deletes the leased address from the link, and no other address there. It relies on the lease
// file to know which one that is.
void Manager::RemoveLeaseAddressLocked(std::string_view name) {
  auto lease = host::ReadFile(LeaseFile(name));
  if (!lease || !lease->has_value()) {
    return;
  }
  auto address = LeaseAddress(**lease);
  auto link = netlink_.LinkByName(name);
  if (!address || !link) {
    return;
  }
  auto addrs = netlink_.ListAddresses(AF_INET, link->index);
  if (!addrs) {
    return;
  }
  for (const auto& a : *addrs) {
    // The lease has the bare address and the link has one with a prefix length such as /24. They
    // are compared without the length, but ip is given the link's full form so that it deletes
    // exactly this entry.
    if (a.prefix.address.ToString() == *address) {
      RunIgnored(
          host::Command{.program = "ip", .args = {"-4", "addr", "del", a.prefix.ToString(), "dev", std::string(name)}});
    }
  }
}

// Lays a host route to the DHCP server through the gateway. Renewals are sent straight to the
// server, which would be out of reach when it is outside the link's network and the client adds no
// default route.
void Manager::SyncServerRouteLocked(const DHCPClient& c) {
  if (c.interface.empty() || c.status != "bound" || c.dhcp_server.empty() || c.gateway.empty()) {
    return;
  }
  auto server = core::ParseIP(c.dhcp_server);
  if (!server || !dnsmasq::IsIPv4(c.gateway)) {
    return;
  }
  if (auto own = core::ParseCIDR(c.ip_address); own && own->Contains(*server)) {
    return;  // the server is on the link
  }
  // With replace, every sync pass can repeat this without an error or a second route. onlink lets
  // the gateway be used even if no route covers it, and proto dhcp marks the route for its later
  // removal.
  RunIgnored(host::Command{.program = "ip",
                           .args = {"route", "replace", c.dhcp_server + "/32", "via", c.gateway, "dev", c.interface,
                                    "proto", "dhcp", "metric", "0", "onlink"}});
}

void Manager::RemoveServerRouteLocked(const DHCPClient& c) {
  // The server is text from a lease or the store, so it must parse as an address before it goes
  // into a command.
  if (c.dhcp_server.empty() || c.interface.empty() || !core::ParseIP(c.dhcp_server)) {
    return;
  }
  // Naming proto dhcp spares a route to the same server that was set up in another way.
  RunIgnored(host::Command{.program = "ip",
                           .args = {"route", "del", c.dhcp_server + "/32", "dev", c.interface, "proto", "dhcp"}});
}

// Overwrites the state fields of c with what the host shows and leaves its settings alone. It runs
// no command and changes nothing on the host, so ListClients can use it on copies without a lock.
void Manager::ReadLiveState(DHCPClient& c) {
  if (!Usable(c)) {
    c.pid = 0;
    c.status = c.enabled ? "stopped" : "disabled";
    return;
  }
  std::int64_t pid = RunningPIDLocked(c.interface);
  c.pid = pid;
  // Without a process the status is stopped or disabled. With one it is searching until an address
  // is found below.
  c.status = pid > 0 ? "searching" : (c.enabled ? "stopped" : "disabled");
  // What the host has now: the link's address, and the lease only while the
  // link holds its address.
  const DHCPClient blank;
  // The fields go back to their defaults first, so an expired lease does not live on in the
  // record.
  c.ip_address = blank.ip_address;
  c.gateway = blank.gateway;
  c.dhcp_server = blank.dhcp_server;
  c.dns_servers = blank.dns_servers;
  c.domain = blank.domain;
  c.lease_time = blank.lease_time;
  c.expires_in = blank.expires_in;
  c.expires_at = blank.expires_at;
  if (auto link = netlink_.LinkByName(c.interface)) {
    if (auto addrs = netlink_.ListAddresses(AF_INET, link->index)) {
      for (const auto& a : *addrs) {
        std::string text = a.prefix.address.ToString();
        // Loopback and self-assigned link-local addresses do not come from a lease and would make
        // a searching client look bound.
        if (text.starts_with("127.") || text.starts_with("169.254.")) {
          continue;
        }
        c.ip_address = a.prefix.ToString();
        // An address without a running dhclient, such as one set by hand, is shown but does not
        // make the client bound.
        if (pid > 0) {
          c.status = "bound";
        }
        break;
      }
    }
  }
  if (auto lease = host::ReadFile(LeaseFile(c.interface)); lease && lease->has_value()) {
    ApplyDhclientLease(**lease, c, core::Time::Now());
  }
}

// The order matters: the route needs the status, gateway and server that were just read.
void Manager::Refresh(DHCPClient& c) {
  ReadLiveState(c);
  SyncServerRouteLocked(c);
}

// --- Operations ------------------------------------------------------------------
//
// Each change and the sync pass hold change_mu_ and work on a copy of the
// client they change: its commands, waits and file reads run without mu_,
// which is taken only to publish the copy (Commit, Publish). The list of
// clients changes only under change_mu_, so it is read here without mu_.

void Manager::SyncAll() {
  // Held for the whole pass, so an add or a delete waits until it is over and the index below
  // stays valid.
  std::lock_guard changes(change_mu_);
  for (std::size_t i = 0; i < clients_.clients.size(); ++i) {
    DHCPClient c = clients_.clients[i];
    ReadLiveState(c);
    // A searching client is left alone, as its dhclient keeps trying by itself. A start that fails
    // leaves the client stopped, so the next pass tries again.
    if (c.enabled && c.status != "bound" && c.status != "searching" && Usable(c)) {
      (void)StartClientLocked(c);
      // Read again, since the start has changed the pid and the status.
      ReadLiveState(c);
    }
    SyncServerRouteLocked(c);
    Publish(c);
  }
}

std::vector<DHCPClient> Manager::ListClients() {
  std::vector<DHCPClient> out;
  {
    std::lock_guard lock(mu_);
    out = clients_.clients;
  }
  // What the host has now, read without a lock: files, /proc and netlink,
  // no command.
  for (auto& c : out) {
    ReadLiveState(c);
  }
  // Names are compared character by character, so eth10 comes before eth2.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.interface < b.interface; });
  return out;
}

DHCPSummary Manager::GetSummary() {
  DHCPSummary s;
  for (const auto& c : ListClients()) {
    ++s.total_clients;
    // Each comparison adds 1 or 0. A stopped client counts in the total alone: one bound, one
    // stopped and one disabled give a total of 3, with bound 1, searching 0 and disabled 1.
    s.bound_clients += c.status == "bound";
    s.searching += c.status == "searching";
    s.disabled += c.status == "disabled";
  }
  return s;
}

// The name, comment and link are checked before the lock is taken, so a bad request does not wait
// for a running change.
core::Result<DHCPClient> Manager::AddClient(const CreateDHCPClientRequest& request) {
  std::string name(core::TrimSpace(request.interface));
  if (name.empty()) {
    return core::Fail(core::Invalid("interface is required"));
  }
  if (!core::IsInterfaceName(name)) {
    return core::Fail(core::Invalid("invalid interface name"));
  }
  if (auto r = core::CheckStoredText("comment", request.comment); !r) {
    return core::Fail(r.error());
  }
  auto link = netlink_.LinkByName(name);
  if (!link) {
    return core::Fail(core::NotFound("interface %s does not exist on host", name));
  }
  // A port's own address is never used: the bridge (or bond) it belongs to
  // carries the link's addresses, so a client there would take a lease the
  // host cannot use and answer ARP from the wrong link.
  if (link->master_index != 0) {
    // If the master cannot be read, its index stands in for its name in the message, and the
    // request is still refused.
    auto master = netlink_.LinkByIndex(link->master_index);
    const std::string master_name = master ? master->name : std::to_string(link->master_index);
    if (master && master->kind == "bridge") {
      return core::Fail(
          core::Invalid("interface %s is a port of bridge %s: run the DHCP client on the bridge", name, master_name));
    }
    return core::Fail(
        core::Invalid("interface %s is a member of %s: run the DHCP client on %s", name, master_name, master_name));
  }
  std::lock_guard changes(change_mu_);
  const std::string id = ClientID(name);
  // Tested under change_mu_, which is held through the commit, so two requests for one interface
  // cannot both pass.
  if (FindLocked(id) != nullptr) {
    return core::Fail(core::Conflict("dhcp client already exists for interface %s", name));
  }
  // A distance of zero or less becomes 1 here, so the check that follows can refuse only values
  // above the upper limit.
  DHCPClient c{.id = id,
               .interface = name,
               .enabled = request.enabled,
               .add_default_route = request.add_default_route,
               .default_route_distance = request.default_route_distance <= 0 ? 1 : request.default_route_distance,
               .use_peer_dns = request.use_peer_dns,
               .use_peer_ntp = request.use_peer_ntp,
               .comment = request.comment,
               .status = request.enabled ? "stopped" : "disabled"};
  if (auto r = CheckDistance(c.default_route_distance); !r) {
    return core::Fail(r.error());
  }
  const Before before = BeforeLocked(c);
  // Stored before the start, because the start builds the hooks from the table.
  if (auto r = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
        s.clients.push_back(c);
        return {};
      });
      !r) {
    return core::Fail(r.error());
  }
  if (c.enabled) {
    if (auto started = StartOrTakeBackLocked(c, before); !started) {
      return core::Fail(started.error());
    }
  }
  Refresh(c);
  Publish(c);
  return c;
}

// Works on a copy, so a refused value changes nothing. Fields missing from the request keep their
// value, and dhclient is restarted only if a setting it uses really differs.
core::Result<DHCPClient> Manager::UpdateClient(std::string_view id, const UpdateDHCPClientRequest& request) {
  std::lock_guard changes(change_mu_);
  const DHCPClient* current = FindLocked(id);
  if (current == nullptr) {
    return core::Fail(core::NotFound("dhcp client %s not found", id));
  }
  DHCPClient next = *current;
  bool restart = false;
  auto take = [&](const auto& given, auto& field) {
    if (given && *given != field) {
      field = *given;
      restart = true;
    }
  };
  take(request.add_default_route, next.add_default_route);
  take(request.default_route_distance, next.default_route_distance);
  take(request.use_peer_dns, next.use_peer_dns);
  take(request.use_peer_ntp, next.use_peer_ntp);
  // The comment does not reach dhclient, so a new one is stored without interrupting the lease.
  if (request.comment) {
    if (auto r = core::CheckStoredText("comment", *request.comment); !r) {
      return core::Fail(r.error());
    }
    next.comment = *request.comment;
  }
  if (auto r = CheckDistance(next.default_route_distance); !r) {
    return core::Fail(r.error());
  }
  bool toggled = request.enabled && *request.enabled != next.enabled;
  if (toggled) {
    next.enabled = *request.enabled;
    // Switching on starts dhclient with the new settings anyway, and switching off must not start
    // it.
    restart = false;
  }
  const Before before = BeforeLocked(next);
  // The search cannot miss: the id was found above and change_mu_ has been held since.
  if (auto r = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
        *std::find_if(s.clients.begin(), s.clients.end(), [&](const DHCPClient& c) { return c.id == id; }) = next;
        return {};
      });
      !r) {
    return core::Fail(r.error());
  }
  DHCPClient c = next;
  if (toggled && !c.enabled) {
    StopClientLocked(c);
    c.status = "disabled";
  } else if ((toggled || restart) && c.enabled) {
    // The start stops the running dhclient once its files are written.
    if (auto started = StartOrTakeBackLocked(c, before); !started) {
      return core::Fail(started.error());
    }
  }
  Refresh(c);
  Publish(c);
  return c;
}

// Enabling a client that is already enabled is not skipped: its dhclient is started anew.
core::Result<void> Manager::ToggleState(std::string_view id, bool enabled) {
  std::lock_guard changes(change_mu_);
  const DHCPClient* current = FindLocked(id);
  if (current == nullptr) {
    return core::Fail(core::NotFound("dhcp client %s not found", id));
  }
  const Before before = BeforeLocked(*current);
  if (auto r = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
        for (auto& c : s.clients) {
          if (c.id == id) {
            c.enabled = enabled;
            break;
          }
        }
        return {};
      });
      !r) {
    return r;
  }
  // Copied after the commit, so it carries the new enabled value.
  DHCPClient c = *FindLocked(id);
  if (!enabled) {
    StopClientLocked(c);
    c.status = "disabled";
  } else if (auto started = StartOrTakeBackLocked(c, before); !started) {
    return started;
  }
  Refresh(c);
  Publish(c);
  return {};
}

// Renews by ending dhclient and starting a new one. The stored settings stay as they are when the
// start fails.
core::Result<void> Manager::RenewLease(std::string_view id) {
  std::lock_guard changes(change_mu_);
  const DHCPClient* found = FindLocked(id);
  if (found == nullptr) {
    return core::Fail(core::NotFound("dhcp client %s not found", id));
  }
  if (!found->enabled) {
    return core::Fail(core::Invalid("cannot renew disabled dhcp client"));
  }
  DHCPClient c = *found;
  StopClientLocked(c);
  auto started = StartClientLocked(c);
  // Done after a failed start too, so the record shows the client as it now is before the error is
  // returned.
  Refresh(c);
  Publish(c);
  return started;
}

core::Result<void> Manager::ReleaseLease(std::string_view id) {
  std::lock_guard changes(change_mu_);
  const DHCPClient* found = FindLocked(id);
  if (found == nullptr) {
    return core::Fail(core::NotFound("dhcp client %s not found", id));
  }
  DHCPClient c = *found;
  if (Usable(c)) {
    // dhclient -r ends the process its pid file names; a stale pid file must
    // not make it signal whatever process has that pid now.
    if (RunningPIDLocked(c.interface) == 0) {
      (void)host::RemoveFile(PidFile(c.interface));
    }
    // This must run before StopClientLocked, which deletes the pid file that dhclient -r needs to
    // find the running process. If it fails, the stop below still ends the process.
    RunIgnored(host::Command{
        .program = "dhclient",
        .args = {"-4", "-r", "-pf", PidFile(c.interface).native(), "-lf", LeaseFile(c.interface).native(), c.interface},
        .timeout = kDhclientTimeout});
  }
  StopClientLocked(c);
  // The copy still has the lease just given up, so these fields are emptied before the record is
  // stored.
  c.status = "stopped";
  c.ip_address.clear();
  c.gateway.clear();
  c.expires_in.clear();
  return Commit([&](DHCPConfigStore& s) -> core::Result<void> {
    for (auto& stored : s.clients) {
      if (stored.id == c.id) {
        stored = c;
      }
    }
    return {};
  });
}

// The record goes first: if the store refuses, the client keeps running untouched. Clean-up on the
// host that fails afterwards is logged and does not fail the deletion.
core::Result<void> Manager::DeleteClient(std::string_view id) {
  std::lock_guard changes(change_mu_);
  const DHCPClient* found = FindLocked(id);
  if (found == nullptr) {
    return core::Fail(core::NotFound("dhcp client %s not found", id));
  }
  DHCPClient gone = *found;
  if (auto r = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
        std::erase_if(s.clients, [&](const DHCPClient& c) { return c.id == id; });
        return {};
      });
      !r) {
    return r;
  }
  // The record is out of the table, so the stop's hook sync drops its name.
  StopClientLocked(gone);
  // An invalid interface name must not become part of a path to delete.
  if (Usable(gone)) {
    // The lease goes with the client: what the host has no longer shows it.
    RemoveLeaseAddressLocked(gone.interface);
    for (const fs::path& file : {PidFile(gone.interface), ConfigFile(gone.interface)}) {
      if (auto r = host::RemoveFile(file); !r) {
        logging::Printf("[DHCP] Cannot remove %s: %v", file.native(), r.error());
      }
    }
  }
  return {};
}

// Moves a client to its interface's new name. It returns no error, so problems are logged, and an
// interface without a client is ignored.
void Manager::RenameInterface(std::string_view old_name, std::string_view new_name) {
  std::lock_guard changes(change_mu_);
  if (!core::IsInterfaceName(new_name)) {
    logging::Printf("[DHCP] Interface rename %s -> %s ignored: invalid interface name %q", old_name, new_name,
                    new_name);
    return;
  }
  auto it = std::find_if(clients_.clients.begin(), clients_.clients.end(),
                         [&](const DHCPClient& c) { return c.interface == old_name; });
  if (it == clients_.clients.end()) {
    return;
  }
  DHCPClient c = *it;
  const std::string old_id = c.id;
  const std::string new_id = ClientID(new_name);
  // Two records with one id would break the lookups, so the client keeps its old name when the new
  // one is taken.
  if (new_id != old_id && FindLocked(new_id) != nullptr) {
    logging::Printf("[DHCP] Interface rename %s -> %s: client %s stays, %s exists already", old_name, new_name, old_id,
                    new_id);
    return;
  }
  // Stopped while the record still has the old name, because the pid, lease and configuration
  // paths are derived from it and could not be found afterwards.
  if (c.enabled) {
    StopClientLocked(c);
    Publish(c);
  }
  auto r = Commit([&](DHCPConfigStore& s) -> core::Result<void> {
    for (auto& stored : s.clients) {
      if (stored.id == old_id) {
        stored.id = new_id;
        stored.interface = new_name;
        break;
      }
    }
    return {};
  });
  if (!r) {
    logging::Printf("[DHCP] Interface rename %s -> %s not stored: %v", old_name, new_name, r.error());
  }
  if (c.enabled) {
    // If the rename was not stored, the record still has its old id and is started under the old
    // name, so the client is not left stopped.
    c = *FindLocked(r ? new_id : old_id);
    if (auto started = StartClientLocked(c); !started) {
      logging::Printf("[DHCP] %s: %v", c.interface, started.error());
    }
    Publish(c);
  }
}

}  // namespace quenzo::dhcp
