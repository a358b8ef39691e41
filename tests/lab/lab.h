// The host lab for integration tests: sandboxes (network + mount + UTS
// namespaces, see tests/lab/sandbox) in which the real daemon binary and the
// real host programs run without touching this machine's network, /etc or host
// name.
//
//   class MyTest : public quenzo::lab::LabTest {};   // skips unless root + namespaces
//   TEST_F(MyTest, Works) {
//     quenzo::lab::Sandbox router;                    // destroyed at scope end
//     quenzo::lab::Daemon daemon(router, {.args = {"-addr", "127.0.0.1:8080"}});
//     ASSERT_TRUE(daemon.WaitForPort(8080)) << daemon.Output();
//     auto res = router.Http("GET", 8080, "/api/status");
//     EXPECT_EQ(res.status, 200) << res.error;
//   }
//
// Declare a Daemon after the Sandbox it runs in: it must be destroyed first.
// Every sandbox is torn down by its destructor, also when the test failed; one
// left over by a crash is removed by `tests/lab/sandbox gc` (and automatically
// by the next test process once its owner is gone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::lab {

// Why the lab cannot run here (not root, no namespaces, a tool missing), or
// nullopt when it can.
std::optional<std::string> Unavailable();
// True when an unavailable lab must fail the test instead of skipping it:
// under CI (CI=true) or with QUENZO_LAB_REQUIRED=1.
bool Required();

// Skips the test (fails it under CI) when the lab is unavailable.
#define QUENZO_LAB_REQUIRE()                                          \
  do {                                                                \
    if (auto quenzo_lab_why = ::quenzo::lab::Unavailable()) {         \
      if (::quenzo::lab::Required()) GTEST_FAIL() << *quenzo_lab_why; \
      GTEST_SKIP() << *quenzo_lab_why;                                \
    }                                                                 \
  } while (0)

// A fixture whose SetUp applies QUENZO_LAB_REQUIRE().
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override { QUENZO_LAB_REQUIRE(); }
};

// Paths of the lab's own files.
std::string LabDir();         // tests/lab in the source tree
std::string SandboxScript();  // tests/lab/sandbox
std::string HttpTool();       // the quenzo-lab-http program
std::string ForwardTool();    // the quenzo-lab-forward program
std::string DaemonBinary();   // $QUENZO_DAEMON_BINARY, else the built norvane-router

