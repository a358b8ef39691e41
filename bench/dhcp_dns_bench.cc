// The DHCP server and DNS managers' costs against the plainest way of doing
// the same job, at the manager and through the daemon's API.
//
//   dhcp_dns/dns_record_change/ours        DNS Manager::SaveStaticRecord with
//                                          10,000 records and 5,000 reservations
//                                          stored, timed until dnsmasq answers
//                                          the new name
//   dhcp_dns/static_lease_change/ours      ServerManager::SaveStaticLease, the
//                                          same data, timed until dnsmasq
//                                          answers again after its restart
//   dhcp_dns/.../reference                 the same two drop-ins built by a
//                                          plain loop and written by hand, then
//                                          `dnsmasq --test` and a restart
//   dhcp/list_leases_50000/ours            ServerManager::ListLeases over a
//                                          50,000-line lease file with 5,000
//                                          reservations
//   dhcp/list_leases_50000/reference       a plain read and split of that file
//   dhcp/list_leases_50000_answer/ours     the same listing with its JSON
//                                          answer encoded from scratch (no
//                                          HTTP), against the same reference
//   dhcp/list_leases_50000_encoded/ours    the answer as the route writes it:
//                                          the manager's encoded listing with
//                                          the times left written in
//
//   dhcp_dns_api/...                       the same changes and the lease
//                                          listing as a client of the daemon
//                                          makes them: POST /api/dns/static,
//                                          POST /api/dhcp-server/leases/static
//                                          and GET /api/dhcp-server/leases over
//                                          HTTP to norvane-router
//                                          ($QUENZO_DAEMON_BINARY), each against
//                                          its reference measured again
//   dhcp/list_leases_50000_rewritten/ours  the same after the lease file was
//                                          rewritten with one lease changed
//                                          (untimed), before each listing
//   dhcp_dns_api/list_leases_50000_rewritten_vs_cat
//                                          the quoted row: the API listing
//                                          against `cat` of the lease file,
//                                          both read whole the same way (64 KiB
//                                          reads, the bytes kept nowhere), the
//                                          listing on a connection of its own;
//                                          before each (untimed) the file is
//                                          rewritten in place by a dnsmasq-like
//                                          writer with one lease changed, so
//                                          every listing follows a change of
//                                          the file (aim: <= 5x, and
//                                          daemon_cpu_ms_per_listing <= 60)
//   dhcp_dns_api/list_leases_x16_rewritten_vs_cat
//                                          the same with 16 listings at once
//                                          after each rewrite, each on its own
//                                          connection, against 16 `cat`s at
//                                          once (aim: <= 5x)
//   dhcp_dns_api/list_leases_50000_back_to_back_vs_cat
//   dhcp_dns_api/list_leases_x16_back_to_back_vs_cat
//                                          the same two with the file left
//                                          unchanged: listings back to back,
//                                          which send the kept listing's answer
//                                          of the second again (aim: <= 3x)
//   dhcp_dns_api/list_leases_rss           the daemon's resident memory before
//                                          and after 16 listings at once, and
//                                          5 s later (aim: idle + 4 MiB), with
//                                          the memory files it holds (cached
//                                          answers kept outside its heap)
//
// All but the manager's lease listing start dnsmasq (through the lab's
// systemctl stand-in) and write /etc, so they run only inside a lab sandbox;
// bench/dhcp-dns-lab.sh makes one and runs them there:
//   bench/dhcp-dns-lab.sh [BENCH-BINARY [DAEMON-BINARY]] [-- OPTIONS...]
// elsewhere they are skipped. They report wall-clock time; each change takes
// a restart of dnsmasq (a few hundred ms), so give them time, e.g.
// --benchmark_min_time=3. The API ones start the daemon once, on first use,
// over the same stored data, and stop it when the run ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/answer.h"
#include "api/message.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "dhcp/lease_listing.h"
#include "dhcp/server_config.h"
#include "dhcp/server_manager.h"
#include "dns/manager.h"
#include "dnsmasq/controller.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "sandbox_helpers.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/proc_stats.h"

