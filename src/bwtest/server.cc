#include "bwtest/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <random>
#include <vector>

#include "bwtest/protocol.h"
#include "core/format.h"
#include "core/ticker.h"
#include "logging/log_store.h"

namespace quenzo::bwtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReportPeriod = 300ms;

// Sends a last line and closes gently: what the client still sends is read
// and dropped for a moment, so that the close does not reset the
// connection before the client has read the line.
void SendLastLine(host::Socket& conn, const SessionHandshake& line, std::stop_token stop) {
  if (!conn.WriteAll(EncodeLine(line), stop)) {
    return;
  }
  conn.ShutdownWrite();
  (void)conn.SetTimeouts(200ms, 0ms);
  std::array<char, 4096> sink;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until && !stop.stop_requested()) {
    auto n = conn.Read(sink);
    if (!n || *n == 0) {
      return;
    }
  }
}

std::string NewSessionID() {
  thread_local std::mt19937 rng(std::random_device{}());
  return core::Sprintf("bw-%d-%d", WallNanos(), std::uniform_int_distribution<int>(0, 9999)(rng));
}

}  // namespace

int MaxSessions(const ServerConfig& c) { return c.max_sessions > 0 ? c.max_sessions : kDefaultMaxSessions; }
int MaxDuration(const ServerConfig& c) { return c.max_duration > 0 ? c.max_duration : kDefaultMaxDuration; }
std::int64_t MaxBandwidth(const ServerConfig& c) {
  return c.max_bandwidth > 0 ? c.max_bandwidth : kDefaultMaxBandwidth;
}

SessionHandshake NormalizeRequest(SessionHandshake r, const ServerConfig& config) {
  if (r.session_id.empty()) {
    r.session_id = NewSessionID();
  }
  if (r.packet_size <= 0) {
    r.packet_size = 1472;
  }
  r.packet_size = std::clamp(r.packet_size, 64, kMaxDatagram);
  if (r.duration < 0) {
    r.duration = 10;
  }
  if (r.duration == 0 || r.duration > MaxDuration(config)) {
    r.duration = MaxDuration(config);
  }
  const std::int64_t max_bw = MaxBandwidth(config);
  if (r.bandwidth_limit <= 0 || r.bandwidth_limit > max_bw) {
    r.bandwidth_limit = max_bw;
  }
  return r;
}

struct Server::Session {
  std::string id;
  std::uint64_t hash = 0;
  std::shared_ptr<host::Socket> control;
  host::SocketAddress peer;   // the control connection's client
  host::SocketAddress local;  // where it reached the server
  SessionHandshake raw;       // the request as sent
  SessionHandshake request;   // as the server runs it

  std::mutex write_mu;        // one writer at a time on the control connection
  std::stop_source lifetime;  // senders and reports
  std::stop_source end;       // the whole session
  Clock::time_point started;
  Clock::time_point sends_until;  // the end of the lifetime

  std::mutex addr_mu;
  int udp_port = 0;  // where datagrams go on the client; 0 until known

  std::atomic<std::int64_t> rx_bytes{0};
  std::atomic<std::int64_t> rx_packets{0};
  std::atomic<std::int64_t> lost{0};
  LossCounter loss;  // the UDP receiver's alone

  core::TaskGroup tasks;  // the report loop and the sender

