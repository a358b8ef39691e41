// How loading a settings file went (host/settings_json.h, host/record_store.h).
#pragma once

#include <optional>
#include <utility>
#include <variant>  // std::monostate

#include "core/error.h"

namespace quenzo::host {

enum class LoadState { kMissing, kLoaded, kDamaged };

// How loading went: the file does not exist, or it was read and decoded
// (value), or it exists but could not be read or decoded (error).
template <class T>
class LoadResult {
 public:
  static LoadResult Missing() { return LoadResult(LoadState::kMissing); }
  static LoadResult Loaded(T value) {
    LoadResult r(LoadState::kLoaded);
    r.value_.emplace(std::move(value));
    return r;
  }
  static LoadResult Damaged(core::Error error) {
    LoadResult r(LoadState::kDamaged);
    r.error_.emplace(std::move(error));
    return r;
  }

  LoadState state() const { return state_; }
  bool missing() const { return state_ == LoadState::kMissing; }
  bool loaded() const { return state_ == LoadState::kLoaded; }
  bool damaged() const { return state_ == LoadState::kDamaged; }

  // Only when loaded().
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }
  // Only when damaged(): "open /x: Permission denied", or "decode /x: json: ...".
  const core::Error& error() const { return error_.value(); }

 private:
  explicit LoadResult(LoadState state) : state_(state) {}

  LoadState state_;
  std::optional<T> value_;
  std::optional<core::Error> error_;
};

// The result of LoadJsonInto, whose value is in the caller's variable.
using LoadStatus = LoadResult<std::monostate>;

}  // namespace quenzo::host
