#include "auth/login_throttle.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "auth/login_throttle_access.h"
#include "auth/test_util.h"
#include "auth/users.h"
#include "auth/users_access.h"
#include "logging/log_store.h"

namespace quenzo::auth {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// A steady clock that only moves when told to.
class FakeSteadyClock {
 public:
  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(ns_.load())); }
  void Advance(Clock::duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::function<Clock::time_point()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{std::int64_t{1'000'000} * 1'000'000'000};
};

ThrottleOptions WithClock(FakeSteadyClock& clock) {
  ThrottleOptions o;
  o.clock = clock.Fn();
  return o;
}

// Seconds to wait, or 0 when the attempt is let through (and then recorded
// as failed).
std::int64_t FailedAttempt(LoginThrottle& t, std::string_view address, std::string_view user) {
  auto v = t.Check(address, user);
  if (!v.allowed) {
    EXPECT_GE(v.retry_after.count(), 1);
    return v.retry_after.count();
  }
  t.Record(address, user, false);
  return 0;
}

// Five failures in a row are free; then each attempt waits a delay that
// starts at 1 s after the last failure and doubles up to 60 s.
TEST(LoginThrottleTest, DelayDoublesUpToItsCap) {
  FakeSteadyClock clock;
  LoginThrottle t(WithClock(clock));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(FailedAttempt(t, "10.0.0.9", "admin"), 0) << "failure " << i + 1 << " is free";
  }
  struct Step {
    int failures;        // recorded so far
    std::int64_t delay;  // what the next attempt must wait
  };
  const Step steps[] = {{5, 1}, {6, 2}, {7, 4}, {8, 8}, {9, 16}, {10, 32}, {11, 60}, {12, 60}, {30, 60}};
  int failures = 5;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.failures);
    while (failures < s.failures) {  // catch up without asserting each delay
      clock.Advance(61s);
      ASSERT_EQ(FailedAttempt(t, "10.0.0.9", "admin"), 0);
      ++failures;
    }
    EXPECT_EQ(FailedAttempt(t, "10.0.0.9", "admin"), s.delay);
    clock.Advance(std::chrono::milliseconds(s.delay * 1000 - 1));
    EXPECT_EQ(FailedAttempt(t, "10.0.0.9", "admin"), 1) << "one millisecond early rounds up to a second";
    clock.Advance(1ms);
    EXPECT_EQ(FailedAttempt(t, "10.0.0.9", "admin"), 0) << "let through once the delay is over";
    ++failures;
  }
}

// The counters are per address and per user name. The name's counter only
// holds back addresses with failures of their own: a clean address (the
// owner's, wherever they are) always reaches the comparison, while a guesser
// that has failed is under both counters; other users are not slowed.
TEST(LoginThrottleTest, PerAddressAndUserName) {
  FakeSteadyClock clock;
  LoginThrottle t(WithClock(clock));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(FailedAttempt(t, "10.0.0.66", "admin"), 0);
  }
  // One more failure of the name from a second guessing address.
  ASSERT_EQ(FailedAttempt(t, "10.0.0.65", "admin"), 0);
  struct Case {
    const char* who;
    const char* address;
    const char* user;
    bool allowed;
  };
  const Case cases[] = {
      {"the guesser", "10.0.0.66", "admin", false},
      {"the guesser, another name", "10.0.0.66", "operator", false},
      {"the second guesser, its one failure under the name's delay", "10.0.0.65", "admin", false},
      {"the second guesser, another name", "10.0.0.65", "operator", true},
      {"a new address, the guessed name", "10.0.0.67", "admin", true},
      {"the owner from a fresh place", "192.0.2.10", "admin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    auto v = t.Check(c.address, c.user);
    EXPECT_EQ(v.allowed, c.allowed);
    if (v.allowed) {
      t.Record(c.address, c.user, true);
    } else {
      EXPECT_GE(v.retry_after, 1s);
    }
  }
  // A success leaves the name's counter as it was: the guessers' record
  // does not go away because the owner logged in. A fresh guesser gets one
  // guess, and then waits under it.
  EXPECT_EQ(FailedAttempt(t, "10.0.0.64", "admin"), 0);
  EXPECT_GE(FailedAttempt(t, "10.0.0.64", "admin"), 1);

  // After the wait the right password resets the guesser's address, and
  // makes it a place the name logs in from: its own count is all it answers
  // to for that name, while the name's counter still holds it back for
  // another name.
  clock.Advance(60s);
  ASSERT_TRUE(t.Check("10.0.0.66", "admin").allowed);
  t.Record("10.0.0.66", "admin", true);
  EXPECT_EQ(FailedAttempt(t, "10.0.0.66", "admin"), 0) << "a clean address reaches the comparison";
  EXPECT_EQ(FailedAttempt(t, "::ffff:10.0.0.66", "admin"), 0)
      << "the same client over a dual-stack socket: trusted, under its own count";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(FailedAttempt(t, "10.0.0.67", "operator"), 0);
  }
  EXPECT_GE(FailedAttempt(t, "10.0.0.66", "operator"), 1) << "trusted for admin only";
  for (int failures = 2; failures < 5; ++failures) {
    EXPECT_EQ(FailedAttempt(t, "10.0.0.66", "admin"), 0) << failures << " failures of its own";
  }
  EXPECT_EQ(FailedAttempt(t, "10.0.0.66", "admin"), 1) << "five failures of its own: its own delay";
}

