/*
 * Registers the core words, calls the registration of the other menus, and holds the text helpers
 * that those menus share. Handlers do not write to the terminal: they return a CommandOutput,
 * whose text the shell prints and whose quit flag ends its loop. The help text comes from a fixed
 * table here and not from the executor's rows, so a new menu needs its own help entry.
 */
#include "cli/shell_commands.h"

#include <array>

#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"
#include "services/services.h"
#include "system/status.h"

namespace quenzo::cli {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view MonthName(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : "???"; }

struct HelpEntry {
  int level;  // 0: the bare "/ip" line
  std::string_view path;
  std::string_view description;
};

// Printed in this order, so a sub-menu has to stand below its parent. The level sets only the
// indentation; nothing checks it against the path.
constexpr HelpEntry kHelp[] = {
    {1, "/interface", "Network interface manager (print, enable, disable, set)"},
    {2, "/interface vlan", "VLAN virtual interfaces (print, add, remove)"},
    {2, "/interface bridge", "L2 Bridge and ports (print, add, remove, port)"},
    {2, "/interface wireguard", "WireGuard tunnels & peers (print, add, peers)"},
    {2, "/interface eoip", "Ethernet over IP GRE tunnels (print, add, remove)"},
    {2, "/interface vrrp", "Virtual Router Redundancy Protocol (print, add, remove)"},
    {2, "/interface pppoe-client", "PPPoE WAN Client sessions (print, add, connect)"},
    {0, "/ip", ""},
    {2, "/ip address", "IP address assignments (print, add, remove)"},
    {2, "/ip route", "Static routes & tables (print, add, remove, rule)"},
    {2, "/ip dhcp-client", "DHCP client on WAN links (print, add, renew, release)"},
    {2, "/ip dhcp-server", "Local DHCP server & leases (print, add, lease, network)"},
    {2, "/ip dns", "Router DNS resolver (print, set, cache flush)"},
    {2, "/ip firewall", "Netfilter / iptables firewall"},
    {3, "/ip firewall filter", "Traffic filtering rules (print, add, remove)"},
    {3, "/ip firewall nat", "Source & destination NAT rules (print, add, remove)"},
    {3, "/ip firewall mangle", "Packet marking and QoS (print, add, remove)"},
    {3, "/ip firewall address-list", "Dynamic & static address groups (print, add, remove)"},
    {2, "/ip service", "Management services: Telnet, SSH, Web (print, enable, disable, set)"},
    {1, "/routing", "Dynamic routing engine"},
    {2, "/routing bgp", "BGP instance, peers, routes (instance, peer, routes)"},
    {2, "/routing ospf", "OSPF areas, interfaces, neighbors (instance, area, neighbor)"},
    {2, "/routing filter", "Route filtering policies (print)"},
    {1, "/tool", "Diagnostics & performance testing"},
    {2, "/tool ping <host>", "ICMP ping test"},
    {2, "/tool traceroute <host>", "Route trace analysis"},
    {2, "/tool bandwidth-test <host>", "High performance throughput & jitter test"},
    {1, "/log", "System activity logs (print [limit=N] [where=filter])"},
    {1, "/user", "Local user accounts (print, add, remove, set)"},
    {1, "/system", "Router hardware and core controls"},
    {2, "/system resource print", "CPU, RAM, disk, uptime metrics"},
    {2, "/system identity", "Hostname identity (print, set name=...)"},
    {2, "/system reboot", "Safe system restart"},
    {1, "quit / exit", "Disconnect session"},
};

std::string HelpText() {
  std::string out = core::Sprintf("%s%sQuenzo CLI Command Directory:\n%s", kCyan, kBold, kReset);
  for (const auto& e : kHelp) {
    if (e.level == 0) {
      out += core::Sprintf("  %s\n", e.path);
      continue;
    }
    // Two spaces per level, then padding to 32 columns so that the descriptions line up. The
    // widest entries, such as the level 3 "/ip firewall address-list" with 6 + 25 = 31 characters,
    // leave one column spare; a path that passes 32 pushes its own description to the right.
    const std::string entry = std::string(static_cast<std::size_t>(e.level) * 2, ' ') + std::string(e.path);
    out += core::Sprintf("%-32s - %s\n", entry, e.description);
  }
  return out;
}

}  // namespace

