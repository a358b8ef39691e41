// The daemon's API as the lab tests reach it: started with a known
// administrator password, signed in over HTTP from inside its sandbox, and
// driven with the session's bearer token.
//
//   lab::Sandbox box;
//   lab::Daemon daemon(box, lab::WithAdmin());
//   ASSERT_TRUE(daemon.WaitForPort(lab::kApiPort)) << daemon.Output();
//   auto c = lab::ApiClient::Login(box);
//   EXPECT_EQ(c.Get("/api/system/status").value("hostname", ""), "router");
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::lab {

inline constexpr int kApiPort = 8080;
inline constexpr const char* kAdminPassword = "lab-admin-pass-1";

// A daemon listening on kApiPort whose first administrator has `password`.
DaemonOptions WithAdmin(std::string password = kAdminPassword);

// A body as JSON; null when it is not JSON.
core::json::Value Json(std::string_view body);
core::json::Value Json(const HttpResponse& r);
// Whether a refusal's message names `field`: the area's own check
// ("field: ...") or, for a text the request's decoding refuses,
// "invalid request body: field ..." (or a member of it, "field[0] ...").
bool NamesField(std::string_view message, std::string_view field);

// POST /api/auth/login from inside the sandbox; the whole answer.
HttpResponse LoginAnswer(const Sandbox& box, std::string_view user, std::string_view password, int port = kApiPort);
// The session token of a login that must succeed ("" and a test failure when
// it does not).
std::string Login(const Sandbox& box, std::string_view user = "admin", std::string_view password = kAdminPassword,
                  int port = kApiPort);

// A signed-in session of the daemon in a sandbox. The sandbox outlives it.
class ApiClient {
 public:
  // A change waits for the host programs it runs: the default limit only
  // ends a hang.
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(60);

  ApiClient(const Sandbox& box, std::string token, int port = kApiPort)
      : box_(&box), token_(std::move(token)), port_(port) {}
  // Signs in (a login that must succeed).
  static ApiClient Login(const Sandbox& box, std::string_view user = "admin",
                         std::string_view password = kAdminPassword, int port = kApiPort);

  // A request with the session's token (and a JSON content type when there is a body).
  HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                  std::chrono::milliseconds timeout = kTimeout) const;
  // GET, its body as JSON.
  core::json::Value Get(std::string_view path) const;
  HttpResponse Post(std::string_view path, const core::json::Value& body) const;

  const std::string& token() const { return token_; }
  bool signed_in() const { return !token_.empty(); }

 private:
  const Sandbox* box_;
  std::string token_;
  int port_;
};

// The daemon in a sandbox, started with `options` (WithAdmin() by default;
// other options must keep its port and password) and signed in as the
// administrator once it listens. Declare after its sandbox; destroying it
// stops the daemon.
class SignedInDaemon {
 public:
  explicit SignedInDaemon(Sandbox& box, DaemonOptions options = WithAdmin(),
                          std::chrono::milliseconds start_limit = std::chrono::seconds(60));

  // Listening and signed in.
  bool ready() const { return api_.signed_in(); }
  Daemon& daemon() { return daemon_; }
  const Daemon& daemon() const { return daemon_; }
  const ApiClient& api() const { return api_; }

  // A request of the administrator's session (a change waits for the host
  // programs it runs).
  HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {}) const {
    return api_.Do(method, path, body);
  }
  core::json::Value Get(std::string_view path) const { return api_.Get(path); }

 private:
  Daemon daemon_;
  ApiClient api_;
};

}  // namespace quenzo::lab
