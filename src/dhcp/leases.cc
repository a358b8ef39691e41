/*
 * Turns the text of dnsmasq's lease file into lease entries and combines them with the stored
 * reservations into one list ordered by address. ParseDnsmasqLeases splits each line, and
 * LeaseOfLine builds its entry with the help of PoolMatcher for the server and ZoneOffsets for the
 * zone. MergeLeases then rewrites entries through ReservationIndex, appends the waiting
 * reservations and sorts. LeaseListingBuilder runs the same helpers one by one without building
 * every entry, so its order and merging rules have to stay equal to those of MergeLeases.
 */
#include "dhcp/leases.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "core/strings.h"
#include "core/validate.h"
#include "dhcp/server_config.h"
#include "dnsmasq/forms.h"

namespace quenzo::dhcp {

namespace {

constexpr std::string_view kNeverStatic = "never (static)";

// "aa:bb:cc:dd:ee:ff" in any case as a number, so that MACs compare without
// regard to case and without building lower-case copies.
std::optional<std::uint64_t> PackMAC(std::string_view mac) {
  if (mac.size() != 17) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 17; i += 3) {
    int hi = core::HexDigitValue(mac[i]);
    int lo = core::HexDigitValue(mac[i + 1]);
    // The last pair starts at 15, so index 17 would lie past the end; the bound skips the colon
    // test there.
    if (hi < 0 || lo < 0 || (i + 2 < 17 && mac[i + 2] != ':')) {
      return std::nullopt;
    }
    // Six bytes fill 48 bits, first byte highest: "00:00:00:00:01:0A" gives 1 * 256 + 10 = 266.
    v = (v << 8) | static_cast<std::uint64_t>(hi * 16 + lo);
  }
  return v;
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the smallest int64, takes 20 characters, so to_chars cannot run out of room
  // and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<std::uint32_t> LeaseIPv4(std::string_view text) {
  if (auto v4 = dnsmasq::ParseIPv4(text)) {
    return v4;
  }
  auto ip = core::ParseIP(text);
  if (!ip) {
    return std::nullopt;
  }
  core::IPAddress a = ip->Unmap();
  if (!a.Is4()) {
    return std::nullopt;
  }
  // First byte highest, so that numeric order is address order and pools can be compared as
  // ranges.
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
         std::uint32_t{a.bytes[3]};
}

std::int32_t ZoneOffsets::At(std::int64_t unix_seconds) {
  // Rounds down for negative times too: -1 gives (-1 - 899) / 900 = -1, the quarter hour starting
  // at -900, where plain division would give 0.
  std::int64_t bucket = unix_seconds >= 0 ? unix_seconds / 900 : (unix_seconds - 899) / 900;
  if (bucket != bucket_) {
    bucket_ = bucket;
    offset_ = core::Time::FromUnix(bucket * 900).Local().Offset();
  }
  return offset_;
}

LeaseLineFields SplitLeaseLine(std::string_view line) {
  LeaseLineFields out;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size() && n < 5) {
    while (i < line.size() && core::IsSpaceASCII(line[i])) {
      ++i;
    }
    // Trailing blanks end the line here; otherwise they would add an empty field to the count.
    if (i == line.size()) {
      break;
    }
    std::size_t start = i;
    while (i < line.size() && !core::IsSpaceASCII(line[i])) {
      ++i;
    }
    // The fields are views into the line, so its buffer must outlive them.
    out.fields[n++] = line.substr(start, i - start);
  }
  out.count = n < 3 ? 0 : n;
  return out;
}

std::int64_t LeaseLineFields::Expiry() const {
  std::int64_t expiry = 0;
  // The whole field must be a number that fits: "12x" stops early and an overflow sets ec, and
  // both give 0.
  if (auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), expiry);
      ec != std::errc() || p != fields[0].data() + fields[0].size()) {
    return 0;
  }
  return expiry;
}

