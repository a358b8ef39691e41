// quenzo-routes-bench: the static route endpoints of the real daemon with a
// full routing table, measured inside a lab sandbox.
//
// Two sandboxes, each with a veth link and a daemon of its own that stores
// 100 route groups and a default route: the "empty" one, and the "full" one
// whose kernel table holds a million host routes of the routing daemon (ip
// -batch, proto bird, metric 20) before its daemon starts, as a router's
// does after a reboot. Each of QUENZO_BENCH_ROUNDS rounds (default 3;
// --rounds) measures both sides, their order swapping round by round, and
// each side's daemon against its reference; the ratios are taken within
// each round, then their median. The daemons and the reference's `ip` run
// on QUENZO_BENCH_SERVER_CPUS, wrk on QUENZO_BENCH_CLIENT_CPUS.
//
// 1. POST /api/routes: wrk, one connection, sends the same stored route
//    again and again (the daemon replaces it in place: one `ip route
//    replace` and one write of the routes file per request); its p50 and
//    p99 against those of `ip route replace` of the same route run by this
//    program inside the sandbox's network namespace. Both sides are
//    measured: the aim is within 5x of ip, and no worse with the full table
//    than with an empty one.
// 2. GET /api/routes: wrk, one connection, against `ip -j -4 route show
//    table all` (its whole output read by this program). The daemon's peak
//    resident memory during the requests (VmHWM after clear_refs) is
//    reported with ip's own peak.
//
// Every figure is measured in this run; the ratios compare figures of this
// run only. Run as root through scripts/bench-routes; nothing here touches
// the machine's own network.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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

extern char** environ;

namespace {

namespace lab = quenzo::lab;
namespace qb = quenzo::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string daemon;
  int routes = 1'000'000;
  int groups = 100;
  int post_seconds = 10;  // one wrk run of POSTs
  int get_seconds = 20;   // one wrk run of GETs
  int spawns = 300;       // reference runs of `ip route replace`
  int listings = 5;       // reference runs of `ip -j -4 route show table all`
  int rounds = 0;         // alternating rounds; 0: QUENZO_BENCH_ROUNDS
  qb::RunSettings run;
};

constexpr int kPort = 18090;
constexpr const char* kWorkDir = "/run/routes-bench";  // inside the sandbox
constexpr const char* kGateway = "192.168.1.1";
constexpr const char* kMeasured = "10.250.0.0/24";

void Usage() {
  std::fprintf(stderr,
               "usage: quenzo-routes-bench --daemon BINARY [--routes N] [--groups N] [--post-seconds S]\n"
               "         [--get-seconds S] [--spawns N] [--listings N] [--rounds N]\n"
               "Runs as root; the daemon binary may also come from $QUENZO_DAEMON_BINARY.\n");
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
    const std::string_view a = argv[i];
    auto number = [&](int& out, int min) {
      auto n = i + 1 < argc ? ParseInt(argv[++i]) : std::nullopt;
      if (!n || *n < min) return false;
      out = *n;
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      return std::nullopt;
    } else if (a == "--daemon" && i + 1 < argc) {
      o.daemon = argv[++i];
    } else if (a == "--routes") {
      ok = number(o.routes, 0);
    } else if (a == "--groups") {
      ok = number(o.groups, 0);
    } else if (a == "--post-seconds") {
      ok = number(o.post_seconds, 1);
    } else if (a == "--get-seconds") {
      ok = number(o.get_seconds, 1);
    } else if (a == "--spawns") {
      ok = number(o.spawns, 10);
    } else if (a == "--listings") {
      ok = number(o.listings, 1);
    } else if (a == "--rounds") {
      ok = number(o.rounds, 3);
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

std::string RandomHex(int bytes) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xffu;
    out += "0123456789abcdef"[v >> 4];
    out += "0123456789abcdef"[v & 15];
  }
  return out;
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

// Makes the process's VmHWM start again from its current resident set.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// --- the reference: ip run by this program in the sandbox's network namespace --

struct SpawnResult {
  bool ok = false;
  double ms = 0;
  long maxrss_kib = 0;
  std::size_t bytes = 0;  // standard output read
};

// Runs argv (ip from PATH) with stdout read and discarded, stderr to
// /dev/null; the child inherits the calling thread's network namespace.
SpawnResult Spawn(const std::vector<std::string>& argv) {
  SpawnResult res;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(null);
  if (rc != 0) {
    close(out[0]);
    return res;
  }
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    res.bytes += static_cast<std::size_t>(n);
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  res.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  res.maxrss_kib = ru.ru_maxrss;
  res.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

// Runs fn on a thread that entered the network namespace at netns.
template <class Fn>
bool InNetns(const std::string& netns, Fn fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (entered) fn();
  });
  t.join();  // the thread ends in the namespace; nothing else runs there
  return entered;
}

