/*
 * Merges the rows of a command table into one tree of words, so that rows with the same leading
 * words share nodes. For a row with a handler, BuildCommandTree goes down the path from the root,
 * creating what is missing, then hangs the row's parameters and nested words under the last path
 * word. FindChild is the reading side: it leads from a typed word to the node below.
 */
#include "cli/completion_tree.h"

#include "core/strings.h"

namespace quenzo::cli {

namespace {

// The child of that exact name (a word several rows share, such as
// "interface"), made when there is none.
Node& ChildNamed(Node& parent, const std::string& name, bool runs = true) {
  for (auto& c : parent.children) {
    if (c.name == name) {
      // The flag only ever turns true, so the order of rows does not matter: "interface bridge"
      // first makes "interface" with false, and a later row "interface" sets it.
      c.runs = c.runs || runs;
      return c;
    }
  }
  return parent.AddChild(Node{.name = name, .runs = runs});
}

void MergeAliases(Node& node, const std::vector<std::string>& aliases) {
  for (const auto& a : aliases) {
    bool known = false;
    for (const auto& have : node.aliases) {
      known = known || have == a;
    }
    if (!known) {
      node.aliases.push_back(a);
    }
  }
}

void AddParams(Node& node, const std::vector<Param>& params) {
  for (const auto& p : params) {
    // The "=" in the name is what IsParameter tests, and it keeps a parameter apart from a plain
    // word of the same spelling.
    Node& child = ChildNamed(node, core::ToLowerASCII(p.key) + "=");
    child.values = p.values;
    std::vector<std::string> aliases;
    for (const auto& a : p.aliases) {
      aliases.push_back(core::ToLowerASCII(a) + "=");
    }
    MergeAliases(child, aliases);
  }
}

void AddWords(Node& node, const std::vector<Word>& words) {
  for (const auto& w : words) {
    Node& child = ChildNamed(node, w.word);
    MergeAliases(child, w.aliases);
    // An empty list leaves the values an earlier row gave this word.
    if (!w.values.Empty()) {
      child.values = w.values;
    }
    AddParams(child, w.params);
    AddWords(child, w.words);
  }
}

}  // namespace

// The reference holds only until the next child joins the same parent, because the vector may then
// move its elements. The builders therefore finish one child before adding its sibling.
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
  // Abbreviations come last and must be unique: with the children "print" and "port", "p" matches
  // twice and gives nullptr, while "pr" gives "print".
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

Node BuildCommandTree(const CommandTable& table) {
  Node root;
  for (const auto& row : table.Rows()) {
    if (!row->handler) {
      continue;
    }
    Node* node = &root;
    for (std::size_t i = 0; i < row->path.size(); ++i) {
      // Only the last path word is marked as running: for "interface bridge port", i + 1 equals 3
      // at "port" alone.
      node = &ChildNamed(*node, core::ToLowerASCII(row->path[i].word), i + 1 == row->path.size());
      MergeAliases(*node, row->path[i].aliases);
    }
    if (!row->values.Empty()) {
      node->values = row->values;
    }
    AddParams(*node, row->params);
    AddWords(*node, row->words);
  }
  return root;
}

std::size_t CountNodes(const Node& node) {
  std::size_t n = 1;
  for (const auto& c : node.children) {
    n += CountNodes(c);
  }
  return n;
}

}  // namespace quenzo::cli
