// The diagnostic tools: ping and traceroute (once, or live with one event
// per output line), DNS lookup through dig, a TCP port probe made by the
// daemon itself, and an MTR report. The manager keeps no records.
//
// Every target passes the target check and goes to the program after "--"
// (dig, which knows no "--", gets it as the argument of its -q option), so
// it can never be read as an option. Every program ends when its caller's
// stop token stops (a client that left, a deadline), when its own time-out
// passes, or when Stop ends them all at shutdown; a live run is bounded in
// count and time as well.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/error.h"
#include "host/runner.h"
#include "tools/records.h"
#include "tools/run_limit.h"

namespace quenzo::tools {

// The most probes a live ping may ask for; 0 asks for no bound but the
// stream's own time.
inline constexpr int kMaxStreamCount = 1000;
// No live program runs longer than this, whatever keeps its stream open.
inline constexpr std::chrono::minutes kMaxStreamTime{10};

using PingSink = std::function<void(const PingStreamEvent&)>;
using TracerouteSink = std::function<void(const TracerouteStreamEvent&)>;

class Manager {
 public:
  explicit Manager(host::CommandRunner& runner = host::DefaultRunner(), RunLimitOptions limits = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // count 1..30 (4 when unset), size 1..65500 (56), timeout 1..30 s (5).
  core::Result<PingResponse> RunPing(const PingRequest& req, std::stop_token stop = {});
  // Events in the order of the output, on the caller's thread, then "done".
  // Errors (before any event): the target check, a count above
  // kMaxStreamCount, a program that cannot start.
  core::Result<void> StreamPing(const PingRequest& req, const PingSink& sink, std::stop_token stop = {});
  // max_hops 1..30 (15 when unset); two probes a hop, 1 s each.
  core::Result<TracerouteResponse> RunTraceroute(const TracerouteRequest& req, std::stop_token stop = {});
  core::Result<void> StreamTraceroute(const TracerouteRequest& req, const TracerouteSink& sink,
                                      std::stop_token stop = {});
  // A server that fails the target check is left out (the host's resolver
  // answers); a record type that is not letters and digits is refused.
  core::Result<DNSResponse> RunDNSLookup(std::string_view domain, std::string_view type, std::string_view server,
                                         std::stop_token stop = {});
  // One TCP connect to one address of the target, within timeout seconds
  // (3 when unset, at most 10). A closed or filtered port is an answer.
  core::Result<PortProbeResponse> RunPortProbe(std::string_view target, int port, int timeout,
                                               std::stop_token stop = {});
  // count 1..10 (3 when unset) probes a hop.
  core::Result<MTRResponse> RunMTR(std::string_view target, int count, std::stop_token stop = {});

  // Runs a program for the command shell, which hands its output on as it
  // is; it ends with stop (Ctrl-C, the session's end), its time-out, or Stop.
  host::Captured RunProgram(const host::Command& command, std::stop_token stop = {});

  // Ends every program running now, and refuses to start more.
  void Stop() { shutdown_.request_stop(); }

  // The bound on runs at once that the front ends take a slot of before
  // each run (the manager's calls do not check it themselves).
  RunLimit& Runs() { return runs_; }

 private:
  host::CommandRunner& runner_;
  RunLimit runs_;
  std::stop_source shutdown_;
};

}  // namespace quenzo::tools
