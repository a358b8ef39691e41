/*
 * Accepts TCP connections and serves each on a thread of its own. Start binds the sockets,
 * publishes a StopState in stop_ and runs AcceptLoop on the calling thread; the loop hands each
 * connection to Spawn, which limits the logins in progress and starts the session's thread. Stop
 * ends the loop and waits for it, while sessions go on; Close also joins the background threads
 * and ends the sessions. mu_ guards the start and stop state, sessions_mu_ the session entries and
 * their descriptors, and background_mu_ the background threads.
 */
#include "cli/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>

#include "core/format.h"
#include "host/net_socket.h"

namespace quenzo::cli {

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return "unknown";
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return core::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 client on an IPv6 socket appears as a mapped address whose last four of 16 bytes are
    // the IPv4 address. Printing those gives the host the same name on either kind of socket, so
    // PeerHost groups it as one.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr) + 12, host, sizeof host);
      return core::Sprintf("%s:%d", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return core::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "unknown";
}

std::string PeerHost(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = peer.rfind(':');
  // Cuts off the port. "unknown" has no colon and stays whole, so such peers count as one host.
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

// The running Start's stop signal: Stop sets stop, wakes the loop through
// the event descriptor and waits until the loop has closed its sockets.
// mu also orders Stop's use of the descriptors before the loop closes them.
struct Listener::StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool loop_done = false;
  int wake = -1;
  std::vector<host::Socket> sockets;
  int port = 0;
};

Listener::Listener(std::string addr, ListenerOptions options) : options_(options), addr_(std::move(addr)) {}

// The servers' destructors have called Close(): nothing virtual may run here.
Listener::~Listener() = default;

void Listener::Close() {
  {
    std::lock_guard lock(mu_);
    // Start holds mu_ from its check of closed_ until running_ is set, so a Start either fails
    // from here on or is found running by Stop.
    closed_ = true;
  }
  Stop();
  std::list<Background> background;
  {
    std::lock_guard lock(background_mu_);
    // The list is taken out so that the joins below run without background_mu_.
    background.swap(background_);
  }
  for (auto& b : background) {
    if (b.thread.joinable()) {
      b.thread.join();
    }
  }
  // A Start that was already past its check when closed_ was set has
  // started its loop by now.
  Stop();
  ShutdownSessions();
}

void Listener::SetAddr(std::string addr) {
  std::lock_guard lock(mu_);
  addr_ = std::move(addr);
}

bool Listener::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

int Listener::Port() const {
  std::lock_guard lock(mu_);
  return running_ && stop_ ? stop_->port : 0;
}

core::Result<void> Listener::Start() {
  std::unique_lock lock(mu_);
  if (running_) {
    return {};
  }
  if (closed_) {
    return core::Fail(core::Error("server closed"));
  }
  if (auto prepared = Prepare(); !prepared) {
    return core::Fail(prepared.error());
  }
  const std::string addr = addr_;
  auto sockets = host::ListenTCP(addr, {.backlog = options_.accept_backlog, .non_blocking = true});
  if (!sockets) {
    return core::Fail(BindError(addr, sockets.error()));
  }
  auto state = std::make_shared<StopState>();
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The port comes from the bound socket, so Port() is right even when the address asks for port
  // 0.
  if (auto local = sockets->front().LocalAddress()) {
    state->port = local->Port();
  }
  std::vector<int> fds;
  for (const host::Socket& s : *sockets) {
    fds.push_back(s.fd());
  }
  state->sockets = std::move(*sockets);
  stop_ = state;
  running_ = true;
  // The loop runs until it is stopped; with mu_ still held, Stop could not get in to stop it.
  lock.unlock();
  LogListening(addr);
  AcceptLoop(state, std::move(fds));
  return {};
}

void Listener::Stop() {
  std::shared_ptr<StopState> state;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      return;
    }
    running_ = false;
    state = std::move(stop_);
  }
  std::unique_lock lock(state->mu);
  state->stop = true;
  // The loop closes its descriptors under state->mu once it has ended (on
  // its own after a poll error, or on seeing stop): only while it has not
  // may they be used here, or the numbers may already name another thread's
  // file or connection.
  if (!state->loop_done) {
    // The loop never reads this counter back, so the descriptor stays readable: it ends the main
    // poll and also cuts short the pause after a failed accept.
    std::uint64_t one = 1;
    (void)!::write(state->wake, &one, sizeof one);
    // No new connection is taken from here on.
    for (const host::Socket& s : state->sockets) {
      s.Shutdown();
    }
  }
  // Released while logging so that the loop can go on to close its sockets. If it finishes
  // meanwhile, the wait below sees loop_done and returns at once.
  lock.unlock();
  LogStopped();
  lock.lock();
  state->cv.wait(lock, [&] { return state->loop_done; });
}

