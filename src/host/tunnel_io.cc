#include "host/tunnel_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/frame_ring.h"
#include "host/port_holder.h"

namespace quenzo::host {

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr int kIPProtoGRE = 47;
// The virtio network header a packet socket's frames begin with.
constexpr std::size_t kVnetHeaderBytes = 10;
// Socket buffers of a tunnel's datapath: a burst of a few hundred full-size
// packets waits here instead of being dropped while a task is busy.
constexpr int kSocketBuffer = 4 << 20;

void SetBuffers(int fd) {
  const int size = kSocketBuffer;
  // The forcing variants pass the system's maximum when the process may (root).
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ep.address.family = AF_INET;
    std::memcpy(ep.address.bytes.data(), &in.sin_addr, 4);
    ep.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ep.address.family = AF_INET6;
    std::memcpy(ep.address.bytes.data(), &in6.sin6_addr, 16);
    ep.address = ep.address.Unmap();
    ep.port = ntohs(in6.sin6_port);
  }
  return ep;
}

// The socket address of to for a socket of the family: IPv4 peers of an IPv6
// socket in their mapped form.
socklen_t ToSockaddr(const Endpoint& to, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  const core::IPAddress a = to.address.Unmap();
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(to.port);
    std::memcpy(&in.sin_addr, a.bytes.data(), 4);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(to.port);
  if (a.Is4()) {
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], a.bytes.data(), 4);
  } else {
    std::memcpy(&in6.sin6_addr, a.bytes.data(), 16);
  }
  return sizeof in6;
}

// Room kept at the end of a packet socket's receive buffer for the VLAN
// tag that the kernel took off the frame (frame_ring.h).
constexpr std::size_t kTagRoom = kVlanTagBytes;

// The control bytes of one packet socket receive: room for its aux data.
struct alignas(cmsghdr) PacketControl {
  std::array<char, CMSG_SPACE(sizeof(tpacket_auxdata))> bytes;
};

// Puts the tag that the kernel took off the frame (the message's aux data)
// back where it was, after the two hardware addresses; offset: the bytes
// before the frame (its virtio header, whose checksum and header offsets
// move with the frame's bytes). Returns the frame's length then; the length
// unchanged when no tag was taken off or the buffer has no room.
std::size_t PutTagBack(std::span<std::uint8_t> buffer, std::size_t length, const msghdr& msg, std::size_t offset) {
  std::optional<tpacket_auxdata> aux;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
        c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
      aux.emplace();
      std::memcpy(&*aux, CMSG_DATA(c), sizeof(tpacket_auxdata));
    }
  }
  if (!aux || (aux->tp_status & TP_STATUS_VLAN_VALID) == 0 || length < offset + kFrameAddresses ||
      length + kVlanTagBytes > buffer.size()) {
    return length;
  }
  const std::uint16_t tpid =
      (aux->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux->tp_vlan_tpid : std::uint16_t{ETH_P_8021Q};
  std::uint8_t* tag = buffer.data() + offset + kFrameAddresses;
  std::memmove(tag + kVlanTagBytes, tag, length - offset - kFrameAddresses);
  WriteVlanTag(tag, tpid, aux->tp_vlan_tci);
  if (offset == kVnetHeaderBytes) {
    // Little-endian fields: hdr_len at 2 (with segmentation), csum_start at 6
    // (with a checksum to finish); both count from the frame's start.
    std::uint8_t* vnet = buffer.data();
    const auto grow = [](std::uint8_t* field) {
      const auto v = static_cast<std::uint16_t>((field[0] | (field[1] << 8)) + kVlanTagBytes);
      field[0] = static_cast<std::uint8_t>(v);
      field[1] = static_cast<std::uint8_t>(v >> 8);
    };
    if (vnet[1] != 0 && (vnet[2] | vnet[3]) != 0) {
      grow(vnet + 2);
    }
    if ((vnet[0] & 0x01) != 0) {
      grow(vnet + 6);
    }
  }
  return length + kVlanTagBytes;
}

// One descriptor with a wake-up event beside it: every wait polls both, so
// Close wakes a task blocked in Receive or in a full socket's Send without
// closing a descriptor that the task is using.
class FdChannel final : public Channel {
 public:
  // Packets one batched call takes or sends at most (also the kernel's
  // limit of datagrams in one segmented send).
  static constexpr std::size_t kMaxBatch = 64;
  // The bytes of one segmented send at most: within an IP packet's 64 KiB
  // with the IPv6 and UDP headers.
  static constexpr std::size_t kSegmentedBytes = 65535 - 40 - 8;
  // UDP_SEGMENT and UDP_GRO (linux/udp.h, not in every libc's headers).
  static constexpr int kUdpSegment = 103;
  static constexpr int kUdpGro = 104;
  // Joined runs one receive takes at most, and the room of each.
  static constexpr std::size_t kSplitReads = 8;
  static constexpr std::size_t kSplitSlot = 65536;