  // Writes one control line; a failure is the caller's to ignore.
  bool WriteLine(const SessionHandshake& m) {
    std::lock_guard lock(write_mu);
    auto w = control->WriteAll(EncodeLine(m), end.get_token());
    return w.has_value();
  }
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() { Stop(); }

void Server::SetConfig(ServerConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void Server::SetAuthenticator(Authenticator auth) {
  std::lock_guard lock(mu_);
  auth_ = std::move(auth);
}

int Server::BoundPort() const {
  std::lock_guard lock(mu_);
  return bound_port_;
}

core::Result<Server::Bound> Server::Bind(const ServerConfig& config) {
  const std::string where = host::JoinHostPort(config.listen_addr, config.port);
  std::optional<host::SocketAddress> addr = host::SocketAddress::FromLiteral(config.listen_addr, config.port);
  if (!addr) {
    auto resolved = host::Resolve(config.listen_addr, config.port);
    if (!resolved) {
      return core::Fail(core::Errorf("failed to bind BwTest TCP listener on %s: %w", where, resolved.error()));
    }
    addr = resolved->front();
  }
  auto listener = host::ListenTCP(*addr);
  if (!listener) {
    return core::Fail(core::Errorf("failed to bind BwTest TCP listener on %s: %w", where, listener.error()));
  }
  auto local = listener->LocalAddress();
  if (!local) {
    return core::Fail(core::Errorf("failed to resolve BwTest UDP address: %w", local.error()));
  }
  host::SocketAddress udp_addr = *addr;
  udp_addr.SetPort(local->Port());
  auto udp = host::BindUDP(udp_addr);
  if (!udp) {
    return core::Fail(core::Errorf("failed to bind BwTest UDP listener on %s: %w", where, udp.error()));
  }
  (void)udp->SetReceiveBuffer(kReceiveBuffer);
  return Bound{.listener = std::move(*listener), .udp = std::move(*udp), .port = local->Port()};
}

void Server::ServeLocked(Bound bound) {
  listener_ = std::make_shared<host::Socket>(std::move(bound.listener));
  udp_ = std::make_shared<host::Socket>(std::move(bound.udp));
  bound_port_ = bound.port;
  running_ = true;
  tasks_ = std::make_unique<core::TaskGroup>();
  tasks_->Spawn([this](std::stop_token stop) { AcceptLoop(stop); });
  tasks_->Spawn([this](std::stop_token stop) { ReceiveLoop(stop); });
  logging::Printf("[BwTestServer] Started Bandwidth Test Server listening on %s (TCP & UDP)",
                  host::JoinHostPort(config_.listen_addr, bound_port_));
}

core::Result<void> Server::Start() {
  std::lock_guard lock(mu_);
  if (running_) {
    return {};
  }
  auto bound = Bind(config_);
  if (!bound) {
    return core::Fail(bound.error());
  }
  ServeLocked(std::move(*bound));
  return {};
}

core::Result<void> Server::Reconfigure(ServerConfig next) {
  ServerConfig previous;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    previous = config_;
    running = running_;
    if (running && next.enabled && next.listen_addr == previous.listen_addr && next.port == previous.port) {
      config_ = std::move(next);  // read by every request's admission
      return {};
    }
  }
  if (!next.enabled || !running) {
    Stop();
    SetConfig(next);
    if (!next.enabled) {
      return {};
    }
    if (auto started = Start(); !started) {
      SetConfig(std::move(previous));
      return started;
    }
    return {};
  }
  // Running elsewhere: the new place first, while the old one serves.
  auto bound = Bind(next);
  if (!bound && next.port != previous.port) {
    return core::Fail(bound.error());
  }
  Stop();
  if (!bound) {
    // Held by this server itself, perhaps (the same port on another
    // address): tried again now that it is closed.
    bound = Bind(next);
  }
  std::lock_guard lock(mu_);
  if (!bound) {
    if (auto again = Bind(previous)) {
      ServeLocked(std::move(*again));
    } else {
      logging::Printf("[BwTestServer] Could not listen again on %s: %v",
                      host::JoinHostPort(previous.listen_addr, previous.port), again.error());
    }
    return core::Fail(bound.error());
  }
  config_ = std::move(next);
  ServeLocked(std::move(*bound));
  return {};
}

void Server::Stop() {
  std::unique_ptr<core::TaskGroup> tasks;
  std::shared_ptr<host::Socket> listener;
  std::shared_ptr<host::Socket> udp;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      return;
    }
    running_ = false;
    bound_port_ = 0;
    tasks = std::move(tasks_);
    listener = std::move(listener_);
    udp = std::move(udp_);
  }
  listener->Shutdown();
  udp->Shutdown();
  // Every connection's thread ends its session and joins its tasks.
  tasks->Close();
  {
    std::unique_lock lock(sessions_mu_);
    sessions_.clear();
    by_hash_.clear();
  }
  logging::Printf("[BwTestServer] Bandwidth Test Server stopped");
}

