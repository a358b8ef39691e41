// Password guessing against the real norvane-router over HTTP, from hosts
// of their own joined to the router by veth, with the daemon's real 1 s base
// delay: waits poll for the daemon's answer to change, never sleep a guess,
// and guesses that must fall within a delay go out from one process.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_lab_support.h"
#include "auth/users.h"
#include "core/json.h"
#include "lab/lab.h"
#include "testing/wait.h"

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

// Logins sent one right after the other from one process on the host, so
// that no process start on a busy machine spaces them out past a delay.
struct Answer {
  int status = 0;
  std::string retry_after;  // empty when absent
  std::string body;
};
constexpr const char* kLoginSeries = R"(
import http.client, json, sys
answers = []
for user, password in zip(sys.argv[2::2], sys.argv[3::2]):
    c = http.client.HTTPConnection(sys.argv[1], 8080, timeout=20)
    c.request("POST", "/api/auth/login", json.dumps({"username": user, "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    answers.append({"status": r.status, "retry_after": r.getheader("Retry-After") or "",
                    "body": r.read().decode()})
    c.close()
print(json.dumps(answers))
)";

// Parallel logins from one process: threads that connect, then all send
// at once; their statuses in order (0 for a login that got no answer). A
// password given after the count is every login's, else each guesses.
// What the flood below records for the HTTP server's 429 to a body
// without a session beyond its bound (not the login throttle's 429).
constexpr int kCrowded = 4290;

constexpr const char* kLoginFlood = R"(
import http.client, json, sys, threading
host, user, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
password = sys.argv[4] if len(sys.argv) > 4 else None
statuses = [0] * n
go = threading.Barrier(n)
def guess(i):
    c = http.client.HTTPConnection(host, 8080, timeout=60)
    try:
        c.connect()
    finally:
        go.wait()
    c.request("POST", "/api/auth/login", json.dumps({"username": user, "password": password or "guess-%d" % i}),
              {"Content-Type": "application/json"})
    resp = c.getresponse()
    # The HTTP server's bound on bodies without a session answers 429 too:
    # told apart from the throttle's refusal by its text, as 4290.
    crowded = resp.status == 429 and b"without a session" in resp.read()
    statuses[i] = 4290 if crowded else resp.status
threads = [threading.Thread(target=guess, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(statuses))
)";

std::vector<Answer> LoginSeries(const Sandbox& from, const std::string& router,
                                const std::vector<std::pair<std::string, std::string>>& logins) {
  std::vector<std::string> argv = {"python3", "-c", kLoginSeries, router};
  for (const auto& [user, password] : logins) {
    argv.push_back(user);
    argv.push_back(password);
  }
  auto r = from.Exec(argv, {.timeout = 60s, .merge_stderr = false});
  std::vector<Answer> answers;
  auto parsed = core::json::Parse(r.output);
  if (!r.Ok() || !parsed || !parsed->is_array()) {
    ADD_FAILURE() << r.Describe() << r.output;
    return answers;
  }
  for (const auto& a : *parsed) {
    answers.push_back({a["status"].get<int>(), a["retry_after"].get<std::string>(), a["body"].get<std::string>()});
  }
  return answers;
}

