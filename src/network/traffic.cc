/*
 * Turns the kernel's interface counters into transfer rates and hands the results from one thread
 * to another. ReadProcNetDev parses the counters into a reading stamped with the caller's time,
 * and BuildSnapshot compares two readings to get rates, totals and their readable forms. No
 * reading is kept here, so the caller holds the previous one and passes it back in. TrafficQueue
 * then carries snapshots to a consumer that either blocks in Pop or is told through a listener;
 * one mutex guards its state and is never held while the listener runs.
 */
#include "network/traffic.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.h"
#include "core/strings.h"
#include "host/settings_file.h"

namespace quenzo::network {

// The quoted keys are what JSON readers see, and some differ from the member: rx_bytes_per_sec
// goes out as "rx_bytes_sec". A member can be renamed freely, a key cannot.
QUENZO_JSON_DEFINE(InterfaceLiveRate, F("name", &InterfaceLiveRate::name),
                   F("rx_bytes_sec", &InterfaceLiveRate::rx_bytes_per_sec),
                   F("tx_bytes_sec", &InterfaceLiveRate::tx_bytes_per_sec), F("rx_human", &InterfaceLiveRate::rx_human),
                   F("tx_human", &InterfaceLiveRate::tx_human), F("rx_bytes", &InterfaceLiveRate::rx_bytes),
                   F("tx_bytes", &InterfaceLiveRate::tx_bytes), F("rx_packets", &InterfaceLiveRate::rx_packets),
                   F("tx_packets", &InterfaceLiveRate::tx_packets), F("rx_errors", &InterfaceLiveRate::rx_errors),
                   F("tx_errors", &InterfaceLiveRate::tx_errors), F("rx_dropped", &InterfaceLiveRate::rx_dropped),
                   F("tx_dropped", &InterfaceLiveRate::tx_dropped));

QUENZO_JSON_DEFINE(TrafficSnapshot, F("timestamp", &TrafficSnapshot::timestamp),
                   F("interfaces", &TrafficSnapshot::interfaces),
                   F("total_rx_bytes_sec", &TrafficSnapshot::total_rx_rate),
                   F("total_tx_bytes_sec", &TrafficSnapshot::total_tx_rate),
                   F("total_rx_human", &TrafficSnapshot::total_rx_human),
                   F("total_tx_human", &TrafficSnapshot::total_tx_human));

namespace {

// The blanks of a /proc/net/dev line: ASCII white space but '\n', at which
// the text is cut into lines first.
constexpr std::string_view kBlanks = " \t\r\v\f";

bool IsSpace(char c) { return c != '\n' && core::IsSpaceASCII(c); }

// The whole field must be a number that fits 64 bits. An empty field, "12x", "-1" or an overflow
// gives 0, so one odd column does not cost the interface its other counters.
std::uint64_t ParseCounter(std::string_view field) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || p != field.data() + field.size()) {
    return 0;
  }
  return v;
}

// Links left out here still appear in the snapshot with their own rates; they only do not add to
// the totals. The prefix test covers "dummy0" and the like.
bool Counted(std::string_view name) { return name != "lo" && !name.starts_with("dummy"); }

}  // namespace

// The two heading lines of /proc/net/dev hold no colon and drop out by that test. If a name occurs
// twice, the later line wins.
std::map<std::string, RawNetDevStat, std::less<>> ParseProcNetDev(std::string_view text) {
  std::map<std::string, RawNetDevStat, std::less<>> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Cutting at the colon rather than at blanks also handles a counter written right against it:
    // "eth0:1500 10" gives the name "eth0" and the first field "1500".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = core::TrimSpace(line.substr(0, colon), kBlanks);
    std::string_view rest = line.substr(colon + 1);
    std::array<std::string_view, 16> fields;
    std::size_t n = 0;
    while (!rest.empty()) {
      while (!rest.empty() && IsSpace(rest.front())) {
        rest.remove_prefix(1);
      }
      if (rest.empty()) {
        break;
      }
      std::size_t len = 0;
      while (len < rest.size() && !IsSpace(rest[len])) {
        ++len;
      }
      // Fields past the sixteenth are counted but not stored, so a longer line is still accepted
      // and the array is never overrun.
      if (n < fields.size()) {
        fields[n] = rest.substr(0, len);
      }
      ++n;
      rest.remove_prefix(len);
    }
    // A short line is dropped whole: its missing fields would otherwise be read as 0 and look like
    // real counters.
    if (n < 16) {
      continue;
    }
    RawNetDevStat s;
    // Eight receive columns come first, then eight transmit columns, which is why the transmit
    // counters start at index 8.
    s.rx_bytes = ParseCounter(fields[0]);
    s.rx_packets = ParseCounter(fields[1]);
    s.rx_errors = ParseCounter(fields[2]);
    s.rx_dropped = ParseCounter(fields[3]);
    s.tx_bytes = ParseCounter(fields[8]);
    s.tx_packets = ParseCounter(fields[9]);
    s.tx_errors = ParseCounter(fields[10]);
    s.tx_dropped = ParseCounter(fields[11]);
    out.insert_or_assign(std::string(name), s);
  }
  return out;
}

core::Result<NetDevReading> ReadProcNetDev(const std::string& path, std::chrono::steady_clock::time_point at) {
  auto bytes = host::ReadFile(path);
  if (!bytes) {
    return core::Fail(bytes.error());
  }
  // A successful read may still hold no value, which means there is no such file; that becomes a
  // NotFound error, apart from read errors above.
  if (!bytes->has_value()) {
    return core::Fail(core::NotFound("open %s: no such file or directory", path));
  }
  NetDevReading r;
  r.time = at;
  r.stats = ParseProcNetDev(**bytes);
  return r;
}

