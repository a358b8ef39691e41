/*
 * Talks rtnetlink to the Linux kernel to list, look up and change links, addresses, routes and
 * policy rules, and turns binary replies into plain structs. A request is built around a fixed
 * header and sent on a socket opened for that one operation; the answer goes message by message to
 * a parser that returns nullopt for other or malformed messages. Listings run as dumps that start
 * their result over when the kernel reports a change meanwhile. Changes wait for the kernel's ack
 * before NoteKernelChange is called. Default routes use a hand-built request that can stop reading
 * early.
 */
#include "host/netlink.h"

#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "core/strings.h"
#include "host/kernel_changes.h"
#include "host/link_picture.h"
#include "host/link_watcher.h"
#include "host/netlink_notify.h"

namespace quenzo::host {
namespace {

// The highest errno with an error of its own; the table is indexed by errno, so it holds 201
// entries, 0 included.
constexpr int kMaxErrno = 200;
// Attempts in total, the first one included, not repeats after it.
constexpr int kDumpRetries = 5;
// The kernel fills at most 32 KiB per read of a dump.
constexpr std::size_t kDumpReadBytes = 64 << 10;

// ---------------------------------------------------------------------------
// Errors

core::ErrorKind KindOf(int errnum) {
  // Sorts an errno by what a caller can do about it: something already there, something missing, a
  // bad value, or worth another try. Errnos not listed, such as EPERM or ENOMEM, end up as kOther.
  switch (errnum) {
    case EEXIST:
      return core::ErrorKind::kConflict;
    case ENODEV:
    case ENOENT:
    case ESRCH:
      return core::ErrorKind::kNotFound;
    case EINVAL:
    case ERANGE:
      return core::ErrorKind::kInvalid;
    case EAGAIN:
    case EBUSY:
      return core::ErrorKind::kUnavailable;
    default:
      return core::ErrorKind::kOther;
  }
}

// The system's text with its first letter in lower case, so that it reads well after a prefix: "No
// such device" becomes "no such device". This is the GNU strerror_r, which returns the text and
// may leave buf unused, so the return value is what counts.
std::string KernelErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// One ready-made error per errno from 0 to kMaxErrno, with its text and kind worked out once in
// the constructor.
struct ErrnoTable {
  std::array<core::Error, kMaxErrno + 1> sentinels;
  ErrnoTable() {
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
      sentinels[i] = core::Error::Sentinel(KernelErrnoText(static_cast<int>(i)), KindOf(static_cast<int>(i)));
    }
  }
};

// Built on first use. The language makes the initialisation of a local static thread-safe, and the
// table is const afterwards, so threads can read it without a lock.
const ErrnoTable& Table() {
  static const ErrnoTable table;
  return table;
}

// libnl's own failures (socket set-up, malformed replies) as errors.
core::Error LibError(std::string_view what, int nlerr) {
  // libnl returns its codes negated; the sign is dropped so that both forms give the same text.
  // These codes are libnl's own numbers, not errnos, which is why they don't go through
  // KernelError.
  if (nlerr < 0) {
    nlerr = -nlerr;
  }
  return core::Errorf("netlink %s: %s", what, nl_geterror(nlerr));
}

// ---------------------------------------------------------------------------
// Attributes

// Attribute walking inline: listings parse thousands of messages, each with
// dozens of attributes.
inline int AttrLen(const nlattr* a) { return static_cast<int>(a->nla_len) - NLA_HDRLEN; }
inline const void* AttrData(const nlattr* a) { return reinterpret_cast<const char*>(a) + NLA_HDRLEN; }

// Fills tb[type] with the last attribute of each type up to max; false when
// the attributes are malformed.
bool ParseAttrs(nlattr** tb, int max, const void* head, int len) {
  // Clears max + 1 slots, so tb must have room for index max itself. Types the message lacks stay
  // null, which the Get helpers take as "absent".
  std::fill(tb, tb + max + 1, nullptr);
  const char* p = static_cast<const char*>(head);
  while (len >= NLA_HDRLEN) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    // A length below the header's 4 bytes would keep the walk from moving on, and one beyond len
    // would read past the message.
    if (a->nla_len < NLA_HDRLEN || a->nla_len > len) {
      return false;
    }
    // The top bits of the type are flags (nested, byte order). Without the mask a nested attribute
    // sent as 0x8012 would not be found under 0x12.
    const int type = a->nla_type & NLA_TYPE_MASK;
    // Types above max come from kernels newer than the headers built against; they are passed
    // over, not treated as an error.
    if (type <= max) {
      tb[type] = const_cast<nlattr*>(a);
    }
    // Attributes start on 4-byte boundaries: a length of 9 moves on by 12. When the last one comes
    // without its padding, len drops to -3, which ends the loop; so len has to be signed.
    const int step = NLA_ALIGN(a->nla_len);
    p += step;
    len -= step;
  }
  return true;
}

// Parses the attributes that follow a message's fixed header of header_len bytes. The length check
// comes first because the subtraction below is unsigned and would wrap on a short message. Once
// this returns true, the caller may read the fixed header through nlmsg_data.
bool ParseMsg(const nlmsghdr* hdr, std::size_t header_len, nlattr** tb, int max) {
  const std::size_t aligned = NLMSG_ALIGN(header_len);
  if (hdr->nlmsg_len < NLMSG_HDRLEN + aligned) {
    return false;
  }
  const char* attrs = reinterpret_cast<const char*>(hdr) + NLMSG_HDRLEN + aligned;
  return ParseAttrs(tb, max, attrs, static_cast<int>(hdr->nlmsg_len - NLMSG_HDRLEN - aligned));
}

