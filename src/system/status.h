// The system status of the dashboard and the command shell: host name, OS,
// kernel, uptime, load, CPU use, processors, memory and the default gateway;
// every source that cannot be read gives its fallback value.
//
// The figures of the kernel files (OS, kernel, uptime, load, CPU, memory)
// are read at most once a second and shared by every request of that second,
// as a user expects of a 1 s sampler; the host name is read on every call.
// The default gateway is read on every call from the head of the main
// table's dump (Netlink::DefaultRoutes), whose cost does not grow with the
// routing table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decl.h"
#include "host/netlink.h"

namespace quenzo::system {

struct SystemStatus {
  std::string hostname;
  std::string os;
  std::string kernel;
  double uptime_seconds = 0;
  std::string uptime_human;
  // cpu_pct is a measured figure only when cpu_known is true; otherwise the
  // CPU counter could not be read (or no interval has been measured yet) and
  // cpu_pct is 0, never a plausible stand-in reading.
  double cpu_pct = 0;
  bool cpu_known = false;
  std::vector<std::string> cpu_load;
  int cpu_cores = 0;
  std::uint64_t mem_total_mb = 0;
  std::uint64_t mem_used_mb = 0;
  double mem_usage_pct = 0;
  int total_ifaces = 0;
  int up_ifaces = 0;
  int down_ifaces = 0;
  int vlan_ifaces = 0;
  std::string default_gateway;
};
QUENZO_JSON_DECLARE(SystemStatus);

// Where the figures come from.
struct StatusSources {
  std::string os_release = "/etc/os-release";
  std::string osrelease = "/proc/sys/kernel/osrelease";
  std::string uptime = "/proc/uptime";
  std::string loadavg = "/proc/loadavg";
  std::string meminfo = "/proc/meminfo";
  std::string cpu_stat = "/sys/fs/cgroup/cpu.stat";
  // How long one reading of the files above, and of the default gateway,
  // serves. The gateway is read again at once after this process changed
  // the kernel (host/kernel_changes.h).
  std::chrono::milliseconds max_age{1000};
};

// PRETTY_NAME of an os-release text without its quotes; "Debian Linux" when absent.
std::string ParseOSRelease(std::string_view text);
// "%dd %dh %dm" with days, else "%dh %dm".
std::string FormatUptime(double seconds);
struct Memory {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  double usage_pct = 0;
};
Memory ParseMemInfo(std::string_view text);
// The three load averages as written; "0.00" three times when short.
std::vector<std::string> ParseLoadAvg(std::string_view text);
// usage_usec of a cgroup cpu.stat text; 0 when absent.
std::uint64_t ParseCPUUsage(std::string_view text);
// The first main-table IPv4 default route with a single gateway.
std::string DefaultGateway(const std::vector<host::Route>& routes);
// Processors this process may run on, counted once.
int CPUCores();

class StatusReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit StatusReader(host::Netlink& netlink = host::DefaultNetlink(), StatusSources sources = {}, Clock clock = {});

  SystemStatus GetStatus();
  // The default gateway alone, read afresh (GetStatus shares one reading a
  // second, read again when this process changed the kernel).
  std::string DefaultGateway();
  // CPU use in percent of one processor since the last reading at least
  // 0.5 s old; none when the statistics cannot be read or before the first
  // interval has been measured.
  std::optional<double> CPUPercent();

 private:
  // One reading of the kernel files.
  struct Figures {
    std::string os;
    std::string kernel;
    double uptime_seconds = 0;
    std::string uptime_human;
    std::vector<std::string> cpu_load;
    std::optional<double> cpu_pct;
    Memory memory;
  };
  std::shared_ptr<const Figures> ReadFigures();
  std::shared_ptr<const Figures> CurrentFigures();
  std::chrono::steady_clock::time_point Now() const;

  host::Netlink& netlink_;
  const StatusSources sources_;
  const Clock clock_;

  std::mutex figures_mu_;
  std::shared_ptr<const Figures> figures_;
  std::chrono::steady_clock::time_point figures_time_{};

  // The gateway's reading: one dump per second however many requests come,
  // and no stale answer after a change of this process.
  std::string SharedGateway();
  std::mutex gateway_mu_;
  std::optional<std::string> gateway_;
  std::chrono::steady_clock::time_point gateway_time_{};
  std::uint64_t gateway_changes_ = 0;  // the kernel-change count it was read at

  std::mutex last_usage_mu_;
  std::uint64_t last_usage_usec_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_usage_time_;
  std::optional<double> container_cpu_pct_;
};

// The process's status (one CPU sampling state per process).
SystemStatus GetStatus();

}  // namespace quenzo::system
