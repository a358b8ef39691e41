/*
 * Runs command lines against the table and answers questions about them from the same rows.
 * Execute trims a line, drops one "/", splits it into words, finds the row they select, refuses
 * unknown parameters and only then calls the handler. Interruptible, CarriesSecret and Redacted
 * repeat the split and the lookup without running anything. For completion, Tree caches the word
 * tree by the table's version under its own mutex, and Supply looks up value suppliers under a
 * shared lock that is released before a supplier runs.
 */
#include "cli/executor.h"

#include <algorithm>
#include <exception>

#include "cli/args.h"
#include "cli/output.h"
#include "cli/param_check.h"
#include "core/format.h"
#include "core/strings.h"
#include "logging/log_store.h"

namespace quenzo::cli {

namespace {

// The line's words after trimming and the removal of one leading "/".
std::string_view CommandText(std::string_view line) {
  std::string_view text = core::TrimSpace(line);
  // Trimming comes first so that a slash after leading spaces is found too. Only one goes:
  // "//help" becomes "/help".
  if (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
  }
  return text;
}

// Expects the key in lower case. The suffixes catch compound names: "admin-password" matches,
// "password-file" does not.
bool SecretKeyName(std::string_view key) {
  return key == "password" || key == "private-key" || key == "secret" || key == "psk" || key == "pre-shared-key" ||
         key.ends_with("-password") || key.ends_with("-secret");
}

// Gathers the keys of all nested words, whichever of them the line uses, so a key that is secret
// under one verb counts as secret under the row's other verbs too.
void CollectSecrets(const std::vector<Word>& words, std::vector<std::string>& keys) {
  for (const auto& w : words) {
    for (const auto& p : w.params) {
      if (p.secret) {
        keys.push_back(core::ToLowerASCII(p.key));
      }
    }
    CollectSecrets(w.words, keys);
  }
}

void AddCoreRows(CommandTable& table) {
  // The handler refers to the executor's own table; the executor cannot be copied, so the
  // reference stays good as long as the row exists.
  table.Add({.path = {{"help", {"?"}}},
             .handler = [&table](const CommandRequest&) { return CommandOutput{HelpText(table)}; }});
  table.Add({.path = {{"clear"}}, .handler = [](const CommandRequest&) { return CommandOutput{"\x1b[2J\x1b[H"}; }});
  auto quit = [](const CommandRequest&) { return CommandOutput{YellowLine("Connection closed. Goodbye!"), true}; };
  table.Add({.path = {{"quit"}},
             .handler = quit,
             .help = {{.order = 9000, .path = "quit / exit", .description = "Disconnect session"}}});
  table.Add({.path = {{"exit"}}, .handler = quit});
}

}  // namespace

std::string UnknownCommandLine(std::string_view line) {
  return RedLine(core::Sprintf("Unknown command or syntax error: %q. Type 'help' or '?' for command list.", line));
}

Executor::Executor() { AddCoreRows(table_); }

CommandOutput Executor::Execute(std::string_view line, const Actor& actor, std::stop_token stop) const {
  const std::string_view text = CommandText(line);
  const std::vector<std::string> words = SplitWords(text);
  if (words.empty()) {
    return {};
  }
  std::size_t consumed = 0;
  auto row = table_.Find(words, &consumed);
  if (!row) {
    return {UnknownCommandLine(text), false, true};
  }
  // This must come before the call below: an empty handler would throw, and the user would see an
  // internal error instead of the row's own line.
  if (!row->handler) {
    return {RedLine(row->unavailable), false, true};
  }
  // The words that selected the row are cut off: for "interface vlan add name=v1" with two
  // consumed, the handler gets "add name=v1". The span points into the local vector, so a handler
  // must not keep it after it returns.
  const auto after = std::span<const std::string>(words).subspan(consumed);
  if (auto refused = UnknownParameter(*row, after)) {
    return {std::move(*refused), false, true};
  }
  CommandRequest request{*row, after, actor, text, std::move(stop)};
  try {
    CommandOutput out = row->handler(request);
    // One-shot callers (SSH exec) turn this into the exit status.
    out.failed = out.failed || out.text.starts_with(kRed);
    return out;
  } catch (const std::exception& e) {
    // A handler must not take the session down with it.
    logging::Printf("[CLI] Command %q failed: %s", Redacted(text), e.what());
    // The exception's text goes to the log only; the terminal gets a fixed line.
    return {ErrorLine("Error: ", core::Error("internal error")), false, true};
  }
}

bool Executor::Interruptible(std::string_view line) const {
  const std::vector<std::string> words = SplitWords(CommandText(line));
  if (words.empty()) {
    return false;
  }
  auto row = table_.Find(words, nullptr);
  return row && row->handler && row->interruptible;
}

namespace {

// The secret keys of the line's row, and the words of the line.
std::vector<std::string> SecretKeys(const CommandTable& table, const std::vector<std::string>& words) {
  std::vector<std::string> keys;
  if (auto row = table.Find(words, nullptr)) {
    for (const auto& p : row->params) {
      if (p.secret) {
        keys.push_back(core::ToLowerASCII(p.key));
      }
    }
    CollectSecrets(row->words, keys);
  }
  return keys;
}

// Hands back the position of the first "=" so that the caller can cut the word there. A word
// without "=" never counts as secret.
bool IsSecretWord(const std::vector<std::string>& keys, std::string_view word, std::size_t* eq) {
  *eq = word.find('=');
  if (*eq == std::string_view::npos) {
    return false;
  }
  const std::string key = core::ToLowerASCII(word.substr(0, *eq));
  return SecretKeyName(key) || std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool Executor::CarriesSecret(std::string_view line) const {
  const std::vector<std::string> words = SplitWords(CommandText(line));
  const std::vector<std::string> keys = SecretKeys(table_, words);
  std::size_t eq = 0;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return IsSecretWord(keys, w, &eq); });
}

// The result is for display, not a copy of the line: the leading "/" is gone and the words are
// joined by single spaces.
std::string Executor::Redacted(std::string_view line) const {
  const std::vector<std::string> words = SplitWords(CommandText(line));
  const std::vector<std::string> keys = SecretKeys(table_, words);
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out += ' ';
    }
    std::size_t eq = 0;
    // The key stays as typed and all after the first "=" is replaced: "PSK=a=b" has eq 3 and
    // becomes "PSK=***".
    out += IsSecretWord(keys, w, &eq) ? w.substr(0, eq + 1) + "***" : w;
  }
  return out;
}

