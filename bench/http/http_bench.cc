// quenzo-http-bench: the HTTP API under load, measured inside a lab sandbox.
//
// 1. Throughput and tail latency: wrk drives an authenticated GET of
//    /api/system/status and of /api/interfaces (the sandbox holding 100 veth
//    links), and of /api/auth/me (no host read: the HTTP layer alone) at 1, 16,
//    64 and 256 connections, first against nginx serving the very
//    same bodies as static files (the reference ceiling), then against the
//    daemon, both in the same sandbox on their own ports. The servers share one
//    set of CPUs (QUENZO_BENCH_SERVER_CPUS), wrk has the others
//    (QUENZO_BENCH_CLIENT_CPUS); each round runs every case on both, and the
//    ratios are the medians of the per-round ratios.
// 2. Event streams: the daemon's CPU use per second and its resident memory,
//    idle and then with 100 open traffic streams, per stream (a daemon of its
//    own in each round, started after the first part's has stopped).
// 3. Idle connections: the daemon's resident memory, threads and descriptors
//    with 10,000 connections open that never send a byte (from ten client
//    addresses, below the daemon's bound per client), and after they close
//    (a daemon of its own again in each round).
// 4. Start-up: the time from the daemon's start to its first HTTP answer with
//    no settings at all, with the settings a start wrote, with a stored bridge
//    (bridge.json of 20 ports x 50 VLANs, the ports existing) and with 10,000
//    stored filter rules; the last also to the answer of a firewall route,
//    which the daemon holds until the rules are in place, against one
//    iptables-restore of the rule set that daemon applied; the kinds
//    alternate, the daemon and the reference on the servers' CPUs, medians
//    of the per-round ratios.
//
// Every figure is measured in this run; the ratios compare figures of this
// run only. The rounds: QUENZO_BENCH_ROUNDS (default 3) or --rounds, at
// least 3 (bench/common/bench_run.h). Run as root through scripts/bench-http; nothing here touches the
// machine's own network: the servers listen on the sandbox's loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bench_run.h"
#include "lab/lab.h"
#include "testing/proc_stats.h"

namespace {

namespace lab = quenzo::lab;
namespace qb = quenzo::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- options -------------------------------------------------------------------

struct Options {
  std::string daemon;  // the norvane-router binary
  int duration_s = 5;  // one wrk run
  int warmup_s = 2;    // per server and endpoint, not reported
  int rounds = 0;      // alternating rounds; 0: QUENZO_BENCH_ROUNDS
  std::vector<int> connections = {1, 16, 64, 256};
  int links = 100;  // veth links in the sandbox (pairs of two)
  int routes = 0;   // blackhole routes, half in the main table, half in table 100
  int streams = 100;
  int idle_connections = 10000;
  int idle_hold_s = 5;
  int idle_window_s = 20;
  int stream_window_s = 20;            // must end before the listener's 60 s write time-out
  std::vector<std::string> endpoints;  // labels of the wrk part's endpoints; empty: all
  bool run_wrk = true;
  bool run_streams = true;
  bool run_idle = true;
  bool run_startup = true;
  int bridge_ports = 20;  // the start-up part's stored bridge
  int bridge_vlans = 50;
  int startup_rules = 10000;  // the start-up part's stored filter rules; 0: not measured
  lab::Env daemon_env;        // added to the daemon's environment (experiments)
};

constexpr int kDaemonPort = 18080;
constexpr int kDaemonCliPort = 18282;
constexpr int kNginxPort = 18081;
constexpr const char* kWorkDir = "/run/http-bench";  // inside the sandbox (a fresh tmpfs)

void Usage() {
  std::fprintf(stderr,
               "usage: quenzo-http-bench --daemon BINARY [--duration S] [--warmup S] [--rounds N]\n"
               "         [--connections 1,16,64] [--links N] [--routes N] [--streams N] [--idle-window S]\n"
               "         [--stream-window S] [--only wrk|streams|idle|startup]\n"
               "         [--idle-connections N] [--idle-hold S] [--bridge-ports N] [--bridge-vlans N]\n"
               "         [--startup-rules N] [--daemon-env NAME=VALUE]...\n"
               "         [--endpoints system/status,interfaces,auth/me]\n"
               "Runs as root; the daemon binary may also come from $QUENZO_DAEMON_BINARY. CPUs:\n"
               "$QUENZO_BENCH_SERVER_CPUS, $QUENZO_BENCH_CLIENT_CPUS; rounds (3 or more): --rounds or\n"
               "$QUENZO_BENCH_ROUNDS.\n");
}

std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QUENZO_DAEMON_BINARY")) o.daemon = env;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto number = [&](int& out, int min, int max) {
      auto v = value();
      auto n = v ? ParseInt(*v) : std::nullopt;
      if (!n || *n < min || *n > max) return false;
      out = *n;
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      return std::nullopt;
    } else if (a == "--daemon") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.daemon = std::string(*v);
    } else if (a == "--duration") {
      ok = number(o.duration_s, 1, 600);
    } else if (a == "--warmup") {
      ok = number(o.warmup_s, 0, 60);
    } else if (a == "--rounds") {
      ok = number(o.rounds, 3, 100);
    } else if (a == "--links") {
      ok = number(o.links, 0, 8000);
    } else if (a == "--routes") {
      ok = number(o.routes, 0, 1000000);
    } else if (a == "--streams") {
      ok = number(o.streams, 1, 200);
    } else if (a == "--idle-window") {
      ok = number(o.idle_window_s, 1, 600);
    } else if (a == "--stream-window") {
      ok = number(o.stream_window_s, 1, 50);
    } else if (a == "--connections") {
      auto v = value();
      ok = v.has_value();
      o.connections.clear();
      std::stringstream list{std::string(v.value_or(""))};
      for (std::string item; ok && std::getline(list, item, ',');) {
        auto n = ParseInt(item);
        ok = n && *n >= 1 && *n <= 10000;
        if (ok) o.connections.push_back(*n);
      }
      ok = ok && !o.connections.empty();
    } else if (a == "--endpoints") {
      auto v = value();
      ok = v.has_value();
      std::stringstream list{std::string(v.value_or(""))};
      for (std::string item; ok && std::getline(list, item, ',');) {
        ok = item == "system/status" || item == "interfaces" || item == "auth/me";
        o.endpoints.push_back(item);
      }
      ok = ok && !o.endpoints.empty();
    } else if (a == "--daemon-env") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string_view::npos;
      ok = eq != std::string_view::npos && eq > 0;
      if (ok) o.daemon_env[std::string(v->substr(0, eq))] = std::string(v->substr(eq + 1));
    } else if (a == "--only") {
      auto v = value();
      ok = v && (*v == "wrk" || *v == "streams" || *v == "idle" || *v == "startup");
      if (ok) {
        o.run_wrk = *v == "wrk";
        o.run_streams = *v == "streams";
        o.run_idle = *v == "idle";
        o.run_startup = *v == "startup";
      }
    } else if (a == "--idle-connections") {
      ok = number(o.idle_connections, 1, 100000);
    } else if (a == "--idle-hold") {
      ok = number(o.idle_hold_s, 1, 600);
    } else if (a == "--bridge-ports") {
      ok = number(o.bridge_ports, 1, 500);
    } else if (a == "--startup-rules") {
      ok = number(o.startup_rules, 0, 100000);
    } else if (a == "--bridge-vlans") {
      ok = number(o.bridge_vlans, 1, 3000);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad or incomplete option: %s\n", std::string(a).c_str());
      return std::nullopt;
    }
  }
  if (o.daemon.empty()) {
    std::fprintf(stderr, "no daemon binary: pass --daemon or set QUENZO_DAEMON_BINARY\n");
    return std::nullopt;
  }
  return o;
}

// --- small helpers -------------------------------------------------------------

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

// Sleeps, waking early on SIGINT/SIGTERM; false when interrupted.
bool SleepFor(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (g_interrupted.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 100ms));
  }
  return !g_interrupted.load();
}

bool HaveProgram(const std::string& name) {
  return lab::HostExec({"sh", "-c", "command -v \"$0\" >/dev/null", name}).Ok();
}

std::string RandomHex(int bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xffu;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// The processes of the sandbox whose command name is `comm`.
std::vector<pid_t> SandboxPids(const lab::Sandbox& box, const std::string& comm) {
  std::vector<pid_t> pids;
  auto r = lab::HostExec({"ip", "netns", "pids", "qlab-" + box.Name()});
  std::stringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    auto pid = ParseInt(line);
    if (!pid) continue;
    std::ifstream f("/proc/" + line + "/comm");
    std::string name;
    if (std::getline(f, name) && name == comm) pids.push_back(*pid);
  }
  return pids;
}

