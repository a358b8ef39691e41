/*
 * Collects the system status from small text files, system calls and the kernel's routes, with a
 * fallback for each source that fails. The free parsers work on text alone, while StatusReader
 * does the reading and keeps the results. GetStatus fills its answer from two cached readings, the
 * file figures and the gateway, each with its own mutex and the same maximum age. CPU use is the
 * difference between two counter readings, so a reader must live across calls to report it.
 * Refreshing the figures takes last_usage_mu_ while figures_mu_ is held; keep that order.
 */
#include "system/status.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"
#include "core/lines.h"
#include "core/strings.h"
#include "host/kernel_changes.h"
#include "host/settings_file.h"

namespace quenzo::system {

QUENZO_JSON_DEFINE(SystemStatus, F("hostname", &SystemStatus::hostname), F("os", &SystemStatus::os),
                   F("kernel", &SystemStatus::kernel), F("uptime_seconds", &SystemStatus::uptime_seconds),
                   F("uptime_human", &SystemStatus::uptime_human), F("cpu_pct", &SystemStatus::cpu_pct),
                   F("cpu_known", &SystemStatus::cpu_known), F("cpu_load", &SystemStatus::cpu_load),
                   F("cpu_cores", &SystemStatus::cpu_cores), F("mem_total_mb", &SystemStatus::mem_total_mb),
                   F("mem_used_mb", &SystemStatus::mem_used_mb), F("mem_usage_pct", &SystemStatus::mem_usage_pct),
                   F("total_ifaces", &SystemStatus::total_ifaces), F("up_ifaces", &SystemStatus::up_ifaces),
                   F("down_ifaces", &SystemStatus::down_ifaces), F("vlan_ifaces", &SystemStatus::vlan_ifaces),
                   F("default_gateway", &SystemStatus::default_gateway));

namespace {

// Folds a read error and an absent value into one "no text" result, since the callers choose the
// same fallback for both.
std::optional<std::string> Read(const std::string& path) {
  auto r = host::ReadFile(path);
  if (!r || !r->has_value()) {
    return std::nullopt;
  }
  return std::move(**r);
}

// The whole text must be a number that fits: "12kB", an empty text and an overflow all give 0.
std::uint64_t ParseU64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return 0;
  }
  return v;
}

}  // namespace

std::string ParseOSRelease(std::string_view text) {
  std::optional<std::string> name;
  core::ForEachLine(text, [&](std::string_view line) {
    // The callback cannot end the loop, so the check on name makes the first matching line win.
    if (!name && line.starts_with("PRETTY_NAME=")) {
      std::string_view v = line.substr(12);
      // Removed before the quotes, because a trailing carriage return would hide the closing quote
      // from the loop below.
      if (!v.empty() && v.back() == '\r') {
        v.remove_suffix(1);
      }
      while (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
      }
      while (!v.empty() && v.back() == '"') {
        v.remove_suffix(1);
      }
      name = std::string(v);
    }
  });
  // An empty value counts as found: PRETTY_NAME="" returns an empty string, and only a missing
  // line gives the fallback.
  return name ? *name : "Debian Linux";
}

// Expects a finite value. Seconds are cut, not rounded: 93784.9 gives "1d 2h 3m", and 59 gives "0h
// 0m".
std::string FormatUptime(double seconds) {
  const auto s = static_cast<long long>(seconds);
  const long long days = s / 86400;
  const long long hours = (s % 86400) / 3600;
  const long long minutes = (s % 3600) / 60;
  if (days > 0) {
    return core::Sprintf("%dd %dh %dm", days, hours, minutes);
  }
  return core::Sprintf("%dh %dm", hours, minutes);
}

