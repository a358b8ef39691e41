// quenzo-cli-bench: the command shells under many sessions, measured inside
// lab sandboxes against Debian's OpenSSH server.
//
// The daemon runs in a "router" sandbox that holds 50 veth links; the
// clients run in a peer sandbox joined by veth (this program again, in its
// client mode). The servers (the daemon, sshd, the reference's processes)
// run on QUENZO_BENCH_SERVER_CPUS, this program and its clients on
// QUENZO_BENCH_CLIENT_CPUS (bench/common/bench_run.h). Three phases, each
// with a fresh server, in each of QUENZO_BENCH_ROUNDS alternating rounds
// (default 3; --rounds), their order rotating round by round:
//   1. 200 Telnet-style sessions log in; then each runs /interface print
//      once a second for 60 s.
//   2. The same over 200 SSH shells (one connection and one shell each).
//   3. The reference: sshd (own configuration and host key, in the same
//      sandbox) with 200 shell sessions; then each runs `ip -br addr` once a
//      second for 60 s.
// Measured: the daemon's resident memory growth per logged-in session and
// its CPU time per command; for sshd, the proportional set size (PSS) of its
// session processes and their shells per session, and the CPU time of all
// of them (reaped children included) per command. Every figure comes from
// this run; the ratios are taken within each round (the daemon against the
// sshd of the same round), then their median.
//
// The route listing (--only routes): the router holds --routes kernel
// routes; in each round 200 Telnet-style sessions run /ip route print all
// at once, --listings times, against 200 `ip route show` processes started
// all at once in the same sandbox, --listings times: the daemon's CPU time
// per listing (less its idle CPU over a window as long) against the CPU
// time of one `ip route show` process (exec and loading included).
//
// The login storms (--only logins): 24 and then 200 logins from the peer's
// one address at once, on the Telnet-style and the SSH port, in each round
// with the ports' order alternating: the median of the rounds' p50 and p99
// time from the connect to the prompt, the refusal of the password or the
// close, how many logins were closed with the displacement's reason, and
// how many handshakes the router's kernel dropped for a full accept queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_run.h"
#include "lab/lab.h"

namespace {

namespace lab = quenzo::lab;
namespace qb = quenzo::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kRouterIp = "10.88.0.1";
constexpr const char* kPassword = "bench-admin-pass";
constexpr int kHttpPort = 18080;
constexpr int kTelnetPort = 8282;
constexpr int kSSHPort = 2222;
constexpr int kSshdPort = 2022;
constexpr const char* kWork = "/run/cli-bench";  // inside the router sandbox
constexpr const char* kDisplaced = "too many logins in progress from your address";

struct Options {
  std::string daemon;
  int sessions = 200;
  int duration_s = 60;
  int links = 50;
  int login_parallel = 16;  // logins in flight at once (the daemon bounds its login phase)
  bool telnet = true;
  bool ssh = true;
  bool sshd = true;
  bool routes = false;  // the route listing phase (only when asked for)
  bool logins = false;  // the login storms (only when asked for)
  int kernel_routes = 200;
  int listings = 10;  // route listings per session and round
  int rounds = 0;     // alternating rounds; 0: QUENZO_BENCH_ROUNDS
  qb::RunSettings run;
};

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// --- client mode: runs inside the peer sandbox ---------------------------------

struct ClientConfig {
  std::string kind;  // telnet | ssh | sshd
  std::string host;
  int port = 0;
  int sessions = 0;
  int duration_s = 0;
  int login_parallel = 16;
  std::string user;
  std::string password;
};

// One shell session of any kind: log in, then run a command and wait for
// the next prompt.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual bool Login() = 0;
  virtual bool RunCommand() = 0;
  // Whether a failed login was closed with the reason a displaced login is given.
  virtual bool Told() const = 0;
  // Whether a failed login's password was answered with a refusal (the
  // login throttle refuses right passwords too while many logins of one
  // address are in flight).
  virtual bool Refused() const = 0;
  // Why a failed login ended, for the other endings' tally.
  virtual std::string Why() const = 0;
};

bool Contains(const std::string& s, std::string_view what, std::size_t from) {
  return s.find(what, from) != std::string::npos;
}

class TelnetShell final : public Shell {
 public:
  TelnetShell(const ClientConfig& c) : c_(c) {}
  ~TelnetShell() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool Login() override {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(c_.port));
    inet_pton(AF_INET, c_.host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!(Await("login: ") && Send(c_.user + "\r\n") && Await("Password: ") && Send(c_.password + "\r\n"))) {
      return false;
    }
    // A refused password is answered with a line and a new login prompt:
    // the client has its answer, however long the server then waits.
    return Await("] > ", "Login failed");
  }
  bool RunCommand() override { return Send(command_ + "\r\n") && Await("] > "); }
  bool Told() const override { return told_; }
  bool Refused() const override { return refused_; }
  std::string Why() const override { return why_; }
  void SetCommand(std::string command) { command_ = std::move(command); }

 private:
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  bool Await(std::string_view what, std::string_view refusal = {}) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!Contains(buf_, what, mark_)) {
      pollfd p{fd_, POLLIN, 0};
      if (Clock::now() > deadline || ::poll(&p, 1, 1000) < 0) {
        why_ = "no answer for 60 s";
        return false;
      }
      char tmp[16384];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) {
        why_ = n == 0 ? "closed" : std::strerror(errno);
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
      // The reason may come in one read with the prompt it follows.
      told_ = told_ || Contains(buf_, kDisplaced, 0);
      if (!refusal.empty() && Contains(buf_, refusal, 0)) {
        refused_ = true;
        return false;
      }
    }
    buf_.clear();
    mark_ = 0;
    return true;
  }
  const ClientConfig& c_;
  int fd_ = -1;
  bool told_ = false;
  bool refused_ = false;
  std::string why_;
  std::string buf_;
  std::size_t mark_ = 0;
  std::string command_ = "/interface print";
};

