// Answering a request: the handler's run (on a worker or on the loop), the
// answers of the transport itself, and the writes (see http/session.h).
#include "http/session.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <exception>

#include "api/answer.h"
#include "core/format.h"
#include "http/wire.h"
#include "logging/log_store.h"

namespace quenzo::http::detail {

namespace {

// What a closing connection reads and drops before it closes, so that the
// client is not reset before it has read the last answer.
constexpr std::size_t kLingerBytes = 64 * 1024;

// Clears what a request and its answer left in an exchange, keeping the
// memory of its header fields for the next request.
void Empty(Exchange& ex) {
  api::Headers headers = std::move(ex.res.headers);
  headers.Clear();
  ex.res = api::Response{};
  ex.res.headers = std::move(headers);
  ex.req.body = std::string();
  ex.req.headers.Clear();  // its views end with this request's buffer
  ex.emptied = true;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> Session<Stream>::Write(std::string_view head, std::string_view body) {
  error_code ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                         asio::buffer(body.data(), body.size())};
  co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !aborted_;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::SendFile(std::string_view head, int fd,
                                                std::size_t size) requires(!kTls<Stream>) {
  // The descriptor is the loop's to wait on; each call below takes what
  // the socket's buffer has room for, and the loop waits for room again.
  // A client that went away makes these calls fail rather than raise
  // SIGPIPE, which the loop's thread blocks (runtime.cc).
  error_code ec;
  tcp::socket& socket = Socket();
  if (!socket.native_non_blocking()) {
    socket.native_non_blocking(true, ec);
    if (ec) {
      co_return false;
    }
  }
  const int out = socket.native_handle();
  // The head goes with the file's first bytes in one segment (MSG_MORE).
  while (!head.empty()) {
    const ssize_t n = ::send(out, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n > 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted_) {
        co_return false;
      }
    } else {
      co_return false;
    }
  }
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t n = ::sendfile(out, fd, &offset, size - static_cast<std::size_t>(offset));
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted_) {
        co_return false;
      }
      continue;
    }
    // The file ended early (it cannot: it is sealed), or the connection failed.
    co_return false;
  }
  co_return !aborted_;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::Linger() {
  if constexpr (!kTls<Stream>) {
    // Half-close, then drop what the client still sends for a moment: a
    // close with unread input would reset the connection and could take
    // the answer with it.
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    SetDeadline(Clock::now() + limits_.linger);
    std::array<char, 4096> sink{};
    std::size_t dropped = 0;
    while (!aborted_ && dropped < kLingerBytes) {
      std::size_t n =
          co_await Socket().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      dropped += n;
    }
  }
  co_return;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::Refuse(int status, int version) {
  api::Response w;
  switch (status) {
    case 413:
      api::WriteError(w, 413, "request body too large");
      break;
    case 431:
      api::PlainTextError(w, 431, "431 Request Header Fields Too Large");
      break;
    case 429:
      // Bodies without a session still on their way from this address fill
      // its bound; one of them ends within a read time-out at most.
      api::WriteError(w, 429, "too many requests without a session at once from this address; try again");
      api::SetHeader(w, "Retry-After", "1");
      break;
    default:
      api::PlainTextError(w, status, core::Sprintf("%d %s", status, ReasonPhrase(status)));
      break;
  }
  HeadOptions o;
  o.version = version == 10 ? 10 : 11;
  o.content_length = w.body.size();
  o.close = true;
  o.date = CurrentDate();
  SetPhase(Phase::kBusy);
  SetDeadline(Clock::now() + limits_.write_timeout);
  if (co_await Write(ResponseHead(w, o), w.body)) {
    co_await Linger();
  }
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::AnswerUnread(api::Response w, int version, bool keep_alive, bool head) {
  HeadOptions o;
  o.version = version == 10 ? 10 : 11;
  const std::string_view payload = w.body.empty() ? w.fixed_body : std::string_view(w.body);
  o.content_length = payload.size();
  o.close = !keep_alive;
  o.date = CurrentDate();
  SetPhase(Phase::kBusy);
  SetDeadline(Clock::now() + limits_.write_timeout);
  if (!co_await Write(ResponseHead(w, o), head ? std::string_view() : payload)) {
    co_return false;
  }
  if (!keep_alive) {
    co_await Linger();
  }
  co_return keep_alive;
}

template <class Stream>
void Session<Stream>::RunOnLoop(Exchange& ex) {
  try {
    listener_->handler(ex.req, ex.res);
  } catch (const std::exception& e) {
    logging::Printf("[HTTP] %s %s: %s", ex.req.method, ex.req.path, e.what());
    ex.res = api::Response{};
    api::PlainTextError(ex.res, 500, "Internal Server Error");
  } catch (...) {
    ex.res = api::Response{};
    api::PlainTextError(ex.res, 500, "Internal Server Error");
  }
  ex.answered = true;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::RunHandler(const std::shared_ptr<Exchange>& ex) {
  handler_running_ = true;
  auto self = std::static_pointer_cast<Session>(this->shared_from_this());
  auto& rt = listener_->rt;
  rt.workers.Post([ex, self, listener = listener_]() mutable {
    // The client may have gone while the request waited for a worker.
    if (!ex->req.ctx->ClientGoneToken().stop_requested()) {
      try {
        listener->handler(ex->req, ex->res);
      } catch (const std::exception& e) {
        logging::Printf("[HTTP] %s %s: %s", ex->req.method, ex->req.path, e.what());
        ex->res = api::Response{};
        api::PlainTextError(ex->res, 500, "Internal Server Error");
      } catch (...) {
        ex->res = api::Response{};
        api::PlainTextError(ex->res, 500, "Internal Server Error");
      }
    }
    // Handed on, not copied: the worker holds nothing of the exchange once
    // the loop learns it is answered, so the exchange serves the next
    // request.
    auto executor = self->Executor();
    asio::post(executor, [self = std::move(self), ex = std::move(ex)] {
      ex->answered = true;
      self->signal_.cancel();
    });
  });
  client_sent_more_ = false;
  WatchDeparture();
  while (!ex->answered && !aborted_) {
    co_await WaitSignal(Clock::time_point::max());
  }
  handler_running_ = false;
  co_return ex->answered && !aborted_;
}

template <class Stream>
const std::shared_ptr<Exchange>& Session<Stream>::NextExchange() {
  if (!spare_ || spare_.use_count() != 1) {
    spare_ = std::make_shared<Exchange>();
  } else {
    // Nothing else holds it now, but something did when its answer went
    // out (a worker letting go of it late): what that request left is
    // cleared before the next one is read into it.
    if (!spare_->emptied) {
      Empty(*spare_);
    }
    if (spare_->req.ctx.use_count() != 1) {
      // A handler kept the last request's context: it stays that request's.
      spare_->req.ctx = std::make_shared<api::RequestContext>();
    }
  }
  spare_->answered = false;
  spare_->emptied = false;
  return spare_;
}

template <class Stream>
void Session<Stream>::Recycle(const std::shared_ptr<Exchange>& ex) {
  // Held by the caller and the spare alone: no worker or producer still
  // reads it. Emptied now, an idle connection holds no large answer.
  if (ex != spare_ || ex.use_count() != 2) {
    return;
  }
  Empty(*ex);
}

template asio::awaitable<bool> Session<PlainStream>::Write(std::string_view, std::string_view);
template asio::awaitable<bool> Session<PlainStream>::SendFile(std::string_view, int, std::size_t);
template asio::awaitable<void> Session<PlainStream>::Linger();
template asio::awaitable<void> Session<PlainStream>::Refuse(int, int);
template asio::awaitable<bool> Session<PlainStream>::AnswerUnread(api::Response, int, bool, bool);
template void Session<PlainStream>::RunOnLoop(Exchange&);
template asio::awaitable<bool> Session<PlainStream>::RunHandler(const std::shared_ptr<Exchange>&);
template const std::shared_ptr<Exchange>& Session<PlainStream>::NextExchange();
template void Session<PlainStream>::Recycle(const std::shared_ptr<Exchange>&);
template asio::awaitable<bool> Session<TlsStream>::Write(std::string_view, std::string_view);
template asio::awaitable<void> Session<TlsStream>::Linger();
template asio::awaitable<void> Session<TlsStream>::Refuse(int, int);
template asio::awaitable<bool> Session<TlsStream>::AnswerUnread(api::Response, int, bool, bool);
template void Session<TlsStream>::RunOnLoop(Exchange&);
template asio::awaitable<bool> Session<TlsStream>::RunHandler(const std::shared_ptr<Exchange>&);
template const std::shared_ptr<Exchange>& Session<TlsStream>::NextExchange();
template void Session<TlsStream>::Recycle(const std::shared_ptr<Exchange>&);

}  // namespace quenzo::http::detail