namespace dhcp_dns_bench {
namespace {

using bench_lab::InsideSandbox;

namespace fs = std::filesystem;
using quenzo::core::Sprintf;

constexpr int kReservations = 5000;
constexpr int kRecords = 10000;

bool Sh(const std::vector<std::string>& argv) {
  auto r = quenzo::host::DefaultRunner().Run(quenzo::host::Command{
      .program = argv[0], .args = {argv.begin() + 1, argv.end()}, .timeout = std::chrono::seconds(60)});
  return r && r->ok();
}

std::string MAC(int i) { return Sprintf("02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff); }

// The MAC of reservation i: half of them hold the leases of LeaseFileText.
std::string ReservationMAC(int i) { return MAC(i < kReservations / 2 ? i : 200000 + i); }

// --- DNS answers ---------------------------------------------------------------

// True when the DNS server on 127.0.0.1:53 answers an A query for name with
// at least one record within 200 ms.
bool Answers(const std::string& name) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    q += static_cast<char>(label.size());
    q += label;
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      unsigned char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ok = n >= 12 && (buf[3] & 0x0f) == 0 && ((buf[6] << 8) | buf[7]) > 0;
    }
  }
  ::close(fd);
  return ok;
}

// Waits until dnsmasq answers name (restarts take a moment to bind).
bool WaitServed(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(name)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// --- The stored data -------------------------------------------------------------

quenzo::dhcp::DHCPServerConfigStore ServerData() {
  quenzo::dhcp::DHCPServerConfigStore s;
  s.servers.push_back({.id = "dhcp-blan0",
                       .name = "blan0",
                       .interface = "blan0",
                       .network = "10.200.0.0/16",
                       .lease_time = "12h",
                       .address_pool = "10.200.1.1-10.200.1.254",
                       .authoritative = true});
  s.networks.push_back({.id = "net-1",
                        .address = "10.200.0.0/16",
                        .gateway = "10.200.0.1",
                        .dns_servers = std::vector<std::string>{"10.200.0.1"}});
  for (int i = 0; i < kReservations; ++i) {
    s.static_leases.push_back({.id = Sprintf("static-%d", i),
                               .address = Sprintf("10.200.%d.%d", 20 + i / 250, i % 250 + 1),
                               .mac_address = ReservationMAC(i),
                               .server = "all",
                               .hostname = Sprintf("host-%d", i),
                               .status = "static"});
  }
  return s;
}

quenzo::dns::DNSSettings DNSData() {
  quenzo::dns::DNSSettings s = quenzo::dns::DefaultSettings();
  s.servers = {"127.0.0.53"};
  for (int i = 0; i < kRecords; ++i) {
    s.static_records.push_back({.id = Sprintf("dns-rec-%d", i),
                                .name = Sprintf("rec-%d.bench", i),
                                .type = "A",
                                .address = Sprintf("10.201.%d.%d", i / 250, i % 250 + 1)});
  }
  return s;
}

// Puts the settings files in place and a link for the DHCP server.
bool Prepare() {
  Sh({"ip", "link", "add", "blan0", "type", "veth", "peer", "name", "blan0p"});
  Sh({"ip", "addr", "add", "10.200.0.1/16", "dev", "blan0"});
  Sh({"ip", "link", "set", "blan0", "up"});
  return quenzo::host::WriteFileAtomic(quenzo::dhcp::kDefaultServerStore,
                                       quenzo::core::json::EncodeSettings(ServerData()), 0644) &&
         quenzo::host::WriteFileAtomic(quenzo::dns::kDefaultSettingsFile, quenzo::core::json::EncodeSettings(DNSData()),
                                       0644);
}

// The two drop-ins as a plain loop writes them.
void WriteByHand(const quenzo::dhcp::DHCPServerConfigStore& d, const quenzo::dns::DNSSettings& n) {
  std::string dhcp =
      "dhcp-authoritative\ndhcp-leasefile=/var/lib/misc/dnsmasq.leases\nlog-dhcp\nbind-dynamic\n"
      "interface=blan0\ndhcp-range=tag:blan0,set:blan0,10.200.1.1,10.200.1.254,255.255.0.0,12h\n"
      "dhcp-option=tag:blan0,option:router,10.200.0.1\ndhcp-option=tag:blan0,option:dns-server,10.200.0.1\n";
  for (const auto& l : d.static_leases) {
    dhcp += "dhcp-host=" + l.mac_address + "," + l.address + "," + l.hostname + ",infinite\n";
  }
  std::string dns = "cache-size=2048\nno-resolv\nserver=127.0.0.53\nlocal-service\n";
  for (const auto& r : n.static_records) {
    dns += "address=/" + r.name + "/" + r.address + "\n";
  }
  std::ofstream("/etc/dnsmasq.d/quenzo_dhcp.conf") << dhcp;
  std::ofstream("/etc/dnsmasq.d/quenzo_dns.conf") << dns;
}

enum class Change { kRecord, kLease };

void BM_ChangeOurs(benchmark::State& state, Change kind) {
  if (!InsideSandbox()) {
    state.SkipWithError("starts dnsmasq: run inside a lab sandbox (see bench/dhcp_dns_bench.cc)");
    return;
  }
  if (!Prepare()) {
    state.SkipWithError("cannot write the settings files");
    return;
  }
  quenzo::dnsmasq::Controller ctl;
  quenzo::dhcp::ServerManager servers(ctl);
  quenzo::dns::Manager dns(ctl);
  if (!WaitServed("rec-1.bench")) {
    state.SkipWithError("dnsmasq does not answer");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    ++n;
    std::string name = "rec-1.bench";
    if (kind == Change::kRecord) {
      name = Sprintf("new-%d.bench", n);
      auto r = dns.SaveStaticRecord({.name = name, .address = Sprintf("10.202.%d.%d", n / 250, n % 250 + 1)});
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    } else {
      auto r = servers.SaveStaticLease(
          {.address = Sprintf("10.200.100.%d", n % 250 + 1), .mac_address = MAC(kReservations + n)});
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
    if (!WaitServed(name)) {
      state.SkipWithError("the change was not served");
      return;
    }
  }
}

void BM_ChangeReference(benchmark::State& state, Change kind) {
  if (!InsideSandbox()) {
    state.SkipWithError("starts dnsmasq: run inside a lab sandbox (see bench/dhcp_dns_bench.cc)");
    return;
  }
  quenzo::dhcp::DHCPServerConfigStore d = ServerData();
  quenzo::dns::DNSSettings n = DNSData();
  quenzo::dnsmasq::Controller ctl;
  const std::vector<std::string> test = [&] {
    std::vector<std::string> argv{"dnsmasq"};
    auto args = ctl.TestArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }();
  int i = 0;
  for (auto _ : state) {
    ++i;
    std::string name = "rec-1.bench";
    if (kind == Change::kRecord) {
      name = Sprintf("ref-%d.bench", i);
      n.static_records.push_back({.name = name, .type = "A", .address = Sprintf("10.203.%d.%d", i / 250, i % 250 + 1)});
    } else {
      d.static_leases.push_back({.address = Sprintf("10.200.101.%d", i % 250 + 1),
                                 .mac_address = MAC(2 * kReservations + i),
                                 .hostname = "reserved"});
    }
    WriteByHand(d, n);
    if (!Sh(test) || !Sh({"systemctl", "restart", "dnsmasq"}) || !WaitServed(name)) {
      state.SkipWithError("the reference change failed");
      return;
    }
  }
}

// --- Lease listing -----------------------------------------------------------------

// 50,000 lease-file lines, one hour from expiry; every tenth belongs to a
// reservation (half of the 5,000, see ReservationMAC).
std::string LeaseFileText() {
  const std::int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  std::string leases;
  for (int i = 0; i < 50000; ++i) {
    int mac = i % 10 == 0 ? i / 10 : 100000 + i;
    leases += Sprintf("%d %s 10.%d.%d.%d host-%d %s\n", expiry + i, MAC(mac), 100 + i / 62500, (i / 250) % 250,
                      i % 250 + 1, i, i % 3 == 0 ? "01:02:03:04:05:06:07" : "*");
  }
  return leases;
}

// The reference listing: the file read whole and split into lines of
// fields. Returns the number of lines.
std::size_t ReadAndSplit(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::vector<std::vector<std::string>> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && quenzo::core::IsSpaceASCII(line[i])) {
        ++i;
      }
      std::size_t s = i;
      while (i < line.size() && !quenzo::core::IsSpaceASCII(line[i])) {
        ++i;
      }
      if (i > s) {
        fields.emplace_back(line.substr(s, i - s));
      }
    }
    rows.push_back(std::move(fields));
  }
  benchmark::DoNotOptimize(rows.data());
  return rows.size();
}

