// The command executor: turns one line of the command language into the text
// for a terminal. One Executor serves every Telnet-style session, every SSH
// shell and every SSH exec request; it keeps no menu state (every line is
// absolute, with one optional leading "/") and knows no menu itself: the
// first words of a line select a row of its command table.
//
// Start-up fills the table and the completion suppliers before the command
// servers start; modules may add rows and suppliers later too (both are
// guarded).
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "cli/completion_tree.h"

namespace quenzo::cli {

// A value list for Tab completion; nullopt when its manager is absent or
// failed (the completer then offers the list's fallback).
using SupplierFn = std::function<std::optional<std::vector<std::string>>()>;

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  CommandTable& table() { return table_; }
  const CommandTable& table() const { return table_; }

  // Runs one line for the actor. Never fails: every problem becomes a red
  // or error line in the text.
  CommandOutput Execute(std::string_view line, const Actor& actor) const;

  // Tab completion: the shared tree and the values of a supplier, asked
  // afresh at every call (interface names fall back to eth0, eth1 and lo,
  // service names to the four services, certificate names to none).
  const Node& tree() const { return CommandTree(); }
  void SetSupplier(Supplier kind, SupplierFn fn);
  std::vector<std::string> Supply(const Node& node) const;

 private:
  CommandTable table_;
  mutable std::shared_mutex suppliers_mu_;
  SupplierFn interface_names_;
  SupplierFn service_names_;
  SupplierFn certificate_names_;
  SupplierFn ca_names_;
};

// The unknown-command line for the line (after trimming and "/" removal).
std::string UnknownCommandLine(std::string_view line);

}  // namespace quenzo::cli
