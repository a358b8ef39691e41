// The bound on diagnostics running at once: per session (API token or
// shell session) and in all. Every run that starts a program or a probe
// (ping, traceroute, MTR, DNS lookup, port probe, their live streams) holds
// a slot while it runs, so that no session, read-only ones included, can
// fill the machine with programs, threads and descriptors.
//
//   auto slot = limit.Acquire(session_token);
//   if (!slot) -> answer 429 with slot.error().Message()
//   ... run ...   // the slot is given back when destroyed
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::tools {

struct RunLimitOptions {
  std::size_t per_session = 4;
  std::size_t total = 32;
};

// The errors of a refused run (ErrorKind::kUnavailable; Is matches them).
const core::Error& ErrSessionRunsFull();
const core::Error& ErrAllRunsFull();

class RunLimit {
 public:
  explicit RunLimit(RunLimitOptions options = {}) : options_(options) {}
  RunLimit(const RunLimit&) = delete;
  RunLimit& operator=(const RunLimit&) = delete;

  // A place among the runs; given back when its last copy goes (reset()).
  using Slot = std::shared_ptr<void>;

  // A slot for one run of the session, or the error saying which bound is
  // full (the session's own first).
  core::Result<Slot> Acquire(std::string_view session);

  std::size_t Running() const;
  const RunLimitOptions& options() const { return options_; }

 private:
  void Leave(const std::string& session);

  const RunLimitOptions options_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_session_;
};

}  // namespace quenzo::tools
