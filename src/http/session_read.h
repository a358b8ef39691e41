// A session's request loop: it waits for a request, reads it whole within
// the listener's bounds, has it answered and waits for the next one (see
// http/session.h). Compiled for each kind of connection in a source of its
// own (session_read.cc, session_read_tls.cc); nothing else includes this.
#pragma once

#include "http/session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "api/event_stream.h"
#include "core/strings.h"
#include "http/wire.h"

namespace quenzo::http::detail {

namespace {

// What a kept-alive connection reads of its next request at first: a
// usual request's header whole; the header read takes the rest.
constexpr std::size_t kNextRequestRead = 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// Waits for the first byte of a request; false when the connection is to
// close (the client left, the idle time ran out, the listener drains).
template <class Stream>
asio::awaitable<bool> Session<Stream>::WaitForRequest(bool first) {
  SetPhase(Phase::kIdle);
  if (draining_ || listener_->draining.load()) {
    co_return false;
  }
  if (buffer_.size() > 0) {
    co_return true;  // pipelined: the next request is here already
  }
  client_sent_more_ = false;
  if (buffer_.capacity() > 4096) {
    buffer_.shrink_to_fit();  // an idle connection holds no large buffer
  }
  // A new connection's first request is due within the read time-out of
  // the accept; a kept-alive one waits up to the idle time-out.
  SetDeadline(first ? tracked_->opened + limits_.read_timeout : Clock::now() + limits_.idle_timeout);
  error_code ec;
  if constexpr (kTls<Stream>) {
    std::size_t n = co_await ReadSome(buffer_.prepare(512), ec);
    buffer_.commit(n);
  } else if (first) {
    // No buffer is held while a new connection waits for its first byte
    // (many may be open and silent at once).
    // A client that closed makes the socket readable too: the header read
    // that follows finds the end and closes without an answer.
    co_await Socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // A kept-alive connection reads its next request at once: waiting for
    // readability first would re-arm the socket's event registration (one
    // more system call) for every request. A client that closed ends the
    // read with end of file.
    std::size_t n = co_await ReadSome(buffer_.prepare(kNextRequestRead), ec);
    buffer_.commit(n);
  }
  co_return !ec && !aborted_;
}

// GCC 12 takes the coroutine frame's own operator delete, which the event
// loop's frame allocator pairs with its operator new, for a mismatch here
// (-Wmismatched-new-delete, at the end of Run); the frames are allocated
// and freed as in every other coroutine of the session.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Stream>
asio::awaitable<void> Session<Stream>::Run() {
  struct Cleanup {
    Session& s;
    ~Cleanup() {
      s.finished_ = true;
      s.StopWatching();
      error_code ec;
      s.Socket().close(ec);
      s.watchdog_.cancel();
      s.signal_.cancel();
      s.listener_->rt.table.Remove(*s.tracked_);
      s.listener_->rt.ConnectionClosed();
      s.listener_->Remove(s.tracked_->id);
    }
  } cleanup{*this};

  SetPhase(Phase::kIdle);
  if constexpr (kTls<Stream>) {
    SetDeadline(tracked_->opened + limits_.read_timeout);
    error_code ec;
    co_await Handshake(ec);
    if (ec || aborted_) {
      co_return;
    }
  }

  for (bool first = true; !aborted_; first = false) {
    if (!co_await WaitForRequest(first)) {
      co_return;
    }
    SetPhase(Phase::kReading);
    SetDeadline(first ? tracked_->opened + limits_.read_timeout : Clock::now() + limits_.read_timeout);

    // The exchange, and the parser that fills its headers in place.
    std::shared_ptr<Exchange> ex = NextExchange();
    Parser& parser = parser_.emplace(buffer_, ex->req.headers, limits_.max_header_fields);
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser.body_limit(limits_.max_body);
    error_code ec;
    co_await ReadHeader(parser, ec);
    if (aborted_) {
      co_return;
    }
    const int version = parser.is_header_done() ? parser.version() : 11;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431, version);  // too large, or too many fields
      } else if (ec == bhttp::error::body_limit) {
        co_await Refuse(413, version);
      } else if (Malformed(ec)) {
        co_await Refuse(400, version);  // malformed; a client that left or timed out gets nothing
      }
      co_return;
    }
    if (FramingProblem(ex->req.headers)) {
      co_await Refuse(400, version);
      co_return;
    }

