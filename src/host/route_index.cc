#include "host/route_index.h"

#include <sys/socket.h>

#include <algorithm>

namespace quenzo::host {
namespace {

constexpr std::size_t kNpos = static_cast<std::size_t>(-1);
constexpr std::size_t kMinSlots = 16;

std::uint64_t Mix(std::uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t HashKey(const RouteKey& k) {
  return Mix((std::uint64_t{k.table} << 32 | k.dst) ^ Mix(std::uint64_t{k.metric} << 8 | k.bits));
}

bool IsMainDefault(const Route& r) {
  return r.family == AF_INET && (r.table == kTableMain || r.table == 0) && r.IsDefault();
}

}  // namespace

std::uint32_t KeyAddress(const core::IPAddress& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
         a.bytes[3];
}

RouteKey KeyOf(const Route& route) {
  RouteKey k;
  k.table = route.table == 0 ? kTableMain : route.table;
  k.metric = route.priority;
  if (route.dst && route.dst->address.Is4()) {
    const int bits = std::clamp(route.dst->bits, 0, 32);
    k.bits = static_cast<std::uint8_t>(bits);
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    k.dst = KeyAddress(route.dst->address) & mask;
  }
  return k;
}

std::uint64_t IdentityOf(const Route& route) {
  std::uint64_t h = Mix(std::uint64_t(route.type) << 16 | std::uint64_t(route.protocol) << 8 |
                        static_cast<std::uint8_t>(route.scope));
  auto hop = [&h](const std::optional<core::IPAddress>& gw, int oif, int weight) {
    std::uint64_t g = gw && gw->Is4() ? (std::uint64_t{1} << 32 | KeyAddress(*gw)) : 0;
    h = Mix(h ^ Mix(g ^ (std::uint64_t(static_cast<std::uint32_t>(oif)) << 40) ^ std::uint64_t(weight) << 33));
  };
  if (route.multipath.empty()) {
    hop(route.gateway, route.oif, 0);
  } else {
    for (const NextHop& nh : route.multipath) {
      hop(nh.gateway, nh.oif, nh.weight);
    }
  }
  return h;
}

RouteIndex::RouteIndex() { Clear(); }

void RouteIndex::Clear() {
  slots_.assign(kMinSlots, Slot{});
  used_.assign(kMinSlots, 0);
  mask_ = kMinSlots - 1;
  size_ = 0;
  per_table_.clear();
  main_defaults_.clear();
}

std::size_t RouteIndex::Home(const RouteKey& key) const { return static_cast<std::size_t>(HashKey(key)) & mask_; }

std::size_t RouteIndex::Find(const RouteKey& key, std::uint64_t identity) const {
  for (std::size_t i = Home(key); used_[i] != 0; i = (i + 1) & mask_) {
    if (slots_[i].key == key && slots_[i].identity == identity) {
      return i;
    }
  }
  return kNpos;
}

bool RouteIndex::Contains(const RouteKey& key) const {
  for (std::size_t i = Home(key); used_[i] != 0; i = (i + 1) & mask_) {
    if (slots_[i].key == key) {
      return true;
    }
  }
  return false;
}

bool RouteIndex::HoldsTable(std::uint32_t table) const {
  if (table == 0) {
    table = kTableMain;
  }
  auto it = std::lower_bound(per_table_.begin(), per_table_.end(), std::pair<std::uint32_t, std::size_t>(table, 0));
  return it != per_table_.end() && it->first == table && it->second > 0;
}

void RouteIndex::CountTable(std::uint32_t table, bool added) {
  auto it = std::lower_bound(per_table_.begin(), per_table_.end(), std::pair<std::uint32_t, std::size_t>(table, 0));
  if (it == per_table_.end() || it->first != table) {
    if (!added) {
      return;
    }
    it = per_table_.insert(it, {table, 0});
  }
  if (added) {
    ++it->second;
  } else if (--it->second == 0) {
    per_table_.erase(it);
  }
}

void RouteIndex::Grow() {
  std::vector<Slot> old_slots = std::move(slots_);
  std::vector<std::uint8_t> old_used = std::move(used_);
  const std::size_t n = old_slots.size() * 2;
  slots_.assign(n, Slot{});
  used_.assign(n, 0);
  mask_ = n - 1;
  for (std::size_t i = 0; i < old_slots.size(); ++i) {
    if (old_used[i] != 0) {
      std::size_t j = Home(old_slots[i].key);
      while (used_[j] != 0) {
        j = (j + 1) & mask_;
      }
      slots_[j] = old_slots[i];
      used_[j] = 1;
    }
  }
}

void RouteIndex::Insert(const RouteKey& key, std::uint64_t identity) {
  if (Find(key, identity) != kNpos) {
    return;
  }
  // At most three quarters full: probe runs stay short.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    Grow();
  }
  std::size_t i = Home(key);
  while (used_[i] != 0) {
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{key, identity};
  used_[i] = 1;
  ++size_;
  CountTable(key.table, true);
}

void RouteIndex::EraseAt(std::size_t i) {
  // Backward-shift deletion: later members of the probe run move up so that
  // no run is broken by the hole.
  used_[i] = 0;
  --size_;
  CountTable(slots_[i].key.table, false);
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; used_[j] != 0; j = (j + 1) & mask_) {
    const std::size_t home = Home(slots_[j].key);
    // Move j into the hole unless its home lies cyclically in (hole, j].
    const bool home_after_hole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!home_after_hole) {
      slots_[hole] = slots_[j];
      used_[hole] = 1;
      used_[j] = 0;
      hole = j;
    }
  }
}

void RouteIndex::EraseKey(const RouteKey& key) {
  for (;;) {
    std::size_t found = kNpos;
    for (std::size_t i = Home(key); used_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i].key == key) {
        found = i;
        break;
      }
    }
    if (found == kNpos) {
      return;
    }
    EraseAt(found);
  }
}

void RouteIndex::Add(const Route& route, bool replace) {
  if (route.family != AF_INET) {
    return;
  }
  const RouteKey key = KeyOf(route);
  const std::uint64_t id = IdentityOf(route);
  if (replace) {
    EraseKey(key);
  }
  Insert(key, id);
  if (IsMainDefault(route)) {
    if (replace) {
      std::erase_if(main_defaults_, [&](const Route& r) { return r.priority == route.priority; });
    } else if (std::any_of(main_defaults_.begin(), main_defaults_.end(),
                           [&](const Route& r) { return r.priority == route.priority && IdentityOf(r) == id; })) {
      return;  // known already
    }
    main_defaults_.push_back(route);
  }
}

void RouteIndex::Remove(const Route& route) {
  if (route.family != AF_INET) {
    return;
  }
  const RouteKey key = KeyOf(route);
  const std::uint64_t id = IdentityOf(route);
  if (std::size_t i = Find(key, id); i != kNpos) {
    EraseAt(i);
  }
  if (IsMainDefault(route)) {
    std::erase_if(main_defaults_, [&](const Route& r) { return r.priority == route.priority && IdentityOf(r) == id; });
  }
}

}  // namespace quenzo::host