ServerStatus Server::Status() const {
  ServerStatus st;
  {
    std::lock_guard lock(mu_);
    st.enabled = config_.enabled;
    st.port = config_.port;
    st.running = running_;
    st.listen_addr = config_.listen_addr;
    st.allow_anonymous = config_.allow_anonymous;
    st.max_sessions = MaxSessions(config_);
    st.max_duration = MaxDuration(config_);
    st.max_bandwidth = MaxBandwidth(config_);
  }
  {
    std::shared_lock lock(sessions_mu_);
    st.active_sessions = static_cast<int>(sessions_.size());
  }
  st.total_sessions_served = total_served_.load();
  st.total_bytes_processed = total_bytes_.load();
  return st;
}

void Server::AcceptLoop(std::stop_token stop) {
  std::shared_ptr<host::Socket> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (!listener) {
    return;  // stopped before this thread first ran: Stop took the socket
  }
  while (!stop.stop_requested()) {
    host::SocketAddress peer;
    auto conn = host::Accept(*listener, &peer);
    if (!conn) {
      if (stop.stop_requested()) {
        return;
      }
      SleepUntil(Clock::now() + 50ms, stop);  // descriptors exhausted: try again
      continue;
    }
    // Connections that have not yet asked for a test are bounded: the
    // rest are closed at once.
    if (pending_.fetch_add(1) >= kMaxPendingConnections) {
      pending_.fetch_sub(1);
      continue;
    }
    std::lock_guard lock(mu_);
    if (!tasks_) {
      pending_.fetch_sub(1);
      return;
    }
    auto shared = std::make_shared<host::Socket>(std::move(*conn));
    tasks_->Spawn([this, shared, peer](std::stop_token task_stop) { Serve(std::move(*shared), peer, task_stop); });
  }
}

void Server::ReceiveLoop(std::stop_token stop) {
  std::shared_ptr<host::Socket> udp;
  {
    std::lock_guard lock(mu_);
    udp = udp_;
  }
  if (!udp) {
    return;  // stopped before this thread first ran
  }
  std::vector<std::array<char, kSlotBytes>> buffers(kReceiveSlots);
  std::vector<host::InDatagram> slots(kReceiveSlots);
  for (std::size_t i = 0; i < kReceiveSlots; ++i) {
    slots[i].buffer = buffers[i];
  }
  while (!stop.stop_requested()) {
    auto got = host::ReceiveDatagrams(*udp, slots);
    if (!got || *got == 0) {
      if (stop.stop_requested()) {
        return;
      }
      SleepUntil(Clock::now() + 10ms, stop);
      continue;
    }
    std::shared_lock lock(sessions_mu_);
    for (std::size_t i = 0; i < *got; ++i) {
      const host::InDatagram& d = slots[i];
      if (d.size < kHeaderSize) {
        continue;
      }
      auto header = DecodeHeader(std::span<const char>(d.buffer.data(), kHeaderSize));
      if (!header) {
        continue;
      }
      auto it = by_hash_.find(header->session_hash);
      // Only the client that holds the control connection counts: a
      // datagram from elsewhere carrying the hash is a forgery.
      if (it == by_hash_.end() || !it->second->peer.SameHost(d.from)) {
        continue;
      }
      Session& s = *it->second;
      {
        std::lock_guard addr_lock(s.addr_mu);
        if (s.udp_port == 0) {
          s.udp_port = d.from.Port();
        }
      }
      const auto size = static_cast<std::int64_t>(d.size);
      s.rx_bytes.fetch_add(size, std::memory_order_relaxed);
      s.rx_packets.fetch_add(1, std::memory_order_relaxed);
      total_bytes_.fetch_add(size, std::memory_order_relaxed);
      if (std::uint64_t lost = s.loss.Add(header->stream_id, header->sequence)) {
        s.lost.fetch_add(static_cast<std::int64_t>(lost), std::memory_order_relaxed);
      }
    }
  }
}

