// One connection: a coroutine on its event loop that reads a request whole,
// hands it to a worker, writes the answer and waits for the next request.
// Everything a session does runs on the connection's own loop (one thread),
// so it needs no lock; workers and event-stream producers reach it only by
// posting to that loop.
//
// The session's members are compiled in the sources named for what they do,
// for both kinds of connection (session_watch.cc: deadlines and the watch
// for a client leaving; session_answer.cc: answering requests;
// session_stream.cc: event streams and produced bodies; session_lines.cc:
// bodies read from a descriptor; session.cc: the
// start), and the request loop of session_read.h and the stream operations
// it awaits (session_io.h) once per kind (session_read.cc,
// session_read_tls.cc; session_io.cc, session_io_tls.cc,
// session_io_tls_request.cc). Not for use outside src/http.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/message.h"
#include "http/internal.h"

namespace quenzo::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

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

// True when the peer has closed its side or the connection failed: the
// event that woke a read wait was no data.
bool PeerHungUp(int fd);

// A request the parser refused for its form; not a client that left or
// stopped sending.
bool Malformed(const error_code& ec);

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
  // The stream operations the request loop awaits (session_io.h). None is a
  // coroutine: each starts its operation and hands back its awaitable, so
  // the loop awaits the operation itself, with no frame between. They are
  // compiled apart from the loop because each instantiates a whole composed
  // operation over the stream, the costliest code of the connection.
  asio::awaitable<void> Handshake(error_code& ec) requires kTls<Stream>;
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer into, error_code& ec);
  asio::awaitable<std::size_t> ReadHeader(Parser& parser, error_code& ec);
  asio::awaitable<std::size_t> ReadRest(Parser& parser, error_code& ec);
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
  asio::awaitable<bool> RunLines(const std::shared_ptr<Exchange>& ex, bool chunked, bool keep_alive);
  // Ends an answer's stream or line body that will not be sent.
  void Abandon(api::Response& w);
  asio::awaitable<void> WaitSignal(Clock::time_point until);

  std::shared_ptr<ListenerState> listener_;
  const Limits& limits_;
  Stream stream_;
  std::shared_ptr<TrackedConnection> tracked_;
  int peer_port_ = 0;
  beast::flat_buffer buffer_;
  std::string head_;  // the answer's head, its memory kept for the next one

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

}  // namespace quenzo::http::detail

// Compiled once, member by member, in the session's sources.
extern template class quenzo::http::detail::Session<quenzo::http::detail::PlainStream>;
extern template class quenzo::http::detail::Session<quenzo::http::detail::TlsStream>;