class SSHShell final : public Shell {
 public:
  SSHShell(const ClientConfig& c, bool sshd) : c_(c), sshd_(sshd) {}
  ~SSHShell() override {
    if (ch_ != nullptr) {
      ssh_channel_close(ch_);
      ssh_channel_free(ch_);
    }
    if (s_ != nullptr) {
      ssh_disconnect(s_);
      ssh_free(s_);
    }
  }
  bool Login() override {
    s_ = ssh_new();
    bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s_, SSH_OPTIONS_HOST, c_.host.c_str());
    ssh_options_set(s_, SSH_OPTIONS_PORT, &c_.port);
    ssh_options_set(s_, SSH_OPTIONS_USER, c_.user.c_str());
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    // The handshake and the password without blocking, each step driven
    // here: libssh's blocking client can go on waiting for an answer on a
    // connection the server has closed (until its time-out), which would
    // count the server's prompt close as a hang.
    ssh_set_blocking(s_, 0);
    if (Drive([&] { return ssh_connect(s_); }, SSH_AGAIN) != SSH_OK) {
      return false;
    }
    const int auth = Drive([&] { return ssh_userauth_password(s_, nullptr, c_.password.c_str()); }, SSH_AUTH_AGAIN);
    if (auth != SSH_AUTH_SUCCESS) {
      refused_ = auth == SSH_AUTH_DENIED;
      return false;
    }
    ssh_set_blocking(s_, 1);
    ch_ = ssh_channel_new(s_);
    if (ssh_channel_open_session(ch_) != SSH_OK || ssh_channel_request_pty_size(ch_, "xterm", 200, 50) != SSH_OK ||
        ssh_channel_request_shell(ch_) != SSH_OK) {
      return false;
    }
    if (!sshd_) {
      return Await("] > ");
    }
    // A prompt the shell's own echo cannot show.
    return Send("PS1='BEN''CH> '\n") && Await("BENCH> ");
  }
  bool Told() const override { return s_ != nullptr && std::strstr(ssh_get_error(s_), kDisplaced) != nullptr; }
  bool Refused() const override { return refused_; }
  std::string Why() const override { return s_ != nullptr ? ssh_get_error(s_) : "no session"; }
  bool RunCommand() override {
    return sshd_ ? Send("ip -br addr\n") && Await("BENCH> ") : Send("/interface print\r") && Await("] > ");
  }

 private:
  // Calls step until it answers other than again, waiting for the socket
  // in between. Once the server has closed it and libssh has read all that
  // came before the close (the disconnect message among it), a step still
  // waiting has failed. A server that never answers ends it at 60 s.
  template <typename Step>
  int Drive(Step step, int again) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const int rc = step();
      const int fd = ssh_get_fd(s_);
      if (rc != again || fd < 0 || Clock::now() > deadline) {
        return rc != again ? rc : SSH_ERROR;
      }
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) {
          const int last = step();  // the answer to the last bytes, if any
          return last != again ? last : SSH_ERROR;
        }
      }
    }
  }
  bool Send(const std::string& s) { return ssh_channel_write(ch_, s.data(), static_cast<uint32_t>(s.size())) > 0; }
  bool Await(std::string_view what) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!Contains(buf_, what, 0)) {
      char tmp[16384];
      int n = ssh_channel_read_timeout(ch_, tmp, sizeof tmp, 0, 1000);
      if (n < 0 || Clock::now() > deadline || ssh_channel_is_eof(ch_)) {
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    buf_.clear();
    return true;
  }
  const ClientConfig& c_;
  const bool sshd_;
  ssh_session s_ = nullptr;
  ssh_channel ch_ = nullptr;
  bool refused_ = false;
  std::string buf_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A login storm (kind storm-telnet or storm-ssh): every login starts at
// once; each ends at its prompt, at a refused password or at the close.
// Prints "STORM prompts told refused other p50_ms p99_ms max_ms" (told: closed with
// the displacement's reason) and, on standard error, why the others ended.
int StormMain(const ClientConfig& c) {
  ssh_init();
  ClientConfig one = c;
  one.kind = c.kind.substr(6);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<double> ms(static_cast<std::size_t>(c.sessions));
  std::vector<int> outcome(static_cast<std::size_t>(c.sessions));  // 0 prompt, 1 told, 2 refused, 3 other
  std::vector<std::string> why(static_cast<std::size_t>(c.sessions));
  std::vector<std::unique_ptr<Shell>> shells(static_cast<std::size_t>(c.sessions));
  std::vector<std::thread> threads;
  for (int i = 0; i < c.sessions; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Shell> shell;
      if (one.kind == "telnet") {
        shell = std::make_unique<TelnetShell>(one);
      } else {
        shell = std::make_unique<SSHShell>(one, false);
      }
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      const auto t0 = Clock::now();
      const bool ok = shell->Login();
      ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      outcome[i] = ok ? 0 : shell->Told() ? 1 : shell->Refused() ? 2 : 3;
      if (outcome[i] == 3) {
        why[i] = shell->Why();
      }
      shells[i] = std::move(shell);  // logged-in shells stay open until every login has ended
    });
  }
  std::this_thread::sleep_for(500ms);  // every thread waiting
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) {
    t.join();
  }
  int counts[4] = {0, 0, 0, 0};
  std::map<std::string, int> whys;
  for (int i = 0; i < c.sessions; ++i) {
    ++counts[outcome[i]];
    if (outcome[i] == 3) {
      ++whys[why[i]];
    }
  }
  // libssh's client often reports the socket the server closed rather than
  // the disconnect message read just before it (the lab tests show the
  // message with OpenSSH's client): these logins were closed, told or not.
  for (const auto& [w, n] : whys) {
    std::fprintf(stderr, "    %s, %d closed otherwise: %s\n", one.kind.c_str(), n, w.c_str());
  }
  std::printf("STORM %d %d %d %d %.1f %.1f %.1f\n", counts[0], counts[1], counts[2], counts[3], Percentile(ms, 0.5),
              Percentile(ms, 0.99), Percentile(ms, 1.0));
  std::fflush(stdout);
  return 0;
}

