/*
 * Replaces TUN devices and UDP, packet and GRE sockets with in-memory queues. Each Open method
 * creates a FakeChannel, remembers it for the test and gives the code under test a handle to the
 * same object. Injected packets wait in the inbound queue for Receive; sent ones land in the
 * outbound queue, and those with a destination also travel through the FakeNetwork, if there is
 * one, to the channel attached there. Channels and network release their own lock before calling
 * each other, so two channels can send to one another without a deadlock.
 */
#include "testing/fake_tunnel_io.h"

#include <errno.h>
#include <linux/if.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace quenzo::host {

namespace {

// Whether a received IPv4 packet (header included) passes the options'
// filter: what the kernel's socket filter (host/tunnel_io.cc) lets through.
bool GrePasses(const GreOptions& o, std::span<const std::uint8_t> p) {
  // An all-zero mask means no filter, so even an empty or cut-off packet passes.
  if (std::all_of(o.mask.begin(), o.mask.end(), [](std::uint8_t b) { return b == 0; })) {
    return true;
  }
  if (p.empty()) {
    return false;
  }
  // The low four bits of the first byte give the IPv4 header length in 4-byte words: 0x45 means 5
  // * 4 = 20 bytes. The eight bytes compared then start at offset 20, and the packet needs at
  // least 28.
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (p.size() < h + 8) {
    return false;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // Only bits set in the mask count: with mask 0xf0 and match 0x2a, a byte of 0x25 passes,
    // because both sides come to 0x20.
    if ((p[h + i] & o.mask[i]) != (o.match[i] & o.mask[i])) {
      return false;
    }
  }
  return true;
}

std::string Key(const Endpoint& ep) { return ep.ToString(); }

// What the code under test holds: the channel, shared with the fake so that
// tests reach it after the code took it.
class FakeChannelHandle final : public Channel {
 public:
  explicit FakeChannelHandle(std::shared_ptr<FakeChannel> ch) : ch_(std::move(ch)) {}
  // Dropping the handle closes the channel even while a test still holds a reference to it. After
  // an explicit Close this does nothing more.
  ~FakeChannelHandle() override { ch_->Close(); }
  core::Result<Received> Receive(std::span<std::uint8_t> buffer) override { return ch_->Receive(buffer); }
  core::Result<std::size_t> ReceiveMany(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<Received> got) override {
    return ch_->ReceiveMany(buffers, got);
  }
  core::Result<void> Send(std::span<const std::uint8_t> packet, const Endpoint* to) override {
    return ch_->Send(packet, to);
  }
  void Close() override { ch_->Close(); }
  std::uint16_t LocalPort() const override { return ch_->port(); }

 private:
  std::shared_ptr<FakeChannel> ch_;
};

}  // namespace

void FakeChannel::Inject(std::vector<std::uint8_t> bytes, Endpoint from, int packet_type) {
  {
    std::lock_guard lock(mu_);
    inbound_.push_back({std::move(bytes), from, packet_type});
  }
  // Receivers and WaitSent wait on the same condition variable, so waking a single waiter could
  // pick one that has nothing to do.
  cv_.notify_all();
}

void FakeChannel::InjectAll(std::vector<Packet> packets) {
  {
    // One lock for the whole batch, so a waiting ReceiveMany finds all the packets together and
    // not just the first.
    std::lock_guard lock(mu_);
    for (Packet& p : packets) {
      inbound_.push_back(std::move(p));
    }
  }
  cv_.notify_all();
}

std::optional<FakeChannel::Packet> FakeChannel::WaitSent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so a packet sent earlier is returned at once; nullopt
  // means nothing was sent within the timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !outbound_.empty(); })) {
    return std::nullopt;
  }
  Packet p = std::move(outbound_.front());
  outbound_.pop_front();
  return p;
}

std::vector<FakeChannel::Packet> FakeChannel::TakeSent() {
  std::lock_guard lock(mu_);
  std::vector<Packet> out(std::make_move_iterator(outbound_.begin()), std::make_move_iterator(outbound_.end()));
  outbound_.clear();
  return out;
}

