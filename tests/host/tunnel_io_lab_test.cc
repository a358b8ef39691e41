// The tunnels' sockets against a real kernel, inside lab sandboxes: a raw
// GRE socket opened with a filter takes only the packets whose header
// matches it, while a socket without one takes every GRE packet; what each
// takes is read up to a last packet of its own, so that any packet let
// through before it shows. Every kind of packet socket hands over frames
// with their VLAN tags.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/host_lab_support.h"
#include "host/netlink_netns.h"
#include "host/tunnel_io.h"
#include "lab/lab.h"

namespace quenzo::host {
namespace {

using ::testing::ElementsAre;

class TunnelIOLabTest : public lab::LabTest {};

// A GRE packet's header for the tunnel id (little-endian, as EoIP writes
// it) with flags and version, then the text.
std::vector<std::uint8_t> Gre(std::uint16_t id, const std::string& text, std::uint8_t flags = 0x20,
                              std::uint8_t version = 0x01) {
  std::vector<std::uint8_t> p = {flags,
                                 version,
                                 0x64,
                                 0x00,
                                 static_cast<std::uint8_t>(text.size() >> 8),
                                 static_cast<std::uint8_t>(text.size()),
                                 static_cast<std::uint8_t>(id & 0xff),
                                 static_cast<std::uint8_t>(id >> 8)};
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

// Sends the GRE payload from `source` to `to` through a raw socket of the
// calling thread's network namespace.
void SendFrom(const char* source, const char* to, const std::vector<std::uint8_t>& gre) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 47);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  EXPECT_EQ(::sendto(fd, gre.data(), gre.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst),
            static_cast<ssize_t>(gre.size()));
  ::close(fd);
}

// The texts a socket takes until (and with) `last`, each GRE packet's text
// after its IPv4 and GRE headers.
std::vector<std::string> TakenUntil(Channel& ch, const std::string& last) {
  std::vector<std::string> texts;
  std::vector<std::uint8_t> buffer(2048);
  while (texts.empty() || texts.back() != last) {
    auto got = ch.Receive(buffer);
    if (!got) {
      ADD_FAILURE() << "no packet " << last << ": " << got.error().Message();
      break;
    }
    const std::size_t header = static_cast<std::size_t>(buffer[0] & 0x0f) * 4 + 8;
    texts.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(header),
                       buffer.begin() + static_cast<std::ptrdiff_t>(got->length));
  }
  return texts;
}

TEST_F(TunnelIOLabTest, AFilteredGRESocketTakesOnlyThePacketsOfItsHeader) {
  lab::Sandbox r("gre-r");
  lab::Sandbox p("gre-p");
  ASSERT_TRUE(r.Link("eth1", p, "eth1", "10.0.0.1/24", "10.0.0.2/24").Ok());
  lab_support::Sh(p, {"ip", "addr", "add", "10.0.0.3/24", "dev", "eth1"});
  lab_support::Sh(p, {"ping", "-c", "1", "-W", "2", "10.0.0.1"});

  SystemTunnelIO io;
  const std::array<std::uint8_t, 8> mask{0xff, 0xfe, 0xff, 0xff, 0, 0, 0xff, 0xff};
  std::unique_ptr<Channel> t300;
  std::unique_ptr<Channel> t301;
  std::unique_ptr<Channel> every;
  {
    testing::InNetns in(r.NetnsPath());
    auto a = io.OpenGre({.match = {0x20, 0, 0x64, 0, 0, 0, 0x2C, 0x01}, .mask = mask});
    auto b = io.OpenGre({.match = {0x20, 0, 0x64, 0, 0, 0, 0x2D, 0x01}, .mask = mask});
    auto c = io.OpenGre({});
    ASSERT_TRUE(a && b && c);
    t300 = std::move(*a);
    t301 = std::move(*b);
    every = std::move(*c);
  }
  // Should a packet never come, the reads end instead of waiting forever.
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread guard([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    for (Channel* ch : {t300.get(), t301.get(), every.get()}) {
      ch->Close();
    }
  });
  {
    testing::InNetns in(p.NetnsPath());
    SendFrom("10.0.0.2", "10.0.0.1", Gre(300, "a"));
    SendFrom("10.0.0.2", "10.0.0.1", Gre(301, "b"));
    SendFrom("10.0.0.3", "10.0.0.1", Gre(300, "another source", 0x20, 0x00));
    SendFrom("10.0.0.2", "10.0.0.1", Gre(302, "another id"));
    SendFrom("10.0.0.2", "10.0.0.1", Gre(300, "other flags", 0x30));
    SendFrom("10.0.0.2", "10.0.0.1", Gre(300, "last of 300"));
    SendFrom("10.0.0.2", "10.0.0.1", Gre(301, "last of 301"));
  }
  EXPECT_THAT(TakenUntil(*every, "last of 301"),
              ElementsAre("a", "b", "another source", "another id", "other flags", "last of 300", "last of 301"));
  EXPECT_THAT(TakenUntil(*t300, "last of 300"), ElementsAre("a", "another source", "last of 300"));
  EXPECT_THAT(TakenUntil(*t301, "last of 301"), ElementsAre("b", "last of 301"));
  guard.request_stop();
}

