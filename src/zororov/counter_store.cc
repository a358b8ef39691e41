#include "zororov/counter_store.h"

#include <algorithm>
#include <string>
#include <utility>

#include "host/record_store_impl.h"
#include "logging/log_store.h"

namespace quenzo::zororov {

namespace {
// Counters stay below the top bit, which tells the two directions apart.
constexpr std::uint64_t kLimit = (1ULL << 63) - 1;
}  // namespace

CounterStore::CounterStore(std::filesystem::path path)
    : store_(std::move(path), {.mode = 0600, .source = "[ZoroROV] ", .on_damage = host::DamagePolicy::kKeepDecoded}) {
  store_.Load(floors_);
}

core::Result<std::uint64_t> CounterStore::Reserve(std::string_view id, std::uint64_t now) {
  std::lock_guard lock(mu_);
  return store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<std::uint64_t> {
    std::uint64_t& floor = next.floors[std::string(id)];
    const std::uint64_t start = std::max<std::uint64_t>({now, floor, 1});
    if (start > kLimit - kCounterBlock) {
      return core::Fail(core::Error("the tunnel's datagram counters are used up; give it a new pre-shared key"));
    }
    floor = start + kCounterBlock;
    return start;
  });
}

core::Result<void> CounterStore::Raise(std::string_view id, std::uint64_t until) {
  std::lock_guard lock(mu_);
  return store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<void> {
    std::uint64_t& floor = next.floors[std::string(id)];
    floor = std::max(floor, std::min(until, kLimit));
    return {};
  });
}

void CounterStore::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  if (floors_.floors.find(std::string(id)) == floors_.floors.end()) {
    return;
  }
  auto done = store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<void> {
    next.floors.erase(std::string(id));
    return {};
  });
  if (!done) {
    logging::Printf("[ZoroROV] Cannot write %s: %v", store_.path().native(), done.error());
  }
}

}  // namespace quenzo::zororov

template class quenzo::host::RecordStore<quenzo::zororov::CounterFloors>;
