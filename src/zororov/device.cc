/*
 * Gives a tunnel a network interface whose IP packets the daemon reads and writes: a TUN device,
 * or else a veth pair with a raw packet socket on its far end. CreateDevice first settles who
 * holds the name, then picks the kind, and the setup functions configure the link through the ip
 * command. Both kinds are used through VirtualDevice, and closing either one deletes its link.
 * Reading and writing may run on two tasks at once, so the two directions share no buffer.
 */
#include "zororov/device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "host/daemon_commit.h"
#include "host/tunnel_links.h"
#include "logging/log_store.h"
#include "tunnel/segment_io.h"
#include "zororov/wire.h"

namespace quenzo::zororov {

namespace {

constexpr std::size_t kEthHeader = 14;
constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherIPv6 = 0x86DD;

// Undoing: the link may already be gone, and nothing more can be done.
void Ip(host::CommandRunner& runner, std::vector<std::string> args) {
  [[maybe_unused]] auto done = host::Capture(runner, {.program = "ip", .args = std::move(args)});
}

// A step the device needs (its MTU, up, its address): a device without it
// would be reported running while it cannot carry what was asked.
core::Result<void> IpStep(host::CommandRunner& runner, std::vector<std::string> args) {
  // The command as text, such as "ip link set t0 up", for the error message; built first because
  // args is moved away below.
  std::string what = "ip";
  for (const std::string& arg : args) {
    what += ' ' + arg;
  }
  return host::RunRequired(runner, {.program = "ip", .args = std::move(args)}, what);
}

// The steps in order; the first refusal is the answer.
core::Result<void> IpSteps(host::CommandRunner& runner, std::vector<std::vector<std::string>> steps) {
  for (auto& step : steps) {
    if (auto done = IpStep(runner, std::move(step)); !done) {
      return done;
    }
  }
  return {};
}

// An address shorter than six bytes gives all zeros, never a partly filled one; a longer one is
// cut to its first six.
std::array<std::uint8_t, 6> SixBytes(const std::vector<std::uint8_t>& hw) {
  std::array<std::uint8_t, 6> out{};
  if (hw.size() >= 6) {
    std::copy_n(hw.begin(), 6, out.begin());
  }
  return out;
}

// A TUN device, which carries bare IP packets. With offloads the descriptor also carries a header
// before each packet, so reads and batch writes go through the segment classes and Write adds the
// header itself.
class NativeTun final : public VirtualDevice {
 public:
  NativeTun(host::CommandRunner& runner, std::unique_ptr<host::Channel> file, std::string name, bool offloads)
      : runner_(runner), file_(std::move(file)), name_(std::move(name)), offloads_(offloads) {
    // Both helpers work on *file_, which is declared before them and therefore destroyed after
    // them. write_ gets its full size once, so Write never allocates.
    if (offloads_) {
      segments_.emplace(*file_, tunnel::Framing::kIP, kSuperReads);
      joined_.emplace(*file_, tunnel::Framing::kIP, kBufferSize, kReadBatch);
      write_.resize(tunnel::kVnetHeader + kBufferSize);
    }
  }
  ~NativeTun() override { Close(); }

