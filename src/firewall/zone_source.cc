/*
 * Fetches one country's zone from a web service over HTTPS, within a fixed time and size. The base
 * URL is checked and split once, at construction, and Fetch returns that error before any
 * connection if the URL was refused. While Fetch blocks in the HTTP client, a Watchdog thread
 * breaks the request at the deadline or when the caller asks to stop. The client's callbacks and
 * the watchdog leave flags behind, from which Fetch picks its result once the request has
 * returned.
 */
#include "firewall/zone_source.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "core/format.h"
#include "core/strings.h"
#include "host/https_error.h"

namespace quenzo::firewall {

namespace {

using Clock = std::chrono::steady_clock;

// After the deadline or a stop, the request in flight is broken again and
// again until it returns, so one that was just connecting is caught too.
constexpr std::chrono::milliseconds kInterruptEvery{50};

// Leaves out "@", "?" and "#", so user information, or a query or fragment straight after the
// host, is refused here.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '/';
}

// Breaks the client's request once the deadline has passed or stop was
// requested, until Done is called.
class Watchdog {
 public:
  Watchdog(httplib::Client& client, Clock::time_point deadline, std::stop_token stop)
      : client_(client),
        deadline_(deadline),
        stop_(std::move(stop)),
        thread_([this](std::stop_token own) { Watch(own); }) {}
  ~Watchdog() { Done(); }

  // Called by Fetch and again by the destructor; the joinable check lets the second call pass.
  // Once it returns, the thread no longer touches the client and expired_ is final.
  void Done() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool Expired() const {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  void Watch(std::stop_token own) {
    // Registered before the lock is taken: it may run at once.
    std::stop_callback on_stop(stop_, [this] {
      { std::lock_guard lock(mu_); }
      // Taking mu_ just before means the waiter has either not tested its condition yet or is
      // already asleep. Without that, a stop between its test and its sleep would lose this
      // wake-up, and the request would run on to the deadline.
      cv_.notify_all();
    });
    // Declared after on_stop, so mu_ is released before the callback is unregistered:
    // unregistering waits for a running callback, which needs mu_ itself.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, own, deadline_, [this] { return done_ || stop_.stop_requested(); });
    if (done_ || own.stop_requested()) {
      return;
    }
    expired_ = !stop_.stop_requested();
    while (!done_ && !own.stop_requested()) {
      lock.unlock();
      client_.stop();
      lock.lock();
      cv_.wait_for(lock, own, kInterruptEvery, [this] { return done_; });
    }
  }

  httplib::Client& client_;
  const Clock::time_point deadline_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  bool expired_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace

core::Result<ServiceURL> ParseServiceURL(std::string_view url) {
  auto refuse = [&] {
    return core::Fail(core::Invalid("invalid zone service URL %q: want https://HOST[:PORT][/PATH]", url));
  };
  constexpr std::string_view kScheme = "https://";
  if (!core::HasPrefixFoldASCII(url, kScheme)) {
    return refuse();
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty() || host.starts_with(':')) {
    return refuse();
  }
  for (char c : host) {
    if (!HostChar(c)) {
      return refuse();
    }
  }
  for (char c : path) {
    if (!PathChar(c)) {
      return refuse();
    }
  }
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  return ServiceURL{.origin = "https://" + std::string(host), .prefix = std::string(path)};
}

HttpsZoneSource::HttpsZoneSource(HttpsZoneOptions options)
    : options_(std::move(options)), url_(ParseServiceURL(options_.base_url)) {}

core::Result<ZoneResponse> HttpsZoneSource::Fetch(std::string_view code, std::stop_token stop) {
  if (!url_) {
    return core::Fail(url_.error());
  }
  if (stop.stop_requested()) {
    return core::Fail(core::Error("request canceled"));
  }
  const auto deadline = Clock::now() + options_.timeout;
  try {
    httplib::Client client(url_->origin);
    client.enable_server_certificate_verification(true);
    if (!options_.ca_bundle.empty()) {
      client.set_ca_cert_path(options_.ca_bundle);
    }
    client.set_follow_location(false);
    client.set_keep_alive(false);
    // Each wait is bounded by the whole exchange's time; the watchdog makes
    // the bound hold across waits too (a server that drips its answer).
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout);
    client.set_connection_timeout(us);
    client.set_read_timeout(us);
    client.set_write_timeout(us);

    httplib::Request req;
    req.method = "GET";
    req.path = url_->prefix + core::Sprintf(kZonePathFormat, code);
    req.headers.emplace("User-Agent", kZoneUserAgent);
    int status = 0;
    // Returning false makes send fail, so the status is kept here to tell a plain 404 from a
    // broken connection.
    req.response_handler = [&](const httplib::Response& res) {
      status = res.status;
      return res.status == 200;  // no other status's body is read
    };
    ZoneResponse out;
    bool too_large = false;
    bool late = false;
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      // Tested before the append, so the body stays within the cap: with 16,777,216 bytes allowed
      // and 16,777,000 held, 216 more fit and 217 end the request.
      if (out.body.size() + n > options_.max_body) {
        too_large = true;
        return false;
      }
      out.body.append(data, n);
      late = Clock::now() >= deadline;
      return !late;
    };

    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok = false;
    bool expired = false;
    {
      Watchdog dog(client, deadline, stop);
      ok = client.send(req, res, err);
      dog.Done();
      // late covers a receiver that saw the deadline pass before the watchdog woke.
      expired = dog.Expired() || late;
    }
    // The order of these tests matters: a body over the cap and a status other than 200 make send
    // fail too, and would otherwise be reported as connection errors.
    if (too_large) {
      return core::Fail(core::Errorf("answer larger than %d bytes", options_.max_body));
    }
    if (status != 0 && status != 200) {
      return ZoneResponse{.status = status, .body = {}};
    }
    if (stop.stop_requested()) {
      return core::Fail(core::Error("request canceled"));
    }
    if (!ok && expired) {
      return core::Fail(core::Errorf("no whole answer within %d s", options_.timeout.count() / 1000));
    }
    if (!ok) {
      return core::Fail(core::Error(host::HttpsErrorText(err)));
    }
    out.status = res.status;
    if (out.status != 200) {
      out.body.clear();
    }
    return out;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("zone request failed: %s", e.what()));
  }
}

}  // namespace quenzo::firewall
