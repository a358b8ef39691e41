// The kernel sets of the address lists (type hash:net, IPv4), brought in
// line with the stored entries at every apply.
//
// A set is filled by one `ipset restore` run holding all its addresses, never
// by one process per address. A set that exists already keeps the addresses
// rules added to it (add-src-to-address-list, with what is left of their
// time): only the stored addresses that changed are added and deleted in
// place, one `ipset restore` for all sets. What the set held of the stored
// entries is what the last apply left there, or, when that is not known
// (the first apply after a start), its entries without a time of their own.
// A set that cannot be changed in place (made by hand without timeout
// support, or grown past the size it was made for) is filled under a
// temporary name and swapped in, so a packet never sees it half filled; its
// old content stays in the temporary set until the apply is over, so a failed
// apply can swap it back. maxelem is at least the number of addresses (the
// tool's default of 65536 would drop the rest). Sets of this component that
// no list wants any more are destroyed only after the new ruleset is loaded,
// when no rule of ours refers to them; country sets ("nv_geo_") are never
// touched.
//
// One apply:
//   AddressSetSync sets(runner);
//   sets.Prepare(WantedAddressSets(entries, references), loaded);  // every name exists
//   sets.Fill();                                         // new and changed in place: live
//   sets.SwapIn();                                       // the refilled ones live
//   ... iptables-restore ...
//   sets.Finish();    // or, when the ruleset failed: sets.Undo()
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "firewall/rules.h"
#include "host/runner.h"

namespace quenzo::firewall {

// Temporary sets of an apply are named this, followed by a number; the
// prefix is not ours ("nv_"), so nothing else ever takes such a set for a
// list, and leftovers of a crash are destroyed at the next apply.
inline constexpr std::string_view kTempSetPrefix = "nvtmp_";

struct WantedSet {
  std::string name;                    // "nv_..."
  std::vector<std::string> addresses;  // in entry order, without repeats, as ipset writes them
  friend bool operator==(const WantedSet&, const WantedSet&) = default;
};

// The sets the entries and the rules' references want, sorted by set name:
// every enabled entry with a well-formed name and address goes into its
// list's set; every referenced list (one "!" dropped; "geo:" and "geo_"
// references skipped) gets a set even without entries. Names that give one
// set name ("a b", "a_b") share it. Addresses are written as ipset writes
// them (10.0.0.5/24 as 10.0.0.0/24, 10.0.0.1/32 as 10.0.0.1), so that two
// entries of one network are one address.
std::vector<WantedSet> WantedAddressSets(const std::vector<AddressListEntry>& entries,
                                         const std::vector<std::string>& references);

// The `ipset restore` input that makes a set of this name hold exactly these
// addresses (a new set: create and add lines).
std::string SetLoadPayload(std::string_view name, const std::vector<std::string>& addresses);

class AddressSetSync {
 public:
  explicit AddressSetSync(host::CommandRunner& runner) : runner_(runner) {}
  AddressSetSync(const AddressSetSync&) = delete;
  AddressSetSync& operator=(const AddressSetSync&) = delete;

  // Lists the host's sets, destroys leftover temporary sets, and creates
  // every wanted set that does not exist yet (empty, sized for its
  // addresses), so every name a ruleset may refer to exists. Errors:
  // "failed to create address list sets: <ipset's output>: exit status 1".
  // After an error call Undo.
  // With `loaded` (the sets the last apply of this component left on the
  // host, as they were wanted then) the host is not listed: those sets are
  // taken to exist, the ones no longer wanted are stale, and a wanted set
  // whose addresses equal its loaded ones is left as it is.
  core::Result<void> Prepare(std::vector<WantedSet> wanted, const std::vector<WantedSet>* loaded = nullptr);

  // Fills the new content: a new set in place, one `ipset restore` per set;
  // a refilled one through its temporary twin; the stored addresses that
  // changed in the sets changed in place, one `ipset restore` for all of
  // them. Errors: "failed to load address list set nv_x: <ipset's output>:
  // exit status 1". After an error call Undo.
  core::Result<void> Fill();

  // Swaps every twin in, in one `ipset restore`. After an error call Undo.
  core::Result<void> SwapIn();

  // The apply is kept: the twins (which now hold the old content) and the
  // stale sets are destroyed. Failures are logged; false after one.
  bool Finish();

  // The apply is dropped: swapped sets get their old content back, twins and
  // sets created by Prepare are destroyed. Failures are logged; false after
  // one (the host's sets may then differ from what was there before).
  bool Undo();

 private:
  struct Twin {
    std::string set;
    std::string temp;
    bool swapped = false;
  };
  // A set changed in place: the stored addresses it gains and loses.
  struct InPlace {
    std::string set;
    std::vector<std::string> adds;
    std::vector<std::string> dels;
  };

  // How an existing set whose stored addresses were old changes to want:
  // in place, unless it grows past the size sets are made with.
  void ChangeSet(const WantedSet& want, const std::vector<std::string>& old);
  // The stored addresses an existing set holds (its entries without a time
  // of their own), or nullopt when it cannot be changed in place.
  std::optional<std::vector<std::string>> StoredMembers(const std::string& set, std::size_t wanted);
  // The `ipset restore` input of the in-place changes, or of their undoing.
  std::string InPlaceLines(bool undo) const;

  // Runs ipset with the arguments (and input); the error carries the output.
  core::Result<void> Ipset(std::vector<std::string> args, std::string input = {});
  // False when a set could not be destroyed (logged).
  bool Destroy(const std::vector<std::string>& names);

  host::CommandRunner& runner_;
  std::vector<WantedSet> wanted_;
  std::vector<Twin> twins_;  // in the order of wanted_
  std::vector<InPlace> in_place_;
  bool in_place_done_ = false;
  std::vector<std::string> created_;
  std::vector<std::string> stale_;
};

}  // namespace quenzo::firewall
