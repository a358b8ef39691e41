/*
 * Runs one bandwidth test at a time against a server and keeps its status, samples and summary.
 * Run checks the request and starts a thread on RunTest, which connects, agrees the test over a
 * control connection and spawns workers that send, receive and read the server's reports. The
 * workers leave their counts in the atomics of a Test; RunTest turns these into a sample about
 * every 500 ms, which AddSample stores and queues for live readers. Finish ends the test and sums
 * up its samples. mu_ guards the status, the samples and the running flag.
 */
#include "bwtest/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "bwtest/protocol.h"
#include "core/format.h"
#include "core/task_group.h"
#include "core/ticker.h"
#include "core/validate.h"
#include "host/net_socket.h"

namespace quenzo::bwtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One budget for all addresses of the target together, not five seconds for each.
constexpr auto kConnectTimeout = 5s;
constexpr auto kAcceptTimeout = 10s;
constexpr auto kSamplePeriod = 500ms;
// At one sample per 500 ms this is the last 100 seconds of a test. Dropping older samples loses no
// totals, since each sample carries running totals.
constexpr std::size_t kMaxSamples = 200;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

const core::Error& ErrTestAlreadyRunning() {
  // Built on first use, so it is ready even for a caller that runs while other static objects are
  // still being set up.
  static const core::Error e =
      core::Error::Sentinel("a bandwidth test is already in progress", core::ErrorKind::kConflict);
  return e;
}

// Does not wait for room: a full queue refuses the new sample and keeps the older ones, so a slow
// or absent reader cannot hold up the test. The reader is notified after the lock is released, so
// that it does not wake into a held mutex.
bool SampleQueue::TryPush(const LiveSample& sample) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(sample);
  }
  cv_.notify_one();
  return true;
}

// Returns nothing when stop is requested or the time is up with the queue still empty. A sample
// already queued is returned even then, because the wait reports the state of the queue, not why
// it ended. A sample goes to one caller only, as it is removed here.
std::optional<LiveSample> SampleQueue::Pop(std::stop_token stop, Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, stop, until, [this] { return !items_.empty(); })) {
    return std::nullopt;
  }
  LiveSample s = std::move(items_.front());
  items_.pop_front();
  return s;
}

std::size_t SampleQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Replaces missing or unknown values instead of refusing them. A request with protocol "TCP", 20
// streams and duration -1 comes out with "udp" (the comparison is case-sensitive), 8 streams and
// 10 seconds. The rate limit and the credentials pass through unchanged.
SessionRequest NormalizeSessionRequest(SessionRequest r) {
  if (r.target.empty()) {
    r.target = "127.0.0.1";
  }
  if (r.port <= 0) {
    r.port = kDefaultPort;
  }
  if (r.protocol != "tcp") {
    r.protocol = "udp";
  }
  if (r.direction != "tx" && r.direction != "rx" && r.direction != "both") {
    r.direction = "both";
  }
  if (r.packet_size <= 0) {
    r.packet_size = 1472;
  }
  r.streams = std::clamp(r.streams, 1, 8);
  // Zero is kept: unless the server sets a limit, RunTest then has no end time and goes on until
  // the test is stopped or cut off.
  if (r.duration < 0) {
    r.duration = 10;
  }
  return r;
}

// The shared state of one running test.
struct Client::Test {
  // The normalised request, before any cut of the duration by the server; the workers only read
  // it.
  SessionRequest request;
  std::string session_id;
  // Stamped on outgoing datagrams and compared on incoming ones, so that those of another session
  // are not counted.
  std::uint64_t hash = 0;
  host::Socket control;
  host::Socket udp;
  host::SocketAddress server_udp;
  std::mutex write_mu;  // one writer at a time on the control connection

