// What a request carries through the API besides its HTTP message: the
// session that the gate found, the wildcard values of its route, and the
// signal that ends it (the client went away, or the listener's write time-out
// ran out), which long-running handlers and event streams wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/router.h"
#include "core/time.h"

namespace httplib {
struct Request;
}

namespace quenzo::api {

// The session of a request, as the users manager's session check hands it out.
struct SessionInfo {
  std::string token;
  std::string username;
  std::string role;  // the account's current role
  core::Time expires_at;
};

using Clock = std::chrono::steady_clock;

// Watches the sockets of long-running requests and stops their contexts when
// the peer hangs up or the socket fails, and at their deadlines. One thread
// serves every watched request.
class ConnectionWatcher {
 public:
  using Id = std::uint64_t;

  ConnectionWatcher();
  ~ConnectionWatcher();
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  // Starts watching. fd may be -1: then only the deadline is watched. The
  // socket must stay open until Release.
  Id Watch(int fd, Clock::time_point deadline, std::stop_source source);
  // Stops watching; the socket may be closed afterwards.
  void Release(Id id);

 private:
  struct Entry {
    int fd = -1;
    bool polled = false;
    Clock::time_point deadline;
    std::stop_source source;
  };
  void Run(std::stop_token stop);
  void Wake();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::map<Id, Entry> entries_;
  std::multimap<Clock::time_point, Id> deadlines_;
  Id next_id_ = 1;
  std::jthread thread_;  // last: stopped before the members above die
};

// The socket of the connection that carries the request, found by its two
// addresses among the process's open sockets; -1 when none matches.
int FindConnectionSocket(const httplib::Request& http);

class RequestContext {
 public:
  RequestContext(ConnectionWatcher* watcher, const httplib::Request& http, Clock::time_point deadline);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Stopped when the client goes away, at the deadline, or by Cancel. The
  // connection is watched from the first call on.
  std::stop_token StopToken();
  bool Done() const { return source_.stop_requested(); }
  void Cancel() { source_.request_stop(); }
  Clock::time_point Deadline() const { return deadline_; }

  // Waits until the context ends or the time passes; true when it ended.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::stop_token st = StopToken();
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait_for(lock, st, d, [] { return false; });
    return st.stop_requested();
  }

  const std::optional<SessionInfo>& session() const { return session_; }
  void set_session(SessionInfo s) { session_ = std::move(s); }

 private:
  ConnectionWatcher* watcher_;
  const httplib::Request& http_;
  Clock::time_point deadline_;
  std::stop_source source_;
  std::once_flag watch_once_;
  std::optional<ConnectionWatcher::Id> watch_id_;
  std::optional<SessionInfo> session_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
};

// The session the gate attached to the request, or none (paths outside
// "/api/" and the login path carry none).
std::optional<SessionInfo> getSessionFromContext(const RequestContext& ctx);

// One request as a handler sees it.
class Request {
 public:
  Request(const httplib::Request& http, std::string path, PathValues values, std::string body,
          std::shared_ptr<RequestContext> ctx)
      : http_(http), path_(std::move(path)), values_(std::move(values)), body_(std::move(body)), ctx_(std::move(ctx)) {}

  const httplib::Request& http() const { return http_; }
  const std::string& Method() const;
  // The cleaned, decoded path the route was chosen by.
  const std::string& Path() const { return path_; }
  // A wildcard's decoded value; "" when the matched pattern has none of that name.
  std::string_view PathValue(std::string_view name) const { return values_.Get(name); }
  const std::string& Body() const { return body_; }
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  RequestContext& Context() { return *ctx_; }
  const std::shared_ptr<RequestContext>& SharedContext() { return ctx_; }

 private:
  const httplib::Request& http_;
  std::string path_;
  PathValues values_;
  std::string body_;
  std::shared_ptr<RequestContext> ctx_;
};

}  // namespace quenzo::api