// CPU time (user + system, every thread, live and ended) of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  // After the name: state is field 3 of stat; utime and stime are 14 and 15.
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += ProcessCpuSeconds(p);
  return sum;
}

// A line "Key:   123 kB" of /proc/PID/status, in KiB.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::stringstream s(line.substr(key.size() + 1));
      long v = 0;
      s >> v;
      return v;
    }
  }
  return -1;
}

// CPU time of every live thread, in nanoseconds (first field of each
// /proc/PID/task/TID/schedstat), keyed by thread: precise where the 10 ms
// ticks of /proc/PID/stat are too coarse, but blind to threads that ended.
std::map<int, long long> ThreadCpuNs(pid_t pid) {
  std::map<int, long long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto tid = ParseInt(e.path().filename().string());
    std::ifstream f(e.path() / "schedstat");
    long long ns = 0;
    if (tid && (f >> ns)) out[*tid] = ns;
  }
  return out;
}

int ThreadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++n;
  }
  return n;
}

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// --- wrk -----------------------------------------------------------------------

// Printed by wrk at the end of a run: exact counts and latency percentiles.
constexpr const char* kReportScript = R"(done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("HTTP-BENCH %d %d %d %d %d %d %d %d %d %d %d\n",
    summary.duration, summary.requests, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50.0), latency:percentile(99.0), latency.max))
end
)";

struct WrkResult {
  bool ok = false;
  std::string error;
  double seconds = 0;
  long requests = 0;
  long bytes = 0;
  long errors = 0;      // connect + read + write + timeout
  long bad_status = 0;  // answers outside 2xx/3xx
  double p50_us = 0, p99_us = 0, max_us = 0;
  double server_cpu_s = 0;  // CPU the server used during the run
  double client_cpu_s = 0;  // CPU wrk used
  double Rps() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  // Server CPU time per answered request, in microseconds.
  double CpuPerRequestUs() const { return requests > 0 ? server_cpu_s * 1e6 / static_cast<double>(requests) : 0; }
};

struct Bench {
  Options opts;
  lab::Sandbox* box = nullptr;
  std::string token;
  int cpus = 1;
  qb::CpuSet client;    // wrk's CPUs
  qb::CpuSet server;    // the servers' CPUs
  std::string run_dir;  // the run's folder, where logs stay ("": none)
};

WrkResult RunWrk(const Bench& b, int port, const std::string& path, int conns, int seconds,
                 const std::vector<pid_t>& server_pids) {
  WrkResult res;
  const int client_cpus = b.client.Count();
  const int threads = std::max(1, std::min(conns, client_cpus));
  std::vector<std::string> argv = {"taskset",
                                   "-c",
                                   b.client.Text(),
                                   "wrk",
                                   "-t",
                                   std::to_string(threads),
                                   "-c",
                                   std::to_string(conns),
                                   "-d",
                                   std::to_string(seconds) + "s",
                                   "--timeout",
                                   "5s",
                                   "-H",
                                   "Authorization: Bearer " + b.token,
                                   "-s",
                                   std::string(kWorkDir) + "/report.lua",
                                   "http://127.0.0.1:" + std::to_string(port) + path};
  lab::ExecOptions eo;
  eo.timeout = std::chrono::seconds(seconds + 30);
  eo.merge_stderr = false;
  const double cpu0 = CpuSeconds(server_pids);
  const double child0 = ChildrenCpuSeconds();
  auto r = b.box->Exec(argv, eo);
  res.server_cpu_s = CpuSeconds(server_pids) - cpu0;
  res.client_cpu_s = ChildrenCpuSeconds() - child0;
  if (!r.Ok()) {
    res.error = "wrk: " + r.Describe() + " " + r.error;
    return res;
  }
  auto at = r.output.find("HTTP-BENCH ");
  if (at == std::string::npos) {
    res.error = "wrk printed no report: " + r.output;
    return res;
  }
  std::stringstream s(r.output.substr(at + 11));
  double duration_us = 0, connect = 0, read = 0, write = 0, status = 0, timeout = 0;
  double requests = 0, bytes = 0;
  s >> duration_us >> requests >> bytes >> connect >> read >> write >> status >> timeout >> res.p50_us >> res.p99_us >>
      res.max_us;
  if (!s) {
    res.error = "unreadable wrk report: " + r.output.substr(at);
    return res;
  }
  res.seconds = duration_us / 1e6;
  res.requests = static_cast<long>(requests);
  res.bytes = static_cast<long>(bytes);
  res.errors = static_cast<long>(connect + read + write + timeout);
  res.bad_status = static_cast<long>(status);
  res.ok = true;
  return res;
}

// --- the daemon's HTTP, from inside ---------------------------------------------

lab::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::optional<std::string> Login(const lab::Sandbox& box, const std::string& password, std::string& why) {
  nlohmann::json body = {{"username", "admin"}, {"password", password}};
  auto res = box.Http("POST", kDaemonPort, "/api/auth/login", body.dump(), {{"Content-Type", "application/json"}});
  if (res.status != 200) {
    why = "login: status " + std::to_string(res.status) + " " + res.error + res.body;
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (!j.is_object() || !j.contains("token") || !j["token"].is_string() || j["token"].get<std::string>().empty()) {
    why = "login answered no token: " + res.body;
    return std::nullopt;
  }
  return j["token"].get<std::string>();
}

// --- event streams ---------------------------------------------------------------

// Holds `count` traffic streams open from inside the sandbox and counts the
// events each receives. Runs on a thread of its own that enters the
// sandbox's network namespace (only that thread: the namespace is per thread).
class StreamClients {
 public:
  StreamClients(std::string netns, std::string token, int count)
      : netns_(std::move(netns)),
        token_(std::move(token)),
        count_(count),
        events_(count),
        first_event_ns_(count),
        ok_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamClients() { Close(); }

  void Close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& Error() const { return error_; }
  // Streams that answered 200 with an event stream.
  int Open() const {
    int n = 0;
    for (const auto& o : ok_) n += o.load() ? 1 : 0;
    return n;
  }
  // Events per stream so far.
  std::vector<long> Events() const {
    std::vector<long> out;
    for (const auto& e : events_) out.push_back(e.load());
    return out;
  }
  // Per stream, the time from opening the connection to its first event (0: none yet).
  std::vector<double> FirstEventSeconds() const {
    std::vector<double> out;
    for (const auto& t : first_event_ns_) out.push_back(static_cast<double>(t.load()) / 1e9);
    return out;
  }
  // Streams that the server ended.
  int Ended() const { return ended_.load(); }
  bool Ready() const { return ready_.load(); }

 private:
  void Run() {
    int ns = open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + netns_ + ": " + std::strerror(errno);
      if (ns >= 0) close(ns);
      ready_.store(true);
      return;
    }
    close(ns);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(count_, -1);
    std::vector<std::string> pending(count_);  // bytes not yet split into events
    std::vector<char> header_done(count_, 0);
    const std::string request =
        "GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        token_ + "\r\nAccept: text/event-stream\r\n\r\n";
    opened_.resize(count_);
    for (int i = 0; i < count_; ++i) {
      opened_[i] = Clock::now();
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kDaemonPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error_ = std::string("stream connect: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        continue;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      fds[i] = fd;
    }
    ready_.store(true);
    std::vector<epoll_event> evs(64);
    char buf[65536];
    while (!stop_.load()) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int k = 0; k < n; ++k) {
        int i = static_cast<int>(evs[k].data.u32);
        for (;;) {
          ssize_t got = read(fds[i], buf, sizeof buf);
          if (got > 0) {
            pending[i].append(buf, static_cast<size_t>(got));
            Parse(i, pending[i], header_done[i]);
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
            ended_.fetch_add(1);
          }
          break;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    close(ep);
  }

  // Consumes the status line and headers, then whole "data: ...\n\n" events
  // (the body is chunked: the chunk sizes between events are skipped).
  void Parse(int i, std::string& data, char& header_done) {
    if (!header_done) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = data.substr(0, end);
      data.erase(0, end + 4);
      header_done = 1;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      ok_[i].store(head.rfind("HTTP/1.1 200", 0) == 0 &&
                   lower.find("content-type: text/event-stream") != std::string::npos);
    }
    for (;;) {
      auto start = data.find("data: ");
      if (start == std::string::npos) {
        // Keep a possible partial "data: " at the end.
        if (data.size() > 8) data.erase(0, data.size() - 8);
        return;
      }
      auto end = data.find("\n\n", start);
      if (end == std::string::npos) {
        data.erase(0, start);
        return;
      }
      if (events_[i].fetch_add(1) == 0) {
        first_event_ns_[i].store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - opened_[i]).count());
      }
      data.erase(0, end + 2);
    }
  }

  std::string netns_;
  std::string token_;
  int count_;
  std::vector<std::atomic<long>> events_;
  std::vector<std::atomic<long long>> first_event_ns_;
  std::vector<std::atomic<bool>> ok_;
  std::vector<Clock::time_point> opened_;
  std::atomic<int> ended_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

