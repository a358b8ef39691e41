#include "zororov/tunnel_runner.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "logging/log_store.h"

namespace quenzo::zororov {

namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(10);
// Packets a task takes from the device or the socket, and hands on, in one
// system call where the kernel offers one: a busy tunnel spends its time on
// packets rather than on a call and a wake-up each.
constexpr std::size_t kBatch = 64;
// A datagram's room: a packet of the buffer's size, header and tag.
constexpr std::size_t kDatagramSlot = kBufferSize + kOverhead;

std::uint64_t RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A short pause that a stop request cuts off.
void Pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  // The mutex is the wait's own: nothing else locks it.
  // cppcheck-suppress localMutex
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

bool Ended(std::stop_token stop, const core::Error& e) { return stop.stop_requested() || e.Is(host::ChannelClosed()); }

}  // namespace

std::uint16_t LocalPortOf(const TunnelInstance& cfg) {
  if (cfg.listen_port > 0) {
    return static_cast<std::uint16_t>(cfg.listen_port);
  }
  const std::string& m = cfg.mode;
  if (m.size() == 6 && (m == "server" || m[0] == 's' || m[0] == 'S')) {
    return kDefaultServerPort;
  }
  return 0;
}

std::string LastHandshakeText(std::optional<std::chrono::nanoseconds> since) {
  if (!since) {
    return "Never";
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*since).count();
  const long long h = secs / 3600;
  const long long m = (secs % 3600) / 60;
  const long long s = secs % 60;
  if (h > 0) {
    return core::Sprintf("%dh%dm%ds ago", h, m, s);
  }
  if (m > 0) {
    return core::Sprintf("%dm%ds ago", m, s);
  }
  return core::Sprintf("%ds ago", s);
}

std::string RatioText(std::uint64_t raw, std::uint64_t wire) {
  if (raw != 0 && wire != 0) {
    const double r = static_cast<double>(raw) / static_cast<double>(wire);
    if (r > 1) {
      return core::Sprintf("%.2fx (%.1f%% saved)", r, (1 - static_cast<double>(wire) / static_cast<double>(raw)) * 100);
    }
  }
  return "1.00x (0% saved)";
}

TunnelRunner::TunnelRunner(const TunnelInstance& cfg, const RunnerHost& host)
    : cfg_(cfg), host_(host), learns_peer_(cfg.mode == "server") {}

core::Result<std::unique_ptr<TunnelRunner>> TunnelRunner::New(const TunnelInstance& cfg, const RunnerHost& host) {
  if (cfg.psk.empty()) {
    return core::Fail(core::Error("pre-shared key (PSK) is required"));
  }
  std::unique_ptr<TunnelRunner> r(new TunnelRunner(cfg, host));
  r->key_ = DeriveKey(cfg.psk);
  if (auto aead = Aead::New(r->key_); !aead) {
    return core::Fail(core::Errorf("failed to initialize ChaCha20-Poly1305: %w", aead.error()));
  }
  // Counters first: nothing is sent before they are reserved.
  auto start = host.counters.Reserve(cfg.id, host.now != nullptr ? host.now() : RealtimeNanos());
  if (!start) {
    return core::Fail(core::Errorf("failed to reserve datagram counters: %w", start.error()));
  }
  r->plan_.upper_half = SendsInUpperHalf(cfg.mode);
  r->plan_.start = *start;
  r->next_value_ = *start;
  r->reserved_end_ = *start + kCounterBlock;

  auto dev = CreateDevice({host.io, host.runner, host.netlink}, cfg.name, cfg.mtu, cfg.local_address);
  if (!dev) {
    return core::Fail(core::Errorf("failed to create virtual network device %s: %w", cfg.name, dev.error()));
  }
  r->dev_ = std::move(*dev);
  auto socket = host.io.OpenUdp(LocalPortOf(cfg));
  if (!socket) {
    r->dev_->Close();
    return core::Fail(core::Errorf("failed to bind UDP socket on port %d: %w", cfg.listen_port, socket.error()));
  }
  r->socket_ = std::move(*socket);
  if (!cfg.remote_endpoint.empty()) {
    if (auto peer = host.io.ResolveUdp(cfg.remote_endpoint)) {
      r->peer_ = *peer;
    }
  }
  if (cfg.default_route) {
    r->default_route_ = std::make_unique<host::TunnelDefaultRoute>(host.runner, cfg.name, "[ZoroROV] ");
  }
  return r;
}

