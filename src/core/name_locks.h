// One lock per name (an interface, a client), made when a name is first
// asked for and dropped once no one holds or waits for it, so a daemon that
// sees many names over its life keeps only the entries in use.
//
//   core::NameLocks locks;
//   auto lock = locks.Get("wg0");   // the same mutex for every holder of wg0
//   std::lock_guard hold(*lock);    // while any holder lives
//
// Everyone who asks for a name while another still keeps its lock gets that
// same mutex, so one name is never held twice; different names never wait on
// each other.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenzo::core {

class NameLocks {
 public:
  NameLocks();
  NameLocks(const NameLocks&) = delete;
  NameLocks& operator=(const NameLocks&) = delete;

  // The name's mutex; its entry goes when the last copy of the pointer does.
  std::shared_ptr<std::mutex> Get(std::string_view name);
  // The names with an entry now.
  std::size_t Size() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> entries;
  };
  // Shared with the pointers handed out, so one that outlives the owner
  // still finds where to remove its entry.
  std::shared_ptr<State> state_;
};

}  // namespace quenzo::core