// --- the run ------------------------------------------------------------------------

struct Endpoint {
  std::string label;
  std::string path;
  std::string file;  // nginx's copy of the body
};

std::string Ms(double us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", us / 1000.0);
  return buf;
}

int RunWrkBenchmarks(Bench& b, lab::Daemon& daemon) {
  lab::Sandbox& box = *b.box;
  std::vector<Endpoint> endpoints = {
      {"system/status", "/api/system/status", "status.json"},
      {"interfaces", "/api/interfaces", "interfaces.json"},
      // Not asked for, but it tells where the time goes: a small answer that
      // needs no host read, so the HTTP server, the gate and the JSON writer alone.
      {"auth/me", "/api/auth/me", "me.json"},
  };
  if (!b.opts.endpoints.empty()) {
    std::erase_if(endpoints, [&](const Endpoint& e) {
      return std::find(b.opts.endpoints.begin(), b.opts.endpoints.end(), e.label) == b.opts.endpoints.end();
    });
  }
  // The reference serves the daemon's own answers, byte for byte (the
  // daemon's next answers differ a little: counters, rates and uptime move).
  std::map<std::string, std::string> bodies;
  for (const auto& e : endpoints) {
    auto res = box.Http("GET", kDaemonPort, e.path, {}, Auth(b.token));
    if (res.status != 200) {
      std::fprintf(stderr, "GET %s: status %d %s\n", e.path.c_str(), res.status, res.error.c_str());
      return 1;
    }
    if (e.path == "/api/interfaces") {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      std::printf("  /api/interfaces lists %zu links, %zu bytes\n", j.is_array() ? j.size() : 0, res.body.size());
    } else {
      std::printf("  %s answers %zu bytes\n", e.path.c_str(), res.body.size());
    }
    bodies[e.path] = res.body;
    if (!box.WriteFile(std::string(kWorkDir) + "/www/" + e.file, res.body)) {
      std::fprintf(stderr, "cannot write the reference body %s\n", e.file.c_str());
      return 1;
    }
  }
  const int server_cpus = b.server.Count();
  std::string conf = "worker_processes " + std::to_string(server_cpus) + ";\n" + "pid " + kWorkDir + "/nginx.pid;\n" +
                     "error_log " + (b.run_dir.empty() ? std::string(kWorkDir) : b.run_dir + "/logs") +
                     "/nginx-error.log warn;\n"
                     "events { worker_connections 4096; }\n"
                     "http {\n"
                     "  access_log off;\n"
                     // As nginx is deployed: the large bodies go out by
                     // sendfile, not read and copied through user space.
                     "  sendfile on;\n"
                     "  tcp_nopush on;\n"
                     "  keepalive_requests 10000;\n"
                     "  keepalive_timeout 120s;\n"
                     "  client_body_temp_path " +
                     kWorkDir +
                     "/tmp/body;\n"
                     "  proxy_temp_path " +
                     kWorkDir +
                     "/tmp/proxy;\n"
                     "  fastcgi_temp_path " +
                     kWorkDir +
                     "/tmp/fastcgi;\n"
                     "  uwsgi_temp_path " +
                     kWorkDir +
                     "/tmp/uwsgi;\n"
                     "  scgi_temp_path " +
                     kWorkDir +
                     "/tmp/scgi;\n"
                     "  default_type application/json;\n"
                     "  server {\n"
                     "    listen 127.0.0.1:" +
                     std::to_string(kNginxPort) + ";\n";
  for (const auto& e : endpoints) {
    conf += "    location = " + e.path + " { alias " + kWorkDir + "/www/" + e.file + "; }\n";
  }
  conf += "  }\n}\n";
  if (!box.WriteFile(std::string(kWorkDir) + "/nginx.conf", conf) ||
      !box.WriteFile(std::string(kWorkDir) + "/report.lua", kReportScript) ||
      !box.Exec({"mkdir", "-p", std::string(kWorkDir) + "/tmp"}).Ok()) {
    std::fprintf(stderr, "cannot write the nginx configuration\n");
    return 1;
  }
  lab::Process nginx({.argv = {lab::SandboxScript(), "exec", box.Name(), "--", "nginx", "-c",
                               std::string(kWorkDir) + "/nginx.conf", "-g", "daemon off;"},
                      .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}});
  if (!box.WaitForPort(kNginxPort, 10s)) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // its workers
  std::vector<pid_t> nginx_pids = SandboxPids(box, "nginx");
  for (pid_t p : nginx_pids) qb::PinProcess(p, b.server);
  for (const auto& e : endpoints) {
    auto ref = box.Http("GET", kNginxPort, e.path);
    if (ref.status != 200 || ref.body != bodies[e.path] ||
        ref.Header("Content-Type").value_or("") != "application/json") {
      std::fprintf(stderr, "nginx does not serve %s as the daemon answered it: %d, %zu vs %zu bytes, %s\n",
                   e.path.c_str(), ref.status, ref.body.size(), bodies[e.path].size(),
                   ref.Header("Content-Type").value_or("").c_str());
      return 1;
    }
  }
  const std::vector<pid_t> daemon_pids = {daemon.Pid()};
  // The daemon's pool starts its threads at start-up; pin them (again) now.
  qb::PinProcess(daemon.Pid(), b.server);

  std::printf(
      "\nwrk: %d s per run after a %d s warm-up, %d rounds; wrk on CPUs %s, the servers on CPUs %s\n"
      "(nginx: %d workers, access log off; both sent the same request with the bearer token;\n"
      "srv CPU: the server's CPU use, 100%% = one CPU; wrk CPU: share of wrk's CPUs)\n",
      b.opts.duration_s, b.opts.warmup_s, b.opts.rounds, b.client.Text().c_str(), b.server.Text().c_str(), server_cpus);
  struct Row {
    std::string endpoint;
    std::string path;
    int conns;
    std::vector<WrkResult> ref, ours;  // one per round
  };
  std::vector<Row> rows;
  for (const auto& e : endpoints) {
    for (int conns : b.opts.connections) rows.push_back(Row{e.label, e.path, conns, {}, {}});
  }
  const int client_cpus = b.client.Count();
  auto print_run = [&](const Row& row, const char* who, const WrkResult& r, const std::string& note) {
    if (!r.ok) {
      std::printf("%-15s %5d  %-7s failed: %s\n", row.endpoint.c_str(), row.conns, who, r.error.c_str());
      return;
    }
    std::printf("%-15s %5d  %-7s %10.0f %10s %10s %11.1f %8.0f%% %8.0f%% %7ld%s\n", row.endpoint.c_str(), row.conns,
                who, r.Rps(), Ms(r.p50_us).c_str(), Ms(r.p99_us).c_str(), r.CpuPerRequestUs(),
                100.0 * r.server_cpu_s / r.seconds, 100.0 * r.client_cpu_s / r.seconds / client_cpus,
                r.errors + r.bad_status, note.c_str());
  };
  auto heading = [] {
    std::printf("%-15s %5s  %-7s %10s %10s %10s %11s %9s %9s %7s\n", "endpoint", "conns", "server", "req/s", "p50",
                "p99", "CPU us/req", "srv CPU", "wrk CPU", "errors");
  };
  bool failed = false;
  // Rounds alternate the servers case by case, so that a slower stretch of
  // this machine's time falls on both sides.
  for (int round = 1; round <= b.opts.rounds; ++round) {
    std::printf("\nround %d of %d (load %s)\n", round, b.opts.rounds, qb::LoadAverage().c_str());
    heading();
    for (const auto& e : endpoints) {
      if (round == 1 && b.opts.warmup_s > 0) {
        (void)RunWrk(b, kNginxPort, e.path, 16, b.opts.warmup_s, nginx_pids);
        (void)RunWrk(b, kDaemonPort, e.path, 16, b.opts.warmup_s, daemon_pids);
      }
      for (auto& row : rows) {
        if (row.path != e.path) continue;
        if (g_interrupted.load()) return 130;
        row.ref.push_back(RunWrk(b, kNginxPort, e.path, row.conns, b.opts.duration_s, nginx_pids));
        print_run(row, "nginx", row.ref.back(), "");
        row.ours.push_back(RunWrk(b, kDaemonPort, e.path, row.conns, b.opts.duration_s, daemon_pids));
        print_run(row, "daemon", row.ours.back(), "");
        for (const auto* r : {&row.ref.back(), &row.ours.back()}) {
          if (!r->ok || r->errors + r->bad_status > 0) failed = true;
        }
        std::fflush(stdout);
      }
    }
  }
  // The run of median throughput stands for each side.
  auto median = [](const std::vector<WrkResult>& runs) -> std::optional<WrkResult> {
    std::vector<WrkResult> ok;
    for (const auto& r : runs) {
      if (r.ok) ok.push_back(r);
    }
    if (ok.empty()) return std::nullopt;
    std::sort(ok.begin(), ok.end(), [](const WrkResult& a, const WrkResult& c) { return a.Rps() < c.Rps(); });
    return ok[ok.size() / 2];
  };
  auto range = [](const std::vector<WrkResult>& runs) {
    double lo = 0, hi = 0;
    bool first = true;
    for (const auto& r : runs) {
      if (!r.ok) continue;
      lo = first ? r.Rps() : std::min(lo, r.Rps());
      hi = first ? r.Rps() : std::max(hi, r.Rps());
      first = false;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "  (req/s %.0f..%.0f)", lo, hi);
    return std::string(buf);
  };
  std::printf("\nthe run of median throughput per side, of %d rounds\n", b.opts.rounds);
  heading();
  for (const auto& row : rows) {
    if (auto m = median(row.ref)) print_run(row, "nginx", *m, b.opts.rounds > 1 ? range(row.ref) : "");
    if (auto m = median(row.ours)) print_run(row, "daemon", *m, b.opts.rounds > 1 ? range(row.ours) : "");
  }
  // The ratios are taken within each round, then their median: each
  // side's median run would pair runs of different rounds.
  auto figures = [](const std::vector<WrkResult>& runs, double (*of)(const WrkResult&)) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(r.ok ? of(r) : NAN);
    return out;
  };
  auto rps = [](const WrkResult& r) { return r.Rps(); };
  auto p99 = [](const WrkResult& r) { return r.p99_us; };
  auto cpu = [](const WrkResult& r) { return r.CpuPerRequestUs(); };
  std::printf(
      "\nRatios of this run, daemon / nginx, the median of the per-round ratios: throughput (aim for\n"
      "auth/me: 0.80 or more at every level), p99 latency (below 1 is faster), server CPU per request\n"
      "(below 1 is cheaper):\n");
  for (const auto& row : rows) {
    std::printf("  http/%s/c%-3d throughput %6.3fx   p99 %8.2fx   CPU/req %7.2fx\n", row.endpoint.c_str(), row.conns,
                qb::MedianRatio(figures(row.ours, rps), figures(row.ref, rps)),
                qb::MedianRatio(figures(row.ours, p99), figures(row.ref, p99)),
                qb::MedianRatio(figures(row.ours, cpu), figures(row.ref, cpu)));
    std::printf("      throughput per round: %s\n",
                qb::RatioLine(figures(row.ours, rps), figures(row.ref, rps)).c_str());
  }
  // The aims for the HTTP layer alone (auth/me reads no host state).
  std::printf("\nAims for auth/me: throughput at least 0.80x of nginx at every level, p99 under 5 ms at 64\n");
  for (const auto& row : rows) {
    if (row.path != "/api/auth/me") continue;
    const double ratio = qb::MedianRatio(figures(row.ours, rps), figures(row.ref, rps));
    if (std::isnan(ratio)) continue;
    std::printf("  c%-4d throughput %.3fx: %s", row.conns, ratio, ratio >= 0.8 ? "met" : "missed");
    if (row.conns == 64) {
      const double ours_p99 = qb::Median(figures(row.ours, p99));
      std::printf("; p99 (median of the rounds) %s: %s", Ms(ours_p99).c_str(), ours_p99 < 5000 ? "met" : "missed");
    }
    std::printf("\n");
  }
  std::printf("\ndaemon after the runs: RSS %ld KiB, peak %ld KiB, memory files %ld KiB\n",
              StatusKiB(daemon.Pid(), "VmRSS"), StatusKiB(daemon.Pid(), "VmHWM"),
              quenzo::testing::MemoryFileKiB(daemon.Pid()));
  nginx.Stop();
  return failed ? 1 : 0;
}

