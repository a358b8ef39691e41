// The links whose forwarded TCP connections get their MSS clamped to the path
// MTU: kept by the area that owns those links (EoIP tunnels), written into
// the firewall's rule set. The firewall replaces the whole mangle table at
// every apply, so a rule added beside its rule set would not survive the
// next apply; as part of the rule set it does.
//
// The owning area makes this object and offers it (it is built before the
// firewall); the firewall asks Links() at every apply and registers what to
// run when they change. Changed() must be called without the owner's lock
// held: the firewall's apply asks Links() back under the firewall's lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quenzo::ops {

class ClampedLinks {
 public:
  using Source = std::function<std::vector<std::string>()>;

  explicit ClampedLinks(Source source);

  std::vector<std::string> Links() const;
  // What to run when the links may have changed (the firewall applies again).
  void OnChange(std::function<void()> changed);
  // Runs it; nothing when no one registered.
  void Changed() const;

 private:
  const Source source_;
  mutable std::mutex mu_;
  std::function<void()> changed_;
};

}  // namespace quenzo::ops
