#include "cli/completion_tree.h"

#include <cstdio>
#include <cstdlib>

#include "core/strings.h"

namespace quenzo::cli {

namespace {

// The command language as Tab completion knows it.
constexpr std::string_view kCommandTree = R"(
interface (interfaces)
  print
  enable [interfaces]
  disable [interfaces]
  set [interfaces]: mtu=
  vlan (vlans)
    print
    remove
    add: name=; vlan-id=; interface= [interfaces]
  bridge (bridges)
    print
    remove
    enable
    disable
    add: name=
    port (ports)
      print
      remove
      enable
      disable
      add: bridge=; interface= [interfaces]; pvid=
  wireguard (wg)
    print
    remove
    enable
    disable
    add: name=; listen-port=; private-key=
    peers (peer)
      print
      remove
      add: interface= [interfaces]; public-key=; allowed-address=; endpoint-address=; endpoint-port=
  eoip
    print
    remove
    enable
    disable
    add: name=; remote-ip=; tunnel-id=
  vrrp
    print
    remove
    enable
    disable
    add: name=; interface= [interfaces]; vrid=; priority=
  pppoe-client
    print
    remove
    connect
    disconnect
    add: name=; interface= [interfaces]; user=; password=
ip
  address (addr)
    print
    remove
    add: address=; interface= [interfaces]; network=
  route (routes)
    print
    remove
    enable
    disable
    add: dst-address=; gateway=; distance=
    rule (rules)
      print
      remove
      add: src-address=; dst-address=; table=; action= [values: lookup, unreachable, drop]
    table (tables)
      print
      remove
      add: name=; fib=
  dhcp-client
    print
    remove
    renew
    release
    add: interface= [interfaces]; disabled= [values: yes, no]
  dhcp-server
    print
    remove
    enable
    disable
    add: name=; interface= [interfaces]; address-pool=; lease-time=
    lease (leases): print; remove
    network (networks)
      print
      remove
      add: address=; gateway=; dns-server=
  dns
    print
    set: servers=; allow-remote-requests= [values: yes, no]
    cache: print; flush
    static
      print
      remove
      add: name=; address=
  firewall
    filter
      print
      remove
      enable
      disable
      add: chain= [values: forward, input, output]; action= [values: accept, drop, reject]; protocol= [values: icmp, tcp, udp]; src-address=; dst-address=; dst-port=; in-interface= [interfaces]; out-interface= [interfaces]; comment=
    nat
      print
      remove
      enable
      disable
      add: chain= [values: dstnat, srcnat]; action= [values: accept, dst-nat, masquerade, redirect, src-nat]; protocol= [values: icmp, tcp, udp]; src-address=; dst-address=; to-addresses=; to-ports=; out-interface= [interfaces]; comment=
    mangle
      print
      remove
      enable
      disable
      add: chain= [values: forward, input, output, postrouting, prerouting]; action= [values: accept, mark-packet, mark-routing]; protocol= [values: icmp, tcp, udp]; src-address=; dst-address=
    address-list
      print
      remove
      enable
      disable
      add: list=; address=; comment=
  service (services)
    print
    enable [services]
    disable [services]
    set [services]: port=; disabled= [values: yes, no]; certificate= [certificates]
routing
  bgp
    instance
      print
      set: as=; router-id=; enabled= [values: yes, no]
    peer (peers, connection)
      print
      remove
      enable
      disable
      add: name=; remote-address=; remote-as=; description=
    network
      print
      remove
      add: network=
    routes: print
  ospf
    instance
      print
      set: router-id=; enabled= [values: yes, no]
    area
      print
      remove
      add: name=; area-id=
    interface
      print
      remove
      add: interface= [interfaces]; cost=; priority=; network-type= [values: broadcast, point-to-point]
    neighbor (neighbors): print
  filter
    print
    rule (rules)
      print
      remove
      add: chain=; action= [values: accept, discard, reject]; prefix=; prefix-len=
tool
  ping: count=; size=; interval=
  traceroute: max-hops=
  bandwidth-test (bwtest): target=; duration=; direction= [values: receive, send, both]
log
  print (pr, show): limit=; filter=
user (users)
  print
  remove
  add: name=; password=; role= [values: full, read]; comment=
  set: name=; password=; role= [values: full, read]; comment=; disabled= [values: yes, no]
system
  resource: print
  identity
    print
    set: name=
  reboot
certificate (certificates, cert)
  print
  remove [certificates]
  export [certificates]
  add-ca: name=; common-name=; days=; key-type= [values: RSA-2048, RSA-4096, ECDSA-P256]
  add: name=; common-name=; ca= [cas]; sans=; days=; key-type= [values: RSA-2048, RSA-4096, ECDSA-P256]
  issue-letsencrypt: domain=; email=; name=; staging= [values: yes, no]
clear
help (?)
quit
exit
ping
traceroute
)";

[[noreturn]] void Malformed(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "command tree: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    auto item = core::TrimSpace(text.substr(start, end - start));
    if (!item.empty()) {
      out.emplace_back(item);
    }
    start = end + 1;
  }
  return out;
}