DHCPLease LeaseOfLine(const LeaseLineFields& line, const PoolMatcher& servers, const core::Time& now,
                      ZoneOffsets& offsets) {
  const auto& fields = line.fields;
  const std::size_t n = line.count;
  const std::int64_t expiry = line.Expiry();
  DHCPLease l;
  l.id.reserve(6 + fields[1].size());
  l.id = "lease-";
  // Drops the colons and keeps the case: "aa:bb:01" gives "lease-aabb01". Without a colon left,
  // substr takes the rest and the loop ends.
  for (std::string_view mac = fields[1]; !mac.empty();) {
    std::size_t colon = mac.find(':');
    l.id.append(mac.substr(0, colon));
    mac = colon == std::string_view::npos ? std::string_view() : mac.substr(colon + 1);
  }
  l.address = fields[2];
  l.mac_address = fields[1];
  l.hostname = n >= 4 ? fields[3] : std::string_view("*");
  if (n >= 5 && fields[4] != "*") {
    l.client_id = fields[4];
  }
  l.server = servers.Match(l.address);
  l.expires_at = core::Time::FromUnix(expiry, 0, offsets.At(expiry));
  l.expires_in = LeaseExpiresIn(expiry, now);
  l.dynamic = true;
  l.status = "bound";
  return l;
}

// Only a reference to statics is kept, so the vector must outlive the index and keep its order,
// since the maps hold positions.
ReservationIndex::ReservationIndex(const std::vector<DHCPLease>& statics) : statics_(statics) {
  by_mac_.reserve(statics.size());
  for (std::size_t i = 0; i < statics.size(); ++i) {
    if (auto packed = PackMAC(statics[i].mac_address)) {
      // Assignment overwrites an earlier position, which is how the last reservation wins; emplace
      // would keep the first.
      by_mac_[*packed] = i;
    } else {
      by_text_[core::ToLowerASCII(statics[i].mac_address)] = i;
    }
  }
}

std::optional<std::size_t> ReservationIndex::Find(std::string_view mac) const {
  if (auto packed = PackMAC(mac)) {
    auto it = by_mac_.find(*packed);
    return it == by_mac_.end() ? std::nullopt : std::optional(it->second);
  }
  // Spares the lower-case copy for each odd MAC when no reservation has such a form.
  if (by_text_.empty()) {
    return std::nullopt;
  }
  auto it = by_text_.find(core::ToLowerASCII(mac));
  return it == by_text_.end() ? std::nullopt : std::optional(it->second);
}

// With the same MAC at positions 0 and 2, Find gives 2, so 0 does not stand and 2 does.
bool ReservationIndex::Stands(std::size_t i) const { return Find(statics_[i].mac_address) == i; }

// Address, host name, server and expires_at stay those of the lease. The fixed expires_in and the
// changed status also keep EncodeLeaseChunk from leaving a hole for this entry.
void TakeReservation(DHCPLease& e, const DHCPLease& s) {
  e.id = s.id;
  e.dynamic = false;
  e.status = "static";
  e.comment = s.comment;
  e.disabled = s.disabled;
  e.expires_in = kNeverStatic;
}

DHCPLease WaitingLease(const DHCPLease& s) {
  DHCPLease w = s;
  w.dynamic = false;
  w.status = "waiting";
  w.expires_in = kNeverStatic;
  return w;
}

PoolMatcher::PoolMatcher(const std::vector<DHCPServerInstance>& servers) {
  for (const auto& s : servers) {
    AddressPool pool = ParseAddressPool(s.address_pool);
    if (pool.start.empty() || pool.end.empty()) {
      continue;
    }
    auto start = LeaseIPv4(pool.start);
    auto end = LeaseIPv4(pool.end);
    if (start && end) {
      pools_.push_back({*start, *end, s.name});
    }
  }
}

