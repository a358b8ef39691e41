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
#include "dhcp/lab_helpers.h"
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

// The sandbox helpers are those of the daemon's DHCP and DNS lab tests.
using dhcplab::IPv4Of;
using dhcplab::LeasedAddress;
using dhcplab::MACOf;
using dhcplab::PeerDhclient;
using dhcplab::PeerLease;
using dhcplab::PeerRelease;
using dhcplab::Slurp;
using dhcplab::Trim;

}  // namespace quenzo::labtool
