// Lab helpers shared by the DHCP and DNS lab tests: the managers run inside a
// sandbox through dhcp_dns_lab_tool, either serving (like the daemon, with
// the client sync task) or for one operation.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::labtool {

using core::json::Value;

struct ToolResult {
  int exit = -1;
  Value json;
  std::string raw;

  bool ok() const { return exit == 0; }
  std::string error() const { return json.is_object() ? json.value("error", std::string()) : raw; }
};

// Runs the tool inside the sandbox with `head` and then `args` as arguments.
inline ToolResult RunTool(const lab::Sandbox& box, std::initializer_list<std::string> head,
                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{DHCP_DNS_LAB_TOOL};
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), args.begin(), args.end());
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  opts.timeout = std::chrono::seconds(120);
  auto r = box.Exec(argv, opts);
  ToolResult out;
  out.exit = r.exit;
  out.raw = r.output + r.error;
  if (auto v = core::json::Parse(r.output)) {
    out.json = *v;
  }
  return out;
}

// One operation with freshly built managers (no sync pass runs).
inline ToolResult Once(const lab::Sandbox& box, const std::string& areas, const std::vector<std::string>& args) {
  return RunTool(box, {"once", areas}, args);
}

constexpr const char* kSocket = "/run/dhcp-dns-lab.sock";

// The managers of `areas` serving in the sandbox as the daemon would hold
// them. Declare after its sandbox.
class Managers {
 public:
  Managers(lab::Sandbox& box, const std::string& areas)
      : box_(box), daemon_(box, lab::DaemonOptions{.args = {"serve", kSocket, areas}, .binary = DHCP_DNS_LAB_TOOL}) {
    ready_ = daemon_.WaitForOutput("ready", std::chrono::seconds(60));
  }

  bool ready() const { return ready_; }
  lab::Daemon& daemon() { return daemon_; }

  ToolResult Call(const std::vector<std::string>& args) const { return RunTool(box_, {"call", kSocket}, args); }

 private:
  lab::Sandbox& box_;
  lab::Daemon daemon_;
  bool ready_ = false;
};

// Polls cond until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// The sandbox's file, or "<missing>".
inline std::string Slurp(const lab::Sandbox& box, const std::string& path) {
  return box.ReadFile(path).value_or("<missing>");
}

// The hardware address of a link inside the sandbox.
inline std::string MACOf(const lab::Sandbox& box, const std::string& ifname) {
  return Trim(Slurp(box, "/sys/class/net/" + ifname + "/address"));
}

// A dhclient of a peer host: tries once (at most `timeout` seconds) with
// files of its own named by tag; stays running when it got a lease. Returns
// dhclient's exit status (0: bound, 2: no lease).
inline int PeerDhclient(const lab::Sandbox& box, const std::string& ifname, const std::string& tag, int timeout = 10) {
  box.WriteFile("/run/" + tag + ".conf",
                "timeout " + std::to_string(timeout) +
                    ";\nrequest subnet-mask, broadcast-address, routers, domain-name-servers;\n");
  lab::ExecOptions opts;
  opts.timeout = std::chrono::seconds(timeout + 30);
  return box
      .Exec({"dhclient", "-1", "-4", "-cf", "/run/" + tag + ".conf", "-pf", "/run/" + tag + ".pid", "-lf",
             "/var/lib/dhcp/" + tag + ".leases", ifname},
            opts)
      .exit;
}

// Releases the peer's lease and ends its dhclient.
inline void PeerRelease(const lab::Sandbox& box, const std::string& ifname, const std::string& tag) {
  box.Exec({"dhclient", "-r", "-4", "-cf", "/run/" + tag + ".conf", "-pf", "/run/" + tag + ".pid", "-lf",
            "/var/lib/dhcp/" + tag + ".leases", ifname});
}

inline std::string PeerLease(const lab::Sandbox& box, const std::string& tag) {
  return Slurp(box, "/var/lib/dhcp/" + tag + ".leases");
}

// The address of the last lease in a dhclient lease file, or "".
inline std::string LeasedAddress(const std::string& leases) {
  const std::string key = "fixed-address ";
  auto at = leases.rfind(key);
  if (at == std::string::npos) {
    return "";
  }
  auto end = leases.find(';', at);
  return leases.substr(at + key.size(), end - at - key.size());
}

// The IPv4 addresses of a link inside the sandbox ("10.0.0.1/24").
inline std::vector<std::string> IPv4Of(const lab::Sandbox& box, const std::string& ifname) {
  std::vector<std::string> out;
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  auto r = box.Exec({"ip", "-j", "-4", "addr", "show", "dev", ifname}, opts);
  if (auto v = core::json::Parse(r.output); v && v->is_array()) {
    for (const auto& l : *v) {
      for (const auto& a : l.value("addr_info", Value::array())) {
        out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
      }
    }
  }
  return out;
}

}  // namespace quenzo::labtool
