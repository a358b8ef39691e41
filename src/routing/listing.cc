/*
 * Builds one sorted list of IPv4 routes from the kernel's dump and the stored routes, then hands
 * it out as records or JSON. AddKernelRoute collects fixed-size entries; Finish resolves table
 * names, pairs stored routes with entries, adds copies for the unmatched ones, sorts and marks
 * ECMP. The readers come last, because order_ is empty until Finish has filled it. Entry numbers
 * are split at kernel_.size(), so kernel_ must not grow once Finish has begun. Materialize makes
 * the full record of a kernel entry only when it is read.
 */
#include "routing/listing.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

#include "core/json.h"
#include "routing/routes.h"

namespace quenzo::routing {
namespace {

// Hash look-ups by string_view into sets and maps of strings.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using TextIndex = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Dotted IPv4 text of four bytes; returns the length written (at most 15).
std::size_t FormatV4(const std::uint8_t* b, char* out) {
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      // The tens digit is written even when it is 0, so 105 becomes "105" and not "15".
      v %= 100;
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else {
      *p++ = static_cast<char>('0' + v);
    }
    if (i < 3) {
      *p++ = '.';
    }
  }
  *p = '\0';
  // The terminating NUL is not counted, so a caller can go on writing at out + n, as
  // AddKernelRoute does for the prefix length.
  return static_cast<std::size_t>(p - out);
}

bool MulticastText(std::string_view dst) {
  return dst == "224.0.0.0/4" || dst.starts_with("224.") || dst.starts_with("ff");
}

// Joins the parts with a NUL byte so that different pairs cannot run together: ("ab", "c") and
// ("a", "bc") would otherwise give the same key.
std::string Key(std::string_view dst, std::string_view table) {
  std::string k;
  k.reserve(dst.size() + table.size() + 1);
  k.append(dst).push_back('\0');
  k.append(table);
  return k;
}

// Extends the two-part key by the gateway. An empty gateway still adds the separator, so an entry
// without one has a key of its own here.
std::string Key(std::string_view dst, std::string_view table, std::string_view gateway) {
  std::string k = Key(dst, table);
  k.push_back('\0');
  k.append(gateway);
  return k;
}

// What a stored route lends to the listed entry it matches.
void LendHealth(const RouteItem& s, RouteItem& out) {
  out.id = s.id;
  out.comment = s.comment;
  out.check_gateway = s.check_gateway;
  out.check_target = s.check_target;
  out.check_interval = s.check_interval;
  out.check_threshold = s.check_threshold;
  out.health_status = s.health_status;
  out.health_rtt_ms = s.health_rtt_ms;
  out.health_loss_pct = s.health_loss_pct;
  out.health_fail_count = s.health_fail_count;
  out.health_last_check = s.health_last_check;
  out.is_static = true;
  out.dynamic = false;
  out.protocol = "static";
}

// --- JSON --------------------------------------------------------------------

bool PlainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

void Str(std::string& out, std::string_view s) {
  if (PlainText(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Escapes, replacement of bad UTF-8 and the HTML escapes: exactly the codec's.
  core::json::Writer w(out);
  w.String(s);
}

void Num(std::string& out, double d) {
  core::json::Writer w(out);
  w.Double(d);
}

void Int(std::string& out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion always
  // fits. to_chars writes no NUL, hence the append by end pointer.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void Bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Writes the braces and commas of one JSON object: the constructor opens it and the destructor
// closes it, so the object is complete only when the scope ends. Copying is disabled because a
// second destructor would add a second closing brace.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Obj() { out_.push_back('}'); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Writes the separator and the key, then returns the buffer, to which the caller must append
  // exactly one value. The key is not escaped, so it has to be plain text.
  std::string& Key(std::string_view k) {
    if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Fields appear in the order of the calls below, so moving one changes the output bytes. Texts and
// numbers passed with true are left out when empty or 0; flags are written even when false.
void AppendRouteJSON(std::string& out, const RouteItem& r) {
  Obj o(out);
  auto str = [&](std::string_view k, const std::string& v, bool omit_empty = false) {
    if (!omit_empty || !v.empty()) {
      Str(o.Key(k), v);
    }
  };
  auto num = [&](std::string_view k, std::int64_t v, bool omit_empty = false) {
    if (!omit_empty || v != 0) {
      Int(o.Key(k), v);
    }
  };
  // Zero is left out, so a loss of 0 percent produces no health_loss_pct field at all.
  auto dbl = [&](std::string_view k, double v) {
    if (v != 0) {
      Num(o.Key(k), v);
    }
  };
  auto flag = [&](std::string_view k, bool v) { Bool(o.Key(k), v); };
  str("id", r.id);
  str("dst_address", r.dst_address);
  str("gateway", r.gateway);
  str("interface", r.interface);
  num("distance", r.distance);
  str("protocol", r.protocol, true);
  str("routing_table", r.routing_table);
  num("table_id", r.table_id);
  flag("active", r.active);
  flag("dynamic", r.dynamic);
  flag("connect", r.connect);
  flag("static", r.is_static);
  flag("ecmp", r.ecmp);
  flag("multicast", r.multicast);
  flag("is_multipath", r.is_multipath);
  flag("disabled", r.disabled);
  str("comment", r.comment, true);
  str("check_gateway", r.check_gateway, true);
  str("check_target", r.check_target, true);
  num("check_interval", r.check_interval, true);
  num("check_threshold", r.check_threshold, true);
  str("health_status", r.health_status, true);
  dbl("health_rtt_ms", r.health_rtt_ms);
  dbl("health_loss_pct", r.health_loss_pct);
  num("health_fail_count", r.health_fail_count, true);
  str("health_last_check", r.health_last_check, true);
  str("old_dst_address", r.old_dst_address, true);
  str("old_gateway", r.old_gateway, true);
  str("old_routing_table", r.old_routing_table, true);
  // Tests for presence, not value: an old distance of 0 is still written, unlike the fields that
  // are omitted at 0.
  if (r.old_distance) {
    num("old_distance", *r.old_distance);
  }
  str("old_interface", r.old_interface, true);
}

// ---------------------------------------------------------------------------

void RouteListing::AddKernelRoute(const host::Route& route) {
  if (route.family != AF_INET || route.table == kProbeTable) {
    return;
  }
  KernelEntry e;
  e.table = route.table;
  // Both start as the kernel's priority. Finish may replace distance by a stored one, while metric
  // keeps the kernel's number for naming the protocol.
  e.metric = route.priority;
  e.distance = route.priority;
  e.protocol = static_cast<std::uint8_t>(route.protocol);
  e.scope = static_cast<std::uint8_t>(route.scope);
  e.type = static_cast<std::uint8_t>(route.type);
  if (route.dst && route.dst->address.Is4()) {
    std::size_t n = FormatV4(route.dst->address.bytes.data(), e.dst);
    e.dst[n++] = '/';
    auto [end, ec] = std::to_chars(e.dst + n, e.dst + sizeof e.dst - 1, route.dst->bits);
    *end = '\0';
  } else {
    // A route without an IPv4 destination is listed as the default route; sizeof includes the NUL.
    std::memcpy(e.dst, "0.0.0.0/0", sizeof "0.0.0.0/0");
  }
  e.multicast = route.type == kTypeMulticast || MulticastText(e.dst);
  // Registers the table id with an empty text, which Finish fills in. Materialize relies on this
  // when it looks the table up with at().
  table_text_.try_emplace(e.table);
  // Adds one entry per next hop, each a copy of the shared fields in e. A gateway that is absent
  // or not IPv4 leaves the text empty, which later means "no gateway".
  auto hop = [&](const std::optional<core::IPAddress>& gw, int oif, bool multipath) {
    KernelEntry h = e;
    h.oif = oif;
    h.multipath = multipath;
    if (gw && gw->Is4()) {
      FormatV4(gw->bytes.data(), h.gateway);
    }
    kernel_.push_back(h);
  };
  if (route.multipath.empty()) {
    hop(route.gateway, route.oif, false);
  } else {
    for (const host::NextHop& nh : route.multipath) {
      hop(nh.gateway, nh.oif, true);
    }
  }
}

// The view points into kernel_ or copies_, so it holds only while those vectors are not changed.
// GatewayOf follows the same rule.
std::string_view RouteListing::DstOf(std::uint32_t i) const {
  return i < kernel_.size() ? std::string_view(kernel_[i].dst)
                            : std::string_view(copies_[i - kernel_.size()].item.dst_address);
}

std::string_view RouteListing::GatewayOf(std::uint32_t i) const {
  return i < kernel_.size() ? std::string_view(kernel_[i].gateway)
                            : std::string_view(copies_[i - kernel_.size()].item.gateway);
}

std::int64_t RouteListing::DistanceOf(std::uint32_t i) const {
  return i < kernel_.size() ? kernel_[i].distance : copies_[i - kernel_.size()].item.distance;
}

// Call this once, after the last AddKernelRoute: copies_ and lent distances are not reset, so a
// second run would append the unmatched stored routes again.
void RouteListing::Finish(const TableMap& tables, const std::unordered_map<int, std::string>& links,
                          const std::vector<RouteItem>& stored) {
  for (auto& [id, text] : table_text_) {
    text = tables.Text(id);
  }
  links_ = links;
  // The listing keeps its own copy because an overlay is an index into this vector, and
  // Materialize reads it long after the caller's list may be gone.
  stored_ = stored;

  // Merge: the first entry of each wanted (destination, table) and
  // (destination, table, gateway), in listing order.
  TextSet wanted;
  for (const RouteItem& s : stored_) {
    wanted.insert(s.dst_address);
  }
  TextIndex first_by_dst;
  TextIndex first_by_gw;
  if (!wanted.empty()) {
    for (std::uint32_t i = 0; i < kernel_.size(); ++i) {
      const KernelEntry& e = kernel_[i];
      // Skips destinations no stored route asks for before any key is built, so a large kernel
      // table costs one look-up per entry instead of two string keys.
      if (wanted.find(std::string_view(e.dst)) == wanted.end()) {
        continue;
      }
      const std::string& table = table_text_.at(e.table);
      // try_emplace keeps the number already present, which is what makes the first entry in
      // kernel order win.
      first_by_dst.try_emplace(Key(e.dst, table), i);
      first_by_gw.try_emplace(Key(e.dst, table, e.gateway), i);
    }
  }
  for (std::size_t si = 0; si < stored_.size(); ++si) {
    const RouteItem& s = stored_[si];
    // A stored route without a gateway matches on destination and table alone, whatever gateway
    // the entry has.
    const TextIndex& index = s.gateway.empty() ? first_by_dst : first_by_gw;
    auto it = s.gateway.empty() ? index.find(Key(s.dst_address, s.routing_table))
                                : index.find(Key(s.dst_address, s.routing_table, s.gateway));
    if (it != index.end()) {
      const std::uint32_t i = it->second;
      if (i < kernel_.size()) {
        KernelEntry& e = kernel_[i];
        // When several stored routes match one kernel entry, the last one provides the overlay.
        // The distance behaves differently: the first positive one fills a 0 and then stays, so
        // stored distances 5 and 7 leave 5.
        e.overlay = static_cast<std::int32_t>(si);
        if (s.distance > 0 && e.distance == 0) {
          e.distance = s.distance;
        }
      } else {
        RouteItem& c = copies_[i - kernel_.size()].item;
        LendHealth(s, c);
        if (s.distance > 0 && c.distance == 0) {
          c.distance = s.distance;
        }
      }
      continue;
    }
    Copy c;
    c.item = s;
    // No kernel entry or earlier copy matched, so the route is listed as inactive whatever its
    // stored flags say.
    c.item.active = false;
    c.item.is_static = true;
    c.item.dynamic = false;
    c.item.protocol = "static";
    copies_.push_back(std::move(c));
    // Taken after the push: with 3 kernel entries and the first copy, 3 + 1 - 1 = 3, which maps
    // back to copies_[0].
    const auto i = static_cast<std::uint32_t>(kernel_.size() + copies_.size() - 1);
    // Makes the copy visible to later stored routes, so a duplicate lends to it instead of adding
    // another. Keys already held by an earlier entry are left alone.
    first_by_dst.try_emplace(Key(s.dst_address, s.routing_table), i);
    first_by_gw.try_emplace(Key(s.dst_address, s.routing_table, s.gateway), i);
  }

  // Sort by table text, destination text, gateway text. Table texts are
  // ranked once, so most comparisons look at numbers and short texts.
  std::vector<std::string_view> texts;
  // These views point into table_text_ and copies_, so neither may change until the ranks have
  // been assigned.
  for (const auto& [id, text] : table_text_) {
    texts.push_back(text);
  }
  for (const Copy& c : copies_) {
    texts.push_back(c.item.routing_table);
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // The position in the sorted, duplicate-free list. Every text asked for is in it, so equal texts
  // share a rank: with "lan" and "main", each "main" gets 1, even when it comes from a copy.
  auto rank = [&](std::string_view t) {
    return static_cast<std::uint32_t>(std::lower_bound(texts.begin(), texts.end(), t) - texts.begin());
  };
  std::unordered_map<std::uint32_t, std::uint32_t> rank_of_table;
  for (const auto& [id, text] : table_text_) {
    rank_of_table[id] = rank(text);
  }
  for (KernelEntry& e : kernel_) {
    e.table_rank = rank_of_table[e.table];
  }
  for (Copy& c : copies_) {
    c.table_rank = rank(c.item.routing_table);
  }
  const std::size_t total = kernel_.size() + copies_.size();
  order_.resize(total);
  for (std::uint32_t i = 0; i < total; ++i) {
    order_[i] = i;
  }
  auto rank_at = [&](std::uint32_t i) {
    return i < kernel_.size() ? kernel_[i].table_rank : copies_[i - kernel_.size()].table_rank;
  };
  // Only the numbers in order_ move, so overlays and entry numbers stay valid. Stability keeps
  // entries that tie on all three texts in their earlier order, kernel entries before copies.
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = rank_at(a);
    const std::uint32_t rb = rank_at(b);
    if (ra != rb) {
      return ra < rb;
    }
    if (int c = DstOf(a).compare(DstOf(b)); c != 0) {
      return c < 0;
    }
    return GatewayOf(a) < GatewayOf(b);
  });

  // ECMP: entries that are active and not disabled sharing destination,
  // table and distance. Equal destination and table texts are adjacent now.
  auto active = [&](std::uint32_t i) {
    if (i < kernel_.size()) {
      return true;  // kernel entries are active and never disabled
    }
    const RouteItem& c = copies_[i - kernel_.size()].item;
    return c.active && !c.disabled;
  };
  std::vector<std::pair<std::int64_t, int>> counts;
  // Each run covers one destination in one table. The first pass counts active entries per
  // distance and the second marks them: distances 10, 10 and 20 give counts of 2 and 1, so only
  // the two at 10 are shared.
  for (std::size_t run = 0; run < order_.size();) {
    std::size_t end = run + 1;
    while (end < order_.size() && rank_at(order_[end]) == rank_at(order_[run]) &&
           DstOf(order_[end]) == DstOf(order_[run])) {
      ++end;
    }
    counts.clear();
    for (std::size_t k = run; k < end; ++k) {
      if (!active(order_[k])) {
        continue;
      }
      const std::int64_t d = DistanceOf(order_[k]);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == d; });
      if (it == counts.end()) {
        counts.emplace_back(d, 1);
      } else {
        ++it->second;
      }
    }
    for (std::size_t k = run; k < end; ++k) {
      const std::uint32_t i = order_[k];
      bool shared = false;
      if (active(i)) {
        const std::int64_t d = DistanceOf(i);
        // The search cannot miss, because the first pass counted this same entry under the same
        // distance; an inactive entry never gets here.
        shared = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == d; })->second > 1;
      }
      if (i < kernel_.size()) {
        KernelEntry& e = kernel_[i];
        e.ecmp = e.ecmp || e.multipath || shared;
      } else {
        RouteItem& c = copies_[i - kernel_.size()].item;
        c.ecmp = c.ecmp || c.is_multipath || shared;
        // Kernel entries had their multicast mark set in AddKernelRoute; copies have not been
        // tested against their destination text before this point.
        c.multicast = c.multicast || MulticastText(c.dst_address);
      }
    }
    run = end;
  }
}