bool ParseNested(nlattr** tb, int max, const nlattr* a) { return ParseAttrs(tb, max, AttrData(a), AttrLen(a)); }

// Reads a fixed-size value; nullopt when the attribute is absent or shorter than T. A longer
// payload is accepted and its front is read.
template <class T>
std::optional<T> Get(const nlattr* a) {
  if (a == nullptr || AttrLen(a) < static_cast<int>(sizeof(T))) {
    return std::nullopt;
  }
  T v;
  // Copied rather than cast: attributes are aligned to 4 bytes only, too little for a 64-bit T.
  std::memcpy(&v, AttrData(a), sizeof v);
  return v;
}

// The text up to its first NUL or the end of the attribute, whichever comes first, so a payload
// without a terminator is not read past its end. An absent attribute gives an empty string.
std::string GetString(const nlattr* a) {
  if (a == nullptr) {
    return {};
  }
  const char* p = static_cast<const char*>(AttrData(a));
  const auto len = static_cast<std::size_t>(std::max(AttrLen(a), 0));
  return std::string(p, strnlen(p, len));
}

// The attribute carries bare address bytes, so the family has to come from the message's fixed
// header. Other families and payloads too short for the family give nullopt.
std::optional<core::IPAddress> GetIP(const nlattr* a, int family) {
  if (a == nullptr) {
    return std::nullopt;
  }
  const int len = AttrLen(a);
  core::IPAddress ip;
  if (family == AF_INET && len >= 4) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), AttrData(a), 4);
    return ip;
  }
  if (family == AF_INET6 && len >= 16) {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), AttrData(a), 16);
    return ip;
  }
  return std::nullopt;
}

// Callers pass AF_INET or AF_INET6 only: anything but AF_INET counts as 16 bytes.
int AddressLength(int family) { return family == AF_INET ? 4 : 16; }

// ---------------------------------------------------------------------------
// Messages and sockets

struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;

struct CbDeleter {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using Cb = std::unique_ptr<nl_cb, CbDeleter>;

// Starts a message with its type, flags and fixed header; the caller then appends attributes. The
// header is copied into the message, so it may be a local of the caller. Both failures here are a
// lack of room and are reported as ENOMEM.
core::Result<Msg> NewMsg(int type, int flags, const void* header, std::size_t header_len) {
  Msg m(nlmsg_alloc_simple(type, flags));
  if (!m) {
    return core::Fail(KernelError(ENOMEM));
  }
  if (nlmsg_append(m.get(), const_cast<void*>(header), header_len, NLMSG_ALIGNTO) < 0) {
    return core::Fail(KernelError(ENOMEM));
  }
  return m;
}

// One receive buffer per thread, shared by every kind of exchange (message
// handlers only parse: they never start another exchange).
std::vector<char>& DumpReadBuffer() {
  thread_local std::vector<char> buf(kDumpReadBytes);
  return buf;
}

// Owns one libnl route socket for the length of an operation. Open must succeed before anything
// else is called; the destructor also frees a socket whose Open failed halfway.
class NetlinkSocket {
 public:
  NetlinkSocket() = default;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (sk_ != nullptr) {
      nl_socket_free(sk_);
    }
  }

  core::Result<void> Open() {
    sk_ = nl_socket_alloc();
    if (sk_ == nullptr) {
      return core::Fail(KernelError(ENOMEM));
    }
    if (int r = nl_connect(sk_, NETLINK_ROUTE); r < 0) {
      return core::Fail(LibError("connect", r));
    }
    // Large dumps (a thousand links with their counters) arrive in fewer reads.
    nl_socket_set_buffer_size(sk_, 4 << 20, 0);
    return {};
  }

  // Has the kernel check dump requests strictly, and so apply the filters
  // they carry (a link index); false when the kernel predates that.
  bool StrictDumps() {
    const int one = 1;
    return ::setsockopt(nl_socket_get_fd(sk_), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one) == 0;
  }

  // Sends msg and reads the answer until the kernel's ack, its error or
  // (for dumps) the end of the dump; handler sees every data message. The
  // replies are read straight from the socket into one buffer and handed on
  // in place, without a copy per message.
  template <class F>
  core::Result<void> Exchange(nl_msg* msg, F&& handler, bool* interrupted = nullptr) {
    // nl_send_auto completes the header: it fills in the sequence number and adds the request and
    // ack flags. That is why builders may pass 0 as flags, and why nlmsg_seq is read only after
    // this call.
    if (int r = nl_send_auto(sk_, msg); r < 0) {
      return core::Fail(LibError("send", r));
    }
    std::optional<core::Error> handler_error;
    auto answered = ReadAnswer(
        nl_socket_get_fd(sk_), DumpReadBuffer(), nlmsg_hdr(msg)->nlmsg_seq,
        [&](nlmsghdr* h) {
          // After a handler failed the rest of the answer is still read, so
          // none of it is left for the next request on the socket.
          if (handler_error) {
            return true;
          }
          // Exceptions stop here and become an error, so that none passes through the reading
          // loop. The first one is kept and later messages are skipped.
          try {
            handler(h);
          } catch (const std::bad_alloc&) {
            handler_error = KernelError(ENOMEM);
          } catch (const std::exception& ex) {
            handler_error = core::Error(std::string("netlink: ") + ex.what());
          }
          return true;
        },
        interrupted);
    // A failure of the exchange itself, the kernel's refusal included, takes precedence over an
    // error raised by the handler.
    if (!answered) {
      return answered;
    }
    if (handler_error) {
      return core::Fail(*handler_error);
    }
    return {};
  }