// Protocol with the driver on standard input and output: "READY n failed",
// then "GO" in, "DONE commands errors", then "QUIT" in.
int ClientMain(const ClientConfig& c) {
  if (c.kind.starts_with("storm-")) {
    return StormMain(c);
  }
  ssh_init();
  std::mutex mu;
  std::condition_variable cv;
  int logged_in = 0;
  int failed = 0;
  int logins_in_flight = 0;
  int finished = 0;
  bool go = false;
  bool quit = false;
  Clock::time_point start;
  std::atomic<long> commands{0};
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < c.sessions; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Shell> shell;
      const bool lockstep = c.kind == "telnet-routes";
      auto make = [&]() -> std::unique_ptr<Shell> {
        if (c.kind == "telnet" || lockstep) {
          auto telnet = std::make_unique<TelnetShell>(c);
          if (lockstep) {
            telnet->SetCommand("/ip route print");
          }
          return telnet;
        }
        return std::make_unique<SSHShell>(c, c.kind == "sshd");
      };
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return logins_in_flight < c.login_parallel; });
        ++logins_in_flight;
      }
      // The daemon's login throttle counts logins still in progress from one
      // address as failures, so a burst of parallel logins from the client
      // sandbox is partly refused: such a login is tried again.
      bool ok = false;
      for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
        if (attempt > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200 + 37 * (i % 10)));
        }
        shell = make();
        ok = shell->Login();
      }
      {
        std::lock_guard lock(mu);
        --logins_in_flight;
        ok ? ++logged_in : ++failed;
        cv.notify_all();
      }
      if (!ok) {
        return;
      }
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      if (lockstep) {
        // duration_s rounds, every session at once, each command as soon as
        // the last one answered.
        for (int round = 0; round < c.duration_s; ++round) {
          shell->RunCommand() ? ++commands : ++errors;
        }
        {
          std::lock_guard lock(mu);
          ++finished;
          cv.notify_all();
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return quit; });
        return;
      }
      // Spread the sessions over the first second.
      const auto first = start + std::chrono::milliseconds(1000L * i / c.sessions);
      const auto end = start + std::chrono::seconds(c.duration_s);
      for (auto next = first; next < end; next += 1s) {
        std::this_thread::sleep_until(next);
        shell->RunCommand() ? ++commands : ++errors;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return quit; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return logged_in + failed == c.sessions; });
  }
  std::printf("READY %d %d\n", logged_in, failed);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "GO") {
  }
  {
    std::lock_guard lock(mu);
    start = Clock::now();
    go = true;
    cv.notify_all();
  }
  if (c.kind == "telnet-routes") {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == logged_in; });
  } else {
    std::this_thread::sleep_until(start + std::chrono::seconds(c.duration_s) + 5s);
  }
  std::printf("DONE %ld %ld\n", commands.load(), errors.load());
  std::fflush(stdout);
  while (std::getline(std::cin, line) && line != "QUIT") {
  }
  {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  }
  for (auto& t : threads) {
    t.join();
  }
  return 0;
}

// --- driver --------------------------------------------------------------------