// The file counts in kB. A total of 8000000 with 6000000 available gives 7812 MiB in all, 1953 MiB
// used and 25 percent.
Memory ParseMemInfo(std::string_view text) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  core::ForEachLine(text, [&](std::string_view line) {
    const bool is_total = line.starts_with("MemTotal:");
    const bool is_avail = line.starts_with("MemAvailable:");
    if (!is_total && !is_avail) {
      return;
    }
    auto f = core::SplitFields(line);
    const std::uint64_t v = f.size() >= 2 ? ParseU64(f[1]) : 0;
    (is_total ? total : available) = v;
  });
  Memory m;
  m.total_mb = total / 1024;
  // Guards the unsigned subtraction when available exceeds total. Without a MemAvailable line,
  // available stays 0 and all memory counts as used.
  const std::uint64_t used = total >= available ? total - available : 0;
  m.used_mb = used / 1024;
  // Taken from the kB values, so the rounding down to MiB does not affect it; a total of 0 would
  // otherwise divide by zero.
  m.usage_pct = total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  return m;
}

std::vector<std::string> ParseLoadAvg(std::string_view text) {
  auto f = core::SplitFields(text);
  if (f.size() < 3) {
    return {"0.00", "0.00", "0.00"};
  }
  return {std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::uint64_t ParseCPUUsage(std::string_view text) {
  std::optional<std::uint64_t> usage;
  core::ForEachLine(text, [&](std::string_view line) {
    // The space in the prefix ends the key, so a longer key with the same beginning does not
    // match.
    if (!usage && line.starts_with("usage_usec ")) {
      auto f = core::SplitFields(line);
      usage = f.size() >= 2 ? ParseU64(f[1]) : 0;
    }
  });
  return usage.value_or(0);
}

std::string DefaultGateway(const std::vector<host::Route>& routes) {
  for (const host::Route& r : routes) {
    if (r.family != AF_INET || r.table != host::kTableMain || !r.IsDefault()) {
      continue;
    }
    // A default route without a gateway, or with several next hops, is passed over and the search
    // goes on; the list's order decides, as no metric is compared.
    if (r.gateway && r.multipath.empty()) {
      return r.gateway->ToString();
    }
  }
  return {};
}

int CPUCores() {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask respects pinning: a process bound to 2 of 16 processors gets 2. If the
    // call fails, the online count is used, and at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      return CPU_COUNT(&set);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return cores;
}

StatusReader::StatusReader(host::Netlink& netlink, StatusSources sources, Clock clock)
    : netlink_(netlink), sources_(std::move(sources)), clock_(std::move(clock)) {}

std::optional<double> StatusReader::CPUPercent() {
  std::lock_guard lock(last_usage_mu_);
  auto text = Read(sources_.cpu_stat);
  if (!text) {
    return std::nullopt;
  }
  const std::uint64_t usage = ParseCPUUsage(*text);
  const auto now = Now();
  // The first reading only sets the baseline. A failed read above returns without touching it, so
  // the next good one measures across the gap.
  if (!last_usage_time_) {
    last_usage_usec_ = usage;
    last_usage_time_ = now;
    return std::nullopt;
  }
  const double elapsed = std::chrono::duration<double>(now - *last_usage_time_).count();
  // After less than half a second the baseline stays where it is and the last figure is repeated,
  // so frequent calls cannot shrink the interval to a noisy sliver.
  if (elapsed >= 0.5 && usage >= last_usage_usec_) {
    // Microseconds of CPU time over microseconds elapsed: 500000 used in 2 seconds give 25
    // percent. Several busy processors can exceed 100, which the clamp cuts.
    double pct = static_cast<double>(usage - last_usage_usec_) / (1'000'000.0 * elapsed) * 100;
    pct = std::clamp(pct, 0.0, 100.0);
    container_cpu_pct_ = std::round(pct * 10) / 10;
    last_usage_usec_ = usage;
    last_usage_time_ = now;
  } else if (usage < last_usage_usec_) {
    // The counter restarted (a new cgroup): measure from the new reading on
    // instead of repeating the last figure until it catches up again.
    last_usage_usec_ = usage;
    last_usage_time_ = now;
  }
  return container_cpu_pct_;
}

std::chrono::steady_clock::time_point StatusReader::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::shared_ptr<const StatusReader::Figures> StatusReader::ReadFigures() {
  auto f = std::make_shared<Figures>();
  auto os = Read(sources_.os_release);
  f->os = os ? ParseOSRelease(*os) : "Debian Linux";
  auto kernel = Read(sources_.osrelease);
  f->kernel = kernel ? std::string(core::TrimSpace(*kernel)) : "Linux";

  auto uptime = Read(sources_.uptime);
  auto uptime_fields = uptime ? core::SplitFields(*uptime) : std::vector<std::string_view>{};
  // An empty file is treated like an unreadable one.
  if (uptime_fields.empty()) {
    f->uptime_seconds = 0;
    f->uptime_human = "Unknown";
  } else {
    const std::string first(uptime_fields[0]);
    char* end = nullptr;
    double v = std::strtod(first.c_str(), &end);
    // strtod accepts "inf" and "nan" and stops at trailing text; both cases become 0, shown as "0h
    // 0m" and not "Unknown".
    if (end != first.c_str() + first.size() || !std::isfinite(v)) {
      v = 0;
    }
    f->uptime_seconds = v;
    f->uptime_human = FormatUptime(v);
  }

  auto load = Read(sources_.loadavg);
  f->cpu_load = load ? ParseLoadAvg(*load) : std::vector<std::string>{"0.00", "0.00", "0.00"};
  f->cpu_pct = CPUPercent();
  if (auto mem = Read(sources_.meminfo)) {
    f->memory = ParseMemInfo(*mem);
  }
  return f;
}

// The lock is held through the reading, so callers arriving meanwhile wait and share it. A refresh
// replaces the pointer and leaves records already handed out unchanged.
std::shared_ptr<const StatusReader::Figures> StatusReader::CurrentFigures() {
  std::lock_guard lock(figures_mu_);
  const auto now = Now();
  // The last test covers a supplied clock that steps back, which would otherwise keep old figures
  // for too long.
  if (!figures_ || now - figures_time_ >= sources_.max_age || now < figures_time_) {
    figures_ = ReadFigures();
    figures_time_ = now;
  }
  return figures_;
}

std::string StatusReader::DefaultGateway() {
  auto routes = netlink_.DefaultRoutes(AF_INET, host::kTableMain);
  // The qualifier is needed because the member function hides the free one of the same name. A
  // failed dump gives an empty string.
  return routes ? system::DefaultGateway(*routes) : std::string();
}

std::string StatusReader::SharedGateway() {
  std::lock_guard lock(gateway_mu_);
  const auto now = Now();
  // Taken before the dump: a change made during it is read at the next call.
  const std::uint64_t changes = host::KernelChangeCount();
  // An empty answer is kept like any other, so a missing gateway does not cause a dump on each
  // call.
  if (!gateway_ || changes != gateway_changes_ || now - gateway_time_ >= sources_.max_age || now < gateway_time_) {
    gateway_ = DefaultGateway();
    gateway_time_ = now;
    gateway_changes_ = changes;
  }
  return *gateway_;
}

SystemStatus StatusReader::GetStatus() {
  SystemStatus s;
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
  if (gethostname(host, sizeof host - 1) == 0) {
    s.hostname = host;
  }
  const auto f = CurrentFigures();
  s.os = f->os;
  s.kernel = f->kernel;
  s.uptime_seconds = f->uptime_seconds;
  s.uptime_human = f->uptime_human;
  s.cpu_load = f->cpu_load;
  s.cpu_pct = f->cpu_pct.value_or(0);
  s.cpu_known = f->cpu_pct.has_value();
  s.mem_total_mb = f->memory.total_mb;
  s.mem_used_mb = f->memory.used_mb;
  s.mem_usage_pct = f->memory.usage_pct;
  s.default_gateway = SharedGateway();
  s.cpu_cores = CPUCores();
  return s;
}

SystemStatus GetStatus() {
  // Built once, on the first call; a new reader each time would never have a baseline and would
  // report CPU use as unknown.
  static StatusReader reader;
  return reader.GetStatus();
}

}  // namespace quenzo::system
