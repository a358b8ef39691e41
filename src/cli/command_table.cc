/*
 * Keeps the rows of the command language and finds the one a line belongs to. Add stores each row
 * under its lower-cased path and moves the version on; Find and Rows read under a shared lock and
 * hand out shared pointers, so a row in use survives its replacement. Handlers call Refused for
 * the role check, and HelpText builds the directory from the rows that have a handler.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <mutex>

#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

// Path words {"IP"}, {"Route"} give "ip route". Aliases are left out, so rows that differ only in
// aliases replace each other.
std::string PathKey(const std::vector<PathWord>& path) {
  std::string key;
  for (const auto& w : path) {
    if (!key.empty()) {
      key += ' ';
    }
    key += core::ToLowerASCII(w.word);
  }
  return key;
}

bool WordMatches(const PathWord& pw, std::string_view word) {
  if (core::EqualFoldASCII(pw.word, word)) {
    return true;
  }
  for (const auto& a : pw.aliases) {
    if (core::EqualFoldASCII(a, word)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool RoleAllows(Access access, std::string_view role) {
  switch (access) {
    case Access::kAny:
      return true;
    case Access::kNotRead:
      return role != "read";
    case Access::kFull:
      return role == "full";
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

std::optional<std::string> CommandRequest::Refused() const { return Refused(row.denied); }

std::optional<std::string> CommandRequest::Refused(std::string_view denied) const {
  if (RoleAllows(row.access, actor.role)) {
    return std::nullopt;
  }
  return RedLine(denied);
}

void CommandTable::Add(CommandRow row) {
  std::string key = PathKey(row.path);
  // Read before the row is moved from, like the key above.
  const bool placeholder = !row.handler;
  auto shared = std::make_shared<const CommandRow>(std::move(row));
  std::unique_lock lock(mu_);
  auto& slot = rows_[std::move(key)];
  if (placeholder && slot && slot->handler) {
    return;  // an area's own row stays, whichever component added first
  }
  slot = std::move(shared);
  // Raised under the lock, after the slot has changed; a dropped placeholder leaves the version as
  // it was.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const CommandRow> CommandTable::Find(std::span<const std::string> words, std::size_t* consumed) const {
  std::shared_lock lock(mu_);
  std::shared_ptr<const CommandRow> best;
  std::size_t best_len = 0;
  for (const auto& [key, row] : rows_) {
    const auto& path = row->path;
    // Only a strictly longer path can replace the best one. For "ip route add", a row "ip route"
    // beats a row "ip" and consumed becomes 2.
    if (path.empty() || path.size() > words.size() || path.size() <= best_len) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < path.size() && match; ++i) {
      match = WordMatches(path[i], words[i]);
    }
    if (match) {
      best = row;
      best_len = path.size();
    }
  }
  if (consumed != nullptr) {
    *consumed = best_len;
  }
  return best;
}

std::vector<std::shared_ptr<const CommandRow>> CommandTable::Rows() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const CommandRow>> out;
  out.reserve(rows_.size());
  for (const auto& [key, row] : rows_) {
    out.push_back(row);
  }
  return out;
}

std::string HelpText(const CommandTable& table) {
  std::vector<const HelpLine*> lines;
  // The collected pointers lead into these rows, so the vector must live until the text is built.
  const auto rows = table.Rows();
  for (const auto& row : rows) {
    if (!row->handler) {
      continue;
    }
    for (const auto& h : row->help) {
      lines.push_back(&h);
    }
  }
  // Stable, so lines of equal order keep the order of their rows' paths.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const HelpLine* a, const HelpLine* b) { return a->order < b->order; });
  std::string out = core::Sprintf("%s%sQuenzo CLI Command Directory:\n%s", kCyan, kBold, kReset);
  for (const HelpLine* h : lines) {
    // Two blanks per level, with at least one level; the indent counts towards the 32 columns.
    const std::string entry = std::string(static_cast<std::size_t>(std::max(h->level, 1)) * 2, ' ') + h->path;
    if (h->description.empty()) {
      out += entry + "\n";
    } else {
      out += core::Sprintf("%-32s - %s\n", entry, h->description);
    }
  }
  return out;
}

}  // namespace quenzo::cli