TunnelRunner::~TunnelRunner() { Stop(); }

void TunnelRunner::Start() {
  {
    std::unique_lock lock(mu_);
    started_ = true;
  }
  tx_ = std::jthread([this](std::stop_token stop) { TxLoop(stop); });
  rx_ = std::jthread([this](std::stop_token stop) { RxLoop(stop); });
  keepalive_ = std::jthread([this](std::stop_token stop) { KeepaliveLoop(stop); });
  if (default_route_) {
    auto peer = Peer();
    default_route_->Install(peer ? std::optional<core::IPAddress>(peer->address) : std::nullopt);
  }
  logging::Printf("[ZoroROV] Tunnel %s started in %s mode (listen port %d, MTU %d)", cfg_.name, cfg_.mode,
                  cfg_.listen_port, cfg_.mtu);
}

void TunnelRunner::Stop() {
  bool started = false;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    started = started_;
  }
  for (std::jthread* t : {&tx_, &rx_, &keepalive_}) {
    t->request_stop();
  }
  if (socket_) {
    socket_->Close();
  }
  if (default_route_) {
    default_route_->Remove();
  }
  if (dev_) {
    dev_->Close();
  }
  for (std::jthread* t : {&tx_, &rx_, &keepalive_}) {
    if (t->joinable()) {
      t->join();
    }
  }
  if (started) {
    logging::Printf("[ZoroROV] Tunnel %s stopped", cfg_.name);
  }
}

std::optional<host::Endpoint> TunnelRunner::Peer() const {
  std::shared_lock lock(mu_);
  return peer_;
}

std::optional<std::uint64_t> TunnelRunner::NextCounter() {
  std::lock_guard lock(counter_mu_);
  if (next_value_ >= reserved_end_) {
    return std::nullopt;
  }
  return plan_.Counter(next_value_++);
}

void TunnelRunner::KeepReservationAhead() {
  std::uint64_t end = 0;
  {
    std::lock_guard lock(counter_mu_);
    if (reserved_end_ - next_value_ >= kCounterBlock / 2) {
      return;
    }
    end = reserved_end_ + kCounterBlock;
  }
  if (auto raised = host_.counters.Raise(cfg_.id, end); !raised) {
    logging::Printf("[ZoroROV] Tunnel %s cannot reserve more datagram counters: %v", cfg_.name, raised.error());
    return;
  }
  std::lock_guard lock(counter_mu_);
  reserved_end_ = end;
}

void TunnelRunner::TxLoop(std::stop_token stop) {
  auto aead = Aead::New(key_);
  if (!aead) {
    return;
  }
  // A batch: the packets one read call took, sealed into datagrams that one
  // send call hands to the socket.
  std::vector<std::uint8_t> packets(kBatch * kBufferSize);
  std::vector<std::uint8_t> datagrams(kBatch * kDatagramSlot);
  std::vector<std::uint8_t> packed(kBufferSize);
  std::array<std::span<std::uint8_t>, kBatch> in;
  for (std::size_t i = 0; i < kBatch; ++i) {
    in[i] = std::span<std::uint8_t>(packets.data() + i * kBufferSize, kBufferSize);
  }
  std::array<std::size_t, kBatch> lengths{};
  std::array<std::span<const std::uint8_t>, kBatch> out;
  while (!stop.stop_requested()) {
    auto read = dev_->ReadMany(in, lengths);
    if (!read) {
      if (Ended(stop, read.error())) {
        return;
      }
      Pause(stop, kRetryDelay);
      continue;
    }
    std::size_t ready = 0;
    std::uint64_t raw = 0;
    std::uint64_t wire = 0;
    for (std::size_t i = 0; i < *read; ++i) {
      const std::size_t n = lengths[i];
      if (n == 0) {
        continue;
      }
      raw_bytes_out_.fetch_add(n, std::memory_order_relaxed);
      tx_bytes_.fetch_add(n, std::memory_order_relaxed);
      packets_tx_.fetch_add(1, std::memory_order_relaxed);

      std::uint8_t flags = 0;
      std::span<const std::uint8_t> payload(in[i].data(), n);
      if (cfg_.compression && n > kCompressThreshold) {
        const std::size_t c = Compress(payload, packed);
        if (c > 0 && c + kMinGain < n) {
          saved_bytes_.fetch_add(n - c, std::memory_order_relaxed);
          compressed_packets_.fetch_add(1, std::memory_order_relaxed);
          flags = kFlagCompressed;
          payload = std::span<const std::uint8_t>(packed.data(), c);
        }
      }
      if (flags == 0) {
        raw_packets_.fetch_add(1, std::memory_order_relaxed);
      }
      auto counter = NextCounter();
      if (!counter) {
        continue;  // never a counter outside the reservation
      }
      std::uint8_t* datagram = datagrams.data() + i * kDatagramSlot;
      WriteHeader(datagram, flags, *counter);
      auto sealed = aead->Seal(std::span<std::uint8_t>(datagram, payload.size() + kOverhead), payload);
      if (!sealed) {
        continue;
      }
      out[ready++] = std::span<const std::uint8_t>(datagram, *sealed);
      raw += n;
      wire += *sealed;
    }
    auto peer = ready > 0 ? Peer() : std::nullopt;
    if (!peer) {
      continue;  // the counters stay used
    }
    // Counted before the send: once the peer has them, a reader sees both.
    raw_bytes_sent_.fetch_add(raw, std::memory_order_relaxed);
    wire_bytes_out_.fetch_add(wire, std::memory_order_relaxed);
    [[maybe_unused]] auto sent = socket_->SendMany(std::span(out.data(), ready), &*peer);
  }
}

