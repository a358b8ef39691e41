// The machinery every listener of the daemon shares: a few I/O threads (one
// event loop each) that serve every connection without waiting on any, a
// bounded pool of workers that run the handlers (which may block on a
// manager's lock or a host command), and the table of open connections with
// its bounds.
#pragma once

#include <cstddef>
#include <memory>

#include "http/limits.h"

namespace quenzo::http {

class Listener;

class Runtime {
 public:
  // Values of 0 in limits are worked out from the open-file limit and the
  // core count (Resolve).
  explicit Runtime(const Limits& limits = {});
  // Closes every connection of every listener still open, waits for the
  // running handlers, then stops the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Limits& limits() const;

  struct Impl;

 private:
  friend class Listener;
  // What the tests observe inside (tests/http/runtime_access.h).
  friend struct RuntimeTestAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenzo::http
