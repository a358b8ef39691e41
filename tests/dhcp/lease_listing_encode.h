// A whole merged listing encoded at once, in runs of a fixed size: the
// listings the tests hand to WriteLeaseListing and LeaseAnswers without a
// lease file to build them from (the daemon builds its listings from the
// file, LeaseListingBuilder).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dhcp/lease_listing.h"

namespace quenzo::dhcp {

inline constexpr std::size_t kTestChunkLeases = 128;

// Null as EncodeLeaseChunk.
inline std::shared_ptr<const EncodedLeases> EncodeLeaseListing(const std::vector<DHCPLease>& leases) {
  std::vector<std::shared_ptr<const LeaseChunk>> chunks;
  const std::span<const DHCPLease> all(leases);
  for (std::size_t from = 0; from < all.size(); from += kTestChunkLeases) {
    auto c = EncodeLeaseChunk(all.subspan(from, std::min(kTestChunkLeases, all.size() - from)));
    if (!c) {
      return nullptr;
    }
    chunks.push_back(std::move(c));
  }
  return AssembleLeaseListing(std::move(chunks));
}

// The compressed bytes the listing holds.
inline std::size_t PackedBytes(const EncodedLeases& listing) {
  std::size_t n = 0;
  for (const auto& c : listing.chunks) {
    n += c->packed.size();
  }
  return n;
}

// How much of the last Build a builder took from the listing before.
struct LeaseListingBuilderTestAccess {
  // Runs taken from the previous listing by the last Build, and built anew.
  static std::size_t Reused(const LeaseListingBuilder& b) { return b.reused_; }
  static std::size_t Built(const LeaseListingBuilder& b) { return b.built_; }
};

}  // namespace quenzo::dhcp