 private:
  nl_sock* sk_ = nullptr;
};

// One change request that the kernel answers with an ack or an error.
core::Result<void> Request(nl_msg* msg) {
  NetlinkSocket sk;
  if (auto r = sk.Open(); !r) {
    return r;
  }
  // The handler is empty because only success or the kernel's error matters for a change.
  auto r = sk.Exchange(msg, [](nlmsghdr*) {});
  // Noted only after the kernel accepted the change; a refused request changed nothing.
  if (r) {
    NoteKernelChange();
  }
  return r;
}

// A dump; retried when the kernel reports that it changed under the dump.
template <class Build, class F>
core::Result<void> Dump(Build&& build, F&& handler, auto&& reset, bool strict = false) {
  NetlinkSocket sk;
  if (auto r = sk.Open(); !r) {
    return r;
  }
  if (strict) {
    (void)sk.StrictDumps();  // without it the kernel sends more, which the caller filters
  }
  for (int attempt = 0;; ++attempt) {
    // Each attempt gets a fresh message and so a new sequence number, which sets its answer apart
    // from the one before.
    auto msg = build();
    if (!msg) {
      return core::Fail(msg.error());
    }
    bool interrupted = false;
    if (auto r = sk.Exchange(msg->get(), handler, &interrupted); !r) {
      return r;
    }
    // With kDumpRetries at 5, attempts 0 to 4 run. The last one's result is kept even if it was
    // interrupted too, so that a busy host still gets a listing.
    if (!interrupted || attempt + 1 >= kDumpRetries) {
      return {};
    }
    // Drops what the interrupted attempt collected; otherwise the next one would add the same
    // entries again.
    reset();
  }
}

// ---------------------------------------------------------------------------
// Parsers

void ParseLinkInfo(const nlattr* info, Link& link) {
  // Fills in the link's kind and, for a VLAN, its id. Malformed data leaves the fields as they
  // were and does not fail the whole link. IFLA_INFO_DATA is only opened for "vlan", since its
  // attribute numbers mean something else for each kind.
  nlattr* li[IFLA_INFO_MAX + 1] = {};
  if (!ParseNested(li, IFLA_INFO_MAX, info)) {
    return;
  }
  link.kind = GetString(li[IFLA_INFO_KIND]);
  if (link.kind == "vlan" && li[IFLA_INFO_DATA] != nullptr) {
    nlattr* vd[IFLA_VLAN_MAX + 1] = {};
    if (ParseNested(vd, IFLA_VLAN_MAX, li[IFLA_INFO_DATA])) {
      if (auto id = Get<std::uint16_t>(vd[IFLA_VLAN_ID])) {
        link.vlan_id = *id;
      }
    }
  }
}

// The counters of a link statistics attribute, S being rtnl_link_stats64 or
// its 32-bit form rtnl_link_stats; none when the attribute is missing or too
// short for the eight counters read.
template <class S>
std::optional<LinkStats> ParseLinkStats(const nlattr* a) {
  // The eight counters are the first fields of both structs: 64 bytes are needed in the 64-bit
  // form, 32 in the other.
  if (a == nullptr || AttrLen(a) < static_cast<int>(8 * sizeof(S::rx_bytes))) {
    return std::nullopt;
  }
  // Zeroed first, then filled with the shorter of the two sizes: a kernel with a shorter struct
  // leaves the later fields 0, and a longer one is cut off.
  S s{};
  std::memcpy(&s, AttrData(a), std::min(sizeof s, static_cast<std::size_t>(AttrLen(a))));
  return LinkStats{s.rx_bytes,  s.tx_bytes,  s.rx_packets, s.tx_packets,
                   s.rx_errors, s.tx_errors, s.rx_dropped, s.tx_dropped};
}

std::optional<Link> ParseLink(nlmsghdr* hdr) {
  // Removals carry the same layout as additions, so both are parsed. The result does not record
  // which it was; a caller that cares looks at nlmsg_type.
  if (hdr->nlmsg_type != RTM_NEWLINK && hdr->nlmsg_type != RTM_DELLINK) {
    return std::nullopt;
  }
  nlattr* tb[IFLA_MAX + 1] = {};
  if (!ParseMsg(hdr, sizeof(ifinfomsg), tb, IFLA_MAX)) {
    return std::nullopt;
  }
  const auto* ifi = static_cast<const ifinfomsg*>(nlmsg_data(hdr));
  Link link;
  link.index = ifi->ifi_index;
  link.flags = ifi->ifi_flags;
  link.name = GetString(tb[IFLA_IFNAME]);
  link.mtu = static_cast<int>(Get<std::uint32_t>(tb[IFLA_MTU]).value_or(0));
  link.parent_index = static_cast<int>(Get<std::uint32_t>(tb[IFLA_LINK]).value_or(0));
  link.master_index = static_cast<int>(Get<std::uint32_t>(tb[IFLA_MASTER]).value_or(0));
  link.operstate = Get<std::uint8_t>(tb[IFLA_OPERSTATE]).value_or(0);
  if (const nlattr* a = tb[IFLA_ADDRESS]; a != nullptr && AttrLen(a) > 0) {
    const auto* p = static_cast<const std::uint8_t*>(AttrData(a));
    link.hardware_address.assign(p, p + AttrLen(a));
  }
  // The 64-bit counters are preferred because the 32-bit ones wrap at 4 GiB of traffic. With
  // neither present, stats stays empty, which differs from counters of zero.
  link.stats = ParseLinkStats<rtnl_link_stats64>(tb[IFLA_STATS64]);
  if (!link.stats) {
    link.stats = ParseLinkStats<rtnl_link_stats>(tb[IFLA_STATS]);
  }
  if (tb[IFLA_LINKINFO] != nullptr) {
    ParseLinkInfo(tb[IFLA_LINKINFO], link);
  }
  return link;
}

