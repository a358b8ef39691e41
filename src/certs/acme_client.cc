#include "certs/acme_client.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "certs/jose.h"
#include "certs/x509.h"
#include "core/strings.h"

namespace quenzo::certs {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "norvane-router";
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";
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

std::optional<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    return std::nullopt;
  }
  return j;
}

std::string StringMember(const Json& j, const char* key) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

// The text of a problem document (RFC 7807): "TYPE: DETAIL", with the
// subproblems' details after it.
std::string ProblemText(const Json& p) {
  std::string type = StringMember(p, "type");
  std::string detail = StringMember(p, "detail");
  std::string text = type.empty() ? std::string("unknown problem") : type;
  if (!detail.empty()) {
    text += ": " + detail;
  }
  if (p.is_object()) {
    auto subs = p.find("subproblems");
    if (subs != p.end() && subs->is_array()) {
      for (const auto& sub : *subs) {
        std::string d = StringMember(sub, "detail");
        if (!d.empty()) {
          text += "; " + d;
        }
      }
    }
  }
  return text;
}

// Only printable ASCII of a CA's text reaches our messages.
std::string Printable(std::string_view text, size_t max = 300) {
  std::string out;
  for (char c : text.substr(0, max)) {
    out += (c >= ' ' && c < 0x7f) ? c : '?';
  }
  return out;
}

std::string TransportError(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "failed reading the answer";
    case httplib::Error::Write:
      return "failed sending the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "could not load the CA bundle";
    case httplib::Error::SSLServerVerification:
      return "server certificate not trusted";
    case httplib::Error::Canceled:
      return "request canceled";
    default:
      return httplib::to_string(err);
  }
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
    return core::Fail(core::Errorf(core::ErrorKind::kUnavailable, "%s %s: %s", method, url, TransportError(err)));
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

core::Result<void> AcmeClient::Discover() {
  if (!new_nonce_url_.empty()) {
    return {};
  }
  auto res = Send("GET", directory_url_, "", "", "application/json");
  if (!res) {
    return core::Fail(res.error());
  }
  if (res->status != 200) {
    return core::Fail(core::Errorf("directory %s answered %d", directory_url_, res->status));
  }
  auto dir = ParseJson(res->body);
  if (!dir || !dir->is_object()) {
    return core::Fail(core::Errorf("directory %s is not a JSON object", directory_url_));
  }
  std::string nonce = StringMember(*dir, "newNonce");
  std::string account = StringMember(*dir, "newAccount");
  std::string order = StringMember(*dir, "newOrder");
  if (nonce.empty() || account.empty() || order.empty()) {
    return core::Fail(core::Errorf("directory %s lacks newNonce, newAccount or newOrder", directory_url_));
  }
  new_nonce_url_ = std::move(nonce);
  new_account_url_ = std::move(account);
  new_order_url_ = std::move(order);
  return {};
}

core::Result<std::string> AcmeClient::TakeNonce() {
  if (nonce_) {
    std::string n = std::move(*nonce_);
    nonce_.reset();
    return n;
  }
  auto res = Send("HEAD", new_nonce_url_, "", "", "");
  if (!res) {
    return core::Fail(res.error());
  }
  if (res->nonce.empty()) {
    return core::Fail(core::Errorf("no Replay-Nonce in the answer of %s (%d)", new_nonce_url_, res->status));
  }
  return res->nonce;
}

core::Result<AcmeClient::Response> AcmeClient::Post(const std::string& url, std::string_view payload,
                                                    const std::string& accept) {
  if (auto d = Discover(); !d) {
    return core::Fail(d.error());
  }
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce();
    if (!nonce) {
      return core::Fail(nonce.error());
    }
    auto body = jose::SignedBody(key_, kid_, *nonce, url, payload);
    if (!body) {
      return core::Fail(body.error());
    }
    auto res = Send("POST", url, *body, "application/jose+json", accept);
    if (!res) {
      return core::Fail(res.error());
    }
    if (!res->nonce.empty()) {
      nonce_ = res->nonce;
    }
    if (res->status < 400) {
      return res;
    }
    auto problem = ParseJson(res->body);
    std::string type = problem ? StringMember(*problem, "type") : std::string();
    if (type == kBadNonce && attempt < kBadNonceRetries) {
      continue;  // with the fresh nonce of this answer (or a new one)
    }
    std::string text = problem && problem->is_object() ? ProblemText(*problem) : Printable(res->body);
    return core::Fail(core::Errorf("%d %s", res->status, Printable(text, 1000)));
  }
}

