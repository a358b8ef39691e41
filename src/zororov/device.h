// The tunnel's network device: where the host hands IP packets to the tunnel
// and takes them back. A TUN interface where the kernel has the TUN driver,
// with its offloads where it has them (tunnel/segment_io.h: super-packets read are
// cut into packets, packets written are joined where the host can take
// them whole);
// otherwise a veth pair whose far end ("NAME_ep", cut to 15 bytes) is served
// through a packet socket, with a 14-byte Ethernet header stripped on the way
// in and added on the way out:
//
//   0  6  destination: the tunnel-side link's hardware address
//   6  6  source: the far end's hardware address
//  12  2  EtherType: 0x86DD when the packet's first nibble is 6, else 0x0800
//  14  n  the IP packet
//
// A name that an existing link holds is taken only from an earlier veth pair
// of the tunnel itself (the far end named as above); any other link of that
// name is left alone and the device is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/netlink.h"
#include "host/runner.h"
#include "host/tunnel_io.h"

namespace quenzo::zororov {

class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;

  // Makes a blocked Read return (with host::ChannelClosed()) and releases
  // the device; its link is removed. Idempotent.
  virtual void Close() = 0;
  virtual const std::string& Name() const = 0;
  // Blocks for one IP packet; a longer one is cut to the buffer.
  virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Blocks for one packet, then takes those already waiting, one per buffer;
  // lengths[i] is the length of buffers[i]'s. Returns how many. The base
  // form reads one.
  virtual core::Result<std::size_t> ReadMany(std::span<const std::span<std::uint8_t>> buffers,
                                             std::span<std::size_t> lengths);
  // Hands one IP packet to the host.
  virtual core::Result<void> Write(std::span<const std::uint8_t> packet) = 0;
  // Hands the packets to the host in order, in as few writes as the device
  // takes; every packet is tried, the first failure is the result. The base
  // form writes each.
  virtual core::Result<void> WriteMany(std::span<const std::span<const std::uint8_t>> packets);
};

// What a device is made with.
struct DeviceHost {
  host::TunnelIO& io;
  host::CommandRunner& runner;
  host::Netlink& netlink;
};

// The far end's name of the veth kind: name + "_ep", cut to 15 bytes.
std::string FarEndName(std::string_view name);

// mtu 0 or less: 1420. The TUN kind when the driver is there and takes the
// name, else the veth kind. Errors: "failed to create veth pair %s: %s: %w",
// "failed to lookup %s: %w", "failed to open raw AF_PACKET socket: %w",
// "failed to bind raw socket to %s: %w", "ip ARGS failed: OUTPUT (exit
// status N)" for a refused MTU, up or address step (the link it made is
// removed), and for a name held by another link "link %s exists and was not
// made by this router" (kConflict).
core::Result<std::unique_ptr<VirtualDevice>> CreateDevice(const DeviceHost& host, std::string_view name,
                                                          std::int64_t mtu, std::string_view local_address);

}  // namespace quenzo::zororov