std::optional<Address> ParseAddress(nlmsghdr* hdr) {
  if (hdr->nlmsg_type != RTM_NEWADDR && hdr->nlmsg_type != RTM_DELADDR) {
    return std::nullopt;
  }
  nlattr* tb[IFA_MAX + 1] = {};
  if (!ParseMsg(hdr, sizeof(ifaddrmsg), tb, IFA_MAX)) {
    return std::nullopt;
  }
  const auto* ifa = static_cast<const ifaddrmsg*>(nlmsg_data(hdr));
  const int family = ifa->ifa_family;
  if (family != AF_INET && family != AF_INET6) {
    return std::nullopt;
  }
  auto local = GetIP(tb[IFA_LOCAL], family);
  auto address = GetIP(tb[IFA_ADDRESS], family);
  if (!local && !address) {
    return std::nullopt;
  }
  Address out;
  out.index = static_cast<int>(ifa->ifa_index);
  // On a point-to-point link IFA_LOCAL is the host's own address and IFA_ADDRESS the other end;
  // elsewhere the two are equal or IFA_LOCAL is missing, as is usual for IPv6. So local wins, and
  // a differing address becomes the peer.
  out.prefix.address = local ? *local : *address;
  out.prefix.bits = std::min<int>(ifa->ifa_prefixlen, family == AF_INET ? 32 : 128);
  if (local && address && !(*local == *address)) {
    out.peer = address;
  }
  out.label = GetString(tb[IFA_LABEL]);
  out.scope = ifa->ifa_scope;
  // The header has only 8 bits for flags; newer ones such as IFA_F_NOPREFIXROUTE (0x200) exist in
  // the attribute alone.
  out.flags = Get<std::uint32_t>(tb[IFA_FLAGS]).value_or(ifa->ifa_flags);
  return out;
}

// Splits the payload of RTA_MULTIPATH, a row of rtnexthop records that each carry their own
// attributes. A record with an impossible length ends the walk, and the hops read so far are
// returned.
std::vector<NextHop> ParseMultipath(const nlattr* a, int family) {
  std::vector<NextHop> hops;
  const auto* p = static_cast<const std::uint8_t*>(AttrData(a));
  int left = AttrLen(a);
  while (left >= static_cast<int>(sizeof(rtnexthop))) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) {
      break;
    }
    NextHop hop;
    hop.oif = nh.rtnh_ifindex;
    // The kernel stores the weight less one: a value of 0 is weight 1.
    hop.weight = nh.rtnh_hops + 1;
    hop.flags = nh.rtnh_flags;
    // What remains of the record after its aligned header is its attributes; a hop without any,
    // such as one that names only an interface, keeps an empty gateway.
    const int attr_len = nh.rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
    if (attr_len > 0) {
      nlattr* tb[RTA_MAX + 1] = {};
      auto* attrs = reinterpret_cast<nlattr*>(const_cast<std::uint8_t*>(p) + RTNH_ALIGN(sizeof(rtnexthop)));
      if (ParseAttrs(tb, RTA_MAX, attrs, attr_len)) {
        hop.gateway = GetIP(tb[RTA_GATEWAY], family);
      }
    }
    hops.push_back(hop);
    const int step = static_cast<int>(RTNH_ALIGN(nh.rtnh_len));
    p += step;
    left -= step;
  }
  return hops;
}