// A child with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_ >= 0) {
      ::close(to_);
    }
    if (from_ != nullptr) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string ReadLine() {
    char buf[512];
    if (from_ == nullptr || std::fgets(buf, sizeof buf, from_) == nullptr) {
      return {};
    }
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
    }
    return s;
  }
  void WriteLine(const std::string& s) {
    std::string l = s + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  void Wait() {
    if (pid_ > 0) {
      ::close(to_);
      to_ = -1;
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A "Key:  N kB" line of a /proc file, in KiB; -1 when absent.
long KiB(const std::string& text, const std::string& key) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

long RssKiB(pid_t pid) { return KiB(ReadFileText("/proc/" + std::to_string(pid) + "/status"), "VmRSS"); }
long PssKiB(pid_t pid) { return KiB(ReadFileText("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss"); }

// utime + stime (+ cutime + cstime with children) of a process, in seconds.
double CpuSeconds(pid_t pid, bool children) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::stringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) {
    f.push_back(w);
  }
  if (f.size() < 15) {
    return 0;
  }
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) {
    ticks += std::stod(f[13]) + std::stod(f[14]);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> SandboxPids(const lab::Sandbox& box) {
  std::vector<pid_t> pids;
  auto r = lab::HostExec({"ip", "netns", "pids", "qlab-" + box.Name()});
  std::stringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (auto pid = ParseInt(line)) {
      pids.push_back(*pid);
    }
  }
  return pids;
}

struct PhaseResult {
  std::string name;
  int sessions = 0;
  long commands = 0;
  long errors = 0;
  double memory_per_session_kib = 0;  // RSS growth (ours) or PSS (sshd)
  double cpu_per_command_us = 0;
  double window_s = 0;
};

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the clients in the peer; `measure_memory` after they are logged in,
// `cpu` before and after the command window.
bool RunClients(lab::Sandbox& peer, const Options& o, const std::string& kind, int port, const std::string& user,
                const std::function<double()>& measure_memory, const std::function<double()>& cpu, PhaseResult& r) {
  Child client({lab::SandboxScript(), "exec", peer.Name(), "--", Self(), "--client", kind, kRouterIp,
                std::to_string(port), std::to_string(o.sessions), std::to_string(o.duration_s),
                std::to_string(o.login_parallel), user, user == "root" ? "bench-root-pass" : kPassword});
  std::string ready = client.ReadLine();
  int ok = 0;
  int failed = 0;
  if (std::sscanf(ready.c_str(), "READY %d %d", &ok, &failed) != 2) {
    std::fprintf(stderr, "%s: the clients did not start: %s\n", kind.c_str(), ready.c_str());
    return false;
  }
  std::printf("  %d sessions logged in (%d failed)\n", ok, failed);
  std::fflush(stdout);
  r.sessions = ok;
  std::this_thread::sleep_for(3s);  // settle: the last logins' work done
  r.memory_per_session_kib = ok > 0 ? measure_memory() / ok : 0;
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  client.WriteLine("GO");
  std::string done = client.ReadLine();
  const double cpu1 = cpu();
  r.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (std::sscanf(done.c_str(), "DONE %ld %ld", &r.commands, &r.errors) != 2) {
    std::fprintf(stderr, "%s: the clients did not finish: %s\n", kind.c_str(), done.c_str());
    return false;
  }
  r.cpu_per_command_us = r.commands > 0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(r.commands) : 0;
  client.WriteLine("QUIT");
  client.Wait();
  return true;
}

// The daemon on the servers' CPUs from its first instruction (it sizes its
// threads to them).
std::unique_ptr<lab::Daemon> StartDaemon(lab::Sandbox& box, const Options& o) {
  auto d = std::make_unique<lab::Daemon>(
      box, lab::DaemonOptions{.args = {"-c", o.run.server.Text(), o.daemon, "-addr", ":" + std::to_string(kHttpPort)},
                              .env = {{"NORVANE_ADMIN_PASSWORD", kPassword}},
                              .binary = "/usr/bin/taskset"});
  if (!d->WaitForPort(kTelnetPort, 20s) || !box.WaitForPort(kSSHPort, 20s)) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", d->Output().c_str());
    return nullptr;
  }
  return d;
}

bool PhaseDaemon(lab::Sandbox& router, lab::Sandbox& peer, const Options& o, const std::string& kind, int port,
                 PhaseResult& r) {
  auto daemon = StartDaemon(router, o);
  if (!daemon) {
    return false;
  }
  const pid_t pid = daemon->Pid();
  std::this_thread::sleep_for(2s);
  const long idle = RssKiB(pid);
  r.name = kind == "telnet" ? "Telnet sessions" : "SSH shells";
  std::printf("%s: daemon idle RSS %ld KiB\n", r.name.c_str(), idle);
  return RunClients(
      peer, o, kind, port, "admin", [&] { return static_cast<double>(RssKiB(pid) - idle); },
      [&] { return CpuSeconds(pid, false); }, r);
}

bool PhaseSshd(lab::Sandbox& router, lab::Sandbox& peer, const Options& o, int round, PhaseResult& r) {
  r.name = "sshd shells (reference)";
  const std::string work = kWork;
  auto ok = [&](const lab::ExecResult& e, const char* what) {
    if (!e.Ok()) {
      std::fprintf(stderr, "%s: %s\n", what, e.Describe().c_str());
    }
    return e.Ok();
  };
  if (!ok(router.Exec({"rm", "-rf", work}), "rm") || !ok(router.Exec({"mkdir", "-p", work, "/run/sshd"}), "mkdir") ||
      !ok(router.Exec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work + "/host_key"}), "ssh-keygen") ||
      !ok(router.Exec({"chpasswd"}, {.input = "root:bench-root-pass\n"}), "chpasswd")) {
    return false;
  }
  router.WriteFile(work + "/sshd_config", "Port " + std::to_string(kSshdPort) + "\nHostKey " + work +
                                              "/host_key\nPidFile " + work +
                                              "/sshd.pid\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                                              "KbdInteractiveAuthentication no\nUsePAM no\nMaxStartups 1000\n"
                                              "MaxSessions 10\nLoginGraceTime 120\nPrintMotd no\nPrintLastLog no\n"
                                              "UseDNS no\nSubsystem sftp internal-sftp\n");
  // Its log stays in the run's folder.
  const std::string log = qb::RunPath(o.run, "logs/sshd-round-" + std::to_string(round) + ".log");
  lab::Process sshd(
      lab::Process::Options{.argv = {lab::SandboxScript(), "exec", router.Name(), "--", "taskset", "-c",
                                     o.run.server.Text(), "/usr/sbin/sshd", "-D", "-e", "-f", work + "/sshd_config"},
                            .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
                            .stdout_path = log,
                            .stderr_path = log.empty() ? std::string() : log + ".err"});
  if (!router.WaitForPort(kSshdPort, 20s)) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.Output().c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  // The listener: the one sshd there before any session.
  std::vector<pid_t> before = SandboxPids(router);
  auto is_session_process = [&](pid_t p) { return std::find(before.begin(), before.end(), p) == before.end(); };
  auto cpu = [&]() {
    double sum = 0;
    for (pid_t p : SandboxPids(router)) {
      sum += CpuSeconds(p, true);
    }
    return sum;
  };
  auto pss = [&]() {
    double sum = 0;
    int n = 0;
    for (pid_t p : SandboxPids(router)) {
      if (is_session_process(p)) {
        sum += static_cast<double>(PssKiB(p));
        ++n;
      }
    }
    std::printf("  %d sshd session and shell processes\n", n);
    return sum;
  };
  return RunClients(peer, o, "sshd", kSshdPort, "root", pss, cpu, r);
}