std::string Server::Admit(const std::shared_ptr<Session>& s, const SessionHandshake& raw) {
  ServerConfig config;
  Authenticator auth;
  {
    std::lock_guard lock(mu_);
    config = config_;
    auth = auth_;
  }
  if (!config.allow_anonymous) {
    if (raw.username.empty()) {
      return "Authentication required";
    }
    if (!auth) {
      return "Authentication failed";
    }
    if (auto ok = auth(s->peer, raw.username, raw.password); !ok) {
      return "Authentication failed: " + ok.error().Message();
    }
  }
  s->raw = raw;
  s->request = NormalizeRequest(raw, config);
  s->id = s->request.session_id;
  s->hash = HashSessionID(s->id);
  std::unique_lock lock(sessions_mu_);
  if (sessions_.contains(s->id) || by_hash_.contains(s->hash)) {
    return "session id already in use";
  }
  if (static_cast<int>(sessions_.size()) >= MaxSessions(config)) {
    return core::Sprintf("server busy: at most %d sessions at once", MaxSessions(config));
  }
  sessions_.emplace(s->id, s);
  by_hash_.emplace(s->hash, s);
  total_served_.fetch_add(1);
  return {};
}

void Server::Remove(const std::shared_ptr<Session>& s) {
  std::unique_lock lock(sessions_mu_);
  if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
  }
  if (auto it = by_hash_.find(s->hash); it != by_hash_.end() && it->second == s) {
    by_hash_.erase(it);
  }
}

