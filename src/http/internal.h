// What the runtime, the listeners and the connections share inside the
// transport. Not for use outside src/http: it brings in the event loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/message.h"
#include "core/error.h"
#include "http/connection_table.h"
#include "http/limits.h"
#include "http/runtime.h"
#include "http/worker_pool.h"

namespace quenzo::http {

namespace asio = boost::asio;

namespace detail {

struct ListenerState;

// A connection as its listener sees it: something to drain or abort, on the
// connection's own event loop.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Both run on the session's executor (post them there).
  virtual void Abort() = 0;  // closes at once
  virtual void Drain() = 0;  // closes now if idle, else after the current answer
  virtual asio::any_io_executor Executor() = 0;
};

struct ListenerState {
  ListenerState(Runtime::Impl& runtime, api::Service s)
      : rt(runtime), handler(std::move(s.handle)), admit(std::move(s.admit)) {}

  Runtime::Impl& rt;
  const api::Handler handler;
  const api::Admitter admit;                // may be empty: every request is admitted
  std::unique_ptr<asio::ssl::context> tls;  // null: plain HTTP
  // One per listening socket of the address (a name may stand for an IPv4
  // and an IPv6 address); used on the runtime's first event loop only, once
  // bound.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  int port = 0;
  std::function<void(const core::Error&)> on_failure;

  // No new connection; each one closes after its current answer.
  std::atomic<bool> draining{false};
  // Stopped by Close: an end of accepting is no failure.
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;  // guarded by mu
  int accepting = 0;                                             // accept loops still running; guarded by mu
  // Set by the first accept loop that fails: the others end with it, and
  // only it is reported.
  bool failed = false;  // used on the first event loop only

  void Add(std::uint64_t id, std::weak_ptr<SessionBase> s);
  void Remove(std::uint64_t id);
  // Posts f to every session's executor.
  void ForEachSession(const std::function<void(SessionBase&)>& f);
  // Waits until no session is left or the time passes; true when none is.
  bool WaitEmpty(std::chrono::steady_clock::time_point until);
};

// One event loop, run by one thread.
struct Loop {
  asio::io_context ctx{1};
};

// Starts serving an accepted connection (on the socket's own event loop).
void StartSession(const std::shared_ptr<ListenerState>& listener, asio::ip::tcp::socket socket);

// Hands the blocks that the calling thread's allocator cache holds (freed
// blocks of each small size, kept for the thread's next allocations of that
// size) back to the shared arenas, where a trim can give their pages back.
// An event loop's cache keeps blocks of the last connections it closed, one
// or two in nearly every page a burst of connections used. per_size: the
// most blocks of one size a thread caches.
void ReturnThreadCache(std::size_t per_size);

// The most blocks of one size a thread's allocator cache holds as this
// process runs, given its GLIBC_TUNABLES (null: none): the
// glibc.malloc.tcache_count there (the daemon starts itself with its own,
// daemon/allocator.h, unless an administrator set tunables), else glibc's
// default of 7; at most kMaxReturnedBlocks, which bounds what a return takes.
inline constexpr std::size_t kMaxReturnedBlocks = 256;
std::size_t ThreadCacheBlocks(const char* tunables);

// "Mon, 02 Jan 2006 15:04:05 GMT" of now, made once a second per thread.
const std::string& CurrentDate();

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(const Limits& l);
  ~Impl();

  detail::Loop& NextLoop();
  asio::io_context& FirstLoop() { return loops.front()->ctx; }
  void Shutdown();

  // Bookkeeping of the number of open connections: once most of a burst of
  // them has ended, the memory they used goes back to the system (freed
  // memory otherwise stays with the threads' allocation arenas).
  void ConnectionOpened();
  void ConnectionClosed();
  // An answer body of this size went out: after a large one the freed memory
  // goes back to the system, once the burst it belongs to has passed.
  void AnswerWritten(std::size_t bytes);
  void TrimSoon();
  // A connection was accepted (on the first loop): the loops' records of
  // watched descriptors are made ahead when the open connections near
  // those made so far. The event loop keeps one record per descriptor it
  // ever watched at once, for reuse, and never frees it; made one by one
  // as connections arrive, each would sit among that connection's own
  // memory and, left behind when the burst ends, keep nearly every page
  // the burst used from going back to the system. Made ahead in blocks,
  // they sit together.
  void RecordsAhead();

  const Limits limits;
  std::vector<std::unique_ptr<detail::Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  WorkerPool workers;
  ConnectionTable table;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::size_t> next_loop{0};
  std::atomic<std::size_t> high_water{0};
  std::unique_ptr<asio::steady_timer> trim_timer;  // on the first loop
  bool trim_armed = false;                         // used on the first loop only
  std::atomic<std::size_t> trims{0};               // trims done
  std::size_t records_per_loop = 0;                // made ahead so far; first loop only

  std::mutex listeners_mu;
  std::vector<std::weak_ptr<detail::ListenerState>> listeners;
  bool shut_down = false;
};

}  // namespace quenzo::http
