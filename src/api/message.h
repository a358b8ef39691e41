// One API request and its answer as handlers see them, with nothing of the
// HTTP transport that carried them: a handler reads a Request and fills a
// Response, and the listener (src/http) turns both to and from the wire.
// Both are plain values, so a test builds a Request and calls a handler
// without any socket.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/time.h"

namespace quenzo::api {

using Clock = std::chrono::steady_clock;

// Header fields in the order they came or were set. Names compare without
// case; a name may carry several values.
//
// A field's text is the Headers' own copy (Add, Set), or a view of text that
// lives elsewhere and costs no copy: text fixed in the program (SetFixed: an
// answer's usual headers), or the connection's read buffer (AddBorrowed),
// which the transport keeps intact while the request is handled. A request
// that outlives that buffer takes its own copy first (Own). Copies of the
// Headers copy what they own and borrow what the original borrowed.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Text with static storage: only a string literal converts (checked when
  // compiled), so a view of it never dangles.
  class Fixed {
   public:
    template <std::size_t N>
    consteval Fixed(const char (&text)[N])  // NOLINT(google-explicit-constructor)
        : text_(text, N - 1) {}
    std::string_view view() const { return text_; }

   private:
    std::string_view text_;
  };

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept = default;
  Headers& operator=(Headers&& other) noexcept = default;
  ~Headers() = default;

  // Appends a value, keeping the ones already there.
  void Add(std::string_view name, std::string_view value);
  // The same without a copy: both texts stay valid until Own is called or
  // the Headers end.
  void AddBorrowed(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void SetFixed(Fixed name, Fixed value);
  void Remove(std::string_view name);
  // Copies every borrowed text, so the Headers no longer depend on the
  // buffer it came from.
  void Own();
  // No fields; the memory stays for the next ones.
  void Clear();

  bool Has(std::string_view name) const;
  // The first value, or "" when the name is absent.
  std::string_view Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  // The owned texts: blocks that never move once written, so the views
  // into them stay valid when the Headers are moved.
  struct Block;
  struct FreeBlocks {
    void operator()(Block* newest) const noexcept;
  };
  std::string_view Keep(std::string_view text);
  bool Owns(std::string_view text) const;
  void Replace(std::string_view name, std::string_view kept_name, std::string_view kept_value);

  std::vector<Field> fields_;
  std::unique_ptr<Block, FreeBlocks> blocks_;
  bool borrowed_ = false;  // some field views text outside blocks_ that Own must copy
};

// Name-value pairs in their order: the decoded query parameters and the
// wildcard values of a route.
class Values {
 public:
  // The first value of the name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces the first value of the name (or adds it).
  void Set(std::string_view name, std::string value);
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A route's wildcard values, by name.
using PathValues = Values;

// The session of a request, as the users manager's session check hands it out.
struct SessionInfo {
  std::string token;
  std::string username;
  std::string role;  // the account's current role
  core::Time expires_at;
};

// What a request carries besides its message: the session the gate found and
// the signals that end it. The listener stops it when the client goes away
// or when the request's deadline (the write time-out) passes.
//
// The stop signals are made the first time someone asks for a token: most
// requests are answered without anyone waiting on them, and a context costs
// no more than its own memory, which a connection keeps for its next
// request (Reset).
class RequestContext {
 public:
  explicit RequestContext(Clock::time_point deadline = Clock::time_point::max()) : deadline_(deadline) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Stopped when the client goes away, at the deadline, or by Cancel.
  std::stop_token StopToken() const;
  // Stopped only when the client goes away (work that may outlive the
  // deadline, such as a certificate issuance, ends on this alone).
  std::stop_token ClientGoneToken() const;
  bool Done() const { return stopped_.load(std::memory_order_acquire); }
  Clock::time_point Deadline() const { return deadline_; }

  // The client went away: both tokens stop.
  void ClientGone();
  // The deadline passed, or the request is given up: StopToken stops.
  void Cancel();
  // New for another request, with no session and nothing stopped. Only for
  // the context's sole holder: tokens handed out before keep the old
  // signals and see nothing of the new request.
  void Reset(Clock::time_point deadline);

