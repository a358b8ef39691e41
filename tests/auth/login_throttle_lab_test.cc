// Password guessing against the real norvane-router over HTTP, from hosts
// of their own joined to the router by veth, with the daemon's real 1 s base
// delay: waits poll for the daemon's answer to change, never sleep a guess.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_lab_support.h"
#include "auth/users.h"
#include "core/json.h"
#include "lab/lab.h"

namespace quenzo::auth {
namespace {

using namespace std::chrono_literals;
using lab::Daemon;
using lab::HttpResponse;
using lab::Sandbox;

using lab_support::kPasswordFile;
constexpr const char* kAdminPassword = "lab-admin-pw";

class LoginThrottleLab : public lab::LabTest {};

std::string LoginBody(const std::string& user, const std::string& password) {
  return core::json::EncodeBody(LoginRequest{user, password});
}

HttpResponse LoginFrom(const Sandbox& from, const std::string& router, const std::string& user,
                       const std::string& password) {
  return from.HttpUrl("POST", "http://" + router + ":8080/api/auth/login", LoginBody(user, password),
                      {{"Content-Type", "application/json"}});
}

// Repeats the login while the daemon answers 429, for at most `limit`;
// returns the first other answer.
HttpResponse LoginAfterTheWait(const Sandbox& from, const std::string& router, const std::string& user,
                               const std::string& password, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpResponse r;
  do {
    r = LoginFrom(from, router, user, password);
    if (r.status != 429) {
      break;
    }
    std::this_thread::sleep_for(100ms);  // poll interval, not a wait for a result
  } while (std::chrono::steady_clock::now() < deadline);
  return r;
}

TEST_F(LoginThrottleLab, GuessingIsThrottledPerAddressAndName) {
  Sandbox router;
  Sandbox guesser;
  Sandbox flood;
  ASSERT_TRUE(router.Link("lan0", guesser, "eth0", "10.77.0.1/24", "10.77.0.2/24").Ok());
  ASSERT_TRUE(router.Link("lan1", flood, "eth0", "10.77.1.1/24", "10.77.1.2/24").Ok());
  ASSERT_TRUE(router.WriteFile(kPasswordFile, std::string(kAdminPassword) + "\n", 0600));
  Daemon d(router);
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();

  // The owner logs in from the router itself and makes a second account.
  HttpResponse owner = LoginFrom(router, "127.0.0.1", "admin", kAdminPassword);
  ASSERT_EQ(owner.status, 200) << owner.error << owner.body << d.Output();
  auto session = core::json::Decode<LoginResponse>(owner.body);
  ASSERT_TRUE(session.has_value());
  auto made = router.Http("POST", 8080, "/api/users",
                          core::json::EncodeBody(CreateUserRequest{"operator", "operator-pw", "read", ""}),
                          {{"Authorization", "Bearer " + session->token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;

  // Five wrong guesses are answered as usual; the sixth attempt waits.
  for (int i = 0; i < 5; ++i) {
    HttpResponse r = LoginFrom(guesser, "10.77.0.1", "admin", "guess-" + std::to_string(i));
    ASSERT_EQ(r.status, 401) << r.error << r.body;
  }
  HttpResponse refused = LoginFrom(guesser, "10.77.0.1", "admin", kAdminPassword);
  const auto first_refusal = std::chrono::steady_clock::now();
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.body, "{\"error\":true,\"message\":\"Too many failed login attempts, try again later\"}\n");

  // The owner's place and other accounts are not slowed by the guesser.
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "admin", kAdminPassword).status, 200);
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "operator", "operator-pw").status, 200);

  // After the wait the right password logs in and clears the address. Its
  // next wrong guess is checked; the one after waits under the name's delay,
  // which the owner's logins do not lift while guesses go on.
  HttpResponse after = LoginAfterTheWait(guesser, "10.77.0.1", "admin", kAdminPassword, 10s);
  ASSERT_EQ(after.status, 200) << after.body;
  ASSERT_EQ(LoginFrom(guesser, "10.77.0.1", "admin", "again").status, 401);
  HttpResponse slowed = LoginFrom(guesser, "10.77.0.1", "admin", "x");
  EXPECT_EQ(slowed.status, 429);
  EXPECT_TRUE(slowed.Header("Retry-After").has_value());
  // The owner, from an address without failures, is never held back.
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "admin", kAdminPassword).status, 200);

  // 64 parallel guesses from one more host: five are checked, and one more
  // for each delay that ran out while they came in.
  std::map<int, int> statuses;
  const auto flood_start = std::chrono::steady_clock::now();
  {
    std::vector<int> got(64);
    std::vector<std::jthread> guessers;
    for (int i = 0; i < 64; ++i) {
      guessers.emplace_back(
          [&, i] { got[i] = LoginFrom(flood, "10.77.1.1", "root", "guess-" + std::to_string(i)).status; });
    }
    guessers.clear();
    for (int s : got) {
      ++statuses[s];
    }
  }
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  int delays_over = 0;
  for (double delay = 1, sum = 0; sum + delay <= flood_seconds; sum += delay, delay *= 2) {
    ++delays_over;
  }
  EXPECT_GE(statuses[401], 5);
  EXPECT_LE(statuses[401], 5 + delays_over) << "in " << flood_seconds << " s";
  EXPECT_EQ(statuses[401] + statuses[429], 64);

  // The guesser's refusals within the minute made one log line.
  const std::string log = d.Stderr();
  const std::string line = "[Auth] Login attempts for \"admin\" from 10.77.0.2 refused";
  std::size_t lines = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lines;
  }
  if (std::chrono::steady_clock::now() - first_refusal < 60s) {
    EXPECT_EQ(lines, 1U) << log;
  }
}

}  // namespace
}  // namespace quenzo::auth