// The owner's typo during a guessing attack: the name's counter is kept
// fresh by guesses from ever new addresses, and the owner's address, which
// logged in as the name before, has one failure of its own. Its right
// password is checked at once, on every try, and the success clears its
// failures. A place the name has not logged in from lately stays under the
// name's delay once it has failed.
TEST(LoginThrottleTest, OwnersTypoDuringGuessingAttackCostsNoWait) {
  FakeSteadyClock clock;
  ThrottleOptions o = WithClock(clock);
  o.trust_for = std::chrono::hours(24);
  LoginThrottle t(o);
  const std::string owner = "192.0.2.10";
  ASSERT_TRUE(t.Check(owner, "admin").allowed);
  t.Record(owner, "admin", true);

  int next = 0;
  auto guess = [&] {  // one guess every 2 s over 40 addresses
    const std::string address = "10.2.0." + std::to_string(next++ % 40);
    if (t.Check(address, "admin").allowed) {
      t.Record(address, "admin", false);
    }
    clock.Advance(2s);
  };
  for (int i = 0; i < 100; ++i) {
    guess();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(FailedAttempt(t, owner, "admin"), 0) << "the typo is checked";
    guess();
    ASSERT_EQ(FailedAttempt(t, owner, "admin"), 0) << "so is a second one";
    guess();
    auto right = t.Check(owner, "admin");
    ASSERT_TRUE(right.allowed) << "waits " << right.retry_after.count() << " s";
    t.Record(owner, "admin", true);
    for (int i = 0; i < 10; ++i) {
      guess();
    }
  }
  // The success cleared the owner's failures: four typos in a row are free.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(FailedAttempt(t, owner, "admin"), 0) << i;
  }

  EXPECT_EQ(FailedAttempt(t, "198.51.100.5", "admin"), 0) << "a new place: clean, checked";
  EXPECT_GE(FailedAttempt(t, "198.51.100.5", "admin"), 1) << "then under the name's delay";

  // Trust lasts trust_for after the last login.
  clock.Advance(std::chrono::hours(25));
  guess();
  EXPECT_GE(FailedAttempt(t, owner, "admin"), 1) << "no longer trusted: its failures put it under the name's delay";
}

