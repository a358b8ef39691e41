// What the shell's menu tests share: the three kinds of user, the fixture
// that runs an area's lines, a case of a table of lines and the run of such
// a table, the clock that moves only when told to, and the words of an
// answer without its colours. Header-only; link the area's component
// library (which brings the shell's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/clock.h"
#include "cli/command_table.h"
#include "cli/completer.h"
#include "cli/executor.h"
#include "cli/output.h"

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

// Every word Tab offers (the tree built from the executor's rows, parameters
// aside) leads to a line the executor takes: at the top, not the
// unknown-command line; below, not the answer its menu gives a word it does
// not know. Lines run as the actor (full by default): give the executor
// managers on fakes.
inline void ExpectEveryOfferAccepted(const Executor& exec, const Actor& who = kAdmin) {
  const auto tree = exec.Tree();
  struct Walk {
    const Executor& exec;
    const Actor& who;
    int lines = 0;
    void Node(const cli::Node& node, const std::string& path) {
      const std::string unknown = path.empty() ? std::string() : exec.Execute(path + " zz-no-such-word", who).text;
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
        } else {
          EXPECT_NE(out, unknown) << line << " is offered but answered as an unknown word";
        }
        for (const auto& alias : child.aliases) {
          const std::string alias_line = path.empty() ? alias : path + " " + alias;
          EXPECT_EQ(exec.Execute(alias_line, who).text, out) << alias_line << " differs from " << line;
        }
        Node(child, line);
      }
    }
  } walk{exec, who};
  walk.Node(*tree, "");
  EXPECT_GT(walk.lines, 0);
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

}  // namespace quenzo::cli::testing
