/*
 * Runs host programs, sandboxes and daemons for the lab tests and collects their output. Two
 * launchers share ExecArgs and ExecChild: HostExec runs a command to its end through pipes and
 * under a deadline, while Process leaves a child running with its output in files and stops it on
 * destruction. Sandbox works by calling the sandbox script through HostExec, so each look at a
 * file or port starts new processes. Daemon is a Process started by the same script, so its
 * sandbox must be created first and outlive it.
 */
#include "lab/lab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/wait.h"

extern char** environ;

namespace quenzo::lab {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef QUENZO_LAB_DIR
// Build-time defaults, empty where the build defines none; the path functions further down let
// environment variables override them.
constexpr const char* kLabDir = QUENZO_LAB_DIR;
#else
constexpr const char* kLabDir = "";
#endif
#ifdef QUENZO_LAB_HTTP_BINARY
constexpr const char* kHttpTool = QUENZO_LAB_HTTP_BINARY;
#else
constexpr const char* kHttpTool = "";
#endif
#ifdef QUENZO_LAB_FORWARD_BINARY
constexpr const char* kForwardTool = QUENZO_LAB_FORWARD_BINARY;
#else
constexpr const char* kForwardTool = "";
#endif
#ifdef QUENZO_LAB_DAEMON_BINARY
constexpr const char* kDaemonBinary = QUENZO_LAB_DAEMON_BINARY;
#else
constexpr const char* kDaemonBinary = "";
#endif

// A variable that is set but empty counts as unset, so it can't blank out a default.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A name with a slash is returned unchecked, so a wrong path shows only when execve fails and the
// child exits with 127. A bare name that isn't found gives an empty string, which the callers test
// for.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = EnvOr("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory, as in a shell.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The environment of the daemons: small and predictable.
Env MinimalEnv() {
  Env env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/root"},
      {"LANG", "C.UTF-8"},
  };
  // Sanitizer options are passed on so that an instrumented daemon runs under the same settings as
  // the tests.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(pass)) env[pass] = value;
  }
  return env;
}

// The lab's own settings (QUENZO_LAB_ROOT, where the sandboxes' state lives,
// above all) reach every process the lab starts, whatever environment a
// test gives it: a daemon or helper that runs the sandbox script must find
// the same sandboxes as the test.
void AddLabSettings(Env& env) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !entry.starts_with("QUENZO_LAB_")) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));  // set ones stay
  }
}

Env CurrentEnv() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// argv and envp as execve wants them; built before fork (the child may only
// make async-signal-safe calls).
struct ExecArgs {
  std::string path;
  // Owns the bytes that argv and envp point into. A copied ExecArgs would still point into the
  // original's strings, so it is passed by reference.
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // An empty `args` throws from at(0); HostExec and Process both check for that first.
  ExecArgs(const std::vector<std::string>& args, const Env& env) : path(FindInPath(args.at(0))) {
    storage.reserve(args.size() + env.size());
    for (const auto& a : args) storage.push_back(a);
    for (const auto& [k, v] : env) storage.push_back(k + "=" + v);
    // Pointers are taken only once `storage` is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (size_t i = 0; i < args.size(); ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (size_t i = args.size(); i < storage.size(); ++i) envp.push_back(storage[i].data());
    envp.push_back(nullptr);
  }
};

