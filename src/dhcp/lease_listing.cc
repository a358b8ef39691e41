#include "dhcp/lease_listing.h"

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
  std::string& text = out->text;
  text.reserve(leases.size() * 256);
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
  return out;
}

bool WriteLeaseListing(const EncodedLeases& listing, const core::Time& now,
                       const std::function<bool(std::string_view)>& write, std::size_t piece) {
  const std::string_view text = listing.text;
  std::string buf;
  buf.reserve(piece + 64);
  std::size_t from = 0;
  auto flush_if_full = [&] {
    if (buf.size() < piece) {
      return true;
    }
    const bool ok = write(buf);
    buf.clear();
    return ok;
  };
  for (const EncodedLeases::Hole& h : listing.holes) {
    // Long runs of encoded text go out without a copy.
    std::string_view run = text.substr(from, h.at - from);
    if (buf.size() + run.size() > piece && !buf.empty()) {
      if (!write(buf)) {
        return false;
      }
      buf.clear();
    }
    if (run.size() >= piece) {
      if (!write(run)) {
        return false;
      }
    } else {
      buf.append(run);
    }
    buf.append(LeaseExpiresIn(h.expiry, now));
    from = h.at;
    if (!flush_if_full()) {
      return false;
    }
  }
  std::string_view rest = text.substr(from);
  if (!buf.empty() && buf.size() + rest.size() <= piece) {
    buf.append(rest);
    return write(buf);
  }
  if (!buf.empty() && !write(buf)) {
    return false;
  }
  return rest.empty() || write(rest);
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
      return file;
    }
  }
  host::MemoryFileWriter out("leases");
  WriteLeaseListing(*listing, now, [&out](std::string_view piece) {
    out.Append(piece);
    return true;
  });
  auto file = std::move(out).Finish();
  if (!file) {
    return nullptr;
  }
  std::shared_ptr<const host::MemoryFile> answer = std::move(*file);
  file_ = answer;
  listing_ = listing;
  second_ = second;
  into_second_ = into_second;
  return answer;
}

}  // namespace quenzo::dhcp