std::shared_ptr<const Node> Executor::Tree() const {
  std::lock_guard lock(tree_mu_);
  // The version is read before the tree is built. A row added in between leaves the new tree under
  // the older number, so the next call builds again; reading it afterwards could keep a stale
  // tree.
  const std::uint64_t version = table_.Version();
  if (!tree_ || tree_version_ != version) {
    tree_ = std::make_shared<const Node>(BuildCommandTree(table_));
    tree_version_ = version;
  }
  return tree_;
}

void Executor::SetSupplier(std::string name, SupplierFn fn, std::vector<std::string> fallback) {
  std::unique_lock lock(suppliers_mu_);
  suppliers_[std::move(name)] = Named{std::move(fn), std::move(fallback)};
}

std::vector<std::string> Executor::Supply(const Values& values) const {
  if (values.supplier.empty()) {
    return values.fixed;
  }
  Named named;
  {
    std::shared_lock lock(suppliers_mu_);
    auto it = suppliers_.find(values.supplier);
    if (it == suppliers_.end()) {
      return {};
    }
    // A copy is taken so that the function runs without the lock: a slow supplier does not hold up
    // SetSupplier, and a replacement cannot destroy the function during the call.
    named = it->second;
  }
  if (!named.fn) {
    return named.fallback;
  }
  auto answer = named.fn();
  // Only nullopt brings in the fallback; an empty list is a valid answer and is returned as it is.
  return answer ? std::move(*answer) : std::move(named.fallback);
}

}  // namespace quenzo::cli