// Writing to a child that has closed its stdin must fail with EPIPE instead of killing the test
// program. The setting covers the whole process, and ExecChild undoes it for the child.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// In the child after fork: own process group, default signals, the given
// standard streams, no other descriptors, then exec.
[[noreturn]] void ExecChild(const ExecArgs& args, int in_fd, int out_fd, int err_fd) {
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so without this the child would inherit the
  // ignored SIGPIPE. The calls for SIGKILL and SIGSTOP fail, which doesn't matter.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  // Closes everything from 3 up, including descriptors that other code opened without
  // close-on-exec.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  execve(args.path.c_str(), args.argv.data(), args.envp.data());
  // Unlike exit, _exit runs no atexit handlers and flushes no stdio buffers copied from the
  // parent. 127 is the shell's code for a command it couldn't find.
  _exit(127);
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Puts each digit in front of the earlier ones: 12345 gives x, then i, then 9, so "9ix". The
// do-while makes zero come out as "0" instead of an empty string.
std::string Base36(unsigned long value) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The caller's prefix (QUENZO_LAB_PREFIX, 1-4 of [a-z0-9]), or empty.
std::string RunPrefix() {
  const char* prefix = std::getenv("QUENZO_LAB_PREFIX");
  if (prefix == nullptr) return {};
  std::string p(prefix);
  // A prefix outside these limits is dropped whole, not trimmed, and names fall back to the slug.
  const bool ok = !p.empty() && p.size() <= 4 && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  return ok ? p : std::string();
}

// NAME: 1-12 of [a-z0-9-], "<slug>-<pid>-<n>" with pid and n in base 36.
std::string MakeName(std::string_view hint) {
  // Shared by all threads, so two sandboxes of one process get different numbers; the pid keeps
  // processes apart.
  static std::atomic<unsigned long> counter{0};
  std::string source(hint);
  if (source.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    source = info != nullptr ? info->name() : "t";
  }
  // With pid 12345 the first tail is "-9ix-0", which leaves room for 6 characters. The hint "Wire
  // Test" then gives "wir-9ix-0", and the prefix "ab12" gives "ab12-9ix-0".
  std::string tail = "-" + Base36(static_cast<unsigned long>(getpid())) + "-" + Base36(counter++);
  size_t room = tail.size() < 12 ? 12 - tail.size() : 0;
  std::string slug;
  for (char c : source) {
    if (slug.size() >= std::min<size_t>(room, 3)) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (slug.empty()) slug = "t";
  // A prefix of the caller's (QUENZO_LAB_PREFIX, 1-4 of [a-z0-9]) in place
  // of the slug: a benchmark's sandboxes are then told apart by name, and
  // `sandbox gc --prefix` reaches its own alone.
  if (const std::string p = RunPrefix(); !p.empty() && room > 0) {
    slug = p.substr(0, room);
  }
  return (slug + tail).substr(0, 12);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dots come on top of `max`: a text cut to 400 bytes is 403 long.
std::string Tail(const std::string& text, size_t max) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// A final newline adds no empty line at the end, while empty lines in between are kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// Removes the leftovers of a killed earlier run with this run's prefix, once
// per process. Without a prefix nothing is collected here: a sandbox whose
// owner has exited may still be another run's (a driver whose creating step
// was its own process), and scripts/test sweeps before the suite.
void CollectDeadOwners() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string prefix = RunPrefix();
    if (prefix.empty()) return;
    // The added dash keeps the prefix "ab" from matching a name such as "abc-9ix-0". A failed
    // sweep is only printed, so it doesn't stop the sandbox being created.
    auto r = HostExec({SandboxScript(), "gc", "--dead-owners", "--prefix", prefix + "-"});
    if (!r.Ok()) std::cerr << "[lab] sandbox gc --dead-owners: " << r.Describe() << "\n";
  });
}

bool TestFailed() { return ::testing::Test::HasFailure(); }

}  // namespace

// --- paths and availability ---------------------------------------------------

std::string LabDir() { return EnvOr("QUENZO_LAB_DIR", kLabDir); }
std::string SandboxScript() { return LabDir() + "/sandbox"; }
std::string HttpTool() { return EnvOr("QUENZO_LAB_HTTP", kHttpTool); }
std::string ForwardTool() { return EnvOr("QUENZO_LAB_FORWARD", kForwardTool); }
// This variable lacks the QUENZO_LAB_ prefix, so AddLabSettings doesn't pass it on to a Process.
std::string DaemonBinary() { return EnvOr("QUENZO_DAEMON_BINARY", kDaemonBinary); }