// Fills a record that ToJSON reuses from one entry to the next, so each field has to be set or
// cleared on both paths. A field skipped here would show the previous route's value.
void RouteListing::Materialize(const KernelEntry& e, RouteItem& out) const {
  const bool dynamic = IsDynamicProtocol(e.protocol);
  // Dynamic and static protocols overrule the link scope: a link-scope route with the static
  // protocol counts as static, not as connected.
  const bool direct = (e.scope == kScopeLink || e.protocol == kProtoKernel) && !dynamic && e.protocol != kProtoStatic;
  out.dst_address.assign(e.dst);
  out.gateway.assign(e.gateway);
  auto link = links_.find(e.oif);
  if (link != links_.end()) {
    out.interface = link->second;
  } else {
    out.interface.clear();
  }
  out.distance = e.distance;
  out.routing_table = table_text_.at(e.table);
  out.table_id = e.table;
  out.active = true;
  out.connect = direct;
  out.dynamic = dynamic;
  out.is_static = !direct && !dynamic;
  out.ecmp = e.ecmp;
  out.multicast = e.multicast || MulticastText(out.dst_address);
  out.is_multipath = e.multipath;
  out.disabled = false;
  // Uses metric rather than distance, so a distance lent by a stored route does not affect the
  // name.
  out.protocol = RouteProtocolName(e.protocol, e.metric, direct, e.multicast);
  out.old_dst_address.clear();
  out.old_gateway.clear();
  out.old_routing_table.clear();
  out.old_distance.reset();
  out.old_interface.clear();
  // The matched stored route supplies the id, comment and health fields and overrides the protocol
  // name set above, so the return skips the defaults below.
  if (e.overlay >= 0) {
    LendHealth(stored_[static_cast<std::size_t>(e.overlay)], out);
    return;
  }
  // Without a gateway the interface name takes its place in the id; that name is empty when the
  // link index is unknown.
  out.id = KernelRouteID(e.table, out.dst_address, e.gateway[0] != '\0' ? out.gateway : out.interface);
  out.comment.clear();
  out.check_gateway.clear();
  out.check_target.clear();
  out.check_interval = 0;
  out.check_threshold = 0;
  out.health_status.clear();
  out.health_rtt_ms = 0;
  out.health_loss_pct = 0;
  out.health_fail_count = 0;
  out.health_last_check.clear();
}