struct ResourceUse {
  double cpu_per_s = 0;  // CPU seconds per second (1.0 = one CPU busy)
  bool precise = false;  // from the threads' nanosecond counters (no thread came or went)
  long rss_kib = 0;
  long rss_peak_kib = 0;  // highest RSS seen during the window
  int threads = 0;
};

// CPU per second over the window, RSS sampled every 250 ms.
std::optional<ResourceUse> Measure(pid_t pid, int seconds) {
  ResourceUse u;
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto threads0 = ThreadCpuNs(pid);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    u.rss_peak_kib = std::max(u.rss_peak_kib, StatusKiB(pid, "VmRSS"));
    if (!SleepFor(250ms)) return std::nullopt;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  u.cpu_per_s = (ProcessCpuSeconds(pid) - cpu0) / wall;
  const auto threads1 = ThreadCpuNs(pid);
  bool same = threads0.size() == threads1.size();
  long long ns = 0;
  for (auto it0 = threads0.begin(), it1 = threads1.begin(); same && it0 != threads0.end(); ++it0, ++it1) {
    same = it0->first == it1->first;
    ns += it1->second - it0->second;
  }
  if (same) {
    u.cpu_per_s = static_cast<double>(ns) / 1e9 / wall;
    u.precise = true;
  }
  u.rss_kib = StatusKiB(pid, "VmRSS");
  u.rss_peak_kib = std::max(u.rss_peak_kib, u.rss_kib);
  u.threads = ThreadCount(pid);
  return u;
}

// One round's figures of a part, for the summary over the rounds.
struct StreamRound {
  double idle_cpu = NAN, busy_cpu = NAN;  // CPU seconds per second
  double idle_rss = NAN, busy_rss = NAN;  // KiB
};
struct IdleRound {
  double before_kib = NAN, peak_kib = NAN, closed_kib = NAN;
};