// Distributed guessing against one name: each new address gets one guess,
// then waits under the name's delay; the owner with the right password from
// an address of their own is never refused, however long the attack runs.
TEST(LoginThrottleTest, DistributedGuessingNeverLocksTheOwnerOut) {
  FakeSteadyClock clock;
  LoginThrottle t(WithClock(clock));
  int guesses = 0;
  for (int minute = 0; minute < 30; ++minute) {
    for (int a = 0; a < 20; ++a) {
      const std::string address = "10.1.0." + std::to_string(a);
      if (t.Check(address, "admin").allowed) {
        t.Record(address, "admin", false);
        ++guesses;
      }
    }
    auto owner = t.Check("192.0.2.10", "admin");
    ASSERT_TRUE(owner.allowed) << "minute " << minute;
    t.Record("192.0.2.10", "admin", true);
    clock.Advance(60s);
  }
  // The name's delay (60 s at most) lets through about one guess a minute
  // besides each address's first: far fewer than the 600 sent.
  EXPECT_LE(guesses, 20 + 2 * 30);
}

// An attempt still being checked is no failure: a right password is refused
// only for failures recorded against its address, or against its name when
// the address has failed too. Here the attempts in flight never settle
// within the wait (pending_wait 0: a storm of logins whose comparisons
// queue at the gate), and the next attempt is decided on what was recorded.
TEST(LoginThrottleTest, AttemptsInFlightAreNoFailures) {
  struct Case {
    std::string name;
    int guesses_elsewhere;  // failed logins as the name from another address, first
    int in_flight;          // the address's attempts let through, never recorded
    int failed;             // then its attempts recorded as failures
    bool allowed;           // the next attempt of the address
  };
  const std::vector<Case> cases = {
      {"its own attempts in flight", 0, 5, 0, true},
      {"many of them", 0, 63, 0, true},
      {"the name guessed elsewhere, its own attempt in flight", 10, 1, 0, true},
      {"the name guessed elsewhere, many of its own in flight", 10, 7, 0, true},
      {"its own failures", 0, 0, 5, false},
      {"its own failures beside attempts in flight", 0, 3, 5, false},
      {"one failure of its own and the name guessed elsewhere", 10, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteadyClock clock;
    ThrottleOptions o = WithClock(clock);
    o.pending_wait = 0ms;
    LoginThrottle t(o);
    for (int i = 0; i < c.guesses_elsewhere; ++i) {
      if (t.Check("10.0.0.9", "admin").allowed) {
        t.Record("10.0.0.9", "admin", false);
      }
    }
    for (int i = 0; i < c.in_flight; ++i) {
      ASSERT_TRUE(t.Check("10.0.0.66", "admin").allowed) << i;
    }
    for (int i = 0; i < c.failed; ++i) {
      ASSERT_EQ(FailedAttempt(t, "10.0.0.66", "admin"), 0);
    }
    EXPECT_EQ(t.Check("10.0.0.66", "admin").allowed, c.allowed);
  }
}

// Attempts that compared nothing (a busy gate) give their place back.
TEST(LoginThrottleTest, CancelledAttemptsGiveTheirPlaceBack) {
  FakeSteadyClock clock;
  ThrottleOptions o = WithClock(clock);
  o.pending_wait = 60s;
  LoginThrottle t(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.Check("10.0.0.66", "admin").allowed);
  }
  auto sixth = std::async(std::launch::async, [&] { return t.Check("10.0.0.66", "admin"); });
  for (int i = 0; i < 5; ++i) {
    t.Cancel("10.0.0.66", "admin");
  }
  EXPECT_TRUE(sixth.get().allowed);
}

// An attempt held back by its own address's attempts in flight waits for
// their outcome: successes let it through (several logins of one client at
// once), failures get it refused, and attempts that never settle cost it
// pending_wait at most, after which it is decided on what was recorded.
TEST(LoginThrottleTest, AttemptsHeldByTheirAddressWaitForItsOutcome) {
  struct Case {
    const char* name;
    bool settle;
    bool success;
    bool allowed;
  };
  const Case cases[] = {
      {"the first five succeed", true, true, true},
      {"the first five fail", true, false, false},
      {"the first five are never recorded", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteadyClock clock;
    ThrottleOptions o = WithClock(clock);
    o.pending_wait = c.settle ? 60s : 100ms;
    LoginThrottle t(o);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(t.Check("10.0.0.7", "admin").allowed);
    }
    auto sixth = std::async(std::launch::async, [&] { return t.Check("10.0.0.7", "admin"); });
    EXPECT_TRUE(t.Check("10.0.0.8", "admin").allowed) << "another address does not wait";
    if (c.settle) {
      for (int i = 0; i < 5; ++i) {
        t.Record("10.0.0.7", "admin", c.success);
      }
    }
    const auto verdict = sixth.get();
    EXPECT_EQ(verdict.allowed, c.allowed);
    if (!verdict.allowed) {
      EXPECT_GE(verdict.retry_after, 1s);
    }
  }
}

