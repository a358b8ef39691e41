// Login throttling, shared by every front end that takes passwords (the API
// login, the command shell's logins).
//
// Two kinds of protection:
//
// - Failure counters, per client address and per user name. After
//   free_failures failures in a row, each further attempt must wait for a
//   delay that starts at base_delay after the last failure and doubles with
//   each failure, up to max_delay. An attempt that comes too early is refused
//   without running bcrypt, with the seconds left. A success resets the
//   counter of its address.
//
//   Addresses are compared in their canonical text, an IPv4-mapped IPv6
//   address as the IPv4 address. The user name's counter only slows guesses:
//   it applies to attempts from addresses that have failures of their own
//   and that are not trusted for the name.
//   An address is trusted for a name for trust_for after it logged in as
//   that name (the right password); a trusted address, like one with a clean
//   record, answers to its own counter only. So a guessing flood against a
//   name, however many addresses it comes from and however long it lasts,
//   never keeps the name's owner with the right password out, typos of the
//   owner included: each guessing address gets one attempt past the name's
//   delay, and is then under it with its own counter too.
//
//   Only recorded failures count: an attempt still being checked is never
//   one, so a right password is refused only for the failures of its own
//   address, or of its name when the address has failed too. Of one
//   address's attempts at once, as many run as its failures leave free; a
//   further one waits (up to pending_wait) for their outcome and is decided
//   on it: several logins of one client at once all get in with the right
//   password, and a burst of parallel guesses is refused once its first
//   free_failures have failed. The wait ends by an outcome or its time,
//   never by a refusal of its own.
//
// - A gate in front of the bcrypt comparisons: at most max_concurrent run at
//   once (the number of cores by default); the rest wait in arrival order. A
//   login that finds max_waiting others waiting, or waits longer than
//   max_wait, is refused as busy.
//
// Every password check of the manager counts here, per account and per
// address: logins of every front end and the old password of a change.
//
// Counters live in memory, in tables of at most max_entries names and
// addresses each (the least recently used is forgotten first). The first
// refused attempt of an address and user name in each log_every period is
// logged.
//
//   auto verdict = throttle.Check(address, user);
//   if (!verdict.allowed) -> answer "wait verdict.retry_after"
//   auto slot = throttle.Acquire();  // around the bcrypt comparison only
//   ... compare ...
//   throttle.Record(address, user, matched);  // or Cancel when nothing was compared
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quenzo::auth {

struct ThrottleOptions {
  using Clock = std::chrono::steady_clock;

  // Failures in a row that cost no wait.
  int free_failures = 5;
  std::chrono::seconds base_delay{1};
  std::chrono::seconds max_delay{60};
  // How long an address that logged in as a name stays exempt from the
  // name's counter (renewed by every login); as long as a session lasts.
  std::chrono::seconds trust_for{std::chrono::days(7)};
  // Per table (addresses, user names, trusted places, log marks).
  std::size_t max_entries = 10'000;
  // bcrypt comparisons at once; 0: the number of cores.
  std::size_t max_concurrent = 0;
  // Comparisons waiting for the gate, beyond which a login is busy.
  std::size_t max_waiting = 256;
  // The longest a comparison waits for the gate.
  std::chrono::milliseconds max_wait{10'000};
  // The longest an attempt waits for the outcome of its address's attempts
  // in flight before it is decided on the failures recorded so far: as
  // long as one of them may wait for the gate, so that they have an
  // outcome by then.
  std::chrono::milliseconds pending_wait{10'000};
  // A refused address and user name is logged once per this period.
  std::chrono::seconds log_every{60};
  // The clock of the counters; steady_clock when empty. (The gate's waits
  // are real waits on steady_clock.)
  std::function<Clock::time_point()> clock;
};

// The error of a login refused by the counters (ErrorKind::kUnavailable).
const core::Error& ErrLoginThrottled();  // "too many failed logins, try again later"
// The error of a login refused by a full gate (ErrorKind::kUnavailable).
const core::Error& ErrLoginBusy();  // "too many logins in progress, try again later"

class LoginThrottle {
 public:
  using Clock = ThrottleOptions::Clock;

  explicit LoginThrottle(ThrottleOptions options = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  struct Verdict {
    bool allowed = true;
    // When refused: the whole seconds until an attempt is let through again
    // (at least 1), as an HTTP Retry-After gives them.
    std::chrono::seconds retry_after{0};
  };

  // Whether an attempt of user from address may run now (after waiting for
  // the address's attempts in flight, when they hold it back). An allowed attempt
  // counts as a failure until Record or Cancel says otherwise; every allowed
  // Check must be followed by exactly one of them.
  Verdict Check(std::string_view address, std::string_view user);
  // The outcome of an allowed attempt: success when the password matched.
  void Record(std::string_view address, std::string_view user, bool success);
  // An allowed attempt that compared nothing (the gate was busy).
  void Cancel(std::string_view address, std::string_view user);

  // A place in the gate; released when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();

   private:
    friend class LoginThrottle;
    explicit Slot(LoginThrottle* owner) : owner_(owner) {}
    LoginThrottle* owner_ = nullptr;
  };

  // Waits, in arrival order, for a place among the comparisons that run at
  // once; ErrLoginBusy when too many wait already or the wait runs out.
  core::Result<Slot> Acquire();

  std::size_t max_concurrent() const { return max_concurrent_; }

 private:
  // What the tests observe inside (tests/auth/login_throttle_access.h).
  friend struct LoginThrottleTestAccess;

  struct Counter {
    int failures = 0;  // recorded, in a row
    int pending = 0;   // let through, not yet recorded
    Clock::time_point last{};
  };
  // A table of at most max_entries keys; the least recently used goes first.
  template <class V>
  class Lru {
   public:
    explicit Lru(std::size_t cap) : cap_(cap) {}
    V* Find(const std::string& key);
    V& Get(const std::string& key);  // found or added
    void Erase(const std::string& key);

   private:
    struct Node {
      V value;
      std::list<std::string>::iterator order;
    };
    std::size_t cap_;
    std::map<std::string, Node, std::less<>> map_;
    std::list<std::string> order_;  // front: most recently used
  };

  Clock::time_point Now() const;
  std::chrono::seconds DelayAfter(int failures) const;
  // When the counter lets the next attempt through.
  Clock::time_point AllowedAt(const Counter& c) const;
  void Settle(const std::string& address, const std::string& user, bool ran, bool success);
  // Under mu_.
  bool TrustedLocked(const std::string& pair, Clock::time_point now);
  void Leave();

  const ThrottleOptions options_;
  const std::size_t max_concurrent_;

  std::mutex mu_;
  Lru<Counter> by_address_;
  Lru<Counter> by_user_;
  Lru<Clock::time_point> logged_;    // address + "\n" + user -> last log line
  Lru<Clock::time_point> trusted_;   // address + "\n" + user -> last login
  std::condition_variable settled_;  // an attempt was recorded or cancelled

  mutable std::mutex gate_mu_;
  std::size_t running_ = 0;
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::deque<Waiter*> queue_;
};

}  // namespace quenzo::auth
