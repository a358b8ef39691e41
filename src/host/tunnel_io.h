// The sockets and devices of the tunnels whose datapath runs in this process
// (the encrypted UDP tunnel and Ethernet over GRE): TUN interfaces, packet
// sockets on a link, UDP sockets and raw GRE sockets, all behind one small
// interface, Channel, so that the datapaths can be driven by in-memory
// stand-ins in unit tests (testing/fake_tunnel_io.h).
//
// A channel is read by one task and written by another at the same time.
// Receive blocks until a packet arrives or the channel is closed; Close may
// come from any thread while a Receive is blocked and makes it (and every
// later call) return ChannelClosed() at once. The descriptor itself is
// released by the destructor, once no task uses the channel any more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/validate.h"

namespace quenzo::host {

// An IP address and a port: the peer of a datagram socket.
struct Endpoint {
  core::IPAddress address{};
  std::uint16_t port = 0;

  // "192.0.2.1:51830", "[2001:db8::1]:51830" (IPv4-mapped IPv6 as IPv4).
  std::string ToString() const;
};

// Equal when both are absent, or both present with equal addresses (an IPv4
// address and its IPv4-mapped IPv6 form count as equal) and equal ports.
bool SameEndpoint(const std::optional<Endpoint>& a, const std::optional<Endpoint>& b);

// "host:port" or "[v6]:port" split; the port must be 1..65535. The host is
// an address or a name (not resolved here).
core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text);

// What one Receive got.
struct Received {
  // Bytes placed in the buffer (a longer packet is cut to the buffer).
  std::size_t length = 0;
  // Datagram and raw IP sockets: the sender (port 0 for raw IP).
  Endpoint from{};
  // Packet sockets: the kernel's packet type (PACKET_HOST, PACKET_OUTGOING...).
  int packet_type = 0;
};

// The error of every call on a closed channel.
const core::Error& ChannelClosed();
// The cause of an open that failed when binding the socket (the link is
// gone, the address is not this host's), as opposed to creating it.
const core::Error& BindFailed();
// The cause of a UDP open whose port another socket holds (a conflict).
const core::Error& PortInUse();

class Channel {
 public:
  virtual ~Channel() = default;

  // Blocks for the next packet.
  virtual core::Result<Received> Receive(std::span<std::uint8_t> buffer) = 0;
  // Blocks for the next packet, then takes the packets already waiting, up
  // to one per buffer, in as few system calls as the channel allows
  // (sockets: one recvmmsg; TUN: a read each): got[i] tells of buffers[i].
  // Returns how many (1 or more). The base form takes one packet through
  // Receive.
  virtual core::Result<std::size_t> ReceiveMany(std::span<const std::span<std::uint8_t>> buffers,
                                                std::span<Received> got);
  // Sends one packet: datagram and raw IP sockets to `to`; TUN devices and
  // packet sockets ignore it (a packet socket sends to its link).
  virtual core::Result<void> Send(std::span<const std::uint8_t> packet, const Endpoint* to = nullptr) = 0;
  // Sends the packets in order, each as Send would, in as few system calls
  // as the channel allows (sockets: sendmmsg; UDP: runs of one datagram
  // size as one segmented send, the wire carrying the same datagrams).
  // Every packet is tried; the first failure is the result. The base form
  // calls Send for each.
  virtual core::Result<void> SendMany(std::span<const std::span<const std::uint8_t>> packets,
                                      const Endpoint* to = nullptr);
  // Wakes a blocked Receive and refuses every later call; idempotent.
  virtual void Close() = 0;
  // The local port of a UDP socket; 0 for the others.
  virtual std::uint16_t LocalPort() const { return 0; }
};

// A packet socket bound to one link (all protocols), as the datapaths use it
// to play the far end of a veth pair.
struct PacketSocketOptions {
  int ifindex = 0;
  // Destination hardware address of sent frames.
  std::array<std::uint8_t, 6> destination{};
  // true: a sent frame's protocol is its own EtherType (bytes 12-13);
  // false: every protocol (ETH_P_ALL).
  bool protocol_from_frame = false;
  // Receive through a ring shared with the kernel (host/frame_ring.h)
  // rather than a copy per call; a kernel without it gives a plain socket.
  bool ring = false;
  // Every frame received or sent begins with the 10-byte virtio network
  // header (tunnel/offload.h): a received one may be a TCP super-frame of
  // up to 64 KiB or hold a checksum left to finish (a link whose offloads
  // KeepTcpOffloads left on), a sent one may be such. No ring then: a
  // super-frame fits no slot.
  bool vnet_header = false;
  // Frames sent on the link (this socket's own among them) are not
  // received, where the kernel can leave them out; elsewhere they come
  // with packet type PACKET_OUTGOING.
  bool ignore_outgoing = false;
};