std::string ShortStamp(const core::Time& t) {
  const core::CivilTime c = t.Civil();
  return core::Sprintf("%s/%02d %02d:%02d:%02d", MonthName(c.month), c.day, c.hour, c.minute, c.second);
}

std::string DateStamp(const core::Time& t) {
  const core::CivilTime c = t.Civil();
  return core::Sprintf("%s/%02d/%04d", MonthName(c.month), c.day, c.year);
}

// Each unit is the remainder of the next larger one: 273906 seconds give 3 days, 14706 / 3600 = 4
// hours, 306 / 60 = 5 minutes and 6 seconds. Negative input counts as zero, as the remainders
// would otherwise print with minus signs. The day count is not padded and is left out when it is
// zero.
std::string FormatUptime(std::int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds % 86400 / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t secs = seconds % 60;
  if (days > 0) {
    return core::Sprintf("%dd %02dh %02dm %02ds", days, hours, minutes, secs);
  }
  return core::Sprintf("%02dh %02dm %02ds", hours, minutes, secs);
}

// Compares without regard to case, so "up" counts too. Whatever else comes in, an empty or unknown
// state included, shows as DOWN.
std::string StateCell(std::string_view state) {
  if (core::EqualFoldASCII(state, "UP")) {
    return core::Sprintf("%sUP%s", kGreen, kReset);
  }
  return core::Sprintf("%sDOWN%s", kRed, kReset);
}

// A failed status and a status with an empty host name give the same fallback, so callers need not
// check the result first.
std::string HostNameOr(const core::Result<system::SystemStatus>& status) {
  if (status && !status->hostname.empty()) {
    return status->hostname;
  }
  return "Quenzo";
}

// Returns a copy of the function, so the result does not refer back to the managers structure.
std::function<core::Result<system::SystemStatus>()> StatusSource(const ShellManagers& managers) {
  if (managers.status) {
    return managers.status;
  }
  return []() -> core::Result<system::SystemStatus> { return system::GetStatus(); };
}

void RegisterCoreCommands(Executor& executor) {
  auto& table = executor.table();
  table.Add({.path = {{"help", {"?"}}}, .handler = [](const CommandRequest&) { return CommandOutput{HelpText()}; }});
  // The two escape sequences erase the screen and move the cursor to the top left corner.
  table.Add({.path = {{"clear"}}, .handler = [](const CommandRequest&) { return CommandOutput{"\x1b[2J\x1b[H"}; }});
  // The true is the quit flag: RunShell writes the farewell first and leaves its loop after it.
  // Both words share this handler.
  auto quit = [](const CommandRequest&) { return CommandOutput{YellowLine("Connection closed. Goodbye!"), true}; };
  table.Add({.path = {{"quit"}}, .handler = quit});
  table.Add({.path = {{"exit"}}, .handler = quit});
}

void RegisterShellCommands(Executor& executor, const ShellManagers& managers) {
  RegisterCoreCommands(executor);
  RegisterInterfaceCommands(executor, managers);
  RegisterLogCommands(executor, managers);
  RegisterUserCommands(executor, managers);
  RegisterSystemCommands(executor, managers);
  RegisterCertificateCommands(executor, managers);
  // Without a services manager no supplier is set here. The lambda keeps the bare pointer and asks
  // for the list at each call, so the manager must outlive the executor's use of the supplier, and
  // services added later are seen.
  if (services::Manager* svc = managers.services) {
    executor.SetSupplier(Supplier::kServiceNames, [svc]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> names;
      for (auto& s : svc->ListServices()) {
        names.push_back(std::move(s.name));
      }
      return names;
    });
  }
}

}  // namespace quenzo::cli