void Server::Serve(host::Socket conn, const host::SocketAddress& peer, std::stop_token stop) {
  auto s = std::make_shared<Session>();
  s->control = std::make_shared<host::Socket>(std::move(conn));
  s->peer = peer;
  if (auto local = s->control->LocalAddress()) {
    s->local = *local;
  }
  // Whatever ends the session wakes the reader at once.
  std::stop_callback on_end(s->end.get_token(), [c = s->control] { c->Shutdown(); });
  std::stop_callback on_stop(stop, [&s] {
    s->lifetime.request_stop();
    s->end.request_stop();
  });

  bool pending = true;
  auto done_pending = [&] {
    if (pending) {
      pending = false;
      pending_.fetch_sub(1);
    }
  };

  // The request: the first line, within the handshake time.
  StreamReader reader;
  std::vector<std::string> lines;
  const auto collect = [&lines](std::string_view line) { lines.emplace_back(line); };
  std::vector<char> buf(kTCPReadSize);
  const auto handshake_deadline = Clock::now() + kHandshakeTimeout;
  (void)s->control->SetTimeouts(250ms, 0ms);
  while (lines.empty()) {
    if (stop.stop_requested() || Clock::now() >= handshake_deadline) {
      done_pending();
      return;
    }
    auto n = s->control->Read(buf);
    if (!n && host::IsTimeout(n.error())) {
      continue;
    }
    if (!n || *n == 0) {
      done_pending();
      return;
    }
    reader.Feed(std::span<const char>(buf.data(), *n), collect);
  }
  done_pending();

  auto first = DecodeLine(lines.front());
  lines.erase(lines.begin());
  if (!first) {
    SendLastLine(*s->control, SessionHandshake{.type = "reject", .message = "Invalid handshake JSON"}, stop);
    return;
  }
  if (first->type != "request") {
    return;
  }
  if (std::string refused = Admit(s, *first); !refused.empty()) {
    SendLastLine(*s->control, SessionHandshake{.type = "reject", .session_id = first->session_id, .message = refused},
                 stop);
    return;
  }
  s->started = Clock::now();
  {
    // A rate or a duration the server holds the session to, below what the
    // client asked (none, or more than the server's limit), is told in the
    // accept line, so that the client can say its result was capped; 0
    // where the client's own value stands. Peers that do not know this read
    // nothing from the accept line but its type, id and port.
    const std::int64_t rate_cap = s->raw.bandwidth_limit != s->request.bandwidth_limit ? s->request.bandwidth_limit : 0;
    const int asked = s->raw.duration < 0 ? 10 : s->raw.duration;
    const int duration_cap = s->request.duration != asked ? s->request.duration : 0;
    // A client that runs its own span stops first and the lifetime's 2 s
    // spare it a late stop line; a span the server cut ends at the cut.
    s->sends_until = s->started + std::chrono::seconds(s->request.duration) + (duration_cap > 0 ? 0s : 2s);
    SessionHandshake accept{.type = "accept",
                            .session_id = s->id,
                            .protocol = s->raw.protocol,
                            .direction = s->raw.direction,
                            .bandwidth_limit = rate_cap,
                            .duration = duration_cap,
                            .udp_port = BoundPort(),
                            .message = "Ready"};
    // Reads wait without end from here on (the session's end wakes them);
    // writes give up now and then to look at the session's state.
    (void)s->control->SetTimeouts(0ms, 200ms);
    {
      std::lock_guard addr_lock(s->addr_mu);
      s->udp_port = s->raw.udp_port;
    }
    if (!s->WriteLine(accept)) {
      Remove(s);
      return;
    }
  }

  const std::string& protocol = s->request.protocol;
  const std::string& direction = s->request.direction;
  const bool sends = direction == "rx" || direction == "both";
  auto spawn = [&s](void (Server::*fn)(const std::shared_ptr<Session>&, std::stop_token), Server* self) {
    s->tasks.Spawn([self, fn, s](std::stop_token group) {
      std::stop_callback cb(group, [&s] { s->lifetime.request_stop(); });
      (self->*fn)(s, s->lifetime.get_token());
    });
  };
  if (protocol == "udp" && sends) {
    spawn(&Server::UDPSender, this);
  }
  if (protocol == "tcp" && sends) {
    spawn(&Server::TCPSender, this);
  }
  s->tasks.Spawn([this, s](std::stop_token group) {
    std::stop_callback cb(group, [&s] { s->lifetime.request_stop(); });
    ReportLoop(s, s->lifetime.get_token());
  });

  // The one reader of the connection: control lines, and in TCP mode the
  // test data between them.
  bool stopped = false;
  const bool counts_data = protocol == "tcp";
  const auto on_line = [&stopped](std::string_view line) {
    if (auto m = DecodeLine(line); m && m->type == "stop") {
      stopped = true;
    }
  };
  for (const std::string& line : lines) {
    on_line(line);
  }
  while (!stopped) {
    auto n = s->control->Read(buf);
    if (!n || *n == 0) {
      break;
    }
    const std::size_t data = reader.Feed(std::span<const char>(buf.data(), *n), on_line);
    if (counts_data && data > 0) {
      s->rx_bytes.fetch_add(static_cast<std::int64_t>(data), std::memory_order_relaxed);
      total_bytes_.fetch_add(static_cast<std::int64_t>(data), std::memory_order_relaxed);
    }
  }
  Remove(s);
  s->lifetime.request_stop();
  s->end.request_stop();
  s->tasks.StopAll();
}