const std::string& PoolMatcher::Match(std::optional<std::uint32_t> address) const {
  if (address) {
    // Both ends belong to the pool, and where pools overlap the earlier server wins. The returned
    // name lives in the matcher.
    for (const auto& p : pools_) {
      if (*address >= p.start && *address <= p.end) {
        return p.name;
      }
    }
  }
  return fallback_;
}

const std::string& PoolMatcher::Match(std::string_view address) const { return Match(LeaseIPv4(address)); }

std::string LeaseExpiresIn(std::int64_t expiry_unix, const core::Time& now) {
  // The expiry is a whole second: it lies after now exactly when it is at
  // least one second after now's second.
  std::int64_t left = expiry_unix - now.UnixSeconds();
  if (left <= 0) {
    return "expired";
  }
  // Whole minutes of what is left, now's fraction of a second taken off.
  if (now.Nanosecond() > 0) {
    // With 3660 seconds between the whole seconds and now half a second in, 3659 remain: 60 whole
    // minutes, "1h 0m" instead of "1h 1m". This follows the test above, so a lease with under a
    // second left reads "0h 0m", not "expired".
    --left;
  }
  std::int64_t minutes = left / 60;
  std::string out;
  AppendInt(out, minutes / 60);
  out += "h ";
  AppendInt(out, minutes % 60);
  out += 'm';
  return out;
}

std::vector<DHCPLease> ParseDnsmasqLeases(std::string_view content, const PoolMatcher& servers, const core::Time& now) {
  std::vector<DHCPLease> out;
  // One more than the newlines, for a last line that has none.
  out.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  ZoneOffsets offsets;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    const LeaseLineFields fields = SplitLeaseLine(line);
    if (fields.count == 0) {
      continue;
    }
    out.push_back(LeaseOfLine(fields, servers, now, offsets));
  }
  return out;
}

std::vector<DHCPLease> MergeLeases(std::vector<DHCPLease> entries, const std::vector<DHCPLease>& statics) {
  const ReservationIndex reservations(statics);
  std::vector<bool> seen(statics.size(), false);
  for (auto& e : entries) {
    auto i = reservations.Find(e.mac_address);
    if (!i) {
      continue;
    }
    // Marked by position, so several lines with one MAC all take the reservation and it is not
    // listed again as waiting.
    seen[*i] = true;
    TakeReservation(e, statics[*i]);
  }
  for (std::size_t i = 0; i < statics.size(); ++i) {
    // Only the reservation that stands for its MAC is listed.
    if (seen[i] || !reservations.Stands(i)) {
      continue;
    }
    entries.push_back(WaitingLease(statics[i]));
  }

  // Sort by address; keys computed once. Addresses that are not IPv4 go
  // last. The entries are put in place by following the permutation's
  // cycles, so no second list of entries is built.
  std::vector<std::uint64_t> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto v4 = LeaseIPv4(entries[i].address);
    // One above the highest IPv4 number, hence last; the stable sort below keeps equal keys in
    // their present order.
    keys[i] = v4 ? *v4 : (std::uint64_t{1} << 32);
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Position i takes entries[order[i]]; walk the cycle through i.
    if (order[i] == i || order[i] == entries.size()) {
      continue;
    }
    // For order {2, 0, 1}: entry 0 is held, position 0 takes entry 2, position 2 takes entry 1,
    // and position 1, whose source is 0, gets the held one.
    DHCPLease held = std::move(entries[i]);
    std::size_t at = i;
    while (order[at] != i) {
      std::size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = entries.size();  // placed
      at = from;
    }
    entries[at] = std::move(held);
    order[at] = entries.size();
  }
  return entries;
}

std::map<std::string, std::int64_t> CountLeasesByServer(const std::vector<DHCPLease>& entries) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& e : entries) {
    // A new name starts at zero, so a server without entries is absent from the map rather than
    // listed with 0.
    ++counts[e.server];
  }
  return counts;
}

}  // namespace quenzo::dhcp
