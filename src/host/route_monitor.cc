#include "host/route_monitor.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/netlink_notify.h"

namespace quenzo::host {
namespace {

// Bytes a single read may bring: the kernel fills at most 32 KiB per read of
// a dump; notifications are smaller.
constexpr std::size_t kMonitorReadBytes = 64 << 10;
// The notification socket's queue: a routing daemon that loads a full table
// announces about 100 bytes a route, faster than a busy reader may keep up.
constexpr int kNotifyBuffer = 32 << 20;
// Dumps retried in one Refresh when notifications were lost again meanwhile.
constexpr int kDumpAttempts = 3;

std::atomic<std::uint32_t> g_seq{1};

// The family header that follows a message's header.
template <class T>
const T* Payload(const nlmsghdr* h) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
}

// A netlink request under construction: header, family header, attributes.
class MonitorRequest {
 public:
  template <class H>
  MonitorRequest(std::uint16_t type, std::uint16_t flags, const H& header) {
    buf_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(H)));
    std::memcpy(buf_.data() + NLMSG_HDRLEN, &header, sizeof(H));
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
    hdr()->nlmsg_seq = g_seq.fetch_add(1);
    Sync();
  }

  void Attr(std::uint16_t type, const void* data, std::size_t len) {
    const std::size_t at = buf_.size();
    buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    std::memcpy(buf_.data() + at, &a, sizeof a);
    std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
    Sync();
  }
  void U32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }

  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::uint32_t seq() { return hdr()->nlmsg_seq; }
  const std::vector<char>& bytes() const { return buf_; }

 private:
  void Sync() { hdr()->nlmsg_len = static_cast<std::uint32_t>(buf_.size()); }
  std::vector<char> buf_;
};

class MonitorFd {
 public:
  explicit MonitorFd(int fd = -1) : fd_(fd) {}
  ~MonitorFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  MonitorFd(const MonitorFd&) = delete;
  MonitorFd& operator=(const MonitorFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<char>& MonitorReadBuffer() {
  thread_local std::vector<char> buf(kMonitorReadBytes);
  return buf;
}

// Sends the request on a socket of its own and reads until the kernel's ack,
// error or end of dump; handler sees every data message.
template <class F>
core::Result<void> Exchange(MonitorRequest& req, F&& handler) {
  MonitorFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) {
    return core::Fail(KernelError(errno));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto& bytes = req.bytes();
  if (::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return core::Fail(KernelError(errno));
  }
  return ReadAnswer(fd.get(), MonitorReadBuffer(), req.seq(), [&](nlmsghdr* h) {
    handler(h);
    // A single answer without an ack to follow ends the exchange.
    return (h->nlmsg_flags & NLM_F_MULTI) != 0 || (req.hdr()->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ||
           (req.hdr()->nlmsg_flags & NLM_F_ACK) != 0;
  });
}

// Routes of the kernel's own cache (exceptions) are not routes of a table.
bool IsTableRoute(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return false;
  }
  const auto* rtm = Payload<rtmsg>(h);
  return (rtm->rtm_flags & RTM_F_CLONED) == 0;
}

core::Result<void> DumpIPv4Routes(const std::function<void(const Route&)>& visit) {
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  MonitorRequest req(RTM_GETROUTE, NLM_F_DUMP, rtm);
  return Exchange(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || !IsTableRoute(h)) {
      return;
    }
    if (auto r = ParseRouteMessage(h); r && r->family == AF_INET) {
      visit(*r);
    }
  });
}

void SetLinkState(std::vector<std::uint8_t>& up, int index, bool is_up) {
  if (index <= 0) {
    return;
  }
  const auto i = static_cast<std::size_t>(index);
  if (i >= up.size()) {
    up.resize(i + 1, 0);
  }
  up[i] = is_up ? 1 : 0;
}

bool LinkWasUp(const std::vector<std::uint8_t>& up, int index) {
  return index > 0 && static_cast<std::size_t>(index) < up.size() && up[static_cast<std::size_t>(index)] != 0;
}

}  // namespace

RouteMonitor::RouteMonitor(int receive_buffer)
    : receive_buffer_(receive_buffer > 0 ? receive_buffer : kNotifyBuffer), buf_(kMonitorReadBytes) {}

RouteMonitor::~RouteMonitor() {
  Stop();
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
  }
}

core::Result<void> RouteMonitor::OpenLocked() {
  if (fd_ >= 0) {
    return {};
  }
  auto fd = OpenNotificationSocket({RTNLGRP_IPV4_ROUTE, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR}, receive_buffer_);
  if (!fd) {
    return core::Fail(fd.error());
  }
  fd_ = *fd;
  need_dump_ = true;
  return {};
}

void RouteMonitor::HandleMessage(nlmsghdr* h) {
  switch (h->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (!IsTableRoute(h)) {
        return;
      }
      auto r = ParseRouteMessage(h);
      if (!r || r->family != AF_INET) {
        return;
      }
      if (h->nlmsg_type == RTM_NEWROUTE) {
        index_.Add(*r, (h->nlmsg_flags & NLM_F_REPLACE) != 0);
      } else {
        index_.Remove(*r);
      }
      ++stats_.notifications;
      return;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
      }
      const auto* ifi = Payload<ifinfomsg>(h);
      const bool up = h->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & IFF_UP) != 0;
      if (!up && LinkWasUp(link_up_, ifi->ifi_index)) {
        need_dump_ = true;  // its routes went with it, unannounced
      }
      SetLinkState(link_up_, ifi->ifi_index, up);
      return;
    }
    case RTM_DELADDR: {
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)) && Payload<ifaddrmsg>(h)->ifa_family == AF_INET) {
        need_dump_ = true;  // routes through that source are flushed unannounced
      }
      return;
    }
    default:
      return;
  }
}

