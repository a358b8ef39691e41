#include "eoip/worker.h"

#include <linux/if_packet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "core/ticker.h"
#include "eoip/gre.h"
#include "host/daemon_commit.h"
#include "host/tunnel_links.h"
#include "logging/log_store.h"
#include "tunnel/receive_loop.h"
#include "tunnel/segment_io.h"

namespace quenzo::eoip {

namespace {

// Frames a task takes and hands on in one system call each way: a busy
// tunnel spends its time on frames rather than on a call and a wake-up each.
constexpr std::size_t kBatch = 64;
// TCP super-frames of up to 64 KiB the transmit task takes in one call.
constexpr std::size_t kSuperReads = 8;

std::int64_t RealtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void Run(host::CommandRunner& runner, std::string program, std::vector<std::string> args) {
  [[maybe_unused]] auto done = host::Capture(runner, {.program = std::move(program), .args = std::move(args)});
}

// A set-up step the tunnel cannot do without: its failure is the set-up's
// ("cannot add address 10.0.0.1/24 to e1: RTNETLINK answers: File exists:
// exit status 2").
core::Result<void> Must(host::CommandRunner& runner, std::string_view what, std::vector<std::string> args) {
  host::Captured done = host::Capture(runner, {.program = "ip", .args = std::move(args)});
  if (!done.ok()) {
    return core::Fail(core::Errorf("cannot %s: %s: %w", what, core::TrimSpace(done.output), *done.error));
  }
  return {};
}

std::vector<std::string> Iptables(std::string_view verb, std::string_view link) {
  std::vector<std::string> args{"-t", "mangle", std::string(verb)};
  auto spec = ClampRuleSpec(link);
  args.insert(args.end(), spec.begin(), spec.end());
  return args;
}

}  // namespace

std::string FarEndName(std::string_view name) {
  std::string ep = "ep_" + std::string(name);
  if (ep.size() > 15) {
    ep.resize(15);
  }
  return ep;
}

std::vector<std::string> ClampRuleSpec(std::string_view link) {
  return {"FORWARD", "-o",     std::string(link),    "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN",
          "-j",      "TCPMSS", "--clamp-mss-to-pmtu"};
}

Worker::Worker(const EoIPInstance& inst, const WorkerHost& host)
    : inst_(inst),
      host_(host),
      far_name_(FarEndName(inst.name)),
      rx_bytes_(inst.rx_bytes),
      rx_packets_(inst.rx_packets),
      tx_bytes_(inst.tx_bytes),
      tx_packets_(inst.tx_packets) {}

std::int64_t Worker::Now() const { return host_.now != nullptr ? host_.now() : RealtimeNanos(); }

core::Result<std::unique_ptr<Worker>> Worker::New(const EoIPInstance& inst, const WorkerHost& host) {
  auto remote = core::ParseIP(inst.remote_address);
  if (!remote || !remote->Unmap().Is4()) {
    return core::Fail(core::Invalid("invalid remote address: %s", inst.remote_address));
  }
  std::unique_ptr<Worker> w(new Worker(inst, host));
  w->remote_ = host::Endpoint{.address = remote->Unmap(), .port = 0};
  const std::string& name = inst.name;
  const std::string& far = w->far_name_;
  host::CommandRunner& runner = host.runner;

  if (auto free = host::CheckVethPairFree(host.netlink, name, far); !free) {
    return core::Fail(std::move(free).error());
  }
  if (host::ClaimVethPair(host.netlink, name, far) == host::LinkClaim::kOurPair) {
    Run(runner, "ip", {"link", "del", name});
  }
  host::Captured made =
      host::Capture(runner, {.program = "ip", .args = {"link", "add", name, "type", "veth", "peer", "name", far}});
  if (!made.ok()) {
    return core::Fail(core::Errorf("failed to create veth pair: %s - %w", core::TrimSpace(made.output), *made.error));
  }
  // Each step checked: a tunnel without its hardware address, MTU or
  // address must not report running as if it had them.
  const std::string mtu = std::to_string(inst.mtu);
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  if (!inst.mac_address.empty()) {
    steps.push_back({"set the hardware address of " + name, {"link", "set", name, "address", inst.mac_address}});
  }
  steps.push_back({"set the MTU of " + name, {"link", "set", name, "mtu", mtu}});
  steps.push_back({"set the MTU of " + far, {"link", "set", far, "mtu", mtu}});
  steps.push_back({"bring " + name + " up", {"link", "set", name, "up"}});
  steps.push_back({"bring " + far + " up", {"link", "set", far, "up"}});
  if (!inst.ip_address.empty()) {
    steps.push_back({"add address " + inst.ip_address + " to " + name, {"addr", "add", inst.ip_address, "dev", name}});
  }
  for (auto& [what, args] : steps) {
    if (auto done = Must(runner, what, std::move(args)); !done) {
      Run(runner, "ip", {"link", "del", name});
      return core::Fail(std::move(done).error());
    }
  }
  // The host hands the far end TCP super-frames, which the transmit task
  // cuts into the frames the host would have sent: one trip through the
  // host's stack for up to 64 KiB. Without them, frame by frame.
  if (auto kept = host.io.KeepTcpOffloads(name); !kept) {
    logging::Printf("[EoIP] Tunnel '%s' takes its frames one by one: %v", name, kept.error());
  }
  auto far_link = host.netlink.LinkByName(far);
  if (!far_link) {
    Run(runner, "ip", {"link", "del", name});
    return core::Fail(core::Errorf("cannot find peer interface %s: %w", far, far_link.error()));
  }
  auto packets = host.io.OpenPacketSocket({.ifindex = far_link->index, .vnet_header = true, .ignore_outgoing = true});
  if (!packets) {
    Run(runner, "ip", {"link", "del", name});
    if (packets.error().Is(host::BindFailed())) {
      return core::Fail(core::Errorf("cannot bind AF_PACKET socket to %s: %w", far, packets.error()));
    }
    return core::Fail(core::Errorf("cannot create AF_PACKET socket: %w", packets.error()));
  }
  std::optional<core::IPAddress> local;
  if (auto ip = core::ParseIP(inst.local_address); ip && ip->Unmap().Is4()) {
    local = ip->Unmap();
  }
  auto hub = host.hubs.For(local);
  if (!hub) {
    (*packets)->Close();
    Run(runner, "ip", {"link", "del", name});
    return core::Fail(core::Errorf("cannot create raw GRE socket: %w", hub.error()));
  }
  if (inst.clamp_mss) {
    // Added once: a rule the firewall's rule set put there already stays
    // alone. A tunnel asked to clamp that cannot does not run unclamped: TCP
    // through it would stall on every full-sized segment.
    if (!host::Capture(runner, {.program = "iptables", .args = Iptables("-C", name)}).ok()) {
      if (auto added = host::RunRequired(runner, {.program = "iptables", .args = Iptables("-A", name)},
                                         "adding the MSS clamp rule for " + name);
          !added) {
        (*packets)->Close();
        Run(runner, "ip", {"link", "del", name});
        return core::Fail(std::move(added).error());
      }
    }
  }
  w->packets_ = std::move(*packets);
  w->hub_ = std::move(*hub);
  // Consecutive segments of one TCP connection reach the host as one
  // super-frame: one trip through its stack.
  w->joined_.emplace(*w->packets_, tunnel::Framing::kEthernet, kRxBuffer, kBatch);
  if (!w->hub_->Join(w->remote_.address, inst.tunnel_id, *w)) {
    // Stop undoes what was set up.
    w->hub_.reset();
    return core::Fail(
        core::Conflict("tunnel id %d of peer %s is another tunnel's", inst.tunnel_id, inst.remote_address));
  }
  return w;
}

Worker::~Worker() { Stop(); }

void Worker::Start() {
  logging::Printf("[EoIP] Started tunnel '%s' (ID: %d, Remote: %s)", inst_.name, inst_.tunnel_id, inst_.remote_address);
  tx_ = std::jthread([this](std::stop_token stop) { TxLoop(stop); });
  keepalive_ = std::jthread([this](std::stop_token stop) { KeepaliveLoop(stop); });
}

void Worker::Stop() {
  if (stopped_.exchange(true) || !packets_) {
    return;  // stopped already, or never set up
  }
  if (hub_) {
    hub_->Leave(remote_.address, inst_.tunnel_id);
  }
  for (std::jthread* t : {&tx_, &keepalive_}) {
    t->request_stop();
  }
  packets_->Close();
  for (std::jthread* t : {&tx_, &keepalive_}) {
    if (t->joinable()) {
      t->join();
    }
  }
  hub_.reset();
  if (inst_.clamp_mss) {
    Run(host_.runner, "iptables", Iptables("-D", inst_.name));
  }
  Run(host_.runner, "ip", {"link", "del", inst_.name});
  logging::Printf("[EoIP] Stopped tunnel '%s'", inst_.name);
}

bool Worker::IsRunning() const {
  const std::int64_t last = last_rx_.load(std::memory_order_relaxed);
  if (last == 0) {
    return false;
  }
  return Now() - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kAliveFor).count();
}

