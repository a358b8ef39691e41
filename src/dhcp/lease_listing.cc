#include "dhcp/lease_listing.h"

#include <lz4.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/json.h"
#include "dhcp/leases.h"

namespace quenzo::dhcp {

namespace {

// The status of a lease-file entry that no reservation took over: only its
// "expires_in" changes with the time.
bool TimeDependent(const DHCPLease& l) { return l.dynamic && l.status == "bound"; }

}  // namespace

std::shared_ptr<const LeaseChunk> EncodeLeaseChunk(std::span<const DHCPLease> leases) {
  auto out = std::make_shared<LeaseChunk>();
  std::string text;
  text.reserve(leases.size() * 256 + 16);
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
  // "[a,b]" becomes ",a,b": every object after a comma, at the same places.
  text.front() = ',';
  text.pop_back();
  if (leases.empty()) {
    text.clear();
  }
  out->leases = leases.size();
  out->size = text.size();
  if (!text.empty()) {
    out->packed.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))));
    const int n = LZ4_compress_default(text.data(), out->packed.data(), static_cast<int>(text.size()),
                                       static_cast<int>(out->packed.size()));
    if (n <= 0) {
      return nullptr;
    }
    out->packed.resize(static_cast<std::size_t>(n));
    out->packed.shrink_to_fit();
  }
  return out;
}

std::shared_ptr<const EncodedLeases> AssembleLeaseListing(std::vector<std::shared_ptr<const LeaseChunk>> chunks) {
  auto out = std::make_shared<EncodedLeases>();
  out->size = 3;
  for (const auto& c : chunks) {
    out->size += c->size;
    out->leases += c->leases;
    out->holes += c->holes.size();
  }
  if (out->leases > 0) {
    --out->size;  // the first comma
  }
  out->chunks = std::move(chunks);
  return out;
}

namespace {

// An item's index in the low bits of its sort key, its place above them.
constexpr unsigned kIndexBits = 30;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

}  // namespace

