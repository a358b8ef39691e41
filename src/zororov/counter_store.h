// Where the datagram counters of each tunnel may start: counters.json beside
// the tunnels' file (0600), one floor per tunnel id. A runner reserves a
// block of counters above the floor before it sends anything, and raises the
// floor before it runs out, so a later runner of the tunnel never repeats a
// counter, even after a restart of the daemon or a clock that went back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "host/record_store.h"
#include "zororov/records.h"

namespace quenzo::zororov {

// Counters reserved at a time (about 70 minutes at a million datagrams a second).
inline constexpr std::uint64_t kCounterBlock = 1ULL << 32;

class CounterStore {
 public:
  explicit CounterStore(std::filesystem::path path);
  CounterStore(const CounterStore&) = delete;
  CounterStore& operator=(const CounterStore&) = delete;

  // The first counter of a new runner of the tunnel: the larger of now (the
  // clock in nanoseconds) and the stored floor. The floor becomes that start
  // plus kCounterBlock, written before it returns; an error when it cannot be.
  core::Result<std::uint64_t> Reserve(std::string_view id, std::uint64_t now);
  // Raises the floor of the tunnel to at least until.
  core::Result<void> Raise(std::string_view id, std::uint64_t until);
  // Drops the floor of a deleted tunnel (a failed write is only logged).
  void Forget(std::string_view id);

 private:
  std::mutex mu_;
  CounterFloors floors_;
  host::RecordStore<CounterFloors> store_;
};

}  // namespace quenzo::zororov

// Loading and saving of the stores, compiled once in counter_store.cc.
extern template class quenzo::host::RecordStore<quenzo::zororov::CounterFloors>;
