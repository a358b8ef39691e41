/*
 * Ends a request's context when its client hangs up or its deadline passes. The first StopToken
 * call finds the connection's socket among the process's descriptors and registers it with the
 * watcher, whose single thread sleeps in epoll_wait until a hang-up, the nearest deadline or a
 * wake through an eventfd, then requests stop on the sources concerned. The mutex guards the
 * entries and the deadline index, which callers and the thread share. A watch has to be released
 * before its socket closes, which the context's destructor does.
 */
#include "api/context.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <httplib.h>

namespace quenzo::api {

namespace {

// Marks the eventfd in an event's data. Watch ids start at 1, so a socket's event cannot carry
// this value.
constexpr std::uint64_t kWakeTag = 0;

struct Endpoint {
  std::string host;
  int port = -1;
};

// The numeric flags keep getnameinfo from looking up names and make the service a decimal port. On
// failure the host stays empty and the port -1.
Endpoint EndpointOf(const sockaddr_storage& addr, socklen_t len) {
  Endpoint out;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> serv{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host.data(), host.size(), serv.data(), serv.size(),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return out;
  }
  out.host = host.data();
  std::string_view s(serv.data());
  std::from_chars(s.data(), s.data() + s.size(), out.port);
  return out;
}

// A dual-stack socket reports an IPv4 peer as "::ffff:" plus the dotted form. Dropping those 7
// characters lets both spellings compare equal; the test for a dot leaves a purely hexadecimal
// address as it is.
std::string_view Unmapped(std::string_view host) {
  if (host.starts_with("::ffff:") && host.find('.') != std::string_view::npos) {
    host.remove_prefix(7);
  }
  return host;
}

bool SameEndpoint(const Endpoint& e, std::string_view host, int port) {
  return e.port == port && Unmapped(e.host) == Unmapped(host);
}

}  // namespace

ConnectionWatcher::ConnectionWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

ConnectionWatcher::~ConnectionWatcher() {
  // Stop is requested before the wake, so the thread finds it set when it returns to the loop's
  // test; the other way round it could use up the wake and sleep again. The descriptors are closed
  // only after the join, since Run uses them until it ends.
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (epoll_fd_ >= 0) {
    close(epoll_fd_);
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
}

// The eventfd's counter holds the signal until Run reads it, so a wake sent while the thread is
// busy makes its next epoll_wait return at once.
void ConnectionWatcher::Wake() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
}

ConnectionWatcher::Id ConnectionWatcher::Watch(int fd, Clock::time_point deadline, std::stop_source source) {
  Id id = 0;
  {
    // Held from the epoll registration to the insertion: a socket that has already hung up can
    // raise its event at once, and Run then waits for the lock and finds the entry instead of
    // skipping an unknown id.
    std::lock_guard lock(mu_);
    id = next_id_++;
    Entry e{fd, false, deadline, std::move(source)};
    if (fd >= 0 && epoll_fd_ >= 0) {
      epoll_event ev{};
      // Hang-ups only: data the client sends does not wake us.
      ev.events = EPOLLRDHUP;
      ev.data.u64 = id;
      e.polled = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    entries_.emplace(id, std::move(e));
    deadlines_.emplace(deadline, id);
  }
  // Run may be asleep on a timeout computed before this deadline was added; waking it makes it
  // compute a new one.
  Wake();
  return id;
}

// An unknown id is ignored. Several watches can share a deadline, so the index is searched for the
// pair with this id; once the deadline has fired there is no such pair left.
void ConnectionWatcher::Release(Id id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  if (it->second.polled) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  }
  auto [lo, hi] = deadlines_.equal_range(it->second.deadline);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == id) {
      deadlines_.erase(d);
      break;
    }
  }
  entries_.erase(it);
}

void ConnectionWatcher::Run(std::stop_token stop) {
  std::array<epoll_event, 64> events{};
  // Holds copies that share the stop state, so a source stays usable even if its entry is released
  // before the stop is requested.
  std::vector<std::stop_source> fire;
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (!deadlines_.empty()) {
        auto wait = deadlines_.begin()->first - Clock::now();
        // Rounding up avoids spinning: 0.4 ms left gives a timeout of 1, not 0. A deadline already
        // past gives 0, and one more than an hour away gives 3,600,000 ms, after which the loop
        // computes the wait again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60 * 60 * 1000));
      }
    }
    if (epoll_fd_ < 0) {
      // Without epoll only the deadlines are kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 0 ? 100 : std::min(timeout_ms, 100)));
    }
    int n = epoll_fd_ < 0 ? 0 : epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    if (n < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fire.clear();
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeTag) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
          continue;
        }
        auto it = entries_.find(events[i].data.u64);
        // The watch can be released between epoll_wait returning and the lock being taken, so its
        // event may name an id that is gone.
        if (it == entries_.end()) {
          continue;
        }
        // Epoll is level-triggered here, so a socket left registered after its hang-up would make
        // every later epoll_wait return at once. Clearing the flag also keeps Release from
        // removing it twice.
        if (it->second.polled) {
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          it->second.polled = false;
        }
        fire.push_back(it->second.source);
      }
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Id id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        if (auto it = entries_.find(id); it != entries_.end()) {
          if (it->second.polled) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
            it->second.polled = false;
          }
          fire.push_back(it->second.source);
          // The entry stays until Release; its deadline is spent.
          it->second.deadline = Clock::time_point::max();
        }
      }
    }
    // Stop callbacks run outside the lock: they may release their watch.
    for (auto& s : fire) {
      s.request_stop();
    }
  }
}

// Both ends are compared because connections accepted on one listener share the local address and
// port. Listening sockets drop out at getpeername, as they have no peer.
int FindConnectionSocket(const httplib::Request& http) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) {
    return -1;
  }
  for (const auto& entry : it) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips a name that is not a whole non-negative number.
    if (err != std::errc() || p != name.data() + name.size() || fd < 0) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      continue;
    }
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (SameEndpoint(EndpointOf(local, local_len), http.local_addr, http.local_port) &&
        SameEndpoint(EndpointOf(peer, peer_len), http.remote_addr, http.remote_port)) {
      return fd;
    }
  }
  return -1;
}

RequestContext::RequestContext(ConnectionWatcher* watcher, const httplib::Request& http, Clock::time_point deadline)
    : watcher_(watcher), http_(http), deadline_(deadline) {}

RequestContext::~RequestContext() {
  if (watch_id_ && watcher_ != nullptr) {
    watcher_->Release(*watch_id_);
  }
}

std::stop_token RequestContext::StopToken() {
  // Runs once even when several threads ask for the token, so a context has at most one watch.
  // Without a watcher the token is still valid, but only Cancel stops it.
  std::call_once(watch_once_, [this] {
    if (watcher_ != nullptr) {
      watch_id_ = watcher_->Watch(FindConnectionSocket(http_), deadline_, source_);
    }
  });
  return source_.get_token();
}

std::optional<SessionInfo> getSessionFromContext(const RequestContext& ctx) { return ctx.session(); }

const std::string& Request::Method() const { return http_.method; }

std::string Request::Query(std::string_view name) const {
  return http_.get_param_value(std::string(name).c_str(), 0);
}

bool Request::HasQuery(std::string_view name) const { return http_.has_param(std::string(name).c_str()); }

}  // namespace quenzo::api