// Runs its checks once, stops at the first that fails and keeps the answer for the rest of the
// process; nullopt means the lab can be used.
std::optional<std::string> Unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "the host lab needs root (run the integration tests as root)";
      return;
    }
    for (const char* tool : {"nsenter", "unshare", "ip", "mount", "flock", "ss"}) {
      if (FindInPath(tool).empty()) {
        reason = std::string("the host lab needs '") + tool + "' (scripts/deps.sh lab)";
        return;
      }
    }
    if (access(SandboxScript().c_str(), X_OK) != 0) {
      reason = "no sandbox script at " + SandboxScript();
      return;
    }
    // Root and the tools aren't enough, since a container may still deny namespaces. Only a real
    // attempt shows it.
    auto probe = HostExec({"unshare", "--net", "--mount", "--uts", "true"});
    if (!probe.Ok()) reason = "namespaces are unavailable: " + probe.Describe();
  });
  return reason;
}

// CI counts only with the value "true" or "1"; otherwise QUENZO_LAB_REQUIRED decides.
bool Required() {
  std::string ci = EnvOr("CI", "");
  return ci == "true" || ci == "1" || EnvOr("QUENZO_LAB_REQUIRED", "") == "1";
}

// --- Run ------------------------------------------------------------------------

std::string ExecResult::Describe() const {
  std::string what = timed_out ? "timed out" : "exit " + std::to_string(exit);
  // Stderr goes last, so it is the part that survives when the text is cut to its final 4000
  // bytes.
  std::string text = output + (error.empty() ? "" : "\n[stderr] " + error);
  return what + ": " + Tail(text, 4000);
}