// dnsmasq's way with its lease file at every lease change: the whole file
// written again in place (rewound, written, cut to length), here with one
// lease renewed each time (its expiry moved on, the width kept), a
// different lease every time.
class LeaseRewriter {
 public:
  LeaseRewriter() : text_(LeaseFileText()) {
    for (std::size_t at = 0; at < text_.size(); at = text_.find('\n', at) + 1) {
      starts_.push_back(at);
    }
  }
  // False when the file cannot be written.
  bool Rewrite(const std::string& path) {
    const std::size_t line = starts_[(count_ * 7919) % starts_.size()];
    ++count_;
    // The expiry's last four digits count the renewals.
    const std::string digits = Sprintf("%04d", static_cast<int>(count_ % 10000));
    text_.replace(line + 6, 4, digits);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return false;
    }
    std::size_t done = 0;
    while (done < text_.size()) {
      const ssize_t n = ::pwrite(fd, text_.data() + done, text_.size() - done, static_cast<off_t>(done));
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    const bool ok = done == text_.size() && ::ftruncate(fd, static_cast<off_t>(done)) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
  std::size_t count_ = 0;
};

struct LeaseFixture {
  fs::path dir;
  std::unique_ptr<quenzo::host::FakeRunner> runner;
  std::unique_ptr<quenzo::host::FakeNetlink> netlink;
  std::unique_ptr<quenzo::dnsmasq::Controller> ctl;
  std::unique_ptr<quenzo::dhcp::ServerManager> manager;

