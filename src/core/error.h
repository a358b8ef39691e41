// Error values shared by every module: a message, the error it wraps, and a
// kind or identity that callers compare instead of matching message text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/format.h"

namespace quenzo::core {

// The broad classes callers branch on. An error wrapped with %w keeps its
// cause, and Is(kind) looks through the whole chain.
enum class ErrorKind : std::uint8_t {
  kOther,
  kNotFound,
  kInvalid,
  kConflict,
  kUnavailable,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : message_(std::move(message)), kind_(kind) {}

  // A sentinel has an identity of its own that Is(sentinel) matches even
  // after it was wrapped: for example the error of a disabled account.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kOther);

  // The whole text, causes included ("failed to save: disk full").
  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // True when this error or any error it wraps is that sentinel (or, for a
  // target without identity, has the same message).
  bool Is(const Error& target) const;

  Error WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  Error WithCause(Error cause) &&;

  friend bool operator==(const Error& a, const Error& b) { return a.Is(b); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::uint64_t identity_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Builds an error from a format in the system's message forms: %w places the
// message of an Error argument and keeps it as the cause (the first %w wins),
// %v %s %d %q %x %f as in FormatString.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  const Error* cause = nullptr;
  std::string text = FormatArgs(fmt, std::span<const FormatArg>(list, sizeof...(A)), &cause);
  Error e(std::move(text));
  if (cause != nullptr) {
    e = std::move(e).WithCause(*cause);
  }
  return e;
}

template <class... A>
Error Errorf(ErrorKind kind, std::string_view fmt, const A&... args) {
  return Errorf(fmt, args...).WithKind(kind);
}

template <class... A>
Error NotFound(std::string_view fmt, const A&... args) {
  return Errorf(ErrorKind::kNotFound, fmt, args...);
}
template <class... A>
Error Invalid(std::string_view fmt, const A&... args) {
  return Errorf(ErrorKind::kInvalid, fmt, args...);
}
template <class... A>
Error Conflict(std::string_view fmt, const A&... args) {
  return Errorf(ErrorKind::kConflict, fmt, args...);
}

// The usual error of a failed system call: "open /x: No such file or directory".
Error SystemError(std::string_view what, int err);

}  // namespace quenzo::core
