// What the shell's menu tests share: the three kinds of user, the fixture
// that runs an area's lines, a case of a table of lines and the run of such
// a table, the clock that moves only when told to, and the words of an
// answer without its colours. Header-only; link the area's component
// library (which brings the shell's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/clock.h"
#include "cli/command_table.h"
#include "cli/completer.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "core/strings.h"

namespace quenzo::cli::testing {

inline const Actor kAdmin{"admin", "full", "", ""};
inline const Actor kViewer{"viewer", "read", "", ""};
inline const Actor kOperator{"oper", "operator", "", ""};  // a role word the gates do not know

// One line of a menu table test: the line, who types it, the whole answer.
struct LineCase {
  std::string line;
  Actor who;
  std::string want;
};

// An area's menu fixture derives from this and declares, as its last
// member, `Executor exec` with the area's rows over managers on fakes (its
// own members, made in its constructor). Last, so that it goes first: a row
// may have a task running that uses the fakes.
// A Menus whose manager applies a change on a worker of its own declares
// `void Settle() const` (waiting for that worker): each line's answer is
// then compared with what the line did.
template <class Menus>
struct Shell {
  Actor typed_by = kAdmin;  // who types a line that names no one

  std::string Run(std::string_view line) const { return Run(line, typed_by); }
  std::string Run(std::string_view line, const Actor& who) const {
    const auto& menus = static_cast<const Menus&>(*this);
    std::string out = menus.exec.Execute(line, who).text;
    menus.Settle();
    return out;
  }
  void Settle() const {}
};

// Each line of cases, typed by its actor on a fresh Menus (a Shell), answers
// exactly its want: no case sees what an earlier one changed.
template <class Menus>
void ExpectLinesEachFresh(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

// Each line of cases, typed in turn on one Menus, answers exactly its want:
// a case sees what the earlier ones changed.
template <class Menus>
void ExpectLinesInTurn(const Menus& m, const std::vector<LineCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

// Strips the colour codes, for assertions on the words alone.
inline std::string Plain(std::string_view text) { return StripANSI(text); }

// Now() moves only through Advance or SleepUntil. SleepUntil either moves
// the clock itself (auto_advance, for pauses the code under test takes) or
// waits until the test has advanced it far enough.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool auto_advance = true) : auto_advance_(auto_advance) {}

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  core::Time WallNow() const override {
    std::lock_guard lock(mu_);
    return wall_.Add(now_ - time_point());
  }
  bool SleepUntil(time_point t, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    if (t > now_) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - now_));
    }
    if (auto_advance_) {
      if (t > now_) {
        now_ = t;
      }
      cv_.notify_all();
      return true;
    }
    return cv_.wait(lock, stop, [&] { return now_ >= t; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    cv_.notify_all();
  }
  void SetWall(core::Time t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // The pauses asked for through SleepUntil.
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  const bool auto_advance_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable time_point now_ = time_point() + std::chrono::hours(1000);
  core::Time wall_ = core::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// A word no menu takes, typed where a menu's word is asked for.
inline constexpr std::string_view kNoSuchWord = "zz-no-such-word";

// True for an answer that refuses (a usage line, a refusal, an error): it
// opens in red.
inline bool Refusal(std::string_view answer) { return answer.starts_with(kRed); }

// The answer the line gives, typed again up to twice while it differs from
// want: a listing of live figures (traffic, uptime) may move between two
// runs of one line.
inline bool AnswersAs(const Executor& exec, const std::string& line, const Actor& who,
                      const std::function<std::string()>& want) {
  for (int i = 0; i < 3; ++i) {
    if (exec.Execute(line, who).text == want()) {
      return true;
    }
  }
  return false;
}

// Every word Tab offers (the tree built from the executor's rows, parameters
// aside) leads to a line the executor takes: at the top, not the
// unknown-command line; below, not the refusal its menu gives a word it does
// not know (a menu that takes any word there, as a name or as its print,
// takes the offered one too). An alias answers as its word. Lines run as the
// actor (full by default): give the executor managers on fakes.
inline void ExpectEveryOfferAccepted(const Executor& exec, const Actor& who = kAdmin) {
  const auto tree = exec.Tree();
  struct Walk {
    const Executor& exec;
    const Actor& who;
    int lines = 0;
    void Node(const cli::Node& node, const std::string& path) {
      const std::string unknown =
          path.empty() ? std::string() : exec.Execute(path + " " + std::string(kNoSuchWord), who).text;
      for (const auto& child : node.children) {
        if (child.IsParameter()) {
          continue;
        }
        const std::string line = path.empty() ? child.name : path + " " + child.name;
        if (!child.runs) {
          Node(child, line);  // a word that only leads to rows below it
          continue;
        }
        const std::string out = exec.Execute(line, who).text;
        ++lines;
        if (path.empty()) {
          EXPECT_EQ(out.find("Unknown command or syntax error"), std::string::npos) << line;
        } else if (Refusal(unknown)) {
          EXPECT_NE(out, unknown) << line << " is offered but answered as an unknown word";
        }
        for (const auto& alias : child.aliases) {
          const std::string alias_line = path.empty() ? alias : path + " " + alias;
          EXPECT_TRUE(AnswersAs(exec, alias_line, who, [&] { return exec.Execute(line, who).text; }))
              << alias_line << " differs from " << line;
        }
        Node(child, line);
      }
    }
  } walk{exec, who};
  walk.Node(*tree, "");
  EXPECT_GT(walk.lines, 0);
}

// A key no command declares, typed as a parameter.
inline constexpr std::string_view kNoSuchParameter = "zz-no-such-param";

// At every word Tab offers that runs a command (a menu, a verb, a view), a
// parameter the command does not declare there is refused before anything
// runs: the red answer names the key and every parameter Tab offers there.
// A line the executor does not refuse would run the command: give the
// executor managers on fakes (or a sandbox).
inline void ExpectUnknownParametersRefused(const Executor& exec, const Actor& who = kAdmin) {
  const auto tree = exec.Tree();
  struct Walk {
    const Executor& exec;
    const Actor& who;
    int lines = 0;
    void Node(const cli::Node& node, const std::string& path) {
      for (const auto& child : node.children) {
        if (child.IsParameter()) {
          continue;
        }
        const std::string line = path.empty() ? child.name : path + " " + child.name;
        if (child.runs) {
          const std::string out = exec.Execute(line + " " + std::string(kNoSuchParameter) + "=1", who).text;
          ++lines;
          EXPECT_TRUE(Refusal(out)) << line << " takes " << kNoSuchParameter << "=:\n" << out;
          const std::string plain = Plain(out);
          EXPECT_THAT(plain, ::testing::HasSubstr("Unknown parameter \"" + std::string(kNoSuchParameter) + "\""))
              << line;
          for (const auto& p : child.children) {
            if (p.IsParameter()) {
              EXPECT_THAT(plain, ::testing::HasSubstr(p.name)) << line << " does not name what it takes";
            }
          }
        }
        Node(child, line);
      }
    }
  } walk{exec, who};
  walk.Node(*tree, "");
  EXPECT_GT(walk.lines, 0);
}

// What the help directory names: a path ("/system resource print"; "quit /
// exit" names two) and the words its description lists in parentheses
// ("(print, set name=...)", "(print, set, cache flush)"), each item's words
// one below the other and its keys ("name=") the parameters of its last word.
struct HelpNames {
  std::vector<std::vector<std::string>> paths;
  std::vector<std::vector<std::string>> items;  // below the last path
};

inline std::vector<HelpNames> NamedByHelp(const Executor& exec) {
  std::vector<HelpNames> out;
  const std::string text = Plain(HelpText(exec.table()));
  std::size_t start = text.find('\n');
  while (start != std::string::npos && start + 1 < text.size()) {
    const std::size_t end = text.find('\n', start + 1);
    const std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    const std::size_t dash = line.find(" - ");
    std::string path = std::string(core::TrimSpace(line.substr(0, dash)));
    HelpNames names;
    std::size_t alt = 0;
    while (true) {
      const std::size_t slash = path.find(" / ", alt);
      std::vector<std::string> words;
      for (auto& w : SplitWords(path.substr(alt, slash == std::string::npos ? std::string::npos : slash - alt))) {
        if (w.starts_with('/')) {
          w.erase(0, 1);
        }
        if (!w.empty() && !w.starts_with('<')) {
          words.push_back(w);
        }
      }
      names.paths.push_back(std::move(words));
      if (slash == std::string::npos) {
        break;
      }
      alt = slash + 3;
    }
    if (dash != std::string::npos) {
      const std::string description = line.substr(dash + 3);
      const std::size_t open = description.find('(');
      const std::size_t close = description.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string inside = description.substr(open + 1, close - open - 1);
        std::size_t from = 0;
        while (from <= inside.size()) {
          const std::size_t comma = inside.find(',', from);
          std::vector<std::string> item;
          for (auto& w :
               SplitWords(inside.substr(from, comma == std::string::npos ? std::string::npos : comma - from))) {
            std::erase(w, '[');
            std::erase(w, ']');
            if (auto eq = w.find('='); eq != std::string::npos) {
              w.resize(eq + 1);
            }
            if (!w.empty()) {
              item.push_back(w);
            }
          }
          if (!item.empty()) {
            names.items.push_back(std::move(item));
          }
          if (comma == std::string::npos) {
            break;
          }
          from = comma + 1;
        }
      }
    }
    out.push_back(std::move(names));
  }
  return out;
}

// The child a word names exactly (its name or an alias, without regard to
// case): what a path of the help directory must lead through.
inline const cli::Node* NamedChild(const cli::Node& node, std::string_view word) {
  for (const auto& c : node.children) {
    if (core::EqualFoldASCII(c.name, word)) {
      return &c;
    }
    for (const auto& a : c.aliases) {
      if (core::EqualFoldASCII(a, word)) {
        return &c;
      }
    }
  }
  return nullptr;
}

// Every word the executor takes is one Tab offers: each path and word the
// help directory names leads through the tree; and at each level that
// refuses a word it does not know (the top, a menu, a verb), every word of
// the command language that Tab does not offer there (as a word, an alias
// or a value) is refused as that unknown word is (where the level takes a
// record's name, refused in any words: a word that is no name may be refused
// as such). A level that takes any word (a host, a free name, its own print)
// is left to the help directory.
// Lines run as the actor: give the executor managers on fakes.
inline void ExpectEveryAcceptedOffered(const Executor& exec, const Actor& who = kAdmin) {
  const auto tree = exec.Tree();
  std::set<std::string> vocabulary;
  const std::function<void(const cli::Node&)> collect = [&](const cli::Node& node) {
    for (const auto& c : node.children) {
      if (c.IsParameter()) {
        continue;
      }
      vocabulary.insert(core::ToLowerASCII(c.name));
      for (const auto& a : c.aliases) {
        vocabulary.insert(core::ToLowerASCII(a));
      }
      collect(c);
    }
  };
  collect(*tree);

  for (const HelpNames& names : NamedByHelp(exec)) {
    const cli::Node* below = nullptr;
    for (const auto& path : names.paths) {
      const cli::Node* node = tree.get();
      std::string walked;
      for (const auto& w : path) {
        vocabulary.insert(core::ToLowerASCII(w));
        walked += (walked.empty() ? "" : " ") + w;
        node = node == nullptr ? nullptr : NamedChild(*node, w);
        EXPECT_NE(node, nullptr) << "help names " << walked << ", which Tab does not offer";
      }
      below = node;
    }
    for (const auto& item : names.items) {
      const cli::Node* node = below;
      std::string walked;
      for (const auto& w : item) {
        walked += (walked.empty() ? "" : " ") + w;
        if (node == nullptr) {
          break;  // the path itself was reported
        }
        // A word leads on; a key is a parameter of the word before it.
        const cli::Node* found = NamedChild(*node, w);
        EXPECT_NE(found, nullptr) << "help lists " << walked << " below " << ::testing::PrintToString(names.paths)
                                  << ", which Tab does not offer there";
        if (!w.ends_with('=')) {
          vocabulary.insert(core::ToLowerASCII(w));
          node = found;
        }
      }
    }
  }

  struct Walk {
    const Executor& exec;
    const Actor& who;
    const std::set<std::string>& vocabulary;
    int levels = 0;
    void Level(const cli::Node& node, const std::string& path) {
      if ((path.empty() || node.runs) && node.values.free_text.empty()) {
        const auto line_of = [&](std::string_view w) {
          return path.empty() ? std::string(w) : path + " " + std::string(w);
        };
        const std::string unknown = exec.Execute(line_of(kNoSuchWord), who).text;
        if (Refusal(unknown)) {
          ++levels;
          std::set<std::string> offered;
          for (const auto& c : node.children) {
            offered.insert(core::ToLowerASCII(c.name));
            for (const auto& a : c.aliases) {
              offered.insert(core::ToLowerASCII(a));
            }
          }
          for (const auto& v : exec.Supply(node.values)) {
            offered.insert(core::ToLowerASCII(v));
          }
          for (const auto& w : vocabulary) {
            if (offered.contains(w)) {
              continue;
            }
            const std::string out = exec.Execute(line_of(w), who).text;
            if (!node.values.Empty()) {
              EXPECT_TRUE(Refusal(out)) << line_of(w) << " is taken, but Tab does not offer " << w << " after " << path
                                        << ":\n"
                                        << out;
              continue;
            }
            std::string want = unknown;
            for (auto at = want.find(kNoSuchWord); at != std::string::npos;
                 at = want.find(kNoSuchWord, at + w.size())) {
              want.replace(at, kNoSuchWord.size(), w);
            }
            EXPECT_EQ(out, want) << line_of(w) << " is taken, but Tab does not offer " << w
                                 << (path.empty() ? "" : " after " + path);
          }
        }
      }
      for (const auto& c : node.children) {
        if (!c.IsParameter()) {
          Level(c, path.empty() ? c.name : path + " " + c.name);
        }
      }
    }
  } walk{exec, who, vocabulary};
  walk.Level(*tree, "");
  EXPECT_GT(walk.levels, 0);
}

// Tab (and the line after it) and the list a second Tab writes.
struct TabResult {
  std::string line;
  std::string list;  // without colours; empty when none was written
};

// Presses Tab at the end of the line, then again at the end of what it
// gave, within a second.
inline TabResult DoubleTab(const Executor& exec, const std::string& line) {
  FakeClock clock;
  std::string written;
  Completer completer([&written](std::string_view t) { written += t; }, exec, clock);
  auto first = completer.Callback(line, line.size(), '\t');
  const std::string after = first ? first->line : line;
  completer.Callback(after, after.size(), '\t');
  return {after, Plain(written)};
}

// One row of a table of completions: the line, the line after one Tab at
// its end, and what a second Tab lists (empty: nothing).
struct TabCase {
  std::string line;
  std::string after;
  std::string list;
};

inline void ExpectTabs(const Executor& exec, const std::vector<TabCase>& cases) {
  for (const auto& c : cases) {
    const TabResult got = DoubleTab(exec, c.line);
    EXPECT_EQ(got.line, c.after) << c.line;
    EXPECT_EQ(got.list, c.list) << c.line;
  }
}

}  // namespace quenzo::cli::testing