void Listener::StartInBackground(std::function<void(const core::Error&)> on_error) {
  std::lock_guard lock(background_mu_);
  for (auto it = background_.begin(); it != background_.end();) {
    // done is the last thing the thread sets, so this join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = background_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  background_.push_back({std::thread([this, done, on_error = std::move(on_error)] {
                           if (auto started = Start(); !started && on_error) {
                             on_error(started.error());
                           }
                           done->store(true);
                         }),
                         done});
}

void Listener::AcceptLoop(const std::shared_ptr<StopState>& state, std::vector<int> fds) {
  std::vector<pollfd> pfds;
  // The wake descriptor has index 0; the listening sockets follow from 1.
  pfds.push_back({state->wake, POLLIN, 0});
  for (int fd : fds) {
    pfds.push_back({fd, POLLIN, 0});
  }
  auto stopped = [&] {
    std::lock_guard lock(state->mu);
    return state->stop;
  };
  while (!stopped()) {
    // Finished sessions are joined here before each wait, so one may stay in the list until the
    // next connection or wake.
    ReapSessions();
    int r = ::poll(pfds.data(), pfds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (pfds[0].revents != 0 || stopped()) {
      break;
    }
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) {
        continue;
      }
      int conn = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
          // The connection may be gone between poll and accept. The listening sockets do not
          // block, so accept then fails instead of hanging the loop.
          continue;
        }
        // Out of descriptors or memory: accepting again at once would spin.
        pollfd wake{state->wake, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(options_.accept_retry.count()));
        continue;
      }
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Spawn(conn);
    }
  }
  std::lock_guard lock(state->mu);
  for (host::Socket& s : state->sockets) {
    s.Close();
  }
  ::close(state->wake);
  state->loop_done = true;
  state->cv.notify_all();
}

// Shuts the connection down but leaves the descriptor open. The session's thread still uses it and
// closes it itself; closing it here could let the number pass to another connection.
void Listener::Displace(int fd) const { ::shutdown(fd, SHUT_RDWR); }

// Makes room for one more login from host; the caller holds sessions_mu_. New sessions go to the
// end of the list, so the first match is the oldest.
void Listener::MakeLoginRoomLocked(const std::string& host) {
  auto evict = [this](Session& s) {
    // Cleared at once, because the thread needs time to finish and must not be counted again for
    // the next connection.
    s.logging_in = false;
    // Its thread sees the end of input (or a failed write) and finishes.
    Displace(s.fd);
  };
  int mine = 0;
  int total = 0;
  std::map<std::string, int, std::less<>> per_host;
  for (auto& s : sessions_) {
    if (!s.done && s.logging_in) {
      ++total;
      ++per_host[s.host];
      mine += s.host == host ? 1 : 0;
    }
  }
  if (mine >= options_.max_pending_logins_per_peer) {
    for (auto& s : sessions_) {
      if (!s.done && s.logging_in && s.host == host) {
        evict(s);
        return;  // one out, one in: the total stays within its bound
      }
    }
  }
  if (total < options_.max_pending_logins) {
    return;
  }
  // The host with the most pending logins gives up its oldest. With a limit of 10, A holding 7 and
  // B 3, a newcomer C displaces one of A's.
  auto busiest = std::max_element(per_host.begin(), per_host.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  if (busiest == per_host.end()) {
    return;
  }
  for (auto& s : sessions_) {
    if (!s.done && s.logging_in && s.host == busiest->first) {
      evict(s);
      return;
    }
  }
}

void Listener::Spawn(int fd) {
  const std::string peer = PeerAddress(fd);
  // Held until the thread object is stored, so neither the new thread's updates nor ReapSessions
  // meets a half-filled entry.
  std::lock_guard lock(sessions_mu_);
  MakeLoginRoomLocked(PeerHost(peer));
  auto& entry = sessions_.emplace_back();
  entry.fd = fd;
  entry.host = PeerHost(peer);
  Session* self = &entry;
  entry.thread = std::thread([this, self, fd, peer] {
    auto login_done = [this, self] {
      std::lock_guard done_lock(sessions_mu_);
      self->logging_in = false;
    };
    Serve(fd, peer, login_done);
    // done is set and the descriptor closed under one lock. Others touch fd only under this lock
    // and while done is false, so they cannot hit a reused number.
    std::lock_guard done_lock(sessions_mu_);
    self->logging_in = false;
    self->done = true;
    Ended(fd);
    ::close(fd);
  });
}

void Listener::ReapSessions() {
  std::lock_guard lock(sessions_mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->done) {
      if (it->thread.joinable()) {
        it->thread.join();
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::ShutdownSessions() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto& s : sessions_) {
      if (!s.done) {
        ::shutdown(s.fd, SHUT_RDWR);
      }
      threads.push_back(&s.thread);
    }
  }
  // Joined without sessions_mu_, since each thread needs that lock to finish. The accept loop must
  // have ended, or it could erase entries these pointers refer to.
  for (auto* t : threads) {
    if (t->joinable()) {
      t->join();
    }
  }
  std::lock_guard lock(sessions_mu_);
  sessions_.clear();
}

}  // namespace quenzo::cli
