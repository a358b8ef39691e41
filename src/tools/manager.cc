/*
 * Runs ping, traceroute, dig and mtr as child processes, makes a TCP connect itself, and turns
 * what comes back into records. A one-shot call checks its target, settles its numbers, runs the
 * program to its end and hands the collected text to a parser. A live call only starts the program
 * and returns it with two callbacks: one takes the output lines, the other gives the last event.
 * Shutdown reaches the two kinds differently: one-shot runs watch a stop token joined from the
 * caller's and the manager's own, while live children sit in a locked set that Stop kills.
 */
#include "tools/manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/format.h"
#include "host/net_socket.h"
#include "host/runner.h"
#include "tools/parsers.h"

namespace quenzo::tools {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const core::Error& ErrStopped() {
  static const core::Error e = core::Error::Sentinel("the router is shutting down", core::ErrorKind::kUnavailable);
  return e;
}

// A stop token that stops when either of two does.
class EitherStop {
 public:
  // A stop callback whose token has already stopped runs inside its own constructor, so a run
  // begun after Stop gets a token that is stopped from the start.
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a_(std::move(a), Ask{&source_}), on_b_(std::move(b), Ask{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Ask {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  // Must stay declared before the two callbacks: members are built in this order and destroyed in
  // reverse, and a callback may use source_ at any moment until its own destructor is done.
  std::stop_source source_;
  std::stop_callback<Ask> on_a_;
  std::stop_callback<Ask> on_b_;
};

// A run that fails gives empty text instead of an error, so the parsers must cope with empty
// input; ParsePingOutput, for one, reports it as status "error".
std::string RunCollected(host::CommandRunner& runner, const host::Command& command, std::stop_token stop) {
  auto result = runner.Run(command, std::move(stop));
  return result ? std::move(result->output) : std::string();
}

std::vector<std::string> PingArgs(const PingRequest& req, const std::string& target, bool live) {
  std::vector<std::string> args;
  if (live) {
    // -O makes ping print a line for a probe still unanswered when the next is due; PingEvents
    // turns that line into its timeout event.
    args = {"-O", "-s", std::to_string(req.size), "-W", std::to_string(req.timeout)};
    if (req.count > 0) {
      args.insert(args.end(), {"-c", std::to_string(req.count)});
    }
  } else {
    args = {"-c", std::to_string(req.count), "-s", std::to_string(req.size), "-W", std::to_string(req.timeout)};
  }
  // A name that is empty or fails the check is dropped without an error, and the system's routing
  // picks the way out.
  if (IsSafeInterface(req.interface)) {
    args.insert(args.end(), {"-I", req.interface});
  }
  if (req.dont_frag) {
    args.insert(args.end(), {"-M", "do"});
  }
  args.insert(args.end(), {"--", target});
  return args;
}

std::vector<std::string> TracerouteArgs(const TracerouteRequest& req, int max_hops, const std::string& target) {
  std::vector<std::string> args = {"-m", std::to_string(max_hops), "-q", "2", "-w", "1"};
  if (!req.resolve) {
    args.emplace_back("-n");
  }
  // Here -I selects ICMP probes and lower-case -i the interface, whereas ping takes the interface
  // as -I.
  if (req.protocol == "icmp") {
    args.emplace_back("-I");
  }
  if (IsSafeInterface(req.interface)) {
    args.insert(args.end(), {"-i", req.interface});
  }
  args.insert(args.end(), {"--", target});
  return args;
}

// 0 becomes 15, 12 stays, 64 becomes 30. At 30 hops, two probes each with a 1 s wait come to 60 s,
// half of kTracerouteTime.
int MaxHops(int max_hops) { return max_hops <= 0 ? 15 : std::min(max_hops, 30); }

// No traceroute runs longer than this.
constexpr std::chrono::seconds kTracerouteTime{120};

// A program that output has left alone this long after its output ended is
// killed.
constexpr std::chrono::milliseconds kExitGrace{100};

}  // namespace

// The programs of the live runs now running, so that Stop can kill them;
// none starts once it has.
class LivePrograms {
 public:
  bool Add(host::Child* child) {
    std::lock_guard lock(mu_);
    // Tested under the lock that Stop holds too, so a child is either in the set when Stop walks
    // it or refused here; none slips between.
    if (stopped_) {
      return false;
    }
    children_.insert(child);
    return true;
  }
  // Waits while Stop is walking the set. The set does not own its children, so each must be
  // removed before it is destroyed.
  void Remove(host::Child* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (host::Child* c : children_) {
      c->Kill();  // the output ends, and with it the run
    }
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::set<host::Child*> children_;
};

LiveProgram::LiveProgram(std::unique_ptr<host::Child> child, std::shared_ptr<LivePrograms> live,
                         std::chrono::steady_clock::time_point until)
    : child_(std::move(child)), live_(std::move(live)), until_(until) {}

LiveProgram::~LiveProgram() { Finish(false); }

int LiveProgram::TakeOutput() { return child_->TakeOutput(); }

void LiveProgram::Finish(bool output_ended) {
  if (std::exchange(finished_, true)) {
    return;
  }
  // Off the list first: Stop may be running on another thread, and must not find a child that is
  // being reaped or destroyed.
  live_->Remove(child_.get());
  child_->Finish(output_ended ? kExitGrace : std::chrono::milliseconds(0));
}

core::Result<std::unique_ptr<LiveProgram>> Manager::StartLive(const host::Command& command,
                                                              std::chrono::milliseconds limit) {
  // Saves a spawn once shutdown has begun. Add below still has to check again, since Stop can run
  // while the child is starting.
  if (shutdown_.stop_requested()) {
    return core::Fail(ErrStopped());
  }
  auto child = runner_.Spawn(command);
  if (!child) {
    return core::Fail(child.error());
  }
  if (!live_->Add(child->get())) {
    return core::Fail(ErrStopped());  // the child is killed and reaped as it goes
  }
  // The limit is only recorded here, as until(): whoever reads the output has to end the run by
  // then.
  return std::make_unique<LiveProgram>(std::move(*child), live_, Clock::now() + limit);
}

void Manager::Stop() {
  // Ends the one-shot runs through their joined tokens and makes StartLive refuse early; the live
  // children, which are given no token, are killed by the next call.
  shutdown_.request_stop();
  live_->Stop();
}

Manager::Manager(host::CommandRunner& runner, RunLimitOptions limits)
    : runner_(runner), runs_(limits), live_(std::make_shared<LivePrograms>()) {}

core::Result<PingResponse> Manager::RunPing(const PingRequest& in, std::stop_token stop) {
  auto target = SanitizeTarget(in.target);
  if (!target) {
    return core::Fail(target.error());
  }
  PingRequest req = in;
  // Settled on a copy, since the arguments, the time limit and the parser's fallback count must
  // agree. With nothing set that is 4 probes, 56 bytes and 5 s, so a limit of 4 + 5 + 10 = 19 s;
  // the largest is 30 + 30 + 10 = 70 s.
  req.count = req.count <= 0 ? 4 : std::min(req.count, 30);
  req.size = req.size <= 0 ? 56 : std::min(req.size, 65500);
  req.timeout = req.timeout <= 0 ? 5 : std::min(req.timeout, 30);
  EitherStop either(stop, shutdown_.get_token());
  // One probe a second, then the wait for the last answer.
  const auto limit = std::chrono::seconds(req.count + req.timeout + 10);
  std::string output =
      RunCollected(runner_, host::Command{.program = "ping", .args = PingArgs(req, *target, false), .timeout = limit},
                   either.token());
  return ParsePingOutput(output, *target, req.count);
}

core::Result<LiveRun<PingStreamEvent>> Manager::StartLivePing(const PingRequest& in) {
  auto target = SanitizeTarget(in.target);
  if (!target) {
    return core::Fail(target.error());
  }
  // Refused, not cut down as in RunPing. At one probe a second 1000 would take over 16 minutes, so
  // kMaxStreamTime comes first for such a run.
  if (in.count > kMaxStreamCount) {
    return core::Fail(core::Invalid("invalid count: a live ping sends at most %d probes", kMaxStreamCount));
  }
  PingRequest req = in;
  req.size = req.size < 1 ? 56 : std::min(req.size, 65500);
  req.timeout = req.timeout < 1 ? 3 : std::min(req.timeout, 30);
  auto program = StartLive(host::Command{.program = "ping", .args = PingArgs(req, *target, true)}, kMaxStreamTime);
  if (!program) {
    return core::Fail(program.error());
  }
  // Both callbacks share one set of counters, so done can sum up what line has seen. The shared
  // pointer keeps them alive as long as either callback, even when std::function copies it.
  auto events = std::make_shared<PingEvents>();
  return LiveRun<PingStreamEvent>{
      .program = std::move(*program),
      .line = [events](std::string_view line) { return events->Line(line); },
      .done = [events] { return events->Done(); },
  };
}

core::Result<TracerouteResponse> Manager::RunTraceroute(const TracerouteRequest& req, std::stop_token stop) {
  auto target = SanitizeTarget(req.target);
  if (!target) {
    return core::Fail(target.error());
  }
  const int hops = MaxHops(req.max_hops);
  EitherStop either(stop, shutdown_.get_token());
  std::string output = RunCollected(
      runner_,
      host::Command{.program = "traceroute", .args = TracerouteArgs(req, hops, *target), .timeout = kTracerouteTime},
      either.token());
  return ParseTracerouteOutput(output, *target);
}

core::Result<LiveRun<TracerouteStreamEvent>> Manager::StartLiveTraceroute(const TracerouteRequest& req) {
  auto target = SanitizeTarget(req.target);
  if (!target) {
    return core::Fail(target.error());
  }
  const int hops = MaxHops(req.max_hops);
  auto program =
      StartLive(host::Command{.program = "traceroute", .args = TracerouteArgs(req, hops, *target)}, kTracerouteTime);
  if (!program) {
    return core::Fail(program.error());
  }
  struct State {
    bool header = false;
    int count = 0;
  };
  auto state = std::make_shared<State>();
  return LiveRun<TracerouteStreamEvent>{
      .program = std::move(*program),
      .line = [state](std::string_view line) -> std::optional<TracerouteStreamEvent> {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
          return std::nullopt;
        }
        // The first line that is not blank becomes the header whatever it says; it is not tried as
        // a hop.
        if (!state->header) {
          state->header = true;
          return TracerouteStreamEvent{.type = "header", .raw = std::string(line)};
        }
        auto hop = ParseTracerouteHop(line);
        if (!hop) {
          return std::nullopt;
        }
        ++state->count;
        return TracerouteStreamEvent{
            .type = "hop", .hop = std::move(*hop), .hops_count = state->count, .raw = std::string(line)};
      },
      .done =
          [state] {
            return TracerouteStreamEvent{.type = "done", .hops_count = state->count, .raw = "Traceroute finished"};
          },
  };
}

core::Result<DNSResponse> Manager::RunDNSLookup(std::string_view domain, std::string_view type, std::string_view server,
                                                std::stop_token stop) {
  auto name = SanitizeTarget(domain);
  if (!name) {
    return core::Fail(core::Invalid("domain: %w", name.error()));
  }
  auto qtype = CheckRecordType(type);
  if (!qtype) {
    return core::Fail(qtype.error());
  }
  // The name and type as option arguments: nothing the user gives can be
  // read as one of dig's options.
  std::vector<std::string> args = {"+noall", "+answer", "+stats", "-t", *qtype, "-q", *name};
  if (!server.empty()) {
    if (auto at = SanitizeTarget(server)) {
      args.push_back("@" + *at);
    }
  }
  EitherStop either(stop, shutdown_.get_token());
  std::string output =
      RunCollected(runner_, host::Command{.program = "dig", .args = std::move(args), .timeout = 30s}, either.token());
  // The lines that +stats adds supply the query time and the server that answered; the server text
  // passed here stands only until such a line replaces it.
  return ParseDigOutput(output, *name, *qtype, std::string(server));
}

core::Result<PortProbeResponse> Manager::RunPortProbe(std::string_view target, int port, int timeout,
                                                      std::stop_token stop) {
  auto host = SanitizeTarget(target);
  if (!host) {
    return core::Fail(host.error());
  }
  if (port < 1 || port > 65535) {
    return core::Fail(core::Invalid("invalid port number: must be between 1 and 65535"));
  }
  const auto limit = std::chrono::seconds(timeout <= 0 ? 3 : std::min(timeout, 10));
  const std::string address = host::JoinHostPort(*host, port);
  PortProbeResponse r{.target = *host, .port = port, .service = PortService(port)};
  EitherStop either(stop, shutdown_.get_token());
  const auto begin = Clock::now();
  // One address only: a name that resolves to many is not a list of targets.
  core::Result<host::Socket> conn = [&]() -> core::Result<host::Socket> {
    auto addrs = host::Resolve(*host, port);
    if (!addrs) {
      return core::Fail(core::Errorf("dial tcp %s: %w", address, addrs.error()));
    }
    // The lookup spends from the same budget: after 1.2 s of a 3 s limit the connect gets 1800 ms.
    // A lookup that used it all leaves zero or less, which is raised to 1 ms so that the time-out
    // stays positive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - begin));
    return host::ConnectTCP(addrs->front(), std::max(left, 1ms), either.token());
  }();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
  r.latency_ms = static_cast<double>(micros) / 1000;
  if (conn) {
    conn->Close();
    r.open = true;
    r.raw_output = core::Sprintf("Successfully connected to %s (%s) in %.2f ms (TCP handshake OK)", address, r.service,
                                 r.latency_ms);
  } else {
    r.error = conn.error().Message();
    r.raw_output = core::Sprintf("Failed to connect to %s: %v", address, conn.error());
  }
  return r;
}

core::Result<MTRResponse> Manager::RunMTR(std::string_view target, int count, std::stop_token stop) {
  auto host = SanitizeTarget(target);
  if (!host) {
    return core::Fail(host.error());
  }
  count = count <= 0 ? 3 : std::min(count, 10);
  EitherStop either(stop, shutdown_.get_token());
  // With -r mtr prints its table once, after the last cycle, in the form ParseMTROutput reads; -n
  // keeps it from looking up names.
  std::string output = RunCollected(
      runner_,
      host::Command{.program = "mtr", .args = {"-n", "-r", "-c", std::to_string(count), "--", *host}, .timeout = 120s},
      either.token());
  return ParseMTROutput(output, *host);
}

// No target check and no parser here: the command runs as given, with shutdown joined to the
// caller's token.
host::Captured Manager::RunProgram(const host::Command& command, std::stop_token stop) {
  EitherStop either(stop, shutdown_.get_token());
  return host::Capture(runner_, command, either.token());
}

}  // namespace quenzo::tools