  enum class Kind { kTun, kUdp, kPacket, kRawIP };

  FdChannel(int fd, int wake, Kind kind, int family) : fd_(fd), wake_(wake), kind_(kind), family_(family) {}
  ~FdChannel() override {
    if (ring_area_ != nullptr) {
      ::munmap(ring_area_, ring_bytes_);
    }
    ::close(fd_);
    ::close(wake_);
  }
  FdChannel(const FdChannel&) = delete;
  FdChannel& operator=(const FdChannel&) = delete;

  void SetPacketDestination(const PacketSocketOptions& options) { packet_ = options; }
  void SetLocalPort(std::uint16_t port) { local_port_ = port; }
  // Packet sockets: receives come out of this mapped ring from now on; the
  // channel unmaps it.
  void UseRing(void* area, std::size_t bytes, std::size_t slot_size, std::size_t slots) {
    ring_area_ = area;
    ring_bytes_ = bytes;
    ring_.emplace(static_cast<std::uint8_t*>(area), slot_size, slots);
  }

  core::Result<Received> Receive(std::span<std::uint8_t> buffer) override {
    if (split_ || ring_) {
      const std::array<std::span<std::uint8_t>, 1> one{buffer};
      Received got;
      auto n = ring_ ? ReceiveRing(one, std::span(&got, 1)) : ReceiveSplit(one, std::span(&got, 1));
      if (!n) {
        return core::Fail(std::move(n).error());
      }
      return got;
    }
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      Received got;
      ssize_t n = -1;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      switch (kind_) {
        case Kind::kTun:
          n = ::read(fd_, buffer.data(), buffer.size());
          break;
        case Kind::kPacket: {
          sockaddr_ll ll{};
          PacketControl control{};
          iovec iov{buffer.data(), PacketRoom(buffer)};
          msghdr msg{};
          msg.msg_name = &ll;
          msg.msg_namelen = sizeof ll;
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control.bytes.data();
          msg.msg_controllen = control.bytes.size();
          n = ::recvmsg(fd_, &msg, 0);
          if (n >= 0) {
            n = static_cast<ssize_t>(PutTagBack(buffer, static_cast<std::size_t>(n), msg, FrameOffset()));
          }
          got.packet_type = ll.sll_pkttype;
          break;
        }
        case Kind::kUdp:
        case Kind::kRawIP:
          n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
          got.from = FromSockaddr(ss);
          break;
      }
      if (n >= 0) {
        got.length = static_cast<std::size_t>(n);
        return got;
      }
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return core::Fail(core::SystemError(kind_ == Kind::kTun ? "read" : "recvfrom", err));
      }
      if (!Wait(POLLIN)) {
        return core::Fail(ChannelClosed());
      }
    }
  }

  core::Result<void> Send(std::span<const std::uint8_t> packet, const Endpoint* to) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      ssize_t n = -1;
      switch (kind_) {
        case Kind::kTun:
          n = ::write(fd_, packet.data(), packet.size());
          break;
        case Kind::kPacket: {
          const sockaddr_ll ll = LinkAddress(packet);
          n = ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&ll), sizeof ll);
          break;
        }
        case Kind::kUdp:
        case Kind::kRawIP: {
          if (to == nullptr) {
            return core::Fail(core::Error("no destination", core::ErrorKind::kInvalid));
          }
          sockaddr_storage ss{};
          const socklen_t len = ToSockaddr(*to, family_, ss);
          n = ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
          break;
        }
      }
      if (n >= 0) {
        return {};
      }
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return core::Fail(core::SystemError(kind_ == Kind::kTun ? "write" : "sendto", err));
      }
      // A full socket buffer: wait for room rather than drop the packet.
      if (!Wait(POLLOUT)) {
        return core::Fail(ChannelClosed());
      }
    }
  }

  core::Result<std::size_t> ReceiveMany(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<Received> got) override {
    const std::size_t max = std::min({buffers.size(), got.size(), kMaxBatch});
    if (max == 0) {
      return Channel::ReceiveMany(buffers, got);
    }
    if (kind_ == Kind::kTun) {
      // One read per packet (a TUN device has no batch read): the first
      // waits, the others take only what is there.
      auto first = Receive(buffers[0]);
      if (!first) {
        return core::Fail(std::move(first).error());
      }
      got[0] = *first;
      std::size_t n = 1;
      while (n < max) {
        const ssize_t r = ::read(fd_, buffers[n].data(), buffers[n].size());
        if (r < 0) {
          break;  // EAGAIN, or an error the next call reports
        }
        got[n] = Received{.length = static_cast<std::size_t>(r)};
        ++n;
      }
      return n;
    }
    if (split_) {
      return ReceiveSplit(buffers.first(max), got.first(max));
    }
    if (ring_) {
      return ReceiveRing(buffers.first(max), got.first(max));
    }
    // Sockets of every other kind: one recvmmsg takes what is waiting.
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    std::array<sockaddr_storage, kMaxBatch> from{};
    // Packet sockets: each frame's aux data, which holds the VLAN tag the
    // kernel took off it.
    std::array<PacketControl, kMaxBatch> control{};
    const bool packet_socket = kind_ == Kind::kPacket;
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      for (std::size_t i = 0; i < max; ++i) {
        iov[i] = {buffers[i].data(), packet_socket ? PacketRoom(buffers[i]) : buffers[i].size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        if (packet_socket) {
          msgs[i].msg_hdr.msg_control = control[i].bytes.data();
          msgs[i].msg_hdr.msg_controllen = control[i].bytes.size();
        }
      }
      const int r = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        for (int i = 0; i < r; ++i) {
          if (packet_socket) {
            got[i] = Received{.length = PutTagBack(buffers[i], msgs[i].msg_len, msgs[i].msg_hdr, FrameOffset()),
                              .packet_type = reinterpret_cast<const sockaddr_ll&>(from[i]).sll_pkttype};
          } else {
            got[i] = Received{.length = msgs[i].msg_len, .from = FromSockaddr(from[i])};
          }
        }
        return static_cast<std::size_t>(r);
      }
      if (auto failed = AfterEmptyReceive(r, "recvmmsg")) {
        return core::Fail(std::move(*failed));
      }
    }
  }

  core::Result<void> SendMany(std::span<const std::span<const std::uint8_t>> packets, const Endpoint* to) override {
    if (kind_ == Kind::kTun || packets.size() < 2) {
      return Channel::SendMany(packets, to);
    }
    const bool packet_socket = kind_ == Kind::kPacket;
    if (to == nullptr && !packet_socket) {
      return core::Fail(core::Error("no destination", core::ErrorKind::kInvalid));
    }
    sockaddr_storage ss{};
    const socklen_t len = packet_socket ? sizeof(sockaddr_ll) : ToSockaddr(*to, family_, ss);
    std::size_t done = 0;
    if (kind_ == Kind::kUdp && segmenting_.load(std::memory_order_relaxed)) {
      auto sent = SendSegmented(packets, ss, len, done);
      if (!sent || done == packets.size()) {
        return sent;
      }
    }
    // A packet socket names its link per frame (the protocol may differ).
    std::array<sockaddr_ll, kMaxBatch> links{};
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    core::Result<void> failed;
    while (done < packets.size()) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      const std::size_t n = std::min(packets.size() - done, kMaxBatch);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& p = packets[done + i];
        iov[i] = {const_cast<std::uint8_t*>(p.data()), p.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (packet_socket) {
          links[i] = LinkAddress(p);
          msgs[i].msg_hdr.msg_name = &links[i];
        } else {
          msgs[i].msg_hdr.msg_name = &ss;
        }
        msgs[i].msg_hdr.msg_namelen = len;
      }
      const int r = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      const int err = errno;
      if (r < 0 && err == EINTR) {
        continue;
      }
      if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) {
        // That packet fails as its Send would; the ones after it still go.
        if (failed) {
          failed = core::Fail(core::SystemError("sendmmsg", err));
        }
        ++done;
        continue;
      }
      // A full socket buffer: wait for room rather than drop the packets.
      if (!Wait(POLLOUT)) {
        return core::Fail(ChannelClosed());
      }
    }
    return failed;
  }

  void Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  std::uint16_t LocalPort() const override { return local_port_; }

  // UDP: asks the kernel to hand over a run of datagrams from one sender as
  // one (UDP_GRO), which ReceiveMany cuts back; false when it refuses.
  bool JoinReceived() {
    const int on = 1;
    if (::setsockopt(fd_, SOL_UDP, kUdpGro, &on, sizeof on) != 0) {
      return false;
    }
    split_buffer_.resize(kSplitReads * kSplitSlot);
    split_ = true;
    return true;
  }

 private:
  // A joined run is cut back into its datagrams (the size of each in a
  // control message), one per buffer; what does not fit waits for the next
  // call, which receives nothing until it is handed out.
  core::Result<std::size_t> ReceiveSplit(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got) {
    if (split_next_ >= split_count_) {
      std::array<mmsghdr, kSplitReads> msgs{};
      std::array<iovec, kSplitReads> iov{};
      std::array<sockaddr_storage, kSplitReads> from{};
      struct alignas(cmsghdr) Control {
        std::array<char, CMSG_SPACE(sizeof(int))> bytes;
      };
      std::array<Control, kSplitReads> control{};
      for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
          return core::Fail(ChannelClosed());
        }
        for (std::size_t i = 0; i < kSplitReads; ++i) {
          iov[i] = {split_buffer_.data() + i * kSplitSlot, kSplitSlot};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_control = control[i].bytes.data();
          msgs[i].msg_hdr.msg_controllen = control[i].bytes.size();
        }
        const int r = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(kSplitReads), MSG_DONTWAIT, nullptr);
        if (r > 0) {
          for (std::size_t i = 0; i < static_cast<std::size_t>(r); ++i) {
            split_length_[i] = msgs[i].msg_len;
            split_from_[i] = FromSockaddr(from[i]);
            split_size_[i] = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
              if (c->cmsg_level == SOL_UDP && c->cmsg_type == kUdpGro) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                split_size_[i] = size > 0 ? static_cast<std::size_t>(size) : 0;
              }
            }
          }
          split_count_ = static_cast<std::size_t>(r);
          split_next_ = 0;
          split_offset_ = 0;
          break;
        }
        if (auto failed = AfterEmptyReceive(r, "recvmmsg")) {
          return core::Fail(std::move(*failed));
        }
      }
    }
    std::size_t out = 0;
    while (out < buffers.size() && split_next_ < split_count_) {
      const std::size_t k = split_next_;
      const std::size_t length = split_length_[k];
      const std::size_t size = split_size_[k] > 0 ? split_size_[k] : length;
      const std::size_t n = std::min(size, length - split_offset_);
      const std::size_t copied = std::min(n, buffers[out].size());
      std::memcpy(buffers[out].data(), split_buffer_.data() + k * kSplitSlot + split_offset_, copied);
      got[out++] = Received{.length = copied, .from = split_from_[k]};
      split_offset_ += n;
      if (split_offset_ >= length) {
        ++split_next_;
        split_offset_ = 0;
      }
    }
    return out;
  }

  // UDP: runs of datagrams of one size (the last of a run may be shorter)
  // go out as one send each with UDP_SEGMENT: the host's stack handles the
  // run as one packet until the link or the receiver cuts it, and the wire
  // carries the same datagrams. Advances done past what was sent; a kernel
  // or route that refuses segmentation stops it for good, leaving the rest
  // to the caller.
  core::Result<void> SendSegmented(std::span<const std::span<const std::uint8_t>> packets, sockaddr_storage& ss,
                                   socklen_t len, std::size_t& done) {
    std::array<iovec, kMaxBatch> iov{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    while (done < packets.size()) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      const std::size_t size = packets[done].size();
      std::size_t n = 0;
      std::size_t bytes = 0;
      while (done + n < packets.size() && n < kMaxBatch && bytes + packets[done + n].size() <= kSegmentedBytes) {
        const std::size_t s = packets[done + n].size();
        if (s > size || s == 0) {
          break;
        }
        iov[n] = {const_cast<std::uint8_t*>(packets[done + n].data()), s};
        bytes += s;
        ++n;
        if (s < size) {
          break;  // a shorter one ends the run
        }
      }
      if (n == 0) {
        return {};  // an empty or oversized datagram: sent the usual way
      }
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = len;
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      if (n > 1) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = kUdpSegment;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      if (::sendmsg(fd_, &msg, 0) >= 0) {
        done += n;
        continue;
      }
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (!Wait(POLLOUT)) {
          return core::Fail(ChannelClosed());
        }
        continue;
      }
      if (n > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
        segmenting_.store(false, std::memory_order_relaxed);
        return {};
      }
      // As a Send that fails: reported, the datagrams after it still go.
      done += n;
      [[maybe_unused]] auto rest = SendSegmented(packets, ss, len, done);
      return core::Fail(core::SystemError("sendmsg", err));
    }
    return {};
  }

  // Where a packet socket sends the frame.
  sockaddr_ll LinkAddress(std::span<const std::uint8_t> frame) const {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    std::uint16_t proto = ETH_P_ALL;
    const std::size_t at = packet_.vnet_header ? kVnetHeaderBytes : 0;
    if (packet_.protocol_from_frame && frame.size() >= at + 14) {
      proto = static_cast<std::uint16_t>((frame[at + 12] << 8) | frame[at + 13]);
    }
    ll.sll_protocol = htons(proto);
    ll.sll_ifindex = packet_.ifindex;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, packet_.destination.data(), 6);
    return ll;
  }

  // After a receive call r that took nothing: the error to report, or
  // nothing once the call may be made again (interrupted, or the socket
  // readable after a wait). Reads errno first.
  // Packet sockets with a ring: what the ring holds, or a wait for the
  // kernel to hand over the next block.
  core::Result<std::size_t> ReceiveRing(std::span<const std::span<std::uint8_t>> buffers, std::span<Received> got) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        return core::Fail(ChannelClosed());
      }
      if (const std::size_t n = ring_->Take(buffers, got); n > 0) {
        return n;
      }
      if (!Wait(POLLIN)) {
        return core::Fail(ChannelClosed());
      }
      // Woken with nothing in the ring: an error on the socket (the link
      // went away) is read, and so cleared, rather than polled again at once.
      if (ring_->Ready()) {
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        return core::Fail(core::SystemError("packet ring", err));
      }
      // Nor may a frame queued outside the ring keep the poll awake.
      [[maybe_unused]] const ssize_t dropped = ::recv(fd_, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
    }
  }

  // Packet sockets: the bytes before a received frame (its virtio header).
  std::size_t FrameOffset() const { return packet_.vnet_header ? kVnetHeaderBytes : 0; }
  // Packet sockets: how much of the buffer a receive may fill, keeping room
  // for the VLAN tag PutTagBack puts back.
  static std::size_t PacketRoom(std::span<std::uint8_t> buffer) {
    return buffer.size() > kTagRoom ? buffer.size() - kTagRoom : buffer.size();
  }

  std::optional<core::Error> AfterEmptyReceive(int r, const char* call) {
    const int err = errno;
    if (r < 0 && err == EINTR) {
      return std::nullopt;
    }
    if (r < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      return core::SystemError(call, err);
    }
    if (!Wait(POLLIN)) {
      return ChannelClosed();
    }
    return std::nullopt;
  }

  // False when the channel was closed while waiting.
  bool Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) {
        return false;
      }
      // Readable, writable, or an error the next call will report.
      return true;
    }
  }

  const int fd_;
  const int wake_;
  const Kind kind_;
  const int family_;
  PacketSocketOptions packet_{};
  std::uint16_t local_port_ = 0;
  std::atomic<bool> closed_{false};
  // UDP: whether runs go out segmented (until the kernel refuses it).
  std::atomic<bool> segmenting_{true};
  // UDP with joined runs (JoinReceived): what the last receive took, owned
  // by the receiving task.
  bool split_ = false;
  std::vector<std::uint8_t> split_buffer_;
  std::array<std::size_t, kSplitReads> split_length_{};
  std::array<std::size_t, kSplitReads> split_size_{};
  std::array<Endpoint, kSplitReads> split_from_{};
  std::size_t split_count_ = 0;
  std::size_t split_next_ = 0;
  std::size_t split_offset_ = 0;
  // Packet sockets with a receive ring (UseRing), read by the receiving task.
  std::optional<FrameRing> ring_;
  void* ring_area_ = nullptr;
  std::size_t ring_bytes_ = 0;
};