std::optional<Route> ParseRoute(nlmsghdr* hdr) {
  if (hdr->nlmsg_type != RTM_NEWROUTE && hdr->nlmsg_type != RTM_DELROUTE) {
    return std::nullopt;
  }
  nlattr* tb[RTA_MAX + 1] = {};
  if (!ParseMsg(hdr, sizeof(rtmsg), tb, RTA_MAX)) {
    return std::nullopt;
  }
  const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(hdr));
  const int family = rtm->rtm_family;
  if (family != AF_INET && family != AF_INET6) {
    return std::nullopt;
  }
  Route r;
  r.family = family;
  if (auto dst = GetIP(tb[RTA_DST], family)) {
    r.dst = core::IPPrefix{*dst, rtm->rtm_dst_len};
  } else if (rtm->rtm_dst_len != 0) {
    core::IPAddress zero;
    zero.family = family;
    r.dst = core::IPPrefix{zero, rtm->rtm_dst_len};
  }
  if (auto src = GetIP(tb[RTA_SRC], family)) {
    r.src = core::IPPrefix{*src, rtm->rtm_src_len};
  }
  r.gateway = GetIP(tb[RTA_GATEWAY], family);
  r.prefsrc = GetIP(tb[RTA_PREFSRC], family);
  r.oif = static_cast<int>(Get<std::uint32_t>(tb[RTA_OIF]).value_or(0));
  // The header's table field has 8 bits, so a table such as 1000 is only given in the attribute;
  // the field is the fallback.
  r.table = Get<std::uint32_t>(tb[RTA_TABLE]).value_or(rtm->rtm_table);
  r.priority = Get<std::uint32_t>(tb[RTA_PRIORITY]).value_or(0);
  r.protocol = rtm->rtm_protocol;
  r.scope = rtm->rtm_scope;
  r.type = rtm->rtm_type;
  r.flags = rtm->rtm_flags;
  if (tb[RTA_MULTIPATH] != nullptr) {
    r.multipath = ParseMultipath(tb[RTA_MULTIPATH], family);
  }
  return r;
}

std::optional<Rule> ParseRule(nlmsghdr* hdr) {
  if (hdr->nlmsg_type != RTM_NEWRULE) {
    return std::nullopt;
  }
  nlattr* tb[FRA_MAX + 1] = {};
  if (!ParseMsg(hdr, sizeof(fib_rule_hdr), tb, FRA_MAX)) {
    return std::nullopt;
  }
  const auto* frh = static_cast<const fib_rule_hdr*>(nlmsg_data(hdr));
  // Like routes, rules read the table from the attribute first. Selectors the rule does not have
  // stay unset: no src means any source, and a missing fwmark is kept apart from a mark of 0.
  Rule r;
  r.family = frh->family;
  r.action = frh->action;
  r.tos = frh->tos;
  r.flags = frh->flags;
  r.priority = Get<std::uint32_t>(tb[FRA_PRIORITY]).value_or(0);
  r.table = Get<std::uint32_t>(tb[FRA_TABLE]).value_or(frh->table);
  if (auto src = GetIP(tb[FRA_SRC], r.family)) {
    r.src = core::IPPrefix{*src, frh->src_len};
  }
  if (auto dst = GetIP(tb[FRA_DST], r.family)) {
    r.dst = core::IPPrefix{*dst, frh->dst_len};
  }
  r.fwmark = Get<std::uint32_t>(tb[FRA_FWMARK]);
  r.fwmask = Get<std::uint32_t>(tb[FRA_FWMASK]);
  r.iif = GetString(tb[FRA_IFNAME]);
  r.oif = GetString(tb[FRA_OIFNAME]);
  r.goto_target = Get<std::uint32_t>(tb[FRA_GOTO]).value_or(0);
  r.protocol = Get<std::uint8_t>(tb[FRA_PROTOCOL]).value_or(0);
  r.suppress_prefixlen = Get<std::uint32_t>(tb[FRA_SUPPRESS_PREFIXLEN]);
  if (r.suppress_prefixlen && *r.suppress_prefixlen == 0xffffffffU) {
    r.suppress_prefixlen.reset();  // the kernel's "not set"
  }
  return r;
}

// ---------------------------------------------------------------------------
// Requests

core::Result<Msg> LinkMsg(int type, int flags, int index, unsigned ifi_flags = 0, unsigned change = 0) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = ifi_flags;
  ifi.ifi_change = change;
  return NewMsg(type, flags, &ifi, sizeof ifi);
}

// Builds the request to add or remove an address. Other families are refused before anything is
// allocated.
core::Result<Msg> AddressMsg(int type, int flags, int index, const core::IPPrefix& prefix) {
  const int family = prefix.address.family;
  if (family != AF_INET && family != AF_INET6) {
    return core::Fail(KernelError(EAFNOSUPPORT));
  }
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<std::uint8_t>(family);
  ifa.ifa_prefixlen = static_cast<std::uint8_t>(prefix.bits);
  ifa.ifa_index = static_cast<std::uint32_t>(index);
  auto msg = NewMsg(type, flags, &ifa, sizeof ifa);
  if (!msg) {
    return msg;
  }
  const int len = AddressLength(family);
  // The same address goes in as local and as IFA_ADDRESS, which says that there is no separate
  // peer.
  nla_put(msg->get(), IFA_LOCAL, len, prefix.address.bytes.data());
  nla_put(msg->get(), IFA_ADDRESS, len, prefix.address.bytes.data());
  if (type == RTM_NEWADDR && family == AF_INET && prefix.bits < 31) {
    core::IPAddress brd = prefix.address;
    const std::uint32_t host = prefix.bits == 0 ? 0xffffffffU : (0xffffffffU >> prefix.bits);
    std::uint32_t v = (std::uint32_t{brd.bytes[0]} << 24) | (std::uint32_t{brd.bytes[1]} << 16) |
                      (std::uint32_t{brd.bytes[2]} << 8) | brd.bytes[3];
    v |= host;
    brd.bytes[0] = static_cast<std::uint8_t>(v >> 24);
    brd.bytes[1] = static_cast<std::uint8_t>(v >> 16);
    brd.bytes[2] = static_cast<std::uint8_t>(v >> 8);
    brd.bytes[3] = static_cast<std::uint8_t>(v);
    nla_put(msg->get(), IFA_BROADCAST, 4, brd.bytes.data());
  }
  return msg;
}