bool FakeChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeChannel::FailSends(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  // An empty optional lets sends succeed again.
  send_error_ = std::move(error);
}

core::Result<Received> FakeChannel::Receive(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  // Closing wins over queued packets: what is still in the inbound queue is no longer handed out.
  if (closed_) {
    return core::Fail(ChannelClosed());
  }
  return TakeLocked(buffer);
}

core::Result<std::size_t> FakeChannel::ReceiveMany(std::span<const std::span<std::uint8_t>> buffers,
                                                   std::span<Received> got) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  if (closed_) {
    return core::Fail(ChannelClosed());
  }
  std::size_t n = 0;
  // Waits for the first packet only, then takes what is there: three queued packets and eight
  // buffers give 3. The shorter of the two spans sets the limit.
  while (n < buffers.size() && n < got.size() && !inbound_.empty()) {
    got[n] = TakeLocked(buffers[n]);
    ++n;
  }
  return n;
}

// The caller holds the lock and has checked that the inbound queue is not empty.
Received FakeChannel::TakeLocked(std::span<std::uint8_t> buffer) {
  Packet p = std::move(inbound_.front());
  inbound_.pop_front();
  Received got;
  // A packet longer than the buffer is cut and its rest is lost, as with a datagram: 1500 bytes
  // into a buffer of 1000 report a length of 1000.
  got.length = std::min(buffer.size(), p.bytes.size());
  std::memcpy(buffer.data(), p.bytes.data(), got.length);
  got.from = p.peer;
  got.packet_type = p.packet_type;
  return got;
}

core::Result<void> FakeChannel::Send(std::span<const std::uint8_t> packet, const Endpoint* to) {
  std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
  FakeNetwork* network = nullptr;
  Endpoint self;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return core::Fail(ChannelClosed());
    }
    if (send_error_) {
      // A failing send is neither recorded nor delivered.
      return core::Fail(*send_error_);
    }
    outbound_.push_back({bytes, to != nullptr ? *to : Endpoint{}, 0});
    // Copied out so that Deliver runs without this channel's lock. The target may be this very
    // channel, whose Inject takes the same lock.
    network = network_;
    self = self_;
  }
  cv_.notify_all();
  if (network != nullptr && to != nullptr) {
    // If no channel is attached at the destination the packet vanishes and Send still succeeds, as
    // with UDP.
    network->Deliver(*to, bytes, self);
  }
  return {};
}

void FakeChannel::Close() {
  FakeNetwork* network = nullptr;
  Endpoint self;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    // Set under the lock, so of several Close calls only the first goes on to wake the waiters and
    // detach.
    closed_ = true;
    network = network_;
    self = self_;
  }
  cv_.notify_all();
  if (network != nullptr) {
    network->Detach(self);
  }
}

void FakeNetwork::Attach(const Endpoint& at, std::weak_ptr<FakeChannel> channel) {
  std::lock_guard lock(mu_);
  // The network holds only a weak reference and does not keep a channel alive. Attaching at a
  // taken endpoint replaces the earlier channel.
  sockets_[Key(at)] = std::move(channel);
}

void FakeNetwork::Detach(const Endpoint& at) {
  std::lock_guard lock(mu_);
  sockets_.erase(Key(at));
}

void FakeNetwork::Deliver(const Endpoint& to, const std::vector<std::uint8_t>& bytes, const Endpoint& from) {
  std::shared_ptr<FakeChannel> target;
  {
    std::lock_guard lock(mu_);
    if (auto it = sockets_.find(Key(to)); it != sockets_.end()) {
      // The shared pointer keeps the target alive for the Inject below, which runs after the
      // network's lock is released.
      target = it->second.lock();
    }
  }
  if (target) {
    target->Inject(bytes, from);
  }
}

