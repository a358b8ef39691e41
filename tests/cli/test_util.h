// Helpers of the command-line tests: a clock that moves only when told to,
// a terminal fed from a script, and a users manager in a temporary folder.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/users.h"
#include "cli/clock.h"
#include "cli/terminal.h"
#include "testing/temp_dir.h"

namespace quenzo::cli::testing {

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

// A terminal whose input is a list of reads. Each read may first move a
// fake clock (a client that waits before typing); a read that finds the
// deadline passed fails as a real one would. After the last read: end of
// input. Everything written is kept.
class ScriptTerminal final : public Terminal {
 public:
  struct Input {
    std::string data;
    std::chrono::milliseconds wait{0};
  };
  explicit ScriptTerminal(std::vector<Input> reads, FakeClock* clock = nullptr)
      : reads_(reads.begin(), reads.end()), clock_(clock) {}

  core::Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::lock_guard lock(mu_);
    if (reads_.empty()) {
      return 0;
    }
    auto& next = reads_.front();
    if (clock_ != nullptr && next.wait.count() > 0) {
      clock_->Advance(next.wait);
      next.wait = std::chrono::milliseconds(0);
    }
    if (clock_ != nullptr && deadline_ && clock_->Now() >= *deadline_) {
      return core::Fail(ErrDeadline());
    }
    std::size_t n = std::min(size, next.data.size());
    next.data.copy(buf, n);
    next.data.erase(0, n);
    if (next.data.empty()) {
      reads_.pop_front();
    }
    return n;
  }
  core::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    out_ += data;
    return {};
  }
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  void ClearOutput() {
    std::lock_guard lock(mu_);
    out_.clear();
  }
  std::optional<Clock::time_point> Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Input> reads_;
  FakeClock* clock_;
  std::string out_;
  std::optional<Clock::time_point> deadline_;
};

// A users manager over a file of its own, with the administrator "admin"
// (password "admin-pass"), an operator "ops" of role "full" and a viewer
// "viewer" of role "read" (both "secret1").
struct UsersFixture {
  testutil::TempDir dir{"quenzo-cli-users"};
  std::unique_ptr<auth::Manager> users;

  UsersFixture() {
    users = std::make_unique<auth::Manager>(dir / "users.json",
                                            []() -> core::Result<std::string> { return std::string("admin-pass"); });
    EXPECT_TRUE(users->CreateUser({"ops", "secret1", "full", ""}));
    EXPECT_TRUE(users->CreateUser({"viewer", "secret1", "read", ""}));
  }
};

// Strips the colour codes a line carries, for assertions on the words alone.
std::string Plain(std::string_view text);

}  // namespace quenzo::cli::testing
