#include "auth/login_throttle.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/validate.h"
#include "logging/log_store.h"

namespace quenzo::auth {

namespace {

// Longer user names cannot exist (the account-name rule) and addresses are
// short: keys are cut here, so a table entry stays small whatever is sent.
constexpr std::size_t kMaxKeyBytes = 256;

std::string Key(std::string_view text) { return std::string(text.substr(0, kMaxKeyBytes)); }

// One client, one key: a dual-stack listener reports IPv4 clients as
// IPv4-mapped IPv6 addresses ("::ffff:10.0.0.2"), which count as the IPv4
// address; other texts are kept as they are.
std::string AddressKey(std::string_view address) {
  if (auto ip = core::ParseIP(address)) {
    return ip->Unmap().ToString();
  }
  return Key(address);
}

std::string PairKey(const std::string& address, const std::string& user) { return address + "\n" + user; }

}  // namespace

const core::Error& ErrLoginThrottled() {
  static const core::Error e =
      core::Error::Sentinel("too many failed logins, try again later", core::ErrorKind::kUnavailable);
  return e;
}

const core::Error& ErrLoginBusy() {
  static const core::Error e =
      core::Error::Sentinel("too many logins in progress, try again later", core::ErrorKind::kUnavailable);
  return e;
}

template <class V>
V* LoginThrottle::Lru<V>::Find(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it->second.order);
  return &it->second.value;
}

template <class V>
V& LoginThrottle::Lru<V>::Get(const std::string& key) {
  if (V* found = Find(key)) {
    return *found;
  }
  if (map_.size() >= cap_ && !order_.empty()) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  auto [it, inserted] = map_.emplace(key, Node{V{}, order_.begin()});
  return it->second.value;
}

template <class V>
void LoginThrottle::Lru<V>::Erase(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    return;
  }
  order_.erase(it->second.order);
  map_.erase(it);
}

LoginThrottle::LoginThrottle(ThrottleOptions options)
    : options_(std::move(options)),
      max_concurrent_(options_.max_concurrent > 0 ? options_.max_concurrent
                                                  : std::max<std::size_t>(1, std::thread::hardware_concurrency())),
      by_address_(options_.max_entries),
      by_user_(options_.max_entries),
      logged_(options_.max_entries),
      trusted_(options_.max_entries) {}

LoginThrottle::Clock::time_point LoginThrottle::Now() const { return options_.clock ? options_.clock() : Clock::now(); }

std::chrono::seconds LoginThrottle::DelayAfter(int failures) const {
  const int doublings = failures - options_.free_failures;
  if (doublings >= 31) {
    return options_.max_delay;
  }
  const auto delay = options_.base_delay * (std::int64_t{1} << std::max(doublings, 0));
  return std::min<std::chrono::seconds>(delay, options_.max_delay);
}

LoginThrottle::Clock::time_point LoginThrottle::AllowedAt(const Counter& c) const {
  if (c.failures < options_.free_failures) {
    return Clock::time_point::min();
  }
  return c.last + DelayAfter(c.failures);
}

