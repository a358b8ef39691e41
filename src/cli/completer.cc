/*
 * Works out what Tab does to a line being typed. SearchCompletions splits the line at the cursor,
 * walks the executor's tree along the finished words and collects what may come next. Callback
 * then inserts a single match, extends the word to the common prefix, or does nothing visible
 * until a second Tab within a second prints the list. The last Tab's time, line and position are
 * the state between calls, guarded by the completer's mutex.
 */
#include "cli/completer.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "cli/args.h"
#include "cli/output.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

constexpr int kTab = 9;
constexpr auto kDoubleTab = std::chrono::seconds(1);

// A tree word and a supplied value may be the same text, which should show once. The comparison is
// exact, so "Add" and "add" both stay.
std::vector<std::string> UniqueSorted(std::vector<std::string> items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& s : items) {
    if (seen.insert(s).second) {
      out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The prefix must already be lower-cased by the caller; only s is folded here.
bool HasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  return core::ToLowerASCII(s).starts_with(lower_prefix);
}

}  // namespace

// Text after pos is ignored. For "/ip route ad" with the cursor at the end, prefix is "/ip route "
// and word is "ad"; prefix plus a candidate gives the new line, so prefix keeps the text exactly
// as typed.
CompletionSearch SearchCompletions(const Executor& executor, std::string_view line, std::size_t pos) {
  CompletionSearch out;
  std::string_view upto = line.substr(0, std::min(pos, line.size()));
  std::size_t blank = upto.find_last_of(" \t");
  if (blank == std::string_view::npos) {
    if (upto.starts_with('/')) {
      out.prefix = "/";
      out.word = std::string(upto.substr(1));
    } else {
      out.word = std::string(upto);
    }
  } else {
    out.prefix = std::string(upto.substr(0, blank + 1));
    out.word = std::string(upto.substr(blank + 1));
  }

  std::string_view walked = core::TrimSpace(out.prefix);
  if (walked.starts_with('/')) {
    walked.remove_prefix(1);
  }
  // Held for the whole search because node points into this tree.
  const std::shared_ptr<const Node> tree = executor.Tree();
  const Node* node = tree.get();
  std::set<std::string> used;
  // A word that leads nowhere is the node's positional word (a name
  // typed): its values stand for that word alone and are not offered again.
  bool positional = false;
  for (const auto& w : SplitWords(walked)) {
    if (auto eq = w.find('='); eq != std::string::npos) {
      // Stored with its "=", as parameter nodes are named, so "MTU=1500" becomes "mtu=" and
      // matches in the filter below.
      used.insert(core::ToLowerASCII(std::string_view(w).substr(0, eq + 1)));
      continue;
    }
    // An unknown word leaves node where it is, so the parameters of the same command are still
    // offered after a record's name.
    if (const Node* child = node->FindChild(w)) {
      node = child;
      positional = false;
    } else {
      positional = true;
    }
  }

  if (auto eq = out.word.find('='); eq != std::string::npos) {
    const std::string key = core::ToLowerASCII(std::string_view(out.word).substr(0, eq + 1));
    const std::string value = core::ToLowerASCII(std::string_view(out.word).substr(eq + 1));
    const Node* param = node->FindChild(key);
    // Completes the value after "=". A key that is unknown or has no value list falls through to
    // the search by name below.
    if (param != nullptr && !param->values.Empty()) {
      std::vector<std::string> values;
      for (auto& v : executor.Supply(param->values)) {
        if (HasPrefixFold(v, value)) {
          values.push_back(std::move(v));
        }
      }
      std::sort(values.begin(), values.end());
      out.candidates = std::move(values);
      out.parameter = true;
      out.param_prefix = out.word.substr(0, eq + 1);
      return out;
    }
  }

  const std::string lw = core::ToLowerASCII(out.word);
  std::vector<std::string> candidates;
  for (const auto& child : node->children) {
    // A parameter already on the line is not offered again.
    if (child.IsParameter() && used.contains(core::ToLowerASCII(child.name))) {
      continue;
    }
    if (HasPrefixFold(child.name, lw)) {
      candidates.push_back(child.name);
      if (!child.IsParameter()) {
        out.words.insert(child.name);
      }
    }
  }
  if (!positional) {
    for (auto& v : executor.Supply(node->values)) {
      if (HasPrefixFold(v, lw)) {
        candidates.push_back(std::move(v));
      }
    }
    // Set only before the first letter of the value is typed; Callback then lists parameters
    // instead of inserting one where a name is expected.
    out.awaits_value = !node->values.Empty() && out.word.empty();
  }
  out.candidates = UniqueSorted(std::move(candidates));
  return out;
}

// Compares without regard to ASCII case but keeps the spelling of the first text: "WWW" and
// "www-ssl" give "WWW". The prefix is cut from the end until each text begins with it, possibly
// down to nothing.
std::string LongestCommonPrefix(const std::vector<std::string>& texts) {
  if (texts.empty()) {
    return {};
  }
  std::string prefix = texts.front();
  for (std::size_t i = 1; i < texts.size() && !prefix.empty(); ++i) {
    const std::string other = core::ToLowerASCII(texts[i]);
    while (!prefix.empty() && !other.starts_with(core::ToLowerASCII(prefix))) {
      prefix.pop_back();
    }
  }
  return prefix;
}

