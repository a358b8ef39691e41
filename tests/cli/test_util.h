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

#include "auth/shell_accounts.h"
#include "auth/users.h"
#include "cli/clock.h"
#include "cli/terminal.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::cli::testing {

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
  explicit ScriptTerminal(const std::vector<Input>& reads, FakeClock* clock = nullptr)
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
// "viewer" of role "read" (both "secret1"), and the shell's view of it.
struct UsersFixture {
  testutil::TempDir dir{"quenzo-cli-users"};
  std::unique_ptr<auth::Manager> users;
  std::unique_ptr<auth::ShellAccounts> shell;

  UsersFixture() {
    users = std::make_unique<auth::Manager>(dir / "users.json",
                                            []() -> core::Result<std::string> { return std::string("admin-pass"); });
    shell = std::make_unique<auth::ShellAccounts>(*users);
    EXPECT_TRUE(users->CreateUser({"ops", "secret1", "full", ""}));
    EXPECT_TRUE(users->CreateUser({"viewer", "secret1", "read", ""}));
  }
};

}  // namespace quenzo::cli::testing