  // Running totals that the workers raise and the sampling loop in RunTest reads. They are not
  // reset, because a Test lives for one run.
  std::atomic<std::int64_t> tx_bytes{0};
  std::atomic<std::int64_t> tx_packets{0};
  std::atomic<std::int64_t> tx_errors{0};
  std::atomic<std::int64_t> rx_bytes{0};
  std::atomic<std::int64_t> rx_packets{0};
  std::atomic<std::int64_t> rx_errors{0};
  std::atomic<std::int64_t> lost{0};
  // The server's own totals as last reported: each report overwrites them, and they stay zero
  // until the first one.
  std::atomic<std::int64_t> server_rx_bytes{0};
  std::atomic<std::int64_t> server_rx_packets{0};
  std::atomic<std::int64_t> server_lost{0};
  std::atomic<std::uint64_t> jitter_us{0};
  std::mutex first_error_mu;
  std::string first_send_error;
  // The server closed the control connection (or it failed) before the
  // test's end: the test ends then, since nothing the server does for it
  // (its data, its reports) goes on. wake ends the test's waits.
  std::atomic<bool> control_closed{false};
  // Kept apart from the task's stop request, so that RunTest can tell an end by the server from a
  // call to Stop.
  std::stop_source wake;

  void ControlReader(std::stop_token stop, StreamReader reader);
  void UDPSender(std::stop_token stop, std::uint8_t stream_id);
  void UDPReceiver(std::stop_token stop);
  void TCPSender(std::stop_token stop);
};

// Runs for UDP tests too, since the server's reports arrive on this connection. The byte count
// that Feed returns is taken as received test data in a TCP test and ignored in a UDP one.
void Client::Test::ControlReader(std::stop_token stop, StreamReader reader) {
  std::vector<char> buf(kTCPReadSize);
  const bool counts_data = request.protocol == "tcp";
  const auto on_line = [this](std::string_view line) {
    auto m = DecodeLine(line);
    if (m && m->type == "report") {
      server_rx_bytes.store(m->rx_bytes);
      server_rx_packets.store(m->rx_packets);
      server_lost.store(m->lost_packets);
    }
  };
  while (!stop.stop_requested()) {
    auto n = control.Read(buf);
    // A read timeout (250 ms, set in RunTest) only gives the loop a chance to see the stop
    // request.
    if (!n && host::IsTimeout(n.error())) {
      continue;
    }
    if (!n || *n == 0) {
      // During an orderly stop the end of the connection is expected; only an unasked one marks
      // the test as ended by the server.
      if (!stop.stop_requested()) {
        control_closed.store(true);
        wake.request_stop();
      }
      return;
    }
    const std::size_t data = reader.Feed(std::span<const char>(buf.data(), *n), on_line);
    if (counts_data && data > 0) {
      rx_bytes.fetch_add(static_cast<std::int64_t>(data), std::memory_order_relaxed);
    }
  }
}