template <class T>
core::Result<std::vector<T>> DumpAll(int type, const void* header, std::size_t header_len,
                                     std::optional<T> (*parse)(nlmsghdr*), auto&& keep, bool strict = false) {
  // Runs a dump and collects what parse accepts and keep lets through. The header is read again on
  // each attempt, so it must stay alive for the whole call. The filter in keep is needed even when
  // the request names a family or index, as the kernel may send more than was asked for.
  std::vector<T> out;
  auto r = Dump([&]() { return NewMsg(type, NLM_F_DUMP, header, header_len); },
                [&](nlmsghdr* hdr) {
                  if (auto v = parse(hdr); v && keep(*v)) {
                    out.push_back(std::move(*v));
                  }
                },
                [&]() { out.clear(); }, strict);
  if (!r) {
    return core::Fail(r.error());
  }
  return out;
}

// Sends a request for one link and reads the link of the answer; ENODEV when
// the answer holds none.
core::Result<Link> RequestLink(nl_msg* msg) {
  // Filled by the handler while the exchange runs and looked at only after it succeeded. An error
  // from the kernel is passed on as it is.
  std::optional<Link> found;
  NetlinkSocket sk;
  if (auto r = sk.Open(); !r) {
    return core::Fail(r.error());
  }
  if (auto r = sk.Exchange(msg,
                           [&](nlmsghdr* hdr) {
                             if (auto l = ParseLink(hdr)) {
                               found = std::move(l);
                             }
                           });
      !r) {
    return core::Fail(r.error());
  }
  if (!found) {
    return core::Fail(KernelError(ENODEV));
  }
  return std::move(*found);
}

// Every link. RTEXT_FILTER_SKIP_STATS leaves out the per-protocol
// statistics of the address families (the kernel's IPv6 counters above all,
// a large share of the dump's cost); the link's own counters stay in.
core::Result<std::vector<Link>> DumpLinks(bool skip_stats) {
  std::vector<Link> out;
  auto r = Dump(
      [&]() -> core::Result<Msg> {
        auto msg = LinkMsg(RTM_GETLINK, NLM_F_DUMP, 0);
        // The mask is added anew on each attempt, because a retry builds its message from scratch.
        if (msg && skip_stats) {
          nla_put_u32(msg->get(), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
        }
        return msg;
      },
      [&](nlmsghdr* hdr) {
        if (auto l = ParseLink(hdr)) {
          out.push_back(std::move(*l));
        }
      },
      [&]() { out.clear(); });
  if (!r) {
    return core::Fail(r.error());
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

bool Link::Up() const { return (flags & IFF_UP) != 0; }

// Lower-case hex pairs joined by colons, at any length: the bytes 0x02 0x0a give "02:0a". A link
// without a hardware address gives an empty string.
std::string Link::MAC() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hardware_address.size() * 3);
  for (std::size_t i = 0; i < hardware_address.size(); ++i) {
    if (i > 0) {
      out.push_back(':');
    }
    out.push_back(kHex[hardware_address[i] >> 4]);
    out.push_back(kHex[hardware_address[i] & 0xf]);
  }
  return out;
}

// A copy of the table's entry, for callers that hand the error on by value.
core::Error KernelError(int errnum) { return KernelErrno(errnum); }

const core::Error& KernelErrno(int errnum) {
  static const core::Error unknown_range = core::Error::Sentinel("unknown error");
  // Numbers outside 0 to 200 share one error, which keeps the index below within the table.
  if (errnum < 0 || errnum > kMaxErrno) {
    return unknown_range;
  }
  return Table().sentinels[static_cast<std::size_t>(errnum)];
}

// The kernel's own limits for an interface name: 15 characters, since a 16-byte field also holds
// the NUL; not "." or ".." and no slash, as names become directories in sysfs. An embedded NUL is
// refused too, because the name is later sent as a C string and would be cut short there.
bool IsKernelLinkName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    if (c == '/' || c == ':' || core::IsSpaceASCII(c) || c == '\0') {
      return false;
    }
  }
  return true;
}

core::Result<std::vector<Link>> SystemNetlink::ListLinks() { return DumpLinks(true); }

core::Result<Link> SystemNetlink::LinkByName(std::string_view name) {
  // A name the kernel could never hold cannot exist, so the answer is "no such device" without
  // asking.
  if (!IsKernelLinkName(name)) {
    return core::Fail(KernelError(ENODEV));
  }
  auto msg = LinkMsg(RTM_GETLINK, 0, 0);
  if (!msg) {
    return core::Fail(msg.error());
  }
  // nla_put_string needs a terminated string, which a string_view does not promise.
  const std::string n(name);
  nla_put_string(msg->get(), IFLA_IFNAME, n.c_str());
  auto link = RequestLink(msg->get());
  // The kernel also finds links by an alternative name; only the real name counts.
  if (link && link->name != name) {
    return core::Fail(KernelError(ENODEV));
  }
  return link;
}

core::Result<Link> SystemNetlink::LinkByIndex(int index) {
  // Kernel indexes start at 1. An index of 0 would mean "not given" in the request, so it is
  // answered here.
  if (index <= 0) {
    return core::Fail(KernelError(ENODEV));
  }
  auto msg = LinkMsg(RTM_GETLINK, 0, index);
  if (!msg) {
    return core::Fail(msg.error());
  }
  return RequestLink(msg->get());
}