void Worker::TxLoop(std::stop_token stop) {
  tunnel::SegmentReader frames(*packets_, tunnel::Framing::kEthernet, kSuperReads);
  // A batch: the frames one read took from the far end (super-frames cut),
  // wrapped in place behind room left for their headers, handed to the
  // peer by one send.
  std::vector<std::uint8_t> slots(kBatch * (kGreHeader + kTxBuffer));
  std::array<std::span<std::uint8_t>, kBatch> in;
  for (std::size_t i = 0; i < kBatch; ++i) {
    in[i] = std::span<std::uint8_t>(slots.data() + i * (kGreHeader + kTxBuffer) + kGreHeader, kTxBuffer);
  }
  std::array<host::Received, kBatch> got{};
  std::array<std::span<const std::uint8_t>, kBatch> out;
  const std::int64_t id = inst_.tunnel_id;
  tunnel::ReceiveLoop(
      stop, [&] { return frames.ReadMany(in, got); },
      [&](std::size_t n) {
        std::size_t ready = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // Frames the far end sends itself (our injections, where the kernel
          // hands them over) are not the host's.
          if (got[i].packet_type == PACKET_OUTGOING || got[i].length < static_cast<std::size_t>(kEthHeader)) {
            continue;
          }
          const std::size_t length = got[i].length;
          std::uint8_t* packet = in[i].data() - kGreHeader;
          WriteHeader(packet, static_cast<std::uint16_t>(length), id);
          out[ready++] = std::span<const std::uint8_t>(packet, length + kGreHeader);
          bytes += length;
        }
        if (ready > 0 && hub_->socket().SendMany(std::span(out.data(), ready), &remote_)) {
          tx_packets_.fetch_add(ready, std::memory_order_relaxed);
          tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        }
      });
}

void Worker::Deliver(std::span<const std::span<const std::uint8_t>> frames) {
  last_rx_.store(Now(), std::memory_order_relaxed);
  std::uint64_t bytes = 0;
  for (const auto& f : frames) {
    bytes += f.size();
  }
  if (!frames.empty() && joined_->WriteMany(frames)) {
    rx_packets_.fetch_add(frames.size(), std::memory_order_relaxed);
    rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
}

void Worker::SendKeepalive() {
  std::array<std::uint8_t, kGreHeader> header{};
  WriteHeader(header.data(), 0, inst_.tunnel_id);
  [[maybe_unused]] auto sent = hub_->socket().Send(header, &remote_);
}

void Worker::KeepaliveLoop(std::stop_token stop) {
  SendKeepalive();
  core::Ticker ticker(host_.keepalive);
  while (ticker.Wait(stop)) {
    SendKeepalive();
  }
}

}  // namespace quenzo::eoip