// A packet socket's receive ring: 1,024 slots of 4 KiB (a frame of the
// largest MTU a datapath takes, its header and tag), in 64 blocks of 64 KiB.
constexpr std::size_t kRingSlotSize = 4096;
constexpr std::size_t kRingBlockSize = 64 << 10;
constexpr std::size_t kRingBlocks = 64;
constexpr std::size_t kRingSlots = kRingBlockSize / kRingSlotSize * kRingBlocks;
constexpr std::size_t kRingBytes = kRingBlockSize * kRingBlocks;

// Sets up and maps the socket's TPACKET_V2 receive ring (frame_ring.h says
// why not the block ring); null when the kernel refuses it, and the socket
// then stays an ordinary one.
void* MapReceiveRing(int fd) {
  int version = TPACKET_V2;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    return nullptr;
  }
  tpacket_req req{};
  req.tp_block_size = kRingBlockSize;
  req.tp_block_nr = kRingBlocks;
  req.tp_frame_size = kRingSlotSize;
  req.tp_frame_nr = kRingSlots;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    version = TPACKET_V1;
    ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version);
    return nullptr;
  }
  void* area = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (area == MAP_FAILED) {
    tpacket_req none{};
    ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
    version = TPACKET_V1;
    ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version);
    return nullptr;
  }
  return area;
}

