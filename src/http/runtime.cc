#include "http/runtime.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "http/internal.h"
#include "http/wire.h"

namespace quenzo::http {

namespace detail {

void ReturnThreadCache(std::size_t per_size) {
  // The cache cannot be emptied by a call, only by its thread's end: this
  // thread takes per_size blocks of every cached size (its cache's first),
  // and a thread of their own frees them and ends, its cache with it.
  constexpr std::size_t kSizes = 64;  // glibc caches blocks asked as 24, 40, ... 1032 bytes
  std::vector<void*> taken;
  taken.reserve(kSizes * per_size);
  for (std::size_t i = 0; i < kSizes; ++i) {
    for (std::size_t j = 0; j < per_size; ++j) {
      if (void* p = std::malloc(24 + 16 * i); p != nullptr) {
        taken.push_back(p);
      }
    }
  }
  const auto free_all = [&taken] {
    for (void* p : taken) {
      std::free(p);
    }
  };
  try {
    std::thread(free_all).join();
  } catch (const std::system_error&) {
    free_all();  // no thread to be had: they go back to this thread's cache
  }
}

std::size_t ThreadCacheBlocks(const char* tunables) {
  constexpr std::size_t kGlibcDefault = 7;
  constexpr std::string_view kKey = "glibc.malloc.tcache_count=";
  std::size_t blocks = kGlibcDefault;
  // "name=value" items joined by ':'; glibc takes the last of a name.
  std::string_view rest = tunables != nullptr ? tunables : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    if (item.starts_with(kKey)) {
      const std::string_view value = item.substr(kKey.size());
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) {
        blocks = n;
      }
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return std::min(blocks, kMaxReturnedBlocks);
}

void ListenerState::Add(std::uint64_t id, std::weak_ptr<SessionBase> s) {
  std::lock_guard lock(mu);
  sessions.emplace(id, std::move(s));
}

void ListenerState::Remove(std::uint64_t id) {
  {
    std::lock_guard lock(mu);
    sessions.erase(id);
  }
  changed.notify_all();
}

void ListenerState::ForEachSession(const std::function<void(SessionBase&)>& f) {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(mu);
    live.reserve(sessions.size());
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) {
        live.push_back(std::move(s));
      }
    }
  }
  for (auto& s : live) {
    asio::post(s->Executor(), [s, f] { f(*s); });
  }
}

bool ListenerState::WaitEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu);
  return changed.wait_until(lock, until, [this] { return sessions.empty() && accepting == 0; });
}

const std::string& CurrentDate() {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = HttpDate(now);
  }
  return text;
}

}  // namespace detail

Runtime::Impl::Impl(const Limits& l)
    : limits(l),
      workers(l.workers),
      table(l.max_connections, l.max_connections_per_peer, l.max_anonymous_bodies_per_peer) {
  for (std::size_t i = 0; i < limits.io_threads; ++i) {
    // One thread per loop: the loop needs no locking of its own.
    loops.push_back(std::make_unique<detail::Loop>());
    guards.push_back(asio::make_work_guard(loops.back()->ctx));
  }
  trim_timer = std::make_unique<asio::steady_timer>(FirstLoop());
  for (auto& loop : loops) {
    // The loop's descriptors (its epoll, timer and wake-up descriptors) are
    // made now rather than by its first connection.
    asio::steady_timer warm(loop->ctx);
    threads.emplace_back([ctx = &loop->ctx] {
      // A body sent from a file (sendfile) to a client that went away
      // raises SIGPIPE in the sending thread (sendfile has no
      // MSG_NOSIGNAL), which ends a process that does not ignore it, as
      // the daemon does: blocked here, it stays pending and harmless, and
      // the call fails with EPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      ctx->run();
    });
  }
}

Runtime::Impl::~Impl() { Shutdown(); }

