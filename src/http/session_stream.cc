// Answers sent piece by piece: an event stream, and a body written by the
// answer's producer on a worker (see http/session.h).
#include "http/session.h"

#include <boost/asio/post.hpp>

#include <exception>

#include "api/event_stream.h"
#include "http/body_pipe.h"
#include "http/wire.h"
#include "logging/log_store.h"

namespace quenzo::http::detail {

namespace {

// A stream's last chunk may still be written this long after its deadline.
constexpr auto kStreamEndGrace = std::chrono::seconds(5);

}  // namespace

template <class Stream>
asio::awaitable<bool> Session<Stream>::RunStream(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive) {
  std::shared_ptr<api::EventStream> stream = ex->res.stream;
  struct EndGuard {
    api::EventStream& s;
    ~EndGuard() { s.End(); }
  } end_guard{*stream};
  if (ex->req.method == "HEAD") {
    co_return keep_alive;
  }
  const Clock::time_point until = ctx_->Deadline();
  SetDeadline(until + kStreamEndGrace);
  auto weak = std::weak_ptr<SessionBase>(this->shared_from_this());
  auto executor = Executor();
  stream->SetWaker([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        static_cast<Session&>(*s).signal_.cancel();
      }
    });
  });
  std::string out;
  for (;;) {
    WatchDeparture();
    api::EventStream::Batch batch = stream->Take();
    if (!batch.events.empty()) {
      out.clear();
      for (const auto& e : batch.events) {
        if (chunked) {
          AppendChunk(out, e);
        } else {
          out.append(e);
        }
      }
      if (!co_await Write(out)) {
        co_return false;
      }
    }
    if (aborted_ || departed_ || batch.overflowed) {
      co_return false;
    }
    // A stream has no end of its own (a dashboard's traffic stream runs
    // as long as its page is open): a listener that drains ends it after
    // the events queued so far, so that shutdown never waits out its grace
    // for one. Its client sees the stream end properly and may reconnect.
    if (batch.closed || Clock::now() >= until || draining_ || listener_->draining.load()) {
      break;
    }
    // A wake that came while the write was under way cancelled no wait:
    // look at the stream again before sleeping.
    if (batch.events.empty()) {
      co_await WaitSignal(until);
    }
  }
  if (!chunked) {
    co_return false;  // the body ends with the connection
  }
  co_return co_await Write(kLastChunk) && keep_alive;
}

// A body written by the answer's producer on a worker, sent piece by piece
// as it comes. The producer waits while the client is behind; it is told
// to stop when the client goes away or the write time-out passes, and a
// body it could not finish is not ended properly (the connection closes).
template <class Stream>
asio::awaitable<bool> Session<Stream>::RunBody(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive) {
  if (ex->req.method == "HEAD") {
    co_return keep_alive;
  }
  auto weak = std::weak_ptr<SessionBase>(this->shared_from_this());
  auto executor = Executor();
  auto pipe = std::make_shared<BodyPipe>([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        static_cast<Session&>(*s).signal_.cancel();
      }
    });
  });
  struct EndGuard {
    BodyPipe& p;
    ~EndGuard() { p.End(); }
  } end_guard{*pipe};
  const Clock::time_point until = ctx_->Deadline();
  SetDeadline(until + kStreamEndGrace);
  listener_->rt.workers.Post([ex, pipe] {
    bool complete = false;
    try {
      complete = ex->res.producer(*pipe);
    } catch (const std::exception& e) {
      logging::Printf("[HTTP] %s %s: body failed: %s", ex->req.method, ex->req.path, e.what());
    } catch (...) {
      logging::Printf("[HTTP] %s %s: body failed", ex->req.method, ex->req.path);
    }
    pipe->Finish(complete);
  });
  std::string out;
  std::size_t written = 0;
  for (;;) {
    WatchDeparture();
    BodyPipe::Batch batch = pipe->Take();
    if (!batch.pieces.empty()) {
      out.clear();
      for (const auto& piece : batch.pieces) {
        if (chunked) {
          AppendChunk(out, piece);
        } else {
          out.append(piece);
        }
      }
      if (!co_await Write(out)) {
        co_return false;
      }
      written += out.size();
    }
    if (aborted_ || departed_) {
      co_return false;
    }
    if (batch.finished) {
      listener_->rt.AnswerWritten(written);
      if (!batch.complete) {
        co_return false;
      }
      break;
    }
    if (Clock::now() >= until) {
      co_return false;  // not finished in time: the client must not take it for whole
    }
    // A wake that came while the write was under way cancelled no wait:
    // look at the pipe again before sleeping.
    if (batch.pieces.empty()) {
      co_await WaitSignal(until);
    }
  }
  if (!chunked) {
    co_return false;  // the body ends with the connection
  }
  co_return co_await Write(kLastChunk) && keep_alive;
}

template asio::awaitable<bool> Session<PlainStream>::RunStream(const std::shared_ptr<Exchange>&, bool, bool);
template asio::awaitable<bool> Session<PlainStream>::RunBody(const std::shared_ptr<Exchange>&, bool, bool);
template asio::awaitable<bool> Session<TlsStream>::RunStream(const std::shared_ptr<Exchange>&, bool, bool);
template asio::awaitable<bool> Session<TlsStream>::RunBody(const std::shared_ptr<Exchange>&, bool, bool);

}  // namespace quenzo::http::detail
