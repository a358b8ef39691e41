/*
 * Counts running diagnostics in all and by session, both under one mutex. Acquire checks the two
 * bounds and raises the two counts in one locked step; the slot it returns calls Leave when its
 * last copy goes. The limiter must therefore outlive its slots.
 */
#include "tools/run_limit.h"

#include "core/format.h"

namespace quenzo::tools {

const core::Error& ErrSessionRunsFull() {
  static const core::Error e = core::Error::Sentinel(
      "too many diagnostics running for this session; wait for one to end", core::ErrorKind::kUnavailable);
  return e;
}

const core::Error& ErrAllRunsFull() {
  static const core::Error e = core::Error::Sentinel(
      "too many diagnostics running on the router; try again when one has ended", core::ErrorKind::kUnavailable);
  return e;
}

core::Result<RunLimit::Slot> RunLimit::Acquire(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = by_session_.find(session);
  const std::size_t mine = it == by_session_.end() ? 0 : it->second;
  // With a bound of 4, a session holding 3 gets one more and is then refused, before either count
  // changes.
  if (mine >= options_.per_session) {
    return core::Fail(
        core::Error(core::Sprintf("%s (at most %d at once)", ErrSessionRunsFull().Message(), options_.per_session))
            .WithCause(ErrSessionRunsFull()));
  }
  if (running_ >= options_.total) {
    return core::Fail(core::Error(core::Sprintf("%s (at most %d at once)", ErrAllRunsFull().Message(), options_.total))
                          .WithCause(ErrAllRunsFull()));
  }
  ++running_;
  if (it == by_session_.end()) {
    it = by_session_.emplace(std::string(session), 0).first;
  }
  ++it->second;
  // A shared_ptr runs its deleter even on a null pointer, so no object is needed. The key is
  // copied, as the caller's view may be gone by then.
  return Slot(nullptr, [this, key = it->first](void*) { Leave(key); });
}

void RunLimit::Leave(const std::string& session) {
  std::lock_guard lock(mu_);
  --running_;
  auto it = by_session_.find(session);
  if (it != by_session_.end() && --it->second == 0) {
    by_session_.erase(it);
  }
}

std::size_t RunLimit::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace quenzo::tools