core::Result<std::vector<Address>> SystemNetlink::ListAddresses(int family, int index) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<std::uint8_t>(family);
  // The addresses of one link: the kernel filters by the index (strictly
  // checked requests), so the dump does not grow with the other links.
  ifa.ifa_index = static_cast<std::uint32_t>(index > 0 ? index : 0);
  return DumpAll<Address>(
      RTM_GETADDR, &ifa, sizeof ifa, &ParseAddress,
      [&](const Address& a) {
        // An index of 0 takes all links and AF_UNSPEC both families. The index is compared again
        // because older kernels ignore it in the request.
        return (index == 0 || a.index == index) && (family == AF_UNSPEC || a.family() == family);
      },
      index > 0);
}

core::Result<void> SystemNetlink::SetLinkUp(int index, bool up) {
  // IFF_UP is in the change mask both ways: for up the flag is set, for down it is 0 under the
  // same mask. Without the mask the kernel could not tell "clear this flag" from "leave it".
  auto msg = LinkMsg(RTM_SETLINK, 0, index, up ? IFF_UP : 0, IFF_UP);
  if (!msg) {
    return core::Fail(msg.error());
  }
  return Request(msg->get());
}

core::Result<void> SystemNetlink::SetLinkMTU(int index, int mtu) {
  if (mtu <= 0) {
    return core::Fail(KernelError(EINVAL));
  }
  auto msg = LinkMsg(RTM_SETLINK, 0, index);
  if (!msg) {
    return core::Fail(msg.error());
  }
  nla_put_u32(msg->get(), IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return Request(msg->get());
}

core::Result<void> SystemNetlink::SetLinkName(int index, std::string_view name) {
  if (!IsKernelLinkName(name)) {
    return core::Fail(KernelError(EINVAL));
  }
  auto msg = LinkMsg(RTM_SETLINK, 0, index);
  if (!msg) {
    return core::Fail(msg.error());
  }
  const std::string n(name);
  nla_put_string(msg->get(), IFLA_IFNAME, n.c_str());
  return Request(msg->get());
}

core::Result<void> SystemNetlink::SetLinkHardwareAddress(int index, const std::vector<std::uint8_t>& address) {
  if (address.empty() || address.size() > 32) {
    return core::Fail(KernelError(EINVAL));
  }
  auto msg = LinkMsg(RTM_SETLINK, 0, index);
  if (!msg) {
    return core::Fail(msg.error());
  }
  nla_put(msg->get(), IFLA_ADDRESS, static_cast<int>(address.size()), address.data());
  return Request(msg->get());
}

core::Result<void> SystemNetlink::AddAddress(int index, const core::IPPrefix& prefix) {
  // NLM_F_EXCL makes an address that is already there fail with EEXIST, which becomes
  // ErrorKind::kConflict, instead of being replaced.
  auto msg = AddressMsg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, prefix);
  if (!msg) {
    return core::Fail(msg.error());
  }
  return Request(msg->get());
}

core::Result<void> SystemNetlink::DeleteAddress(int index, const core::IPPrefix& prefix) {
  auto msg = AddressMsg(RTM_DELADDR, 0, index, prefix);
  if (!msg) {
    return core::Fail(msg.error());
  }
  return Request(msg->get());
}

