#include "core/name_locks.h"

#include <utility>

namespace quenzo::core {

NameLocks::NameLocks() : state_(std::make_shared<State>()) {}

std::shared_ptr<std::mutex> NameLocks::Get(std::string_view name) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(name);
  if (it != state_->entries.end()) {
    if (auto held = it->second.lock()) {
      return held;
    }
  } else {
    it = state_->entries.emplace(std::string(name), std::weak_ptr<std::mutex>()).first;
  }
  // The last pointer's release removes the entry, unless a newer mutex
  // took its place meanwhile (asked for between that release and this).
  std::weak_ptr<State> owner = state_;
  std::shared_ptr<std::mutex> made(new std::mutex, [owner, key = it->first](std::mutex* m) {
    if (auto state = owner.lock()) {
      std::lock_guard guard(state->mu);
      if (auto e = state->entries.find(key); e != state->entries.end() && e->second.expired()) {
        state->entries.erase(e);
      }
    }
    delete m;
  });
  it->second = made;
  return made;
}

std::size_t NameLocks::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace quenzo::core