  LeaseFixture() {
    dir = fs::temp_directory_path() / Sprintf("quenzo-lease-bench-%d", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / "dnsmasq.leases") << LeaseFileText();
    quenzo::dhcp::DHCPServerConfigStore s = ServerData();
    s.servers.push_back({.id = "b", .name = "b", .interface = "b0", .address_pool = "10.100.0.1-10.100.99.254"});
    s.servers.push_back({.id = "c", .name = "c", .interface = "c0", .address_pool = "10.100.100.1-10.100.249.254"});
    std::ofstream(dir / "dhcp_server.json") << quenzo::core::json::EncodeSettings(s);
    runner = std::make_unique<quenzo::host::FakeRunner>();
    netlink = std::make_unique<quenzo::host::FakeNetlink>();
    ctl = std::make_unique<quenzo::dnsmasq::Controller>(*runner, quenzo::dnsmasq::ControllerOptions{.conf_dir = dir});
    manager = std::make_unique<quenzo::dhcp::ServerManager>(
        *ctl, *netlink,
        quenzo::dhcp::ServerManagerOptions{.store_path = dir / "dhcp_server.json",
                                           .conf_path = dir / "quenzo_dhcp.conf",
                                           .leases_path = dir / "dnsmasq.leases"});
  }
  ~LeaseFixture() { fs::remove_all(dir); }
};

LeaseFixture& Leases() {
  static LeaseFixture* f = new LeaseFixture();
  return *f;
}

void BM_ListLeasesOurs(benchmark::State& state) {
  auto& f = Leases();
  std::size_t n = 0;
  for (auto _ : state) {
    auto listed = f.manager->ListLeases();
    n = listed.size();
    benchmark::DoNotOptimize(listed.data());
  }
  state.counters["entries"] = static_cast<double>(n);
}

// The listing's whole answer as the route writes it, without the HTTP
// transport: the lease listing and its JSON body.
void BM_ListLeasesAnswer(benchmark::State& state) {
  auto& f = Leases();
  std::size_t bytes = 0;
  for (auto _ : state) {
    quenzo::api::Response w;
    quenzo::api::WriteJSON(w, 200, f.manager->ListLeases());
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The listing's answer as the route writes it now: the encoded listing the
// manager keeps (made again only when the file or the tables change) with
// each lease's time left written in, to a sink that drops the pieces.
void BM_ListLeasesEncoded(benchmark::State& state) {
  auto& f = Leases();
  std::size_t bytes = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto listing = f.manager->EncodedLeaseListing();
    if (!listing) {
      state.SkipWithError("no encoded listing");
      return;
    }
    kept = 0;
    for (const auto& chunk : listing->chunks) {
      kept += chunk->packed.size();
    }
    bytes = 0;
    quenzo::dhcp::WriteLeaseListing(*listing, quenzo::core::Time::Now(), [&bytes](std::string_view piece) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return true;
    });
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["kept_bytes"] = static_cast<double>(kept);  // the listing as the manager keeps it
}

// The same answer after dnsmasq rewrote the file with one lease changed,
// as it does at every lease change: the listing is made again each time.
void BM_ListLeasesRewritten(benchmark::State& state) {
  auto& f = Leases();
  static LeaseRewriter rewriter;
  const std::string path = (f.dir / "dnsmasq.leases").native();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!rewriter.Rewrite(path)) {
      state.SkipWithError("cannot write the lease file");
      return;
    }
    state.ResumeTiming();
    auto listing = f.manager->EncodedLeaseListing();
    if (!listing) {
      state.SkipWithError("no encoded listing");
      return;
    }
    bytes = 0;
    quenzo::dhcp::WriteLeaseListing(*listing, quenzo::core::Time::Now(), [&bytes](std::string_view piece) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return true;
    });
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ListLeasesReference(benchmark::State& state) {
  auto& f = Leases();
  std::size_t n = 0;
  for (auto _ : state) {
    n = ReadAndSplit(f.dir / "dnsmasq.leases");
  }
  state.counters["entries"] = static_cast<double>(n);
}

// --- Through the daemon's API ----------------------------------------------------

constexpr int kApiPort = 18080;
constexpr const char* kApiPassword = "bench-admin-pass-1";
constexpr const char* kDaemonLog = "/tmp/quenzo-dhcp-dns-bench-daemon.log";

// norvane-router started over the benchmark's stored data, logged in as the
// administrator. Started once, on first use; stopped when the run ends.
class ApiDaemon {
 public:
  ApiDaemon() {
    const char* binary = std::getenv("QUENZO_DAEMON_BINARY");
    if (binary == nullptr || *binary == '\0') {
      error_ = "set QUENZO_DAEMON_BINARY to the norvane-router binary";
      return;
    }
    if (!Prepare()) {
      error_ = "cannot write the settings files";
      return;
    }
    std::vector<std::string> args{binary, "-addr", Sprintf("127.0.0.1:%d", kApiPort)};
    std::vector<std::string> env{Sprintf("NORVANE_ADMIN_PASSWORD=%s", kApiPassword)};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NORVANE_ADMIN_PASSWORD=")) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, kDaemonLog, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = Sprintf("cannot start %s: %s", binary, std::strerror(rc));
      return;
    }
    client_.set_connection_timeout(std::chrono::seconds(2));
    client_.set_read_timeout(std::chrono::seconds(60));
    // The daemon listens once its start-up steps are done; dnsmasq answers
    // once the start-up has written the drop-ins and restarted it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (token_.empty() && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = Sprintf("the daemon exited at start (see %s)", kDaemonLog);
        return;
      }
      auto r = client_.Post("/api/auth/login", Sprintf(R"({"username":"admin","password":"%s"})", kApiPassword),
                            "application/json");
      if (r && r->status == 200) {
        auto v = quenzo::core::json::Parse(r->body);
        token_ = v ? v->value("token", "") : "";
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (token_.empty()) {
      error_ = Sprintf("cannot log in to the daemon (see %s)", kDaemonLog);
    } else if (!WaitServed("rec-1.bench")) {
      error_ = "dnsmasq does not answer after the daemon's start";
    }
  }
  ~ApiDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ApiDaemon(const ApiDaemon&) = delete;
  ApiDaemon& operator=(const ApiDaemon&) = delete;

  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }
  const std::string& Token() const { return token_; }

  // One request; the status, or -1 when no answer came. The body goes to *body.
  int Do(const std::string& method, const std::string& path, const std::string& request = {},
         std::string* body = nullptr) {
    httplib::Headers h{{"Authorization", "Bearer " + token_}};
    httplib::Result r = method == "GET" ? client_.Get(path, h) : client_.Post(path, h, request, "application/json");
    if (!r) {
      return -1;
    }
    if (body != nullptr) {
      *body = std::move(r->body);
    }
    return r->status;
  }

 private:
  pid_t pid_ = -1;
  httplib::Client client_{"127.0.0.1", kApiPort};
  std::string token_;
  std::string error_;
};