  // Waits until the context ends or the time passes; true when it ended.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::stop_token st = StopToken();
    const auto until = std::min(deadline_, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait_until(lock, st, until, [] { return false; });
    return st.stop_requested();
  }

  const std::optional<SessionInfo>& session() const { return session_; }
  void set_session(SessionInfo s) { session_ = std::move(s); }

 private:
  // The signal for a flag, made (already stopped when the flag is set) on
  // first use.
  std::stop_token Token(std::stop_source& source, const std::atomic<bool>& flag) const;
  void Stop(bool client_gone);

  Clock::time_point deadline_;
  mutable std::mutex signal_mu_;  // guards making the stop sources
  mutable std::stop_source stop_{std::nostopstate};
  mutable std::stop_source gone_{std::nostopstate};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> client_gone_{false};
  std::optional<SessionInfo> session_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
};

// The session the gate attached to the request, or none (paths outside
// "/api/" and the login path carry none).
std::optional<SessionInfo> GetSessionFromContext(const RequestContext& ctx);

// One request, read whole before any handler sees it.
struct Request {
  // Splits the target into path and query; the path is percent-decoded
  // (the API server replaces it with the cleaned path) and the query
  // parameters decoded. The context ends only by Cancel or ClientGone.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {},
          std::shared_ptr<RequestContext> ctx = nullptr);

  std::string method;      // as sent: "GET", "POST", ...
  std::string target;      // as sent: path and query, still escaped
  std::string path;        // decoded (cleaned once the API server chose the route)
  PathValues path_values;  // the matched route's wildcards, decoded
  Values query;            // decoded query parameters
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer's address, "" when unknown
  int remote_port = 0;
  std::shared_ptr<RequestContext> ctx;

  // A wildcard's decoded value; "" when the matched pattern has none of that name.
  std::string_view PathValue(std::string_view name) const { return path_values.Get(name); }
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const { return std::string(query.Get(name)); }
  bool HasQuery(std::string_view name) const { return query.Has(name); }
  // The first value of a header; "" when absent.
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The first cookie of that name across the "Cookie" headers.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The same, as a view into the request's headers.
  std::optional<std::string_view> CookieView(std::string_view name) const;

  RequestContext& Context() { return *ctx; }
  const RequestContext& Context() const { return *ctx; }
  const std::shared_ptr<RequestContext>& SharedContext() const { return ctx; }
};

class EventStream;

// Where a body that is written piece by piece goes (Response::producer).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Appends bytes to the body. It may wait while the client has not yet
  // taken what came before, so a large body is never held whole. False
  // once the answer has ended (the client went away, its time ran out):
  // the producer should stop.
  virtual bool Write(std::string_view bytes) = 0;
  // Stopped when the answer has ended, as above; for work that can be
  // given up half-way (a child process whose output is the body).
  virtual std::stop_token StopToken() const = 0;
};

// Writes a body piece by piece. False when the body is incomplete (what
// it is made from failed part-way): the connection then closes without
// ending the body properly, so that the client cannot take a part for the
// whole.
using BodyProducer = std::function<bool(BodySink&)>;

// A body the listener's own event loop reads from a descriptor (a child's
// output pipe) and turns, line by line, into what it sends: no thread waits
// on the descriptor, so an answer of this kind costs a descriptor, not a
// thread. See Response::lines.
struct LineBody {
  // Lines longer than this are handed over in pieces of this size.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  LineBody() = default;
  // Closes the descriptor if no one took it.
  ~LineBody();
  LineBody(const LineBody&) = delete;
  LineBody& operator=(const LineBody&) = delete;

  enum class End {
    kEndOfInput,  // the descriptor reached end of file (or failed)
    kTimeUp,      // until, or the request's deadline, passed
    kClientGone,  // the client left or the answer was given up
  };

