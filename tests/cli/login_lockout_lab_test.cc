// Guessing at "admin" from ever new addresses of a third host while the
// owner, who logged in from the peer before, mistypes the password and then
// gives the right one: on every route (API, Telnet-style port, quenzo-cli,
// SSH) the right password logs in at the first try and within a second of
// that route's own login time, although the attack keeps the name's counter
// hot for everyone else.
#include <chrono>
#include <map>
#include <string>

#include "cli_lab.h"

namespace quenzo::cli::labtest {
namespace {

using namespace std::chrono_literals;

class LoginLockoutLab : public CliLab {};

// One guess at admin every 0.25 s, each from an address never used before
// (the guessing host answers for all of 10.79.0.0/16), until killed. Every
// guess from a fresh address reaches the comparison and counts on the name.
constexpr const char* kGuesser = R"(
import http.client, json, sys, time
host, i = sys.argv[1], 0
while True:
    src = "10.79.%d.%d" % (i // 250 % 250, i % 250 + 1)
    i += 1
    c = http.client.HTTPConnection(host, 8080, timeout=20, source_address=(src, 0))
    try:
        c.request("POST", "/api/auth/login", json.dumps({"username": "admin", "password": "guess-%d" % i}),
                  {"Content-Type": "application/json"})
        print("guess %d status %d" % (i, c.getresponse().status), flush=True)
    except OSError as e:
        print("guess %d error %s" % (i, e), flush=True)
    c.close()
    time.sleep(0.25)
)";

// One login over one route, timed inside the peer from the start of the
// client to its end: {"ok": the client succeeded, "seconds": ..., "detail":
// ...}. On the Telnet-style port a wrong password counts as success once
// the refusal is seen.
constexpr const char* kLogin = R"(
import http.client, json, os, subprocess, sys, time
route, router, user, password, tool, client, askpass, want = sys.argv[1:9]
start = time.monotonic()
if route == "api":
    c = http.client.HTTPConnection(router, 8080, timeout=30)
    c.request("POST", "/api/auth/login", json.dumps({"username": user, "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    ok, detail = r.status == 200, "%d %s" % (r.status, r.read().decode())
else:
    env = dict(os.environ)
    if route == "telnet":
        # A right password ends at the shell's prompt, a wrong one at the
        # refusal (the connection's later tries are not used).
        script = "timeout 20\nexpect login: \nsend %s\\r\nexpect Password: \nsend %s\\r\n" % (user, password)
        script += "expect ] > \nsend quit\\r\nwait-close\n" if want == "shell" else "expect Login failed\n"
        argv, given = [tool, "tcp", router, "8282", "-"], script
    elif route == "cli":
        argv, given = [client, "-addr", router + ":8282", "-u", user, "-p", password, "-c", "/interface print"], ""
    else:
        argv, given = ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                       "-p", "2222", user + "@" + router, "/interface print"], ""
        env.update({"SSH_ASKPASS": askpass, "SSH_ASKPASS_REQUIRE": "force", "QUENZO_LAB_PASSWORD": password})
    p = subprocess.run(argv, input=given.encode(), capture_output=True, env=env, timeout=60)
    ok, detail = p.returncode == 0, "exit %d %r %r" % (p.returncode, p.stdout[-300:], p.stderr[-300:])
print(json.dumps({"ok": ok, "seconds": time.monotonic() - start, "detail": detail}))
)";

struct Login {
  bool ok = false;
  double seconds = 0;
  std::string detail;
};

TEST_F(LoginLockoutLab, OwnersTypoDuringGuessingAttackCostsNoWait) {
  lab::Sandbox guessers("cli-g");
  ASSERT_TRUE(router_->Link("v9", guessers, "g0", "10.77.9.1/24", "10.77.9.2/24").Ok());
  ASSERT_TRUE(guessers.Exec({"ip", "route", "add", "local", "10.79.0.0/16", "dev", "lo"}).Ok());
  ASSERT_TRUE(router_->Exec({"ip", "route", "add", "10.79.0.0/16", "via", "10.77.9.2"}).Ok());
  ASSERT_TRUE(peer_->WriteFile("/tmp/login.py", kLogin));
  ASSERT_TRUE(guessers.WriteFile("/tmp/guess.py", kGuesser));

  auto login = [&](const std::string& route, const std::string& password) {
    const bool right = password == kAdminPassword;
    auto r = peer_->Exec({"python3", "/tmp/login.py", route, kRouter, "admin", password, ToolBinary(), ClientBinary(),
                          kAskpass, right ? "shell" : "refusal"},
                         {.timeout = 90s, .merge_stderr = false});
    Login out;
    auto v = core::json::Parse(r.output);
    if (!r.Ok() || !v || !v->is_object()) {
      ADD_FAILURE() << route << ": " << r.Describe() << r.output << r.error;
      return out;
    }
    out.ok = v->value("ok", false);
    out.seconds = v->value("seconds", 0.0);
    out.detail = v->value("detail", "");
    return out;
  };

  // The owner's usual place: logins from the peer before the attack, which
  // also give each route's own time on this machine now (a throttled login
  // would cost a delay of a second or more, or the shell's 2 s pause).
  std::map<std::string, double> before;
  for (const std::string route : {"api", "telnet", "cli", "ssh"}) {
    const Login first = login(route, kAdminPassword);
    ASSERT_TRUE(first.ok) << route << ": " << first.detail;
    before[route] = first.seconds;
  }

  lab::Process guesser(
      {.argv = {lab::SandboxScript(), "exec", guessers.Name(), "--", "python3", "/tmp/guess.py", "10.77.9.1"},
       .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}});
  ASSERT_TRUE(guesser.WaitForOutput("guess 20 status 401", 120s)) << guesser.Output();

  for (const std::string route : {"api", "telnet", "cli", "ssh"}) {
    SCOPED_TRACE(route);
    const Login typo = login(route, "adnim-typo");
    EXPECT_EQ(typo.ok, route == "telnet") << typo.detail;
    const Login right = login(route, kAdminPassword);
    EXPECT_TRUE(right.ok) << right.detail;
    EXPECT_LT(right.seconds, 1.0 + before[route]) << "before the attack: " << before[route] << " s; " << right.detail;
  }
  // The attack was on all along: a fresh place of the guessing host that
  // has failed once is held back by the name's counter, right password or
  // not; it is the owner's earlier login that lets the owner's place in.
  auto probe = guessers.Exec({"python3", "-c",
                              R"(
import http.client, json
for password in ("guess", ")" + std::string(kAdminPassword) +
                                  R"("):
    c = http.client.HTTPConnection("10.77.9.1", 8080, timeout=20, source_address=("10.79.251.1", 0))
    c.request("POST", "/api/auth/login", json.dumps({"username": "admin", "password": password}),
              {"Content-Type": "application/json"})
    print(c.getresponse().status)
)"},
                             {.timeout = 60s, .merge_stderr = false});
  EXPECT_EQ(probe.output, "401\n429\n") << probe.Describe() << probe.error;
  EXPECT_TRUE(guesser.Running()) << guesser.Output();
  EXPECT_THAT(guesser.Stdout(), ::testing::Not(::testing::HasSubstr("error"))) << "every guess was answered";
}

}  // namespace
}  // namespace quenzo::cli::labtest