// --- the route listing --------------------------------------------------------

// Spawn mode, run inside the router sandbox: `rounds` times, `count`
// processes of argv started at once, their output read and dropped, all
// waited for; prints "CPU seconds" of those processes alone (the children's
// user and system time).
int SpawnMain(int count, int rounds, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  long failed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) {
        return 1;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(out[1], 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    // Read every pipe to its end, as a shell's reader would.
    std::vector<pollfd> fds;
    for (auto& [pid, fd] : children) {
      fds.push_back({fd, POLLIN, 0});
    }
    std::size_t open = fds.size();
    char buf[65536];
    while (open > 0) {
      ::poll(fds.data(), fds.size(), -1);
      for (auto& p : fds) {
        if (p.fd >= 0 && p.revents != 0) {
          if (::read(p.fd, buf, sizeof buf) <= 0) {
            ::close(p.fd);
            p.fd = -1;
            --open;
          }
        }
      }
    }
    for (auto& [pid, fd] : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("CPU %.6f %ld\n", cpu, failed);
  return 0;
}

// One round of the route listing: the daemon's listings, its idle CPU over
// as long, and the reference's processes.
struct RoutesRound {
  int sessions = 0;
  long commands = 0;
  long errors = 0;
  double daemon_cpu_s = 0;
  double idle_cpu_s = 0;
  double window_s = 0;
  long processes = 0;
  long failed = 0;
  double ip_cpu_s = 0;
  // CPU per listing (less the idle share) and per `ip route show`, in us.
  double OursUs() const {
    return commands > 0 ? (daemon_cpu_s - idle_cpu_s) * 1e6 / static_cast<double>(commands) : NAN;
  }
  double OursRawUs() const { return commands > 0 ? daemon_cpu_s * 1e6 / static_cast<double>(commands) : NAN; }
  double ReferenceUs() const { return processes > 0 ? ip_cpu_s * 1e6 / static_cast<double>(processes) : NAN; }
};

bool RoutesRoundOnce(lab::Sandbox& router, lab::Sandbox& peer, const Options& o, pid_t pid, RoutesRound& r) {
  Child client({lab::SandboxScript(), "exec", peer.Name(), "--", Self(), "--client", "telnet-routes", kRouterIp,
                std::to_string(kTelnetPort), std::to_string(o.sessions), std::to_string(o.listings),
                std::to_string(o.login_parallel), "admin", kPassword});
  std::string ready = client.ReadLine();
  int failed_logins = 0;
  if (std::sscanf(ready.c_str(), "READY %d %d", &r.sessions, &failed_logins) != 2) {
    std::fprintf(stderr, "routes: the clients did not start: %s\n", ready.c_str());
    return false;
  }
  std::this_thread::sleep_for(3s);  // settle: the last logins' work done
  const double cpu0 = CpuSeconds(pid, false);
  const auto t0 = Clock::now();
  client.WriteLine("GO");
  std::string done = client.ReadLine();
  const double cpu1 = CpuSeconds(pid, false);
  r.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (std::sscanf(done.c_str(), "DONE %ld %ld", &r.commands, &r.errors) != 2) {
    std::fprintf(stderr, "routes: the clients did not finish: %s\n", done.c_str());
    return false;
  }
  r.daemon_cpu_s = cpu1 - cpu0;
  // The daemon's own background work over a window as long, sessions idle.
  const double idle0 = CpuSeconds(pid, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(r.window_s));
  r.idle_cpu_s = CpuSeconds(pid, false) - idle0;
  client.WriteLine("QUIT");
  client.Wait();

  // The reference: as many `ip route show` at once, as many times, on the
  // servers' CPUs.
  auto spawned = router.Exec({"taskset", "-c", o.run.server.Text(), Self(), "--spawn", std::to_string(o.sessions),
                              std::to_string(o.listings), "ip", "route", "show"},
                             {.timeout = 600s});
  if (std::sscanf(spawned.output.c_str(), "CPU %lf %ld", &r.ip_cpu_s, &r.failed) != 2) {
    std::fprintf(stderr, "routes: the reference did not run: %s\n", spawned.Describe().c_str());
    return false;
  }
  r.processes = static_cast<long>(o.sessions) * o.listings;
  return true;
}

bool PhaseRoutes(lab::Sandbox& router, lab::Sandbox& peer, const Options& o) {
  std::string batch;
  for (int i = 0; i < o.kernel_routes; ++i) {
    batch += "route add 10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) +
             ".0/24 via 10.88.0.2 proto static\n";
  }
  router.WriteFile("/tmp/routes.batch", batch);
  if (!router.Exec({"ip", "-batch", "/tmp/routes.batch"}).Ok()) {
    std::fprintf(stderr, "cannot add the kernel routes\n");
    return false;
  }
  const std::string listing = router.Exec({"ip", "route", "show"}).output;
  const auto lines = std::count(listing.begin(), listing.end(), '\n');
  auto daemon = StartDaemon(router, o);
  if (!daemon) {
    return false;
  }
  std::this_thread::sleep_for(2s);
  std::printf("\nroute listing: %d kernel routes (%ld lines of `ip route show`), %d sessions x %d listings a round\n",
              o.kernel_routes, static_cast<long>(lines), o.sessions, o.listings);
  std::vector<double> ours, ours_raw, ref;
  for (int round = 1; round <= o.rounds; ++round) {
    RoutesRound r;
    if (!RoutesRoundOnce(router, peer, o, daemon->Pid(), r)) {
      return false;
    }
    ours.push_back(r.OursUs());
    ours_raw.push_back(r.OursRawUs());
    ref.push_back(r.ReferenceUs());
    std::printf(
        "  round %d (load %s): /ip route print %ld listings (%ld errors) in %.2f s, daemon CPU %.3f s, idle "
        "over as long %.3f s; ip route show %ld processes (%ld failed), CPU %.3f s\n",
        round, qb::LoadAverage().c_str(), r.commands, r.errors, r.window_s, r.daemon_cpu_s, r.idle_cpu_s, r.processes,
        r.failed, r.ip_cpu_s);
    std::printf("    CPU per listing %.1f us (%.1f us with the idle share) against %.1f us per process\n", r.OursUs(),
                r.OursRawUs(), r.ReferenceUs());
    std::fflush(stdout);
  }
  const double ratio = qb::MedianRatio(ours, ref);
  std::printf("  CPU per listing / per `ip route show`, per round: %s; with the idle share: %s\n",
              qb::RatioLine(ours, ref).c_str(), qb::RatioLine(ours_raw, ref).c_str());
  std::printf("  aim <= 2.00x: %s\n", ratio <= 2.0 ? "met" : "MISSED");
  return true;
}

// Each phase's figures round by round, then the per-round ratios against
// the same round's sshd and their medians.
void Report(const std::vector<std::vector<PhaseResult>>& rounds) {
  std::printf("\n%-7s %-26s %8s %9s %7s %14s %14s\n", "round", "phase", "sessions", "commands", "errors", "KiB/session",
              "CPU us/command");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    for (const auto& r : rounds[i]) {
      std::printf("%-7zu %-26s %8d %9ld %7ld %14.1f %14.1f\n", i + 1, r.name.c_str(), r.sessions, r.commands, r.errors,
                  r.memory_per_session_kib, r.cpu_per_command_us);
      if (std::find(names.begin(), names.end(), r.name) == names.end()) {
        names.push_back(r.name);
      }
    }
  }
  // A phase's figure in each round; NaN where the phase failed that round.
  auto figures = [&](const std::string& name, double PhaseResult::*field) {
    std::vector<double> out;
    for (const auto& round : rounds) {
      double v = NAN;
      for (const auto& r : round) {
        if (r.name == name && r.*field > 0) {
          v = r.*field;
        }
      }
      out.push_back(v);
    }
    return out;
  };
  const std::string ref = "sshd shells (reference)";
  if (std::find(names.begin(), names.end(), ref) == names.end()) {
    return;
  }
  const auto ref_mem = figures(ref, &PhaseResult::memory_per_session_kib);
  const auto ref_cpu = figures(ref, &PhaseResult::cpu_per_command_us);
  std::printf(
      "\nAgainst the same round's idle sshd session and sshd's CPU per command (per round, then the median):\n");
  for (const auto& name : names) {
    if (name == ref) {
      continue;
    }
    const auto mem = figures(name, &PhaseResult::memory_per_session_kib);
    const auto cpu = figures(name, &PhaseResult::cpu_per_command_us);
    const double mem_ratio = qb::MedianRatio(mem, ref_mem);
    const double cpu_ratio = qb::MedianRatio(cpu, ref_cpu);
    const double mem_aim = name.starts_with("Telnet") ? 0.10 : 0.25;
    std::printf("  %-22s memory %s (aim <= %.2fx: %s)\n", name.c_str(), qb::RatioLine(mem, ref_mem).c_str(), mem_aim,
                mem_ratio <= mem_aim ? "met" : "MISSED");
    std::printf("  %-22s CPU    %s (aim <= 0.50x: %s)\n", "", qb::RatioLine(cpu, ref_cpu).c_str(),
                cpu_ratio <= 0.5 ? "met" : "MISSED");
  }
}

// Connection handshakes the router's kernel dropped so far because a
// listening socket's accept queue was full (each costs its client a second
// or more before it tries again).
long ListenDrops(lab::Sandbox& router) {
  const std::string out = router.Exec({"nstat", "-a", "-s", "-z", "TcpExtListenDrops"}).output;
  const auto at = out.find("TcpExtListenDrops");
  return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + std::strlen("TcpExtListenDrops"), nullptr, 10);
}

