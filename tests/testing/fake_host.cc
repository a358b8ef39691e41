/*
 * Answers `ip` commands by changing the links and addresses of an in-memory netlink. The
 * constructor registers one rule with the runner, which leads to Ip; that picks a handler by the
 * first two words, or hands a batch to Batch, which splits the input and sends its lines back
 * through Ip. Handlers look up links in netlink, store the result there and return the output and
 * exit status. Batch tells the kinds of failure apart by that status, so the values the helpers
 * choose matter beyond their text.
 */
#include "testing/fake_host.h"

#include <linux/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "core/validate.h"

namespace quenzo::host {
namespace {

CommandResult Answer(std::string output, int exit_code) {
  CommandResult r;
  r.output = std::move(output);
  r.exit_code = exit_code;
  return r;
}

CommandResult Ok() { return Answer("", 0); }

CommandResult NoDevice(const std::string& name) { return Answer("Cannot find device \"" + name + "\"\n", 1); }

// Exit status 255 is what makes Batch stop even with -force.
CommandResult BadArgument(const std::string& word, const std::string& why) {
  return Answer("Error: argument \"" + word + "\" is wrong: " + why + "\n", 255);
}

// "RTNETLINK answers: File exists" and the like, exit 2.
CommandResult Refused(int errnum) {
  // The message is the system's own text for the errno, so EEXIST gives "File exists".
  std::string text = std::generic_category().message(errnum);
  return Answer("RTNETLINK answers: " + text + "\n", 2);
}

}  // namespace

FakeHost::FakeHost() : FakeHost(Options{}) {}

// The rule captures this, so the object must stay where it was built; copying is deleted for the
// class.
FakeHost::FakeHost(Options options) : options_(std::move(options)) {
  // The first rule: whatever the test adds later takes precedence.
  runner.Expect("ip").Calls([this](const Command& c) { return Ip(c); });
}

std::filesystem::path FakeHost::NetClass(const std::string& name) const {
  return options_.sysfs_root / "class" / "net" / name;
}

CommandResult FakeHost::Batch(const Command& command, bool force) {
  CommandResult out = Ok();
  const std::string input = command.input.value_or("");
  std::size_t number = 0;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t nl = input.find('\n', at);
    if (nl == std::string::npos) {
      nl = input.size();
    }
    const std::string line = input.substr(at, nl - at);
    at = nl + 1;
    // Counted before blank lines are skipped, so the number reported is the line's place in the
    // input: a failure after one blank line is "-:2".
    ++number;
    Command one{.program = "ip"};
    std::size_t w = 0;
    while (w < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t", w);
      if (start == std::string::npos) {
        break;
      }
      // The last word has no blank after it; the search then gives npos, and min turns that into
      // the end of the line.
      const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
      one.args.push_back(line.substr(start, end - start));
      w = end;
    }
    if (one.args.empty()) {
      continue;
    }
    // Answered here because Ip accepts `link show` without looking at the device.
    auto r = one.args.size() == 4 && one.args[0] == "link" && one.args[1] == "show" && one.args[2] == "dev"
                 ? (netlink.Find(one.args[3]) ? Ok() : NoDevice(one.args[3]))
                 : Ip(one);
    if (r && r->exit_code == 0) {
      continue;
    }
    if (r && r->exit_code == 255) {
      // A word it cannot take ends the program at once, -force or not, and
      // without a report of the line.
      out.output += r->output;
      out.exit_code = 255;
      break;
    }
    out.output += (r ? r->output : r.error().Message() + "\n") + "Command failed -:" + std::to_string(number) + "\n";
    // Later lines that succeed do not reset this, so with -force one failed line is enough for
    // exit 1 at the end.
    out.exit_code = 1;
    if (!force) {
      break;
    }
  }
  return out;
}