std::string FormatBytes(double b) {
  // Correctly rounded fixed notation, as printf's %.0f and %.1f give it;
  // two per interface every second, so without the printf machinery.
  char buf[64];
  // Written as a negation so that NaN, which fails every comparison, comes in here too and is
  // caught by the isfinite test.
  if (!(b >= 1024)) {
    if (!std::isfinite(b)) {
      return core::Sprintf("%.0f B", b);
    }
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 3, b, std::chars_format::fixed, 0);
    // The end of the buffer is held back so that the unit still fits behind the digits. A number
    // too long for the rest falls back to Sprintf.
    if (ec != std::errc()) {
      return core::Sprintf("%.0f B", b);
    }
    std::memcpy(p, " B", 2);
    return std::string(buf, p + 2);
  }
  static constexpr char kUnits[] = "KMGTPE";
  int exp = 0;
  double q = b;
  // The value is at least 1024 here, so exp ends between 1 and 6 and kUnits[exp - 1] is in range.
  // 1536 becomes 1.5 with exp 1, "1.5 KB". The unit is chosen before rounding, so 1048575 shows as
  // "1024.0 KB".
  while (q >= 1024 && exp < 6) {
    q /= 1024;
    ++exp;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 4, q, std::chars_format::fixed, 1);
  if (ec != std::errc()) {
    return core::Sprintf("%.1f %cB", q, kUnits[exp - 1]);
  }
  p[0] = ' ';
  p[1] = kUnits[exp - 1];
  p[2] = 'B';
  return std::string(buf, p + 3);
}

// Without a previous reading the counters are filled in and all rates stay 0. Intervals come from
// the readings' steady clock; unix_seconds only stamps the result.
TrafficSnapshot BuildSnapshot(const NetDevReading* prev, const NetDevReading& cur, std::int64_t unix_seconds) {
  TrafficSnapshot snap;
  snap.timestamp = unix_seconds;
  double dt = 0;
  if (prev != nullptr) {
    dt = std::chrono::duration<double>(cur.time - prev->time).count();
  }
  for (const auto& [name, s] : cur.stats) {
    InterfaceLiveRate e;
    e.name = name;
    // Readings 50 ms apart or less give no rate, which avoids dividing by zero or blowing up a
    // tiny interval.
    if (prev != nullptr && dt > 0.05) {
      if (auto it = prev->stats.find(name); it != prev->stats.end()) {
        const RawNetDevStat& p = it->second;
        // Counters that fell, as after a link is recreated, would wrap in the unsigned
        // subtraction. If either one fell, both rates stay 0 for this round. Growth from 1000 to
        // 5000 over 2 s gives 2000 bytes per second.
        if (s.rx_bytes >= p.rx_bytes && s.tx_bytes >= p.tx_bytes) {
          e.rx_bytes_per_sec = static_cast<double>(s.rx_bytes - p.rx_bytes) / dt;
          e.tx_bytes_per_sec = static_cast<double>(s.tx_bytes - p.tx_bytes) / dt;
        }
      }
    }
    e.rx_human = FormatBytes(e.rx_bytes_per_sec) + "/s";
    e.tx_human = FormatBytes(e.tx_bytes_per_sec) + "/s";
    e.rx_bytes = s.rx_bytes;
    e.tx_bytes = s.tx_bytes;
    e.rx_packets = s.rx_packets;
    e.tx_packets = s.tx_packets;
    e.rx_errors = s.rx_errors;
    e.tx_errors = s.tx_errors;
    e.rx_dropped = s.rx_dropped;
    e.tx_dropped = s.tx_dropped;
    if (Counted(name)) {
      snap.total_rx_rate += e.rx_bytes_per_sec;
      snap.total_tx_rate += e.tx_bytes_per_sec;
    }
    // Names arrive in sorted order, so each belongs at the end and the hint saves a search. The
    // move empties e, so the totals must be added before it.
    snap.interfaces.emplace_hint(snap.interfaces.end(), name, std::move(e));
  }
  snap.total_rx_human = FormatBytes(snap.total_rx_rate) + "/s";
  snap.total_tx_human = FormatBytes(snap.total_tx_rate) + "/s";
  return snap;
}

// Never waits: a full or closed queue refuses the new snapshot and keeps what it holds. The lock
// ends before Notify, which takes mu_ itself.
bool TrafficQueue::TryPush(SnapshotPtr snapshot) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kCapacity) {
      return false;
    }
    items_.push_back(std::move(snapshot));
  }
  cv_.notify_one();
  Notify();
  return true;
}

void TrafficQueue::SetListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
}

// The shared pointer is copied under the lock and called outside it, so the listener may use the
// queue, and replacing it cannot destroy it in mid-call. A call already under way may still reach
// the old listener after SetListener returns.
void TrafficQueue::Notify() {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (listener) {
    (*listener)();
  }
}

std::optional<SnapshotPtr> TrafficQueue::Pop(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || closed_; };
  ++waiting_;
  if (timeout) {
    cv_.wait_for(lock, stop, *timeout, ready);
  } else {
    cv_.wait(lock, stop, ready);
  }
  --waiting_;
  // The items decide, not the reason for waking: snapshots left at a stop or after Close are still
  // handed out. Nullopt means the queue was empty at a timeout, stop or close.
  if (items_.empty()) {
    return std::nullopt;
  }
  SnapshotPtr s = std::move(items_.front());
  items_.pop_front();
  return s;
}

// Wakes every waiting Pop, where a push wakes one because it brings one item. The listener is told
// as well, so a consumer that does not block learns of the end.
void TrafficQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  Notify();
}

bool TrafficQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t TrafficQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace quenzo::network
