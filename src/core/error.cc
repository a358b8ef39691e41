/*
 * Builds errors and compares them along their chain of causes. Sentinels draw a number from a
 * process-wide counter, and both Is overloads start at the error itself and follow Cause until
 * null.
 */
#include "core/error.h"

#include <atomic>
#include <cstring>

namespace quenzo::core {

namespace {
// Starts at 1 because 0 marks an error without identity.
std::atomic<std::uint64_t> g_next_identity{1};
}

Error Error::Sentinel(std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.identity_ = g_next_identity.fetch_add(1, std::memory_order_relaxed);
  return e;
}

Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) {
      return true;
    }
  }
  return false;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // A target with a number matches by number alone; one without matches by text, and then only
    // errors that have no number either.
    if (target.identity_ != 0 ? e->identity_ == target.identity_
                              : (e->identity_ == 0 && e->message_ == target.message_)) {
      return true;
    }
  }
  return false;
}

Error SystemError(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(what) + ": " + text);
}

}  // namespace quenzo::core
