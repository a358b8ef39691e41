// A Netlink for unit tests: an in-memory model of links and addresses that
// answers like the kernel does (EEXIST for a duplicate address or link name,
// EADDRNOTAVAIL for deleting a missing address, ENODEV for missing links),
// records every change request and can be told to fail.
//
//   host::FakeNetlink nl;
//   int eth0 = nl.AddLink({.name = "eth0", .flags = IFF_BROADCAST | IFF_MULTICAST, .mtu = 1500});
//   nl.FailNext("CreateVLAN", EOPNOTSUPP);
//   ... code under test ...
//   EXPECT_THAT(nl.Changes(), ElementsAre("SetLinkUp eth0 up"));
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/netlink.h"

namespace quenzo::host {

class FakeNetlink final : public Netlink {
 public:
  // Adds a link as it is (index assigned when 0); returns the index.
  int AddLink(Link link);
  // Replaces the stored link of that index (counters, flags...).
  void UpdateLink(const Link& link);
  // The link of that name, if any.
  std::optional<Link> Find(std::string_view name) const;
  // The addresses of a link ("10.0.0.1/24"), in the order added.
  std::vector<std::string> AddressesOf(std::string_view name) const;
  void SetRoutes(std::vector<Route> routes);
  void SetRules(std::vector<Rule> rules);
  // When false, CreateVLAN answers EOPNOTSUPP (a kernel without 802.1Q).
  void SetVLANSupported(bool supported);

  // What another program does to the kernel (the fake host's `ip`): the
  // model changes as the kernel's would, but no change request is recorded
  // and no failure is injected. 0, or the errno the kernel answers (ENODEV,
  // EEXIST, EADDRNOTAVAIL).
  int RemoveLink(std::string_view name);
  int PutAddress(std::string_view name, const core::IPPrefix& prefix);
  int DropAddress(std::string_view name, const core::IPPrefix& prefix);

  // The next call of the operation ("ListLinks", "AddAddress", ...) fails
  // with this errno; Always makes every call fail until Clear.
  void FailNext(std::string op, int errnum);
  void FailAlways(std::string op, int errnum);
  void ClearFailures();
  // Runs after the named operation has changed the model (outside the lock).
  void After(std::string op, std::function<void()> fn);

  // Change requests, in order: "SetLinkUp eth0 up", "SetLinkMTU eth0 9000",
  // "SetLinkName eth0 wan0", "AddAddress eth0 10.0.0.1/24",
  // "DeleteAddress eth0 10.0.0.1/24", "CreateVLAN eth0.10 eth0 10 1500",
  // "DeleteLink eth0.10", "SetLinkHardwareAddress eth0 02:00:00:00:00:01".
  std::vector<std::string> Changes() const;
  void ClearChanges();

  core::Result<std::vector<Link>> ListLinks() override;
  core::Result<Link> LinkByName(std::string_view name) override;
  core::Result<Link> LinkByIndex(int index) override;
  core::Result<std::vector<Address>> ListAddresses(int family = 0, int index = 0) override;
  core::Result<void> SetLinkUp(int index, bool up) override;
  core::Result<void> SetLinkMTU(int index, int mtu) override;
  core::Result<void> SetLinkName(int index, std::string_view name) override;
  core::Result<void> SetLinkHardwareAddress(int index, const std::vector<std::uint8_t>& address) override;
  core::Result<void> AddAddress(int index, const core::IPPrefix& prefix) override;
  core::Result<void> DeleteAddress(int index, const core::IPPrefix& prefix) override;
  core::Result<void> CreateVLAN(std::string_view name, int parent_index, int vlan_id, int mtu) override;
  core::Result<void> DeleteLink(int index) override;
  core::Result<std::vector<Route>> ListRoutes(int family = 0) override;
  core::Result<std::vector<Rule>> ListRules(int family = 0) override;

 private:
  // errno to answer for op, 0 when none; consumes a FailNext.
  int TakeFailure(const std::string& op);
  // The model edits behind AddAddress and DeleteAddress; the lock is held.
  int AddAddressLocked(int index, const core::IPPrefix& prefix);
  int DeleteAddressLocked(int index, const core::IPPrefix& prefix);
  Link* ByIndex(int index);
  Link* ByName(std::string_view name);
  std::string NameOf(int index) const;
  void RunAfter(const std::string& op);

  mutable std::mutex mu_;
  std::map<int, Link> links_;
  std::vector<Address> addresses_;
  std::vector<Route> routes_;
  std::vector<Rule> rules_;
  std::vector<std::string> changes_;
  std::map<std::string, int> fail_next_;
  std::map<std::string, int> fail_always_;
  std::map<std::string, std::function<void()>> after_;
  int next_index_ = 1;
  bool vlan_supported_ = true;
};

}  // namespace quenzo::host
