// The ACME client's transport: HTTPS exchanges with the CA within the
// issue's context (its deadline and its stop), one client per origin.
#include "certs/acme_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <httplib.h>

#include "core/strings.h"
#include "host/https_error.h"

namespace quenzo::certs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "norvane-router";
// A connection attempt never waits longer than this, so that an interrupt
// (which cannot break into a connect) is served soon.
constexpr auto kMaxConnectWait = std::chrono::seconds(10);
constexpr auto kMaxReadWait = std::chrono::seconds(60);
constexpr auto kInterruptEvery = std::chrono::milliseconds(50);

struct SplitURL {
  std::string origin;  // https://host[:port]
  std::string path;    // /path?query
};

core::Result<SplitURL> Split(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return core::Fail(core::Invalid("refusing %q: only https URLs are used", url));
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return core::Fail(core::Invalid("refusing %q: not a URL", url));
    }
  }
  size_t slash = url.find_first_of("/?#", kScheme.size());
  std::string_view authority =
      url.substr(kScheme.size(), slash == std::string_view::npos ? url.size() : slash - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return core::Fail(core::Invalid("refusing %q: not a URL", url));
  }
  SplitURL out;
  out.origin = std::string(url.substr(0, kScheme.size() + authority.size()));
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  if (auto hash = path.find('#'); hash != std::string_view::npos) {
    path = path.substr(0, hash);
  }
  out.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return out;
}

}  // namespace

AcmeClient::AcmeClient(EVP_PKEY* account_key, std::string directory_url, std::string ca_bundle, IssueContext ctx)
    : key_(account_key),
      directory_url_(std::move(directory_url)),
      ca_bundle_(std::move(ca_bundle)),
      ctx_(std::move(ctx)),
      watcher_([this](std::stop_token own) { Watch(own); }) {}

AcmeClient::~AcmeClient() {
  watcher_.request_stop();
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

void AcmeClient::Watch(std::stop_token own) {
  // Wakes the wait below when the caller's stop token fires; registered
  // before the lock is taken, since it may run at once.
  std::stop_callback on_cancel(ctx_.stop, [this] {
    { std::lock_guard lock(wait_mu_); }
    wait_cv_.notify_all();
  });
  std::unique_lock lock(wait_mu_);
  for (;;) {
    if (own.stop_requested()) {
      return;
    }
    const auto now = Clock::now();
    if (ctx_.stop.stop_requested() || now >= ctx_.deadline) {
      break;
    }
    // In steps of at most an hour: a context without a deadline carries
    // the largest time point, which no clock wait takes safely.
    const auto until = ctx_.deadline - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : ctx_.deadline;
    wait_cv_.wait_until(lock, own, until, [this] { return ctx_.stop.stop_requested(); });
  }
  // The context has ended: break every request in flight, again and again,
  // so that one that was just starting is caught as well.
  while (!own.stop_requested()) {
    lock.unlock();
    {
      std::lock_guard clients(clients_mu_);
      for (auto& [origin, client] : clients_) {
        client->stop();
      }
    }
    lock.lock();
    wait_cv_.wait_for(lock, own, kInterruptEvery, [] { return false; });
  }
}

httplib::Client& AcmeClient::ClientFor(const std::string& origin) {
  std::lock_guard lock(clients_mu_);
  auto it = clients_.find(origin);
  if (it != clients_.end()) {
    return *it->second;
  }
  auto client = std::make_unique<httplib::Client>(origin);
  client->set_ca_cert_path(ca_bundle_);
  client->enable_server_certificate_verification(true);
  client->set_follow_location(false);
  client->set_keep_alive(false);
  client->set_default_headers({{"User-Agent", kUserAgent}});
  auto& ref = *client;
  clients_.emplace(origin, std::move(client));
  return ref;
}

core::Result<AcmeClient::Response> AcmeClient::Send(const std::string& method, const std::string& url,
                                                    const std::string& body, const std::string& content_type,
                                                    const std::string& accept) {
  if (auto ok = ctx_.Check(); !ok) {
    return core::Fail(ok.error());
  }
  auto parts = Split(url);
  if (!parts) {
    return core::Fail(parts.error());
  }
  if (::access(ca_bundle_.c_str(), R_OK) != 0) {
    return core::Fail(core::SystemError(core::Sprintf("cannot read CA bundle %s", ca_bundle_), errno));
  }
  httplib::Client& client = ClientFor(parts->origin);
  // The HTTP library waits in whole milliseconds and drops the rest: rounded
  // up, a wait given the rest of the deadline never ends before the
  // deadline, so running out of time is reported as that.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(ctx_.deadline - Clock::now());
  if (remaining <= Clock::duration::zero()) {
    return core::Fail(ErrDeadlineExceeded());
  }
  auto connect_wait = std::min<Clock::duration>(remaining, kMaxConnectWait);
  auto read_wait = std::min<Clock::duration>(remaining, kMaxReadWait);
  client.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(connect_wait));
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read_wait));
  client.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read_wait));

  httplib::Request req;
  req.method = method;
  req.path = parts->path;
  if (!accept.empty()) {
    req.headers.emplace("Accept", accept);
  }
  if (!content_type.empty()) {
    req.headers.emplace("Content-Type", content_type);
  }
  req.body = body;
  std::string received;
  bool too_large = false;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (received.size() + n > kMaxAcmeBody) {
      too_large = true;
      return false;
    }
    received.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const bool ok = client.send(req, res, err);
  if (auto live = ctx_.Check(); !live) {
    return core::Fail(live.error());  // whatever happened, the context ended first
  }
  if (too_large) {
    return core::Fail(core::Errorf("%s %s: answer larger than %d bytes", method, url, kMaxAcmeBody));
  }
  if (!ok) {
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "%s %s: %s", method, url, host::HttpsErrorText(err)));
  }
  Response out;
  out.status = res.status;
  out.body = std::move(received);
  out.location = res.get_header_value("Location");
  out.content_type = res.get_header_value("Content-Type");
  out.retry_after = res.get_header_value("Retry-After");
  out.nonce = res.get_header_value("Replay-Nonce");
  return out;
}

}  // namespace quenzo::certs