// Login storms: 24 and 200 logins from one address at once, on each port,
// one storm per port and round with the ports' order alternating; medians of
// each round's p50 and p99 time to the prompt or the close.
bool PhaseLogins(lab::Sandbox& router, lab::Sandbox& peer, const Options& o) {
  auto daemon = StartDaemon(router, o);
  if (!daemon) {
    return false;
  }
  std::printf("login storms (time to the prompt or the close, one address):\n");
  for (int size : {24, 200}) {
    std::map<std::string, std::vector<double>> p50;
    std::map<std::string, std::vector<double>> p99;
    for (int round = 0; round < o.rounds; ++round) {
      std::vector<std::pair<std::string, int>> kinds = {{"telnet", kTelnetPort}, {"ssh", kSSHPort}};
      if (round % 2 == 1) {
        std::swap(kinds[0], kinds[1]);
      }
      for (const auto& [kind, port] : kinds) {
        const long drops_before = ListenDrops(router);
        Child client({lab::SandboxScript(), "exec", peer.Name(), "--", Self(), "--client", "storm-" + kind, kRouterIp,
                      std::to_string(port), std::to_string(size), "1", "1", "admin", kPassword});
        std::string line = client.ReadLine();
        int prompts = 0, told = 0, refused = 0, other = 0;
        double a = 0, b = 0, most = 0;
        if (std::sscanf(line.c_str(), "STORM %d %d %d %d %lf %lf %lf", &prompts, &told, &refused, &other, &a, &b,
                        &most) != 7) {
          std::fprintf(stderr, "storm-%s: no result: %s\n", kind.c_str(), line.c_str());
          return false;
        }
        client.Wait();
        std::printf(
            "  %-6s %3d logins round %d (load %s): %d prompt, %d told why, %d refused, %d closed otherwise; "
            "p50 %.0f ms, p99 %.0f ms, max %.0f ms; %ld handshakes dropped by a full accept queue\n",
            kind.c_str(), size, round + 1, qb::LoadAverage().c_str(), prompts, told, refused, other, a, b, most,
            ListenDrops(router) - drops_before);
        std::fflush(stdout);
        p50[kind].push_back(a);
        p99[kind].push_back(b);
        std::this_thread::sleep_for(2s);  // the last sessions closed
      }
    }
    for (const char* kind : {"telnet", "ssh"}) {
      std::printf("  %-6s %3d logins: median p50 %.0f ms, median p99 %.0f ms\n", kind, size, qb::Median(p50[kind]),
                  qb::Median(p99[kind]));
    }
  }
  return true;
}