  void Close() override {
    // The first caller alone goes on. Without this the destructor, running after an explicit
    // Close, would delete by name again and could hit a newer link of that name.
    if (closed_.exchange(true)) {
      return;
    }
    file_->Close();
    // The interface would go with the descriptor; it goes now, so that what
    // follows a stop (routes put back) sees the link gone.
    Ip(runner_, {"link", "delete", name_});
  }
  const std::string& Name() const override { return name_; }
  // A batch of one. A ReadMany that yields no packet is reported as length 0, not as an error.
  core::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::size_t length = 0;
    auto n = ReadMany(std::span(&buffer, 1), std::span(&length, 1));
    if (!n) {
      return core::Fail(std::move(n).error());
    }
    return *n == 0 ? 0 : length;
  }
  core::Result<std::size_t> ReadMany(std::span<const std::span<std::uint8_t>> buffers,
                                     std::span<std::size_t> lengths) override {
    std::array<host::Received, kReadBatch> got{};
    // The smallest of the three limits, so no span is overrun: 100 buffers and 80 lengths still
    // give at most 64 packets.
    const std::size_t max = std::min({buffers.size(), lengths.size(), got.size()});
    auto n = offloads_ ? segments_->ReadMany(buffers.first(max), std::span(got).first(max))
                       : file_->ReceiveMany(buffers.first(max), std::span(got).first(max));
    if (!n) {
      return core::Fail(std::move(n).error());
    }
    // Entries of lengths past the returned count keep their old values.
    for (std::size_t i = 0; i < *n; ++i) {
      lengths[i] = got[i].length;
    }
    return *n;
  }
  core::Result<void> Write(std::span<const std::uint8_t> packet) override {
    if (!offloads_) {
      return file_->Send(packet);
    }
    // write_ has room for the header and kBufferSize bytes, so a longer packet would overrun it in
    // the copy below.
    if (packet.size() > kBufferSize) {
      return core::Fail(core::Invalid("packet of %d bytes is beyond the tunnel's limit", packet.size()));
    }
    // The descriptor expects a header even for a packet with nothing to offload, so a default one
    // goes in front.
    tunnel::WriteVnetHeader({}, write_.data());
    std::memcpy(write_.data() + tunnel::kVnetHeader, packet.data(), packet.size());
    return file_->Send(std::span<const std::uint8_t>(write_.data(), tunnel::kVnetHeader + packet.size()));
  }
  core::Result<void> WriteMany(std::span<const std::span<const std::uint8_t>> packets) override {
    if (!offloads_) {
      // The base class sends the packets one at a time through Write, which suits a descriptor
      // without headers.
      return VirtualDevice::WriteMany(packets);
    }
    return joined_->WriteMany(packets);
  }

 private:
  // Also the size of the array ReadMany keeps on its stack, and the batch limit handed to joined_.
  static constexpr std::size_t kReadBatch = 64;
  // Super-packets one read call takes at most.
  static constexpr std::size_t kSuperReads = 4;

  host::CommandRunner& runner_;
  std::unique_ptr<host::Channel> file_;
  const std::string name_;
  const bool offloads_;
  std::atomic<bool> closed_{false};
  // Offloads: the transmit task's reads and the receive task's writes.
  std::optional<tunnel::SegmentReader> segments_;
  std::optional<tunnel::JoiningWriter> joined_;
  // Header and packet of the Write in progress; two Write calls at the same time would overwrite
  // each other here.
  std::vector<std::uint8_t> write_;
};

// IP packets over a veth pair. What the kernel sends into the near link comes out of the far end
// as an Ethernet frame, where socket_ picks it up; Read strips the Ethernet header, and Write
// builds one so that the packet arrives on the near link.
class VethTun final : public VirtualDevice {
 public:
  VethTun(host::CommandRunner& runner, std::unique_ptr<host::Channel> socket, std::string name)
      : runner_(runner), socket_(std::move(socket)), name_(std::move(name)) {}
  ~VethTun() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) {
      return;
    }
    socket_->Close();
    Ip(runner_, {"link", "delete", name_});  // both ends of the pair
  }
  const std::string& Name() const override { return name_; }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // Loops until a frame holds an IP packet, so callers never see the frames that are skipped.
    for (;;) {
      auto got = socket_->Receive(read_buffer_);
      if (!got) {
        return core::Fail(std::move(got).error());
      }
      const std::size_t n = got->length;
      // A frame with no payload is skipped. The check also keeps n - kEthHeader from wrapping and
      // ensures that the type bytes read next belong to this frame.
      if (n <= kEthHeader) {
        continue;
      }
      // The EtherType stands high byte first: 0x86 and 0xDD give 0x86DD, IPv6.
      const auto type = static_cast<std::uint16_t>((read_buffer_[12] << 8) | read_buffer_[13]);
      if (type != kEtherIPv4 && type != kEtherIPv6) {
        continue;  // ARP and every other kind stays on the pair
      }
      // A payload longer than the caller's buffer is cut to fit, and the shorter length is
      // returned.
      const std::size_t len = std::min(n - kEthHeader, buffer.size());
      std::memcpy(buffer.data(), read_buffer_.data() + kEthHeader, len);
      return len;
    }
  }

  core::Result<void> Write(std::span<const std::uint8_t> packet) override {
    // The first byte is read below to tell the IP version, so an empty packet has to leave here.
    if (packet.empty()) {
      return {};
    }
    // Its own buffer: Read runs at the same time on another task.
    std::vector<std::uint8_t> big;
    std::uint8_t* frame = write_buffer_.data();
    // The Ethernet header counts too: a packet within 14 bytes of kBufferSize, or beyond it, no
    // longer fits the fixed buffer and takes one from the heap.
    if (packet.size() + kEthHeader > write_buffer_.size()) {
      big.resize(packet.size() + kEthHeader);
      frame = big.data();
    }
    // Destination first, then source: the near link's address makes the kernel take the frame as
    // meant for that link.
    std::memcpy(frame, hw_addr.data(), 6);
    std::memcpy(frame + 6, ep_hw_addr.data(), 6);
    // The IP version is the upper half of the first byte: 0x60 gives 6 and is sent as IPv6, while
    // 0x45 gives 4. Every value but 6 is sent as IPv4.
    const std::uint16_t type = (packet[0] >> 4) == 6 ? kEtherIPv6 : kEtherIPv4;
    frame[12] = static_cast<std::uint8_t>(type >> 8);
    frame[13] = static_cast<std::uint8_t>(type & 0xff);
    std::memcpy(frame + kEthHeader, packet.data(), packet.size());
    return socket_->Send(std::span<const std::uint8_t>(frame, packet.size() + kEthHeader));
  }

  // The near link's address here and the far end's below; CreateVethTun fills both in before it
  // hands the device out.
  std::array<std::uint8_t, 6> hw_addr{};
  std::array<std::uint8_t, 6> ep_hw_addr{};

 private:
  host::CommandRunner& runner_;
  std::unique_ptr<host::Channel> socket_;
  const std::string name_;
  std::array<std::uint8_t, kBufferSize> read_buffer_{};
  std::array<std::uint8_t, kBufferSize> write_buffer_{};
  std::atomic<bool> closed_{false};
};