// The first match decides: a trailing "=", then the service names, then the verbs, then any other
// tree word. What is left, such as a supplied name, stays white.
std::string ColorizeCandidate(std::string_view c, bool word) {
  static const std::unordered_set<std::string_view> kServices = {"www", "www-ssl", "telnet", "ssh", "web", "web-ssl"};
  static const std::unordered_set<std::string_view> kVerbs = {"add",    "set",     "print",   "remove",
                                                              "enable", "disable", "renew",   "release",
                                                              "flush",  "reboot",  "connect", "disconnect"};
  std::string_view color = kWhite;
  if (c.ends_with('=')) {
    color = kYellow;
  } else if (kServices.contains(c)) {
    color = kMagenta;
  } else if (kVerbs.contains(c)) {
    color = kGreen;
  } else if (word) {
    color = kCyan;
  }
  std::string out(color);
  out += c;
  out += kReset;
  return out;
}

std::string FormatCandidates(const std::vector<std::string>& candidates, int width,
                             const std::set<std::string>& words) {
  // A width below 40, zero and negative ones included, is taken as 80.
  const std::size_t w = static_cast<std::size_t>(width < 40 ? 80 : width);
  std::size_t longest = 0;
  for (const auto& c : candidates) {
    longest = std::max(longest, c.size());
  }
  const std::size_t col = std::max<std::size_t>(longest + 3, 10);
  std::size_t cols = w > 4 ? (w - 4) / col : 1;
  // Never more columns than candidates and never zero, since the next line divides by it. With
  // width 80 and a longest text of 7, col is 10 and cols 7; 20 candidates then need 3 rows.
  cols = std::clamp<std::size_t>(cols, 1, std::max<std::size_t>(candidates.size(), 1));
  const std::size_t rows = (candidates.size() + cols - 1) / cols;
  std::string out = "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    out += "  ";
    for (std::size_t c = 0; c < cols; ++c) {
      // Fills down the columns: with 3 rows the first line shows items 0, 3, 6 and so on.
      const std::size_t i = r + rows * c;
      if (i >= candidates.size()) {
        break;
      }
      out += ColorizeCandidate(candidates[i], words.contains(candidates[i]));
      const std::size_t next = r + rows * (c + 1);
      // Padding is counted from the bare text, because the colour codes take no room on screen.
      // The last item of a line gets none.
      if (c + 1 < cols && next < candidates.size() && candidates[i].size() < col) {
        out.append(col - candidates[i].size(), ' ');
      }
    }
    out += '\n';
  }
  return out;
}

Completer::Completer(TerminalWriter term, const Executor& executor, const Clock& clock)
    : term_(std::move(term)), executor_(executor), clock_(clock) {}

// Forgets the last Tab, so the next one counts as a first. Call it with mu_ held.
void Completer::ResetLocked() {
  last_tab_.reset();
  last_line_.clear();
  last_pos_ = 0;
}

std::optional<Completion> Completer::Callback(std::string_view line, std::size_t pos, int key) {
  if (key != kTab) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // Keeps the substr below from throwing when the cursor lies past the end.
  pos = std::min(pos, line.size());
  CompletionSearch found = SearchCompletions(executor_, line, pos);
  const std::string_view suffix = line.substr(pos);
  if (found.candidates.empty()) {
    ResetLocked();
    return std::nullopt;
  }
  // Where a name or a host is to be typed, parameters are only listed.
  const bool list_only = found.awaits_value && std::all_of(found.candidates.begin(), found.candidates.end(),
                                                           [](const std::string& c) { return c.ends_with('='); });
  if (found.candidates.size() == 1 && !list_only) {
    ResetLocked();
    const std::string& c = found.candidates.front();
    // A word or value is finished with a blank; a "key=" is not, so that its value can follow
    // directly.
    std::string inserted = found.parameter ? found.param_prefix + c + " " : c + (c.ends_with('=') ? "" : " ");
    Completion done{found.prefix + inserted, 0};
    // Taken before the suffix is added, so the cursor lands after the inserted text and not at the
    // end of the line.
    done.pos = done.line.size();
    done.line += suffix;
    return done;
  }
  const std::string common = LongestCommonPrefix(found.candidates);
  // Value candidates come without their key, so "key=" is cut off here to compare like with like.
  const std::string typed = found.parameter ? found.word.substr(found.param_prefix.size()) : found.word;
  const auto now = clock_.Now();
  // Inserts only when it adds letters: "a" with "add" and "address" becomes "add". The result is
  // remembered as the last line, so one more Tab soon after prints the list.
  if (common.size() > typed.size() && !list_only) {
    Completion done{found.prefix + (found.parameter ? found.param_prefix : std::string()) + common, 0};
    done.pos = done.line.size();
    done.line += suffix;
    last_tab_ = now;
    last_line_ = done.line;
    last_pos_ = done.pos;
    return done;
  }
  // Any edit or cursor move in between, or more than a second, makes this a first Tab again.
  if (last_tab_ && now - *last_tab_ <= kDoubleTab && line == last_line_ && pos == last_pos_) {
    ResetLocked();
    if (term_) {
      term_(FormatCandidates(found.candidates, kTermWidth, found.words));
    }
    return Completion{std::string(line), pos};
  }
  // A first Tab with nothing to insert only records itself and returns the line unchanged.
  last_tab_ = now;
  last_line_ = std::string(line);
  last_pos_ = pos;
  return Completion{std::string(line), pos};
}

}  // namespace quenzo::cli