core::Result<void> AcmeClient::Pause(const Response& res) {
  Clock::duration wait = std::chrono::seconds(1);
  if (auto ra = ParseRetryAfter(res.retry_after, ::time(nullptr))) {
    wait = *ra;
  }
  const auto now = Clock::now();
  const auto until = (ctx_.deadline - now) < wait ? ctx_.deadline : now + wait;
  {
    std::unique_lock lock(wait_mu_);
    wait_cv_.wait_until(lock, ctx_.stop, until, [] { return false; });
  }
  return ctx_.Check();
}

core::Result<void> AcmeClient::Register(const std::vector<std::string>& contacts) {
  Json payload = Json::object();
  payload["termsOfServiceAgreed"] = true;
  if (!contacts.empty()) {
    payload["contact"] = contacts;
  }
  if (auto d = Discover(); !d) {
    return core::Fail(d.error());
  }
  auto res = Post(new_account_url_, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!res) {
    return core::Fail(res.error());
  }
  // 201 for a new account, 200 for one that this key already has.
  if ((res->status != 201 && res->status != 200) || res->location.empty()) {
    return core::Fail(core::Errorf("unexpected answer %d without an account URL", res->status));
  }
  kid_ = res->location;
  return {};
}

namespace {

core::Result<AcmeOrder> ParseOrder(const std::string& body, std::string url) {
  auto j = ParseJson(body);
  if (!j || !j->is_object()) {
    return core::Fail(core::Invalid("order is not a JSON object"));
  }
  AcmeOrder order;
  order.url = std::move(url);
  order.status = StringMember(*j, "status");
  order.finalize = StringMember(*j, "finalize");
  order.certificate = StringMember(*j, "certificate");
  auto authz = j->find("authorizations");
  if (authz != j->end() && authz->is_array()) {
    for (const auto& a : *authz) {
      if (a.is_string()) {
        order.authorizations.push_back(a.get<std::string>());
      }
    }
  }
  if (order.status == "invalid") {
    auto err = j->find("error");
    return core::Fail(
        core::Errorf("order is invalid: %s", err != j->end() ? ProblemText(*err) : std::string("no reason given")));
  }
  return order;
}

}  // namespace

core::Result<AcmeOrder> AcmeClient::AuthorizeOrder(std::string_view domain) {
  if (auto d = Discover(); !d) {
    return core::Fail(d.error());
  }
  Json payload = {{"identifiers", Json::array({{{"type", "dns"}, {"value", std::string(domain)}}})}};
  auto res = Post(new_order_url_, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!res) {
    return core::Fail(res.error());
  }
  auto order = ParseOrder(res->body, res->location);
  if (!order) {
    return core::Fail(order.error());
  }
  if (order->finalize.empty() || order->authorizations.empty()) {
    return core::Fail(core::Invalid("order lacks its authorizations or finalize URL"));
  }
  return order;
}

core::Result<AcmeAuthorization> AcmeClient::GetAuthorization(const std::string& url) {
  auto res = Post(url, "");
  if (!res) {
    return core::Fail(res.error());
  }
  auto j = ParseJson(res->body);
  if (!j || !j->is_object()) {
    return core::Fail(core::Invalid("authorization is not a JSON object"));
  }
  AcmeAuthorization authz;
  authz.status = StringMember(*j, "status");
  if (auto id = j->find("identifier"); id != j->end()) {
    authz.identifier = StringMember(*id, "value");
  }
  if (auto chs = j->find("challenges"); chs != j->end() && chs->is_array()) {
    for (const auto& ch : *chs) {
      authz.challenges.push_back(AcmeChallenge{StringMember(ch, "type"), StringMember(ch, "url"),
                                               StringMember(ch, "token"), StringMember(ch, "status")});
    }
  }
  return authz;
}