core::Result<void> SystemNetlink::CreateVLAN(std::string_view name, int parent_index, int vlan_id, int mtu) {
  // VLAN ids have 12 bits, hence 0 to 4095; the check also keeps the narrowing to 16 bits below
  // from changing the value.
  if (!IsKernelLinkName(name) || vlan_id < 0 || vlan_id > 4095) {
    return core::Fail(KernelError(EINVAL));
  }
  auto msg = LinkMsg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
  if (!msg) {
    return core::Fail(msg.error());
  }
  nl_msg* m = msg->get();
  const std::string n(name);
  nla_put_string(m, IFLA_IFNAME, n.c_str());
  nla_put_u32(m, IFLA_LINK, static_cast<std::uint32_t>(parent_index));
  // Without the attribute the kernel chooses the MTU itself, so 0 or less means "no preference".
  if (mtu > 0) {
    nla_put_u32(m, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  }
  // The kind and its data are nested: LINKINFO holds KIND and DATA, and DATA holds the id.
  // nla_nest_end writes the final length of a nest, so the inner one has to be closed before the
  // outer one.
  nlattr* info = nla_nest_start(m, IFLA_LINKINFO);
  nla_put_string(m, IFLA_INFO_KIND, "vlan");
  nlattr* data = nla_nest_start(m, IFLA_INFO_DATA);
  nla_put_u16(m, IFLA_VLAN_ID, static_cast<std::uint16_t>(vlan_id));
  nla_nest_end(m, data);
  nla_nest_end(m, info);
  return Request(m);
}

core::Result<void> SystemNetlink::DeleteLink(int index) {
  auto msg = LinkMsg(RTM_DELLINK, 0, index);
  if (!msg) {
    return core::Fail(msg.error());
  }
  return Request(msg->get());
}

core::Result<std::vector<Route>> SystemNetlink::ListRoutes(int family) {
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(family);
  return DumpAll<Route>(RTM_GETROUTE, &rtm, sizeof rtm, &ParseRoute,
                        [&](const Route& r) { return family == AF_UNSPEC || r.family == family; });
}

core::Result<std::vector<Rule>> SystemNetlink::ListRules(int family) {
  fib_rule_hdr frh{};
  frh.family = static_cast<std::uint8_t>(family);
  return DumpAll<Rule>(RTM_GETRULE, &frh, sizeof frh, &ParseRule,
                       [&](const Rule& r) { return family == AF_UNSPEC || r.family == family; });
}

namespace {

// Sends a table dump with strict checking (the kernel then filters by table)
// and hands every route of the answer to visit until visit returns false; the
// rest of the dump is then dropped with the socket.
core::Result<void> DumpTableUntil(int family, std::uint32_t table, auto&& visit) {
  // A descriptor of its own rather than a NetlinkSocket: closing it throws away the unread part of
  // a dump that was left early.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    // The error is built from errno before closer runs at the return, so close cannot overwrite
    // it; the same holds for the sendto failure below.
    return core::Fail(KernelError(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  // Without strict checking (kernels before 4.20) the dump holds every table.
  const bool strict = ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one) == 0;
  struct {
    nlmsghdr nh;
    rtmsg rtm;
    nlattr table_attr;
    std::uint32_t table;
  } req{};
  // Shared by all threads, hence atomic.
  static std::atomic<std::uint32_t> seq{1};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq.fetch_add(1);
  req.rtm.rtm_family = static_cast<unsigned char>(family);
  // The 8-bit field can name tables up to 255 only; a larger one is left unspecified here and
  // named by the attribute.
  req.rtm.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
  req.table_attr.nla_len = NLA_HDRLEN + sizeof(std::uint32_t);
  req.table_attr.nla_type = strict ? RTA_TABLE : 0;
  req.table = table;
  // The strict request is 36 bytes: 16 of netlink header, 12 of rtmsg and 8 of table attribute.
  // Otherwise only the first 28 are sent, without the attribute.
  const std::size_t len = strict ? sizeof req : NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_len = static_cast<std::uint32_t>(len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return core::Fail(KernelError(errno));
  }
  // Only a dump the kernel filtered can be left early: an unfiltered one
  // walks the tables in an order of its own.
  return ReadAnswer(fd, DumpReadBuffer(), req.nh.nlmsg_seq, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) {
      return true;
    }
    const bool filtered = (h->nlmsg_flags & NLM_F_DUMP_FILTERED) != 0;
    auto r = ParseRoute(h);
    // Cloned entries are cached copies of a route, not entries of the table. The table is compared
    // here as well, for kernels that did not filter.
    if (!r || (r->flags & RTM_F_CLONED) != 0 || r->table != table) {
      return true;
    }
    // In an unfiltered dump reading goes on after visit returned false, and visit is called again
    // for later routes; it has to cope with that.
    return visit(*r) || !filtered;
  });
}

// Looks only at the bytes the family uses: 4 for IPv4, 16 otherwise.
bool IsZero(const core::IPAddress& a) {
  const std::size_t len = a.family == AF_INET ? 4 : 16;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(len),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

core::Result<std::vector<Route>> SystemNetlink::DefaultRoutes(int family, std::uint32_t table) {
  std::vector<Route> out;
  auto r = DumpTableUntil(family, table, [&](const Route& route) {
    if (route.IsDefault()) {
      out.push_back(route);
      return true;
    }
    // An IPv4 table is dumped in the order of destination addresses, the
    // routes to 0.0.0.0/N (the default among them) first: past them, no
    // default route follows.
    return family != AF_INET || IsZero(route.dst->address);
  });
  if (!r) {
    return core::Fail(r.error());
  }
  return out;
}

std::unique_ptr<LinkView> SystemNetlink::WatchLinks() { return std::make_unique<LinkWatcher>(); }

// The general form for any Netlink: it lists all routes of the family and picks out the table's
// defaults, where SystemNetlink asks the kernel for the one table.
core::Result<std::vector<Route>> Netlink::DefaultRoutes(int family, std::uint32_t table) {
  auto routes = ListRoutes(family);
  if (!routes) {
    return core::Fail(routes.error());
  }
  std::vector<Route> out;
  for (Route& r : *routes) {
    if (r.family == family && r.table == table && r.IsDefault()) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::unique_ptr<LinkView> Netlink::WatchLinks() { return std::make_unique<LinkDumpView>(*this); }

// One instance for the whole process, created on first use. The requests above keep nothing in it,
// as each opens its own socket.
Netlink& DefaultNetlink() {
  static SystemNetlink instance;
  return instance;
}

std::optional<Route> ParseRouteMessage(nlmsghdr* hdr) { return ParseRoute(hdr); }

// Parses a link message only when it is about the link itself. Bridges send the same message types
// under AF_BRIDGE, where a removal means that a port left its bridge while the link lives on. The
// length is checked first because the family is read before ParseLink makes its own check.
std::optional<Link> ParseLinkMessage(nlmsghdr* hdr) {
  if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)) ||
      static_cast<const ifinfomsg*>(nlmsg_data(hdr))->ifi_family != AF_UNSPEC) {
    return std::nullopt;
  }
  return ParseLink(hdr);
}

std::optional<Address> ParseAddressMessage(nlmsghdr* hdr) { return ParseAddress(hdr); }

}  // namespace quenzo::host
