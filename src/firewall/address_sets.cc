/*
 * Brings the kernel's ipset sets in line with the firewall's address lists, so that a failed apply
 * can be taken back. WantedAddressSets turns entries and rule references into sets sorted by name,
 * and the later steps rely on that order. Prepare sorts each set into new, changed in place or
 * rebuilt as a twin under a temporary name; Fill then loads the addresses and SwapIn exchanges the
 * twins with the live sets. Finish ends a good run, and Undo takes back whatever steps were done.
 * The lists they share grow from Prepare on, so one of these two must run before the next Prepare.
 */
#include "firewall/address_sets.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <set>
#include <unordered_set>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/compiler.h"
#include "firewall/forms.h"
#include "firewall/set_names.h"
#include "logging/log_store.h"

namespace quenzo::firewall {

namespace {

// Large sets are loaded in one run of a few seconds at most; the limit only
// guards against a tool that hangs.
constexpr std::chrono::seconds kAddressSetTimeout{300};
// The smallest maxelem a set is made with, and so also the largest list an existing set is sure to
// have room for.
constexpr std::size_t kDefaultMaxElem = 65536;

}  // namespace

namespace {

// An address or network as ipset writes it back: the network of a prefix,
// a single address without "/32".
std::string AsIpsetWrites(const std::string& address) {
  // An address without a prefix length does not parse as a network and is kept as typed.
  auto net = core::ParseCIDR(address);
  if (!net) {
    return address;
  }
  std::string out = net->Network().ToString();
  if (net->bits != 32) {
    out += "/" + std::to_string(net->bits);
  }
  return out;
}

}  // namespace

// Returns one set per list name, sorted by set name, with its addresses in the order of the
// entries and without duplicates. A list that is only referred to gets an empty set, because a
// ruleset naming a missing set does not load.
std::vector<WantedSet> WantedAddressSets(const std::vector<AddressListEntry>& entries,
                                         const std::vector<std::string>& references) {
  struct Building {
    WantedSet set;
    std::unordered_set<std::string> seen;
  };
  std::map<std::string, Building, std::less<>> by_name;
  for (const auto& e : entries) {
    // One line that ipset cannot take would end the whole restore run, so entries failing the
    // check are dropped here.
    if (e.disabled || e.name.empty() || e.address.empty() || !CheckAddressListEntry(e)) {
      continue;
    }
    std::string set = GetIPSetName(e.name);
    auto& b = by_name[set];
    b.set.name = set;
    std::string address = AsIpsetWrites(e.address);
    if (b.seen.insert(address).second) {
      b.set.addresses.push_back(std::move(address));
    }
  }
  for (std::string_view ref : references) {
    // A negated reference needs the same set as a plain one.
    if (ref.starts_with('!')) {
      ref.remove_prefix(1);
    }
    if (ref.empty() || ref.starts_with("geo:") || ref.starts_with("geo_") || !IsAddressListName(ref)) {
      continue;
    }
    std::string set = GetIPSetName(ref);
    // Creates an empty set if no entry made one; addresses already collected are kept.
    by_name[set].set.name = set;
  }
  std::vector<WantedSet> out;
  out.reserve(by_name.size());
  for (auto& [name, b] : by_name) {
    out.push_back(std::move(b.set));
  }
  return out;
}

namespace {

// For 100000 addresses maxelem is 100000 and hashsize 32768, the power of two at or above 25000;
// an empty set gets 65536 and 1024.
std::string CreateLine(std::string_view name, std::size_t count) {
  const std::size_t maxelem = std::max(kDefaultMaxElem, count);
  // Room for the addresses from the start spares the set its growing steps.
  const std::size_t hashsize = std::max<std::size_t>(1024, std::bit_ceil(count / 4));
  // Every set takes timed entries (a rule adding an address for a while);
  // the stored entries carry none and stay.
  return core::Sprintf("create %s hash:net family inet hashsize %d maxelem %d timeout 0\n", name, hashsize, maxelem);
}

void AddLines(std::string& out, std::string_view name, const std::vector<std::string>& addresses) {
  // The 24 bytes cover "add ", the space, the newline and the longest IPv4 network, 18 characters.
  out.reserve(out.size() + addresses.size() * (name.size() + 24));
  for (const auto& a : addresses) {
    out += "add ";
    out += name;
    out += ' ';
    out += a;
    out += '\n';
  }
}

}  // namespace

// Creates and fills a set in one restore input; Fill uses it for twins, which do not exist before.
std::string SetLoadPayload(std::string_view name, const std::vector<std::string>& addresses) {
  std::string out = CreateLine(name, addresses.size());
  AddLines(out, name, addresses);
  return out;
}

// Runs ipset once, with the input on its stdin if there is one. The error carries the tool's
// output before the cause.
core::Result<void> AddressSetSync::Ipset(std::vector<std::string> args, std::string input) {
  host::Command cmd{.program = "ipset", .args = std::move(args), .timeout = kAddressSetTimeout};
  if (!input.empty()) {
    cmd.input = std::move(input);
  }
  auto r = host::Capture(runner_, cmd);
  if (!r.ok()) {
    return core::Fail(core::Errorf("%s: %w", core::TrimSpace(r.output), *r.error));
  }
  return {};
}

namespace {

// A failed listing gives an empty result, so Prepare then takes each wanted set for a new one. The
// failure is logged only when there are sets to make.
std::set<std::string, std::less<>> ListSets(host::CommandRunner& runner, bool wanted) {
  std::set<std::string, std::less<>> existing;
  host::Command list{.program = "ipset",
                     .args = {"list", "-n"},
                     .output = host::Command::Output::kStdout,
                     .timeout = std::chrono::seconds(60)};
  if (auto names = host::Output(runner, list)) {
    std::string_view all = *names;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      if (end == std::string_view::npos) {
        end = all.size();
      }
      std::string_view n = core::TrimSpace(all.substr(pos, end - pos));
      if (!n.empty()) {
        existing.emplace(n);
      }
      pos = end + 1;
    }
  } else if (wanted) {
    logging::Printf("[Firewall] Cannot list the host's sets: %v", names.error());
  }
  return existing;
}

}  // namespace