core::Result<std::unique_ptr<FdChannel>> Wrap(int fd, FdChannel::Kind kind, int family) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SystemError("eventfd", err));
  }
  return std::make_unique<FdChannel>(fd, wake, kind, family);
}

}  // namespace

core::Result<std::size_t> Channel::ReceiveMany(std::span<const std::span<std::uint8_t>> buffers,
                                               std::span<Received> got) {
  if (buffers.empty() || got.empty()) {
    return std::size_t{0};
  }
  auto one = Receive(buffers[0]);
  if (!one) {
    return core::Fail(std::move(one).error());
  }
  got[0] = *one;
  return std::size_t{1};
}

core::Result<void> Channel::SendMany(std::span<const std::span<const std::uint8_t>> packets, const Endpoint* to) {
  core::Result<void> result;
  for (const auto& packet : packets) {
    if (auto sent = Send(packet, to); !sent && result) {
      result = std::move(sent);
    }
  }
  return result;
}

std::string Endpoint::ToString() const {
  const core::IPAddress a = address.Unmap();
  if (a.Is4()) {
    return a.ToString() + ":" + std::to_string(port);
  }
  return "[" + a.ToString() + "]:" + std::to_string(port);
}

bool SameEndpoint(const std::optional<Endpoint>& a, const std::optional<Endpoint>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a->address.Unmap() == b->address.Unmap() && a->port == b->port;
}

