#include "zororov/tunnel_runner.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "core/ticker.h"
#include "logging/log_store.h"
#include "tunnel/receive_loop.h"
#include "zororov/batch_helper.h"

namespace quenzo::zororov {

namespace {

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

// One cipher context for each thread that shares a task's batches (the task
// and its BatchHelper); none when the key is refused.
std::optional<std::array<std::optional<Aead>, 2>> CipherPerPart(const Key& key) {
  std::array<std::optional<Aead>, 2> aeads;
  for (auto& a : aeads) {
    auto made = Aead::New(key);
    if (!made) {
      return std::nullopt;
    }
    a.emplace(std::move(*made));
  }
  return aeads;
}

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
  r->floor_ = FloorName(r->key_);
  auto start = host.counters.Reserve(r->floor_, host.now != nullptr ? host.now() : RealtimeNanos());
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
  if (auto raised = host_.counters.Raise(floor_, end); !raised) {
    logging::Printf("[ZoroROV] Tunnel %s cannot reserve more datagram counters: %v", cfg_.name, raised.error());
    return;
  }
  std::lock_guard lock(counter_mu_);
  reserved_end_ = end;
}

void TunnelRunner::TxLoop(std::stop_token stop) {
  // One cipher context and compression scratch per thread that seals.
  auto aeads = CipherPerPart(key_);
  if (!aeads) {
    return;
  }
  // A batch: the packets one read call took, sealed into datagrams that one
  // send call hands to the socket.
  std::vector<std::uint8_t> packets(kBatch * kBufferSize);
  std::vector<std::uint8_t> datagrams(kBatch * kDatagramSlot);
  std::array<std::vector<std::uint8_t>, 2> packed{std::vector<std::uint8_t>(kBufferSize),
                                                  std::vector<std::uint8_t>(kBufferSize)};
  std::array<std::span<std::uint8_t>, kBatch> in;
  for (std::size_t i = 0; i < kBatch; ++i) {
    in[i] = std::span<std::uint8_t>(packets.data() + i * kBufferSize, kBufferSize);
  }
  std::array<std::size_t, kBatch> lengths{};
  // Per packet: its counter (none: not sent) and its sealed length (0: not
  // sealed).
  std::array<std::optional<std::uint64_t>, kBatch> counters{};
  std::array<std::size_t, kBatch> sealed{};
  std::array<std::span<const std::uint8_t>, kBatch> out;
  // Shared only when a read comes full (the task is behind). The counters
  // are taken in the packets' order before the sealing is shared, and the datagrams go out in that order: the wire sees
  // them numbered as before.
  BatchHelper helper(
      [&](std::size_t part, std::size_t i) {
        sealed[i] = 0;
        if (!counters[i]) {
          return;
        }
        const std::size_t n = lengths[i];
        std::uint8_t flags = 0;
        std::span<const std::uint8_t> payload(in[i].data(), n);
        if (cfg_.compression && n > kCompressThreshold) {
          const std::size_t c = Compress(payload, packed[part]);
          if (c > 0 && c + kMinGain < n) {
            saved_bytes_.fetch_add(n - c, std::memory_order_relaxed);
            compressed_packets_.fetch_add(1, std::memory_order_relaxed);
            flags = kFlagCompressed;
            payload = std::span<const std::uint8_t>(packed[part].data(), c);
          }
        }
        if (flags == 0) {
          raw_packets_.fetch_add(1, std::memory_order_relaxed);
        }
        std::uint8_t* datagram = datagrams.data() + i * kDatagramSlot;
        WriteHeader(datagram, flags, *counters[i]);
        if (auto done = (*aeads)[part]->Seal(std::span<std::uint8_t>(datagram, payload.size() + kOverhead), payload)) {
          sealed[i] = *done;
        }
      },
      kBatch);
  tunnel::ReceiveLoop(
      stop, [&] { return dev_->ReadMany(in, lengths); },
      [&](std::size_t read) {
        std::uint64_t read_bytes = 0;
        std::uint64_t read_packets = 0;
        for (std::size_t i = 0; i < read; ++i) {
          counters[i] = std::nullopt;
          if (lengths[i] == 0) {
            continue;
          }
          read_bytes += lengths[i];
          ++read_packets;
          counters[i] = NextCounter();  // none: never a counter outside the reservation
        }
        raw_bytes_out_.fetch_add(read_bytes, std::memory_order_relaxed);
        tx_bytes_.fetch_add(read_bytes, std::memory_order_relaxed);
        packets_tx_.fetch_add(read_packets, std::memory_order_relaxed);
        helper.Run(read);
        std::size_t ready = 0;
        std::uint64_t raw = 0;
        std::uint64_t wire = 0;
        for (std::size_t i = 0; i < read; ++i) {
          if (sealed[i] == 0) {
            continue;
          }
          out[ready++] = std::span<const std::uint8_t>(datagrams.data() + i * kDatagramSlot, sealed[i]);
          raw += lengths[i];
          wire += sealed[i];
        }
        auto peer = ready > 0 ? Peer() : std::nullopt;
        if (!peer) {
          return;  // the counters stay used
        }
        // Counted before the send: once the peer has them, a reader sees both.
        raw_bytes_sent_.fetch_add(raw, std::memory_order_relaxed);
        wire_bytes_out_.fetch_add(wire, std::memory_order_relaxed);
        [[maybe_unused]] auto sent = socket_->SendMany(std::span(out.data(), ready), &*peer);
      });
}

bool TunnelRunner::SentHere(std::uint64_t counter) {
  std::lock_guard lock(counter_mu_);
  return plan_.SentBefore(counter, next_value_);
}

void TunnelRunner::RxLoop(std::stop_token stop) {
  auto aeads = CipherPerPart(key_);
  if (!aeads) {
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
  // Per datagram of the batch: what the checks before opening made of it,
  // and what opening it gave.
  enum class Verdict : std::uint8_t { kDrop, kOwnHalf, kOpen };
  struct Slot {
    Verdict verdict = Verdict::kDrop;
    Header header{};
    bool authentic = false;
    std::size_t length = 0;  // of the packet, once opened (and decompressed)
    bool unpacked = false;   // the packet is in unpackeds, not plains
  };
  std::array<Slot, kBatch> slots{};
  ReplayWindow window;
  const auto drop = [this] { dropped_packets_.fetch_add(1, std::memory_order_relaxed); };
  // The costly part, shared with the helper when a receive comes full:
  // open (and decompress). Which
  // datagram may move the replay window is decided afterwards, in order.
  BatchHelper helper(
      [&](std::size_t part, std::size_t i) {
        Slot& slot = slots[i];
        if (slot.verdict == Verdict::kDrop) {
          return;
        }
        const std::span<std::uint8_t> plain(plains.data() + i * kBufferSize, kBufferSize);
        auto opened = (*aeads)[part]->Open(std::span<const std::uint8_t>(in[i].data(), got[i].length), plain);
        slot.authentic = opened.has_value();
        if (!opened || slot.verdict != Verdict::kOpen) {
          return;
        }
        slot.length = *opened;
        if ((slot.header.flags & kFlagCompressed) != 0 && (slot.header.flags & kFlagKeepalive) == 0) {
          const std::span<std::uint8_t> unpacked(unpackeds.data() + i * kBufferSize, kBufferSize);
          auto size = Decompress(std::span<const std::uint8_t>(plain.data(), *opened), unpacked);
          slot.unpacked = size.has_value();
          slot.length = size.value_or(0);
        }
      },
      kBatch);
  tunnel::ReceiveLoop(
      stop, [&] { return socket_->ReceiveMany(in, got); },
      [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          Slot& slot = slots[i];
          slot = Slot{};
          const std::size_t length = got[i].length;
          if (length < kOverhead) {
            drop();
            continue;
          }
          wire_bytes_in_.fetch_add(length, std::memory_order_relaxed);
          auto header = ReadHeader(std::span<const std::uint8_t>(in[i].data(), length));
          if (!header) {
            drop();
            continue;
          }
          slot.header = *header;
          if (plan_.InOwnHalf(header->counter)) {
            // Never taken: it would move the window into this end's half, above
            // every counter of the peer. One this runner sent is a reflection;
            // any other that authenticates comes from a peer in the same half.
            drop();
            slot.verdict = SentHere(header->counter) ? Verdict::kDrop : Verdict::kOwnHalf;
            continue;
          }
          // Against the window as the batch found it: a counter twice in one
          // batch passes here both times and is refused by Accept below.
          if (!window.Fresh(header->counter)) {
            drop();
            continue;
          }
          slot.verdict = Verdict::kOpen;
        }
        helper.Run(n);
        std::size_t ready = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const Slot& slot = slots[i];
          if (slot.verdict == Verdict::kOwnHalf) {
            if (slot.authentic && !halves_clash_.exchange(true, std::memory_order_relaxed)) {
              logging::Printf("[ZoroROV] Tunnel %s: %s", cfg_.name, kHalvesClash);
            }
            continue;
          }
          if (slot.verdict != Verdict::kOpen) {
            continue;
          }
          if (!slot.authentic || !window.Accept(slot.header.counter)) {
            drop();
            continue;  // only an authenticated datagram moves the window
          }
          halves_clash_.store(false, std::memory_order_relaxed);
          const host::Endpoint& from = got[i].from;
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
          if ((slot.header.flags & kFlagKeepalive) != 0) {
            continue;
          }
          if ((slot.header.flags & kFlagCompressed) != 0 && !slot.unpacked) {
            drop();
            continue;
          }
          const std::uint8_t* at = (slot.unpacked ? unpackeds.data() : plains.data()) + i * kBufferSize;
          const std::span<const std::uint8_t> packet(at, slot.length);
          raw_bytes_in_.fetch_add(packet.size(), std::memory_order_relaxed);
          opened_packets[ready++] = packet;
          rx_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
          packets_rx_.fetch_add(1, std::memory_order_relaxed);
        }
        if (ready > 0) {
          [[maybe_unused]] auto written = dev_->WriteMany(std::span(opened_packets.data(), ready));
        }
      });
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
