// The command executor: turns one line of the command language into the text
// for a terminal. One Executor serves every Telnet-style session, every SSH
// shell and every SSH exec request; it keeps no menu state (every line is
// absolute, with one optional leading "/") and knows no menu itself: the
// first words of a line select a row of its command table. It holds the
// core words (help, ?, clear, quit, exit) from its construction; every area
// adds its rows and the value suppliers of its names (interfaces, services,
// certificates) from its component.
//
// Start-up fills the table and the suppliers before the command servers
// start; rows and suppliers added later are guarded too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/command_table.h"
#include "cli/completion_tree.h"

namespace quenzo::cli {

// A value list for Tab completion; nullopt when its manager failed (the
// completer then offers the supplier's fallback).
using SupplierFn = std::function<std::optional<std::vector<std::string>>()>;

class Executor {
 public:
  Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  CommandTable& table() { return table_; }
  const CommandTable& table() const { return table_; }

  // Runs one line for the actor. Never fails: every problem becomes a red
  // or error line in the text. stop reaches the row's handler.
  CommandOutput Execute(std::string_view line, const Actor& actor, std::stop_token stop = {}) const;
  // True when the line selects an interruptible row.
  bool Interruptible(std::string_view line) const;
  // True when the line carries a secret: a value of a parameter its row
  // declares secret, or of a key named like one (password=, private-key=,
  // secret=, psk=), so that a mistyped line is kept safe too.
  bool CarriesSecret(std::string_view line) const;
  // The line with the value of each such parameter written as "***".
  std::string Redacted(std::string_view line) const;

  // Tab completion: the tree of the table's rows (built again after rows
  // changed), and the values of a word.
  std::shared_ptr<const Node> Tree() const;
  // Registers the named supplier; fallback is offered when fn answers nullopt.
  void SetSupplier(std::string name, SupplierFn fn, std::vector<std::string> fallback = {});
  // The values: the fixed list, or the named supplier's answer (none for a
  // supplier nobody registered).
  std::vector<std::string> Supply(const Values& values) const;

 private:
  struct Named {
    SupplierFn fn;
    std::vector<std::string> fallback;
  };

  CommandTable table_;
  mutable std::shared_mutex suppliers_mu_;
  std::unordered_map<std::string, Named> suppliers_;
  mutable std::mutex tree_mu_;
  mutable std::shared_ptr<const Node> tree_;
  mutable std::uint64_t tree_version_ = 0;
};

// The unknown-command line for the line (after trimming and "/" removal).
std::string UnknownCommandLine(std::string_view line);

}  // namespace quenzo::cli