int RunStreamBenchmark(Bench& b, lab::Daemon& daemon, StreamRound& round) {
  const pid_t pid = daemon.Pid();
  const int n = b.opts.streams;
  std::printf(
      "\nEvent streams: GET /api/interfaces/traffic/stream, %d at once; the daemon idle for %d s, then\n"
      "with the streams open for %d s (after they all delivered an event); CPU from the threads'\n"
      "schedstat nanoseconds (or /proc/PID/stat ticks when threads came or went), RSS from\n"
      "/proc/PID/status.\n",
      n, b.opts.idle_window_s, b.opts.stream_window_s);
  if (!SleepFor(2s)) return 130;
  auto idle = Measure(pid, b.opts.idle_window_s);
  if (!idle) return 130;

  StreamClients clients(b.box->NetnsPath(), b.token, n);
  const auto opened = Clock::now();
  // Every stream has its first event within about a second (the latest snapshot at once).
  auto deadline = opened + 10s;
  auto all_delivered = [&] {
    auto ev = clients.Events();
    return std::all_of(ev.begin(), ev.end(), [](long e) { return e > 0; });
  };
  while (Clock::now() < deadline && !(clients.Ready() && all_delivered())) {
    if (!SleepFor(50ms)) return 130;
  }
  if (!clients.Error().empty() || clients.Open() != n || !all_delivered()) {
    auto ev = clients.Events();
    std::printf("streams failed: %d of %d open, %ld without an event, %d ended; %s\n", clients.Open(), n,
                static_cast<long>(std::count(ev.begin(), ev.end(), 0L)), clients.Ended(), clients.Error().c_str());
    return 1;
  }
  const auto first = clients.FirstEventSeconds();
  const double first_min = *std::min_element(first.begin(), first.end());
  const double first_max = *std::max_element(first.begin(), first.end());
  if (!SleepFor(1s)) return 130;
  auto before = clients.Events();
  auto busy = Measure(pid, b.opts.stream_window_s);
  if (!busy) return 130;
  auto after = clients.Events();
  const int ended = clients.Ended();
  long min_ev = -1, max_ev = 0, sum_ev = 0;
  for (int i = 0; i < n; ++i) {
    long d = after[i] - before[i];
    min_ev = min_ev < 0 ? d : std::min(min_ev, d);
    max_ev = std::max(max_ev, d);
    sum_ev += d;
  }
  clients.Close();
  // The departed clients are noticed and their tasks end.
  SleepFor(3s);
  const long rss_after_close = StatusKiB(pid, "VmRSS");

  std::printf("\n%-28s %12s %12s %12s %9s\n", "", "CPU/s", "RSS", "peak RSS", "threads");
  auto line = [](const char* label, const ResourceUse& u) {
    std::printf("%-28s %11.3f%% %9ld KiB %9ld KiB %9d%s\n", label, 100.0 * u.cpu_per_s, u.rss_kib, u.rss_peak_kib,
                u.threads, u.precise ? "" : "  (CPU in 10 ms ticks)");
  };
  line("idle (baseline)", *idle);
  line(("with " + std::to_string(n) + " streams").c_str(), *busy);
  std::printf("%-28s %11.3f%% %9.1f KiB\n", "per stream (minus idle)", 100.0 * (busy->cpu_per_s - idle->cpu_per_s) / n,
              static_cast<double>(busy->rss_kib - idle->rss_kib) / n);
  std::printf(
      "first event after %.3f to %.3f s from each stream's connect; per stream over the %d s window:\n"
      "  events min %ld, mean %.1f, max %ld; streams ended by the daemon meanwhile: %d\n"
      "RSS 3 s after the clients closed: %ld KiB\n",
      first_min, first_max, b.opts.stream_window_s, min_ev, static_cast<double>(sum_ev) / n, max_ev, ended,
      rss_after_close);
  round = StreamRound{idle->cpu_per_s, busy->cpu_per_s, static_cast<double>(idle->rss_kib),
                      static_cast<double>(busy->rss_kib)};
  std::printf("\nRatios of this round (with %d streams / idle):\n", n);
  std::printf("  streams/traffic/c%d CPU %.2fx   RSS %.2fx\n", n,
              idle->cpu_per_s > 0 ? busy->cpu_per_s / idle->cpu_per_s : 0.0,
              idle->rss_kib > 0 ? static_cast<double>(busy->rss_kib) / static_cast<double>(idle->rss_kib) : 0.0);
  if (idle->cpu_per_s <= 0) {
    std::printf("  (the idle daemon used no measurable CPU in %d s)\n", b.opts.idle_window_s);
  }
  return ended > 0 || min_ev <= 0 ? 1 : 0;
}

// --- idle connections -------------------------------------------------------------

// Opens n connections to the daemon from inside the sandbox that send nothing:
// 1,000 from each of the loopback addresses 127.0.0.2, 127.0.0.3, ... (the
// daemon bounds the connections of one client address). Runs on a thread of
// its own that enters the sandbox's network namespace; the sockets stay
// open until Close.
class IdleClients {
 public:
  static constexpr int kPerAddress = 1000;

  IdleClients(const std::string& netns, int n) {
    std::thread([&] { Open(netns, n); }).join();
  }
  ~IdleClients() { Close(); }
  void Close() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  int Connected() const { return static_cast<int>(fds_.size()); }
  const std::string& Error() const { return error_; }

 private:
  void Open(const std::string& netns, int n) {
    int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + netns + ": " + std::strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDaemonPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kBatch = 500;  // well inside the listen backlog
    for (int start = 0; start < n; start += kBatch) {
      std::vector<int> batch;
      for (int i = start; i < std::min(n, start + kBatch); ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
          error_ = std::string("socket: ") + std::strerror(errno);
          break;
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i / kPerAddress));
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
          error_ = std::string("connect: ") + std::strerror(errno);
          close(fd);
          continue;
        }
        batch.push_back(fd);
      }
      for (int fd : batch) {
        pollfd p{fd, POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          fds_.push_back(fd);
        } else {
          close(fd);
        }
      }
      if (!error_.empty()) break;
    }
  }

  std::vector<int> fds_;
  std::string error_;
};

int DescriptorCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++n;
  }
  return n;
}

int RunIdleBenchmark(Bench& b, lab::Daemon& daemon, IdleRound& round) {
  const pid_t pid = daemon.Pid();
  const int n = b.opts.idle_connections;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(n) + 256) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(n) + 256);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::printf(
      "\nIdle connections: %d connections that send nothing, held %d s; the daemon's resident\n"
      "memory, threads and descriptors before, with them open, and once they closed.\n",
      n, b.opts.idle_hold_s);
  if (!SleepFor(2s)) return 130;
  const long rss0 = StatusKiB(pid, "VmRSS");
  const int threads0 = ThreadCount(pid);
  const int fds0 = DescriptorCount(pid);

  IdleClients clients(b.box->NetnsPath(), n);
  if (!clients.Error().empty() || clients.Connected() != n) {
    std::printf("idle connections failed: %d of %d connected; %s\n", clients.Connected(), n, clients.Error().c_str());
    return 1;
  }
  // Every connection has reached the daemon.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (DescriptorCount(pid) < fds0 + n && Clock::now() < until) {
    if (!SleepFor(100ms)) return 130;
  }
  const int fds_open = DescriptorCount(pid);
  long peak = 0;
  const auto hold_until = Clock::now() + std::chrono::seconds(b.opts.idle_hold_s);
  while (Clock::now() < hold_until) {
    peak = std::max(peak, StatusKiB(pid, "VmRSS"));
    if (!SleepFor(250ms)) return 130;
  }
  const long rss_open = StatusKiB(pid, "VmRSS");
  const int threads_open = ThreadCount(pid);
  clients.Close();
  const auto closed_until = Clock::now() + std::chrono::seconds(30);
  while (DescriptorCount(pid) > fds0 && Clock::now() < closed_until) {
    if (!SleepFor(100ms)) return 130;
  }
  // The daemon hands freed memory back a moment later.
  const auto closed_at = Clock::now();
  if (!SleepFor(2s)) return 130;
  const long rss_closed_2s = StatusKiB(pid, "VmRSS");
  if (!SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(closed_at + 5s - Clock::now()))) return 130;
  const long rss_closed = StatusKiB(pid, "VmRSS");

  std::printf("\n%-34s %12s %9s %12s\n", "", "RSS", "threads", "descriptors");
  std::printf("%-34s %8ld KiB %9d %12d\n", "before", rss0, threads0, fds0);
  std::printf("%-34s %8ld KiB %9d %12d   (peak RSS %ld KiB)\n",
              ("with " + std::to_string(n) + " idle connections").c_str(), rss_open, threads_open, fds_open, peak);
  std::printf("%-34s %8ld KiB\n", "2 s after they closed", rss_closed_2s);
  std::printf("%-34s %8ld KiB %9d %12d   (memory files %ld KiB)\n", "5 s after they closed", rss_closed,
              ThreadCount(pid), DescriptorCount(pid), quenzo::testing::MemoryFileKiB(pid));
  std::printf("per idle connection: %.2f KiB\n", static_cast<double>(peak - rss0) / n);
  round = IdleRound{static_cast<double>(rss0), static_cast<double>(peak), static_cast<double>(rss_closed)};
  std::printf("\nAim: under 65536 KiB in all with %d idle connections: %s (%.2fx of the aim)\n", n,
              peak < 65536 ? "met" : "missed", static_cast<double>(peak) / 65536.0);
  std::printf("Aim: within 4096 KiB of before 5 s after they closed: %s (+%ld KiB)\n",
              rss_closed - rss0 <= 4096 ? "met" : "missed", rss_closed - rss0);
  return fds_open >= fds0 + n ? 0 : 1;
}

// --- start-up with a stored bridge -----------------------------------------------

// The bridge the start-up part stores: `bridge_ports` ports (veth links made
// in the sandbox) and one VLAN entry of `bridge_vlans` ids carried tagged by
// every port, as a router's saved bridge would be.
constexpr const char* kStartupBridge = "brstart0";
constexpr const char* kBridgeFile = "/etc/norvane-router/bridge.json";

std::string StartupPort(int i) { return "sbp" + std::to_string(i); }

std::string StoredBridge(int ports, int vlans) {
  nlohmann::json port_list = nlohmann::json::array();
  nlohmann::json members = nlohmann::json::array();
  for (int i = 0; i < ports; ++i) {
    port_list.push_back({{"id", "port-" + std::to_string(i)},
                         {"bridge", kStartupBridge},
                         {"interface", StartupPort(i)},
                         {"pvid", 1},
                         {"priority", 32},
                         {"path_cost", 10},
                         {"learn", true}});
    members.push_back(StartupPort(i));
  }
  const std::string ids = vlans == 1 ? "100" : "100-" + std::to_string(99 + vlans);
  nlohmann::json store = {
      {"bridges", {{{"id", "br-1"}, {"name", kStartupBridge}, {"mtu", 1500}, {"stp", "none"}, {"pvid", 1}}}},
      {"ports", port_list},
      {"vlans", {{{"id", "bvlan-1"}, {"bridge", kStartupBridge}, {"vlan_ids", ids}, {"tagged", members}}}}};
  return store.dump(2);
}

