// One connection: a coroutine on its event loop that reads a request whole,
// hands it to a worker, writes the answer and waits for the next request.
// Everything here runs on the connection's own loop (one thread), so the
// session needs no lock; workers and event-stream producers reach it only
// by posting to that loop.
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <new>

#include "api/answer.h"
#include "api/event_stream.h"
#include "core/format.h"
#include "core/strings.h"
#include "http/body_pipe.h"
#include "http/internal.h"
#include "http/wire.h"
#include "logging/log_store.h"

namespace quenzo::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A request body held as text, grown as bytes arrive: a declared length is
// no reason to reserve memory that a slow or lying client never fills.
struct GrowingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<GrowingBody>;

// A stream's last chunk may still be written this long after its deadline.
constexpr auto kStreamEndGrace = std::chrono::seconds(5);
// What a closing connection reads and drops before it closes, so that the
// client is not reset before it has read the last answer.
constexpr std::size_t kLingerBytes = 64 * 1024;

// What a kept-alive connection reads of its next request at first: a
// usual request's header whole; the header read takes the rest.
constexpr std::size_t kNextRequestRead = 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// True when the peer has closed its side or the connection failed: the
// event that woke a read wait was no data.
bool PeerHungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) {
    return false;
  }
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A request the parser refused for its form; not a client that left or
// stopped sending.
bool Malformed(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

// The request and answer a worker handles, shared with it: a connection
// that ends meanwhile leaves them to the worker.
struct Exchange {
  explicit Exchange(api::Request r) : req(std::move(r)) {}
  api::Request req;
  api::Response res;
  bool answered = false;  // set on the connection's loop once the handler returned
};

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

template <class Stream>
class Session final : public SessionBase {
 public:
  Session(std::shared_ptr<ListenerState> listener, Stream stream, std::shared_ptr<TrackedConnection> tracked,
          int peer_port)
      : listener_(std::move(listener)),
        limits_(listener_->rt.limits),
        stream_(std::move(stream)),
        tracked_(std::move(tracked)),
        peer_port_(peer_port),
        watchdog_(stream_.get_executor()),
        signal_(stream_.get_executor()) {}

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  void Abort() override {
    if (aborted_) {
      return;
    }
    aborted_ = true;
    error_code ec;
    Socket().cancel(ec);
    Socket().close(ec);
    signal_.cancel();
    watchdog_.cancel();
  }

  void Drain() override {
    draining_ = true;
    if (tracked_->phase.load() == Phase::kIdle) {
      Abort();
    }
  }

  asio::awaitable<void> Run();

 private:
  tcp::socket& Socket() {
    if constexpr (kTls<Stream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void SetPhase(Phase p) { tracked_->phase.store(p, std::memory_order_relaxed); }

  // The connection's one deadline: when it passes, the connection closes,
  // or, while a handler runs, the request's context is cancelled.
  void SetDeadline(Clock::time_point t);
  void OnWatchdog(const error_code& ec, std::uint64_t generation);

  // Watches the socket for the client leaving while nothing reads it.
  void WatchDeparture();
  void StopWatching();

  asio::awaitable<bool> WaitForRequest(bool first);
  asio::awaitable<bool> Write(std::string_view head, std::string_view body = {});
  // A refusal of the transport itself; the connection then closes.
  asio::awaitable<void> Refuse(int status, int version);
  // An answer the admission gave from the header alone. The connection
  // stays open only when no body was left unread.
  // False when the connection is to close.
  asio::awaitable<bool> AnswerUnread(api::Response w, int version, bool keep_alive, bool head);

  // A body without a session being read, counted against the peer's bound
  // until it is read whole or the connection ends.
  struct AnonymousBody {
    Session& s;
    bool counted = false;
    void End() {
      if (std::exchange(counted, false)) {
        s.listener_->rt.table.EndAnonymousBody(s.tracked_->peer);
      }
    }
    ~AnonymousBody() { End(); }
  };
  asio::awaitable<void> Linger();
  asio::awaitable<bool> RunHandler(const std::shared_ptr<Exchange>& ex);
  void RunOnLoop(Exchange& ex);
  asio::awaitable<bool> RunStream(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive);
  asio::awaitable<bool> RunBody(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive);
  asio::awaitable<void> WaitSignal(Clock::time_point until);

  std::shared_ptr<ListenerState> listener_;
  const Limits& limits_;
  Stream stream_;
  std::shared_ptr<TrackedConnection> tracked_;
  int peer_port_ = 0;
  beast::flat_buffer buffer_;

  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();
  bool armed_ = false;
  std::uint64_t watch_generation_ = 0;

  asio::steady_timer signal_;  // woken by cancel: a handler done, an event queued, the client gone
  bool aborted_ = false;
  bool finished_ = false;  // the coroutine has ended
  bool draining_ = false;
  bool watching_ = false;
  std::uint64_t watch_id_ = 0;  // of the departure wait in flight
  bool client_sent_more_ = false;
  bool departed_ = false;
  bool handler_running_ = false;
  std::shared_ptr<api::RequestContext> ctx_;  // of the request being served
};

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

template <class Stream>
asio::awaitable<bool> Session<Stream>::Write(std::string_view head, std::string_view body) {
  error_code ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                         asio::buffer(body.data(), body.size())};
  co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !aborted_;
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
      api::writeError(w, 413, "request body too large");
      break;
    case 431:
      api::PlainTextError(w, 431, "431 Request Header Fields Too Large");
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
    std::size_t n =
        co_await stream_.async_read_some(buffer_.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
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
    std::size_t n = co_await Socket().async_read_some(buffer_.prepare(kNextRequestRead),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
  }
  co_return !ec && !aborted_;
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
  rt.workers.Post([ex, self, listener = listener_] {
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
    asio::post(self->Executor(), [self, ex] {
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
    // A listener that drains waits for its streams (until their deadline
    // or the end of its grace).
    if (batch.closed || Clock::now() >= until) {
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
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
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

    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser->body_limit(limits_.max_body);
    error_code ec;
    co_await bhttp::async_read_header(stream_, buffer_, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (aborted_) {
      co_return;
    }
    const int version = parser->is_header_done() ? parser->get().version() : 11;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431, version);
      } else if (ec == bhttp::error::body_limit) {
        co_await Refuse(413, version);
      } else if (Malformed(ec)) {
        co_await Refuse(400, version);  // malformed; a client that left or timed out gets nothing
      }
      co_return;
    }

    // The header as the handler will see it, within its bounds.
    auto& msg = parser->get();
    api::Headers headers;
    std::size_t fields = 0;
    for (const auto& f : msg) {
      if (++fields > limits_.max_header_fields) {
        break;
      }
      headers.Add(f.name_string(), f.value());
    }
    if (fields > limits_.max_header_fields) {
      co_await Refuse(431, version);
      co_return;
    }
    if (FramingProblem(headers)) {
      co_await Refuse(400, version);
      co_return;
    }

    // The service decides from the header what the body may cost, or
    // answers before it is read.
    // A request without a body is read whole with its header: its context,
    // and the write time-out, start now. One with a body gets its own once
    // the body is in.
    const bool whole = parser->is_done();
    auto ex = std::make_shared<Exchange>(
        api::Request(std::string(msg.method_string()), std::string(msg.target()), std::move(headers), {},
                     std::make_shared<api::RequestContext>(whole ? Clock::now() + limits_.write_timeout
                                                                 : Clock::time_point::max())));
    ex->req.remote_addr = tracked_->peer;
    ex->req.remote_port = peer_port_;
    api::Admission admission;
    if (listener_->admit) {
      admission = listener_->admit(ex->req);
    }
    if (admission.answer) {
      const bool keep = msg.keep_alive() && parser->is_done() && !draining_ && !listener_->draining.load();
      parser.reset();
      if (!co_await AnswerUnread(std::move(*admission.answer), version, keep, ex->req.method == "HEAD") || !keep) {
        co_return;
      }
      continue;
    }
    AnonymousBody anonymous{*this};
    if (!parser->is_done()) {
      const std::size_t bound = std::min(admission.max_body, limits_.max_body);
      if (auto declared = parser->content_length(); declared && *declared > bound) {
        co_await Refuse(413, version);
        co_return;
      }
      parser->body_limit(bound);
      if (admission.anonymous) {
        if (!listener_->rt.table.BeginAnonymousBody(tracked_->peer)) {
          co_await Refuse(503, version);
          co_return;
        }
        anonymous.counted = true;
      }
      if (version >= 11 && core::EqualFoldASCII(ex->req.headers.Get("Expect"), "100-continue")) {
        if (!co_await Write(kContinue)) {
          co_return;
        }
      }
      co_await bhttp::async_read(stream_, buffer_, *parser, asio::redirect_error(asio::use_awaitable, ec));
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
    const bool client_keeps = msg.keep_alive();
    if (whole) {
      ctx_ = ex->req.ctx;
    } else {
      ctx_ = std::make_shared<api::RequestContext>(Clock::now() + limits_.write_timeout);
      ex->req.ctx = ctx_;
    }
    ex->req.body = std::move(msg.body());
    parser.reset();
    SetDeadline(ctx_->Deadline());

    if (admission.on_loop) {
      // A handler that never blocks answers here, on the loop that read the
      // request: no worker, no watch for the client leaving meanwhile.
      RunOnLoop(*ex);
    } else if (!co_await RunHandler(ex) || departed_) {
      if (ex->res.stream) {
        ex->res.stream->End();
      }
      co_return;
    }
    StopWatching();
    api::Response& w = ex->res;
    if (Clock::now() >= ctx_->Deadline()) {
      // Too late to answer; the client learns it from the closed connection.
      if (w.stream) {
        w.stream->End();
      }
      co_return;
    }

    const bool head = ex->req.method == "HEAD";
    bool keep_alive = client_keeps && !draining_ && !listener_->draining.load() &&
                      !core::EqualFoldASCII(w.headers.Get("Connection"), "close");
    HeadOptions o;
    o.version = version == 10 ? 10 : 11;
    o.keep_alive_1_0 = version == 10 && keep_alive;
    o.date = CurrentDate();
    if (w.stream || (w.producer && w.body.empty() && w.fixed_body.empty())) {
      const bool chunked = version >= 11;
      o.framing = chunked ? Framing::kChunked : Framing::kUntilClose;
      keep_alive = keep_alive && (chunked || head);
      o.close = !keep_alive;
      if (!co_await Write(ResponseHead(w, o))) {
        if (w.stream) {
          w.stream->End();
        }
        co_return;
      }
      keep_alive = w.stream ? co_await RunStream(ex, chunked, keep_alive) : co_await RunBody(ex, chunked, keep_alive);
      StopWatching();
    } else {
      const std::string_view payload = w.body.empty() ? w.fixed_body : std::string_view(w.body);
      o.content_length = payload.size();
      o.close = !keep_alive;
      if (!co_await Write(ResponseHead(w, o), head ? std::string_view() : payload)) {
        co_return;
      }
      listener_->rt.AnswerWritten(w.body.size());  // a shared body was never this request's to free
    }
    ctx_.reset();
    if (!keep_alive) {
      co_return;
    }
  }
}

// "192.0.2.1" and "2001:db8::1"; an IPv4 client of a dual-stack socket
// without its "::ffff:" form.
std::string PeerAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

template <class Stream>
void Launch(const std::shared_ptr<ListenerState>& listener, Stream stream,
            const std::shared_ptr<TrackedConnection>& tracked, int peer_port) {
  auto session = std::make_shared<Session<Stream>>(listener, std::move(stream), tracked, peer_port);
  std::weak_ptr<SessionBase> weak = session;
  tracked->close = [weak] {
    if (auto s = weak.lock()) {
      asio::post(s->Executor(), [s] { s->Abort(); });
    }
  };
  listener->Add(tracked->id, weak);
  auto executor = session->Executor();
  asio::co_spawn(executor, session->Run(), [session](const std::exception_ptr& e) {
    if (!e) {
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      logging::Printf("[HTTP] Connection from %s ended: out of memory", session->Executor() ? "a client" : "");
    } catch (const std::exception& ex) {
      logging::Printf("[HTTP] Connection ended: %s", ex.what());
    } catch (...) {
      logging::Printf("[HTTP] Connection ended by an unknown error");
    }
  });
}

}  // namespace

void StartSession(const std::shared_ptr<ListenerState>& listener, tcp::socket socket) {
  auto& rt = listener->rt;
  error_code ec;
  if (listener->draining.load()) {
    socket.close(ec);  // accepted just before the listener stopped
    return;
  }
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    return;  // gone already
  }
  auto tracked = std::make_shared<TrackedConnection>();
  tracked->id = rt.next_id.fetch_add(1, std::memory_order_relaxed);
  tracked->peer = PeerAddress(peer);
  tracked->opened = std::chrono::steady_clock::now();
  if (!rt.table.Admit(tracked)) {
    socket.close(ec);
    return;
  }
  rt.ConnectionOpened();
  if (listener->tls) {
    Launch(listener, asio::ssl::stream<tcp::socket>(std::move(socket), *listener->tls), tracked, peer.port());
  } else {
    Launch(listener, std::move(socket), tracked, peer.port());
  }
}

}  // namespace quenzo::http::detail
