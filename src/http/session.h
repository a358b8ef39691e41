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
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// Reads one request in place: when the whole header is in the connection's
// read buffer as it is parsed (a usual request), the request line and the
// header fields are views of that buffer, handed to the request's headers
// without a copy, and stay valid until the buffer is next filled (the
// session makes the headers take their own copy before that: before a
// body is read, and before the request leaves the loop). A header that
// arrives in pieces is parsed as it comes, and the buffer may move between
// the pieces: its texts are copied as they are parsed. The body is held
// as text, grown as bytes arrive: a declared length is no reason to
// reserve memory that a slow or lying client never fills. Made anew, in
// place, for every request of a connection.
class Parser final : public bhttp::basic_parser<true> {
 public:
  // Fields go to headers (cleared first); more than max_fields ends the
  // read with error::header_limit.
  Parser(const beast::flat_buffer& buffer, api::Headers& headers, std::size_t max_fields)
      : buffer_(buffer), headers_(headers), max_fields_(max_fields) {
    headers_.Clear();
  }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  int version() const { return version_; }
  std::string& body() { return body_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, error_code& ec) override;
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  const beast::flat_buffer& buffer_;
  api::Headers& headers_;
  std::size_t max_fields_;
  std::size_t fields_ = 0;
  bool in_place_ = false;  // the whole header was in buffer_ when parsed
  std::string_view method_;
  std::string_view target_;
  std::string line_copy_;  // the method and target, when not in place
  int version_ = 11;
  std::string body_;
};

// True when the peer has closed its side or the connection failed: the
// event that woke a read wait was no data.
bool PeerHungUp(int fd);

// A request the parser refused for its form; not a client that left or
// stopped sending.
bool Malformed(const error_code& ec);

// The request and answer a worker handles, shared with it: a connection
// that ends meanwhile leaves them to the worker.
struct Exchange {
  Exchange() : req({}, {}) {}
  explicit Exchange(api::Request r) : req(std::move(r)) {}
  api::Request req;
  api::Response res;
  bool answered = false;  // set on the connection's loop once the handler returned
  bool emptied = false;   // cleared of its last request and answer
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
      return;
    }
    // An event stream waiting for its next event ends now (RunStream); any
    // other wait looks at what it waits for again and goes on.
    signal_.cancel();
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
  // The head, then size bytes of the file fd from offset 0, handed to the
  // kernel (sendfile) instead of copied through this process; plain
  // connections only.
  asio::awaitable<bool> SendFile(std::string_view head, int fd, std::size_t size) requires(!kTls<Stream>);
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
  // The parser of the request being read, made in place for each one.
  std::optional<Parser> parser_;
  // The last request's exchange, taken again for the next one when nothing
  // else holds it any longer (a worker may, after the client left), so a
  // request costs no new exchange, context or header memory.
  std::shared_ptr<Exchange> spare_;
  // The exchange for the next request: the spare, or a new one when
  // something else still holds it.
  const std::shared_ptr<Exchange>& NextExchange();
  // Empties the exchange once its answer is out (its answer's body may be
  // large), keeping the memory of its headers for the next request.
  void Recycle(const std::shared_ptr<Exchange>& ex);
};

}  // namespace quenzo::http::detail

// Compiled once, member by member, in the session's sources.
extern template class quenzo::http::detail::Session<quenzo::http::detail::PlainStream>;
extern template class quenzo::http::detail::Session<quenzo::http::detail::TlsStream>;