core::Result<std::unique_ptr<VirtualDevice>> SetUpNativeTun(const DeviceHost& h, std::unique_ptr<host::Channel> file,
                                                            bool offloads, std::string_view name, std::int64_t mtu,
                                                            std::string_view local_address) {
  const std::string n(name);
  // Made first, so that a refused step closes the device and removes its link.
  auto dev = std::make_unique<NativeTun>(h.runner, std::move(file), n, offloads);
  std::vector<std::vector<std::string>> steps = {{"link", "set", n, "mtu", std::to_string(mtu)},
                                                 {"link", "set", n, "up"}};
  // With no address given the link is still brought up, just without one.
  if (!local_address.empty()) {
    steps.push_back({"addr", "add", std::string(local_address), "dev", n});
  }
  if (auto done = IpSteps(h.runner, std::move(steps)); !done) {
    return core::Fail(std::move(done).error());
  }
  return std::unique_ptr<VirtualDevice>(std::move(dev));
}

// Until the VethTun at the end takes over, no object owns the pair, so each failure after the pair
// is made has to delete it by hand. Deleting one end removes the other.
core::Result<std::unique_ptr<VirtualDevice>> CreateVethTun(const DeviceHost& h, std::string_view name, std::int64_t mtu,
                                                           std::string_view local_address) {
  const std::string n(name);
  const std::string ep = FarEndName(name);
  host::Captured made =
      host::Capture(h.runner, {.program = "ip", .args = {"link", "add", n, "type", "veth", "peer", "name", ep}});
  if (!made.ok()) {
    return core::Fail(
        core::Errorf("failed to create veth pair %s: %s: %w", n, core::TrimSpace(made.output), *made.error));
  }
  const std::string m = std::to_string(mtu);
  // ARP is off because nobody would answer: Read drops ARP frames. Both ends must be up, as a veth
  // link has no carrier while its peer is down.
  std::vector<std::vector<std::string>> steps = {{"link", "set", n, "arp", "off"}, {"link", "set", ep, "arp", "off"},
                                                 {"link", "set", n, "mtu", m},     {"link", "set", ep, "mtu", m},
                                                 {"link", "set", n, "up"},         {"link", "set", ep, "up"}};
  if (!local_address.empty()) {
    steps.push_back({"addr", "add", std::string(local_address), "dev", n});
  }
  if (auto done = IpSteps(h.runner, std::move(steps)); !done) {
    Ip(h.runner, {"link", "delete", n});  // both ends of the pair
    return core::Fail(std::move(done).error());
  }
  // With offloads on, the socket could be handed TCP segments larger than the MTU or packets whose
  // checksum is not yet filled in. A refusal is only logged, since other traffic can still pass.
  if (auto whole = h.io.DisableOffloads(n); !whole) {
    logging::Printf("[ZoroROV] Tunnel %s may carry TCP badly: %v", n, whole.error());
  }
  auto far = h.netlink.LinkByName(ep);
  if (!far) {
    Ip(h.runner, {"link", "delete", n});
    return core::Fail(core::Errorf("failed to lookup %s: %w", ep, far.error()));
  }
  // Frames are sent out of the far end, addressed to the tunnel-side link.
  std::array<std::uint8_t, 6> near_hw{};
  if (auto near = h.netlink.LinkByName(n)) {
    near_hw = SixBytes(near->hardware_address);
  }
  // Bound to the far end's index: frames sent there arrive on the near link, and what the near
  // link sends is received there.
  auto socket = h.io.OpenPacketSocket({.ifindex = far->index, .destination = near_hw, .protocol_from_frame = true});
  if (!socket) {
    Ip(h.runner, {"link", "delete", n});
    if (socket.error().Is(host::BindFailed())) {
      return core::Fail(core::Errorf("failed to bind raw socket to %s: %w", ep, socket.error()));
    }
    return core::Fail(core::Errorf("failed to open raw AF_PACKET socket: %w", socket.error()));
  }
  auto dev = std::make_unique<VethTun>(h.runner, std::move(*socket), n);
  dev->hw_addr = near_hw;
  dev->ep_hw_addr = SixBytes(far->hardware_address);
  return std::unique_ptr<VirtualDevice>(std::move(dev));
}

}  // namespace

