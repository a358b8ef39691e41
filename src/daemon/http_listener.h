// A plain-HTTP listener: the address parsing of the daemon's options, the
// server's time-outs and thread pool, binding with a precise error, and the
// graceful stop with a deadline.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace quenzo::daemon {

struct ListenAddress {
  std::string host;  // empty: every address
  int port = 0;
};

// ":8080", "127.0.0.1:8080", "[::1]:8080", "localhost:80".
core::Result<ListenAddress> ParseListenAddress(std::string_view addr);

// The time-outs every listener of the daemon uses.
inline constexpr int kReadTimeoutSeconds = 60;
inline constexpr int kWriteTimeoutSeconds = 60;
inline constexpr int kIdleTimeoutSeconds = 120;
inline constexpr std::size_t kMaxRequestsPerConnection = 10000;
// Enough workers for many open event streams besides ordinary requests.
inline constexpr std::size_t kHttpWorkers = 256;
// Connections waiting to be accepted (the kernel caps it at net.core.somaxconn).
inline constexpr int kListenBacklog = 1024;
// Larger request bodies are refused before they are read.
inline constexpr std::size_t kMaxRequestBody = 8u << 20;

// Applies the time-outs, the worker pool and the body limit to a server.
void ConfigureServer(httplib::Server& server);

class HttpListener {
 public:
  // The server is configured here; handlers may be added until Start.
  explicit HttpListener(std::unique_ptr<httplib::Server> server);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  httplib::Server& server() { return *state_->server; }

  // Binds the address: "listen tcp :8080: bind: address already in use".
  core::Result<void> Bind(std::string_view addr);

  // Serves on a thread of its own and returns once it accepts. on_failure runs
  // on that thread when serving ends for any reason other than Shutdown.
  void Start(std::function<void(const core::Error&)> on_failure);

  // Stops accepting, ends idle connections and waits for running requests up
  // to the deadline. An error when the deadline passed; the serving thread is
  // then left to finish on its own.
  core::Result<void> Shutdown(std::chrono::milliseconds deadline);

  // True when Shutdown returned without an error (the thread was joined).
  bool Joined() const { return joined_; }

 private:
  // What the serving thread uses. It is shared with that thread, so a thread
  // left to finish after a missed deadline never touches a destroyed listener.
  struct State {
    std::unique_ptr<httplib::Server> server;
    std::string addr;
    std::atomic<bool> stopping{false};
    std::promise<void> done;
  };

  std::shared_ptr<State> state_;
  std::future<void> done_future_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace quenzo::daemon
