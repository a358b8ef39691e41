// The traffic sampler: per-interface counters from /proc/net/dev once a
// second, turned into rates and published as immutable snapshots that
// listings, the API and live streams share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_decl.h"

namespace quenzo::network {

struct InterfaceLiveRate {
  std::string name;
  double rx_bytes_per_sec = 0;
  double tx_bytes_per_sec = 0;
  std::string rx_human;
  std::string tx_human;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
};
QUENZO_JSON_DECLARE(InterfaceLiveRate);

struct TrafficSnapshot {
  std::int64_t timestamp = 0;  // Unix seconds of the sample
  std::map<std::string, InterfaceLiveRate> interfaces;
  double total_rx_rate = 0;
  double total_tx_rate = 0;
  std::string total_rx_human;
  std::string total_tx_human;
};
QUENZO_JSON_DECLARE(TrafficSnapshot);

using SnapshotPtr = std::shared_ptr<const TrafficSnapshot>;

// One interface's counters of one reading.
struct RawNetDevStat {
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t tx_dropped = 0;
};

// One reading of the whole file; one time serves every interface.
struct NetDevReading {
  std::chrono::steady_clock::time_point time;
  std::map<std::string, RawNetDevStat, std::less<>> stats;
};

// Parses the text of /proc/net/dev: lines without ':' and lines with fewer
// than 16 fields are skipped; fields that do not parse count as 0.
std::map<std::string, RawNetDevStat, std::less<>> ParseProcNetDev(std::string_view text);
// Reads and parses the file; the reading is taken at the time at.
core::Result<NetDevReading> ReadProcNetDev(const std::string& path, std::chrono::steady_clock::time_point at);

// A byte count (or rate) for display: "%.0f B" below 1024, else "%.1f %cB"
// with K, M, G, T, P or E ("1.5 KB", "1024.0 KB" for 1048575).
std::string FormatBytes(double bytes);

// The snapshot of cur against prev (none for the first reading): rates from
// the byte counters over the time between the readings, 0 for new
// interfaces, for readings closer than 0.05 s and for counters that went
// down; totals leave out "lo" and names beginning with "dummy".
TrafficSnapshot BuildSnapshot(const NetDevReading* prev, const NetDevReading& cur, std::int64_t unix_seconds);

// A subscriber's queue of snapshots: room for 4; offering never waits (a
// full queue drops the offer); closing it wakes its reader, and its
// listener, when one is set.
class TrafficQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  // Called after every accepted offer and after Close, on the offering or
  // closing thread (the sampler's), without the queue's lock: a reader that
  // never blocks (an event stream) pops from it. It must not block, and
  // must not unsubscribe the queue.
  void SetListener(std::function<void()> listener);

  // False when the queue is full or closed.
  bool TryPush(SnapshotPtr snapshot);
  // The next snapshot; nullopt when the queue is closed and empty, when
  // stop is requested, or when the time-out passes.
  std::optional<SnapshotPtr> Pop(std::stop_token stop = {},
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void Close();
  bool Closed() const;
  std::size_t Size() const;

 private:
  // What the tests observe inside (tests/network/traffic_access.h).
  friend struct TrafficQueueTestAccess;

  void Notify();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SnapshotPtr> items_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> listener_;
  std::size_t waiting_ = 0;
};

using TrafficSubscription = std::shared_ptr<TrafficQueue>;

}  // namespace quenzo::network