core::Result<CommandResult> FakeHost::Ip(const Command& command) {
  const std::vector<std::string>& a = command.args;
  const bool force = !a.empty() && a[0] == "-force";
  // Looked for among all the words, since -force or other options may stand before it.
  if (std::find(a.begin(), a.end(), "-batch") != a.end()) {
    return Batch(command, force);
  }
  if (a.size() < 2) {
    return Ok();
  }
  std::vector<std::string> rest(a.begin() + 2, a.end());
  if (a[0] == "link" && a[1] == "add") {
    return LinkAdd(rest);
  }
  if (a[0] == "link" && (a[1] == "del" || a[1] == "delete")) {
    return LinkDel(rest);
  }
  if (a[0] == "link" && a[1] == "set") {
    return LinkSet(rest);
  }
  if ((a[0] == "addr" || a[0] == "address") && (a[1] == "add" || a[1] == "del")) {
    // Keeps the verb, which the link handlers do not get: Addr serves both add and del and reads
    // it from its first word.
    return Addr(std::vector<std::string>(a.begin() + 1, a.end()));
  }
  return Ok();
}

// All checks come before the first AddLink, so a refused command leaves no link behind, not even
// one end of a veth pair.
CommandResult FakeHost::LinkAdd(const std::vector<std::string>& args) {
  std::string name;
  std::string parent;
  std::string kind;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const bool has_next = i + 1 < args.size();
    if (w == "link" && has_next) {
      parent = args[++i];
    } else if ((w == "name" || w == "dev") && has_next) {
      name = args[++i];
    } else if (w == "type" && has_next) {
      kind = args[++i];
      // In "veth0 type veth peer name veth1", reading on would let the peer's "name" overwrite
      // veth0.
      break;  // what follows belongs to the kind
    } else if (name.empty()) {
      // Only the first bare word is the name; later words not known here are passed over.
      name = w;
    }
  }
  if (!core::IsInterfaceName(name)) {
    return BadArgument(name, "\"name\" not a valid ifname");
  }
  if (netlink.Find(name)) {
    return Refused(EEXIST);
  }
  Link link;
  link.name = name;
  link.kind = kind;
  link.flags = IFF_BROADCAST | IFF_MULTICAST;
  link.operstate = static_cast<std::uint8_t>(OperState::kDown);
  link.mtu = 1500;
  link.stats = LinkStats{};
  if (!parent.empty()) {
    auto p = netlink.Find(parent);
    if (!p) {
      return NoDevice(parent);
    }
    link.parent_index = p->index;
  }
  // A veth pair: "type veth peer name OTHER" makes both ends, each the
  // other's IFLA_LINK.
  std::string peer_name;
  if (kind == "veth") {
    auto peer = std::find(args.begin(), args.end(), "peer");
    if (peer != args.end() && peer + 1 != args.end()) {
      // Takes both "peer name OTHER" and "peer OTHER". Without a peer the name stays empty and
      // fails the check below.
      peer_name = *(peer + 1) == "name" && peer + 2 != args.end() ? *(peer + 2) : *(peer + 1);
    }
    if (!core::IsInterfaceName(peer_name)) {
      return BadArgument(peer_name, "\"name\" not a valid ifname");
    }
    // The first end is not in netlink yet, so a peer of the same name has to be compared by hand.
    if (peer_name == name || netlink.Find(peer_name)) {
      return Refused(EEXIST);
    }
  }
  const int index = netlink.AddLink(link);
  // Read back because the index is known only once the link is added, and the last byte of the MAC
  // comes from it: index 7 gives 02:42:ac:11:00:07.
  link = *netlink.LinkByIndex(index);
  link.hardware_address = {0x02, 0x42, 0xac, 0x11, 0x00, static_cast<std::uint8_t>(index)};
  if (!peer_name.empty()) {
    Link other = link;
    // The copy carries the first end's index, which must be cleared for the peer to get its own.
    other.index = 0;
    other.name = peer_name;
    other.parent_index = index;
    const int other_index = netlink.AddLink(other);
    other = *netlink.LinkByIndex(other_index);
    other.hardware_address = {0x02, 0x42, 0xac, 0x11, 0x00, static_cast<std::uint8_t>(other_index)};
    netlink.UpdateLink(other);
    // The first end can point at its peer only now that the peer has an index, so its update comes
    // last and stores MAC and parent together.
    link.parent_index = other_index;
  }
  netlink.UpdateLink(link);
  if (kind == "bridge" && !options_.sysfs_root.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(NetClass(name) / "bridge", ec);
  }
  return Ok();
}