// Decides how each wanted set is reached, and makes the new ones. The list in loaded is what the
// sets were last given and spares asking the kernel; with null, names and members are read from
// the host.
core::Result<void> AddressSetSync::Prepare(std::vector<WantedSet> wanted, const std::vector<WantedSet>* loaded) {
  wanted_ = std::move(wanted);
  // Taken before unchanged sets are erased from wanted_ below; otherwise those sets would count as
  // stale and Finish would destroy them.
  std::set<std::string, std::less<>> wanted_names;
  for (const auto& w : wanted_) {
    wanted_names.insert(w.name);
  }
  std::set<std::string, std::less<>> existing;
  if (loaded == nullptr) {
    existing = ListSets(runner_, !wanted_.empty());
  } else {
    // Both lists are sorted by name.
    auto old = loaded->begin();
    // One cursor moves through loaded as wanted_ is walked, so both must be sorted. Addresses are
    // compared in order: a mere reordering keeps the set here, but ChangeSet then finds nothing to
    // do.
    std::erase_if(wanted_, [&](const WantedSet& w) {
      while (old != loaded->end() && old->name < w.name) {
        ++old;
      }
      return old != loaded->end() && old->name == w.name && old->addresses == w.addresses;
    });
    for (const WantedSet& l : *loaded) {
      existing.insert(l.name);
    }
  }

  std::vector<std::string> leftovers;
  for (const auto& n : existing) {
    // Temporary sets are tested first, as leftovers of an earlier run. Geo sets are left alone,
    // and other sets of ours that are no longer wanted wait for Finish, since the kernel refuses
    // to destroy a set a rule still uses.
    if (n.starts_with(kTempSetPrefix)) {
      leftovers.push_back(n);
    } else if (n.starts_with(kSetPrefix) && !n.starts_with(kGeoSetPrefix) && !wanted_names.contains(n)) {
      stale_.push_back(n);
    }
  }
  // Done before twins get their names, which are numbered from 0 again and would collide with
  // leftovers.
  Destroy(leftovers);

  // New sets are made now, empty but sized, so every name the ruleset may
  // refer to exists when it is loaded. An existing one changes in place
  // where it can, keeping what rules added to it.
  std::string creates;
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    const WantedSet& w = wanted_[i];
    if (!existing.contains(w.name)) {
      // Noted before the run, so that Undo also covers a run that failed halfway.
      created_.push_back(w.name);
      creates += CreateLine(w.name, w.addresses.size());
      continue;
    }
    std::optional<std::vector<std::string>> old;
    if (loaded != nullptr) {
      auto it = std::lower_bound(loaded->begin(), loaded->end(), w.name,
                                 [](const WantedSet& l, const std::string& name) { return l.name < name; });
      if (it != loaded->end() && it->name == w.name) {
        old = it->addresses;
      }
    }
    if (!old) {
      old = StoredMembers(w.name, w.addresses.size());
    }
    // An existing set's maxelem cannot be raised, and only 65536 is certain when loaded is used. A
    // list of 70000 addresses, or a set whose members could not be used, is therefore rebuilt as a
    // twin.
    if (old && w.addresses.size() <= kDefaultMaxElem) {
      ChangeSet(w, *old);
    } else {
      twins_.push_back(Twin{.set = w.name, .temp = core::Sprintf("%s%d", kTempSetPrefix, i)});
    }
  }
  if (!creates.empty()) {
    if (auto r = Ipset({"restore"}, std::move(creates)); !r) {
      return core::Fail(core::Errorf("failed to create address list sets: %w", r.error()));
    }
  }
  return {};
}

