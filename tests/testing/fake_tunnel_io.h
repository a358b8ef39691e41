// Stand-ins for the tunnels' sockets and devices (host/tunnel_io.h): every
// channel is an in-memory queue that a test fills (Inject) and reads back
// (WaitSent), and UDP sockets of fake hosts on one FakeNetwork reach each
// other by address and port, so two tunnel ends can talk without a kernel.
//
//   host::FakeNetwork net;
//   host::FakeTunnelIO a(&net, "192.0.2.1"), b(&net, "192.0.2.2");
//   ... a runner over `a`, another over `b` ...
//   a.Tun("zr0")->Inject(ip_packet);              // the host sends into the tunnel
//   auto out = b.Tun("zr1")->WaitSent(2s);        // and the far host receives it
//
// With a FakeNetlink, OpenTun adds a link of kind "tun" under the name, as
// the kernel would: it attaches to an existing TUN device of that name (a
// persistent one another program made) and fails with EBUSY for any other
// link of that name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/tunnel_io.h"
#include "testing/fake_netlink.h"

namespace quenzo::host {

class FakeNetwork;

// One queue pair: what the code under test will receive, and what it sent.
class FakeChannel : public std::enable_shared_from_this<FakeChannel> {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    Endpoint peer{};  // from (inbound) or to (outbound)
    int packet_type = 0;
  };

  // Queues a packet for the next Receive.
  void Inject(std::vector<std::uint8_t> bytes, Endpoint from = {}, int packet_type = 0);
  // Queues them all at once: a waiting receiver takes them as one batch.
  void InjectAll(std::vector<Packet> packets);
  // The next packet sent, waiting up to timeout; nullopt when none came.
  std::optional<Packet> WaitSent(std::chrono::milliseconds timeout);
  // Every packet sent and not taken yet.
  std::vector<Packet> TakeSent();
  bool closed() const;
  std::uint16_t port() const { return port_; }
  // When set, Send fails with this error instead of sending.
  void FailSends(std::optional<core::Error> error);

  // The Channel operations of the code under test.
  core::Result<Received> Receive(std::span<std::uint8_t> buffer);
  // Waits for one packet, then takes every one queued, up to the buffers.
  core::Result<std::size_t> ReceiveMany(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got);
  core::Result<void> Send(std::span<const std::uint8_t> packet, const Endpoint* to);
  void Close();

 private:
  friend class FakeTunnelIO;

  Received TakeLocked(std::span<std::uint8_t> buffer);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> inbound_;
  std::deque<Packet> outbound_;
  bool closed_ = false;
  std::optional<core::Error> send_error_;
  // A UDP socket: its own address as peers see it, and the network.
  Endpoint self_{};
  std::uint16_t port_ = 0;
  FakeNetwork* network_ = nullptr;
};

// The UDP sockets of every fake host on it, by address and port.
class FakeNetwork {
 public:
  void Attach(const Endpoint& at, std::weak_ptr<FakeChannel> channel);
  void Detach(const Endpoint& at);
  // Delivers to the socket bound at `to`, if any (from: the sender's endpoint).
  void Deliver(const Endpoint& to, const std::vector<std::uint8_t>& bytes, const Endpoint& from);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<FakeChannel>> sockets_;
};

class FakeTunnelIO final : public TunnelIO {
 public:
  FakeTunnelIO() = default;
  // A host with this address on the network (UDP between hosts).
  FakeTunnelIO(FakeNetwork* network, std::string address, FakeNetlink* netlink = nullptr);

  bool TunAvailable() override;
  core::Result<std::unique_ptr<Channel>> OpenTun(std::string_view name) override;
  core::Result<std::unique_ptr<Channel>> OpenPacketSocket(const PacketSocketOptions& options) override;
  core::Result<std::unique_ptr<Channel>> OpenUdp(std::uint16_t port) override;
  // The holder HoldUdp named, "a socket of this test" for a port a channel
  // of this fake holds, else nullopt.
  std::optional<std::string> UdpPortHolder(std::uint16_t port) override;
  core::Result<std::unique_ptr<Channel>> OpenGre(const GreOptions& options) override;
  core::Result<Endpoint> ResolveUdp(std::string_view host_port) override;
  // Records the link (see OffloadsDisabled).
  core::Result<void> DisableOffloads(std::string_view link) override;
  // Records the link (see OffloadsKept).
  core::Result<void> KeepTcpOffloads(std::string_view link) override;

  void SetTunAvailable(bool available);
  // Another program holds the UDP port: opens of it fail with PortInUse().
  void HoldUdp(std::uint16_t port, std::string holder);
  // The links whose offloads were turned off, in order.
  std::vector<std::string> OffloadsDisabled() const;
  // The links whose TCP offloads were kept alone, in order.
  std::vector<std::string> OffloadsKept() const;
  // Names ResolveUdp knows (addresses resolve as themselves).
  void AddName(std::string name, const core::IPAddress& address);

  // The channels opened last under that name, port, link index or (GRE) at
  // all; null when none was.
  std::shared_ptr<FakeChannel> Tun(std::string_view name) const;
  std::shared_ptr<FakeChannel> Udp(std::uint16_t port) const;
  std::shared_ptr<FakeChannel> Packet(int ifindex) const;
  std::shared_ptr<FakeChannel> Gre() const;
  // Hands an IPv4 packet from `from` to every open GRE socket whose filter
  // lets it through, as the kernel's socket filter would; how many took it.
  int DeliverGre(const std::vector<std::uint8_t>& ipv4_packet, const Endpoint& from);
  // Options of the packet socket opened on that link.
  std::optional<PacketSocketOptions> PacketOptions(int ifindex) const;
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Channel> Handle(std::shared_ptr<FakeChannel> ch);

  FakeNetwork* network_ = nullptr;
  std::string address_ = "192.0.2.1";
  FakeNetlink* netlink_ = nullptr;
  mutable std::mutex mu_;
  bool tun_available_ = true;
  std::uint16_t next_port_ = 40000;
  std::map<std::string, core::IPAddress, std::less<>> names_;
  std::map<std::string, std::shared_ptr<FakeChannel>, std::less<>> tuns_;
  std::map<std::uint16_t, std::shared_ptr<FakeChannel>> udp_;
  std::map<std::uint16_t, std::string> held_udp_;
  std::map<int, std::pair<std::shared_ptr<FakeChannel>, PacketSocketOptions>> packets_;
  std::shared_ptr<FakeChannel> gre_;
  std::vector<std::pair<std::weak_ptr<FakeChannel>, GreOptions>> gres_;
  std::vector<std::string> offloads_disabled_;
  std::vector<std::string> offloads_kept_;
};

}  // namespace quenzo::host
