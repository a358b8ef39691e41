// Interface listing and traffic sampling with 1,000 veth links, measured in
// a lab sandbox (tests/lab/sandbox) so that this machine's links are never
// touched. Skipped when the lab cannot run (not root, no namespaces).
//
//   network/list_interfaces_1000/ours       ListInterfaces (links, addresses, metadata, rates)
//   network/list_interfaces_1000/reference  the two kernel dumps alone (links with
//                                           counters but without the per-protocol
//                                           statistics, as the daemon asks for them;
//                                           every address), read and dropped
//   network/list_interfaces_1000/ip_tools   `ip -j -s link` + `ip -j addr` (wall time, for scale)
//   network/sampler_tick_1000/ours          one sampler tick (read, rates, snapshot, publish)
//   network/sampler_tick_1000/reference     reading /proc/net/dev alone
// The sampler pair also reports cpu_per_wall_s: the share of one processor
// the 1 s sampler takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/netlink.h"
#include "host/runner.h"
#include "network/interfaces.h"
#include "sandbox_helpers.h"

namespace network_bench {
namespace {

using bench_lab::InNetns;
using bench_lab::LabScript;

using namespace quenzo;

constexpr int kPairs = 500;  // 1,000 veth links

// One lab sandbox with 1,000 addressed veth links, made on first use.
class LinkLab {
 public:
  static LinkLab& Get() {
    static LinkLab lab;
    return lab;
  }
  const std::optional<std::string>& error() const { return error_; }
  std::string netns() const { return "/run/netns/qlab-" + name_; }
  const std::string& metadata_path() const { return metadata_; }

  ~LinkLab() {
    if (created_) {
      (void)host::Output(host::DefaultRunner(), {.program = LabScript(), .args = {"destroy", name_}});
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  LinkLab() : name_("bench" + std::to_string(getpid() % 100000)) {
    if (geteuid() != 0) {
      error_ = "the lab needs root";
      return;
    }
    host::Command create{.program = LabScript(), .args = {"create", name_}};
    create.env = {"QUENZO_LAB_OWNER_PID=" + std::to_string(getpid())};
    if (auto r = host::Output(host::DefaultRunner(), create); !r) {
      error_ = "cannot create a lab sandbox: " + r.error().Message();
      return;
    }
    created_ = true;
    std::string batch;
    for (int i = 0; i < kPairs; ++i) {
      const std::string a = "va" + std::to_string(i);
      const std::string b = "vb" + std::to_string(i);
      batch += "link add " + a + " type veth peer name " + b + "\n";
      batch += "link set " + a + " up\nlink set " + b + " up\n";
      batch += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/24 dev " + a + "\n";
      batch += "addr add fd00:" + std::to_string(i) + "::1/64 dev " + b + "\n";
    }
    host::Command fill{.program = LabScript(), .args = {"exec", name_, "--", "ip", "-batch", "-"}, .input = batch};
    fill.timeout = std::chrono::minutes(5);
    if (auto r = host::Output(host::DefaultRunner(), fill); !r) {
      error_ = "cannot create the links: " + r.error().Message();
      return;
    }
    char tmpl[] = "/tmp/quenzo-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    metadata_ = dir_ + "/metadata.json";
  }

  std::string name_;
  std::string dir_;
  std::string metadata_;
  bool created_ = false;
  std::optional<std::string> error_;
};

bool Ready(benchmark::State& state) {
  if (const auto& e = LinkLab::Get().error()) {
    state.SkipWithError(e->c_str());
    return false;
  }
  return true;
}

// One netlink dump read to its end; returns the bytes received. A non-zero
// ext_mask is sent as IFLA_EXT_MASK after the header (link dumps only).
std::size_t RawDump(int fd, int type, std::size_t header_len, std::vector<char>& buf, std::uint32_t ext_mask = 0) {
  struct {
    nlmsghdr nh;
    char body[64];
  } req{};
  std::size_t len = NLMSG_ALIGN(header_len);
  if (ext_mask != 0) {
    nlattr attr{};
    attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof(ext_mask));
    attr.nla_type = IFLA_EXT_MASK;
    std::memcpy(req.body + len, &attr, sizeof(attr));
    std::memcpy(req.body + len + NLA_HDRLEN, &ext_mask, sizeof(ext_mask));
    len += NLA_ALIGN(attr.nla_len);
  }
  req.nh.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(len));
  req.nh.nlmsg_type = static_cast<std::uint16_t>(type);
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    return 0;
  }
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      return total;
    }
    total += static_cast<std::size_t>(n);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        return total;
      }
    }
  }
}