void AddressSetSync::ChangeSet(const WantedSet& want, const std::vector<std::string>& old) {
  const std::unordered_set<std::string_view> before(old.begin(), old.end());
  const std::unordered_set<std::string_view> after(want.addresses.begin(), want.addresses.end());
  InPlace change{.set = want.name, .adds = {}, .dels = {}};
  for (const std::string& a : want.addresses) {
    if (!before.contains(a)) {
      change.adds.push_back(a);
    }
  }
  for (const std::string& d : old) {
    if (!after.contains(d)) {
      change.dels.push_back(d);
    }
  }
  if (!change.adds.empty() || !change.dels.empty()) {
    in_place_.push_back(std::move(change));
  }
}

// Reads the permanent members of a set from "ipset save". Gives nullopt when the set cannot be
// read or was made with other properties, which makes Prepare build a twin instead.
std::optional<std::vector<std::string>> AddressSetSync::StoredMembers(const std::string& set, std::size_t wanted) {
  host::Command save{.program = "ipset",
                     .args = {"save", set},
                     .output = host::Command::Output::kStdout,
                     .timeout = kAddressSetTimeout};
  auto listing = host::Output(runner_, save);
  if (!listing) {
    return std::nullopt;
  }
  std::vector<std::string> stored;
  bool fits = false;
  core::ForEachLine(*listing, [&](std::string_view line) {
    const std::vector<std::string_view> words = core::SplitFields(line);
    if (words.size() >= 3 && words[0] == "create" && words[1] == set) {
      // Made as this component makes its sets: IPv4 networks, entries with
      // and without a time, room for the stored ones.
      std::size_t maxelem = 0;
      bool timeout = false;
      bool inet = false;
      for (std::size_t i = 3; i + 1 < words.size(); ++i) {
        timeout = timeout || words[i] == "timeout";
        inet = inet || (words[i] == "family" && words[i + 1] == "inet");
        if (words[i] == "maxelem") {
          // A value that does not parse counts as 0, so the set does not fit.
          maxelem = static_cast<std::size_t>(Decimal(words[i + 1], 0, INT64_MAX / 2).value_or(0));
        }
      }
      fits = words[2] == "hash:net" && timeout && inet && maxelem >= std::max(wanted, kDefaultMaxElem);
    } else if (words.size() >= 3 && words[0] == "add" && words[1] == set) {
      // A timed entry is a rule's: it stays.
      const bool permanent = words.size() < 5 || (words[3] == "timeout" && words[4] == "0");
      if (permanent) {
        stored.emplace_back(words[2]);
      }
    }
  });
  if (!fits) {
    return std::nullopt;
  }
  return stored;
}

// The restore lines for the recorded changes, or with undo their reverse: the added addresses are
// deleted and the deleted ones added back.
std::string AddressSetSync::InPlaceLines(bool undo) const {
  std::string out;
  for (const InPlace& c : in_place_) {
    // Deleted first, so that a network given back under another form is
    // added after its old form went.
    for (const std::string& d : undo ? c.adds : c.dels) {
      out += "del " + c.set + " " + d + "\n";
    }
    for (const std::string& a : undo ? c.dels : c.adds) {
      // The explicit timeout 0 makes the entry permanent, also where -exist meets the same address
      // as a timed entry.
      out += "add " + c.set + " " + a + " timeout 0\n";
    }
  }
  return out;
}

// Loads twins and new sets with one run each, then makes all in-place changes in a last run. Live
// sets that rules already use change only in that last run.
core::Result<void> AddressSetSync::Fill() {
  std::size_t twin = 0;
  std::size_t made = 0;
  for (const WantedSet& w : wanted_) {
    std::string payload;
    // Prepare filled twins_ and created_ in the order of wanted_, so a cursor into each finds its
    // set without a search.
    if (twin < twins_.size() && twins_[twin].set == w.name) {
      payload = SetLoadPayload(twins_[twin++].temp, w.addresses);
    } else if (made < created_.size() && created_[made] == w.name) {
      ++made;
      AddLines(payload, w.name, w.addresses);
    }
    // Empty for a set changed in place and for a new set without addresses.
    if (payload.empty()) {
      continue;
    }
    if (auto r = Ipset({"-exist", "restore"}, std::move(payload)); !r) {
      return core::Fail(core::Errorf("failed to load address list set %s: %w", w.name, r.error()));
    }
  }
  if (std::string lines = InPlaceLines(false); !lines.empty()) {
    // The run stops at the first line it cannot take: what it took is
    // undone with the rest (deleting an address that is not there is no
    // failure with -exist).
    in_place_done_ = true;
    if (auto r = Ipset({"-exist", "restore"}, std::move(lines)); !r) {
      return core::Fail(core::Errorf("failed to change address list sets: %w", r.error()));
    }
  }
  return {};
}