void RouteMonitor::DrainLocked() {
  if (fd_ < 0) {
    return;
  }
  for (;;) {
    auto n = ReceiveFromKernel(fd_, buf_, MSG_DONTWAIT);
    if (!n) {
      if (n.error() == ENOBUFS) {
        ++stats_.overruns;
        need_dump_ = true;
        continue;
      }
      if (n.error() == EMSGSIZE) {
        need_dump_ = true;
        continue;
      }
      if (n.error() != EAGAIN) {
        need_dump_ = true;
      }
      return;
    }
    int left = static_cast<int>(*n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      HandleMessage(h);
    }
  }
}

core::Result<void> RouteMonitor::DumpLocked() {
  std::vector<std::uint8_t> links;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  MonitorRequest links_req(RTM_GETLINK, NLM_F_DUMP, ifi);
  std::uint32_t skip_stats = RTEXT_FILTER_SKIP_STATS;
  links_req.Attr(IFLA_EXT_MASK, &skip_stats, sizeof skip_stats);
  if (auto r = Exchange(links_req,
                        [&](nlmsghdr* h) {
                          if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                            const auto* li = Payload<ifinfomsg>(h);
                            SetLinkState(links, li->ifi_index, (li->ifi_flags & IFF_UP) != 0);
                          }
                        });
      !r) {
    return r;
  }
  RouteIndex fresh;
  if (auto r = DumpIPv4Routes([&](const Route& route) { fresh.Add(route); }); !r) {
    return r;
  }
  index_ = std::move(fresh);
  link_up_ = std::move(links);
  ++stats_.dumps;
  return {};
}

core::Result<void> RouteMonitor::Refresh() {
  std::lock_guard lock(mu_);
  if (auto r = OpenLocked(); !r) {
    return r;
  }
  DrainLocked();
  for (int attempt = 0; need_dump_ && attempt < kDumpAttempts; ++attempt) {
    need_dump_ = false;
    if (auto r = DumpLocked(); !r) {
      need_dump_ = true;
      return r;
    }
    // What changed while the dump ran is queued: applied on top, in order.
    DrainLocked();
  }
  return {};
}

bool RouteMonitor::Contains(const RouteKey& key) const {
  std::lock_guard lock(mu_);
  return index_.Contains(key);
}

bool RouteMonitor::HoldsTable(std::uint32_t table) const {
  std::lock_guard lock(mu_);
  return index_.HoldsTable(table);
}

std::vector<Route> RouteMonitor::MainDefaultRoutes() const {
  std::lock_guard lock(mu_);
  return index_.MainDefaults();
}

void RouteMonitor::ReaderLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) {
      return;
    }
    if (stop.stop_requested()) {
      return;
    }
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0) {
      std::lock_guard lock(mu_);
      DrainLocked();
    }
  }
}

void RouteMonitor::Start() {
  std::lock_guard lock(mu_);
  if (reader_.joinable()) {
    return;
  }
  if (!OpenLocked()) {
    return;  // the next Refresh reports why
  }
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      return;
    }
  }
  reader_ = std::jthread([this](std::stop_token stop) { ReaderLoop(stop); });
}

void RouteMonitor::Stop() {
  std::jthread reader;
  {
    std::lock_guard lock(mu_);
    reader = std::move(reader_);
  }
  if (!reader.joinable()) {
    return;
  }
  reader.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  reader.join();
  std::uint64_t drained = 0;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_, &drained, sizeof drained);
}

core::Result<void> RouteMonitor::VisitRoutes(const std::function<void(const Route&)>& visit) {
  return DumpIPv4Routes(visit);
}

core::Result<void> RouteMonitor::DeleteRoute(const Route& route) {
  if (route.family != AF_INET) {
    return core::Fail(KernelError(EAFNOSUPPORT));
  }
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = static_cast<unsigned char>(route.dst ? route.dst->bits : 0);
  rtm.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  rtm.rtm_protocol = static_cast<unsigned char>(route.protocol);
  rtm.rtm_scope = static_cast<unsigned char>(route.scope);
  rtm.rtm_type = static_cast<unsigned char>(route.type);
  MonitorRequest req(RTM_DELROUTE, NLM_F_ACK, rtm);
  req.U32(RTA_TABLE, route.table);
  if (route.dst && route.dst->bits > 0) {
    req.Attr(RTA_DST, route.dst->address.bytes.data(), 4);
  }
  if (route.priority > 0) {
    req.U32(RTA_PRIORITY, route.priority);
  }
  if (route.gateway && route.gateway->Is4()) {
    req.Attr(RTA_GATEWAY, route.gateway->bytes.data(), 4);
  }
  if (route.oif > 0) {
    req.U32(RTA_OIF, static_cast<std::uint32_t>(route.oif));
  }
  return Exchange(req, [](nlmsghdr*) {});
}

core::Result<Route> RouteMonitor::GetRoute(const core::IPAddress& dst) {
  if (!dst.Is4()) {
    return core::Fail(KernelError(EAFNOSUPPORT));
  }
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 32;
  MonitorRequest req(RTM_GETROUTE, 0, rtm);
  req.Attr(RTA_DST, dst.bytes.data(), 4);
  std::optional<Route> found;
  if (auto r = Exchange(req,
                        [&](nlmsghdr* h) {
                          if (h->nlmsg_type == RTM_NEWROUTE) {
                            found = ParseRouteMessage(h);
                          }
                        });
      !r) {
    return core::Fail(r.error());
  }
  if (!found) {
    return core::Fail(KernelError(ENETUNREACH));
  }
  return std::move(*found);
}

KernelRoutes& DefaultKernelRoutes() {
  static RouteMonitor instance;
  return instance;
}

}  // namespace quenzo::host
