// Integration tests of the host lab itself: the sandbox isolates, the stand-ins
// behave, sandboxes join, teardown is complete, and run-daemon refuses to run
// anything outside a sandbox. Root only (skipped otherwise, failed under CI).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lab/lab.h"

namespace {

using namespace quenzo::lab;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Lower-case so that `ctest -R lab` selects these cases ("lab.Name").
class lab : public LabTest {};

// Strips white space from the end only: "edge-1\n" becomes "edge-1", while leading blanks stay and
// would fail a comparison. The cast matters because isspace is undefined for a negative char.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Asks from the test process itself, so it gives the host's name even while a sandbox has another.
// The length passed is one less than the zeroed buffer, so a truncated name still ends in a null
// byte.
std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Uses lstat so that a dangling symbolic link left on the host still counts as existing.
bool HostPathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, not as an error; ProcessRuns relies on
// this for a pid that is gone.
std::string HostRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links, so /proc/PID/ns/net gives the number of the namespace itself and two equal
// numbers mean the same network namespace. A path that cannot be read gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// True when the process runs (a zombie does not count).
bool ProcessRuns(const std::string& pid) {
  // The command name stands in parentheses and may hold spaces or ")" itself, hence the search
  // from the right: in "12 (a) b) S 1" the last ") " is followed by the state S. A vanished
  // process leaves the string empty, nothing is found and the result is false.
  std::string stat = HostRead("/proc/" + pid + "/stat");
  auto paren = stat.rfind(") ");
  return paren != std::string::npos && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Tests that drive the sandbox script by hand use this to find the state folders. An empty
// variable counts as unset.
std::string LabRoot() {
  const char* root = std::getenv("QUENZO_LAB_ROOT");
  return root != nullptr && *root != '\0' ? root : "/run/quenzo-lab";
}

// Looks through this process's own mount table. The leading space anchors the start of the path,
// and the "/" or space after it keeps /run/x/a from matching /run/x/ab.
bool MountedUnder(const std::string& dir) {
  std::stringstream lines(HostRead("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + dir + "/") != std::string::npos || line.find(" " + dir + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The process id in base 36, lowest digit worked out first and each next one put in front: 4000
// gives 4, 3, 3 and so "334". It keeps names made by hand short and distinct between test
// processes running at once.
std::string Pid36() {
  std::string out;
  for (auto v = static_cast<unsigned long>(getpid()); v != 0; v /= 36) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  }
  return out;
}

// Destroys a sandbox made by hand, whatever the test did.
struct Destroyer {
  // Declare the guard before the create it covers: a failed ASSERT returns from the test at once,
  // and only destructors still run then. Destroying a sandbox that is already gone does no harm,
  // so tests may also destroy it themselves.
  std::string name;
  ~Destroyer() { HostExec({SandboxScript(), "destroy", name}); }
};

TEST_F(lab, SandboxIsolatesHostNameLinksAndFiles) {
  const std::string host_name = HostName();
  // The paths are copied out here because they are checked again after the inner scope has ended
  // and the Sandbox object is gone.
  std::string state, netns, link;
  {
    Sandbox sb;
    state = sb.StateDir();
    netns = sb.NetnsPath();
    EXPECT_TRUE(HostPathExists(netns));

    auto name = sb.Exec({"hostname"});
    ASSERT_TRUE(name.Ok()) << name.Describe();
    EXPECT_EQ(Trim(name.output), sb.HostName());
    // Renaming inside and then reading both sides shows that the two names are separate, not
    // merely different at the start.
    ASSERT_TRUE(sb.Exec({"hostname", "changed-inside"}).Ok());
    EXPECT_EQ(Trim(sb.Exec({"hostname"}).output), "changed-inside");
    EXPECT_EQ(HostName(), host_name);

    // Linux allows 15 characters in an interface name, so the sandbox's name may have at most 12
    // after this prefix.
    link = "ql-" + sb.Name();
    auto add = sb.Exec({"ip", "link", "add", link, "type", "bridge"});
    ASSERT_TRUE(add.Ok()) << add.Describe();
    EXPECT_TRUE(sb.Exec({"ip", "link", "show", link}).Ok());
    // Checked through sysfs as well as through ip, because a sysfs mount shows the network
    // namespace it was mounted in. A sandbox still using the host's /sys would pass the ip checks
    // and fail here.
    EXPECT_THAT(sb.Exec({"ls", "/sys/class/net"}).output, HasSubstr(link));
    EXPECT_FALSE(HostExec({"ip", "link", "show", link}).Ok());
    EXPECT_FALSE(HostPathExists("/sys/class/net/" + link));

    const std::string etc_file = "/etc/quenzo-lab-" + sb.Name();
    ASSERT_TRUE(sb.WriteFile(etc_file, "inside\n", 0600));
    EXPECT_EQ(sb.ReadFile(etc_file), "inside\n");
    // The mode is read back inside to show that the 0600 passed to WriteFile took effect.
    EXPECT_EQ(Trim(sb.Exec({"stat", "-c", "%a", etc_file}).output), "600");
    EXPECT_FALSE(HostPathExists(etc_file));
    EXPECT_TRUE(sb.WriteFile("/etc/norvane-router/settings.json", "{}"));
    EXPECT_FALSE(HostPathExists("/etc/norvane-router/settings.json"));
    // Each of these folders must be private to the sandbox. The file name carries the sandbox's
    // name, so a host file found here cannot be mistaken for some unrelated one.
    for (const std::string dir : {"/var/lib", "/var/log", "/tmp", "/run", "/usr/local/bin"}) {
      const std::string file = dir + "/quenzo-lab-" + sb.Name();
      EXPECT_TRUE(sb.WriteFile(file, "x")) << file;
      EXPECT_FALSE(HostPathExists(file)) << file;
    }
    // A missing file is nullopt, which callers can tell from an empty file.
    EXPECT_EQ(sb.ReadFile("/nonexistent/file"), std::nullopt);
  }
  // The destructor tore everything down.
  EXPECT_FALSE(HostPathExists(netns));
  EXPECT_FALSE(HostPathExists(state));
  EXPECT_FALSE(MountedUnder(state));
  EXPECT_EQ(HostName(), host_name);
}

TEST_F(lab, HostnamectlAndTimedatectlStandIns) {
  const std::string host_name = HostName();
  // Read before anything changes, for the comparison near the end. On a host without this file
  // both readings are empty and still compare equal.
  const std::string host_timezone = HostRead("/etc/timezone");
  Sandbox sb;

  auto set = sb.Exec({"hostnamectl", "set-hostname", "edge-1"});
  ASSERT_TRUE(set.Ok()) << set.Describe();
  EXPECT_EQ(Trim(sb.Exec({"hostname"}).output), "edge-1");
  EXPECT_EQ(sb.ReadFile("/etc/hostname"), "edge-1\n");
  EXPECT_EQ(Trim(sb.Exec({"hostnamectl", "hostname"}).output), "edge-1");
  EXPECT_EQ(Trim(sb.Exec({"hostnamectl", "--static"}).output), "edge-1");
  EXPECT_THAT(sb.Exec({"hostnamectl"}).output, HasSubstr("Static hostname: edge-1"));
  EXPECT_EQ(sb.Exec({"hostnamectl", "set-hostname", "bad name!"}).exit, 1);
  EXPECT_EQ(HostName(), host_name);
  // A name set through the stand-in still counts as the sandbox's.
  EXPECT_TRUE(HostExec({SandboxScript(), "run-daemon", "--check-only", sb.Name()}).Ok());

  // The fault is keyed by command and verb, here with "hostnamectl" where other tests give a unit
  // name. While it is set the command must print this text, exit with 1 and leave the name at
  // edge-1.
  ASSERT_TRUE(sb.SetSystemctlFault("hostnamectl", "set-hostname", "Access denied by the lab"));
  auto denied = sb.Exec({"hostnamectl", "set-hostname", "edge-2"});
  EXPECT_EQ(denied.exit, 1);
  EXPECT_THAT(denied.output, HasSubstr("Access denied by the lab"));
  EXPECT_EQ(Trim(sb.Exec({"hostname"}).output), "edge-1");
  ASSERT_TRUE(sb.ClearSystemctlFault("hostnamectl", "set-hostname"));

  if (HostPathExists("/usr/share/zoneinfo/Europe/Berlin")) {
    auto tz = sb.Exec({"timedatectl", "set-timezone", "Europe/Berlin"});
    ASSERT_TRUE(tz.Ok()) << tz.Describe();
    // Plain readlink prints the link's own target without resolving it further, so the link must
    // hold exactly this absolute path.
    EXPECT_EQ(Trim(sb.Exec({"readlink", "/etc/localtime"}).output), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(sb.ReadFile("/etc/timezone"), "Europe/Berlin\n");
    EXPECT_EQ(Trim(sb.Exec({"timedatectl", "show", "-p", "Timezone", "--value"}).output), "Europe/Berlin");
    EXPECT_THAT(sb.Exec({"timedatectl", "list-timezones"}).output, HasSubstr("Europe/Berlin\n"));
  } else {
    // A missing zone file fails the test instead of skipping the block, so a machine without the
    // package cannot silently lose these checks. The rest of the test still runs.
    ADD_FAILURE() << "no /usr/share/zoneinfo/Europe/Berlin: install tzdata";
  }
  auto bad = sb.Exec({"timedatectl", "set-timezone", "Mars/Olympus"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_THAT(bad.output, HasSubstr("Invalid or not installed time zone"));
  EXPECT_EQ(HostRead("/etc/timezone"), host_timezone);

  // Refused calls are recorded too: Mars/Olympus exited with 1 and must still be in the list.
  auto calls = sb.SystemctlCalls();
  EXPECT_THAT(calls, Contains("hostnamectl set-hostname edge-1"));
  EXPECT_THAT(calls, Contains("timedatectl set-timezone Mars/Olympus"));
}

TEST_F(lab, SystemctlStandInRunsDnsmasq) {
  Sandbox sb;
  ASSERT_TRUE(sb.WriteFile("/etc/dnsmasq.d/lab.conf",
                           "listen-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
                           "host-record=router.lab,192.0.2.1\n"));
  auto start = sb.Exec({"systemctl", "start", "dnsmasq"});
  ASSERT_TRUE(start.Ok()) << start.Describe() << sb.ReadFile("/run/systemctl-shim/dnsmasq.log").value_or("");
  auto active = sb.Exec({"systemctl", "is-active", "dnsmasq.service"});
  EXPECT_EQ(active.exit, 0);
  EXPECT_EQ(Trim(active.output), "active");

  // The pid is kept now because stopping the unit must remove the file, and the number is needed
  // afterwards to see that the process ended. It is looked up in the host's /proc, so sandbox and
  // host have to share pid numbering.
  auto pid_file = sb.ReadFile("/run/dnsmasq/dnsmasq.pid");
  ASSERT_TRUE(pid_file);
  const std::string pid = Trim(*pid_file);
  EXPECT_TRUE(ProcessRuns(pid));
  EXPECT_EQ(Trim(HostRead("/proc/" + pid + "/comm")), "dnsmasq");
  EXPECT_EQ(Inode("/proc/" + pid + "/ns/net"), Inode(sb.NetnsPath()));
  EXPECT_THAT(sb.Exec({"ss", "-Hlun"}).output, HasSubstr("127.0.0.1:53"));

  auto stop = sb.Exec({"systemctl", "stop", "dnsmasq"});
  EXPECT_TRUE(stop.Ok()) << stop.Describe();
  auto inactive = sb.Exec({"systemctl", "is-active", "dnsmasq"});
  // As with the real systemctl, is-active exits with 3 for a unit that is not running.
  EXPECT_EQ(inactive.exit, 3);
  EXPECT_EQ(Trim(inactive.output), "inactive");
  EXPECT_FALSE(sb.FileExists("/run/dnsmasq/dnsmasq.pid"));
  EXPECT_FALSE(ProcessRuns(pid));

  // Set while the unit is stopped, so the failed restart must leave it stopped (exit 3). The same
  // command after clearing the fault must start it.
  ASSERT_TRUE(sb.SetSystemctlFault("dnsmasq", "restart"));
  auto failed = sb.Exec({"systemctl", "restart", "dnsmasq"});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_THAT(failed.output, HasSubstr("Job for dnsmasq.service failed"));
  EXPECT_EQ(sb.Exec({"systemctl", "is-active", "dnsmasq"}).exit, 3);
  ASSERT_TRUE(sb.ClearSystemctlFault("dnsmasq", "restart"));
  EXPECT_TRUE(sb.Exec({"systemctl", "restart", "dnsmasq"}).Ok());
  EXPECT_EQ(sb.Exec({"systemctl", "is-active", "dnsmasq"}).exit, 0);

  // An unknown unit exits with 5, apart from the 1 of a job that failed.
  auto unknown = sb.Exec({"systemctl", "start", "nosuch"});
  EXPECT_EQ(unknown.exit, 5);
  EXPECT_THAT(unknown.output, HasSubstr("Unit nosuch.service not found."));

  auto calls = sb.SystemctlCalls();
  EXPECT_THAT(calls, Contains("systemctl start dnsmasq"));
  // Contains compares whole entries. The calls that gave the plain name satisfy this one, whatever
  // the earlier call with "dnsmasq.service" is recorded as.
  EXPECT_THAT(calls, Contains("systemctl is-active dnsmasq"));
  EXPECT_THAT(calls, Contains("systemctl stop dnsmasq"));
  EXPECT_THAT(calls, Contains("systemctl restart dnsmasq"));
  EXPECT_THAT(calls, Contains("systemctl start nosuch"));
}

TEST_F(lab, VethJoinsTwoSandboxes) {
  Sandbox router("rtr");
  Sandbox peer("peer");
  // Both addresses lie in one /24, so each side reaches the other through its connected route and
  // the test needs to add none.
  auto link = router.Link("eth1", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24");
  ASSERT_TRUE(link.Ok()) << link.Describe();
  auto ping = router.Exec({"ping", "-c", "1", "-W", "2", "192.0.2.2"});
  EXPECT_TRUE(ping.Ok()) << ping.Describe();
  auto back = peer.Exec({"ping", "-c", "1", "-W", "2", "192.0.2.1"});
  EXPECT_TRUE(back.Ok()) << back.Describe();
  EXPECT_THAT(router.Exec({"ip", "-br", "addr", "show", "eth1"}).output, HasSubstr("192.0.2.1/24"));
}

TEST_F(lab, DestroyCleansUpAHalfMadeCreate) {
  for (const std::string step : {"dirs", "netns", "pins", "setup"}) {
    SCOPED_TRACE(step);
    // The step's first letter keeps the names apart: "dirs" with pid 4000 gives "hmd-334". A new
    // step must not share its initial with one already listed.
    const std::string name = "hm" + step.substr(0, 1) + "-" + Pid36();
    const std::string state = LabRoot() + "/" + name;
    Destroyer guard{name};
    ExecOptions options;
    options.env = {{"QUENZO_LAB_CREATE_ABORT_AFTER", step}};
    auto create = HostExec({SandboxScript(), "create", name}, options);
    // 99 is the exit status of the requested abort, so an ordinary failure of create does not pass
    // for one. The state folder must exist after even the earliest step, and exec must refuse the
    // unfinished sandbox.
    EXPECT_EQ(create.exit, 99) << create.Describe();
    EXPECT_TRUE(HostPathExists(state));
    EXPECT_FALSE(HostExec({SandboxScript(), "exec", name, "--", "true"}).Ok());

    auto destroy = HostExec({SandboxScript(), "destroy", name});
    EXPECT_TRUE(destroy.Ok()) << destroy.Describe();
    EXPECT_FALSE(HostPathExists(state));
    EXPECT_FALSE(HostPathExists("/run/netns/qlab-" + name));
    EXPECT_FALSE(MountedUnder(state));
    EXPECT_TRUE(HostExec({SandboxScript(), "destroy", name}).Ok()) << "destroy is idempotent";
  }
}

// A folder the caller shares (a benchmark run's) is one folder inside and out,
// also where the sandbox has its own /tmp, /run or /var; a name that is no
// folder is refused rather than left unshared.
TEST_F(lab, SharedFolderIsTheHostsWhereverItLies) {
  for (const std::string base : {"/tmp", "/run", "/var/tmp"}) {
    SCOPED_TRACE(base);
    // mkdtemp overwrites the six X's in place, so this has to be a writable string.
    std::string dir = base + "/quenzo-lab-shared-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    { std::ofstream(dir + "/from-host") << "host\n"; }
    // The second character of the base tells the names apart: t, r and v give "sht-", "shr-" and
    // "shv-".
    const std::string name = "sh" + base.substr(1, 1) + "-" + Pid36();
    {
      // Lives in an inner scope so that the sandbox is destroyed before the folder it shares is
      // deleted below.
      Destroyer guard{name};
      ExecOptions options;
      options.env = {{"QUENZO_LAB_SHARED_DIR", dir}};
      auto create = HostExec({SandboxScript(), "create", name}, options);
      ASSERT_TRUE(create.Ok()) << create.Describe();
      auto read = HostExec({SandboxScript(), "exec", name, "--", "cat", dir + "/from-host"});
      EXPECT_EQ(read.output, "host\n") << read.Describe();
      // The redirection needs a shell, and it must happen inside the sandbox. The path is
      // unquoted, which works because it holds no spaces or shell characters.
      auto write = HostExec({SandboxScript(), "exec", name, "--", "sh", "-c", "echo inside >" + dir + "/from-inside"});
      EXPECT_TRUE(write.Ok()) << write.Describe();
      EXPECT_EQ(HostRead(dir + "/from-inside"), "inside\n");
    }
    HostExec({"rm", "-rf", dir});
  }
  // One absolute path that does not exist and one relative path; create must turn down both.
  for (const std::string shared : {"/run/quenzo-lab-no-such-folder", "relative/folder"}) {
    SCOPED_TRACE(shared);
    const std::string name = "shx-" + Pid36();
    Destroyer guard{name};
    ExecOptions options;
    options.env = {{"QUENZO_LAB_SHARED_DIR", shared}};
    auto create = HostExec({SandboxScript(), "create", name}, options);
    EXPECT_NE(create.exit, 0) << create.Describe();
    // The message has to name the variable, which shows that create failed over the folder and not
    // for some other reason.
    EXPECT_THAT(create.output, HasSubstr("QUENZO_LAB_SHARED_DIR"));
  }
}

TEST_F(lab, GcRemovesLeftoversAndSparesLiveOwners) {
  // The pid in the prefix limits the gc below to this test's own sandboxes, leaving those of
  // parallel runs alone.
  const std::string prefix = "gc" + Pid36() + "-";
  Destroyer a{prefix + "a"}, b{prefix + "b"}, c{prefix + "c"};

  // a: a create that died half-way.
  ExecOptions half;
  half.env = {{"QUENZO_LAB_CREATE_ABORT_AFTER", "pins"}};
  EXPECT_EQ(HostExec({SandboxScript(), "create", a.name}, half).exit, 99);

  // b: a whole sandbox with a process inside, whose owner (a test run) is gone.
  std::string sleeper;
  {
    // The test relies on this object's destructor ending the sleep at the close of the block, so
    // that the pid recorded as b's owner is dead when gc runs.
    Process owner({.argv = {"sleep", "60"}, .env = {}, .stdout_path = {}, .stderr_path = {}});
    ExecOptions owned;
    owned.env = {{"QUENZO_LAB_OWNER_PID", std::to_string(owner.Pid())}};
    auto create = HostExec({SandboxScript(), "create", b.name}, owned);
    ASSERT_TRUE(create.Ok()) << create.Describe();
    // setsid -f forks into a new session, so exec returns at once while the sleep stays behind in
    // the sandbox.
    ASSERT_TRUE(HostExec({SandboxScript(), "exec", b.name, "--", "setsid", "-f", "sleep", "300"}).Ok());
    auto pids = HostExec({"ip", "netns", "pids", "qlab-" + b.name});
    // ProcessRuns takes a single pid and Trim cuts only the end, so the sleep must be the one
    // process in this namespace.
    sleeper = Trim(pids.output);
    ASSERT_FALSE(sleeper.empty()) << pids.Describe();
  }

  // c: its owner (this process) still runs.
  ExecOptions live;
  live.env = {{"QUENZO_LAB_OWNER_PID", std::to_string(getpid())}};
  ASSERT_TRUE(HostExec({SandboxScript(), "create", c.name}, live).Ok());

  auto gc = HostExec({SandboxScript(), "gc", "--prefix", prefix});
  EXPECT_TRUE(gc.Ok()) << gc.Describe();
  // (b may go first to a `sandbox gc` running in parallel.)
  EXPECT_THAT(gc.output, HasSubstr("destroying " + a.name));
  for (const auto* gone : {&a.name, &b.name}) {
    EXPECT_FALSE(HostPathExists(LabRoot() + "/" + *gone)) << *gone;
    EXPECT_FALSE(HostPathExists("/run/netns/qlab-" + *gone)) << *gone;
  }
  // Removing b's files is not enough: gc must also have ended the process left inside.
  EXPECT_FALSE(ProcessRuns(sleeper));
  EXPECT_TRUE(HostPathExists("/run/netns/qlab-" + c.name));
  // The survivor must still be usable, not merely present.
  EXPECT_TRUE(HostExec({SandboxScript(), "exec", c.name, "--", "true"}).Ok());
}

TEST_F(lab, RunDaemonRefusesOutsideASandbox) {
  Sandbox sb;
  // The accepted case comes first; without it, a guard that refused everything would pass all the
  // checks below.
  auto inside = HostExec({SandboxScript(), "run-daemon", "--check-only", sb.Name()});
  EXPECT_TRUE(inside.Ok()) << inside.Describe();
  EXPECT_THAT(inside.output, HasSubstr("ok: inside sandbox " + sb.Name()));

  const std::string guard = LabDir() + "/quenzo-lab-inside";
  // On the host.
  auto host = HostExec({guard, sb.Name(), "--", "/bin/true"});
  // 97 is the guard's refusal. /bin/true exits with 0, so a guard that let it run would show at
  // once.
  EXPECT_EQ(host.exit, 97) << host.Describe();
  EXPECT_THAT(host.output, HasSubstr("refusing"));
  // In the sandbox's network namespace but with the host's mounts and host name.
  auto net_only = HostExec({"nsenter", "--net=" + sb.NetnsPath(), "--", guard, sb.Name(), "--", "/bin/true"});
  EXPECT_EQ(net_only.exit, 97) << net_only.Describe();
  // Inside, but claiming to be another sandbox.
  EXPECT_EQ(sb.Exec({"/usr/bin/quenzo-lab-inside", "other", "--", "/bin/true"}).exit, 97);
  // A sandbox that does not exist.
  auto missing = HostExec({SandboxScript(), "run-daemon", "nosuchsbx", "--", "/bin/true"});
  EXPECT_EQ(missing.exit, 97) << missing.Describe();
  // A host name changed behind the stand-in's back.
  ASSERT_TRUE(sb.Exec({"hostname", "rogue"}).Ok());
  // Unlike a name set through hostnamectl, which the check accepts, this one makes it refuse. It
  // comes last because the sandbox no longer passes as itself afterwards.
  EXPECT_EQ(HostExec({SandboxScript(), "run-daemon", "--check-only", sb.Name()}).exit, 97);
}

TEST_F(lab, DaemonRunsInsideWithOutputSignalsAndStatus) {
  Sandbox sb;
  // The trap is set before the first line of output: the test signals as
  // soon as it has seen the last line, and a shell that had not yet reached
  // its trap would die of the signal instead of exiting with 7.
  Daemon daemon(sb, {.args = {"-c",
                              "trap 'exit 7' TERM; echo ready; hostname; echo \"x=$QUENZO_X\"; echo oops >&2;"
                              "while :; do sleep 0.05; done"},
                     .env = {{"QUENZO_X", "42"}},
                     .binary = "/bin/sh"});
  ASSERT_TRUE(daemon.WaitForOutput("ready")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput(sb.HostName())) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("x=42")) << daemon.Output();
  EXPECT_TRUE(daemon.WaitForOutput("oops")) << daemon.Output();
  // WaitForOutput found the line without saying which stream it came from; this shows that it
  // arrived on standard error.
  EXPECT_THAT(daemon.Stderr(), HasSubstr("oops"));
  EXPECT_TRUE(daemon.Running());
  // The pid is the daemon's own, in the sandbox's network namespace.
  EXPECT_EQ(Inode("/proc/" + std::to_string(daemon.Pid()) + "/ns/net"), Inode(sb.NetnsPath()));
  // A shell runs its trap once the current foreground command ends, here a sleep of 0.05 s, so the
  // exit with 7 comes well within the 5 s allowed.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(5s), 7);
  // Waiting for text that cannot come must end with false, also when the daemon has already
  // exited.
  EXPECT_FALSE(daemon.WaitForOutput("never printed", 100ms));
}

// A lab kept elsewhere (QUENZO_LAB_ROOT) is the one that daemons and helper
// processes find too, whatever environment the test gives them.
TEST_F(lab, AnotherLabRootReachesDaemonsAndHelpers) {
  char root[] = "/run/quenzo-lab-alt-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const char* before = std::getenv("QUENZO_LAB_ROOT");
  // Copied before the setenv below, which may invalidate the pointer that getenv returned.
  const std::string saved = before != nullptr ? before : "";
  // Changes the environment of the whole test process, and must come before the Sandbox is made so
  // that its state goes under the new root.
  setenv("QUENZO_LAB_ROOT", root, 1);
  {
    Sandbox sb;
    EXPECT_EQ(sb.StateDir(), std::string(root) + "/" + sb.Name());
    EXPECT_TRUE(HostPathExists(sb.StateDir()));
    Daemon daemon(sb, {.args = {"-c", "echo in $(hostname); sleep 30"}, .env = {}, .binary = "/bin/sh"});
    EXPECT_TRUE(daemon.WaitForOutput("in " + sb.HostName())) << daemon.Output();
    // A helper started with an environment of its own, as the ACME tests
    // start their CA inside a sandbox.
    Process helper({.argv = {SandboxScript(), "exec", sb.Name(), "--", "hostname"},
                    .env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                    .stdout_path = {},
                    .stderr_path = {}});
    // The helper's own environment lists only PATH, so success means that the lab's root was
    // handed on in addition to it.
    EXPECT_EQ(helper.Wait(20s), 0) << helper.Output();
    EXPECT_EQ(Trim(helper.Stdout()), sb.HostName());
  }
  // The sandbox has been destroyed by now, while the variable still named its root. An empty saved
  // value stands for both unset and empty, which LabRoot treats alike.
  if (saved.empty()) {
    unsetenv("QUENZO_LAB_ROOT");
  } else {
    setenv("QUENZO_LAB_ROOT", saved.c_str(), 1);
  }
  // Only the lab's lock file stays: the sandbox's state is gone.
  unlink((std::string(root) + "/.lock").c_str());
  // rmdir removes only an empty folder, so its success is itself the check.
  EXPECT_EQ(rmdir(root), 0) << "the sandbox left its state behind";
}

// Connects to 127.0.0.1:port on the host and returns all it answers to `request`.
std::string HostTcpExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each read to 5 s. A time-out ends the loop below like a closed connection does, and
  // what has arrived so far is returned.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  // A failed connect or a short write skips the reading and gives an empty reply, which the
  // caller's checks then report.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

TEST_F(lab, HttpHelperAndForwarderReachAServerInside) {
  Sandbox sb;
  Daemon server(sb, {.args = {"--echo-server", "8080"}, .env = {}, .binary = HttpTool()});
  ASSERT_TRUE(server.WaitForPort(8080)) << server.Output();

  auto res = sb.Http("POST", 8080, "/api/x?y=1", R"({"a":1})", {{"X-Lab", "yes"}});
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.Header("x-lab-echo"), "1");
  // The echo server returns the request as text: request line, headers, a blank line and the body.
  // The "\n\n" below pins the JSON to the place right after that blank line.
  EXPECT_THAT(res.body, HasSubstr("POST /api/x?y=1\n"));
  EXPECT_THAT(res.body, HasSubstr("X-Lab: yes\n"));
  EXPECT_THAT(res.body, HasSubstr("\n\n{\"a\":1}"));
  EXPECT_EQ(sb.Http("GET", 8080, "/status/418").status, 418);

  auto none = sb.Http("GET", 8081, "/", {}, {}, 2s);
  // Status 0 means that no HTTP answer came at all; the error text must then name the port that
  // was tried.
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.error, HasSubstr("8081"));
  EXPECT_FALSE(sb.PortListening(8081));
  EXPECT_TRUE(sb.Exec({HttpTool(), "--connect", "127.0.0.1:8080"}).Ok());

  // Port 0 lets the system choose a free port on the host, so parallel tests do not collide. The
  // real number is read from the tool's first line.
  Process forward(
      {.argv = {ForwardTool(), "0", sb.NetnsPath(), "8080"}, .env = {}, .stdout_path = {}, .stderr_path = {}});
  ASSERT_TRUE(forward.WaitForOutput("forwarding 127.0.0.1:")) << forward.Output();
  const std::string line = forward.Stdout();
  const int port = std::atoi(line.c_str() + line.find(':') + 1);
  ASSERT_GT(port, 0) << line;
  // Sent to the host's loopback although the server listens only inside the sandbox. HTTP/1.0
  // without keep-alive asks the server to close after answering, which ends the read loop before
  // its time-out.
  auto reply = HostTcpExchange(port, "GET /via-forward HTTP/1.0\r\nHost: lab\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("GET /via-forward"));
}

}  // namespace