// The index is not checked: i must be below size(), which is 0 before Finish.
RouteItem RouteListing::At(std::size_t i) const {
  const std::uint32_t n = order_[i];
  if (n < kernel_.size()) {
    RouteItem r;
    Materialize(kernel_[n], r);
    return r;
  }
  return copies_[n - kernel_.size()].item;
}

int RouteListing::ProtocolAt(std::size_t i) const {
  const std::uint32_t n = order_[i];
  // Gives the kernel's number even for an entry with an overlay, whose text protocol reads
  // "static".
  return n < kernel_.size() ? kernel_[n].protocol : -1;
}

std::vector<RouteItem> RouteListing::ToItems() const {
  std::vector<RouteItem> out;
  out.reserve(order_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    out.push_back(At(i));
  }
  return out;
}

std::string RouteListing::ToJSON() const {
  std::string out;
  // The 330 bytes per entry are only an estimate that saves regrowth; longer routes still fit
  // because the string grows. The 4 covers the brackets and the newline.
  out.reserve(order_.size() * 330 + 4);
  out.push_back('[');
  RouteItem scratch;  // reused: its texts keep their buffers between entries
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (k > 0) {
      out.push_back(',');
    }
    const std::uint32_t n = order_[k];
    if (n < kernel_.size()) {
      Materialize(kernel_[n], scratch);
      AppendRouteJSON(out, scratch);
    } else {
      // Copies already hold a complete record, so they are written directly without going through
      // scratch.
      AppendRouteJSON(out, copies_[n - kernel_.size()].item);
    }
  }
  // The newline belongs to the body form, so an empty listing gives "[]" followed by a newline.
  out += "]\n";
  return out;
}

}  // namespace quenzo::routing