// A frame from a marked source address, the tags given (hex) before a local
// EtherType, filled up to `total` bytes.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& tags, std::size_t total) {
  std::vector<std::uint8_t> f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  f.insert(f.end(), tags.begin(), tags.end());
  f.insert(f.end(), {0x88, 0xb5});
  for (std::size_t i = 0; f.size() < total; ++i) {
    f.push_back(static_cast<std::uint8_t>(i * 7 + total));
  }
  return f;
}

// Every packet socket hands over a frame whole, its VLAN tag included,
// which the kernel takes off a frame a link receives: an 802.1Q tag
// (8100 000a), both tags of QinQ (88a8 outer), on a plain socket read one
// by one and in batches, with virtio headers, and through a receive ring.
TEST_F(TunnelIOLabTest, APacketSocketHandsOverFramesWithTheirTags) {
  lab::Sandbox s("tags");
  lab_support::Sh(s, {"sysctl", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
  lab_support::Sh(s, {"ip", "link", "add", "ta", "type", "veth", "peer", "name", "tb"});
  lab_support::Sh(s, {"ip", "link", "set", "ta", "up"});
  lab_support::Sh(s, {"ip", "link", "set", "tb", "up"});
  const std::vector<std::uint8_t> dot1q = {0x81, 0x00, 0x00, 0x0a};
  const std::vector<std::uint8_t> qinq = {0x88, 0xa8, 0x00, 0x14, 0x81, 0x00, 0x00, 0x0a};
  // MTU 1500: one 802.1Q tag rides on top of it.
  const std::vector<std::vector<std::uint8_t>> frames = {Frame({}, 60), Frame(dot1q, 60), Frame(dot1q, 1518),
                                                         Frame(qinq, 64), Frame(qinq, 1514)};
  struct Kind {
    const char* name;
    PacketSocketOptions options;
    bool batched;
  } kinds[] = {
      {"plain", {}, false},
      {"plain, batched", {}, true},
      {"virtio header", {.vnet_header = true}, true},
      {"ring", {.ring = true}, true},
  };
  SystemTunnelIO io;
  for (Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    testing::InNetns in(s.NetnsPath());
    k.options.ifindex = static_cast<int>(::if_nametoindex("tb"));
    auto opened = io.OpenPacketSocket(k.options);
    ASSERT_TRUE(opened) << opened.error().Message();
    std::unique_ptr<Channel> ch = std::move(*opened);
    // Should a frame never come, the reads end instead of waiting forever.
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread guard([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
      ch->Close();
    });
    const int out = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = static_cast<int>(::if_nametoindex("ta"));
    ASSERT_EQ(::bind(out, reinterpret_cast<const sockaddr*>(&ll), sizeof ll), 0);
    for (const auto& f : frames) {
      EXPECT_EQ(::send(out, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    }
    ::close(out);

    const std::size_t offset = k.options.vnet_header ? 10 : 0;
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> room(4 * 4096);
    const std::array<std::span<std::uint8_t>, 4> buffers = {
        std::span(room).subspan(0, 4096), std::span(room).subspan(4096, 4096), std::span(room).subspan(8192, 4096),
        std::span(room).subspan(12288, 4096)};
    std::array<Received, 4> info{};
    while (got.size() < frames.size()) {
      std::size_t n = 1;
      if (k.batched) {
        auto many = ch->ReceiveMany(buffers, info);
        ASSERT_TRUE(many) << many.error().Message();
        n = *many;
      } else {
        auto one = ch->Receive(buffers[0]);
        ASSERT_TRUE(one) << one.error().Message();
        info[0] = *one;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto frame = buffers[i].subspan(offset, info[i].length - offset);
        if (frame.size() >= 12 && frame[11] == 0x01 && frame[6] == 0x02) {  // the marked source
          got.emplace_back(frame.begin(), frame.end());
        }
      }
    }
    EXPECT_EQ(got, frames);
    guard.request_stop();
  }
}

}  // namespace
}  // namespace quenzo::host