// The fallback for a device without batch reads: one packet per call, whatever the number of
// buffers. An empty span returns 0 without calling Read, which might block.
core::Result<std::size_t> VirtualDevice::ReadMany(std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<std::size_t> lengths) {
  if (buffers.empty() || lengths.empty()) {
    return std::size_t{0};
  }
  auto n = Read(buffers[0]);
  if (!n) {
    return core::Fail(std::move(n).error());
  }
  lengths[0] = *n;
  return std::size_t{1};
}

core::Result<void> VirtualDevice::WriteMany(std::span<const std::span<const std::uint8_t>> packets) {
  core::Result<void> result;
  for (const auto& p : packets) {
    // A failed packet does not stop the rest; the first error is kept and returned after all have
    // been tried.
    if (auto written = Write(p); !written && result) {
      result = std::move(written);
    }
  }
  return result;
}

std::string FarEndName(std::string_view name) {
  std::string ep = std::string(name) + "_ep";
  // Linux allows 15 characters in an interface name. "t0" gives "t0_ep", while the 13 characters
  // "abcdefghijklm" give 16 with the suffix and are cut to "abcdefghijklm_e".
  if (ep.size() > 15) {
    ep.resize(15);
  }
  return ep;
}

core::Result<std::unique_ptr<VirtualDevice>> CreateDevice(const DeviceHost& host, std::string_view name,
                                                          std::int64_t mtu, std::string_view local_address) {
  // Zero or a negative value means that no MTU was chosen.
  if (mtu <= 0) {
    mtu = kDefaultMTU;
  }
  // Before either kind: the kernel hands a persistent TUN device of the name
  // (another program's) to whoever asks for it, and Close would delete it.
  const std::string n(name);
  const std::string ep = FarEndName(name);
  switch (host::ClaimVethPair(host.netlink, n, ep)) {
    case host::LinkClaim::kForeign:
      // Either name can be the one in the way, so the message names n if that link exists and the
      // far end otherwise.
      return core::Fail(
          core::Conflict("link %s exists and was not made by this router", host.netlink.LinkByName(n) ? n : ep));
    case host::LinkClaim::kOurPair:
      // A pair left from an earlier run would make the new link fail, as its names would still be
      // taken.
      Ip(host.runner, {"link", "delete", n});
      break;
    case host::LinkClaim::kFree:
      break;
  }
  // Only a TUN device the kernel would not give falls back to the veth
  // kind; a refused step of a TUN device it gave is the answer.
  if (host.io.TunAvailable()) {
    // With the driver's offloads where it has them: a super-packet per read
    // and per write instead of a packet.
    bool offloads = true;
    // offloads has to match the call that succeeded, because it decides whether NativeTun puts
    // headers before packets. A refusal here leads to a second try without them.
    auto file = host.io.OpenOffloadTun(name);
    if (!file) {
      offloads = false;
      file = host.io.OpenTun(name);
    }
    if (file) {
      return SetUpNativeTun(host, std::move(*file), offloads, name, mtu, local_address);
    }
  }
  // Reached when TUN is not available or both ways of opening it failed.
  return CreateVethTun(host, name, mtu, local_address);
}

}  // namespace quenzo::zororov