void Server::ReportLoop(const std::shared_ptr<Session>& s, std::stop_token lifetime) {
  const Clock::time_point until = s->sends_until;
  core::Ticker ticker(kReportPeriod, s->started);
  while (true) {
    if (ticker.next_due() >= until) {
      // No report is due before the lifetime ends: it ends on time.
      SleepUntil(until, lifetime);
      break;
    }
    if (!ticker.Wait(lifetime)) {
      break;
    }
    SessionHandshake report{.type = "report",
                            .session_id = s->id,
                            .rx_bytes = s->rx_bytes.load(),
                            .rx_packets = s->rx_packets.load(),
                            .lost_packets = s->lost.load()};
    (void)s->WriteLine(report);
  }
  // The lifetime is over: the senders stop. What still arrives is counted
  // until the client's stop line, for a short while at most.
  s->lifetime.request_stop();
  if (!SleepUntil(until + kSessionLinger, s->end.get_token())) {
    s->end.request_stop();
  }
}

void Server::UDPSender(const std::shared_ptr<Session>& s, std::stop_token lifetime) {
  std::shared_ptr<host::Socket> udp;
  int own_port = 0;
  {
    std::lock_guard lock(mu_);
    udp = udp_;
    own_port = bound_port_;
  }
  if (!udp) {
    return;
  }
  // The client's port: from its request, else from its first datagram, else
  // (after a second) the server's own port number. The address is always the
  // control connection's.
  int port = 0;
  for (int i = 0; i <= 20; ++i) {
    {
      std::lock_guard lock(s->addr_mu);
      port = s->udp_port;
    }
    if (port != 0 || i == 20 || SleepUntil(Clock::now() + 50ms, lifetime)) {
      break;
    }
  }
  if (lifetime.stop_requested()) {
    return;
  }
  if (port == 0) {
    port = own_port;
  }
  host::SocketAddress dest = s->peer;
  dest.SetPort(port);
  auto family = udp->LocalAddress();
  auto to = family ? dest.ForFamily(family->Family()) : std::nullopt;
  if (!to) {
    return;
  }

  const auto size = static_cast<std::size_t>(std::max<int>(s->request.packet_size, kHeaderSize));
  std::optional<RateLimiter> limiter = RateLimiter::New(s->request.bandwidth_limit);
  std::size_t batch = kMaxBatch;
  batch = std::min(batch, std::max<std::size_t>(1, kMaxBatchBytes / size));
  if (limiter) {
    batch = std::min(batch, std::max<std::size_t>(1, static_cast<std::size_t>(limiter->capacity() / 4) / size));
  }
  std::vector<char> buffers(batch * size, 0);
  std::vector<host::OutDatagram> out(batch);
  for (std::size_t i = 0; i < batch; ++i) {
    out[i] = host::OutDatagram(buffers.data() + i * size, size);
  }
  PacketHeader header{.session_hash = s->hash, .payload_length = static_cast<std::uint32_t>(size - kHeaderSize)};
  while (WaitFor(limiter, batch * size, lifetime)) {
    for (std::size_t i = 0; i < batch; ++i) {
      header.sequence++;
      header.timestamp_nanos = WallNanos();
      EncodeHeader(std::span<char>(buffers.data() + i * size, size), header);
    }
    auto sent = host::SendDatagrams(*udp, *to, out, &s->local);
    if (!sent) {
      SleepUntil(Clock::now() + 1ms, lifetime);  // a full queue or no route: not a busy loop
      continue;
    }
    total_bytes_.fetch_add(static_cast<std::int64_t>(*sent * size), std::memory_order_relaxed);
  }
}

void Server::TCPSender(const std::shared_ptr<Session>& s, std::stop_token lifetime) {
  // Blocks are zeros and nothing else goes between them, so an unpaced
  // sender writes several at once; a paced one waits for each.
  std::optional<RateLimiter> limiter = RateLimiter::New(s->request.bandwidth_limit);
  const std::string blocks((limiter ? 1 : kTCPReadSize / kTCPBlockSize) * kTCPBlockSize, '\0');
  while (WaitFor(limiter, blocks.size(), lifetime)) {
    std::lock_guard lock(s->write_mu);
    auto n = s->control->WriteAll(blocks, lifetime);
    if (n) {
      total_bytes_.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
    }
    if (!n || *n < blocks.size()) {
      return;
    }
  }
}

}  // namespace quenzo::bwtest