// "name (alias, alias) [supplier]"
Node ParseEntry(std::string_view entry, std::string_view line) {
  entry = core::TrimSpace(entry);
  Node node;
  if (auto open = entry.find('['); open != std::string_view::npos) {
    auto close = entry.find(']', open);
    if (close == std::string_view::npos) {
      Malformed("unclosed supplier", line);
    }
    auto supplier = core::TrimSpace(entry.substr(open + 1, close - open - 1));
    if (supplier == "interfaces") {
      node.supplier = Supplier::kInterfaceNames;
    } else if (supplier == "services") {
      node.supplier = Supplier::kServiceNames;
    } else if (supplier == "certificates") {
      node.supplier = Supplier::kCertificateNames;
    } else if (supplier == "cas") {
      node.supplier = Supplier::kCANames;
    } else if (supplier.starts_with("values:")) {
      node.supplier = Supplier::kFixed;
      node.values = SplitList(supplier.substr(7), ',');
    } else {
      Malformed("unknown supplier", line);
    }
    entry = core::TrimSpace(entry.substr(0, open));
  }
  bool explicit_aliases = false;
  if (auto open = entry.find('('); open != std::string_view::npos) {
    auto close = entry.find(')', open);
    if (close == std::string_view::npos) {
      Malformed("unclosed aliases", line);
    }
    node.aliases = SplitList(entry.substr(open + 1, close - open - 1), ',');
    explicit_aliases = true;
    entry = core::TrimSpace(entry.substr(0, open));
  }
  if (entry.empty() || entry.find(' ') != std::string_view::npos) {
    Malformed("bad name", line);
  }
  node.name = std::string(entry);
  if (!explicit_aliases && node.name == "print") {
    node.aliases = {"pr", "show", "list"};
  } else if (!explicit_aliases && node.name == "remove") {
    node.aliases = {"rem", "delete"};
  }
  return node;
}

// The head of a line and its leaf children after ": ". The colon of the
// leaf list is the first one followed by a blank outside brackets.
Node ParseLine(std::string_view text, std::string_view line) {
  int depth = 0;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']') {
      --depth;
    } else if (text[i] == ':' && depth == 0) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) {
    return ParseEntry(text, line);
  }
  Node node = ParseEntry(text.substr(0, colon), line);
  std::string_view rest = text.substr(colon + 1);
  // Split at ';' outside brackets.
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] == '[') {
      ++depth;
    } else if (i < rest.size() && rest[i] == ']') {
      --depth;
    } else if (i == rest.size() || (rest[i] == ';' && depth == 0)) {
      auto item = core::TrimSpace(rest.substr(start, i - start));
      if (!item.empty()) {
        node.AddChild(ParseEntry(item, line));
      }
      start = i + 1;
    }
  }
  return node;
}

}  // namespace

Node& Node::AddChild(Node child) {
  children.push_back(std::move(child));
  return children.back();
}

const Node* Node::FindChild(std::string_view word) const {
  const std::string lw = core::ToLowerASCII(word);
  for (const auto& c : children) {
    if (core::ToLowerASCII(c.name) == lw) {
      return &c;
    }
  }
  for (const auto& c : children) {
    for (const auto& a : c.aliases) {
      if (core::ToLowerASCII(a) == lw) {
        return &c;
      }
    }
  }
  const Node* found = nullptr;
  int matches = 0;
  for (const auto& c : children) {
    if (c.IsParameter()) {
      continue;
    }
    if (core::ToLowerASCII(c.name).starts_with(lw)) {
      found = &c;
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

Node ParseCommandTree(std::string_view description) {
  Node root;
  // The chain of open nodes: stack[d] is the last node of depth d.
  std::vector<Node*> stack = {&root};
  std::size_t start = 0;
  while (start < description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) {
      end = description.size();
    }
    std::string_view line = description.substr(start, end - start);
    start = end + 1;
    if (core::TrimSpace(line).empty()) {
      continue;
    }
    std::size_t indent = line.find_first_not_of(' ');
    if (indent % 2 != 0) {
      Malformed("odd indentation", line);
    }
    std::size_t depth = indent / 2 + 1;
    if (depth > stack.size()) {
      Malformed("indented too far", line);
    }
    stack.resize(depth);
    Node& added = stack.back()->AddChild(ParseLine(line.substr(indent), line));
    stack.push_back(&added);
  }
  return root;
}

const Node& CommandTree() {
  static const Node tree = ParseCommandTree(kCommandTree);
  return tree;
}

std::size_t CountNodes(const Node& node) {
  std::size_t n = 1;
  for (const auto& c : node.children) {
    n += CountNodes(c);
  }
  return n;
}

}  // namespace quenzo::cli