// --- wrk --------------------------------------------------------------------------

// Printed by wrk at the end of a run: counts and latency percentiles.
constexpr const char* kReport = R"(done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("ROUTES-BENCH %d %d %d %d %d %d %d %d %d %d %d\n",
    summary.duration, summary.requests, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50.0), latency:percentile(99.0), latency.mean))
end
)";

struct WrkResult {
  bool ok = false;
  std::string error;
  long requests = 0;
  long bytes = 0;
  long errors = 0;
  double p50_ms = 0, p99_ms = 0, mean_ms = 0;
};

// wrk (on `cpus`) with one connection against the daemon's path; `script` sets the
// method and body (and ends with the report).
WrkResult RunWrk(const lab::Sandbox& box, const qb::CpuSet& cpus, const std::string& token, const std::string& path,
                 const std::string& script, int seconds) {
  WrkResult res;
  const std::string file = std::string(kWorkDir) + "/wrk-" + RandomHex(4) + ".lua";
  if (!box.WriteFile(file, script + kReport)) {
    res.error = "cannot write the wrk script";
    return res;
  }
  lab::ExecOptions eo;
  eo.timeout = std::chrono::seconds(seconds + 120);
  eo.merge_stderr = false;
  auto r = box.Exec(
      {"taskset", "-c", cpus.Text(), "wrk", "-t", "1", "-c", "1", "-d", std::to_string(seconds) + "s", "--timeout",
       "60s", "-H", "Authorization: Bearer " + token, "-s", file, "http://127.0.0.1:" + std::to_string(kPort) + path},
      eo);
  if (!r.Ok()) {
    res.error = "wrk: " + r.Describe() + " " + r.error;
    return res;
  }
  const auto at = r.output.find("ROUTES-BENCH ");
  if (at == std::string::npos) {
    res.error = "wrk printed no report: " + r.output;
    return res;
  }
  std::stringstream s(r.output.substr(at + 13));
  double duration = 0, requests = 0, bytes = 0, connect = 0, read = 0, write = 0, status = 0, timeout = 0;
  double p50 = 0, p99 = 0, mean = 0;
  s >> duration >> requests >> bytes >> connect >> read >> write >> status >> timeout >> p50 >> p99 >> mean;
  if (!s) {
    res.error = "unreadable wrk report: " + r.output.substr(at);
    return res;
  }
  res.requests = static_cast<long>(requests);
  res.bytes = static_cast<long>(bytes);
  res.errors = static_cast<long>(connect + read + write + timeout + status);
  res.p50_ms = p50 / 1000;
  res.p99_ms = p99 / 1000;
  res.mean_ms = mean / 1000;
  res.ok = res.requests > 0 && res.errors == 0;
  if (!res.ok) {
    res.error = "wrk: " + std::to_string(res.errors) + " errors in " + std::to_string(res.requests) + " requests";
  }
  return res;
}

// --- the two sides ------------------------------------------------------------------

std::optional<std::string> Login(const lab::Sandbox& box, const std::string& password) {
  nlohmann::json body = {{"username", "admin"}, {"password", password}};
  auto res = box.Http("POST", kPort, "/api/auth/login", body.dump(), {{"Content-Type", "application/json"}});
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (res.status != 200 || !j.is_object() || !j.contains("token")) {
    std::fprintf(stderr, "login: %d %s %s\n", res.status, res.error.c_str(), res.body.c_str());
    return std::nullopt;
  }
  return j["token"].get<std::string>();
}

// The id a POST /api/routes answered, or "".
std::string SaveRoute(const lab::Sandbox& box, const std::string& token, const nlohmann::json& route) {
  auto res = box.Http("POST", kPort, "/api/routes", route.dump(),
                      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, 60s);
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (res.status != 200 || !j.is_object() || !j.contains("id")) {
    std::fprintf(stderr, "POST /api/routes: %d %s %s\n", res.status, res.error.c_str(), res.body.c_str());
    return "";
  }
  return j["id"].get<std::string>();
}

