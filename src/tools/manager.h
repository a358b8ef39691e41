// The diagnostic tools: ping and traceroute (once, or live with one event
// per output line), DNS lookup through dig, a TCP port probe made by the
// daemon itself, and an MTR report. The manager keeps no records.
//
// Every target passes the target check and goes to the program after "--"
// (dig, which knows no "--", gets it as the argument of its -q option), so
// it can never be read as an option. Every program ends when its caller's
// stop token stops (a client that left, a deadline), when its own time-out
// passes, or when Stop ends them all at shutdown; a live run is bounded in
// count and time as well. A live run's output is read by its caller (the
// HTTP server's event loop), so it holds no thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

class LivePrograms;  // the programs of live runs, for Stop (manager.cc)

// The program of a live run, whose output its caller's event loop reads
// instead of a thread: the output descriptor to take, and the end.
class LiveProgram {
 public:
  LiveProgram(std::unique_ptr<host::Child> child, std::shared_ptr<LivePrograms> live,
              std::chrono::steady_clock::time_point until);
  // Finish(false), unless it ran.
  ~LiveProgram();
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  // The program's output (standard output and error), non-blocking; the
  // caller owns and closes it. -1 on later calls.
  int TakeOutput();
  // The run must end by then: its program's time bound.
  std::chrono::steady_clock::time_point until() const { return until_; }
  // Done with the program: when its output ended by itself it is given a
  // moment to exit, else it is killed at once; then reaped. It may wait
  // that long: not for an event loop's thread.
  void Finish(bool output_ended);

 private:
  std::unique_ptr<host::Child> child_;
  std::shared_ptr<LivePrograms> live_;
  std::chrono::steady_clock::time_point until_;
  bool finished_ = false;
};

// A live run: its program, the event of each output line (none for a line
// that makes none), and the last event once the output ended or was cut.
template <class Event>
struct LiveRun {
  std::unique_ptr<LiveProgram> program;
  std::function<std::optional<Event>(std::string_view line)> line;
  std::function<Event()> done;
};

class Manager {
 public:
  explicit Manager(host::CommandRunner& runner = host::DefaultRunner(), RunLimitOptions limits = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // count 1..30 (4 when unset), size 1..65500 (56), timeout 1..30 s (5).
  core::Result<PingResponse> RunPing(const PingRequest& req, std::stop_token stop = {});
  // A live ping: the program started, its events read by the caller.
  // Errors (before anything runs): the target check, a count above
  // kMaxStreamCount, a program that cannot start, the manager stopped.
  core::Result<LiveRun<PingStreamEvent>> StartLivePing(const PingRequest& req);
  // max_hops 1..30 (15 when unset); two probes a hop, 1 s each.
  core::Result<TracerouteResponse> RunTraceroute(const TracerouteRequest& req, std::stop_token stop = {});
  // A live traceroute: a "header" event, one "hop" a hop, as for a ping.
  core::Result<LiveRun<TracerouteStreamEvent>> StartLiveTraceroute(const TracerouteRequest& req);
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

  // Ends every program running now (live runs' too), and refuses to start
  // more.
  void Stop();

  // The bound on runs at once that the front ends take a slot of before
  // each run (the manager's calls do not check it themselves).
  RunLimit& Runs() { return runs_; }

 private:
  // Starts a live run's program, registered with live_ until it finishes.
  core::Result<std::unique_ptr<LiveProgram>> StartLive(const host::Command& command, std::chrono::milliseconds limit);

  host::CommandRunner& runner_;
  RunLimit runs_;
  std::stop_source shutdown_;
  std::shared_ptr<LivePrograms> live_;
};

}  // namespace quenzo::tools