core::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return core::Fail(core::Invalid("address %q is not host:port", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return core::Fail(core::Invalid("address %q is not host:port", text));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    return core::Fail(core::Invalid("address %q is not host:port with a port of 1 to 65535", text));
  }
  return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(value));
}

const core::Error& ChannelClosed() {
  static const core::Error closed = core::Error::Sentinel("use of closed channel", core::ErrorKind::kUnavailable);
  return closed;
}

const core::Error& BindFailed() {
  static const core::Error failed = core::Error::Sentinel("bind failed");
  return failed;
}

const core::Error& PortInUse() {
  static const core::Error taken = core::Error::Sentinel("port in use", core::ErrorKind::kConflict);
  return taken;
}

bool SystemTunnelIO::TunAvailable() { return ::access(kTunDevice, F_OK) == 0; }

core::Result<std::unique_ptr<Channel>> TunnelIO::OpenOffloadTun(std::string_view) {
  return core::Fail(core::Error("TUN offloads not supported", core::ErrorKind::kUnavailable));
}

namespace {

// A TUN descriptor attached to the interface of that name.
core::Result<int> AttachTun(std::string_view name, short flags) {
  const int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return core::Fail(core::SystemError(core::Sprintf("open %s", kTunDevice), errno));
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  ifr.ifr_flags = flags;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SystemError("TUNSETIFF", err));
  }
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<Channel>> SystemTunnelIO::OpenOffloadTun(std::string_view name) {
  auto fd = AttachTun(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  if (!fd) {
    return core::Fail(std::move(fd).error());
  }
  // TCP segmentation both ways and finished checksums; UDP segmentation
  // where the kernel has it (6.2 and later; the flags are the kernel's,
  // newer than this system's headers).
  constexpr unsigned kUso4 = 0x20;
  constexpr unsigned kUso6 = 0x40;
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  if (::ioctl(*fd, TUNSETOFFLOAD, base | kUso4 | kUso6) != 0 && ::ioctl(*fd, TUNSETOFFLOAD, base) != 0) {
    const int err = errno;
    ::close(*fd);
    return core::Fail(core::SystemError("TUNSETOFFLOAD", err));
  }
  auto ch = Wrap(*fd, FdChannel::Kind::kTun, 0);
  if (!ch) {
    return core::Fail(std::move(ch).error());
  }
  return std::unique_ptr<Channel>(std::move(*ch));
}

core::Result<std::unique_ptr<Channel>> SystemTunnelIO::OpenTun(std::string_view name) {
  auto fd = AttachTun(name, IFF_TUN | IFF_NO_PI);
  if (!fd) {
    return core::Fail(std::move(fd).error());
  }
  auto ch = Wrap(*fd, FdChannel::Kind::kTun, 0);
  if (!ch) {
    return core::Fail(std::move(ch).error());
  }
  return std::unique_ptr<Channel>(std::move(*ch));
}

core::Result<std::unique_ptr<Channel>> SystemTunnelIO::OpenPacketSocket(const PacketSocketOptions& options) {
  // Protocol 0 until the bind: a socket opened for every protocol takes the
  // frames of every link at once, and those would pass for the link's own.
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  if (options.vnet_header) {
    const int on = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(core::SystemError("PACKET_VNET_HDR", err));
    }
  }
  {
    // Each frame's VLAN tag, which the kernel takes off into its metadata,
    // comes beside it for the receive to put back: a frame is carried whole.
    // (A ring's slots hold the tag in their own header.)
    const int on = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(core::SystemError("PACKET_AUXDATA", err));
    }
  }
  if (options.ignore_outgoing) {
    // Older kernels lack it: their outgoing frames come marked as such.
    const int on = 1;
    [[maybe_unused]] const int ignored = ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  }
  // The ring before the bind, so that no frame lands outside it.
  void* ring = options.ring && !options.vnet_header ? MapReceiveRing(fd) : nullptr;
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = options.ifindex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) {
    const int err = errno;
    if (ring != nullptr) {
      ::munmap(ring, kRingBytes);
    }
    ::close(fd);
    return core::Fail(core::SystemError("bind", err).WithCause(BindFailed()));
  }
  SetBuffers(fd);
  auto ch = Wrap(fd, FdChannel::Kind::kPacket, AF_PACKET);
  if (!ch) {
    if (ring != nullptr) {
      ::munmap(ring, kRingBytes);
    }
    return core::Fail(std::move(ch).error());
  }
  (*ch)->SetPacketDestination(options);
  if (ring != nullptr) {
    (*ch)->UseRing(ring, kRingBytes, kRingSlotSize, kRingSlots);
  }
  return std::unique_ptr<Channel>(std::move(*ch));
}