ApiDaemon& Api() {
  static ApiDaemon d;
  return d;
}

// A GET of path on a connection of its own, its answer read the way the
// reference reads cat's output: 64 KiB at a time into a buffer that is
// overwritten, so that neither side is charged for keeping the bytes.
struct Fetched {
  int status = -1;  // -1: no answer
  std::size_t body = 0;
};

Fetched FetchDiscarding(const std::string& path) {
  Fetched out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return out;
  }
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kApiPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + Api().Token() +
                              "\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  thread_local char buf[1 << 16];
  std::string head;
  bool in_body = false;
  std::size_t length = std::string::npos;  // none: read to the end
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    if (in_body) {
      out.body += static_cast<std::size_t>(n);
    } else {
      head.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        continue;
      }
      in_body = true;
      out.body = head.size() - (end + 4);
      head.resize(end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (head.starts_with("http/1.1 ") && head.size() >= 12) {
        out.status = std::atoi(head.c_str() + 9);
      }
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
    }
    if (length != std::string::npos && out.body >= length) {
      break;
    }
  }
  ::close(fd);
  if (length != std::string::npos && out.body != length) {
    out.status = -1;  // cut short
  }
  return out;
}

// Returns false (and skips) when the daemon is not there.
bool ApiReady(benchmark::State& state) {
  if (!InsideSandbox()) {
    state.SkipWithError("starts the daemon: run inside a lab sandbox (see bench/dhcp_dns_bench.cc)");
    return false;
  }
  if (!Api().Error().empty()) {
    state.SkipWithError(Api().Error().c_str());
    return false;
  }
  return true;
}

