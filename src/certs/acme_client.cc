// The ACME protocol over the client's transport (acme_transport.cc): the
// CA's directory, nonces, signed requests, accounts, orders, authorizations
// and the certificate.
#include "certs/acme_client.h"

#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "certs/jose.h"
#include "certs/x509.h"
#include "core/strings.h"

namespace quenzo::certs {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Malformed text gives nullopt rather than an exception: the last argument turns exceptions off,
// and the parser then reports failure as a discarded value.
std::optional<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    return std::nullopt;
  }
  return j;
}

// A missing key, a value that is not a string and a j that is not an object all read as an empty
// string, so callers test empty() alone and need no type checks of their own.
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
  // A p that is not an object reads as having no members, so the result is "unknown problem";
  // ParseOrder relies on this when it passes whatever "error" holds.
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

}  // namespace

core::Result<void> AcmeClient::Discover() {
  // The nonce URL doubles as the mark that the directory has been read, so repeated calls cost no
  // request.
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
  // The members are set once all three URLs are known to be present. After a failure they stay
  // empty, and the next call fetches the directory again.
  new_nonce_url_ = std::move(nonce);
  new_account_url_ = std::move(account);
  new_order_url_ = std::move(order);
  return {};
}

core::Result<std::string> AcmeClient::TakeNonce() {
  // The CA accepts a nonce once, so the stored one is moved out and cleared before use. Without
  // one, a HEAD request to the newNonce URL fetches another, which goes straight to the caller and
  // is not stored.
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
  // Discover and TakeNonce go through Send, not Post, so neither can recurse into this method.
  if (auto d = Discover(); !d) {
    return core::Fail(d.error());
  }
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce();
    if (!nonce) {
      return core::Fail(nonce.error());
    }
    // Signed anew on each pass, because the signature covers the nonce; a retry cannot resend the
    // earlier body.
    auto body = jose::SignedBody(key_, kid_, *nonce, url, payload);
    if (!body) {
      return core::Fail(body.error());
    }
    auto res = Send("POST", url, *body, "application/jose+json", accept);
    if (!res) {
      return core::Fail(res.error());
    }
    // Kept for error answers too, which is what lets the retry below, or the next Post, do without
    // a HEAD request.
    if (!res->nonce.empty()) {
      nonce_ = res->nonce;
    }
    if (res->status < 400) {
      return res;
    }
    auto problem = ParseJson(res->body);
    std::string type = problem ? StringMember(*problem, "type") : std::string();
    // Attempts count from 0, so with kBadNonceRetries at 10 a request goes out at most 11 times;
    // the eleventh badNonce is reported like other problems.
    if (type == kBadNonce && attempt < kBadNonceRetries) {
      continue;  // with the fresh nonce of this answer (or a new one)
    }
    // A body that is not a JSON object, such as a proxy's HTML page, is quoted as it came, cut to
    // 300 bytes.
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
  // Compares the time left with the wait instead of adding first, so the sleep never runs past the
  // deadline. With 3 s left and a Retry-After of 5, it sleeps 3 s and Check then reports the
  // deadline.
  const auto until = (ctx_.deadline - now) < wait ? ctx_.deadline : now + wait;
  {
    std::unique_lock lock(wait_mu_);
    // The predicate stays false, so a notification on wait_cv_ does not cut the pause short; a
    // stop request or the time limit ends it.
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
  // The replace handler turns invalid UTF-8 in a contact into U+FFFD; by default dump would throw
  // on it.
  auto res = Post(new_account_url_, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!res) {
    return core::Fail(res.error());
  }
  // 201 for a new account, 200 for one that this key already has.
  if ((res->status != 201 && res->status != 200) || res->location.empty()) {
    return core::Fail(core::Errorf("unexpected answer %d without an account URL", res->status));
  }
  // From here on Post hands the account URL to SignedBody. ACME wants it on order requests, so
  // Register has to succeed before AuthorizeOrder.
  kid_ = res->location;
  return {};
}

namespace {

// Missing members stay empty here, since an order has no certificate URL until it is issued; each
// caller checks the ones it needs. The url comes from outside because it is taken from a header,
// not the body.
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
  // Reporting "invalid" as an error here is what ends the polling in FinalizeOrder, whose loop
  // otherwise waits for "valid".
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
  // For example.com this gives {"identifiers":[{"type":"dns","value":"example.com"}]}; Json::array
  // makes the value a list even with one entry.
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
  // StringMember copes with an identifier that is not an object, leaving the name empty.
  if (auto id = j->find("identifier"); id != j->end()) {
    authz.identifier = StringMember(*id, "value");
  }
  if (auto chs = j->find("challenges"); chs != j->end() && chs->is_array()) {
    for (const auto& ch : *chs) {
      // An entry that is not an object is kept as a challenge with four empty fields, so a search
      // by type passes over it.
      authz.challenges.push_back(AcmeChallenge{StringMember(ch, "type"), StringMember(ch, "url"),
                                               StringMember(ch, "token"), StringMember(ch, "status")});
    }
  }
  return authz;
}

core::Result<void> AcmeClient::Accept(const std::string& challenge_url) {
  // The empty object matters: it tells the CA to start validating, whereas an empty payload would
  // merely read the challenge.
  auto res = Post(challenge_url, "{}");
  if (!res) {
    return core::Fail(res.error());
  }
  return {};
}

// Each round reads the status afresh; a status other than "valid" or "invalid" leads to Pause and
// another round. The context bounds the loop, through Pause and through the check in Send.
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
        // The first challenge that carries an error supplies the reason; later ones are not looked
        // at.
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
  // Blocks keep the order of the body, which puts the leaf first as ACME prescribes. Other block
  // types are dropped, and a body without certificates gives an empty chain, not an error.
  for (auto& block : DecodePEM(res->body)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.der));
    }
  }
  return chain;
}

core::Result<AcmeIssued> AcmeClient::FinalizeOrder(const AcmeOrder& order, std::string_view csr_der) {
  // Base64url text is plain ASCII, so dump needs no handler for invalid UTF-8.
  Json payload = {{"csr", jose::Base64URL(csr_der)}};
  auto res = Post(order.finalize, payload.dump());
  if (!res) {
    return core::Fail(res.error());
  }
  // Falls back to the Location of the finalize answer when the order came without its URL. If both
  // are empty, an order that is already valid still passes; only polling needs the URL.
  const std::string order_url = !order.url.empty() ? order.url : res->location;
  auto current = ParseOrder(res->body, order_url);
  // The loop ends on "valid" or on a parse failure, which includes an invalid order; the check
  // after it tells the two apart. Answers of "processing", "processing", "valid" take three
  // requests and two pauses, each pause timed by the latest answer.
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
  // A valid order without a certificate URL still succeeds, with the URL and the chain both empty.
  if (!issued.certificate_url.empty()) {
    auto chain = FetchCertificate(issued.certificate_url);
    if (!chain) {
      return core::Fail(chain.error());
    }
    issued.chain = std::move(*chain);
  }
  return issued;
}

}  // namespace quenzo::certs
