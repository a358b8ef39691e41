// The words Tab completion proposes: a tree built from the command table's
// rows (their path words, then the words, parameters and values each row
// says its handler takes), so that what Tab offers is exactly what the
// executor accepts. The executor builds it again when rows change and shares
// it read-only with every session; the values of named suppliers are asked
// afresh at every Tab.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace quenzo::cli {

struct Node {
  // The word; a name ending in "=" is a parameter, such as "mtu=".
  std::string name{};
  // Other words that lead here while walking; never offered.
  std::vector<std::string> aliases{};
  std::vector<Node> children{};
  // Values offered after this word, or after the "=" of a parameter.
  Values values{};
  // False for a word that only leads to rows below it (the "interface" of
  // "interface bridge" while no row has the path "interface").
  bool runs = true;

  // Appends the child and returns it.
  Node& AddChild(Node child);
  // The child a word leads to: its exact name (without regard to case), else
  // the first child with such an alias, else the one child whose name starts
  // with the word, parameters excluded; nullptr when none or several.
  const Node* FindChild(std::string_view word) const;
  bool IsParameter() const { return !name.empty() && name.back() == '='; }
};

// The tree of the rows that have a handler; a row without one (an absent
// manager's unavailable line) offers nothing.
Node BuildCommandTree(const CommandTable& table);

// The number of nodes, the root included.
std::size_t CountNodes(const Node& node);

}  // namespace quenzo::cli