void Client::Test::UDPSender(std::stop_token stop, std::uint8_t stream_id) {
  // The packet size includes the header, so a smaller value is raised to it; otherwise the payload
  // length below would wrap around.
  const auto size = static_cast<std::size_t>(std::max<int>(request.packet_size, kHeaderSize));
  // The limit is for the whole test, so each stream paces itself to its share: 100 Mbit/s over 4
  // streams is 25 Mbit/s each.
  std::optional<RateLimiter> limiter = RateLimiter::New(request.bandwidth_limit / request.streams);
  std::size_t batch = std::min(kMaxBatch, std::max<std::size_t>(1, kMaxBatchBytes / size));
  if (limiter) {
    // A paced batch takes at most a quarter of the limiter's capacity, but at least one datagram:
    // with a capacity of 100000 and datagrams of 1000 bytes, 25 of them.
    batch = std::min(batch, std::max<std::size_t>(1, static_cast<std::size_t>(limiter->capacity() / 4) / size));
  }
  std::vector<char> buffers(batch * size, 0);
  std::vector<host::OutDatagram> out(batch);
  for (std::size_t i = 0; i < batch; ++i) {
    // The entries refer to memory in buffers, so that vector must not be resized while the sender
    // runs.
    out[i] = host::OutDatagram(buffers.data() + i * size, size);
  }
  PacketHeader header{
      .stream_id = stream_id, .session_hash = hash, .payload_length = static_cast<std::uint32_t>(size - kHeaderSize)};
  while (WaitFor(limiter, batch * size, stop)) {
    for (std::size_t i = 0; i < batch; ++i) {
      // Numbering goes on across batches, and a datagram the system refuses uses up its number
      // too.
      header.sequence++;
      header.timestamp_nanos = WallNanos();
      EncodeHeader(std::span<char>(buffers.data() + i * size, size), header);
    }
    auto sent = host::SendDatagrams(udp, server_udp, out);
    const std::size_t ok = sent ? *sent : 0;
    if (ok > 0) {
      tx_bytes.fetch_add(static_cast<std::int64_t>(ok * size), std::memory_order_relaxed);
      tx_packets.fetch_add(static_cast<std::int64_t>(ok), std::memory_order_relaxed);
    }
    if (ok < batch) {
      // A datagram the system refuses (larger than the path allows, no
      // route) is an error, never a success; the sender goes on.
      tx_errors.fetch_add(static_cast<std::int64_t>(batch - ok), std::memory_order_relaxed);
      // Several senders may fail at once, hence the lock; the first message is kept for RunTest to
      // report if nothing at all could be sent.
      if (!sent) {
        std::lock_guard lock(first_error_mu);
        if (first_send_error.empty()) {
          first_send_error = sent.error().Message();
        }
      }
      // Without this pause a lasting refusal would make an unpaced sender spin.
      SleepUntil(Clock::now() + 1ms, stop);
    }
  }
}

void Client::Test::UDPReceiver(std::stop_token stop) {
  std::vector<std::array<char, kSlotBytes>> buffers(kReceiveSlots);
  std::vector<host::InDatagram> slots(kReceiveSlots);
  for (std::size_t i = 0; i < kReceiveSlots; ++i) {
    slots[i].buffer = buffers[i];
  }
  // No lock is needed for these two: a single receiver thread serves all streams, and the loss
  // counter is told the stream of each number.
  JitterCalculator jitter;
  LossCounter loss;
  while (!stop.stop_requested()) {
    auto got = host::ReceiveDatagrams(udp, slots);
    if (!got || *got == 0) {
      // Receiving nothing is normal when the 200 ms timeout passes; the short pause keeps a socket
      // that fails at once from causing a busy loop.
      if (stop.stop_requested()) {
        return;
      }
      SleepUntil(Clock::now() + 10ms, stop);
      continue;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      const host::InDatagram& d = slots[i];
      // The host is compared, not the port. Datagrams that are foreign, too short for a header or
      // from another session are dropped without being counted as errors.
      if (d.size < kHeaderSize || !d.from.SameHost(server_udp)) {
        continue;
      }
      auto header = DecodeHeader(std::span<const char>(d.buffer.data(), kHeaderSize));
      if (!header || header->session_hash != hash) {
        continue;
      }
      if (d.size != kHeaderSize + header->payload_length) {
        rx_errors.fetch_add(1, std::memory_order_relaxed);  // cut short or padded on the way
        continue;
      }
      rx_bytes.fetch_add(static_cast<std::int64_t>(d.size), std::memory_order_relaxed);
      rx_packets.fetch_add(1, std::memory_order_relaxed);
      // The receive time that comes with the datagram is preferred, since it does not include the
      // wait until this thread got to it; zero means there is none.
      const std::int64_t arrival = d.arrival_unix_nanos != 0 ? d.arrival_unix_nanos : WallNanos();
      const double ms = jitter.Update(header->timestamp_nanos, arrival);
      // Held as whole microseconds in an integer: 1.25 ms is stored as 1250, and the sampler
      // divides by 1000 again.
      jitter_us.store(static_cast<std::uint64_t>(ms * 1000), std::memory_order_relaxed);
      if (std::uint64_t n = loss.Add(header->stream_id, header->sequence)) {
        lost.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      }
    }
  }
}