detail::Loop& Runtime::Impl::NextLoop() {
  return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

namespace {

// Bursts smaller than this leave too little behind to be worth a trim.
constexpr std::size_t kBurst = 64;
// The trim waits this long for the rest of a burst to end.
constexpr auto kTrimDelay = std::chrono::seconds(1);
// An answer this large leaves pages behind in the allocator that the next
// small requests will not use again soon.
constexpr std::size_t kLargeAnswer = 1u << 20;
// Records of watched descriptors made ahead per loop: beyond each loop's
// share of the open connections, and per block.
constexpr std::size_t kRecordSlack = 16;
constexpr std::size_t kRecordBlockMin = 64;
constexpr std::size_t kRecordBlockMax = 256;

}  // namespace

void Runtime::Impl::ConnectionOpened() {
  const std::size_t now = table.Size();
  std::size_t high = high_water.load(std::memory_order_relaxed);
  while (now > high && !high_water.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void Runtime::Impl::ConnectionClosed() {
  const std::size_t now = table.Size();
  std::size_t high = high_water.load(std::memory_order_relaxed);
  if (high >= kBurst && now <= high / 4 && high_water.compare_exchange_strong(high, now, std::memory_order_relaxed)) {
    TrimSoon();
  }
}

void Runtime::Impl::AnswerWritten(std::size_t bytes) {
  if (bytes >= kLargeAnswer) {
    TrimSoon();
  }
}

void Runtime::Impl::RecordsAhead() {
  const std::size_t n = loops.size();
  // Connections are spread over the loops in turn: each holds about its
  // share, and some more where they end unevenly.
  const std::size_t share = (table.Size() + n - 1) / n + kRecordSlack;
  if (share <= records_per_loop) {
    return;
  }
  // Blocks grow with what was made, within bounds: every block is that
  // many sockets opened at once on each loop.
  const std::size_t block = std::clamp(records_per_loop, kRecordBlockMin, kRecordBlockMax);
  records_per_loop += block;
  for (auto& loop : loops) {
    asio::post(loop->ctx, [ctx = &loop->ctx, block] {
      // Opened together, so that their records are made one after the
      // other; closed, they wait for the connections to come.
      std::vector<asio::ip::tcp::socket> held;
      held.reserve(block);
      for (std::size_t i = 0; i < block; ++i) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(*ctx);
        s.open(asio::ip::tcp::v4(), ec);
        if (ec) {
          break;  // descriptors short: the rest come one by one
        }
        held.push_back(std::move(s));
      }
    });
  }
}

void Runtime::Impl::TrimSoon() {
  asio::post(FirstLoop(), [this] {
    if (trim_armed) {
      return;  // one trim for a burst
    }
    trim_armed = true;
    trim_timer->expires_after(kTrimDelay);
    trim_timer->async_wait([this](const boost::system::error_code& ec) {
      trim_armed = false;
      if (ec) {
        return;
      }
      // Every loop hands its cache back first; the last one asks for the
      // trim.
      auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
      const std::size_t cache_blocks = detail::ThreadCacheBlocks(std::getenv("GLIBC_TUNABLES"));
      for (auto& loop : loops) {
        asio::post(loop->ctx, [this, left, cache_blocks] {
          detail::ReturnThreadCache(cache_blocks);
          if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            workers.Post([this] {
              malloc_trim(0);
              trims.fetch_add(1, std::memory_order_relaxed);
            });
          }
        });
      }
    });
  });
}

void Runtime::Impl::Shutdown() {
  std::vector<std::shared_ptr<detail::ListenerState>> live;
  {
    std::lock_guard lock(listeners_mu);
    if (shut_down) {
      return;
    }
    shut_down = true;
    for (auto& weak : listeners) {
      if (auto l = weak.lock()) {
        live.push_back(std::move(l));
      }
    }
  }
  // Every connection still open ends; the handlers still running finish on
  // their workers and hand their answers to loops that still run.
  for (auto& l : live) {
    l->draining = true;
    l->closed = true;
    asio::post(FirstLoop(), [l] {
      // Gone with the loop it belongs to.
      l->acceptors.clear();
    });
    l->ForEachSession([](detail::SessionBase& s) { s.Abort(); });
  }
  workers.Join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& l : live) {
    l->WaitEmpty(until);
  }
  asio::post(FirstLoop(), [this] { trim_timer->cancel(); });
  guards.clear();
  for (auto& loop : loops) {
    loop->ctx.stop();
  }
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

namespace {

// The cores this process may run on (a cpuset or an affinity mask may give
// it fewer than the machine has).
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(const Limits& limits)
    : impl_(std::make_unique<Impl>(Resolve(limits, OpenFileLimit(), UsableCores()))) {}

Runtime::~Runtime() { impl_->Shutdown(); }

const Limits& Runtime::limits() const { return impl_->limits; }

}  // namespace quenzo::http