std::size_t LeaseListingBuilder::KeyHash::operator()(const std::array<unsigned char, 32>& k) const {
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

void LeaseListingBuilder::Clear() {
  runs_.clear();
  generation_ = 1;
  ReleaseScratch();
}

void LeaseListingBuilder::ReleaseScratch() {
  std::string().swap(file_);
  std::vector<Item>().swap(items_);
  std::vector<std::uint64_t>().swap(order_);
}

std::shared_ptr<const EncodedLeases> LeaseListingBuilder::Build(std::string_view content, const PoolMatcher& servers,
                                                                const std::vector<DHCPLease>& statics,
                                                                std::uint64_t generation) {
  reused_ = 0;
  built_ = 0;
  if (content.size() >= kIndexMask) {
    return nullptr;  // more lines than an index holds: the caller lists them plainly
  }
  const bool keep = generation % 2 == 0;
  if (!keep || generation != generation_) {
    runs_.clear();
  }
  generation_ = generation;
  const ReservationIndex reservations(statics);

  // The listing's entries in MergeLeases' order before its sort: the file's
  // lines, then the reservations dnsmasq has not seen; each with its place.
  std::vector<Item>& items = items_;
  items.clear();
  items.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1 + statics.size());
  std::vector<bool> seen(statics.size(), false);
  ZoneOffsets offsets;
  constexpr std::uint64_t kNotIPv4 = std::uint64_t{1} << 32;
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    const LeaseLineFields f = SplitLeaseLine(line);
    if (f.count == 0) {
      continue;
    }
    if (auto r = reservations.Find(f.fields[1])) {
      seen[*r] = true;
    }
    const auto v4 = LeaseIPv4(f.fields[2]);
    items.push_back({.place = v4 ? *v4 : kNotIPv4, .line = line, .reservation = 0, .offset = offsets.At(f.Expiry())});
  }
  for (std::size_t i = 0; i < statics.size(); ++i) {
    if (seen[i] || !reservations.Stands(i)) {
      continue;
    }
    const auto v4 = LeaseIPv4(statics[i].address);
    items.push_back(
        {.place = v4 ? *v4 : kNotIPv4, .line = {}, .reservation = static_cast<std::uint32_t>(i), .offset = 0});
  }
  // By place, equal places in the order above: the place above the item's
  // index in one number (a place takes 33 bits), sorted as numbers, moves
  // 8 bytes an item instead of the items themselves.
  std::vector<std::uint64_t>& order = order_;
  order.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    order[i] = (items[i].place << kIndexBits) | i;
  }
  std::sort(order.begin(), order.end());

  // Cut into runs, each found among the previous ones or built.
  std::vector<std::shared_ptr<const LeaseChunk>> chunks;
  decltype(runs_) runs;
  std::vector<DHCPLease> leases;
  const core::Time now = core::Time::Now();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest) {
    runs_.clear();
    return nullptr;
  }
  auto item = [&](std::uint64_t sorted) -> const Item& { return items[sorted & kIndexMask]; };
  auto take = [&](std::span<const std::uint64_t> run) -> bool {
    std::array<unsigned char, 32> key{};
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    for (std::uint64_t sorted : run) {
      const Item& it = item(sorted);
      if (it.line.empty()) {
        EVP_DigestUpdate(digest.get(), "\1", 1);
        EVP_DigestUpdate(digest.get(), &it.reservation, sizeof it.reservation);
      } else {
        EVP_DigestUpdate(digest.get(), "\0", 1);
        EVP_DigestUpdate(digest.get(), it.line.data(), it.line.size());
        EVP_DigestUpdate(digest.get(), "\n", 1);
        EVP_DigestUpdate(digest.get(), &it.offset, sizeof it.offset);
      }
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), key.data(), &length);
    std::shared_ptr<const LeaseChunk> chunk;
    if (auto found = runs_.find(key); found != runs_.end()) {
      chunk = found->second;
      ++reused_;
    } else {
      leases.clear();
      ZoneOffsets run_offsets;
      for (std::uint64_t sorted : run) {
        const Item& it = item(sorted);
        if (it.line.empty()) {
          leases.push_back(WaitingLease(statics[it.reservation]));
          continue;
        }
        const LeaseLineFields f = SplitLeaseLine(it.line);
        DHCPLease& l = leases.emplace_back(LeaseOfLine(f, servers, now, run_offsets));
        if (auto r = reservations.Find(f.fields[1])) {
          TakeReservation(l, statics[*r]);
        }
      }
      chunk = EncodeLeaseChunk(leases);
      if (!chunk) {
        return false;
      }
      ++built_;
    }
    if (keep) {
      runs.emplace(key, chunk);
    }
    chunks.push_back(std::move(chunk));
    return true;
  };
  std::size_t from = 0;
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Item& it = item(order[i]);
    const std::size_t h =
        it.line.empty() ? hash(std::string_view(reinterpret_cast<const char*>(&it.reservation), sizeof it.reservation))
                        : hash(it.line);
    if ((h & kRunMask) == 0 || i + 1 - from == kMaxRun || i + 1 == order.size()) {
      if (!take(std::span<const std::uint64_t>(order).subspan(from, i + 1 - from))) {
        runs_.clear();
        return nullptr;
      }
      from = i + 1;
    }
  }
  runs_ = std::move(runs);
  return AssembleLeaseListing(std::move(chunks));
}

bool WriteLeaseListing(const EncodedLeases& listing, const core::Time& now,
                       const std::function<bool(std::string_view)>& write, std::size_t piece) {
  std::string block;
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
  if (!put("[")) {
    return false;
  }
  bool first = true;
  for (const auto& chunk : listing.chunks) {
    if (chunk->size == 0) {
      continue;
    }
    if (block.size() < chunk->size) {
      block.resize(chunk->size);
    }
    const int n = LZ4_decompress_safe(chunk->packed.data(), block.data(), static_cast<int>(chunk->packed.size()),
                                      static_cast<int>(chunk->size));
    if (n < 0 || static_cast<std::size_t>(n) != chunk->size) {
      return false;
    }
    const std::string_view text(block.data(), chunk->size);
    // The listing's first object follows "[" without a comma.
    std::size_t from = first ? 1 : 0;
    first = false;
    for (const LeaseHole& hole : chunk->holes) {
      if (!put(text.substr(from, hole.at - from))) {
        return false;
      }
      buf.append(LeaseExpiresIn(hole.expiry, now));
      from = hole.at;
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
  }
  if (!put("]\n")) {
    return false;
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
  // Pieces larger than the writer gathers go to the file as they are,
  // without one more copy of the 12 MB.
  constexpr std::size_t kFilePiece = 256 * 1024;
  if (!WriteLeaseListing(
          *listing, now,
          [&out](std::string_view piece) {
            out.Append(piece);
            return true;
          },
          kFilePiece)) {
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