FakeTunnelIO::FakeTunnelIO(FakeNetwork* network, std::string address, FakeNetlink* netlink)
    : network_(network), address_(std::move(address)), netlink_(netlink) {}

std::unique_ptr<Channel> FakeTunnelIO::Handle(std::shared_ptr<FakeChannel> ch) {
  return std::make_unique<FakeChannelHandle>(std::move(ch));
}

bool FakeTunnelIO::TunAvailable() {
  std::lock_guard lock(mu_);
  return tun_available_;
}

void FakeTunnelIO::SetTunAvailable(bool available) {
  std::lock_guard lock(mu_);
  tun_available_ = available;
}

void FakeTunnelIO::AddName(std::string name, const core::IPAddress& address) {
  std::lock_guard lock(mu_);
  names_[std::move(name)] = address;
}

core::Result<std::unique_ptr<Channel>> FakeTunnelIO::OpenTun(std::string_view name) {
  if (netlink_ != nullptr) {
    if (auto existing = netlink_->Find(name); existing && existing->kind != "tun") {
      // A link of another kind already has the name, so it cannot become a TUN device.
      return core::Fail(core::SystemError("TUNSETIFF", EBUSY));
    } else if (!existing) {
      Link tun;
      tun.name = std::string(name);
      tun.kind = "tun";
      tun.flags = IFF_POINTOPOINT;
      tun.mtu = 1500;
      // AddLink assigns the index and records no change request, so opening a device does not show
      // up in the netlink's Changes(). The link starts down.
      netlink_->AddLink(tun);
    }
    // else: a persistent TUN device of that name (another program's), which
    // the kernel hands to whoever asks for it.
  }
  auto ch = std::make_shared<FakeChannel>();
  std::lock_guard lock(mu_);
  // Opening the same name again replaces the channel that Tun() returns; the earlier handle keeps
  // its own.
  tuns_[std::string(name)] = ch;
  return Handle(ch);
}

core::Result<std::unique_ptr<Channel>> FakeTunnelIO::OpenPacketSocket(const PacketSocketOptions& options) {
  // Without a fake netlink any index is accepted. LinkByIndex is an ordinary request, so a failure
  // injected for it also ends here as ENODEV.
  if (netlink_ != nullptr && !netlink_->LinkByIndex(options.ifindex)) {
    return core::Fail(core::SystemError("bind", ENODEV).WithCause(BindFailed()));
  }
  auto ch = std::make_shared<FakeChannel>();
  std::lock_guard lock(mu_);
  packets_[options.ifindex] = {ch, options};
  return Handle(ch);
}

core::Result<std::unique_ptr<Channel>> FakeTunnelIO::OpenUdp(std::uint16_t port) {
  auto ch = std::make_shared<FakeChannel>();
  {
    std::lock_guard lock(mu_);
    if (port == 0) {
      port = next_port_++;
    } else if (auto it = udp_.find(port); (it != udp_.end() && !it->second->closed()) || held_udp_.contains(port)) {
      // A port whose channel has been closed can be bound again, while one named through HoldUdp
      // stays refused.
      return core::Fail(core::SystemError("bind", EADDRINUSE).WithCause(PortInUse()));
    }
    udp_[port] = ch;
  }
  ch->port_ = port;
  // Dereferenced without a test, so the address given to the constructor must be an IP address in
  // text form once UDP is used.
  ch->self_ = Endpoint{.address = *core::ParseIP(address_), .port = port};
  ch->network_ = network_;
  if (network_ != nullptr) {
    // Attached only after port, endpoint and network are set, because packets may arrive from here
    // on.
    network_->Attach(ch->self_, ch);
  }
  return Handle(ch);
}

std::optional<std::string> FakeTunnelIO::UdpPortHolder(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // A holder named through HoldUdp is reported ahead of a socket opened here on the same port.
  if (auto held = held_udp_.find(port); held != held_udp_.end()) {
    return held->second;
  }
  if (auto it = udp_.find(port); it != udp_.end() && !it->second->closed()) {
    return "a socket of this test";
  }
  return std::nullopt;
}