int Driver(const Options& o) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "quenzo-cli-bench: must run as root (lab sandboxes)\n");
    return 2;
  }
  if (auto why = lab::Unavailable()) {
    std::fprintf(stderr, "the lab is unavailable: %s\n", why->c_str());
    return 2;
  }
  if (o.sshd && !std::filesystem::exists("/usr/sbin/sshd")) {
    std::fprintf(stderr, "no /usr/sbin/sshd: install openssh-server (scripts/deps.sh bench)\n");
    return 2;
  }
  // This program and the clients it starts keep to the load generators'
  // CPUs; the servers are started on theirs.
  if (!qb::PinThisThread(o.run.client)) {
    std::fprintf(stderr, "cannot keep to CPUs %s\n", o.run.client.Text().c_str());
    return 2;
  }
  std::printf("%ld cores, load %s; servers on CPUs %s, clients on %s; %d rounds\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              qb::LoadAverage().c_str(), o.run.server.Text().c_str(), o.run.client.Text().c_str(), o.rounds);
  lab::Sandbox router("clib-r");
  lab::Sandbox peer("clib-p");
  if (!router.Link("v0", peer, "v1", std::string(kRouterIp) + "/24", "10.88.0.2/24").Ok()) {
    std::fprintf(stderr, "cannot link the sandboxes\n");
    return 1;
  }
  std::string batch;
  for (int i = 0; i < o.links / 2; ++i) {
    batch += "link add b" + std::to_string(i) + "a type veth peer name b" + std::to_string(i) + "b\n";
  }
  router.WriteFile("/tmp/links.batch", batch);
  router.Exec({"ip", "-batch", "/tmp/links.batch"});
  std::printf("router sandbox %s with %d extra links; clients in %s\n", router.Name().c_str(), o.links,
              peer.Name().c_str());
  std::fflush(stdout);

  std::vector<std::string> phases;
  for (auto [on, kind] : {std::pair{o.telnet, "telnet"}, std::pair{o.ssh, "ssh"}, std::pair{o.sshd, "sshd"}}) {
    if (on) {
      phases.emplace_back(kind);
    }
  }
  std::vector<std::vector<PhaseResult>> rounds;
  for (int round = 1; round <= o.rounds && !phases.empty(); ++round) {
    std::printf("\n== round %d of %d (load %s)\n", round, o.rounds, qb::LoadAverage().c_str());
    std::fflush(stdout);
    rounds.emplace_back();
    // The phases' order rotates, so that none is always measured first.
    for (std::size_t k = 0; k < phases.size(); ++k) {
      const std::string& kind = phases[(k + static_cast<std::size_t>(round) - 1) % phases.size()];
      PhaseResult r;
      const bool ok = kind == "sshd" ? PhaseSshd(router, peer, o, round, r)
                                     : PhaseDaemon(router, peer, o, kind, kind == "telnet" ? kTelnetPort : kSSHPort, r);
      if (ok) {
        rounds.back().push_back(r);
      }
    }
  }
  if (!rounds.empty()) {
    Report(rounds);
  }
  if (o.routes && !PhaseRoutes(router, peer, o)) {
    return 1;
  }
  if (o.logins && !PhaseLogins(router, peer, o)) {
    return 1;
  }
  std::printf("load after: %s\n", qb::LoadAverage().c_str());
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: quenzo-cli-bench --daemon BINARY [--sessions N] [--duration S] [--links N]\n"
               "         [--routes N] [--listings N] [--rounds N] [--only telnet|ssh|sshd|routes|logins]...\n"
               "--rounds: alternating rounds (3 or more; default $QUENZO_BENCH_ROUNDS, else 3)\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && std::string_view(argv[1]) == "--spawn") {
    return SpawnMain(ParseInt(argv[2]).value_or(0), ParseInt(argv[3]).value_or(0),
                     std::vector<std::string>(argv + 4, argv + argc));
  }
  if (argc == 10 && std::string_view(argv[1]) == "--client") {
    ClientConfig c;
    c.kind = argv[2];
    c.host = argv[3];
    c.port = ParseInt(argv[4]).value_or(0);
    c.sessions = ParseInt(argv[5]).value_or(0);
    c.duration_s = ParseInt(argv[6]).value_or(0);
    c.login_parallel = ParseInt(argv[7]).value_or(16);
    c.user = argv[8];
    c.password = argv[9];
    return ClientMain(c);
  }
  Options o;
  if (const char* env = std::getenv("QUENZO_DAEMON_BINARY")) {
    o.daemon = env;
  }
  bool only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--daemon") {
      o.daemon = next();
    } else if (a == "--sessions") {
      o.sessions = ParseInt(next()).value_or(0);
    } else if (a == "--duration") {
      o.duration_s = ParseInt(next()).value_or(0);
    } else if (a == "--links") {
      o.links = ParseInt(next()).value_or(-1);
    } else if (a == "--routes") {
      o.kernel_routes = ParseInt(next()).value_or(-1);
    } else if (a == "--listings") {
      o.listings = ParseInt(next()).value_or(0);
    } else if (a == "--rounds") {
      o.rounds = ParseInt(next()).value_or(0);
      if (qb::CheckRounds(o.rounds)) {
        Usage();
        return 2;
      }
    } else if (a == "--only") {
      if (!only) {
        o.telnet = o.ssh = o.sshd = false;
        only = true;
      }
      auto v = next();
      o.telnet |= v == "telnet";
      o.ssh |= v == "ssh";
      o.sshd |= v == "sshd";
      o.routes |= v == "routes";
      o.logins |= v == "logins";
    } else {
      Usage();
      return 2;
    }
  }
  if (o.daemon.empty() || o.sessions < 1 || o.duration_s < 1 || o.links < 0 || o.kernel_routes < 0 || o.listings < 1) {
    Usage();
    return 2;
  }
  auto run = qb::ReadRunSettings();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 2;
  }
  o.run = *run;
  if (o.rounds == 0) {
    o.rounds = o.run.rounds;
  }
  o.daemon = std::filesystem::absolute(o.daemon).string();
  return Driver(o);
}
