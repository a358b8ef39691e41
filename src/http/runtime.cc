#include "http/runtime.h"

#include <boost/asio/post.hpp>

#include <ctime>

#include "http/internal.h"
#include "http/wire.h"

namespace quenzo::http {

namespace detail {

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
  return changed.wait_until(lock, until, [this] { return sessions.empty() && !accepting; });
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

Runtime::Impl::Impl(Limits l)
    : limits(l), workers(l.workers), table(l.max_connections, l.max_connections_per_peer) {
  for (std::size_t i = 0; i < limits.io_threads; ++i) {
    // One thread per loop: the loop needs no locking of its own.
    loops.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*loops.back()));
  }
  for (auto& loop : loops) {
    threads.emplace_back([ctx = loop.get()] { ctx->run(); });
  }
}

Runtime::Impl::~Impl() { Shutdown(); }

asio::io_context& Runtime::Impl::NextLoop() {
  return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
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
      l->acceptor.reset();
    });
    l->ForEachSession([](detail::SessionBase& s) { s.Abort(); });
  }
  workers.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& l : live) {
    l->WaitEmpty(until);
  }
  guards.clear();
  for (auto& loop : loops) {
    loop->stop();
  }
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

Runtime::Runtime(Limits limits)
    : impl_(std::make_unique<Impl>(
          Resolve(limits, OpenFileLimit(), std::max<std::size_t>(1, std::thread::hardware_concurrency())))) {}

Runtime::~Runtime() { impl_->Shutdown(); }

const Limits& Runtime::limits() const { return impl_->limits; }

std::size_t Runtime::Connections() const { return impl_->table.Size(); }

}  // namespace quenzo::http