// A TCP test has this one sender whatever its stream count, so the rate limit is not divided here.
void Client::Test::TCPSender(std::stop_token stop) {
  // Blocks are zeros and nothing else goes between them, so an unpaced
  // sender writes several at once; a paced one waits for each.
  std::optional<RateLimiter> limiter = RateLimiter::New(request.bandwidth_limit);
  const std::string blocks((limiter ? 1 : kTCPReadSize / kTCPBlockSize) * kTCPBlockSize, '\0');
  while (WaitFor(limiter, blocks.size(), stop)) {
    // Held for the whole write, so that the stop line from RunTest cannot land in the middle of a
    // data block.
    std::lock_guard lock(write_mu);
    auto n = control.WriteAll(blocks, stop);
    // A short write still counts the bytes that went out, and then ends the sender.
    if (n) {
      tx_bytes.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    }
    if (!n || *n < blocks.size()) {
      return;
    }
  }
}

Client::~Client() { StopAndWait(); }

// hold is kept until the test is over; if Run refuses, it goes with the parameter. The exclusive
// lock spans both the check of running_ and its setting, so two callers cannot both start a test.
core::Result<void> Client::Run(SessionRequest request, std::shared_ptr<void> hold) {
  std::unique_lock lock(mu_);
  if (running_) {
    return core::Fail(ErrTestAlreadyRunning());
  }
  if (task_.joinable()) {
    // Joining under mu_ does not deadlock on this lock: with running_ false, Finish has already
    // run, and RunTest does not take mu_ after it.
    task_.join();  // the last test has ended; its thread is on its way out
  }
  request = NormalizeSessionRequest(std::move(request));
  // The target is only ever resolved, but a value that is no host is
  // refused before anything runs, rather than failed in the background.
  if (!core::ParseIP(request.target) && !core::IsHostName(request.target)) {
    return core::Fail(core::Invalid("invalid target %q: must be a host name or an IP address", request.target));
  }
  // One generator per calling thread, so drawing a number needs no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  std::string session_id = core::Sprintf(
      "bw-%d-%d",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::uniform_int_distribution<int>(0, 9999)(rng));
  // Cleared before the thread starts; what the last test left would otherwise show in this one's
  // status and averages.
  running_ = true;
  samples_.clear();
  server_rate_cap_ = 0;
  server_duration_cap_ = 0;
  ended_by_server_ = false;
  status_ = TestStatus{.running = true,
                       .session_id = session_id,
                       .target = request.target,
                       .port = request.port,
                       .protocol = request.protocol,
                       .direction = request.direction,
                       .bandwidth_limit = request.bandwidth_limit,
                       .packet_size = request.packet_size,
                       .streams = request.streams,
                       .duration = request.duration,
                       .start_time = core::Time::Now()};
  // Assigned while mu_ is held, so that a Stop right after the start finds the thread it has to
  // signal.
  task_ = std::jthread(
      [this, request = std::move(request), session_id, hold = std::move(hold)](std::stop_token stop) mutable {
        RunTest(stop, std::move(request), std::move(session_id));
        hold.reset();
      });
  return {};
}

// Only asks: the test winds down on its own thread, and WaitEnded tells when it is over. Does
// nothing when no test runs.
void Client::Stop() {
  std::shared_lock lock(mu_);
  if (running_) {
    task_.request_stop();
  }
}