LoginThrottle::Verdict LoginThrottle::Check(std::string_view address, std::string_view user) {
  const std::string a = AddressKey(address);
  const std::string u = Key(user);
  const std::string pair = PairKey(a, u);
  std::optional<std::string> note;
  Verdict verdict;
  {
    std::unique_lock lock(mu_);
    const auto give_up = std::chrono::steady_clock::now() + options_.pending_wait;
    bool waited_out = false;
    for (;;) {
      const Clock::time_point now = Now();
      // Looked up again after every wait: a success erases its counters.
      Counter& by_address = by_address_.Get(a);
      Counter& by_user = by_user_.Get(u);
      // As many of the address's attempts as its failures leave free are
      // checked at once; a further one waits for their outcome and is
      // decided on it, so that a burst of guesses gets no more comparisons
      // than one after the other would, while several logins of one client
      // at once all get in with the right password. Only the address's own
      // attempts are waited for, so guesses from elsewhere never hold a
      // login here, and none still being checked counts as a failure: the
      // wait ends by an outcome or by its time, never by a refusal.
      if (!waited_out && by_address.pending > 0 && by_address.failures + by_address.pending >= options_.free_failures) {
        waited_out = settled_.wait_until(lock, give_up) == std::cv_status::timeout;
        continue;
      }
      // The name's counter holds back only addresses that have failed
      // themselves and have not logged in as the name lately: a clean
      // address reaches the comparison, and so does the owner's usual place
      // after a typo, however busy guessers keep the name's counter.
      Clock::time_point at = AllowedAt(by_address);
      if (by_address.failures > 0 && !TrustedLocked(pair, now)) {
        at = std::max(at, AllowedAt(by_user));
      }
      if (now >= at) {
        for (Counter* c : {&by_address, &by_user}) {
          ++c->pending;
          c->last = std::max(c->last, now);
        }
        break;
      }
      auto left = std::chrono::ceil<std::chrono::seconds>(at - now);
      verdict = Verdict{false, std::max(left, std::chrono::seconds(1))};
      Clock::time_point* mark = logged_.Find(pair);
      if (mark == nullptr || now - *mark >= options_.log_every) {
        logged_.Get(pair) = now;
        note = core::Sprintf(
            "[Auth] Login attempts for %q from %s refused after %d failed logins from the address and %d for "
            "the name; next attempt in %d s",
            u, a, by_address.failures, by_user.failures, verdict.retry_after.count());
      }
      break;
    }
  }
  if (note) {
    logging::Print(*note);
  }
  return verdict;
}

bool LoginThrottle::TrustedLocked(const std::string& pair, Clock::time_point now) {
  const Clock::time_point* at = trusted_.Find(pair);
  if (at == nullptr) {
    return false;
  }
  if (now - *at >= options_.trust_for) {
    trusted_.Erase(pair);
    return false;
  }
  return true;
}

void LoginThrottle::Settle(const std::string& address, const std::string& user, bool ran, bool success) {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  if (ran && success) {
    // Only the right password makes an entry, so guessers cannot crowd the
    // owner's place out of the table.
    trusted_.Get(PairKey(address, user)) = now;
  }
  auto settle = [&](Lru<Counter>& table, const std::string& key, bool count = true) {
    Counter* c = table.Find(key);
    if (c == nullptr) {
      return;  // forgotten meanwhile
    }
    if (c->pending > 0) {
      --c->pending;
    }
    if (!ran || !count) {
      return;
    }
    if (success) {
      c->failures = 0;
      if (c->pending == 0) {
        table.Erase(key);
      }
    } else {
      ++c->failures;
      c->last = std::max(c->last, now);
    }
  };
  settle(by_address_, address);
  // A success clears the address's record; the name's counter keeps
  // counting the guesses made from elsewhere, which a login of the owner
  // does not make any less.
  settle(by_user_, user, !success);
  settled_.notify_all();
}

void LoginThrottle::Record(std::string_view address, std::string_view user, bool success) {
  Settle(AddressKey(address), Key(user), true, success);
}

void LoginThrottle::Cancel(std::string_view address, std::string_view user) {
  Settle(AddressKey(address), Key(user), false, false);
}

LoginThrottle::Slot& LoginThrottle::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void LoginThrottle::Slot::Release() {
  if (owner_ != nullptr) {
    std::exchange(owner_, nullptr)->Leave();
  }
}

core::Result<LoginThrottle::Slot> LoginThrottle::Acquire() {
  std::unique_lock lock(gate_mu_);
  if (running_ < max_concurrent_ && queue_.empty()) {
    ++running_;
    return Slot(this);
  }
  if (queue_.size() >= options_.max_waiting) {
    return core::Fail(ErrLoginBusy());
  }
  Waiter w;
  queue_.push_back(&w);
  const auto deadline = std::chrono::steady_clock::now() + options_.max_wait;
  if (!w.cv.wait_until(lock, deadline, [&w] { return w.granted; })) {
    std::erase(queue_, &w);
    return core::Fail(ErrLoginBusy());
  }
  // The place was handed over by the comparison that left it.
  return Slot(this);
}

void LoginThrottle::Leave() {
  std::lock_guard lock(gate_mu_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  // Handed to the longest waiting one; notified under the lock, since the
  // waiter (on its own stack) may be gone as soon as the lock is free.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

}  // namespace quenzo::auth