void BM_ApiChangeOurs(benchmark::State& state, Change kind) {
  if (!ApiReady(state)) {
    return;
  }
  // The daemon keeps every change across the library's repeated runs of
  // this function: names and addresses go on counting from run to run.
  static int n = 0;
  for (auto _ : state) {
    ++n;
    std::string name = "rec-1.bench";
    std::string answer;
    int status = 0;
    if (kind == Change::kRecord) {
      name = Sprintf("api-%d.bench", n);
      status = Api().Do("POST", "/api/dns/static",
                        Sprintf(R"({"name":"%s","type":"A","address":"10.204.%d.%d"})", name, n / 250, n % 250 + 1),
                        &answer);
    } else {
      status = Api().Do("POST", "/api/dhcp-server/leases/static",
                        Sprintf(R"({"address":"10.200.%d.%d","mac_address":"%s"})", 102 + n / 250, n % 250 + 1,
                                MAC(3 * kReservations + n)),
                        &answer);
    }
    if (status != 200 && status != 201) {
      state.SkipWithError(Sprintf("the change was refused: %d %s", status, answer).c_str());
      return;
    }
    if (!WaitServed(name)) {
      state.SkipWithError("the change was not served");
      return;
    }
  }
}

// The daemon's lease file with the 50,000 leases; false (and skips) when it
// cannot be written.
bool WriteApiLeases(benchmark::State& state) {
  // Written once while dnsmasq is idle: it rewrites the file only when a
  // lease changes or it starts again, and nothing here does either. (Each
  // benchmark writing it again would make every listing the first after a
  // change of the file.)
  static const bool written =
      quenzo::host::WriteFileAtomic(quenzo::dhcp::kDefaultLeaseFile, LeaseFileText(), 0644).has_value();
  if (!written) {
    state.SkipWithError("cannot write the lease file");
    return false;
  }
  return true;
}