// One HTTP request (`request`, whole, asking the server to close) to
// 127.0.0.1:port from the calling thread (already in the sandbox's network
// namespace): the status of the answer, or -1 when nothing listens yet or no
// status line came. With body, the whole answer is read and its body kept.
int HttpOnce(int port, std::string_view request, std::string* body = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // A connection the listener has queued but not yet served is answered
      // once it serves: wait for that answer rather than asking again (a
      // held route answers once the daemon's start work has ended).
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while ((body != nullptr || reply.size() < 12) && poll(&p, 1, 120000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (reply.size() >= 12 && reply.starts_with("HTTP/1.")) status = ParseInt(reply.substr(9, 3)).value_or(-1);
    if (body != nullptr) {
      const auto end = reply.find("\r\n\r\n");
      *body = end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
  }
  close(fd);
  return status;
}

int TryHttp(int port) {
  return HttpOnce(port, "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The administrator's session token from a login, from the calling thread
// (in the sandbox's network namespace); empty when refused.
std::string LoginInside(int port, const std::string& password) {
  const std::string json = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const std::string request =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(json.size()) + "\r\n\r\n" + json;
  std::string body;
  if (HttpOnce(port, request, &body) != 200) return {};
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("token") && j["token"].is_string() ? j["token"].get<std::string>() : "";
}

// State letter of /proc/PID/stat; 0 when the process is gone.
char ProcessState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string ProcessComm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

struct StartupRun {
  std::string error;
  double answer_from_spawn_ms = 0;  // from starting the lab's wrapper
  double answer_from_exec_ms = 0;   // from the daemon's own program starting
  // With `held`: from the daemon's own program starting to the answer of a
  // firewall route, which the daemon holds until its start's host work (the
  // rule set's first apply among it) has ended; and the login on the way.
  double held_from_exec_ms = 0;
  double login_ms = 0;
  bool exec_seen = false;  // false: the exec happened before the first look
  int status = 0;
};

// Starts a daemon and times its first HTTP answer. The lab's wrapper (the
// sandbox script and its guard, both shell scripts) and taskset (the daemon
// runs on the servers' CPUs) run first and exec the daemon under the same
// pid: watching the pid's command name gives the moment the daemon itself
// starts, to a millisecond. With held, once the daemon answers, the
// administrator logs in and asks a firewall route (the address lists, which
// runs no host program): its answer comes once the start's host work has
// ended, the rule set in place.
StartupRun TimeStartup(Bench& b, const lab::Env& env, const std::string& password = {}, bool held = false) {
  StartupRun run;
  const std::string daemon_comm = std::filesystem::path(b.opts.daemon).filename().string().substr(0, 15);
  const auto spawned = Clock::now();
  lab::Daemon daemon(*b.box, lab::DaemonOptions{.args = {"-c", b.server.Text(), b.opts.daemon, "-addr",
                                                         "127.0.0.1:" + std::to_string(kDaemonPort), "-cli-addr",
                                                         "127.0.0.1:" + std::to_string(kDaemonCliPort)},
                                                .env = env,
                                                .binary = "/usr/bin/taskset"});
  const pid_t pid = daemon.Pid();
  std::optional<Clock::time_point> exec_at, answered_at, logged_in_at, held_at;
  bool first_look = true;
  std::thread([&] {
    int ns = open(b.box->NetnsPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      run.error = "cannot enter " + b.box->NetnsPath() + ": " + std::strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    const auto deadline = spawned + std::chrono::seconds(120);
    while (!g_interrupted.load()) {
      const auto now = Clock::now();
      if (!exec_at && ProcessComm(pid) == daemon_comm) {
        exec_at = now;
        run.exec_seen = !first_look;
      }
      first_look = false;
      const char state = ProcessState(pid);
      if (state == 0 || state == 'Z') {
        run.error = "the daemon ended before it answered";
        return;
      }
      if (exec_at) {
        int status = TryHttp(kDaemonPort);
        if (status > 0) {
          answered_at = Clock::now();
          run.status = status;
          if (held) {
            const std::string token = LoginInside(kDaemonPort, password);
            logged_in_at = Clock::now();
            if (token.empty()) {
              run.error = "the login after the start was refused";
              return;
            }
            const int got = HttpOnce(kDaemonPort,
                                     "GET /api/firewall/address-lists HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Authorization: Bearer " +
                                         token + "\r\nConnection: close\r\n\r\n");
            held_at = Clock::now();
            if (got != 200) {
              run.error = "the firewall route answered " + std::to_string(got);
            }
          }
          return;
        }
      }
      if (now > deadline) {
        run.error = "no answer within 120 s";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    run.error = "interrupted";
  }).join();
  if (!run.error.empty()) {
    run.error += "\n" + daemon.Output();
    return run;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  run.answer_from_spawn_ms = ms(*answered_at - spawned);
  run.answer_from_exec_ms = ms(*answered_at - *exec_at);
  if (held) {
    run.held_from_exec_ms = ms(*held_at - *exec_at);
    run.login_ms = ms(*logged_in_at - *answered_at);
  }
  return run;
}

// The filter rules the start-up part stores: `n` forward rules, each with a
// protocol, a port and a source network, as a large saved rule set would be.
constexpr const char* kFilterFile = "/etc/norvane-router/firewall/filter.json";
constexpr const char* kSettingsDir = "/etc/norvane-router";

std::string StoredFilterRules(int n) {
  nlohmann::json rules = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    rules.push_back({{"id", "filter-" + std::to_string(1000000 + i)},
                     {"order", i + 1},
                     {"chain", "forward"},
                     {"action", i % 3 == 0 ? "drop" : "accept"},
                     {"protocol", i % 2 == 0 ? "tcp" : "udp"},
                     {"dst_port", std::to_string(1024 + i % 60000)},
                     {"src_address", "10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24"},
                     {"comment", "rule number " + std::to_string(i)}});
  }
  return rules.dump(2);
}

// Empties the tables the daemon's rule set replaces, as after a boot.
bool FlushRuleTables(const lab::Sandbox& box) {
  lab::ExecOptions eo;
  eo.input =
      "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"
      "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n"
      "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n";
  return box.Exec({"iptables-restore"}, eo).Ok();
}

// Milliseconds of one command inside the sandbox on the CPUs `cpus`, timed
// there (no cost of entering the sandbox); negative when it failed.
double TimedInside(const lab::Sandbox& box, const std::string& cpus, const std::string& command) {
  auto r = box.Exec({"taskset", "-c", cpus, "sh", "-c",
                     "t0=$(date +%s%N); " + command + " || exit 1; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 ))"});
  if (!r.Ok()) return -1;
  return ParseInt(std::string_view(r.output).substr(0, r.output.find('\n'))).value_or(-1000) / 1000.0;
}

// Time from the daemon's start to its first HTTP answer, in the same sandbox,
// for four kinds of start: with no settings folder at all (the first start of
// a new router: the defaults are made and written), with the settings a start
// wrote ("none"), with a stored bridge (the ports exist in every kind; each
// bridge start begins with the bridge link gone, as after a boot) and with
// stored filter rules (each such start begins with empty tables, as after a
// boot); and, as the reference of the last kind, one iptables-restore of the
// rule set that daemon applied (read back with iptables-save), into empty
// tables. Kinds rotate their order round by round; one start of each kind
// goes first untimed.
int RunStartupBenchmark(Bench& b, const std::string& password) {
  const int ports = b.opts.bridge_ports;
  const int vlans = b.opts.bridge_vlans;
  const int rules = b.opts.startup_rules;
  std::printf(
      "\nStart-up: time from the daemon's start to its first HTTP answer (GET /api/auth/me, any\n"
      "status): with no settings folder (\"empty\"), with the settings an earlier start wrote (\"none\"),\n"
      "with bridge.json holding one bridge of %d ports x %d VLANs (the %d veth ports exist) and with\n"
      "%d stored filter rules (tables empty before). The daemon answers before its start's host work\n"
      "has ended, so the last kind is also timed to \"rules in place\": once it answers, the\n"
      "administrator logs in and asks a firewall route, which the daemon holds until that work (the\n"
      "rule set's first apply among it) has ended. Its reference: one iptables-restore of the rule\n"
      "set that start applied, into empty tables; the daemon and the reference on the servers' CPUs.\n"
      "%d rounds, each kind once per round, the order rotating, after one untimed start of each.\n"
      "\"exec\": from the daemon's own program starting; \"spawn\": from starting the lab's wrapper\n"
      "(two shell scripts, then taskset) that execs it.\n"
      "Load average before: %s\n",
      ports, vlans, ports, rules, b.opts.rounds, qb::LoadAverage().c_str());
  {
    std::string batch;
    for (int i = 0; i < ports; ++i) {
      batch += "link add " + StartupPort(i) + " type veth peer name " + StartupPort(i) + "p\n";
      batch += "link set " + StartupPort(i) + " up\nlink set " + StartupPort(i) + "p up\n";
    }
    lab::ExecOptions eo;
    eo.input = batch;
    auto r = b.box->Exec({"ip", "-batch", "-"}, eo);
    if (!r.Ok()) {
      std::fprintf(stderr, "cannot make the bridge ports: %s\n", r.Describe().c_str());
      return 1;
    }
  }
  const std::string stored = StoredBridge(ports, vlans);
  const std::string stored_rules = rules > 0 ? StoredFilterRules(rules) : std::string();
  const std::string saved_rules = std::string(kWorkDir) + "/applied-rules.save";
  lab::Env env = b.opts.daemon_env;
  env["NORVANE_ADMIN_PASSWORD"] = password;

  enum Kind { kEmpty, kNone, kBridge, kRules, kKinds };
  const char* kind_names[kKinds] = {"empty", "none", "bridge", "rules"};
  std::vector<Kind> kinds = {kEmpty, kNone, kBridge};
  if (rules > 0) kinds.push_back(kRules);

  // One start of a kind from the same state as every other of its kind.
  auto start = [&](Kind kind, StartupRun& out) {
    b.box->Exec({"ip", "link", "del", kStartupBridge});  // absent after other kinds: fine
    bool ready = FlushRuleTables(*b.box);
    if (kind == kEmpty) {
      ready = ready && b.box->Exec({"rm", "-rf", kSettingsDir}).Ok();
    } else {
      ready = ready && (kind == kBridge ? b.box->WriteFile(kBridgeFile, stored)
                                        : !b.box->FileExists(kBridgeFile) || b.box->RemoveFile(kBridgeFile));
      ready = ready && (kind == kRules ? b.box->WriteFile(kFilterFile, stored_rules)
                                       : !b.box->FileExists(kFilterFile) || b.box->RemoveFile(kFilterFile));
    }
    if (!ready) {
      out.error = "cannot set up the stored settings";
      return false;
    }
    out = TimeStartup(b, env, password, kind == kRules);
    if (!out.error.empty()) return false;
    if (kind == kBridge) {
      // The apply happened: every port is in the bridge (the daemon has stopped
      // by now; the bridge stays).
      auto r = b.box->Exec({"ip", "-o", "link", "show", "master", kStartupBridge});
      const auto attached = std::count(r.output.begin(), r.output.end(), '\n');
      if (!r.Ok() || attached != ports) {
        out.error = "after the start " + std::to_string(attached) + " of " + std::to_string(ports) +
                    " ports are in the bridge: " + r.Describe() + " " + r.output;
        return false;
      }
    }
    if (kind == kRules) {
      // The apply happened before the first answer: every stored rule is in
      // the forward chain.
      auto r = b.box->Exec({"sh", "-c", "iptables-save -t filter | grep -c '^-A FORWARD .*id:filter-1'"});
      const int applied = ParseInt(std::string_view(r.output).substr(0, r.output.find('\n'))).value_or(-1);
      if (applied != rules) {
        out.error = "after the start " + std::to_string(applied) + " of " + std::to_string(rules) +
                    " rules are in the forward chain: " + r.Describe();
        return false;
      }
    }
    return true;
  };

  StartupRun warm;
  for (Kind kind : kinds) {
    if (!start(kind, warm)) {
      std::fprintf(stderr, "untimed start (%s): %s\n", kind_names[kind], warm.error.c_str());
      return 1;
    }
    if (kind == kRules &&
        !b.box->Exec({"sh", "-c", "mkdir -p " + std::string(kWorkDir) + " && iptables-save > " + saved_rules}).Ok()) {
      std::fprintf(stderr, "cannot read back the applied rule set\n");
      return 1;
    }
  }
  std::vector<double> exec_ms[kKinds], spawn_ms[kKinds], restore_ms, in_place_ms;
  std::printf("\n%-7s %-10s %14s %14s %7s\n", "round", "kind", "from exec", "from spawn", "status");
  for (int r = 0; r < b.opts.rounds && !g_interrupted.load(); ++r) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Kind kind = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      StartupRun out;
      if (!start(kind, out)) {
        std::fprintf(stderr, "round %d (%s): %s\n", r + 1, kind_names[kind], out.error.c_str());
        return 1;
      }
      std::printf("%-7d %-10s %11.1f ms %11.1f ms %7d%s\n", r + 1, kind_names[kind], out.answer_from_exec_ms,
                  out.answer_from_spawn_ms, out.status, out.exec_seen ? "" : "  (exec before the first look)");
      exec_ms[kind].push_back(out.answer_from_exec_ms);
      spawn_ms[kind].push_back(out.answer_from_spawn_ms);
      if (kind == kRules) {
        std::printf("%-7d %-10s %11.1f ms %14s %7d  (login %.1f ms)\n", r + 1, "in place", out.held_from_exec_ms, "",
                    200, out.login_ms);
        in_place_ms.push_back(out.held_from_exec_ms);
        if (!FlushRuleTables(*b.box)) {
          std::fprintf(stderr, "cannot empty the tables\n");
          return 1;
        }
        const double ms = TimedInside(*b.box, b.server.Text(), "iptables-restore < " + saved_rules);
        if (ms < 0) {
          std::fprintf(stderr, "iptables-restore of the applied rule set failed\n");
          return 1;
        }
        restore_ms.push_back(ms);
        std::printf("%-7d %-10s %11.1f ms\n", r + 1, "restore", ms);
      }
      std::fflush(stdout);
    }
  }
  FlushRuleTables(*b.box);
  b.box->Exec({"ip", "link", "del", kStartupBridge});
  b.box->RemoveFile(kBridgeFile);
  b.box->RemoveFile(kFilterFile);
  for (int i = 0; i < ports; ++i) b.box->Exec({"ip", "link", "del", StartupPort(i)});
  if (exec_ms[kNone].empty()) return 130;

  std::printf("\nMedians of %zu rounds:\n", exec_ms[kNone].size());
  for (Kind kind : kinds) {
    std::printf("  %-8s %9.1f ms from exec   %9.1f ms from spawn\n", kind_names[kind], qb::Median(exec_ms[kind]),
                qb::Median(spawn_ms[kind]));
  }
  if (rules > 0) {
    std::printf("  %-8s %9.1f ms from exec (rules: the answer of a held route, the rule set in place)\n", "in place",
                qb::Median(in_place_ms));
    std::printf("  %-8s %9.1f ms (one iptables-restore of the %d rules' applied set)\n", "restore",
                qb::Median(restore_ms), rules);
  }
  // Each round's kinds ran side by side: the ratios are taken within the
  // round, then their median.
  const double ratio = qb::MedianRatio(exec_ms[kBridge], exec_ms[kNone]);
  std::printf("\nRatios of this run, the median of the per-round ratios:\n");
  std::printf("  startup/bridge_p%d_v%d from exec %.2fx of none, from spawn %.2fx; aim within 1.5x: %s\n", ports, vlans,
              ratio, qb::MedianRatio(spawn_ms[kBridge], spawn_ms[kNone]), ratio <= 1.5 ? "met" : "missed");
  std::printf("    from exec per round: %s\n", qb::RatioLine(exec_ms[kBridge], exec_ms[kNone]).c_str());
  std::printf("  startup/empty from exec %.1f ms; aim 300 ms or less: %s\n", qb::Median(exec_ms[kEmpty]),
              qb::Median(exec_ms[kEmpty]) <= 300 ? "met" : "missed");
  if (rules > 0) {
    // The aim is on the answer with the host's rules in place; the first
    // answer (which no longer waits for them) is shown beside it.
    const double rules_ratio = qb::MedianRatio(in_place_ms, restore_ms);
    std::printf(
        "  startup/rules_%d from exec to the rules in place %.2fx of one iptables-restore; aim 2x or less: %s\n", rules,
        rules_ratio, rules_ratio <= 2.0 ? "met" : "missed");
    std::printf("    per round: %s\n", qb::RatioLine(in_place_ms, restore_ms).c_str());
    std::printf("  startup/rules_%d from exec to the first answer %.2fx of one iptables-restore\n", rules,
                qb::MedianRatio(exec_ms[kRules], restore_ms));
    std::printf("    per round: %s\n", qb::RatioLine(exec_ms[kRules], restore_ms).c_str());
  }
  std::printf("Load average after: %s\n", qb::LoadAverage().c_str());
  return 0;
}

int Main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    Usage();
    return 2;
  }
  Bench b;
  b.opts = *parsed;
  if (geteuid() != 0) {
    std::fprintf(stderr, "quenzo-http-bench runs as root (lab sandboxes)\n");
    return 2;
  }
  if (auto why = lab::Unavailable()) {
    std::fprintf(stderr, "the lab is unavailable: %s\n", why->c_str());
    return 2;
  }
  for (const char* tool : {"wrk", "nginx", "taskset"}) {
    if (!HaveProgram(tool)) {
      std::fprintf(stderr, "missing %s: run scripts/deps.sh bench\n", tool);
      return 2;
    }
  }
  if (access(b.opts.daemon.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no daemon binary at %s\n", b.opts.daemon.c_str());
    return 2;
  }
  b.cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (b.cpus < 2) {
    std::fprintf(stderr, "needs at least 2 CPUs (wrk and the servers apart)\n");
    return 2;
  }
  // On a shared machine the caller picks the CPUs (QUENZO_BENCH_CLIENT_CPUS
  // for wrk, QUENZO_BENCH_SERVER_CPUS for the servers) and the rounds.
  auto run = qb::ReadRunSettings();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 2;
  }
  b.client = run->client;
  b.server = run->server;
  b.run_dir = run->run_dir;
  if (b.opts.rounds == 0) b.opts.rounds = run->rounds;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  lab::Sandbox box("hbench");
  b.box = &box;
  std::printf("sandbox %s; %d CPUs, load %s; wrk on CPUs %s, the servers on %s; %d rounds\n", box.Name().c_str(),
              b.cpus, qb::LoadAverage().c_str(), b.client.Text().c_str(), b.server.Text().c_str(), b.opts.rounds);
  if (b.opts.links > 0) {
    std::string batch;
    for (int i = 0; i < b.opts.links / 2; ++i) {
      batch += "link add hb" + std::to_string(i) + " type veth peer name hb" + std::to_string(i) + "p\n";
    }
    for (int i = 0; i < b.opts.links / 2; ++i) {
      batch += "link set hb" + std::to_string(i) + " up\nlink set hb" + std::to_string(i) + "p up\n";
    }
    lab::ExecOptions eo;
    eo.input = batch;
    auto r = box.Exec({"ip", "-batch", "-"}, eo);
    if (!r.Ok()) {
      std::fprintf(stderr, "cannot make the veth links: %s\n", r.Describe().c_str());
      return 1;
    }
  }
  if (b.opts.routes > 0) {
    // Routes the status endpoint must not read one by one: /32s in 10.0.0.0/8,
    // every other one in table 100.
    std::string batch;
    for (int i = 0; i < b.opts.routes; ++i) {
      batch += "route add blackhole 10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255) + "/32" + (i % 2 == 1 ? " table 100\n" : "\n");
    }
    lab::ExecOptions eo;
    eo.input = batch;
    auto r = box.Exec({"ip", "-batch", "-"}, eo);
    if (!r.Ok()) {
      std::fprintf(stderr, "cannot add the routes: %s\n", r.Describe().c_str());
      return 1;
    }
    std::printf("%d routes added (half of them in table 100)\n", b.opts.routes);
  }
  for (const auto& [k, v] : b.opts.daemon_env) {
    std::printf("daemon environment: %s=%s\n", k.c_str(), v.c_str());
  }
  // A daemon of its own for each part: the streams' baseline is a daemon
  // that never served the load of the first part.
  // The first daemon creates the administrator with this password; the
  // second finds the account stored.
  const std::string password = RandomHex(16);
  auto start_daemon = [&]() -> std::unique_ptr<lab::Daemon> {
    lab::Env env = b.opts.daemon_env;
    env["NORVANE_ADMIN_PASSWORD"] = password;
    // Started on the servers' CPUs, so that it sizes its event loops to them
    // as nginx sizes its workers.
    auto d = std::make_unique<lab::Daemon>(
        box, lab::DaemonOptions{
                 .args = {"-c", b.server.Text(), b.opts.daemon, "-addr", "127.0.0.1:" + std::to_string(kDaemonPort),
                          "-cli-addr", "127.0.0.1:" + std::to_string(kDaemonCliPort)},
                 .env = env,
                 .binary = "/usr/bin/taskset"});
    if (!d->WaitForPort(kDaemonPort, 30s)) {
      std::fprintf(stderr, "the daemon did not listen:\n%s\n", d->Output().c_str());
      return nullptr;
    }
    std::string why;
    auto token = Login(box, password, why);
    if (!token) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return nullptr;
    }
    b.token = *token;
    return d;
  };
  auto ended = [](lab::Daemon& d) {
    if (d.Running()) return false;
    std::fprintf(stderr, "the daemon ended during the run:\n%s\n", d.Output().c_str());
    return true;
  };

  int rc = 0;
  std::fflush(stdout);  // before any message on standard error
  if (b.opts.run_wrk) {
    auto daemon = start_daemon();
    if (!daemon) return 1;
    rc = RunWrkBenchmarks(b, *daemon);
    if (ended(*daemon)) rc = 1;
  }
  // The idle connections and the streams: a fresh daemon in each round;
  // their figures round by round, then the medians. `measure` takes the
  // round's daemon and answers its part's status; -1 when no daemon started.
  auto each_round = [&](const char* part_name, const auto& measure) {
    int part = 0;
    for (int round = 1; round <= b.opts.rounds && part == 0 && !g_interrupted.load(); ++round) {
      std::printf("\n%s, round %d of %d (load %s)\n", part_name, round, b.opts.rounds, qb::LoadAverage().c_str());
      std::fflush(stdout);
      auto daemon = start_daemon();
      if (!daemon) return -1;
      part = measure(*daemon);
      if (ended(*daemon)) part = 1;
    }
    return part;
  };
  if (b.opts.run_idle && rc != 130 && !g_interrupted.load()) {
    std::vector<double> before, peak, closed;
    const int part = each_round("idle connections", [&](lab::Daemon& daemon) {
      IdleRound figures;
      const int s = RunIdleBenchmark(b, daemon, figures);
      before.push_back(figures.before_kib);
      peak.push_back(figures.peak_kib);
      closed.push_back(figures.closed_kib);
      return s;
    });
    if (part < 0) return 1;
    std::printf(
        "\nidle connections, medians of %zu rounds: RSS before %.0f KiB, peak with %d open %.0f KiB, after they\n"
        "closed %.0f KiB; aim under 65536 KiB in all: %s\n",
        peak.size(), qb::Median(before), b.opts.idle_connections, qb::Median(peak), qb::Median(closed),
        qb::Median(peak) < 65536 ? "met" : "missed");
    rc = rc != 0 ? rc : part;
  }
  if (b.opts.run_streams && rc != 130 && !g_interrupted.load()) {
    std::vector<double> idle_cpu, busy_cpu, idle_rss, busy_rss;
    const int part = each_round("event streams", [&](lab::Daemon& daemon) {
      StreamRound figures;
      const int s = RunStreamBenchmark(b, daemon, figures);
      idle_cpu.push_back(figures.idle_cpu);
      busy_cpu.push_back(figures.busy_cpu);
      idle_rss.push_back(figures.idle_rss);
      busy_rss.push_back(figures.busy_rss);
      return s;
    });
    if (part < 0) return 1;
    std::printf("\nstreams/traffic/c%d, with the streams / idle per round: CPU %s; RSS %s\n", b.opts.streams,
                qb::RatioLine(busy_cpu, idle_cpu).c_str(), qb::RatioLine(busy_rss, idle_rss).c_str());
    rc = rc != 0 ? rc : part;
  }
  if (b.opts.run_startup && rc != 130 && !g_interrupted.load()) {
    std::fflush(stdout);
    int s = RunStartupBenchmark(b, password);
    rc = rc != 0 ? rc : s;
  }
  return g_interrupted.load() ? 130 : rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenzo-http-bench: %s\n", e.what());
    return 1;
  }
}