// A raw IPv4 socket of protocol 47 (GRE) and which packets it takes.
struct GreOptions {
  // Bound to this address when given (a bind that fails is ignored: the
  // host then picks the source address of what is sent).
  std::optional<core::IPAddress> local{};
  // With a mask, the kernel hands the socket only packets whose first 8
  // bytes of GRE header, under the mask, equal match (a socket filter):
  // other GRE packets are never copied to it.
  std::array<std::uint8_t, 8> match{};
  std::array<std::uint8_t, 8> mask{};
};

class TunnelIO {
 public:
  virtual ~TunnelIO() = default;

  // Whether the TUN driver's device file exists.
  virtual bool TunAvailable() = 0;
  // A TUN interface of that name: layer 3 (IFF_TUN), no packet information
  // (IFF_NO_PI). The interface lives as long as the channel.
  virtual core::Result<std::unique_ptr<Channel>> OpenTun(std::string_view name) = 0;
  // The same with the driver's offloads on: every packet read or written
  // begins with its 10-byte virtio network header, and the host may hand
  // over TCP and UDP super-packets of up to 64 KiB whose checksums are left
  // to finish (tunnel/offload.h). The base form: not supported, for a
  // caller to fall back to OpenTun.
  virtual core::Result<std::unique_ptr<Channel>> OpenOffloadTun(std::string_view name);
  virtual core::Result<std::unique_ptr<Channel>> OpenPacketSocket(const PacketSocketOptions& options) = 0;
  // A UDP socket on every local address, IPv4 and IPv6, bound to the port
  // (0: one the system picks). Its receives give one datagram per buffer
  // even where the kernel joins runs of them (UDP_GRO). A port another
  // socket holds fails with PortInUse() as the cause.
  virtual core::Result<std::unique_ptr<Channel>> OpenUdp(std::uint16_t port) = 0;
  // Who holds a local UDP port ("iperf3 (pid 4242)"; host/port_holder.h);
  // nullopt when nothing does.
  virtual std::optional<std::string> UdpPortHolder(std::uint16_t port) = 0;
  // A raw IPv4 socket of protocol 47 (GRE), as the options say.
  virtual core::Result<std::unique_ptr<Channel>> OpenGre(const GreOptions& options) = 0;
  // Resolves "host:port" to one UDP peer.
  virtual core::Result<Endpoint> ResolveUdp(std::string_view host_port) = 0;
  // Turns off the link's transmit offloads (checksums, scatter-gather,
  // segmentation), so that what it sends is whole frames with their
  // checksums: a veth end whose far end a packet socket reads would
  // otherwise hand it TCP segments of up to 64 KiB with checksums left to a
  // card that does not exist.
  virtual core::Result<void> DisableOffloads(std::string_view link) = 0;
  // Leaves the link's TCP segmentation, scatter-gather and IP checksum
  // offloads on and turns every other transmit offload off (other kinds of
  // segmentation, VLAN tag insertion, checksums that are not the IP one's),
  // so that what it sends a packet socket reads with virtio headers as
  // whole frames or TCP super-frames: one read for up to 64 KiB. On a
  // failure (a link that cannot have them so) its offloads are all off, as
  // DisableOffloads leaves them, and the error says why.
  virtual core::Result<void> KeepTcpOffloads(std::string_view link) = 0;
};

// The real sockets and devices, in the calling thread's network namespace.
class SystemTunnelIO final : public TunnelIO {
 public:
  bool TunAvailable() override;
  core::Result<std::unique_ptr<Channel>> OpenTun(std::string_view name) override;
  core::Result<std::unique_ptr<Channel>> OpenOffloadTun(std::string_view name) override;
  core::Result<std::unique_ptr<Channel>> OpenPacketSocket(const PacketSocketOptions& options) override;
  core::Result<std::unique_ptr<Channel>> OpenUdp(std::uint16_t port) override;
  std::optional<std::string> UdpPortHolder(std::uint16_t port) override;
  core::Result<std::unique_ptr<Channel>> OpenGre(const GreOptions& options) override;
  core::Result<Endpoint> ResolveUdp(std::string_view host_port) override;
  core::Result<void> DisableOffloads(std::string_view link) override;
  core::Result<void> KeepTcpOffloads(std::string_view link) override;
};

// The process-wide SystemTunnelIO.
TunnelIO& DefaultTunnelIO();

}  // namespace quenzo::host