bool AddRoutes(const lab::Sandbox& box, int count) {
  const auto t0 = Clock::now();
  // In slices, so that no single ip -batch input gets huge.
  constexpr int kSlice = 100'000;
  for (int start = 0; start < count; start += kSlice) {
    std::string batch;
    for (int i = start; i < std::min(count, start + kSlice); ++i) {
      batch += "route add 100." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255) + "/32 via " + kGateway + " proto bird metric 20\n";
    }
    lab::ExecOptions eo;
    eo.input = std::move(batch);
    eo.timeout = 20min;
    if (auto r = box.Exec({"ip", "-batch", "-"}, eo); !r.Ok()) {
      std::fprintf(stderr, "ip -batch: %s\n", r.Describe().c_str());
      return false;
    }
  }
  std::printf("  added %d routes in %.1f s\n", count, std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

// One round's figures of a side.
struct Round {
  WrkResult post;
  double ip_p50_ms = NAN, ip_p99_ms = NAN;
  WrkResult get;
  std::size_t get_bytes = 0;  // one answer, with its headers
  long daemon_rss_kib = 0;
  long daemon_peak_growth_kib = 0;
  double ip_list_ms = NAN;
  long ip_list_maxrss_kib = 0;
  std::size_t ip_list_bytes = 0;
};

// A sandbox with its daemon, its kernel table and the stored routes: the
// empty side holds no routes of the routing daemon, the full side
// `routes` of them, there before its daemon starts (as after a reboot).
// Both store the same route groups and the measured route.
struct Side {
  std::string label;
  int routes = 0;
  std::unique_ptr<lab::Sandbox> box;
  std::unique_ptr<lab::Daemon> daemon;
  std::string token;
  nlohmann::json measured;
  std::vector<Round> rounds;
};

bool SetUp(const Options& o, const std::string& password, Side& side) {
  side.box = std::make_unique<lab::Sandbox>(side.label == "empty" ? "rbe" : "rbf");
  lab::Sandbox& box = *side.box;
  std::printf("%s: sandbox %s, %d routes of the routing daemon\n", side.label.c_str(), box.Name().c_str(), side.routes);
  std::fflush(stdout);
  lab::ExecOptions eo;
  eo.input = "link add v1 type veth peer name v2\nlink set v1 up\nlink set v2 up\naddr add 192.168.1.2/24 dev v1\n";
  if (auto r = box.Exec({"ip", "-batch", "-"}, eo); !r.Ok() || !box.Exec({"mkdir", "-p", kWorkDir}).Ok()) {
    std::fprintf(stderr, "cannot set the sandbox up: %s\n", r.Describe().c_str());
    return false;
  }
  if (side.routes > 0 && !AddRoutes(box, side.routes)) return false;
  // On the servers' CPUs from its first instruction (it sizes its threads
  // to them).
  side.daemon = std::make_unique<lab::Daemon>(
      box, lab::DaemonOptions{.args = {"-c", o.run.server.Text(), o.daemon, "-addr",
                                       "127.0.0.1:" + std::to_string(kPort), "-cli-addr", "127.0.0.1:18292"},
                              .env = {{"NORVANE_ADMIN_PASSWORD", password}},
                              .binary = "/usr/bin/taskset"});
  if (!side.daemon->WaitForPort(kPort, 120s)) {
    std::fprintf(stderr, "the daemon did not listen:\n%s\n", side.daemon->Output().c_str());
    return false;
  }
  auto token = Login(box, password);
  if (!token) return false;
  side.token = *token;
  for (int i = 0; i < o.groups; ++i) {
    const std::string dst = "10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
    if (SaveRoute(box, side.token, {{"dst_address", dst}, {"gateway", kGateway}, {"distance", 1}}).empty())
      return false;
  }
  if (SaveRoute(box, side.token, {{"dst_address", "default"}, {"gateway", kGateway}, {"distance", 1}}).empty()) {
    return false;
  }
  // The measured route, stored: every request after this one replaces it
  // in place.
  side.measured = {{"dst_address", kMeasured}, {"gateway", kGateway}, {"distance", 1}};
  const std::string id = SaveRoute(box, side.token, side.measured);
  if (id.empty()) return false;
  side.measured["id"] = id;
  std::printf("  daemon up; measured route %s\n", id.c_str());
  return true;
}

// One round on a side: the POSTs against `ip route replace`, then the
// listing against `ip -j -4 route show table all`.
bool RunRound(const Options& o, Side& side, Round& round) {
  lab::Sandbox& box = *side.box;
  const pid_t pid = side.daemon->Pid();
  const std::string post_script = "wrk.method = \"POST\"\nwrk.body = '" + side.measured.dump() +
                                  "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  round.post = RunWrk(box, o.run.client, side.token, "/api/routes", post_script, o.post_seconds);
  if (!round.post.ok) {
    std::fprintf(stderr, "%s\n", round.post.error.c_str());
    return false;
  }

  // The reference: the very command the daemon runs for this route, on the
  // servers' CPUs.
  std::vector<double> spawn_ms;
  const bool entered = InNetns(box.NetnsPath(), [&] {
    if (!qb::PinThisThread(o.run.server)) return;
    for (int i = 0; i < o.spawns; ++i) {
      auto r = Spawn({"ip", "route", "replace", kMeasured, "via", kGateway, "metric", "1", "proto", "static"});
      if (!r.ok) return;
      spawn_ms.push_back(r.ms);
    }
  });
  if (!entered || spawn_ms.size() != static_cast<std::size_t>(o.spawns)) {
    std::fprintf(stderr, "ip route replace failed in the sandbox\n");
    return false;
  }
  round.ip_p50_ms = Percentile(spawn_ms, 50);
  round.ip_p99_ms = Percentile(spawn_ms, 99);

  // The listing. The first requests are the warm-up (and give the body's
  // size); the measured ones follow.
  auto warm = RunWrk(box, o.run.client, side.token, "/api/routes", "", 5);
  if (!warm.ok) {
    std::fprintf(stderr, "%s\n", warm.error.c_str());
    return false;
  }
  round.get_bytes = static_cast<std::size_t>(warm.bytes / std::max(1L, warm.requests));
  round.daemon_rss_kib = StatusKiB(pid, "VmRSS");
  ResetPeak(pid);
  round.get = RunWrk(box, o.run.client, side.token, "/api/routes", "", o.get_seconds);
  round.daemon_peak_growth_kib = StatusKiB(pid, "VmHWM") - round.daemon_rss_kib;
  if (!round.get.ok) {
    std::fprintf(stderr, "%s\n", round.get.error.c_str());
    return false;
  }
  std::vector<double> list_ms;
  InNetns(box.NetnsPath(), [&] {
    if (!qb::PinThisThread(o.run.server)) return;
    for (int i = 0; i < o.listings; ++i) {
      auto r = Spawn({"ip", "-j", "-4", "route", "show", "table", "all"});
      if (!r.ok) return;
      list_ms.push_back(r.ms);
      round.ip_list_maxrss_kib = std::max(round.ip_list_maxrss_kib, r.maxrss_kib);
      round.ip_list_bytes = r.bytes;
    }
  });
  if (list_ms.size() != static_cast<std::size_t>(o.listings)) {
    std::fprintf(stderr, "ip -j route show failed in the sandbox\n");
    return false;
  }
  double sum = 0;
  for (double v : list_ms) sum += v;
  round.ip_list_ms = sum / static_cast<double>(list_ms.size());
  if (!side.daemon->Running()) {
    std::fprintf(stderr, "the daemon ended during the run:\n%s\n", side.daemon->Output().c_str());
    return false;
  }
  std::printf("  %-5s POST p50 %.2f ms p99 %.2f ms (ip %.2f / %.2f ms); GET mean %.1f ms (ip %.1f ms), %.1f MiB\n",
              side.label.c_str(), round.post.p50_ms, round.post.p99_ms, round.ip_p50_ms, round.ip_p99_ms,
              round.get.mean_ms, round.ip_list_ms, static_cast<double>(round.get_bytes) / (1 << 20));
  std::fflush(stdout);
  return true;
}

template <typename F>
std::vector<double> Figures(const Side& side, F of) {
  std::vector<double> out;
  for (const Round& r : side.rounds) out.push_back(of(r));
  return out;
}

void Print(const Options& o, const Side& empty, const Side& full) {
  auto post_p99 = [](const Round& r) { return r.post.p99_ms; };
  auto ip_p99 = [](const Round& r) { return r.ip_p99_ms; };
  auto get_mean = [](const Round& r) { return r.get.mean_ms; };
  auto ip_list = [](const Round& r) { return r.ip_list_ms; };
  std::printf("\nmedians of %zu rounds; ratios: each round's, then their median\n", empty.rounds.size());
  std::printf("\nPOST /api/routes (one connection; the same stored route replaced in place)\n");
  std::printf("  %-14s %10s %10s %12s %12s\n", "kernel routes", "p50", "p99", "ip p50", "ip p99");
  for (const Side* s : {&empty, &full}) {
    std::printf("  %-14d %7.2f ms %7.2f ms %9.2f ms %9.2f ms\n", s->routes,
                qb::Median(Figures(*s, [](const Round& r) { return r.post.p50_ms; })),
                qb::Median(Figures(*s, post_p99)), qb::Median(Figures(*s, [](const Round& r) { return r.ip_p50_ms; })),
                qb::Median(Figures(*s, ip_p99)));
  }
  for (const Side* s : {&empty, &full}) {
    std::printf("  p99 / ip p99, %d routes: %s (aim: within 5x)\n", s->routes,
                qb::RatioLine(Figures(*s, post_p99), Figures(*s, ip_p99)).c_str());
  }
  std::printf("  p99 full / p99 empty: %s (aim: no worse than 1x, within noise)\n",
              qb::RatioLine(Figures(full, post_p99), Figures(empty, post_p99)).c_str());
  std::printf("\nGET /api/routes (one connection) against ip -j -4 route show table all\n");
  std::printf("  %-14s %10s %11s %11s %13s %12s %13s\n", "kernel routes", "answer MiB", "mean", "ip mean", "daemon RSS",
              "peak growth", "ip max RSS");
  for (const Side* s : {&empty, &full}) {
    const Round& last = s->rounds.back();
    std::printf(
        "  %-14d %10.1f %8.1f ms %8.1f ms %9.1f MiB %8.1f MiB %9.1f MiB\n", s->routes,
        static_cast<double>(last.get_bytes) / (1 << 20), qb::Median(Figures(*s, get_mean)),
        qb::Median(Figures(*s, ip_list)),
        qb::Median(Figures(*s, [](const Round& r) { return static_cast<double>(r.daemon_rss_kib); })) / 1024,
        qb::Median(Figures(*s, [](const Round& r) { return static_cast<double>(r.daemon_peak_growth_kib); })) / 1024,
        static_cast<double>(last.ip_list_maxrss_kib) / 1024);
  }
  for (const Side* s : {&empty, &full}) {
    std::printf("  mean / ip mean, %d routes: %s\n", s->routes,
                qb::RatioLine(Figures(*s, get_mean), Figures(*s, ip_list)).c_str());
  }
  std::printf("  (ip -j output %.1f MiB with the full table; %d s of GETs a round)\n",
              static_cast<double>(full.rounds.back().ip_list_bytes) / (1 << 20), o.get_seconds);
}

int Main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    Usage();
    return 2;
  }
  Options o = *parsed;
  auto run = qb::ReadRunSettings();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().c_str());
    return 2;
  }
  o.run = *run;
  if (o.rounds == 0) o.rounds = o.run.rounds;
  if (geteuid() != 0) {
    std::fprintf(stderr, "quenzo-routes-bench runs as root (lab sandboxes)\n");
    return 2;
  }
  if (auto why = lab::Unavailable()) {
    std::fprintf(stderr, "the lab is unavailable: %s\n", why->c_str());
    return 2;
  }
  if (!lab::HostExec({"sh", "-c", "command -v wrk >/dev/null"}).Ok()) {
    std::fprintf(stderr, "missing wrk: run scripts/deps.sh bench\n");
    return 2;
  }
  std::printf("load %s; daemons and ip on CPUs %s, wrk on %s; %d rounds\n", qb::LoadAverage().c_str(),
              o.run.server.Text().c_str(), o.run.client.Text().c_str(), o.rounds);
  const std::string password = RandomHex(16);
  Side empty{.label = "empty", .routes = 0};
  Side full{.label = "full", .routes = o.routes};
  if (!SetUp(o, password, empty) || !SetUp(o, password, full)) return 1;
  // The sides alternate, their order swapping round by round, so that a
  // change of the machine's load falls on both.
  for (int r = 1; r <= o.rounds; ++r) {
    std::printf("\nround %d of %d (load %s)\n", r, o.rounds, qb::LoadAverage().c_str());
    for (Side* side : r % 2 == 1 ? std::vector<Side*>{&empty, &full} : std::vector<Side*>{&full, &empty}) {
      Round round;
      if (!RunRound(o, *side, round)) return 1;
      side->rounds.push_back(round);
    }
  }
  Print(o, empty, full);
  for (Side* side : {&empty, &full}) {
    side->daemon->Signal(SIGTERM);
    if (side->daemon->Wait(60s) != 0) {
      std::fprintf(stderr, "the daemon did not stop cleanly:\n%s\n", side->daemon->Output().c_str());
      return 1;
    }
  }
  std::printf("load after: %s\n", qb::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenzo-routes-bench: %s\n", e.what());
    return 1;
  }
}