CommandResult FakeHost::LinkDel(const std::vector<std::string>& args) {
  if (args.empty()) {
    return Ok();
  }
  const std::string& name = args[0] == "dev" && args.size() > 1 ? args[1] : args[0];
  // Looked up before the removal, because kind and parent index are needed afterwards to find the
  // other end.
  auto link = netlink.Find(name);
  if (netlink.RemoveLink(name) != 0) {
    return NoDevice(name);
  }
  // Deleting one end of a veth pair deletes the other.
  if (link && link->kind == "veth" && link->parent_index > 0) {
    // The other end may be gone already, or the index may belong to a link of another kind, which
    // must stay.
    if (auto other = netlink.LinkByIndex(link->parent_index); other && other->kind == "veth") {
      netlink.RemoveLink(other->name);
    }
  }
  if (!options_.sysfs_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(NetClass(name), ec);
  }
  return Ok();
}

// Works on a copy and stores it once at the end, so a refusal partway leaves netlink unchanged:
// "up master br9" without a br9 does not bring the link up. Settings apply from left to right, and
// the last one given wins.
CommandResult FakeHost::LinkSet(const std::vector<std::string>& args) {
  std::size_t i = 0;
  if (i < args.size() && args[i] == "dev") {
    ++i;
  }
  if (i >= args.size()) {
    return Ok();
  }
  const std::string name = args[i++];
  auto link = netlink.Find(name);
  if (!link) {
    return NoDevice(name);
  }
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    const bool has_next = i + 1 < args.size();
    if (w == "master" && has_next) {
      auto master = netlink.Find(args[++i]);
      if (!master) {
        return BadArgument(args[i], "Device does not exist");
      }
      link->master_index = master->index;
    } else if (w == "nomaster") {
      link->master_index = 0;
    } else if (w == "up") {
      link->flags |= IFF_UP | IFF_RUNNING;
      link->operstate = static_cast<std::uint8_t>(OperState::kUp);
    } else if (w == "down") {
      link->flags &= ~static_cast<unsigned>(IFF_UP | IFF_RUNNING);
      link->operstate = static_cast<std::uint8_t>(OperState::kDown);
    } else if (w == "mtu" && has_next) {
      link->mtu = std::atoi(args[++i].c_str());
    } else if (w == "name" && has_next) {
      const std::string& to = args[++i];
      if (netlink.Find(to)) {
        return Refused(EEXIST);
      }
      if (!options_.sysfs_root.empty()) {
        std::error_code ec;
        // Most links have no folder here; the error code takes that failure so that nothing is
        // thrown.
        std::filesystem::rename(NetClass(link->name), NetClass(to), ec);
      }
      link->name = to;
    } else if (w == "type") {
      break;  // the kind's own settings
    }
  }
  netlink.UpdateLink(*link);
  return Ok();
}

CommandResult FakeHost::Addr(const std::vector<std::string>& args) {
  // add|del CIDR dev NAME
  if (args.size() < 4 || args[2] != "dev") {
    return Ok();
  }
  auto prefix = core::ParseCIDR(args[1]);
  if (!prefix) {
    return Answer("Error: any valid prefix is expected rather than \"" + args[1] + "\".\n", 1);
  }
  const std::string& name = args[3];
  // Both calls return 0 or an errno. ENODEV gets ip's own message and exit 1; other errors are
  // worded as the kernel's refusal with exit 2.
  const int err = args[0] == "add" ? netlink.PutAddress(name, *prefix) : netlink.DropAddress(name, *prefix);
  if (err == ENODEV) {
    return NoDevice(name);
  }
  return err == 0 ? Ok() : Refused(err);
}

Link UpVeth(std::string name) {
  Link l;
  l.name = std::move(name);
  l.kind = "veth";
  // IFF_RUNNING is not set, whereas `ip link set NAME up` sets it along with IFF_UP.
  l.flags = IFF_UP | IFF_BROADCAST;
  l.operstate = static_cast<std::uint8_t>(OperState::kUp);
  l.hardware_address = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  l.mtu = 1500;
  l.stats = LinkStats{};
  return l;
}

}  // namespace quenzo::host
