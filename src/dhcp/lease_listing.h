// The lease listing as the API sends it, encoded once per change of what it
// is made from (the lease file, the servers and the reservations) instead of
// once per request: 50,000 leases are a 12 MB answer, and parsing, merging
// and encoding them cost far more than sending the bytes.
//
// One part of the answer depends on the time of the request: the
// "expires_in" of a lease-file entry ("1h 5m", "expired"). The encoded text
// leaves those values out, and WriteLeaseListing fills them in for the
// moment of each answer, so a cached listing is never stale.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/idle_release.h"
#include "core/time.h"
#include "dhcp/server_records.h"
#include "host/memory_file.h"

namespace quenzo::dhcp {

struct EncodedLeases {
  // The text is kept packed, in LZ4 blocks of this many bytes of it each
  // (the last one shorter): a listing is kept for a while after its last
  // answer, and 50,000 leases are 12 MB of text but 1.7 MB packed.
  static constexpr std::size_t kBlock = 64 * 1024;

  // The JSON array of the listing and its newline, as WriteJSONList writes
  // it, with every time-dependent "expires_in" value empty: its blocks one
  // after another, where each of them ends in packed, and its length.
  std::string packed;
  std::vector<std::uint32_t> ends;
  std::size_t size = 0;
  // Where such a value goes (just after its opening quote), in text order,
  // and the lease's expiry in Unix seconds.
  struct Hole {
    std::size_t at = 0;
    std::int64_t expiry = 0;
  };
  std::vector<Hole> holes;
  std::size_t leases = 0;  // how many the listing holds
};

// Encodes a merged listing (MergeLeases). A lease whose expires_in depends
// on the time is a lease-file entry without a reservation ("bound"); its
// expiry is its expires_at. Null should the record's encoding hold no
// "expires_in" member.
std::shared_ptr<const EncodedLeases> EncodeLeaseListing(const std::vector<DHCPLease>& leases);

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
