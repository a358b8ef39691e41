// A host command that a test holds while it runs, to see what the code under
// test does meanwhile: a manager's listings must answer while one of its
// changes waits on a host program.
//
//   host::FakeRunner fake;
//   testutil::HeldCommand held(fake, "iptables-restore");
//   std::jthread change([&] { manager.Add(rule); });
//   ASSERT_TRUE(held.WaitEntered());
//   EXPECT_TRUE(testutil::AnswersWithin(held, [&] { manager.List(); }));
//   held.Release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_runner.h"

namespace quenzo::testutil {

class HeldCommand {
 public:
  // From now on every command of program whose arguments begin with prefix
  // waits until Release, then answers with answer (exit status 0, no output
  // unless said otherwise).
  HeldCommand(host::FakeRunner& fake, std::string program, std::vector<std::string> prefix = {},
              host::CommandResult answer = {}) {
    host::FakeRunner::Rule& rule = fake.Expect(std::move(program), std::move(prefix));
    rule.Calls([this, answer = std::move(answer)](const host::Command&) -> core::Result<host::CommandResult> {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return answer;
    });
  }
  // Releases whatever still waits: a failed assertion must not hang the test.
  ~HeldCommand() { Release(); }
  HeldCommand(const HeldCommand&) = delete;
  HeldCommand& operator=(const HeldCommand&) = delete;

  // Whether a command reached the hold within the limit.
  bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return entered_ > 0; });
  }
  // Lets every held command, and every later one, answer.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Whether call returns within the limit while held holds its command. It
// runs on a thread of its own; when it has not returned in time, the hold is
// released so that it can finish, and the answer is false.
inline bool AnswersWithin(HeldCommand& held, const std::function<void()>& call,
                          std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(limit) == std::future_status::ready) {
    return true;
  }
  held.Release();
  done.wait();
  return false;
}

}  // namespace quenzo::testutil
