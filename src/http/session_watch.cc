// A session's one deadline and its watch for the client leaving while
// nothing reads the connection (see http/session.h).
#include "http/session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenzo::http::detail {

template <class Stream>
void Session<Stream>::SetDeadline(Clock::time_point t) {
  deadline_ = t;
  if (aborted_ || finished_ || t == Clock::time_point::max()) {
    return;
  }
  if (armed_ && armed_for_ <= t) {
    return;  // fires earlier and is armed again then
  }
  armed_ = true;
  armed_for_ = t;
  const std::uint64_t generation = ++watch_generation_;
  watchdog_.expires_at(t);  // drops the wait armed before
  watchdog_.async_wait(
      [self = this->shared_from_this(), this, generation](const error_code& ec) { OnWatchdog(ec, generation); });
}

template <class Stream>
void Session<Stream>::OnWatchdog(const error_code& ec, std::uint64_t generation) {
  if (generation != watch_generation_) {
    return;  // a later deadline's wait has replaced this one
  }
  armed_ = false;
  if (aborted_ || finished_ || ec == asio::error::operation_aborted) {
    return;  // the session ended: nothing may hold it any longer
  }
  if (Clock::now() < deadline_) {
    SetDeadline(deadline_);
    return;
  }
  if (handler_running_) {
    // The answer can no longer be written in time; the handler learns it
    // from its context, and the connection closes once it returns.
    if (ctx_) {
      ctx_->Cancel();
    }
    return;
  }
  Abort();
}

template <class Stream>
void Session<Stream>::WatchDeparture() {
  if (watching_ || aborted_ || finished_ || departed_ || client_sent_more_) {
    return;
  }
  watching_ = true;
  const std::uint64_t id = ++watch_id_;
  Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), this, id](const error_code& ec) {
    if (id != watch_id_) {
      return;  // stopped, and maybe watched again since
    }
    watching_ = false;
    if (ec || aborted_) {
      return;
    }
    if (PeerHungUp(Socket().native_handle())) {
      departed_ = true;
      if (ctx_) {
        ctx_->ClientGone();
      }
      signal_.cancel();
    } else {
      // The client sent more (a pipelined request): it is there, and the
      // socket stays readable until that is read.
      client_sent_more_ = true;
    }
  });
}

template <class Stream>
void Session<Stream>::StopWatching() {
  if (watching_) {
    watching_ = false;
    ++watch_id_;
    error_code ec;
    Socket().cancel(ec);
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::WaitSignal(Clock::time_point until) {
  error_code ec;
  signal_.expires_at(until);
  co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template void Session<PlainStream>::SetDeadline(Clock::time_point);
template void Session<PlainStream>::OnWatchdog(const error_code&, std::uint64_t);
template void Session<PlainStream>::WatchDeparture();
template void Session<PlainStream>::StopWatching();
template asio::awaitable<void> Session<PlainStream>::WaitSignal(Clock::time_point);
template void Session<TlsStream>::SetDeadline(Clock::time_point);
template void Session<TlsStream>::OnWatchdog(const error_code&, std::uint64_t);
template void Session<TlsStream>::WatchDeparture();
template void Session<TlsStream>::StopWatching();
template asio::awaitable<void> Session<TlsStream>::WaitSignal(Clock::time_point);

}  // namespace quenzo::http::detail