// Exchanges each twin with its live set under the name the rules use. Afterwards the temporary
// name holds the old content, which Undo can swap back and Finish destroys.
core::Result<void> AddressSetSync::SwapIn() {
  if (twins_.empty()) {
    return {};
  }
  std::string payload;
  for (const auto& t : twins_) {
    payload += "swap " + t.temp + " " + t.set + "\n";
  }
  host::Command cmd{.program = "ipset", .args = {"restore"}, .input = payload, .timeout = kAddressSetTimeout};
  auto r = host::Capture(runner_, cmd);
  // The run stops at the first swap it cannot make ("Error in line N").
  const std::size_t done = r.ok() ? twins_.size() : static_cast<std::size_t>(std::max(1, FailingLine(r.output))) - 1;
  for (std::size_t i = 0; i < done && i < twins_.size(); ++i) {
    twins_[i].swapped = true;
  }
  if (!r.ok()) {
    return core::Fail(core::Errorf("failed to swap in address list sets: %s: %w", core::TrimSpace(r.output), *r.error));
  }
  return {};
}

// Destroys the sets in one run and falls back to single runs after a failure. Returns false if any
// set failed in the first run, even if the rest then went.
bool AddressSetSync::Destroy(const std::vector<std::string>& names) {
  if (names.empty()) {
    return true;
  }
  std::string payload;
  for (const auto& n : names) {
    payload += "destroy " + n + "\n";
  }
  host::Command cmd{.program = "ipset", .args = {"restore"}, .input = payload, .timeout = kAddressSetTimeout};
  auto r = host::Capture(runner_, cmd);
  if (r.ok()) {
    return true;
  }
  // The run stops at the first set it cannot destroy ("Error in line N");
  // the ones before it are gone, the rest get a run each.
  std::size_t failed = static_cast<std::size_t>(std::max(1, FailingLine(r.output)));
  // A line number beyond the list cannot be matched to a name, so the first is taken as the failed
  // one.
  if (failed > names.size()) {
    failed = 1;
  }
  logging::Printf("[Firewall] Cannot destroy set %s: %s", names[failed - 1], core::TrimSpace(r.output));
  for (std::size_t i = failed; i < names.size(); ++i) {
    if (auto d = Ipset({"destroy", names[i]}); !d) {
      logging::Printf("[Firewall] Cannot destroy set %s: %v", names[i], d.error());
    }
  }
  return false;
}

// Ends a successful apply: removes the twins, which hold the old content after SwapIn, and the
// stale sets, then forgets the run.
bool AddressSetSync::Finish() {
  std::vector<std::string> temps;
  for (const auto& t : twins_) {
    temps.push_back(t.temp);
  }
  bool ok = Destroy(temps);
  // The call stands before ok, so stale sets are destroyed even if a twin could not be.
  ok = Destroy(stale_) && ok;
  twins_.clear();
  in_place_.clear();
  in_place_done_ = false;
  created_.clear();
  stale_.clear();
  return ok;
}

// Goes back to the content before Prepare, from whichever step was reached. Each part is tried
// even if an earlier one failed, and the result tells whether all worked. Stale sets are just
// forgotten, as they were not touched yet.
bool AddressSetSync::Undo() {
  bool ok = true;
  std::string swaps;
  std::vector<std::string> gone;
  for (auto& t : twins_) {
    // A second swap returns the old content to the live name, and the new content is destroyed
    // with the temporary one.
    if (t.swapped) {
      swaps += "swap " + t.temp + " " + t.set + "\n";
      t.swapped = false;
    }
    gone.push_back(t.temp);
  }
  if (!swaps.empty()) {
    if (auto r = Ipset({"restore"}, std::move(swaps)); !r) {
      logging::Printf("[Firewall] Cannot give the address list sets their old content back: %v", r.error());
      ok = false;
    }
  }
  if (in_place_done_) {
    if (auto r = Ipset({"-exist", "restore"}, InPlaceLines(true)); !r) {
      logging::Printf("[Firewall] Cannot give the address list sets their old addresses back: %v", r.error());
      ok = false;
    }
  }
  // Sets made by Prepare did not exist before; the kernel lets them go only once no loaded rule
  // refers to them.
  gone.insert(gone.end(), created_.begin(), created_.end());
  ok = Destroy(gone) && ok;
  twins_.clear();
  in_place_.clear();
  in_place_done_ = false;
  created_.clear();
  stale_.clear();
  return ok;
}

}  // namespace quenzo::firewall