// Repeats the login while the daemon answers 429, for at most `limit`;
// returns the first other answer.
HttpResponse LoginAfterTheWait(const Sandbox& from, const std::string& router, const std::string& user,
                               const std::string& password, std::chrono::seconds limit) {
  HttpResponse r;
  testutil::Eventually(
      [&] {
        r = LoginFrom(from, router, user, password);
        return r.status != 429;
      },
      limit);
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
  std::vector<std::pair<std::string, std::string>> guesses;
  for (int i = 0; i < 5; ++i) {
    guesses.emplace_back("admin", "guess-" + std::to_string(i));
  }
  guesses.emplace_back("admin", kAdminPassword);
  const std::vector<Answer> answers = LoginSeries(guesser, "10.77.0.1", guesses);
  const auto first_refusal = std::chrono::steady_clock::now();
  ASSERT_EQ(answers.size(), 6U);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(answers[i].status, 401) << i << answers[i].body;
  }
  const Answer& refused = answers[5];
  ASSERT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.retry_after, "1");
  EXPECT_EQ(refused.body, "{\"error\":true,\"message\":\"Too many failed login attempts, try again later\"}\n");

  // The owner's place and other accounts are not slowed by the guesser.
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "admin", kAdminPassword).status, 200);
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "operator", "operator-pw").status, 200);

  // After the wait the right password logs in and clears the address, which
  // from then on answers to its own count only for the name: five more
  // wrong passwords are checked, then it waits again.
  HttpResponse after = LoginAfterTheWait(guesser, "10.77.0.1", "admin", kAdminPassword, 10s);
  ASSERT_EQ(after.status, 200) << after.body;
  const std::vector<Answer> again = LoginSeries(guesser, "10.77.0.1", guesses);
  ASSERT_EQ(again.size(), 6U);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(again[i].status, 401) << i << again[i].body;
  }
  EXPECT_EQ(again[5].status, 429) << again[5].body;
  EXPECT_EQ(again[5].retry_after, "1");
  // The owner, from an address without failures, is never held back.
  EXPECT_EQ(LoginFrom(router, "127.0.0.1", "admin", kAdminPassword).status, 200);

  // 64 parallel guesses from one more host: five are checked, and one more
  // for each delay that ran out while they came in. The rest wait (429), or
  // are held off as a burst before any password check (503: the bodies one
  // address without a session may have read at once, or the logins waiting
  // for a comparison).
  std::map<int, int> statuses;
  const auto flood_start = std::chrono::steady_clock::now();
  {
    auto r =
        flood.Exec({"python3", "-c", kLoginFlood, "10.77.1.1", "root", "64"}, {.timeout = 120s, .merge_stderr = false});
    auto got = core::json::Parse(r.output);
    ASSERT_TRUE(r.Ok() && got && got->is_array()) << r.Describe() << r.output << r.error;
    for (const auto& s : *got) {
      ++statuses[s.get<int>()];
    }
  }
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  int delays_over = 0;
  for (double delay = 1, sum = 0; sum + delay <= flood_seconds; sum += delay, delay *= 2) {
    ++delays_over;
  }
  EXPECT_GE(statuses[401], 5);
  EXPECT_LE(statuses[401], 5 + delays_over) << "in " << flood_seconds << " s";
  EXPECT_EQ(statuses[401] + statuses[429] + statuses[kCrowded], 64) << ::testing::PrintToString(statuses);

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

// A storm of logins with the right password from one address that has no
// failures: none is refused as throttled, however long the comparisons
// queue (those still being checked are no failures). What the burst bound
// of the HTTP server holds off before any password check is its own 429,
// with a wait to try again after.
TEST_F(LoginThrottleLab, AStormOfRightPasswordsIsNeverThrottled) {
  Sandbox router;
  Sandbox storm;
  ASSERT_TRUE(router.Link("lan0", storm, "eth0", "10.77.2.1/24", "10.77.2.2/24").Ok());
  ASSERT_TRUE(router.WriteFile(kPasswordFile, std::string(kAdminPassword) + "\n", 0600));
  Daemon d(router);
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  auto r = storm.Exec({"python3", "-c", kLoginFlood, "10.77.2.1", "admin", "200", kAdminPassword},
                      {.timeout = 300s, .merge_stderr = false});
  auto got = core::json::Parse(r.output);
  ASSERT_TRUE(r.Ok() && got && got->is_array()) << r.Describe() << r.output << r.error;
  std::map<int, int> statuses;
  for (const auto& s : *got) {
    ++statuses[s.get<int>()];
  }
  EXPECT_EQ(statuses[429], 0) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[200] + statuses[kCrowded], 200) << ::testing::PrintToString(statuses);
  EXPECT_GT(statuses[200], 0) << ::testing::PrintToString(statuses);
  EXPECT_EQ(d.Stderr().find("[Auth] Login attempts for \"admin\" from 10.77.2.2 refused"), std::string::npos)
      << d.Stderr();
}

}  // namespace
}  // namespace quenzo::auth