void BM_ApiListLeasesOurs(benchmark::State& state) {
  if (!ApiReady(state) || !WriteApiLeases(state)) {
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Fetched r = FetchDiscarding("/api/dhcp-server/leases");
    if (r.status != 200) {
      state.SkipWithError(Sprintf("the listing failed: %d", r.status).c_str());
      return;
    }
    bytes = r.body;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Before each timed listing (or cat) the lease file is rewritten by a
// dnsmasq-like writer with one lease changed; with several threads, the
// first rewrites it while the others wait, then all go at once. One
// untimed listing comes first, so that the first timed one follows a
// one-lease change too, not the daemon's first listing of the file (which
// encodes every lease, and which alone could fill a round's minimum time).
// The daemon's CPU time per listing is counted from the first iteration to
// the last (the rewrites cost it nothing: it reads the file only when
// asked).
template <class Fetch>
void RewrittenRows(benchmark::State& state, Fetch fetch) {
  static LeaseRewriter rewriter;
  static std::barrier<> together(16);
  const bool many = state.threads() > 1;
  if (many && state.threads() != 16) {
    state.SkipWithError("runs alone or 16 at once");
    return;
  }
  auto sync = [&] {
    if (many) {
      together.arrive_and_wait();
    }
  };
  bool failed = state.thread_index() == 0 && fetch() == 0;
  sync();
  const double cpu_before = state.thread_index() == 0 ? quenzo::testing::ProcessCpuSeconds(Api().Pid()) : 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sync();
    if (state.thread_index() == 0 && !rewriter.Rewrite(quenzo::dhcp::kDefaultLeaseFile)) {
      failed = true;
    }
    sync();
    state.ResumeTiming();
    bytes = fetch();
    if (bytes == 0) {
      failed = true;
    }
  }
  sync();
  if (failed) {
    state.SkipWithError("the file could not be written or the listing failed");
    return;
  }
  if (state.thread_index() == 0) {
    const double cpu = quenzo::testing::ProcessCpuSeconds(Api().Pid()) - cpu_before;
    state.counters["daemon_cpu_ms_per_listing"] =
        cpu * 1000.0 / static_cast<double>(state.iterations() * static_cast<std::int64_t>(state.threads()));
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ApiListLeasesRewritten(benchmark::State& state) {
  if (!ApiReady(state) || !WriteApiLeases(state)) {
    return;
  }
  RewrittenRows(state, [] {
    const Fetched r = FetchDiscarding("/api/dhcp-server/leases");
    return r.status == 200 ? r.body : 0;
  });
}

// `cat FILE` into a pipe that is read to its end; the bytes read.
std::size_t CatFile(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args{"cat", path};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::size_t total = 0;
  if (rc == 0) {
    thread_local char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return total;
}

void BM_ApiListLeasesCat(benchmark::State& state) {
  if (!ApiReady(state) || !WriteApiLeases(state)) {
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = CatFile(quenzo::dhcp::kDefaultLeaseFile);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ApiListLeasesCatRewritten(benchmark::State& state) {
  if (!ApiReady(state) || !WriteApiLeases(state)) {
    return;
  }
  RewrittenRows(state, [] { return CatFile(quenzo::dhcp::kDefaultLeaseFile); });
}

// A size field of the daemon's /proc status in MiB.
double DaemonMiB(std::string_view key) {
  return static_cast<double>(quenzo::testing::StatusKiB(Api().Pid(), key)) / 1024.0;
}

void BM_ApiListLeasesRSS(benchmark::State& state) {
  if (!ApiReady(state) || !WriteApiLeases(state)) {
    return;
  }
  constexpr int kListings = 16;
  double idle = 0;
  double peak = 0;
  double after = 0;
  double settled = 0;
  double files = 0;
  std::size_t largest = 0;
  for (auto _ : state) {
    quenzo::testing::ResetPeak(Api().Pid());
    idle = DaemonMiB("VmRSS");
    // 16 clients at once, each on its own connection.
    std::vector<int> statuses(kListings, -1);
    std::vector<std::size_t> sizes(kListings, 0);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kListings; ++i) {
        clients.emplace_back([&, i] {
          httplib::Client c("127.0.0.1", kApiPort);
          c.set_read_timeout(std::chrono::seconds(60));
          auto r = c.Get("/api/dhcp-server/leases", httplib::Headers{{"Authorization", "Bearer " + Api().Token()}});
          if (r) {
            statuses[i] = r->status;
            sizes[i] = r->body.size();
          }
        });
      }
    }
    for (int i = 0; i < kListings; ++i) {
      if (statuses[i] != 200) {
        state.SkipWithError(Sprintf("the listing failed: %d", statuses[i]).c_str());
        return;
      }
      largest = std::max(largest, sizes[i]);
    }
    after = DaemonMiB("VmRSS");
    peak = DaemonMiB("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    settled = DaemonMiB("VmRSS");
    files = static_cast<double>(quenzo::testing::MemoryFileKiB(Api().Pid())) / 1024.0;
  }
  const double answer = static_cast<double>(largest) / (1024.0 * 1024.0);
  state.counters["idle_MiB"] = idle;
  state.counters["peak_MiB"] = peak;
  state.counters["after_MiB"] = after;
  state.counters["settled_MiB"] = settled;
  state.counters["memory_files_MiB"] = files;
  state.counters["answer_MiB"] = answer;
  state.counters["aim_MiB"] = idle + 4;
}

void BM_ApiListLeasesReference(benchmark::State& state) {
  if (!ApiReady(state)) {
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) {
    n = ReadAndSplit(quenzo::dhcp::kDefaultLeaseFile);
  }
  state.counters["entries"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ChangeOurs, record, Change::kRecord)
    ->Name("dhcp_dns/dns_record_change/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChangeReference, record, Change::kRecord)
    ->Name("dhcp_dns/dns_record_change/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChangeOurs, lease, Change::kLease)
    ->Name("dhcp_dns/static_lease_change/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChangeReference, lease, Change::kLease)
    ->Name("dhcp_dns/static_lease_change/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesOurs)->Name("dhcp/list_leases_50000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesReference)->Name("dhcp/list_leases_50000/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesAnswer)->Name("dhcp/list_leases_50000_answer/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesReference)->Name("dhcp/list_leases_50000_answer/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesEncoded)->Name("dhcp/list_leases_50000_encoded/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesReference)->Name("dhcp/list_leases_50000_encoded/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesRewritten)
    ->Name("dhcp/list_leases_50000_rewritten/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListLeasesReference)->Name("dhcp/list_leases_50000_rewritten/reference")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApiChangeOurs, record, Change::kRecord)
    ->Name("dhcp_dns_api/dns_record_change/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChangeReference, api_record, Change::kRecord)
    ->Name("dhcp_dns_api/dns_record_change/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApiChangeOurs, lease, Change::kLease)
    ->Name("dhcp_dns_api/static_lease_change/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChangeReference, api_lease, Change::kLease)
    ->Name("dhcp_dns_api/static_lease_change/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// First of the listings, so that its idle figure is the daemon's before any.
BENCHMARK(BM_ApiListLeasesRSS)->Name("dhcp_dns_api/list_leases_rss")->Iterations(1)->UseRealTime();
BENCHMARK(BM_ApiListLeasesOurs)
    ->Name("dhcp_dns_api/list_leases_50000/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesReference)
    ->Name("dhcp_dns_api/list_leases_50000/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The quoted rows: the file rewritten before every listing, as dnsmasq does
// at each lease change.
BENCHMARK(BM_ApiListLeasesRewritten)
    ->Name("dhcp_dns_api/list_leases_50000_rewritten_vs_cat/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesCatRewritten)
    ->Name("dhcp_dns_api/list_leases_50000_rewritten_vs_cat/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesRewritten)
    ->Name("dhcp_dns_api/list_leases_x16_rewritten_vs_cat/ours")
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesCatRewritten)
    ->Name("dhcp_dns_api/list_leases_x16_rewritten_vs_cat/reference")
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Beside them: the file unchanged, listings back to back (the kept listing
// and the second's answer sent again).
BENCHMARK(BM_ApiListLeasesOurs)
    ->Name("dhcp_dns_api/list_leases_50000_back_to_back_vs_cat/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesCat)
    ->Name("dhcp_dns_api/list_leases_50000_back_to_back_vs_cat/reference")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesOurs)
    ->Name("dhcp_dns_api/list_leases_x16_back_to_back_vs_cat/ours")
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiListLeasesCat)
    ->Name("dhcp_dns_api/list_leases_x16_back_to_back_vs_cat/reference")
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace dhcp_dns_bench