core::Result<void> AcmeClient::Accept(const std::string& challenge_url) {
  auto res = Post(challenge_url, "{}");
  if (!res) {
    return core::Fail(res.error());
  }
  return {};
}

core::Result<void> AcmeClient::WaitAuthorization(const std::string& url) {
  for (;;) {
    auto res = Post(url, "");
    if (!res) {
      return core::Fail(res.error());
    }
    auto j = ParseJson(res->body);
    if (!j || !j->is_object()) {
      return core::Fail(core::Invalid("status of %s is not a JSON object", url));
    }
    const std::string status = StringMember(*j, "status");
    if (status == "valid") {
      return {};
    }
    if (status == "invalid") {
      // A challenge carries its problem in "error"; an authorization in
      // those of its challenges.
      std::string reason;
      if (auto err = j->find("error"); err != j->end() && err->is_object()) {
        reason = ProblemText(*err);
      } else if (auto chs = j->find("challenges"); chs != j->end() && chs->is_array()) {
        for (const auto& ch : *chs) {
          if (auto e = ch.find("error"); e != ch.end() && e->is_object()) {
            reason = ProblemText(*e);
            break;
          }
        }
      }
      return core::Fail(
          core::Errorf("%s is invalid: %s", url, reason.empty() ? "no reason given" : Printable(reason, 1000)));
    }
    if (auto p = Pause(*res); !p) {
      return core::Fail(p.error());
    }
  }
}

core::Result<std::vector<std::string>> AcmeClient::FetchCertificate(const std::string& url) {
  auto res = Post(url, "", "application/pem-certificate-chain");
  if (!res) {
    return core::Fail(res.error());
  }
  std::vector<std::string> chain;
  for (auto& block : DecodePEM(res->body)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.der));
    }
  }
  return chain;
}

core::Result<AcmeIssued> AcmeClient::FinalizeOrder(const AcmeOrder& order, std::string_view csr_der) {
  Json payload = {{"csr", jose::Base64URL(csr_der)}};
  auto res = Post(order.finalize, payload.dump());
  if (!res) {
    return core::Fail(res.error());
  }
  const std::string order_url = !order.url.empty() ? order.url : res->location;
  auto current = ParseOrder(res->body, order_url);
  while (current && current->status != "valid") {
    if (order_url.empty()) {
      return core::Fail(core::Invalid("order is %s and has no URL to poll", current->status));
    }
    if (auto p = Pause(*res); !p) {
      return core::Fail(p.error());
    }
    res = Post(order_url, "");
    if (!res) {
      return core::Fail(res.error());
    }
    current = ParseOrder(res->body, order_url);
  }
  if (!current) {
    return core::Fail(current.error());
  }
  AcmeIssued issued;
  issued.certificate_url = current->certificate;
  if (!issued.certificate_url.empty()) {
    auto chain = FetchCertificate(issued.certificate_url);
    if (!chain) {
      return core::Fail(chain.error());
    }
    issued.chain = std::move(*chain);
  }
  return issued;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = core::TrimSpace(value, " ");  // spaces only
  if (value.empty()) {
    return std::nullopt;
  }
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) {
      return std::chrono::seconds(86400 * 365);
    }
    return std::chrono::seconds(std::strtol(std::string(value).c_str(), nullptr, 10));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  struct tm tm {};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  std::time_t at = timegm(&tm);
  return std::chrono::seconds(at > now ? at - now : 0);
}

core::Result<std::string> CreateCSR(std::string_view domain, EVP_PKEY* key) {
  struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  };
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot make a certificate request")));
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot set the common name")));
  }
  // The alternative name is built from its parts, never from a text that
  // OpenSSL would interpret.
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool built = names != nullptr && dns != nullptr && ia5 != nullptr &&
               ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) == 1;
  if (built) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    built = sk_GENERAL_NAME_push(names, dns) > 0;
    if (built) {
      dns = nullptr;
    }
  }
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (built) {
    exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    built = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!built && ext != nullptr) {
      X509_EXTENSION_free(ext);
    }
    built = built && X509_REQ_add_extensions(req.get(), exts) == 1;
  }
  if (exts != nullptr) {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  if (!built) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot add the alternative name")));
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot sign the certificate request")));
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot encode the certificate request")));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace quenzo::certs
