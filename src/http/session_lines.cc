// Bodies read from a descriptor by the connection's own loop (a child's
// output pipe, see api::LineBody): the loop waits on the descriptor as on
// its socket, so such an answer holds no thread. Reading waits while a
// write to the client is under way, so a slow client slows the child
// (its pipe fills) instead of growing a queue.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <array>
#include <exception>

#include "api/event_stream.h"
#include "http/session.h"
#include "http/wire.h"
#include "logging/log_store.h"

namespace quenzo::http::detail {

namespace {

// A body's last bytes may still be written this long after its deadline.
constexpr auto kLinesEndGrace = std::chrono::seconds(5);

// The descriptor and the read in flight, shared with the read's handler.
struct LineReading {
  explicit LineReading(const asio::any_io_executor& ex) : fd(ex) {}
  asio::posix::stream_descriptor fd;
  std::array<char, 16 * 1024> buf{};
  bool pending = false;  // a read is in flight
  bool got = false;      // a read completed and is not yet looked at
  error_code ec;
  std::size_t n = 0;
};

// The end function's run on a worker, and its last bytes.
struct LineEnding {
  bool done = false;
  std::string out;
};

}  // namespace

template <class Stream>
void Session<Stream>::Abandon(api::Response& w) {
  if (w.stream) {
    w.stream->End();
  }
  if (std::shared_ptr<api::LineBody> lines = std::exchange(w.lines, nullptr)) {
    if (lines->fd >= 0) {
      ::close(std::exchange(lines->fd, -1));
    }
    listener_->rt.workers.Post([lines] {
      std::string ignored;
      lines->end(api::LineBody::End::kClientGone, ignored);
    });
  }
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::RunLines(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive) {
  std::shared_ptr<api::LineBody> body = ex->res.lines;
  if (ex->req.method == "HEAD") {
    Abandon(ex->res);
    co_return keep_alive;
  }
  auto executor = Executor();
  auto weak = std::weak_ptr<SessionBase>(this->shared_from_this());
  auto wake = [weak] {
    if (auto s = weak.lock()) {
      static_cast<Session&>(*s).signal_.cancel();
    }
  };
  auto rd = std::make_shared<LineReading>(executor);
  {
    error_code ec;
    rd->fd.assign(std::exchange(body->fd, -1), ec);
    if (!ec) {
      rd->fd.non_blocking(true, ec);
    }
    if (ec) {
      logging::Printf("[HTTP] %s %s: cannot read the body: %s", ex->req.method, ex->req.path, ec.message());
      Abandon(ex->res);
      co_return false;
    }
  }
  const Clock::time_point until = std::min(ctx_->Deadline(), body->until);
  SetDeadline(until + kLinesEndGrace);

  api::LineBody::End how = api::LineBody::End::kClientGone;
  std::string line;  // an unfinished line
  std::string out;
  std::string framed;
  bool failed = false;
  auto hand_over = [&](std::string_view piece) {
    try {
      body->line(piece, out);
    } catch (const std::exception& e) {
      logging::Printf("[HTTP] %s %s: body line failed: %s", ex->req.method, ex->req.path, e.what());
      failed = true;
    }
  };
  for (;;) {
    WatchDeparture();
    if (aborted_ || departed_ || failed) {
      break;
    }
    if (rd->got) {
      rd->got = false;
      std::string_view data(rd->buf.data(), rd->n);
      while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        line.append(data.substr(0, nl));
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        if (nl != std::string_view::npos || line.size() >= api::LineBody::kMaxLine) {
          hand_over(line);
          line.clear();
        }
      }
      if (rd->ec) {
        if (!line.empty()) {
          hand_over(line);
        }
        how = api::LineBody::End::kEndOfInput;
      }
      if (!out.empty()) {
        framed.clear();
        if (chunked) {
          AppendChunk(framed, out);
        } else {
          framed.swap(out);
        }
        out.clear();
        if (!co_await Write(framed)) {
          how = api::LineBody::End::kClientGone;
          break;
        }
      }
      if (how == api::LineBody::End::kEndOfInput) {
        break;
      }
      continue;
    }
    if (Clock::now() >= until) {
      how = api::LineBody::End::kTimeUp;
      break;
    }
    if (!rd->pending) {
      rd->pending = true;
      rd->fd.async_read_some(asio::buffer(rd->buf), [rd, wake](const error_code& ec, std::size_t n) {
        rd->pending = false;
        rd->got = true;
        rd->ec = ec;
        rd->n = n;
        wake();
      });
      continue;  // it may have completed at once
    }
    co_await WaitSignal(until);
  }
  // Closing cancels a read in flight; its handler holds what it uses.
  error_code ignored;
  rd->fd.close(ignored);
  if (failed) {
    how = api::LineBody::End::kClientGone;
  }
  ex->res.lines = nullptr;
  auto ending = std::make_shared<LineEnding>();
  listener_->rt.workers.Post([body, how, ending, executor, wake] {
    std::string last;
    try {
      body->end(how, last);
    } catch (const std::exception& e) {
      logging::Printf("[HTTP] body end failed: %s", e.what());
    }
    asio::post(executor, [ending, last = std::move(last), wake]() mutable {
      ending->out = std::move(last);
      ending->done = true;
      wake();
    });
  });
  if (how == api::LineBody::End::kClientGone) {
    co_return false;
  }
  while (!ending->done) {
    WatchDeparture();
    if (aborted_ || departed_) {
      co_return false;
    }
    co_await WaitSignal(Clock::time_point::max());
  }
  framed.clear();
  if (chunked) {
    if (!ending->out.empty()) {
      AppendChunk(framed, ending->out);
    }
    framed.append(kLastChunk);
  } else {
    framed.swap(ending->out);
  }
  if (!framed.empty() && !co_await Write(framed)) {
    co_return false;
  }
  co_return chunked&& keep_alive;
}

template void Session<PlainStream>::Abandon(api::Response&);
template asio::awaitable<bool> Session<PlainStream>::RunLines(const std::shared_ptr<Exchange>&, bool, bool);
template void Session<TlsStream>::Abandon(api::Response&);
template asio::awaitable<bool> Session<TlsStream>::RunLines(const std::shared_ptr<Exchange>&, bool, bool);

}  // namespace quenzo::http::detail