void ListInterfacesOurs(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  InNetns in(LinkLab::Get().netns());
  network::MetadataManager meta(LinkLab::Get().metadata_path());
  network::Manager mgr(meta, host::DefaultNetlink(),
                       {.proc_net_dev = "/proc/thread-self/net/dev", .start_tasks = false});
  mgr.SampleTraffic();
  mgr.SampleTraffic();  // a snapshot to merge rates from
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = mgr.ListInterfaces();
    n = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["links"] = static_cast<double>(n);
}

void ListInterfacesReference(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  InNetns in(LinkLab::Get().netns());
  std::vector<char> buf(1 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Fresh sockets, as every listing opens its own.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // The daemon skips the per-protocol statistics (IPv6's are most of a
    // link's message); so does the reference, or it would flatter the ratio.
    bytes = RawDump(fd, RTM_GETLINK, sizeof(ifinfomsg), buf, RTEXT_FILTER_SKIP_STATS);
    close(fd);
    const int fd2 = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    bytes += RawDump(fd2, RTM_GETADDR, sizeof(ifaddrmsg), buf);
    close(fd2);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}

void ListInterfacesIpTools(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  InNetns in(LinkLab::Get().netns());  // the children inherit the namespace
  for (auto _ : state) {
    auto links = host::Output(host::DefaultRunner(), {.program = "ip", .args = {"-j", "-s", "link"}});
    auto addrs = host::Output(host::DefaultRunner(), {.program = "ip", .args = {"-j", "addr"}});
    if (!links || !addrs) {
      state.SkipWithError("ip failed");
      return;
    }
    benchmark::DoNotOptimize(links);
  }
}

void SamplerTickOurs(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  InNetns in(LinkLab::Get().netns());
  network::MetadataManager meta(LinkLab::Get().metadata_path());
  network::Manager mgr(meta, host::DefaultNetlink(),
                       {.proc_net_dev = "/proc/thread-self/net/dev", .start_tasks = false});
  auto q = mgr.SubscribeTraffic();  // one live stream listening
  mgr.SampleTraffic();
  std::size_t n = 0;
  for (auto _ : state) {
    mgr.SampleTraffic();
    state.PauseTiming();
    while (q->Pop({}, std::chrono::milliseconds(0))) {
    }
    state.ResumeTiming();
  }
  if (auto s = mgr.GetLatestTrafficSnapshot()) {
    n = s->interfaces.size();
  }
  state.counters["links"] = static_cast<double>(n);
  // CPU seconds per tick = the share of one processor at one tick a second.
  state.counters["cpu_per_wall_s"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void SamplerTickReference(benchmark::State& state) {
  if (!Ready(state)) {
    return;
  }
  InNetns in(LinkLab::Get().netns());
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const int fd = open("/proc/thread-self/net/dev", O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      total += static_cast<std::size_t>(n);
    }
    close(fd);
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(ListInterfacesOurs)->Name("network/list_interfaces_1000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ListInterfacesReference)->Name("network/list_interfaces_1000/reference")->Unit(benchmark::kMillisecond);
BENCHMARK(ListInterfacesIpTools)
    ->Name("network/list_interfaces_1000/ip_tools")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SamplerTickOurs)->Name("network/sampler_tick_1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(SamplerTickReference)->Name("network/sampler_tick_1000/reference")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace network_bench
