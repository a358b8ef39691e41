/*
 * Keeps the stored counter floors and hands out ranges above them. A floor is found by the digest
 * FloorName makes of the key, and each change goes through the store's Commit on a copy named
 * next, under the mutex. Reserve gives a new runner its start, Raise extends a running one's
 * range, and Adopt moves a floor from an id to a key's name.
 */
#include "zororov/counter_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "host/record_store_impl.h"
#include "logging/log_store.h"

namespace quenzo::zororov {

namespace {
// Counters stay below the top bit, which tells the two directions apart.
constexpr std::uint64_t kLimit = (1ULL << 63) - 1;
// Goes into each floor's name: with another text the stored floors would no longer be found, and
// old counters could come up again under the same key.
constexpr std::string_view kFloorLabel = "zororov datagram counter floor";
}  // namespace

std::string FloorName(const Key& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(kFloorLabel.data()), kFloorLabel.size(), mac.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    name.push_back(kHex[mac[i] >> 4]);
    name.push_back(kHex[mac[i] & 15]);
  }
  return name;
}

CounterStore::CounterStore(std::filesystem::path path)
    : store_(std::move(path), {.mode = 0600, .source = "[ZoroROV] ", .on_damage = host::DamagePolicy::kKeepDecoded}) {
  store_.Load(floors_);
}

core::Result<std::uint64_t> CounterStore::Reserve(std::string_view name, std::uint64_t now) {
  std::lock_guard lock(mu_);
  return store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<std::uint64_t> {
    std::uint64_t& floor = next.floors[std::string(name)];
    // With now at 5000 and a floor of 9000 the start is 9000 and the new floor 9000 + 2^32. The 1
    // keeps counter 0 from being given out.
    const std::uint64_t start = std::max<std::uint64_t>({now, floor, 1});
    // Subtracting on the limit's side keeps the check itself from overflowing.
    if (start > kLimit - kCounterBlock) {
      return core::Fail(core::Error("the tunnel's datagram counters are used up; give it a new pre-shared key"));
    }
    floor = start + kCounterBlock;
    return start;
  });
}

core::Result<void> CounterStore::Raise(std::string_view name, std::uint64_t until) {
  std::lock_guard lock(mu_);
  return store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<void> {
    std::uint64_t& floor = next.floors[std::string(name)];
    // Never lowers a floor, and caps it below the direction bit.
    floor = std::max(floor, std::min(until, kLimit));
    return {};
  });
}

void CounterStore::Adopt(std::string_view id, std::string_view name) {
  std::lock_guard lock(mu_);
  // With equal names the move would end by erasing the floor it had just kept.
  if (id == name || floors_.floors.find(std::string(id)) == floors_.floors.end()) {
    return;
  }
  auto done = store_.Commit(floors_, [&](CounterFloors& next) -> core::Result<void> {
    auto kept = next.floors.find(std::string(id));
    std::uint64_t& floor = next.floors[std::string(name)];
    floor = std::max(floor, kept->second);
    next.floors.erase(kept);
    return {};
  });
  if (!done) {
    logging::Printf("[ZoroROV] Cannot write %s: %v", store_.path().native(), done.error());
  }
}

}  // namespace quenzo::zororov

template class quenzo::host::RecordStore<quenzo::zororov::CounterFloors>;