    // The service decides from the header what the body may cost, or
    // answers before it is read.
    // A request without a body is read whole with its header: its context,
    // and the write time-out, start now. One with a body gets a new start
    // once the body is in.
    const bool whole = parser.is_done();
    std::shared_ptr<api::RequestContext> ctx = std::move(ex->req.ctx);
    ctx->Reset(whole ? Clock::now() + limits_.write_timeout : Clock::time_point::max());
    ex->req = api::Request(std::string(parser.method()), std::string(parser.target()), std::move(ex->req.headers), {},
                           std::move(ctx));
    ex->req.remote_addr = tracked_->peer;
    ex->req.remote_port = peer_port_;
    api::Admission admission;
    if (listener_->admit) {
      admission = listener_->admit(ex->req);
    }
    if (admission.answer) {
      const bool keep = parser.keep_alive() && parser.is_done() && !draining_ && !listener_->draining.load();
      if (!co_await AnswerUnread(std::move(*admission.answer), version, keep, ex->req.method == "HEAD") || !keep) {
        co_return;
      }
      Recycle(ex);
      continue;
    }
    AnonymousBody anonymous{*this};
    if (!parser.is_done()) {
      // Reading the body may move what the read buffer holds: the header
      // takes its own copy first.
      ex->req.headers.Own();
      const std::size_t bound = std::min(admission.max_body, limits_.max_body);
      if (auto declared = parser.content_length(); declared && *declared > bound) {
        co_await Refuse(413, version);
        co_return;
      }
      parser.body_limit(bound);
      // A body that came whole with its header costs nothing more to read:
      // only those still on their way count against the peer's bound, so a
      // client's logins sent at once all get in. Beyond the bound the
      // client is told when to try again.
      const auto declared = parser.content_length();
      const bool arrived = declared && buffer_.size() >= *declared;
      if (admission.anonymous && !arrived) {
        if (!listener_->rt.table.BeginAnonymousBody(tracked_->peer)) {
          co_await Refuse(429, version);
          co_return;
        }
        anonymous.counted = true;
      }
      if (version >= 11 && core::EqualFoldASCII(ex->req.headers.Get("Expect"), "100-continue")) {
        if (!co_await Write(kContinue)) {
          co_return;
        }
      }
      co_await ReadRest(parser, ec);
      if (aborted_) {
        co_return;
      }
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          co_await Refuse(413, version);
        } else if (Malformed(ec)) {
          co_await Refuse(400, version);
        }
        co_return;
      }
    }
    anonymous.End();

    // Read whole: from here on the write time-out runs.
    SetPhase(Phase::kBusy);
    const bool client_keeps = parser.keep_alive();
    if (!whole) {
      // Nothing has taken a token of the context yet, and the session the
      // admission found is checked again now that the body is in.
      ex->req.ctx->Reset(Clock::now() + limits_.write_timeout);
    }
    ctx_ = ex->req.ctx;
    ex->req.body = std::move(parser.body());
    SetDeadline(ctx_->Deadline());

    if (admission.on_loop) {
      // A handler that never blocks answers here, on the loop that read the
      // request: no worker, no watch for the client leaving meanwhile.
      RunOnLoop(*ex);
      if (ex->res.stream || ex->res.producer || ex->res.lines) {
        ex->req.headers.Own();  // the answer goes on beyond this loop's turn
      }
    } else {
      // A worker may still hold the request after the connection has gone.
      ex->req.headers.Own();
      if (!co_await RunHandler(ex) || departed_) {
        if (ex->answered) {
          Abandon(ex->res);
        }
        co_return;
      }
    }
    StopWatching();
    api::Response& w = ex->res;
    if (Clock::now() >= ctx_->Deadline()) {
      // Too late to answer; the client learns it from the closed connection.
      Abandon(w);
      co_return;
    }

    const bool head = ex->req.method == "HEAD";
    bool keep_alive = client_keeps && !draining_ && !listener_->draining.load() &&
                      !core::EqualFoldASCII(w.headers.Get("Connection"), "close");
    HeadOptions o;
    o.version = version == 10 ? 10 : 11;
    o.keep_alive_1_0 = version == 10 && keep_alive;
    o.date = CurrentDate();
    if (w.stream || (w.body.empty() && w.fixed_body.empty() && (w.producer || w.lines))) {
      const bool chunked = version >= 11;
      o.framing = chunked ? Framing::kChunked : Framing::kUntilClose;
      keep_alive = keep_alive && (chunked || head);
      o.close = !keep_alive;
      if (!co_await Write(ResponseHead(w, o))) {
        Abandon(w);
        co_return;
      }
      if (w.stream) {
        keep_alive = co_await RunStream(ex, chunked, keep_alive);
      } else if (w.lines) {
        keep_alive = co_await RunLines(ex, chunked, keep_alive);
      } else {
        keep_alive = co_await RunBody(ex, chunked, keep_alive);
      }
      StopWatching();
    } else {
      const std::string_view payload = w.body.empty() ? w.fixed_body : std::string_view(w.body);
      o.content_length = payload.size();
      o.close = !keep_alive;
      WriteResponseHead(head_, w, o);
      bool sent = false;
      if constexpr (!kTls<Stream>) {
        if (w.body.empty() && w.fixed_body_fd >= 0 && !head) {
          // A body that is a file's whole content goes from the file.
          sent = co_await SendFile(head_, w.fixed_body_fd, payload.size());
        } else {
          sent = co_await Write(head_, head ? std::string_view() : payload);
        }
      } else {
        sent = co_await Write(head_, head ? std::string_view() : payload);
      }
      if (!sent) {
        co_return;
      }
      // A shared or file body frees nothing here, but making it may have
      // taken as much as it holds (a listing parsed and encoded).
      listener_->rt.AnswerWritten(head ? 0 : payload.size());
    }
    ctx_.reset();
    if (!keep_alive) {
      co_return;
    }
    Recycle(ex);
  }
}
#pragma GCC diagnostic pop

}  // namespace quenzo::http::detail
