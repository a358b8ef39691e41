/*
 * Signs lab tests in to the daemon and sends their later requests with the bearer token from the
 * login. Requests go through Sandbox::Http and so start inside the sandbox. The Login functions
 * record a test failure when a login is refused, while SignedInDaemon only keeps an empty token,
 * which its caller has to check.
 */
#include "lab/api_client.h"

#include <utility>

namespace quenzo::lab {

using core::json::Value;

DaemonOptions WithAdmin(std::string password) {
  DaemonOptions o;
  o.args = {"-addr", ":" + std::to_string(kApiPort)};
  o.env = {{"NORVANE_ADMIN_PASSWORD", std::move(password)}};
  return o;
}

Value Json(std::string_view body) {
  auto v = core::json::Parse(body);
  return v ? *v : Value();
}

Value Json(const HttpResponse& r) { return Json(r.body); }

bool NamesField(std::string_view message, std::string_view field) {
  if (message.starts_with(std::string(field) + ":")) {
    return true;
  }
  // The decoder names a member by its path: "servers[1]", "ports[0].name".
  const std::string decoded = "invalid request body: " + std::string(field);
  // The next character must be a space, '[' or '.', so the field "port" doesn't match "invalid
  // request body: ports[0]". The size check keeps the index in range when the message ends with
  // the name.
  return message.starts_with(decoded) && message.size() > decoded.size() &&
         std::string_view(" [.").find(message[decoded.size()]) != std::string_view::npos;
}

HttpResponse LoginAnswer(const Sandbox& box, std::string_view user, std::string_view password, int port) {
  return box.Http("POST", port, "/api/auth/login",
                  core::json::DumpBody(Value{{"username", std::string(user)}, {"password", std::string(password)}}),
                  {{"Content-Type", "application/json"}});
}

std::string Login(const Sandbox& box, std::string_view user, std::string_view password, int port) {
  HttpResponse r = LoginAnswer(box, user, password, port);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  std::string token = Json(r).value("token", "");
  EXPECT_TRUE(r.status != 200 || !token.empty()) << "no token in " << r.body;
  return token;
}

ApiClient ApiClient::Login(const Sandbox& box, std::string_view user, std::string_view password, int port) {
  // Needs the lab:: qualifier, since the member Login hides the free function here.
  return ApiClient(box, lab::Login(box, user, password, port), port);
}

HttpResponse ApiClient::Do(std::string_view method, std::string_view path, std::string_view body,
                           std::chrono::milliseconds timeout) const {
  Headers h = {{"Authorization", "Bearer " + token_}};
  if (!body.empty()) {
    h.emplace_back("Content-Type", "application/json");
  }
  return box_->Http(method, port_, path, body, h, timeout);
}

Value ApiClient::Get(std::string_view path) const { return Json(Do("GET", path)); }

HttpResponse ApiClient::Post(std::string_view path, const Value& body) const {
  return Do("POST", path, core::json::DumpBody(body));
}

// Starts with an empty token, so ready() stays false if the daemon ends or doesn't listen within
// start_limit.
SignedInDaemon::SignedInDaemon(Sandbox& box, DaemonOptions options, std::chrono::milliseconds start_limit)
    : daemon_(box, std::move(options)), api_(box, "") {
  if (daemon_.WaitForPort(kApiPort, start_limit)) {
    api_ = ApiClient(box, Json(LoginAnswer(box, "admin", kAdminPassword)).value("token", ""));
  }
}

}  // namespace quenzo::lab
