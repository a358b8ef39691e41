// A fake host for unit tests: the recording command runner and the in-memory
// netlink joined, so that the `ip` commands a manager runs change the links
// and addresses that netlink then reports, as they would on a real host.
//
//   host::FakeHost fake({.sysfs_root = dir / "sys"});
//   fake.netlink.AddLink(...);                        // the host's own links
//   bridge::BridgeManager m(fake.runner, fake.netlink, {...});
//   ... m.SaveBridge({.name = "br0"}) runs `ip link add br0 type bridge ...`,
//   ... and fake.netlink.Find("br0") now finds the bridge.
//
// The fake kernel answers these `ip` commands, with the kernel's refusals
// (exit status and message as iproute2 prints them):
//   ip link add [link PARENT] [name] NAME type KIND ...  a new link, down, with a MAC
//   ip link add NAME type veth peer [name] OTHER         both ends, each the other's parent
//   ip link del [dev] NAME                               the link and its addresses go (both ends of a veth)
//   ip link set [dev] NAME [master BR | nomaster | up | down | name NEW | mtu N]...
//   ip addr add|del CIDR dev NAME
// Other words of `ip link set` (type, arp, ...) are accepted without effect;
// every other command is answered exit 0 without effect, as FakeRunner does.
// `ip [-force] -batch -` runs each line of its input as one such command and
// reports a failed line as iproute2 does ("Command failed -:N" after its
// message, exit 1), stopping at the first one without -force; a line refused
// with exit status 255 (a word ip cannot take) ends the batch there, -force
// or not, with that status and no report of the line. In a batch, `link show
// dev NAME` fails ("Cannot find device") when there is no such link.
// A rule the test adds to `runner` replaces this answer, and its effect, for
// the commands it matches. The effects are no netlink change requests: they
// do not show in netlink.Changes().
#pragma once

#include <filesystem>

#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"

namespace quenzo::host {

class FakeHost {
 public:
  struct Options {
    // When set, a new bridge gets its folder class/net/NAME/bridge there (for
    // its sysfs attribute files), which follows renames and deletion.
    std::filesystem::path sysfs_root{};
  };

  FakeHost();
  explicit FakeHost(Options options);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  FakeRunner runner;
  FakeNetlink netlink;

 private:
  core::Result<CommandResult> Ip(const Command& command);
  CommandResult Batch(const Command& command, bool force);
  CommandResult LinkAdd(const std::vector<std::string>& args);
  CommandResult LinkDel(const std::vector<std::string>& args);
  CommandResult LinkSet(const std::vector<std::string>& args);
  CommandResult Addr(const std::vector<std::string>& args);
  std::filesystem::path NetClass(const std::string& name) const;

  const Options options_;
};

// An up veth link with a fixed hardware address and MTU 1500, the link most
// tests start their host with (the fake netlink gives it its index).
Link UpVeth(std::string name);

}  // namespace quenzo::host
