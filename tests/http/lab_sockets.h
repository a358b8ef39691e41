// Sockets of a lab sandbox, opened by the test process itself: a thread
// enters the sandbox's network namespace (only that thread does) and makes
// the sockets there; they then work from any thread. Thousands of clients
// cost a descriptor each instead of a process each.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenzo::labnet {

using Clock = std::chrono::steady_clock;

// A thread inside a network namespace that runs tasks for others.
class NetnsThread {
 public:
  explicit NetnsThread(std::string netns_path) : path_(std::move(netns_path)) {
    thread_ = std::thread([this] { Loop(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~NetnsThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // Empty when the namespace was entered, else why not.
  const std::string& Error() const { return error_; }

  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void Loop() {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + path_ + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
      close(fd);
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::string path_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
  bool stop_ = false;
  std::thread thread_;
};

inline sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Opens n connections to ip:port from inside the namespace, waiting up to the
// time-out for each batch to connect; the connected sockets (blocking).
inline std::vector<int> OpenConnections(NetnsThread& ns, const std::string& ip, int port, int n,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return ns.Run([&] {
    std::vector<int> out;
    const sockaddr_in a = Address(ip, port);
    const auto until = Clock::now() + timeout;
    constexpr int kBatch = 200;  // below the listen backlog
    for (int done = 0; done < n && Clock::now() < until;) {
      std::vector<int> batch;
      for (int i = 0; i < kBatch && done + static_cast<int>(batch.size()) < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
          break;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
          close(fd);
          continue;
        }
        batch.push_back(fd);
      }
      if (batch.empty()) {
        break;
      }
      for (int fd : batch) {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        int err = -1;
        socklen_t len = sizeof err;
        if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          out.push_back(fd);
        } else {
          close(fd);
        }
      }
      done += static_cast<int>(batch.size());
    }
    return out;
  });
}

inline void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    close(fd);
  }
  fds.clear();
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the text holds marker, the peer closes or the time passes.
inline std::string ReadUntil(int fd, std::string_view marker, std::chrono::milliseconds timeout) {
  std::string got;
  const auto until = Clock::now() + timeout;
  char buf[8192];
  while (got.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One whole answer (status line, headers and a Content-Length body), or what
// came before the peer closed or the time ran out.
inline std::string ReadAnswer(int fd, std::chrono::milliseconds timeout, bool head_only = false) {
  std::string got = ReadUntil(fd, "\r\n\r\n", timeout);
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos || head_only) {
    return got;
  }
  std::size_t length = 0;
  std::string lower = got.substr(0, end);
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 17));
  }
  const auto until = Clock::now() + timeout;
  char buf[8192];
  while (got.size() < end + 4 + length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True once the peer has closed the connection (within the time).
inline bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      return false;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return true;
    }
  }
}

// Raises this process's open-file limit to its hard limit.
inline void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace quenzo::labnet
