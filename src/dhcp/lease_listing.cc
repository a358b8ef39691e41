#include "dhcp/lease_listing.h"

#include <lz4.h>

#include <algorithm>

#include "core/json.h"
#include "dhcp/leases.h"

namespace quenzo::dhcp {

namespace {

// The status of a lease-file entry that no reservation took over: only its
// "expires_in" changes with the time.
bool TimeDependent(const DHCPLease& l) { return l.dynamic && l.status == "bound"; }

}  // namespace

std::shared_ptr<const EncodedLeases> EncodeLeaseListing(const std::vector<DHCPLease>& leases) {
  auto out = std::make_shared<EncodedLeases>();
  std::string text;
  text.reserve(leases.size() * 256 + 64);
  core::json::Writer w(text);
  w.WholeFloatsAsIntegers(true);
  w.BeginArray();
  // The key with an empty value: its quotes are bare only where it is a key
  // (a quote inside a string value is escaped), so within one lease's text
  // the first match is its "expires_in".
  constexpr std::string_view kBlank = "\"expires_in\":\"\"";
  DHCPLease blank;
  for (const DHCPLease& l : leases) {
    if (!TimeDependent(l)) {
      core::json::Write(w, l);
      continue;
    }
    blank = l;
    blank.expires_in.clear();
    const std::size_t start = text.size();
    core::json::Write(w, blank);
    const std::size_t key = text.find(kBlank, start);
    if (key == std::string::npos) {
      return nullptr;  // the record's form changed: the caller encodes as before
    }
    out->holes.push_back({.at = key + kBlank.size() - 1, .expiry = l.expires_at.UnixSeconds()});
  }
  w.EndArray();
  text.push_back('\n');
  out->leases = leases.size();
  out->size = text.size();

  constexpr std::size_t kBlock = EncodedLeases::kBlock;
  std::string scratch(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kBlock))), '\0');
  out->packed.reserve(text.size() / 4);
  for (std::size_t from = 0; from < text.size(); from += kBlock) {
    const std::size_t raw = std::min(kBlock, text.size() - from);
    const int n = LZ4_compress_default(text.data() + from, scratch.data(), static_cast<int>(raw),
                                       static_cast<int>(scratch.size()));
    if (n <= 0) {
      return nullptr;
    }
    out->packed.append(scratch.data(), static_cast<std::size_t>(n));
    out->ends.push_back(static_cast<std::uint32_t>(out->packed.size()));
  }
  out->packed.shrink_to_fit();
  return out;
}

bool WriteLeaseListing(const EncodedLeases& listing, const core::Time& now,
                       const std::function<bool(std::string_view)>& write, std::size_t piece) {
  constexpr std::size_t kBlock = EncodedLeases::kBlock;
  std::string block(std::min(kBlock, listing.size), '\0');
  std::string buf;
  buf.reserve(piece + 64);
  // A run of the text: long ones go out without a copy.
  auto put = [&](std::string_view run) {
    if (buf.size() + run.size() > piece && !buf.empty()) {
      if (!write(buf)) {
        return false;
      }
      buf.clear();
    }
    if (run.size() >= piece) {
      return write(run);
    }
    buf.append(run);
    return true;
  };
  std::size_t h = 0;
  std::size_t begin = 0;  // of the block in the text
  for (std::size_t b = 0; b < listing.ends.size(); ++b) {
    const std::size_t raw = std::min(kBlock, listing.size - begin);
    const std::size_t packed_from = b == 0 ? 0 : listing.ends[b - 1];
    const int n = LZ4_decompress_safe(listing.packed.data() + packed_from, block.data(),
                                      static_cast<int>(listing.ends[b] - packed_from), static_cast<int>(raw));
    if (n < 0 || static_cast<std::size_t>(n) != raw) {
      return false;
    }
    const std::string_view text(block.data(), raw);
    std::size_t from = 0;
    for (; h < listing.holes.size() && listing.holes[h].at - begin <= raw; ++h) {
      const std::size_t at = listing.holes[h].at - begin;
      if (!put(text.substr(from, at - from))) {
        return false;
      }
      buf.append(LeaseExpiresIn(listing.holes[h].expiry, now));
      from = at;
      if (buf.size() >= piece) {
        if (!write(buf)) {
          return false;
        }
        buf.clear();
      }
    }
    if (!put(text.substr(from))) {
      return false;
    }
    begin += raw;
  }
  return buf.empty() || write(buf);
}

LeaseAnswers::LeaseAnswers(std::chrono::steady_clock::duration hold) : keeper_(hold, [this] { Drop(); }) {}

void LeaseAnswers::Drop() {
  std::shared_ptr<const host::MemoryFile> gone;
  std::lock_guard lock(mu_);
  gone.swap(held_);
}

std::shared_ptr<const host::MemoryFile> LeaseAnswers::At(const std::shared_ptr<const EncodedLeases>& listing,
                                                         const core::Time& now) {
  const std::int64_t second = now.UnixSeconds();
  const bool into_second = now.Nanosecond() > 0;
  std::lock_guard lock(mu_);
  // The same control block: the same listing, alive as long as the caller holds it.
  const bool same_listing = !listing_.owner_before(listing) && !listing.owner_before(listing_);
  if (same_listing && second == second_ && into_second == into_second_) {
    if (auto file = file_.lock()) {
      keeper_.Touch();
      return file;
    }
  }
  host::MemoryFileWriter out("leases");
  if (!WriteLeaseListing(*listing, now, [&out](std::string_view piece) {
        out.Append(piece);
        return true;
      })) {
    return nullptr;
  }
  auto file = std::move(out).Finish();
  if (!file) {
    return nullptr;
  }
  std::shared_ptr<const host::MemoryFile> answer = std::move(*file);
  file_ = answer;
  held_ = answer;
  keeper_.Touch();
  listing_ = listing;
  second_ = second;
  into_second_ = into_second;
  return answer;
}

}  // namespace quenzo::dhcp