core::Result<std::unique_ptr<Channel>> SystemTunnelIO::OpenUdp(std::uint16_t port) {
  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(port);
    len = sizeof in;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Fail(core::SystemError("bind", err).WithCause(err == EADDRINUSE ? PortInUse() : BindFailed()));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  SetBuffers(fd);
  auto ch = Wrap(fd, FdChannel::Kind::kUdp, family);
  if (!ch) {
    return core::Fail(std::move(ch).error());
  }
  (*ch)->SetLocalPort(FromSockaddr(bound).port);
  // Runs from one peer arrive as one where the kernel can join them: one
  // trip through the stack instead of one per datagram.
  (*ch)->JoinReceived();
  return std::unique_ptr<Channel>(std::move(*ch));
}

std::optional<std::string> SystemTunnelIO::UdpPortHolder(std::uint16_t port) { return host::UdpPortHolder(port); }

namespace {

// Big-endian 32-bit word of four bytes, as a filter's word load reads them.
std::uint32_t Word(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

bool Filtered(const GreOptions& o) {
  return std::any_of(o.mask.begin(), o.mask.end(), [](std::uint8_t b) { return b != 0; });
}

// The socket filter of GreOptions: the GRE header's two words under their
// masks (the IPv4 header's length read from its first byte). A packet too
// short for a load is dropped.
std::vector<sock_filter> GreFilter(const GreOptions& o) {
  const std::uint32_t mask0 = Word(o.mask.data());
  const std::uint32_t mask1 = Word(o.mask.data() + 4);
  const std::uint32_t match0 = Word(o.match.data()) & mask0;
  const std::uint32_t match1 = Word(o.match.data() + 4) & mask1;
  // Jumps count the instructions between; the last but one drops.
  return {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),             // X = IPv4 header length
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),              // GRE bytes 0-3
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask0),         //
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, match0, 0, 3),  //
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 4),              // GRE bytes 4-7
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask1),         //
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, match1, 1, 0),  //
      BPF_STMT(BPF_RET | BPF_K, 0),                       // drop
      BPF_STMT(BPF_RET | BPF_K, 0x40000),                 // the whole packet
  };
}

}  // namespace