void Client::StopAndWait() {
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    // The thread is moved out so that it can be joined without mu_. A running test needs that lock
    // in AddSample and Finish, and joining under it would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

// True at once when no test is running, even before the first one; false when stop is requested or
// the time is up with the test still running.
bool Client::WaitEnded(std::stop_token stop, std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  return ended_.wait_until(lock, stop, until, [this] { return !running_; });
}

TestStatus Client::GetStatus() const {
  std::shared_lock lock(mu_);
  TestStatus st = status_;
  // Status and samples are copied under the same lock, so they belong to the same test. The newest
  // sample is given twice, alone and as the last of the list.
  if (!samples_.empty()) {
    st.current_sample = samples_.back();
    st.recent_samples.assign(samples_.begin(), samples_.end());
  }
  return st;
}

void Client::AddSample(const LiveSample& sample) {
  {
    std::unique_lock lock(mu_);
    samples_.push_back(sample);
    while (samples_.size() > kMaxSamples) {
      samples_.pop_front();
    }
    status_.elapsed_sec = sample.elapsed_sec;
  }
  // Queued after mu_ is released, since the queue has its own lock. A refused sample is still in
  // samples_ for GetStatus.
  queue_.TryPush(sample);
}

// Called once on each way out of RunTest; without it running_ would stay set and Run would refuse
// every later test. A test that took no sample gets no summary.
void Client::Finish(const std::string& error) {
  std::unique_lock lock(mu_);
  running_ = false;
  status_.running = false;
  ended_.notify_all();  // the waiters wake once the status below is complete
  if (!error.empty()) {
    status_.error = error;
  }
  if (samples_.empty()) {
    return;
  }
  const LiveSample& last = samples_.back();
  // Samples carry running totals, so the last one alone gives those of the whole test.
  TestSummary s{.duration_sec = last.elapsed_sec,
                .start_time = status_.start_time,
                .end_time = core::Time::Now(),
                .total_tx_bytes = last.tx_bytes,
                .total_rx_bytes = last.rx_bytes,
                .total_tx_packets = last.tx_packets,
                .total_rx_packets = last.rx_packets,
                .total_lost_packets = last.lost_packets,
                .total_tx_errors = last.tx_errors,
                .total_rx_errors = last.rx_errors};
  // Averages and peaks cover only the samples kept, about the last 100 seconds of a long test,
  // unlike the totals above.
  for (const LiveSample& x : samples_) {
    s.avg_tx_mbps += x.tx_mbps;
    s.avg_rx_mbps += x.rx_mbps;
    s.avg_loss_pct += x.loss_pct;
    s.avg_jitter_ms += x.jitter_ms;
    s.peak_tx_mbps = std::max(s.peak_tx_mbps, x.tx_mbps);
    s.peak_rx_mbps = std::max(s.peak_rx_mbps, x.rx_mbps);
  }
  // Said with the result (and so in the history): what was received
  // measures the server's limit at most, not the path; a test the server
  // cut short ran for the server's time, not the one asked for.
  if (server_rate_cap_ > 0) {
    s.server_rate_cap = server_rate_cap_;
    s.note =
        core::Sprintf("receive rate capped by the server at %.6g Mbit/s", static_cast<double>(server_rate_cap_) / 1e6);
  }
  if (server_duration_cap_ > 0) {
    s.server_duration_cap = server_duration_cap_;
    s.note +=
        core::Sprintf("%sduration capped by the server at %d s", s.note.empty() ? "" : "; ", server_duration_cap_);
  }
  // Not zero, as an empty list has returned above.
  const auto n = static_cast<double>(samples_.size());
  s.avg_tx_mbps /= n;
  s.avg_rx_mbps /= n;
  s.avg_loss_pct /= n;
  s.avg_jitter_ms /= n;
  if (ended_by_server_) {
    // The last sample was taken at the cut, after less than a period: each
    // sample counts for the time it covers, so that the averages are those
    // of the time the test ran.
    s.ended_by_server = true;
    s.note += core::Sprintf("%sthe server ended the test after %.1f s", s.note.empty() ? "" : "; ", last.elapsed_sec);
    // The start of the time the samples cover: zero unless the list is full. Then older samples
    // may have been dropped, and the first one kept is taken to cover the half second before it.
    double before = samples_.size() < kMaxSamples ? 0 : std::max(0.0, samples_.front().elapsed_sec - 0.5);
    const double span = last.elapsed_sec - before;
    if (span > 0) {
      TestSummary w;
      // Samples of 100, 100 and 50 Mbit/s at 0.5, 1.0 and 1.2 s weigh 0.5, 0.5 and 0.2 s: 110 /
      // 1.2 is about 91.7, where the plain mean gives 83.3.
      for (const LiveSample& x : samples_) {
        const double dt = std::max(0.0, x.elapsed_sec - before);
        before = x.elapsed_sec;
        w.avg_tx_mbps += x.tx_mbps * dt;
        w.avg_rx_mbps += x.rx_mbps * dt;
        w.avg_loss_pct += x.loss_pct * dt;
        w.avg_jitter_ms += x.jitter_ms * dt;
      }
      s.avg_tx_mbps = w.avg_tx_mbps / span;
      s.avg_rx_mbps = w.avg_rx_mbps / span;
      s.avg_loss_pct = w.avg_loss_pct / span;
      s.avg_jitter_ms = w.avg_jitter_ms / span;
    }
  }
  status_.summary = s;
}

void Client::RunTest(std::stop_token stop, SessionRequest request, std::string session_id) {
  // Declared before the workers and the stop callback, which refer to it, so that it is destroyed
  // after them.
  Test t;
  t.request = request;
  t.session_id = session_id;
  t.hash = HashSessionID(session_id);
  const std::string address = host::JoinHostPort(request.target, request.port);

  // The control connection: the first address of the target that answers.
  {
    auto addrs = host::Resolve(request.target, request.port);
    if (!addrs) {
      Finish(core::Sprintf("Failed to connect to control port %s: %v", address, addrs.error()));
      return;
    }
    const auto deadline = Clock::now() + kConnectTimeout;
    core::Error last;
    for (const host::SocketAddress& a : *addrs) {
      // The deadline is shared: if the first address takes 4 s to fail, the next has 1 s left.
      // Once it has passed, each remaining address still gets a try of 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto conn = host::ConnectTCP(a, std::max(left, std::chrono::milliseconds(1)), stop);
      if (conn) {
        t.control = std::move(*conn);
        break;
      }
      last = conn.error();
    }
    if (!t.control.valid()) {
      Finish(core::Sprintf("Failed to connect to control port %s: %v", address, last));
      return;
    }
  }
  // The address that answered, since a name may have several; the UDP socket and the destination
  // of the data follow it.
  auto server = t.control.PeerAddress();
  if (!server) {
    Finish(core::Sprintf("Failed to connect to control port %s: %v", address, server.error()));
    return;
  }
  SessionHandshake hello{.type = "request",
                         .session_id = session_id,
                         .protocol = request.protocol,
                         .direction = request.direction,
                         .bandwidth_limit = request.bandwidth_limit,
                         .packet_size = request.packet_size,
                         .streams = request.streams,
                         .duration = request.duration,
                         .username = request.username,
                         .password = request.password};
  if (request.protocol == "udp") {
    // Uses the address family of the control connection. Port 0 lets the system choose a port,
    // which the request then tells the server.
    auto udp = host::BindUDP(host::SocketAddress::Any(server->Family(), 0));
    if (!udp) {
      Finish(core::Sprintf("Failed to create local UDP socket: %v", udp.error()));
      return;
    }
    t.udp = std::move(*udp);
    (void)t.udp.SetReceiveBuffer(kReceiveBuffer);
    (void)t.udp.SetTimeouts(200ms, 0ms);
    auto local = t.udp.LocalAddress();
    hello.udp_port = local ? local->Port() : 0;
  }
  if (auto sent = t.control.WriteAll(EncodeLine(hello)); !sent) {
    Finish(core::Sprintf("Handshake send failed: %v", sent.error()));
    return;
  }

  // The answer: one line, through the reader that later carries on.
  StreamReader reader;
  std::vector<std::string> lines;
  {
    std::vector<char> buf(4096);
    (void)t.control.SetTimeouts(250ms, 200ms);
    const auto deadline = Clock::now() + kAcceptTimeout;
    std::string failure;
    // Reads time out after 250 ms, so both a stop and the 10 s deadline are noticed while the
    // server is silent.
    while (lines.empty() && failure.empty()) {
      if (stop.stop_requested()) {
        Finish("");  // stopped before the test began: nothing to sum up
        return;
      }
      if (Clock::now() >= deadline) {
        failure = "i/o timeout";
        break;
      }
      // Byte by byte until the line is whole, so that nothing after it is
      // taken from the connection before its reader runs.
      auto n = t.control.Read(std::span<char>(buf.data(), 1));
      if (!n && host::IsTimeout(n.error())) {
        continue;
      }
      if (!n) {
        failure = n.error().Message();
      } else if (*n == 0) {
        failure = "EOF";
      } else {
        reader.Feed(std::span<const char>(buf.data(), *n), [&lines](std::string_view l) { lines.emplace_back(l); });
      }
    }
    if (!failure.empty()) {
      Finish(core::Sprintf("Server response error: %s", failure));
      return;
    }
  }
  auto accept = DecodeLine(lines.front());
  // An answer that does not decode is handled as a rejection with an empty message.
  if (!accept || accept->type != "accept") {
    Finish(core::Sprintf("Server rejected test: %s", accept ? accept->message : std::string()));
    return;
  }

  core::TaskGroup workers;
  workers.Spawn([&t, reader](std::stop_token s) mutable { t.ControlReader(s, std::move(reader)); });
  const bool sends = request.direction == "tx" || request.direction == "both";
  const bool receives = request.direction == "rx" || request.direction == "both";
  // Recorded only when data comes in, as the note in Finish speaks of the receive rate.
  if (receives && accept->bandwidth_limit > 0) {
    std::unique_lock lock(mu_);
    server_rate_cap_ = accept->bandwidth_limit;
  }
  // A span the server cut (an endless test, or a longer one than it
  // allows): the test ends there, since the server sends and reports no
  // longer.
  if (accept->duration > 0 && (request.duration == 0 || accept->duration < request.duration)) {
    // Asked for 0 or 120 s with 60 accepted, the test runs 60 s; asked for 10, it stays at 10.
    request.duration = accept->duration;
    std::unique_lock lock(mu_);
    server_duration_cap_ = accept->duration;
  }
  if (request.protocol == "udp") {
    // Must be complete before the UDP workers start, since they read it without a lock.
    t.server_udp = *server;
    t.server_udp.SetPort(accept->udp_port > 0 ? accept->udp_port : request.port);
    if (auto same = t.server_udp.ForFamily(server->Family())) {
      t.server_udp = *same;
    }
    if (sends) {
      // At most 8 streams after normalising, so the index fits the one-byte stream id.
      for (int i = 0; i < request.streams; ++i) {
        workers.Spawn([&t, i](std::stop_token s) { t.UDPSender(s, static_cast<std::uint8_t>(i)); });
      }
    }
    if (receives) {
      workers.Spawn([&t](std::stop_token s) { t.UDPReceiver(s); });
    }
  } else if (sends) {
    workers.Spawn([&t](std::stop_token s) { t.TCPSender(s); });
  }

  // Sampling until the duration is over, the test is stopped or the server
  // ends it (its control connection closes).
  std::stop_callback on_stop(stop, [&t] { t.wake.request_stop(); });
  // The loop waits on wake alone: Stop reaches it through the callback above, the control reader
  // directly. A stop requested earlier fires the callback as it is constructed.
  const std::stop_token wake = t.wake.get_token();
  // Taken after the handshake, so connecting uses up none of the duration.
  const Clock::time_point begin = Clock::now();
  std::optional<Clock::time_point> end;
  if (request.duration > 0) {
    end = begin + std::chrono::seconds(request.duration);
  }
  Clock::time_point prev = begin;
  std::int64_t prev_tx = 0;
  std::int64_t prev_rx = 0;
  Clock::time_point next = begin + kSamplePeriod;
  const auto take_sample = [&](Clock::time_point now) {
    double interval = Seconds(now - prev);
    // Keeps the rates below from dividing by zero when two samples fall on the same instant.
    if (interval <= 0) {
      interval = 0.5;
    }
    LiveSample s{.timestamp = core::Time::Now(), .elapsed_sec = Seconds(now - begin)};
    std::int64_t lost = 0;
    std::int64_t expected = 0;
    const std::int64_t srx = t.server_rx_packets.load();
    const std::int64_t slost = t.server_lost.load();
    const std::int64_t lrx = t.rx_packets.load();
    const std::int64_t llost = t.lost.load();
    // In a sending test, received bytes and losses come from the server's reports; with both
    // directions the losses of the two are added. With 990 received and 10 lost, 1000 were
    // expected and the loss is 1 %.
    if (request.direction == "tx") {
      s.tx_bytes = t.tx_bytes.load();
      s.rx_bytes = t.server_rx_bytes.load();
      lost = slost;
      expected = srx + slost;
    } else if (request.direction == "rx") {
      s.rx_bytes = t.rx_bytes.load();
      lost = llost;
      expected = lrx + llost;
    } else {
      s.tx_bytes = t.tx_bytes.load();
      s.rx_bytes = t.rx_bytes.load();
      lost = llost + slost;
      expected = lrx + llost + srx + slost;
    }
    // 6250000 bytes more within 0.5 s make 100000000 bit/s, given as 100 Mbit/s.
    s.tx_bps = static_cast<std::int64_t>(static_cast<double>(s.tx_bytes - prev_tx) * 8 / interval);
    s.rx_bps = static_cast<std::int64_t>(static_cast<double>(s.rx_bytes - prev_rx) * 8 / interval);
    s.tx_mbps = static_cast<double>(s.tx_bps) / 1e6;
    s.rx_mbps = static_cast<double>(s.rx_bps) / 1e6;
    s.lost_packets = lost;
    s.loss_pct = expected >= 1 ? std::min(100.0, static_cast<double>(lost) / static_cast<double>(expected) * 100) : 0;
    s.tx_packets = t.tx_packets.load();
    s.rx_packets = lrx;
    s.jitter_ms = static_cast<double>(t.jitter_us.load()) / 1000;
    s.tx_errors = t.tx_errors.load();
    s.rx_errors = t.rx_errors.load();
    AddSample(s);
    prev = now;
    prev_tx = s.tx_bytes;
    prev_rx = s.rx_bytes;
  };
  while (true) {
    const Clock::time_point until = end ? std::min(next, *end) : next;
    if (SleepUntil(until, wake)) {
      break;
    }
    const Clock::time_point now = Clock::now();
    // The sample comes before the end check, so that one due just as the duration runs out is
    // still taken.
    if (now >= next) {
      take_sample(now);
      next = core::Ticker::NextDeadline(next, kSamplePeriod, now);
    }
    if (end && now >= *end) {
      break;
    }
  }
  // If Stop was called as well, the test counts as stopped, not as ended by the server.
  const bool cut = t.control_closed.load() && !stop.stop_requested();
  if (cut) {
    // What came until the server ended the test, up to this moment.
    take_sample(Clock::now());
    // Locked only after take_sample, because AddSample takes mu_ itself.
    std::unique_lock lock(mu_);
    ended_by_server_ = true;
  }

  // The end: the senders stop, the stop line goes out (also after Stop),
  // then the sockets close.
  workers.StopAll();
  if (!cut) {
    // The stop line shares the connection with the data sender and so takes the same lock; it is
    // given a deadline of 2 s.
    std::lock_guard lock(t.write_mu);
    (void)t.control.WriteAll(EncodeLine(SessionHandshake{.type = "stop", .session_id = session_id}), {},
                             Clock::now() + 2s);
  }
  t.control.Shutdown();
  t.udp.Shutdown();
  std::string error;
  // Once a datagram has gone out, send errors are left to the counters; only a test that could
  // send nothing ends with this error.
  if (t.tx_packets.load() == 0 && t.tx_errors.load() > 0) {
    std::lock_guard lock(t.first_error_mu);
    error = core::Sprintf("no test datagram could be sent: %s", t.first_send_error);
  }
  // Comes last because it clears running_ and so lets the next Run in; by then both sockets have
  // been shut down.
  Finish(error);
}

}  // namespace quenzo::bwtest