using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ExecOptions {
  std::chrono::milliseconds timeout{60'000};
  std::string input;         // fed to standard input (else /dev/null)
  bool merge_stderr = true;  // false: standard error goes to ExecResult::error
  Env env;                   // added to (or replacing in) the environment
};

struct ExecResult {
  // Exit code; 128+N when killed by signal N; -1 when it could not run or
  // timed out (and was killed).
  int exit = -1;
  bool timed_out = false;
  std::string output;  // standard output, and standard error when merged
  std::string error;   // standard error when not merged
  bool Ok() const { return exit == 0; }
  // "exit 1: <output>" for failure messages.
  std::string Describe() const;
};

// Runs argv on the host (argv[0] searched in PATH), without a shell. (Not "Run":
// inside a test body that name is testing::Test::Run.)
ExecResult HostExec(const std::vector<std::string>& argv, const ExecOptions& options = {});

struct HttpResponse {
  int status = 0;  // 0: no response, see error
  Headers headers;
  std::string body;
  std::string error;  // what went wrong when status is 0
  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

class Sandbox {
 public:
  // Creates a sandbox named after the running test (or `hint`), this process
  // and a counter. Throws std::runtime_error when creation fails (the test then
  // fails with the message); call QUENZO_LAB_REQUIRE() (or use LabTest) first.
  explicit Sandbox(std::string_view hint = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Name() const { return name_; }
  std::string HostName() const { return "sbx-" + name_; }
  std::string StateDir() const;   // on the host (not visible inside)
  std::string NetnsPath() const;  // /run/netns/qlab-NAME

  // Runs argv inside (nsenter into the three namespaces), without a shell.
  ExecResult Exec(const std::vector<std::string>& argv, const ExecOptions& options = {}) const;

  // Files inside the sandbox (through cat, mkdir, tee, chmod run inside).
  // WriteFile creates missing parent folders.
  bool WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) const;
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool FileExists(const std::string& path) const;
  bool RemoveFile(const std::string& path) const;

  // A veth pair: `ifname` here, `peer_ifname` in `peer`, both up, with the
  // addresses (CIDR) when given.
  ExecResult Link(const std::string& ifname, Sandbox& peer, const std::string& peer_ifname,
                  const std::string& cidr = {}, const std::string& peer_cidr = {}) const;

  // The calls made to the systemctl, hostnamectl and timedatectl stand-ins,
  // one per line: "systemctl restart dnsmasq", "hostnamectl set-hostname r1".
  std::vector<std::string> SystemctlCalls() const;
  void ClearSystemctlCalls() const;
  // Makes `systemctl VERB UNIT` fail (exit 1, `message` on stderr) until cleared.
  // For the other stand-ins UNIT is "hostnamectl" or "timedatectl".
  bool SetSystemctlFault(const std::string& unit, const std::string& verb, std::string_view message = {}) const;
  bool ClearSystemctlFault(const std::string& unit, const std::string& verb) const;

  // An HTTP request made from inside (by quenzo-lab-http) to 127.0.0.1:port.
  HttpResponse Http(std::string_view method, int port, std::string_view path, std::string_view body = {},
                    const Headers& headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same to any URL (http:// or https://, certificates not verified).
  HttpResponse HttpUrl(std::string_view method, std::string_view url, std::string_view body = {},
                       const Headers& headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Whether a TCP socket listens on `port` inside (any address).
  bool PortListening(int port) const;
  // The limit only ends a hang: a daemon starting on a busy machine can take
  // many seconds before it listens.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::string name_;
  bool created_ = false;
};

// A program running on the host in the background, output captured to files.
// Killed (TERM, then KILL, with its process group) on destruction.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    Env env;                  // the whole environment (empty: a minimal one), plus the
                              // lab's QUENZO_LAB_* settings of this process where not set
    std::string stdout_path;  // where output goes (empty: a temporary file)
    std::string stderr_path;
  };
  explicit Process(Options options);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  std::string Output() const;  // both, labelled
  const std::string& StdoutPath() const { return stdout_path_; }
  const std::string& StderrPath() const { return stderr_path_; }

  // Waits until stdout or stderr contains `needle`; false on timeout or exit.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int signal);
  // The exit code (128+N when killed by signal N), or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // TERM, up to `grace`, then KILL of the process group; returns the status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
  bool temp_files_ = false;
};

struct DaemonOptions {
  std::vector<std::string> args;
  Env env;             // added to a minimal environment (PATH, HOME, LANG, sanitizer options)
  std::string binary;  // empty: DaemonBinary()
};

// A daemon started inside a sandbox through `sandbox run-daemon` (which refuses
// outside a sandbox); stdout and stderr go to files in the sandbox's state
// folder, or with QUENZO_LAB_LOG_DIR set to "<dir>/<sandbox>-daemon-N.stdout"
// and ".stderr", which outlive the sandbox (the benchmark drivers keep them in
// their run's folder). The pid is the daemon's own: signals and the exit
// status are its.
class Daemon : public Process {
 public:
  Daemon(Sandbox& sandbox, DaemonOptions options);
  explicit Daemon(Sandbox& sandbox, std::vector<std::string> args = {});
  ~Daemon() override;

  Sandbox& sandbox() const { return sandbox_; }
  // Waits until the port listens inside; false on timeout or when the daemon
  // exits. The limit only ends a hang (a start on a busy machine is slow).
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Sandbox& sandbox_;
};

// The SHA-256 of every settings file of a daemon in the sandbox, one line a
// file in path order: what a refused request must leave as it was. It waits
// first for the GeoIP start-up's one write of its own settings, after which
// the settings change only by a request.
std::string SettingsDigest(const Sandbox& box);

}  // namespace quenzo::lab