bool TunnelRunner::SentHere(std::uint64_t counter) {
  std::lock_guard lock(counter_mu_);
  return plan_.SentBefore(counter, next_value_);
}

void TunnelRunner::RxLoop(std::stop_token stop) {
  auto aead = Aead::New(key_);
  if (!aead) {
    return;
  }
  std::vector<std::uint8_t> datagrams(kBatch * kBufferSize);
  std::array<std::span<std::uint8_t>, kBatch> in;
  for (std::size_t i = 0; i < kBatch; ++i) {
    in[i] = std::span<std::uint8_t>(datagrams.data() + i * kBufferSize, kBufferSize);
  }
  std::array<host::Received, kBatch> got{};
  // A batch's packets, opened each into its own slot, go to the device
  // together: it may join them into fewer writes.
  std::vector<std::uint8_t> plains(kBatch * kBufferSize);
  // The datagram limit, not this end's MTU: the peer compressed a packet of
  // its own MTU, which may be larger.
  std::vector<std::uint8_t> unpackeds(kBatch * kBufferSize);
  std::array<std::span<const std::uint8_t>, kBatch> opened_packets;
  std::size_t ready = 0;
  ReplayWindow window;
  const auto drop = [this] { dropped_packets_.fetch_add(1, std::memory_order_relaxed); };
  const auto handle = [&](std::span<std::uint8_t> datagram, std::size_t length, const host::Endpoint& from) {
    const std::span<std::uint8_t> plain(plains.data() + ready * kBufferSize, kBufferSize);
    const std::span<std::uint8_t> unpacked(unpackeds.data() + ready * kBufferSize, kBufferSize);
    const std::size_t n = length;
    if (n < kOverhead) {
      drop();
      return;
    }
    wire_bytes_in_.fetch_add(n, std::memory_order_relaxed);
    const std::span<const std::uint8_t> bytes(datagram.data(), n);
    auto header = ReadHeader(bytes);
    if (!header) {
      drop();
      return;
    }
    if (plan_.InOwnHalf(header->counter)) {
      // Never taken: it would move the window into this end's half, above
      // every counter of the peer. One this runner sent is a reflection; any
      // other that authenticates comes from a peer in the same half.
      drop();
      if (!SentHere(header->counter) && aead->Open(bytes, plain)) {
        if (!halves_clash_.exchange(true, std::memory_order_relaxed)) {
          logging::Printf("[ZoroROV] Tunnel %s: %s", cfg_.name, kHalvesClash);
        }
      }
      return;
    }
    if (!window.Fresh(header->counter)) {
      drop();
      return;
    }
    auto opened = aead->Open(bytes, plain);
    if (!opened || !window.Accept(header->counter)) {
      drop();
      return;  // only an authenticated datagram moves the window
    }
    halves_clash_.store(false, std::memory_order_relaxed);
    bool moved = false;
    {
      std::shared_lock lock(mu_);
      moved = !peer_ || (learns_peer_ && !host::SameEndpoint(peer_, from));
    }
    if (moved) {
      std::unique_lock lock(mu_);  // only this task writes the peer
      peer_ = from;
    }
    last_handshake_.store(std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
                          std::memory_order_relaxed);
    if (moved && default_route_) {
      default_route_->SetPeer(from.address);
    }
    if ((header->flags & kFlagKeepalive) != 0) {
      return;
    }
    std::span<const std::uint8_t> packet(plain.data(), *opened);
    if ((header->flags & kFlagCompressed) != 0) {
      auto size = Decompress(packet, unpacked);
      if (!size) {
        drop();
        return;
      }
      packet = std::span<const std::uint8_t>(unpacked.data(), *size);
    }
    raw_bytes_in_.fetch_add(packet.size(), std::memory_order_relaxed);
    opened_packets[ready++] = packet;
    rx_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
    packets_rx_.fetch_add(1, std::memory_order_relaxed);
  };
  while (!stop.stop_requested()) {
    auto n = socket_->ReceiveMany(in, got);
    if (!n) {
      if (Ended(stop, n.error())) {
        return;
      }
      Pause(stop, kRetryDelay);
      continue;
    }
    ready = 0;
    for (std::size_t i = 0; i < *n; ++i) {
      handle(in[i], got[i].length, got[i].from);
    }
    if (ready > 0) {
      [[maybe_unused]] auto written = dev_->WriteMany(std::span(opened_packets.data(), ready));
    }
  }
}