// A failing, missing or timed-out command is reported in the result; exceptions are kept for a
// pipe or fork that fails.
ExecResult HostExec(const std::vector<std::string>& argv, const ExecOptions& options) {
  ExecResult result;
  if (argv.empty()) {
    result.output = "empty command";
    return result;
  }
  IgnoreSigpipe();
  Env env = CurrentEnv();
  // Laid over the test's whole environment, unlike Process, which starts from MinimalEnv.
  for (const auto& [k, v] : options.env) env[k] = v;
  ExecArgs args(argv, env);
  if (args.path.empty()) {
    result.output = "command not found: " + argv[0];
    return result;
  }

  // -1 marks a pipe end that was never opened, and the code below skips those.
  int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
  // Close-on-exec matters when another thread starts a program meanwhile: an inherited write end
  // would hold back the end of file.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (!options.merge_stderr && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (!options.input.empty() && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ExecChild(args, in[0] >= 0 ? in[0] : devnull, out[1], options.merge_stderr ? out[1] : err[1]);
  }
  // ExecChild makes the same call. Either side may run first, and the group must exist before
  // kill(-pid) needs it.
  setpgid(pid, pid);
  close(devnull);
  // While the parent holds a write end, reading that pipe can't reach end of file.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (in[0] >= 0) close(in[0]);
  for (int fd : {out[0], err[0], in[1]}) {
    // A blocking write of input larger than the pipe's buffer could stall the loop beyond its
    // deadline.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  int out_fd = out[0], err_fd = err[0], in_fd = in[1];
  size_t written = 0;
  int status = 0;
  bool exited = false;
  auto deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> drain_until;
  char buf[65536];
  // Feeding stdin, draining both outputs and watching for the exit share one loop. Done in turn, a
  // child blocked on a full pipe would never get to its end.
  while (true) {
    // `exited` stops a second wait: once reaped, the pid may belong to another process.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // Output still in flight; a daemonised grandchild holding the pipe must
      // not keep us waiting.
      drain_until = Clock::now() + milliseconds(200);
    }
    // Leaves at once when both outputs are closed, otherwise 200 ms after the exit. `drain_until`
    // is set together with `exited`, so it holds a value here.
    if (exited && ((out_fd < 0 && err_fd < 0) || Clock::now() > *drain_until)) break;
    if (!exited && Clock::now() > deadline) {
      // Kills the group to reach the child's own children, then the pid itself in case the group
      // was never set up. Output read so far stays in the result.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // The 20 ms limit brings the loop back to waitpid and the deadline when no pipe is ready. With
    // no descriptors left it is a plain sleep.
    poll(fds.data(), fds.size(), 20);
    for (const auto& p : fds) {
      // Hang-ups and errors show up here too, and the read or write below then finds the end.
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Closing the pipe tells the child that its input is complete. If the child stopped
        // reading, the write fails with EPIPE and the rest of the input is dropped without an
        // error.
        if ((n < 0 && errno != EAGAIN) || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_fd ? result.output : result.error).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // A grandchild may still hold an output open, and a child may exit without reading all its
  // input.
  for (int fd : {out_fd, err_fd, in_fd}) {
    if (fd >= 0) close(fd);
  }
  // A timeout reports -1 instead of the 137 that the kill would decode to.
  result.exit = result.timed_out ? -1 : DecodeStatus(status);
  return result;
}

// Ignores letter case and returns the first match when a header is repeated.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// --- Sandbox --------------------------------------------------------------------

Sandbox::Sandbox(std::string_view hint) : name_(MakeName(hint)) {
  CollectDeadOwners();
  ExecOptions options;
  options.env = {{"QUENZO_LAB_OWNER_PID", std::to_string(getpid())}, {"QUENZO_LAB_TAG", CurrentTestName()}};
  auto r = HostExec({SandboxScript(), "create", name_}, options);
  // Recognises a name clash by the word "exists" in the script's output, so that wording must
  // stay. The create is retried once.
  if (!r.Ok() && r.output.find("exists") != std::string::npos) {
    // Left by an earlier process that had our pid: it is gone.
    HostExec({SandboxScript(), "destroy", name_});
    r = HostExec({SandboxScript(), "create", name_}, options);
  }
  if (!r.Ok()) throw std::runtime_error("sandbox create " + name_ + " failed: " + r.Describe());
  created_ = true;
}

Sandbox::~Sandbox() {
  if (!created_) return;
  // The systemctl calls are read from a file inside the sandbox, so they must be printed before
  // the destroy. QUENZO_LAB_KEEP only keeps the sandbox of a failed test.
  if (TestFailed()) {
    std::cerr << "[lab] sandbox " << name_ << " stand-in calls:\n";
    for (const auto& call : SystemctlCalls()) std::cerr << "[lab]   " << call << "\n";
    if (!EnvOr("QUENZO_LAB_KEEP", "").empty()) {
      std::cerr << "[lab] kept sandbox " << name_ << " (QUENZO_LAB_KEEP); remove it with: " << SandboxScript()
                << " destroy " << name_ << "\n";
      return;
    }
  }
  auto r = HostExec({SandboxScript(), "destroy", name_});
  // An exception leaving a destructor would end the program, so a failed destroy becomes a test
  // failure.
  if (!r.Ok()) ADD_FAILURE() << "sandbox destroy " << name_ << ": " << r.Describe();
}

std::string Sandbox::StateDir() const { return EnvOr("QUENZO_LAB_ROOT", "/run/quenzo-lab") + "/" + name_; }

std::string Sandbox::NetnsPath() const { return "/run/netns/qlab-" + name_; }

ExecResult Sandbox::Exec(const std::vector<std::string>& argv, const ExecOptions& options) const {
  // The "--" keeps the command's own options from being taken as the script's.
  std::vector<std::string> full = {SandboxScript(), "exec", name_, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return HostExec(full, options);
}

// Creates the folder, pipes the content through tee and sets the mode last. It returns false at
// the first step that fails and leaves earlier steps in place. Empty content gives tee /dev/null
// as stdin, which still creates or empties the file.
bool Sandbox::WriteFile(const std::string& path, std::string_view content, mode_t mode) const {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !Exec({"mkdir", "-p", "--", path.substr(0, slash)}).Ok()) {
    return false;
  }
  ExecOptions options;
  options.input = std::string(content);
  options.merge_stderr = false;
  if (!Exec({"tee", "--", path}, options).Ok()) return false;
  char octal[8];
  // Masked to four octal digits, so it fits the buffer; 0644 becomes "644".
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 07777));
  return Exec({"chmod", octal, "--", path}).Ok();
}

