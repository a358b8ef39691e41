// What the DHCP and DNS lab scenarios drive: the DHCP client, DHCP server
// and DNS areas inside a router sandbox, either as the real daemon over its
// API (with an administrator's session) or as the managers alone serving in
// dhcp_dns_lab_tool (lab/targets.h). Operations are named as the tool names
// them ("lease-save", "client-state", ...), with the tool's arguments.
#pragma once

#include <memory>
#include <string>

#include "lab/lab.h"
#include "lab/targets.h"

namespace quenzo::dhcplab {

using lab::Answer;
using lab::Kind;

// The areas of one router sandbox. Declare after its sandbox; destroying it
// stops the daemon or the serving tool (dhclients and dnsmasq run on, as
// they do when the service stops).
class Target {
 public:
  virtual ~Target() = default;

  virtual Kind kind() const = 0;
  // Listening (and, for the daemon, signed in).
  virtual bool ready() const = 0;
  // What the daemon or the serving tool printed, for failure messages.
  virtual std::string Output() = 0;
  // One operation with the tool's name and arguments.
  virtual Answer Call(const lab::Op& op) const = 0;
  // Stops and starts again over the stored files, as a daemon restart does.
  virtual void Restart() = 0;
  // The link `from` is renamed `to` and the areas follow it: through the
  // interfaces area of the daemon, or `ip link` and the managers' own
  // rename for the tool.
  virtual Answer Rename(const std::string& from, const std::string& to) = 0;
};

// The daemon (every area) or the tool serving `areas` ("clients", "servers",
// "dns", comma-separated) in box.
std::unique_ptr<Target> Start(Kind kind, lab::Sandbox& box, const std::string& areas);

// One operation of the tool with freshly built managers of `areas`, whose
// process ends before any sync pass of the DHCP clients would run.
Answer Once(const lab::Sandbox& box, const std::string& areas, const lab::Op& op);

}  // namespace quenzo::dhcplab