  // Readable; the listener owns it from now on (and closes it).
  int fd = -1;
  // The answer ends at this time at the latest (and at the request's
  // deadline, whichever comes first).
  Clock::time_point until = Clock::time_point::max();
  // Each line read, without its "\n" (a last line without one counts
  // too): appends what to send for it to out. Runs on the event loop: it
  // must not block.
  std::function<void(std::string_view line, std::string& out)> line;
  // Runs once when the body ends, the descriptor closed, on a worker (it
  // may wait briefly, to reap a child). Unless the client is gone, what it
  // appends to out is sent last.
  std::function<void(End how, std::string& out)> end;
};

// The answer to a request. The listener adds the framing headers
// ("Content-Length", or the chunked framing of a stream) itself: any set
// here are ignored.
struct Response {
  int status = 200;
  Headers headers;
  // Header lines sent as they are after the fields above, each
  // "Name: value\r\n": the kept head of an answer that is the same for
  // every request (a web file's), made once from the program's own texts,
  // never from a request, and outliving every request. Holds none of the
  // fields the listener writes itself (Content-Length, Transfer-Encoding,
  // Connection, Date).
  std::string_view fixed_head;
  std::string body;
  // A body sent without a copy; used when body is empty. It outlives every
  // request (the embedded web files), or body_owner keeps it alive: an
  // immutable buffer shared with whoever else holds it (a cached listing's
  // encoded JSON), released once the answer is written.
  std::string_view fixed_body;
  std::shared_ptr<const void> body_owner;
  // When not -1: a descriptor whose whole content, from offset 0, is
  // fixed_body's bytes, and that body_owner keeps open and unchanged (a
  // sealed memory file). A plain connection sends the body straight from
  // it (sendfile), without copying it through this process; others send
  // fixed_body.
  int fixed_body_fd = -1;
  // Set by StartEventStream: the answer's body is this stream of events.
  std::shared_ptr<EventStream> stream;
  // A body too large to hold whole (a routing table of millions of
  // entries): once the status and headers are out, the listener runs the
  // producer on a worker and sends what it writes as it comes, chunked
  // (or, to an HTTP/1.0 client, until the connection closes). Used when
  // body, fixed_body and stream are empty; not run for HEAD.
  BodyProducer producer;
  // A body read from a descriptor by the listener's event loop, sent
  // chunked as it comes (or, to an HTTP/1.0 client, until the connection
  // closes). Used when body, fixed_body and stream are empty; for HEAD it
  // is ended at once, unread.
  std::shared_ptr<LineBody> lines;
};

// A route's handler. It writes its whole answer to the response.
using Handler = std::function<void(Request&, Response&)>;

// What a server decides from a request's line and header alone, before any
// of its body is read: a request that may not send a body of that size, or
// that would be refused whatever its body, costs no more than its header.
struct Admission {
  // The largest body the request may carry; beyond it the answer is 413,
  // given before the body is read. SIZE_MAX: the transport's own bound.
  std::size_t max_body = static_cast<std::size_t>(-1);
  // No session stands behind the request: the transport bounds how many
  // such requests of one peer may be reading a body at once.
  bool anonymous = true;
  // Set: the whole answer, given without reading the body (a connection
  // whose body is left unread closes after it).
  std::optional<Response> answer;
  // The handler never waits (on a host command, a lock held across one, a
  // file): it runs on the connection's own event loop instead of going to a
  // worker and back.
  bool on_loop = false;
};

// Decides a request's admission from its header; the request's body is empty.
using Admitter = std::function<Admission(Request& head)>;

// What a listener serves: the handler of requests read whole and, when set,
// the admission of their headers.
struct Service {
  template <class F>
  requires std::is_invocable_v<F&, Request&, Response&> Service(F f)  // NOLINT(google-explicit-constructor)
      : handle(std::move(f)) {}
  Service(Handler h, Admitter a) : handle(std::move(h)), admit(std::move(a)) {}

  Handler handle;
  Admitter admit;
};

// Decodes %XX escapes; "+" stays as it is. A malformed escape is an error.
std::optional<std::string> PercentDecode(std::string_view s);
// The parameters of a query text ("a=1&b=x%20y"): names and values decoded,
// "+" read as a blank; pairs that do not decode are skipped.
Values ParseQuery(std::string_view query);

}  // namespace quenzo::api