std::optional<std::string> Sandbox::ReadFile(const std::string& path) const {
  ExecOptions options;
  // Keeps cat's messages out of the content. An empty file gives an empty string, an unreadable
  // one nullopt.
  options.merge_stderr = false;
  auto r = Exec({"cat", "--", path}, options);
  if (!r.Ok()) return std::nullopt;
  return r.output;
}

bool Sandbox::FileExists(const std::string& path) const { return Exec({"test", "-e", path}).Ok(); }

// With -f, removing a file that isn't there also succeeds, and so does clearing a fault that was
// never set.
bool Sandbox::RemoveFile(const std::string& path) const { return Exec({"rm", "-f", "--", path}).Ok(); }

ExecResult Sandbox::Link(const std::string& ifname, Sandbox& peer, const std::string& peer_ifname,
                         const std::string& cidr, const std::string& peer_cidr) const {
  std::vector<std::string> argv = {SandboxScript(), "link", name_, ifname, peer.Name(), peer_ifname};
  // The addresses are positional, so if one is given both are passed, and an empty one holds its
  // place.
  if (!cidr.empty() || !peer_cidr.empty()) {
    argv.push_back(cidr);
    argv.push_back(peer_cidr);
  }
  return HostExec(argv);
}

std::vector<std::string> Sandbox::SystemctlCalls() const {
  auto text = ReadFile("/run/systemctl-shim/calls.log");
  return text ? SplitLines(*text) : std::vector<std::string>{};
}

void Sandbox::ClearSystemctlCalls() const { Exec({"truncate", "-s", "0", "/run/systemctl-shim/calls.log"}); }

bool Sandbox::SetSystemctlFault(const std::string& unit, const std::string& verb, std::string_view message) const {
  // The unit "a.service" and the verb "restart" give "fail-a.service-restart". ClearSystemctlFault
  // builds the same name, so change both together.
  return WriteFile("/run/systemctl-shim/fail-" + unit + "-" + verb, message);
}

bool Sandbox::ClearSystemctlFault(const std::string& unit, const std::string& verb) const {
  return RemoveFile("/run/systemctl-shim/fail-" + unit + "-" + verb);
}

HttpResponse Sandbox::Http(std::string_view method, int port, std::string_view path, std::string_view body,
                           const Headers& headers, milliseconds timeout) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (path.empty() || path.front() != '/') url += "/";
  url += path;
  return HttpUrl(method, url, body, headers, timeout);
}

HttpResponse Sandbox::HttpUrl(std::string_view method, std::string_view url, std::string_view body,
                              const Headers& headers, milliseconds timeout) const {
  HttpResponse response;
  // Rounds up to whole seconds, with at least one: 1500 ms becomes 2.
  std::vector<std::string> argv = {HttpTool(), "--timeout",
                                   std::to_string(std::max<long>(1, (timeout.count() + 999) / 1000))};
  for (const auto& [k, v] : headers) {
    argv.push_back("-H");
    argv.push_back(k + ": " + v);
  }
  argv.emplace_back(method);
  argv.emplace_back(url);
  ExecOptions options;
  options.merge_stderr = false;
  // Outlasts the tool's own limit, so a slow request can end with the tool's error before HostExec
  // kills it.
  options.timeout = timeout + std::chrono::seconds(5);
  if (!body.empty()) {
    argv.emplace_back("@-");
    options.input = std::string(body);
  }
  auto r = Exec(argv, options);
  if (!r.Ok()) {
    response.error = r.Describe();
    return response;
  }
  // "STATUS\n" then "Name: value\n" per header, "\n", then the body.
  const std::string& out = r.output;
  size_t pos = out.find('\n');
  if (pos == std::string::npos) {
    response.error = "unparseable output: " + Tail(out, 400);
    return response;
  }
  // A first line that isn't a number gives status 0.
  response.status = std::atoi(out.substr(0, pos).c_str());
  ++pos;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // The empty line ends the headers; what follows is the body, newlines included.
    if (line.empty()) break;
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  // If the last header line has no newline, `pos` is past the end, where substr would throw:
  // "200\nA: b" has 8 bytes and leaves `pos` at 9.
  if (pos < out.size()) response.body = out.substr(pos);
  return response;
}