// The tables hold at most max_entries keys; the least recently used is
// forgotten first.
TEST(LoginThrottleTest, TablesAreBounded) {
  FakeSteadyClock clock;
  ThrottleOptions o = WithClock(clock);
  o.max_entries = 3;
  LoginThrottle t(o);
  auto throttle = [&](const std::string& who) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(FailedAttempt(t, who, who), 0);
    }
    ASSERT_GT(FailedAttempt(t, who, who), 0);
  };
  throttle("a1");
  throttle("a2");
  throttle("a3");
  EXPECT_GT(FailedAttempt(t, "a1", "a1"), 0) << "a1 is now the most recently used";
  throttle("a4");  // forgets a2, the least recently used
  EXPECT_EQ(FailedAttempt(t, "a2", "a2"), 0);
  EXPECT_GT(FailedAttempt(t, "a1", "a1"), 0);
  EXPECT_GT(FailedAttempt(t, "a4", "a4"), 0);
}

std::vector<std::string> LogLines(std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : logging::GetLogger().List(0, needle)) {
    out.push_back(e.message);
  }
  return out;
}

// The first refused attempt of an address and name is logged once per
// minute; user names are quoted, so that one cannot forge a log line.
TEST(LoginThrottleTest, FirstRefusalPerMinuteIsLogged) {
  logging::GetLogger();
  FakeSteadyClock clock;
  LoginThrottle t(WithClock(clock));
  const std::string user = "mallory\n2026/01/01 00:00:00 [Auth] forged";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(FailedAttempt(t, "198.51.100.77", user), 0);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_GT(FailedAttempt(t, "198.51.100.77", user), 0);
  }
  EXPECT_GT(FailedAttempt(t, "198.51.100.77", "other"), 0);
  EXPECT_THAT(LogLines("198.51.100.77"),
              ::testing::ElementsAre(
                  "[Auth] Login attempts for \"mallory\\n2026/01/01 00:00:00 [Auth] forged\" from 198.51.100.77 "
                  "refused after 5 failed logins from the address and 5 for the name; next attempt in 1 s",
                  "[Auth] Login attempts for \"other\" from 198.51.100.77 refused after 5 failed logins from the "
                  "address and 0 for the name; next attempt in 1 s"));
  clock.Advance(59s);
  EXPECT_EQ(FailedAttempt(t, "198.51.100.77", user), 0);  // the wait is over; this failure makes it 6
  EXPECT_GT(FailedAttempt(t, "198.51.100.77", user), 0);
  EXPECT_EQ(LogLines("198.51.100.77").size(), 2U) << "within the minute";
  clock.Advance(1s);
  EXPECT_GT(FailedAttempt(t, "198.51.100.77", user), 0);
  EXPECT_EQ(LogLines("198.51.100.77").size(), 3U);
}

// The gate lets max_concurrent comparisons run; the others get their turn in
// the order they came; beyond max_waiting, or after max_wait, a login is busy.
TEST(LoginThrottleTest, GateTakesWaitersInOrder) {
  ThrottleOptions o;
  o.max_concurrent = 1;
  o.max_waiting = 3;
  LoginThrottle t(o);
  auto held = t.Acquire();
  ASSERT_TRUE(held.has_value());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&, i] {
      auto slot = t.Acquire();
      ASSERT_TRUE(slot.has_value());
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // The next one comes only once this one waits.
    ASSERT_TRUE(
        testutil::Eventually([&] { return LoginThrottleTestAccess::Waiting(t) == static_cast<std::size_t>(i); }));
  }
  auto refused = t.Acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrLoginBusy()));

  held->Release();
  waiters.clear();  // joins
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(LoginThrottleTestAccess::Waiting(t), 0U);

  // A wait that runs out gives up its place in the queue.
  ThrottleOptions short_wait = o;
  short_wait.max_wait = 50ms;
  LoginThrottle s(short_wait);
  auto only = s.Acquire();
  ASSERT_TRUE(only.has_value());
  auto late = s.Acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrLoginBusy()));
  EXPECT_EQ(LoginThrottleTestAccess::Waiting(s), 0U);
  only->Release();
  EXPECT_TRUE(s.Acquire().has_value());
}