core::Result<std::unique_ptr<Channel>> SystemTunnelIO::OpenGre(const GreOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, kIPProtoGRE);
  if (fd < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  if (Filtered(options)) {
    // Before anything can be queued: a packet the filter would have dropped
    // must not wait in the socket.
    std::vector<sock_filter> code = GreFilter(options);
    const sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(core::SystemError("SO_ATTACH_FILTER", err));
    }
  }
  if (options.local && options.local->Unmap().Is4()) {
    sockaddr_storage ss{};
    const socklen_t len = ToSockaddr(Endpoint{.address = *options.local, .port = 0}, AF_INET, ss);
    [[maybe_unused]] int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  }
  SetBuffers(fd);
  auto ch = Wrap(fd, FdChannel::Kind::kRawIP, AF_INET);
  if (!ch) {
    return core::Fail(std::move(ch).error());
  }
  return std::unique_ptr<Channel>(std::move(*ch));
}

core::Result<Endpoint> SystemTunnelIO::ResolveUdp(std::string_view host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) {
    return core::Fail(std::move(split).error());
  }
  const auto& [host, port] = *split;
  if (auto ip = core::ParseIP(host)) {
    return Endpoint{.address = *ip, .port = port};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return core::Fail(core::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // An IPv4 answer first, as a dual-stack peer is most often reached over IPv4.
  std::optional<Endpoint> found;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    Endpoint ep = FromSockaddr(ss);
    if (ep.address.family == 0) {
      continue;
    }
    if (!found || (ep.address.Is4() && !found->address.Is4())) {
      found = ep;
    }
  }
  ::freeaddrinfo(list);
  if (!found) {
    return core::Fail(core::Errorf("lookup %s: no address", host));
  }
  return *found;
}

core::Result<void> SystemTunnelIO::DisableOffloads(std::string_view link) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  core::Result<void> result;
  // Checksums first: segmentation offloads depend on them.
  for (const std::uint32_t cmd : {ETHTOOL_STXCSUM, ETHTOOL_SSG, ETHTOOL_STSO, ETHTOOL_SGSO}) {
    ethtool_value value{};
    value.cmd = cmd;
    value.data = 0;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, link.data(), std::min(link.size(), sizeof ifr.ifr_name - 1));
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    // A link without the feature refuses to change it: that is no failure.
    if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0 && errno != EOPNOTSUPP && result) {
      result = core::Fail(core::SystemError("SIOCETHTOOL " + std::string(link), errno));
    }
  }
  ::close(fd);
  return result;
}

namespace {

// The link's feature names (ETH_SS_FEATURES), by bit.
core::Result<std::vector<std::string>> FeatureNames(int fd, ifreq& ifr) {
  // The answer's one length follows the header.
  std::vector<std::uint8_t> info(sizeof(ethtool_sset_info) + sizeof(std::uint32_t));
  auto* sset = reinterpret_cast<ethtool_sset_info*>(info.data());
  sset->cmd = ETHTOOL_GSSET_INFO;
  sset->sset_mask = 1ULL << ETH_SS_FEATURES;
  ifr.ifr_data = reinterpret_cast<char*>(sset);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
    return core::Fail(core::SystemError("ETHTOOL_GSSET_INFO", errno));
  }
  std::uint32_t count = 0;
  if (sset->sset_mask != 0) {
    std::memcpy(&count, info.data() + sizeof(ethtool_sset_info), sizeof count);
  }
  std::vector<std::uint8_t> buffer(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
  auto* strings = reinterpret_cast<ethtool_gstrings*>(buffer.data());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = count;
  ifr.ifr_data = reinterpret_cast<char*>(strings);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
    return core::Fail(core::SystemError("ETHTOOL_GSTRINGS", errno));
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* name = reinterpret_cast<const char*>(buffer.data() + sizeof(ethtool_gstrings) + i * ETH_GSTRING_LEN);
    names.emplace_back(name, ::strnlen(name, ETH_GSTRING_LEN));
  }
  return names;
}