bool Sandbox::PortListening(int port) const {
  ExecOptions options;
  options.merge_stderr = false;
  auto r = Exec({"ss", "-Hltn"}, options);
  if (!r.Ok()) return false;
  std::string suffix = ":" + std::to_string(port);
  for (const auto& line : SplitLines(r.output)) {
    std::stringstream fields(line);
    std::string state, recvq, sendq, local;
    fields >> state >> recvq >> sendq >> local;
    if (local.size() > suffix.size() && local.ends_with(suffix)) return true;
  }
  return false;
}

bool Sandbox::WaitForPort(int port, milliseconds timeout) const {
  return testutil::Eventually([&] { return PortListening(port); }, timeout);
}

// --- Process ----------------------------------------------------------------------

Process::Process(Options options)
    : stdout_path_(std::move(options.stdout_path)), stderr_path_(std::move(options.stderr_path)) {
  if (options.argv.empty()) throw std::runtime_error("Process: empty argv");
  // If either path is missing, both streams go to temporary files, which the destructor removes.
  // Paths given by the caller are left in place.
  if (stdout_path_.empty() || stderr_path_.empty()) {
    char tmpl[] = "/tmp/quenzo-lab-process-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    unlink(tmpl);
    stdout_path_ = std::string(tmpl) + ".stdout";
    stderr_path_ = std::string(tmpl) + ".stderr";
    temp_files_ = true;
  }
  IgnoreSigpipe();
  // A non-empty options.env replaces MinimalEnv completely, so it has to bring its own PATH if the
  // program needs one.
  Env env = options.env.empty() ? MinimalEnv() : options.env;
  AddLabSettings(env);
  ExecArgs args(options.argv, env);
  if (args.path.empty()) throw std::runtime_error("Process: not found: " + options.argv[0]);
  // Files, unlike pipes, never block the child while nobody reads. Append mode lets both streams
  // share one path without overwriting each other.
  int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || devnull < 0) {
    throw std::runtime_error("Process: cannot open " + stdout_path_ + ": " + std::strerror(errno));
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) ExecChild(args, devnull, out, err);
  setpgid(pid_, pid_);
  close(out);
  close(err);
  close(devnull);
}

Process::~Process() {
  Stop();
  if (temp_files_) {
    unlink(stdout_path_.c_str());
    unlink(stderr_path_.c_str());
  }
}

// Also reaps the child: the first call after its exit stores the status, and later calls answer
// from that. Wait, Signal and Stop rely on this, since a reaped pid must not be waited for or
// signalled again.
bool Process::Running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

std::string Process::Stdout() const { return ReadWhole(stdout_path_); }
std::string Process::Stderr() const { return ReadWhole(stderr_path_); }

std::string Process::Output() const {
  return "--- stdout (" + stdout_path_ + ")\n" + Tail(Stdout(), 8000) + "\n--- stderr (" + stderr_path_ + ")\n" +
         Tail(Stderr(), 8000);
}

bool Process::WaitForOutput(std::string_view needle, milliseconds timeout) {
  // A process that ended writes nothing more: its output is read once after
  // it ended, and the wait ends there.
  bool found = false;
  testutil::Eventually(
      [&] {
        // Asked before the files are read, so the last words of a process that has just ended are
        // still found. In the other order they could be missed.
        const bool running = Running();
        found = Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos;
        return found || !running;
      },
      timeout);
  return found;
}