void FakeTunnelIO::HoldUdp(std::uint16_t port, std::string holder) {
  std::lock_guard lock(mu_);
  held_udp_[port] = std::move(holder);
}

core::Result<std::unique_ptr<Channel>> FakeTunnelIO::OpenGre(const GreOptions& options) {
  auto ch = std::make_shared<FakeChannel>();
  std::lock_guard lock(mu_);
  gre_ = ch;
  // gre_ keeps the newest channel alive for Gre(), while this list holds weak references: an older
  // channel goes away with its last owner.
  gres_.emplace_back(ch, options);
  return Handle(ch);
}

int FakeTunnelIO::DeliverGre(const std::vector<std::uint8_t>& packet, const Endpoint& from) {
  std::vector<std::shared_ptr<FakeChannel>> takers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [weak, options] : gres_) {
      auto ch = weak.lock();
      // Each open channel whose filter passes the packet gets its own copy, so two channels with
      // all-zero masks both receive it and the result is 2.
      if (ch && !ch->closed() && GrePasses(options, packet)) {
        takers.push_back(std::move(ch));
      }
    }
  }
  // Injected after the lock is released, with the shared pointers keeping the channels alive
  // meanwhile.
  for (const auto& ch : takers) {
    ch->Inject(packet, from);
  }
  return static_cast<int>(takers.size());
}

core::Result<Endpoint> FakeTunnelIO::ResolveUdp(std::string_view host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) {
    return core::Fail(std::move(split).error());
  }
  if (auto ip = core::ParseIP(split->first)) {
    return Endpoint{.address = *ip, .port = split->second};
  }
  std::lock_guard lock(mu_);
  if (auto it = names_.find(split->first); it != names_.end()) {
    return Endpoint{.address = it->second, .port = split->second};
  }
  // An unknown name is an error straight away; the system's resolver is not asked.
  return core::Fail(core::Errorf("lookup %s: no such host", split->first));
}

core::Result<void> FakeTunnelIO::DisableOffloads(std::string_view link) {
  std::lock_guard lock(mu_);
  // Only noted, in call order and with repeats; the link need not exist.
  offloads_disabled_.emplace_back(link);
  return {};
}

std::vector<std::string> FakeTunnelIO::OffloadsDisabled() const {
  std::lock_guard lock(mu_);
  return offloads_disabled_;
}

core::Result<void> FakeTunnelIO::KeepTcpOffloads(std::string_view link) {
  std::lock_guard lock(mu_);
  offloads_kept_.emplace_back(link);
  return {};
}

std::vector<std::string> FakeTunnelIO::OffloadsKept() const {
  std::lock_guard lock(mu_);
  return offloads_kept_;
}

std::shared_ptr<FakeChannel> FakeTunnelIO::Tun(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = tuns_.find(name);
  // Null if the name was never opened. A closed channel is still returned, so a test can look at
  // what was sent before.
  return it == tuns_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeChannel> FakeTunnelIO::Udp(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = udp_.find(port);
  return it == udp_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeChannel> FakeTunnelIO::Packet(int ifindex) const {
  std::lock_guard lock(mu_);
  auto it = packets_.find(ifindex);
  return it == packets_.end() ? nullptr : it->second.first;
}

std::optional<PacketSocketOptions> FakeTunnelIO::PacketOptions(int ifindex) const {
  std::lock_guard lock(mu_);
  auto it = packets_.find(ifindex);
  if (it == packets_.end()) {
    return std::nullopt;
  }
  // The options of the latest open on that interface index, stored beside the channel that
  // Packet() returns.
  return it->second.second;
}

std::shared_ptr<FakeChannel> FakeTunnelIO::Gre() const {
  std::lock_guard lock(mu_);
  // Earlier GRE channels are not reachable here, though DeliverGre still serves them while they
  // are open.
  return gre_;
}

}  // namespace quenzo::host