void TunnelRunner::KeepaliveLoop(std::stop_token stop) {
  auto aead = Aead::New(key_);
  if (!aead) {
    return;
  }
  std::array<std::uint8_t, 32> buffer{};
  core::Ticker ticker(host_.keepalive);
  while (ticker.Wait(stop)) {
    KeepReservationAhead();
    auto peer = Peer();
    if (!peer) {
      continue;  // no counter is used
    }
    auto counter = NextCounter();
    if (!counter) {
      continue;
    }
    WriteHeader(buffer.data(), kFlagKeepalive, *counter);
    auto sealed = aead->Seal(std::span<std::uint8_t>(buffer.data(), kOverhead), {});
    if (sealed) {
      [[maybe_unused]] auto sent = socket_->Send(std::span<const std::uint8_t>(buffer.data(), *sealed), &*peer);
    }
  }
}

TunnelInstance TunnelRunner::GetTelemetry() const {
  TunnelInstance t = cfg_;
  {
    std::shared_lock lock(mu_);
    t.running = !closed_;
    t.active_peer_endpoint = peer_ ? peer_->ToString() : std::string();
  }
  const std::int64_t last = last_handshake_.load(std::memory_order_relaxed);
  t.last_handshake = LastHandshakeText(
      last == 0 ? std::nullopt
                : std::optional<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch() -
                                                          std::chrono::steady_clock::duration(last)));
  t.rx_bytes = rx_bytes_.load(std::memory_order_relaxed);
  t.tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
  t.raw_bytes_in = raw_bytes_in_.load(std::memory_order_relaxed);
  t.raw_bytes_out = raw_bytes_out_.load(std::memory_order_relaxed);
  t.wire_bytes_in = wire_bytes_in_.load(std::memory_order_relaxed);
  t.wire_bytes_out = wire_bytes_out_.load(std::memory_order_relaxed);
  t.saved_bytes = saved_bytes_.load(std::memory_order_relaxed);
  t.packets_rx = packets_rx_.load(std::memory_order_relaxed);
  t.packets_tx = packets_tx_.load(std::memory_order_relaxed);
  t.compressed_packets = compressed_packets_.load(std::memory_order_relaxed);
  t.raw_packets = raw_packets_.load(std::memory_order_relaxed);
  t.dropped_packets = dropped_packets_.load(std::memory_order_relaxed);
  t.raw_bytes_sent = raw_bytes_sent_.load(std::memory_order_relaxed);
  // Only what went out: packets read while no peer was known never met the wire.
  t.compression_ratio = RatioText(t.raw_bytes_sent, t.wire_bytes_out);
  if (halves_clash_.load(std::memory_order_relaxed)) {
    t.last_error = kHalvesClash;
  }
  return t;
}

}  // namespace quenzo::zororov