void Process::Signal(int signal) {
  // Reaches only the child itself, not the rest of its group.
  if (Running()) kill(pid_, signal);
}

// nullopt means the process is still running after `timeout`; it isn't stopped.
std::optional<int> Process::Wait(milliseconds timeout) {
  if (!testutil::Eventually([&] { return !Running(); }, timeout)) return std::nullopt;
  return status_;
}

// SIGTERM goes to the child alone, so it can shut its own children down; after `grace` the whole
// group is killed. A second call returns the stored status, as happens when ~Process follows
// ~Daemon.
int Process::Stop(milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    kill(pid_, SIGTERM);
    if (!Wait(grace)) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = DecodeStatus(status);
    }
  }
  return status_.value_or(-1);
}

// --- Daemon ------------------------------------------------------------------------

namespace {

Process::Options DaemonProcessOptions(Sandbox& sandbox, DaemonOptions options) {
  // Gives each daemon its own files, so one restarted in the same sandbox doesn't truncate the
  // output of the one before.
  static std::atomic<int> counter{0};
  std::string binary = options.binary.empty() ? DaemonBinary() : options.binary;
  if (binary.empty()) {
    throw std::runtime_error("no daemon binary: build norvane-router or set QUENZO_DAEMON_BINARY");
  }
  Process::Options p;
  p.argv = {SandboxScript(), "run-daemon", sandbox.Name(), "--", binary};
  p.argv.insert(p.argv.end(), options.args.begin(), options.args.end());
  p.env = MinimalEnv();
  for (const auto& [k, v] : options.env) p.env[k] = v;
  // The state folder goes with the sandbox; a benchmark's run keeps its
  // daemons' output in its own folder (QUENZO_LAB_LOG_DIR).
  const std::string log_dir = EnvOr("QUENZO_LAB_LOG_DIR", "");
  std::string base = log_dir.empty() ? sandbox.StateDir() + "/daemon-" + std::to_string(counter++)
                                     : log_dir + "/" + sandbox.Name() + "-daemon-" + std::to_string(counter++);
  p.stdout_path = base + ".stdout";
  p.stderr_path = base + ".stderr";
  return p;
}

}  // namespace

// Keeps a reference to the sandbox, which WaitForPort and the destructor use.
Daemon::Daemon(Sandbox& sandbox, DaemonOptions options)
    : Process(DaemonProcessOptions(sandbox, std::move(options))), sandbox_(sandbox) {}

Daemon::Daemon(Sandbox& sandbox, std::vector<std::string> args)
    : Daemon(sandbox, DaemonOptions{.args = std::move(args), .env = {}, .binary = {}}) {}

Daemon::~Daemon() {
  // Stopped here and not left to ~Process, so the output printed below includes what the daemon
  // wrote while shutting down.
  int status = Stop();
  if (TestFailed()) {
    std::cerr << "[lab] daemon in sandbox " << sandbox_.Name() << " ended with status " << status << "\n"
              << Output() << "\n";
  }
}

bool Daemon::WaitForPort(int port, milliseconds timeout) {
  // A daemon that ended opens no port: the wait ends with it.
  bool listening = false;
  testutil::Eventually(
      [&] {
        if (!Running()) return true;
        listening = sandbox_.PortListening(port);
        return listening;
      },
      timeout);
  return listening;
}

std::string SettingsDigest(const Sandbox& box) {
  (void)testutil::Eventually([&] { return box.ReadFile("/etc/norvane-router/firewall/geoip/config.json").has_value(); },
                             std::chrono::seconds(60));
  // Sorting makes the digest independent of the order in which find lists files. The paths are
  // part of the text, so a renamed file changes it too. With no files, -r keeps sha256sum from
  // running at all.
  auto r = box.Exec({"sh", "-c", "find /etc/norvane-router -type f | sort | xargs -r sha256sum"});
  EXPECT_TRUE(r.Ok()) << r.Describe();
  return r.output;
}

}  // namespace quenzo::lab
