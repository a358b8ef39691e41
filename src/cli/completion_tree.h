// The words Tab completion proposes: a fixed tree of the command language,
// built once from its description and shared read-only by every session,
// with value suppliers for some words (interface, service and certificate
// names, fixed value lists) that are asked afresh at every Tab.
//
// The tree only proposes words; what a line does is decided by the command
// table, and the two differ in places (aliases the tree walks, parameters it
// offers that a menu does not read).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenzo::cli {

// Where the values after a word come from.
enum class Supplier { kNone, kInterfaceNames, kServiceNames, kCertificateNames, kCANames, kFixed };

struct Node {
  // The word; a name ending in "=" is a parameter, such as "mtu=".
  std::string name;
  // Other words that lead here while walking; never offered.
  std::vector<std::string> aliases;
  std::vector<Node> children;
  // Values offered after this word, or after the "=" of a parameter.
  Supplier supplier = Supplier::kNone;
  std::vector<std::string> values;  // for kFixed

  // Appends the child and returns it.
  Node& AddChild(Node child);
  // The child a word leads to: its exact name (without regard to case), else
  // the first child with such an alias, else the one child whose name starts
  // with the word, parameters excluded; nullptr when none or several.
  const Node* FindChild(std::string_view word) const;
  bool IsParameter() const { return !name.empty() && name.back() == '='; }
};

// Parses an indented description into a tree under an unnamed root. Each
// line is one node, indented two blanks per level below its parent:
//   name (alias, alias) [supplier]
// supplier: interfaces | services | certificates | cas | values: a, b, c.
// A node named "print" without aliases of its own gets pr, show and list; a
// node named "remove" gets rem and delete. An entry "a: b; c=" gives a node
// a with leaf children b and c=. Malformed text is a programming error and
// aborts.
Node ParseCommandTree(std::string_view description);

// The tree of the command language, built on first use.
const Node& CommandTree();

// The number of nodes, the root included.
std::size_t CountNodes(const Node& node);

}  // namespace quenzo::cli