// 64 parallel logins with wrong passwords, each from an address and for a
// name of its own so that no counter refuses them: never more bcrypt
// comparisons at once than the machine has cores, and every one answered.
TEST(LoginThrottleTest, ParallelGuessersNeverRunMoreComparisonsThanCores) {
  testutil::TempDir dir;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> compared{0};
  ManagerOptions opts;
  opts.check_password = [&](std::string_view hash, std::string_view password) {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    const bool match = CheckPassword(hash, password);  // real bcrypt work, about 50 ms
    ++compared;
    --running;
    return match;
  };
  Manager m(
      dir.path() / "users.json", [] { return core::Result<std::string>("admin-pass"); }, opts);
  const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  ASSERT_EQ(ManagerTestAccess::Throttle(m).max_concurrent(), static_cast<std::size_t>(cores));

  std::vector<core::Result<Session>> results(64);
  {
    std::vector<std::jthread> guessers;
    for (int i = 0; i < 64; ++i) {
      guessers.emplace_back([&, i] {
        results[i] = m.Login("10.1.0." + std::to_string(i), "admin" + std::to_string(i), "guess").session;
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidCredentials())) << r.error().Message();
  }
  EXPECT_EQ(compared.load(), 64);
  EXPECT_GE(peak.load(), 1);
  EXPECT_LE(peak.load(), cores);
}

// Login drives the throttle as every front end needs: a wrong password is a
// failure, a right one (also of a disabled account) is none, a refused login
// compares nothing.
TEST(LoginThrottleTest, ManagerLogin) {
  testutil::TempDir dir;
  FakeSteadyClock clock;
  std::atomic<int> compared{0};
  ManagerOptions opts;
  opts.throttle.clock = clock.Fn();
  opts.check_password = [&](std::string_view hash, std::string_view password) {
    ++compared;
    return CheckPassword(hash, password);
  };
  Manager m(
      dir.path() / "users.json", [] { return core::Result<std::string>("admin-pass"); }, opts);
  ASSERT_TRUE(m.CreateUser(CreateUserRequest{"off", "off-pass", "read", ""}).has_value());
  ASSERT_TRUE(m.UpdateUser("off", UpdateUserRequest{"", "", true}).has_value());

  for (int i = 0; i < 5; ++i) {
    auto r = m.Login("10.0.0.5", "off", "off-pass");
    ASSERT_FALSE(r.session.has_value());
    EXPECT_TRUE(r.session.error().Is(ErrUserDisabled())) << "a right password counts no failure";
  }
  EXPECT_TRUE(m.Login("10.0.0.5", "admin", "admin-pass").session.has_value());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(m.Login("10.0.0.5", "admin", "wrong").session.error().Is(ErrInvalidCredentials()));
  }
  compared = 0;
  auto refused = m.Login("10.0.0.5", "admin", "admin-pass");
  ASSERT_FALSE(refused.session.has_value());
  EXPECT_TRUE(refused.session.error().Is(ErrLoginThrottled()));
  EXPECT_EQ(refused.retry_after, 1s);
  EXPECT_EQ(compared.load(), 0) << "no bcrypt for a refused attempt";
  clock.Advance(1s);
  EXPECT_TRUE(m.Login("10.0.0.5", "admin", "admin-pass").session.has_value());
  EXPECT_TRUE(m.Login("10.0.0.5", "admin", "wrong").session.error().Is(ErrInvalidCredentials()))
      << "the success reset the count";
}

}  // namespace
}  // namespace quenzo::auth
