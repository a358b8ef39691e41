// What the DHCP and DNS lab scenarios drive: the DHCP client, DHCP server
// and DNS areas inside a router sandbox, either as the real daemon over its
// API (with an administrator's session) or as the managers alone through
// dhcp_dns_lab_tool. Each scenario is written once against Target and runs
// over both, so a fault shows as the manager's own or as the daemon's
// wiring around it.
//
// Operations are named as the tool names them ("lease-save", "client-state",
// ...), with the tool's arguments; the daemon's target sends the request the
// API takes for the same thing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::dhcplab {

enum class Kind { kDaemon, kTool };

// "Daemon" or "Tool", for test names.
std::string KindName(Kind k);

inline std::ostream& operator<<(std::ostream& os, Kind k) { return os << KindName(k); }

// A scenario runs over both: INSTANTIATE_TEST_SUITE_P(Through, Suite,
// dhcplab::Targets(), dhcplab::TargetName).
inline auto Targets() { return ::testing::Values(Kind::kDaemon, Kind::kTool); }
inline std::string TargetName(const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); }

// The answer to one operation.
struct Answer {
  bool ok = false;          // done: the daemon answered its route's success code, the tool exited 0
  bool refused = false;     // the area said no: the daemon answered 4xx or 5xx, the tool exited 1
  std::optional<int> http;  // the daemon's status code; none from the tool
  core::json::Value json;   // the body as JSON (null when it is none)
  std::string body;         // the body as sent, or what the tool printed
  std::string raw;          // for failure messages: status, error, body

  // The text of a refusal: the "message" (or "error") string of a JSON
  // body, else the whole body.
  std::string Message() const;
};

#define EXPECT_DONE(answer) EXPECT_TRUE((answer).ok) << (answer).raw
#define ASSERT_DONE(answer) ASSERT_TRUE((answer).ok) << (answer).raw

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
  virtual Answer Call(const std::vector<std::string>& op) const = 0;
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
Answer Once(const lab::Sandbox& box, const std::string& areas, const std::vector<std::string>& op);

}  // namespace quenzo::dhcplab
