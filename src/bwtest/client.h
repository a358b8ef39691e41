// The bandwidth-test client: one test at a time against a bandwidth-test
// server, run in the background. Every 500 ms it takes a sample of
// throughput, loss and jitter, keeps the last 200 and offers each to a queue
// for live viewers; at the end it condenses them into a summary.
//
// Threads of a test: the test thread (connects, samples, ends the test),
// the control reader (reports, and in TCP mode the test data: one reader
// for both), the senders (one per UDP stream, or one on the TCP
// connection) and the UDP receiver. mu_ guards the status and the samples;
// the counters are atomic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "bwtest/records.h"
#include "core/error.h"

namespace quenzo::bwtest {

// "a bandwidth test is already in progress"
const core::Error& ErrTestAlreadyRunning();

// The samples of the running test for live viewers: room for 100; a sample
// that finds the queue full is dropped. Each sample goes to one reader.
class SampleQueue {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SampleQueue(std::size_t capacity = 100) : capacity_(capacity) {}

  bool TryPush(const LiveSample& sample);
  // The oldest sample, waiting until one comes, the time passes or stop.
  std::optional<LiveSample> Pop(std::stop_token stop, Clock::time_point until);
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<LiveSample> items_;
};

// The request as the client runs it: target "127.0.0.1" and port 2000 when
// unset, protocol "tcp" or else "udp", direction "tx", "rx" or else "both",
// packet size 1472 when 0 or less, 1 to 8 streams, duration below 0 10 s (0:
// until stopped).
SessionRequest NormalizeSessionRequest(SessionRequest r);

class Client {
 public:
  Client() = default;
  // Stops a running test and waits for it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a test in the background; ErrTestAlreadyRunning while one runs,
  // "invalid target ..." (ErrorKind::kInvalid) for a target that is neither
  // a host name nor an IP address.
  // hold is kept until the test has ended (a place among the runs at once).
  core::Result<void> Run(SessionRequest request, std::shared_ptr<void> hold = nullptr);
  // Ends the running test (it sends its stop line and sums up); nothing
  // when none runs. Returns at once.
  void Stop();
  // Stop, then waits until the test has ended.
  void StopAndWait();
  // Waits until no test runs, until the time or stop; whether none runs.
  bool WaitEnded(std::stop_token stop, std::chrono::steady_clock::time_point until) const;
  // The current or last test; current_sample and recent_samples when
  // samples exist.
  TestStatus GetStatus() const;
  SampleQueue& Subscribe() { return queue_; }

 private:
  struct Test;
  void RunTest(std::stop_token stop, SessionRequest request, std::string session_id);
  void AddSample(const LiveSample& sample);
  void Finish(const std::string& error);

  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any ended_;  // running_ went false
  bool running_ = false;
  TestStatus status_;
  // The rate the server said it holds its sending to (its limit, below
  // what was asked), for a test that receives; 0: none.
  std::int64_t server_rate_cap_ = 0;
  // The seconds the server cut the test to (below what was asked, or an
  // endless test); 0: none.
  int server_duration_cap_ = 0;
  // The server closed the control connection before the test's end: the
  // summary says so, and its averages cover the time the test ran.
  bool ended_by_server_ = false;
  std::deque<LiveSample> samples_;
  std::jthread task_;
  SampleQueue queue_;
};

}  // namespace quenzo::bwtest