// The active features, one bit each, in blocks of 32.
core::Result<std::vector<std::uint32_t>> ActiveFeatures(int fd, ifreq& ifr, std::size_t blocks) {
  std::vector<std::uint8_t> buffer(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* get = reinterpret_cast<ethtool_gfeatures*>(buffer.data());
  get->cmd = ETHTOOL_GFEATURES;
  get->size = static_cast<std::uint32_t>(blocks);
  ifr.ifr_data = reinterpret_cast<char*>(get);
  if (::ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
    return core::Fail(core::SystemError("ETHTOOL_GFEATURES", errno));
  }
  std::vector<std::uint32_t> active(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    active[b] = get->features[b].active;
  }
  return active;
}

// What a packet socket with virtio headers can be handed: whole frames, or
// TCP super-frames with the IP checksum's offsets.
constexpr std::array<std::string_view, 8> kKeptFeatures = {
    "tx-scatter-gather",   "tx-checksum-ipv4",        "tx-checksum-ip-generic",       "tx-checksum-ipv6",
    "tx-tcp-segmentation", "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation"};
// Transmit features left as they are: they change nothing a reader sees.
constexpr std::array<std::string_view, 5> kNeutralFeatures = {
    "tx-lockless", "tx-nocache-copy", "tx-generic-segmentation", "tx-scatter-gather-fraglist", "tx-gso-robust"};

core::Result<void> KeepTcpOffloadsOnly(int fd, std::string_view link) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, link.data(), std::min(link.size(), sizeof ifr.ifr_name - 1));
  auto names = FeatureNames(fd, ifr);
  if (!names) {
    return core::Fail(std::move(names).error());
  }
  const std::size_t blocks = (names->size() + 31) / 32;
  std::vector<std::uint8_t> buffer(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* set = reinterpret_cast<ethtool_sfeatures*>(buffer.data());
  set->cmd = ETHTOOL_SFEATURES;
  set->size = static_cast<std::uint32_t>(blocks);
  std::vector<std::size_t> kept;
  std::vector<std::size_t> dropped;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (!name.starts_with("tx-") ||
        std::find(kNeutralFeatures.begin(), kNeutralFeatures.end(), name) != kNeutralFeatures.end()) {
      continue;
    }
    const bool keep = std::find(kKeptFeatures.begin(), kKeptFeatures.end(), name) != kKeptFeatures.end();
    (keep ? kept : dropped).push_back(i);
    set->features[i / 32].valid |= 1U << (i % 32);
    if (keep) {
      set->features[i / 32].requested |= 1U << (i % 32);
    }
  }
  ifr.ifr_data = reinterpret_cast<char*>(set);
  // A positive answer tells of features the link cannot change: what it
  // ends up with is read back below.
  if (::ioctl(fd, SIOCETHTOOL, &ifr) < 0) {
    return core::Fail(core::SystemError("ETHTOOL_SFEATURES", errno));
  }
  auto active = ActiveFeatures(fd, ifr, blocks);
  if (!active) {
    return core::Fail(std::move(active).error());
  }
  const auto on = [&](std::size_t i) { return ((*active)[i / 32] >> (i % 32) & 1U) != 0; };
  for (std::size_t i : dropped) {
    if (on(i)) {
      return core::Fail(core::Errorf("%s stays on", (*names)[i]));
    }
  }
  const auto named = [&](std::string_view name) {
    auto it = std::find(names->begin(), names->end(), name);
    return it != names->end() && on(static_cast<std::size_t>(it - names->begin()));
  };
  if (!named("tx-tcp-segmentation") || !named("tx-scatter-gather")) {
    return core::Fail(core::Error("TCP segmentation offload cannot be had"));
  }
  return {};
}

}  // namespace

core::Result<void> SystemTunnelIO::KeepTcpOffloads(std::string_view link) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  auto kept = KeepTcpOffloadsOnly(fd, link);
  ::close(fd);
  if (!kept) {
    [[maybe_unused]] auto off = DisableOffloads(link);
    return core::Fail(core::Errorf("%s keeps no TCP offloads alone: %w", link, kept.error()));
  }
  return {};
}

TunnelIO& DefaultTunnelIO() {
  static SystemTunnelIO io;
  return io;
}

}  // namespace quenzo::host
