// Where the datagram counters sent under each key may start: counters.json
// beside the tunnels' file (0600), one floor per pre-shared key, named by
// FloorName (a digest from which neither the key nor its text can be read
// back). A runner reserves a block of counters above its key's floor before
// it sends anything, and raises the floor before it runs out, so no runner
// ever repeats a counter under a key, even after a restart of the daemon, a
// tunnel deleted and made again with its key, or a clock that went back.
// Floors are never dropped: a key may come back at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/record_store.h"
#include "zororov/records.h"
#include "zororov/wire.h"

namespace quenzo::zororov {

// Counters reserved at a time (about 70 minutes at a million datagrams a second).
inline constexpr std::uint64_t kCounterBlock = 1ULL << 32;

// The name of a key's floor: 64 hexadecimal digits of HMAC-SHA-256 under
// the key, of a label of this use alone.
std::string FloorName(const Key& key);

class CounterStore {
 public:
  explicit CounterStore(std::filesystem::path path);
  CounterStore(const CounterStore&) = delete;
  CounterStore& operator=(const CounterStore&) = delete;

  // The first counter of a new runner under the key of that floor name: the
  // larger of now (the clock in nanoseconds) and the stored floor. The floor
  // becomes that start plus kCounterBlock, written before it returns; an
  // error when it cannot be.
  core::Result<std::uint64_t> Reserve(std::string_view name, std::uint64_t now);
  // Raises the floor to at least until.
  core::Result<void> Raise(std::string_view name, std::uint64_t until);
  // Moves a floor a file keeps under a tunnel's id (as files did before
  // floors were kept per key) to the floor of its key; nothing when there
  // is none (a failed write is only logged).
  void Adopt(std::string_view id, std::string_view name);

 private:
  std::mutex mu_;
  CounterFloors floors_;
  host::RecordStore<CounterFloors> store_;
};

}  // namespace quenzo::zororov

// Loading and saving of the stores, compiled once in counter_store.cc.
extern template class quenzo::host::RecordStore<quenzo::zororov::CounterFloors>;
