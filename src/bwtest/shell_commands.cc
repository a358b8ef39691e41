#include "bwtest/shell_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>

#include "bwtest/manager.h"
#include "cli/args.h"
#include "cli/clock.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "core/format.h"
#include "tools/run_limit.h"

namespace quenzo::bwtest {

namespace {

using cli::CommandOutput;
using cli::CommandRequest;
using namespace std::chrono_literals;

constexpr auto kDefaultDuration = 5s;
// After Ctrl-C the test sends its stop line and sums up; this long at most.
constexpr auto kStopWait = 3s;
// How late a test may end after its span: at most the client's connect
// (5 s) and accept (10 s) time-outs and its wait for the last report (2 s).
constexpr auto kStartWait = 20s;

// The longest span the request's whole seconds can carry: a longer one
// would reach the client as a wrapped count while the shell waited for the
// span typed (and the wait's deadline could overflow the clock).
constexpr std::chrono::seconds kLongestSpan{std::numeric_limits<int>::max()};

// The span the user typed ("5s", "1500ms", "1m30s"); 5 s when absent,
// unreadable or under a second.
std::chrono::nanoseconds Span(const cli::Args& args) {
  auto ns = cli::ParseDuration(args.Get("duration"));
  if (!ns || *ns < 1'000'000'000) {
    return kDefaultDuration;
  }
  return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(*ns), kLongestSpan);
}

std::string Direction(const cli::Args& args) {
  std::string d = args.NonEmpty("direction").value_or("both");
  if (d == "transmit") {
    return "tx";
  }
  if (d == "receive") {
    return "rx";
  }
  return d;  // the client keeps tx, rx and both, and runs anything else both ways
}

std::string Report(const std::string& target, const TestStatus& st) {
  // A test the server ended early is no completed one: the note says when.
  const bool cut = st.summary && st.summary->ended_by_server;
  std::string out =
      core::Sprintf("Bandwidth test to %s %s:\n", cli::Printable(target), cut ? "ended early" : "completed");
  if (st.summary) {
    out += core::Sprintf("  Tx Avg   : %.2f Mbps\n", st.summary->avg_tx_mbps);
    out += core::Sprintf("  Rx Avg   : %.2f Mbps\n", st.summary->avg_rx_mbps);
    out += core::Sprintf("  Loss     : %.1f%%\n", st.summary->avg_loss_pct);
    out += core::Sprintf("  Jitter   : %.2f ms\n", st.summary->avg_jitter_ms);
    if (!st.summary->note.empty()) {
      out += "  Note     : " + st.summary->note + "\n";
    }
  } else if (st.current_sample) {
    out += core::Sprintf("  Tx Rate  : %.2f Mbps\n", st.current_sample->tx_mbps);
    out += core::Sprintf("  Rx Rate  : %.2f Mbps\n", st.current_sample->rx_mbps);
  } else if (!st.error.empty()) {
    out += core::Sprintf("  Error    : %s\n", cli::Printable(st.error));
  } else {
    out += "  Test finished.\n";
  }
  return out;
}

CommandOutput BandwidthTest(Manager& m, const cli::Clock& clock, tools::RunLimit* runs, const CommandRequest& req) {
  const cli::Args args = cli::ParseArgs(req.words);
  const std::string target = args.First();
  if (target.empty()) {
    return {
        cli::RedLine("Usage: /tool bandwidth-test <target-ip> [direction=both|transmit|receive] [protocol=udp|tcp] "
                     "[duration=5s] [user=<name> password=<password>]")};
  }
  const std::chrono::nanoseconds span = Span(args);
  SessionRequest request{.target = target,
                         .protocol = args.NonEmpty("protocol").value_or("udp"),
                         .direction = Direction(args),
                         .duration = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(span).count()),
                         // For a server that takes no anonymous test.
                         .username = args.Get("user"),
                         .password = args.Get("password")};
  tools::RunLimit::Slot slot;
  if (runs != nullptr) {
    auto acquired = runs->Acquire(req.actor.token);
    if (!acquired) {
      return {cli::ErrorLine("Error: ", acquired.error())};
    }
    slot = std::move(*acquired);
  }
  if (auto started = m.StartTest(std::move(request), std::move(slot)); !started) {
    return {cli::ErrorLine("Failed to initiate bandwidth test: ", started.error())};
  }
  const auto until = clock.Now() + std::chrono::duration_cast<cli::Clock::time_point::duration>(span) + 500ms;
  // A test that ends before its span (refused, failed, ended by the server)
  // is reported at once: its end wakes the wait, as Ctrl-C does.
  std::stop_source wake;
  std::stop_callback on_interrupt(req.stop, [&wake] { wake.request_stop(); });
  std::jthread watch([&m, &wake, span](std::stop_token done) {
    if (m.WaitTestEnd(done, std::chrono::steady_clock::now() + span + kStartWait)) {
      wake.request_stop();
    }
  });
  (void)clock.SleepUntil(until, wake.get_token());
  watch.request_stop();
  bool stopping = req.stop.stop_requested();
  // The span is over, but a test that was slow to start (its connection
  // and the server's answer take their time on a busy router) still runs:
  // its report comes when it has ended, not while it runs. (The manager
  // waits on the steady clock: the test runs in real time.)
  if (!stopping && !m.WaitTestEnd(req.stop, std::chrono::steady_clock::now() + kStartWait)) {
    stopping = true;  // Ctrl-C, or a test that never got going
  }
  if (stopping) {
    // The test ends now, with its stop line and what it measured.
    m.StopTest();
    (void)m.WaitTestEnd({}, std::chrono::steady_clock::now() + kStopWait);
  }
  return {Report(target, m.GetTestStatus())};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& manager, const cli::Clock& clock, tools::RunLimit* runs) {
  Manager* m = &manager;
  const cli::Clock* c = &clock;
  executor.table().Add(
      cli::CommandRow{.path = {{"tool"}, {"bandwidth-test", {"bwtest"}}},
                      .handler = [m, c, runs](const CommandRequest& req) { return BandwidthTest(*m, *c, runs, req); },
                      .params = {{"direction", {.fixed = {"both", "transmit", "receive"}}},
                                 {"protocol", {.fixed = {"udp", "tcp"}}},
                                 {"duration"},
                                 {"user"},
                                 {.key = "password", .secret = true}},
                      // The target comes first: Tab completes no parameter in its place.
                      .values = {.free_text = "host"},
                      .help = {{.order = 4030,
                                .level = 2,
                                .path = "/tool bandwidth-test <host>",
                                .description = "High performance throughput & jitter test"}},
                      .interruptible = true});
}

}  // namespace quenzo::bwtest
