// The lease listing as the API sends it, encoded once per change of what it
// is made from (the lease file, the servers and the reservations) instead of
// once per request: 50,000 leases are a 12 MB answer, and parsing, merging
// and encoding them cost far more than sending the bytes. dnsmasq rewrites
// its lease file at every lease change, so a change of the file re-encodes
// only the runs of leases whose lines changed (LeaseListingBuilder).
//
// One part of the answer depends on the time of the request: the
// "expires_in" of a lease-file entry ("1h 5m", "expired"). The encoded text
// leaves those values out, and WriteLeaseListing fills them in for the
// moment of each answer, so a cached listing is never stale.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/idle_release.h"
#include "core/time.h"
#include "dhcp/leases.h"
#include "dhcp/server_records.h"
#include "host/memory_file.h"

namespace quenzo::dhcp {

// Where a time-dependent "expires_in" value goes (just after its opening
// quote) and the lease's expiry in Unix seconds.
struct LeaseHole {
  std::size_t at = 0;
  std::int64_t expiry = 0;
};

// A run of consecutive leases of a listing, encoded and packed on its own so
// that a listing made after one lease changed takes every run but that
// lease's from the listing before instead of encoding 50,000 leases again.
// The text is each lease's object preceded by a comma, with every
// time-dependent "expires_in" value empty; kept packed (one LZ4 block): a
// listing is kept for a while after its last answer, and 50,000 leases are
// 12 MB of text but 1.7 MB packed.
struct LeaseChunk {
  std::string packed;
  std::size_t size = 0;          // of the text
  std::vector<LeaseHole> holes;  // in the text, in order
  std::size_t leases = 0;
};

struct EncodedLeases {
  // The JSON array of the listing and its newline, as WriteJSONList writes
  // it: "[", the chunks' texts one after another without the first one's
  // leading comma, "]\n".
  std::vector<std::shared_ptr<const LeaseChunk>> chunks;
  std::size_t size = 0;    // of the whole text
  std::size_t leases = 0;  // how many the listing holds
  std::size_t holes = 0;   // how many time-dependent values it holds
};

// Encodes a run of a merged listing. A lease whose expires_in depends on
// the time is a lease-file entry without a reservation ("bound"); its
// expiry is its expires_at. Null should the record's encoding hold no
// "expires_in" member.
std::shared_ptr<const LeaseChunk> EncodeLeaseChunk(std::span<const DHCPLease> leases);

// The listing of its chunks, in order: "[", their texts without the first
// one's leading comma, "]\n".
std::shared_ptr<const EncodedLeases> AssembleLeaseListing(std::vector<std::shared_ptr<const LeaseChunk>> chunks);

// The listing of a lease file merged with the reservations (what
// EncodeLeaseChunk and AssembleLeaseListing make of MergeLeases of
// ParseDnsmasqLeases), made so that a file that changed in a few lines
// costs little more than reading it: the file's lines are only split and
// placed (no entry built), the listing's runs are cut where a line's hash
// says (so a line added or removed moves no cut elsewhere), and a run whose lines are byte for byte
// those of a run of the previous listing (the SHA-256 of its lines, their
// zone offsets and places) is taken from it; only the others are built and
// encoded. The previous runs count only for the same tables (generation):
// servers and reservations shape every entry.
class LeaseListingBuilder {
 public:
  // A run is cut after a line whose hash is 0 modulo this (runs of about
  // that many leases), and after kMaxRun leases at most.
  static constexpr std::size_t kRunMask = 127;
  static constexpr std::size_t kMaxRun = 512;

  // generation: the tables' count of commits, odd while one is under way
  // (nothing is then taken or kept). Null as EncodeLeaseChunk, or for a file
  // of a gigabyte or more.
  std::shared_ptr<const EncodedLeases> Build(std::string_view content, const PoolMatcher& servers,
                                             const std::vector<DHCPLease>& statics, std::uint64_t generation);
  // Lets go of the runs kept, and of the scratch below.
  void Clear();
  // Where the caller reads the file for Build. Kept, with the other memory
  // a build works in (a place for every line), from one build to the next
  // until ReleaseScratch: 50,000 leases take 5 MB of it, and pages taken
  // anew for every listing cost more than the listing's own work (every
  // block of a megabyte or more is mapped anew, see daemon/allocator.h).
  std::string& FileBuffer() { return file_; }
  void ReleaseScratch();

 private:
  // What the tests observe inside (tests/dhcp/lease_listing_encode.h).
  friend struct LeaseListingBuilderTestAccess;

  // An entry of the listing being built: a line of the file, or a
  // reservation dnsmasq has not seen (line empty); with its place.
  struct Item {
    std::uint64_t place;
    std::string_view line;
    std::uint32_t reservation;
    std::int32_t offset;  // of the expiry's zone
  };
  struct KeyHash {
    std::size_t operator()(const std::array<unsigned char, 32>& k) const;
  };
  std::uint64_t generation_ = 1;  // odd: none kept
  std::unordered_map<std::array<unsigned char, 32>, std::shared_ptr<const LeaseChunk>, KeyHash> runs_;
  std::size_t reused_ = 0;
  std::size_t built_ = 0;
  // Scratch (see FileBuffer).
  std::string file_;
  std::vector<Item> items_;
  std::vector<std::uint64_t> order_;
};

// Writes the listing at now in pieces of about `piece` bytes; false as soon
// as write does (the client left), or should a block not unpack (the
// answer is then incomplete, never cut short silently).
bool WriteLeaseListing(const EncodedLeases& listing, const core::Time& now,
                       const std::function<bool(std::string_view)>& write, std::size_t piece = 64 * 1024);

// The answers of a listing, each written once into a memory file
// (host/memory_file.h) and sent from it: every answer given within one
// second is the same text (a time left counts the whole minutes left after
// that second, LeaseExpiresIn), so the answers of a second share one file,
// and a burst of listings writes the text once. The newest file is kept
// for `hold` after its last use, so that listings following each other
// within its second send it again instead of writing 12 MB (50,000 leases)
// anew; a file is of no use after its second, so nothing is kept past a
// burst (holding the newest one until the next listing kept a whole
// answer's pages after every burst).
class LeaseAnswers {
 public:
  static constexpr std::chrono::steady_clock::duration kHold = std::chrono::seconds(1);

  explicit LeaseAnswers(std::chrono::steady_clock::duration hold = kHold);

  // The answer of listing at now: the file an earlier call made for the
  // same listing and second, or a new one (concurrent calls wait for one
  // writer). Null when no memory file can be made (the caller writes the
  // text itself).
  std::shared_ptr<const host::MemoryFile> At(const std::shared_ptr<const EncodedLeases>& listing,
                                             const core::Time& now);

 private:
  void Drop();

  std::mutex mu_;  // held while a file is written
  std::weak_ptr<const EncodedLeases> listing_;
  std::int64_t second_ = 0;
  bool into_second_ = false;  // now lay after its second's start
  std::weak_ptr<const host::MemoryFile> file_;
  std::shared_ptr<const host::MemoryFile> held_;  // file_ while kept
  // Lets go of held_ once unused; before the fields above in destruction.
  core::ReleaseWhenIdle keeper_;
};

}  // namespace quenzo::dhcp
