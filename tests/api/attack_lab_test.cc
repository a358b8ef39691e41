// The real norvane-router under attack from a LAN host of its own sandbox,
// while the administrator logs in from a third one. Each attack of the table
// runs for a while; during it the administrator's login over the API and on
// the shell port is timed against a baseline taken before any attack in the
// same run, and the daemon's memory is read from /proc. The bounds are
// correctness bounds with wide margins (a login that is held out takes many
// seconds, or forever), not benchmarks.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/json.h"
#include "lab/lab.h"
#include "testing/proc_stats.h"

namespace quenzo::api {
namespace {

using namespace std::chrono_literals;
using lab::Daemon;
using lab::HttpResponse;
using lab::Process;
using lab::Sandbox;

constexpr const char* kPasswordFile = "/etc/norvane-router/admin-password";
constexpr const char* kAdminPassword = "lab-admin-pw";
constexpr const char* kRouter = "10.78.0.1";
constexpr int kGuessers = 20;

// The attacks, one mode each; every one keeps its pressure up (reconnects
// what the daemon closes) until its time is over, and prints "ready" once
// its connections are up.
constexpr const char* kAttacker = R"PY(
import socket, sys, threading, time, json, errno
mode, host, dur = sys.argv[1], sys.argv[2], float(sys.argv[3])
args = sys.argv[4:]
end = time.time() + dur
lock = threading.Lock()

def connect(port, src=None):
    while time.time() < end:
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if src:
                s.bind((src, 0))
            s.settimeout(5)
            s.connect((host, port))
            return s
        except OSError:
            time.sleep(0.05)
    return None

def hold(port, n, first, then):
    # n connections that send `first` once and `then` (if any) without end,
    # never reading; each one closed by the daemon is opened again.
    socks = [None] * n
    announced = False
    while time.time() < end:
        for i in range(n):
            s = socks[i]
            if s is None:
                s = connect(port)
                if s is None:
                    return
                try:
                    s.sendall(first)
                except OSError:
                    s.close()
                    continue
                s.setblocking(False)
                socks[i] = s
            elif then:
                try:
                    s.send(then)
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    socks[i] = None
            else:
                try:
                    if s.recv(65536, socket.MSG_PEEK) == b'':
                        s.close()
                        socks[i] = None
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    socks[i] = None
        if not announced:
            print("ready", flush=True)
            announced = True
        time.sleep(0.02)

def post(path, body, headers=(), src=None):
    s = connect(8080, src)
    if s is None:
        return 0
    try:
        head = "POST %s HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\nConnection: close\r\n" % path
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        s.sendall(head.encode() + body)
        got = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return int(got.split(b' ', 2)[1]) if got.startswith(b'HTTP/1.1 ') else 0
    except OSError:
        return 0
    finally:
        s.close()

def loop_threads(n, fn):
    threads = [threading.Thread(target=fn, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()

if mode == "shell-idle":
    hold(8282, 40, b'', None)
elif mode == "shell-iac":
    flood = b''.join(b'\xff\xfd' + bytes([i % 256]) + b'a' * 13 for i in range(4096))
    hold(8282, 40, flood, flood)
elif mode == "withheld-bodies":
    head = b"POST /api/auth/login HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\n\r\n"
    hold(8080, 64, head + b'{' * (1 << 20), None)
elif mode == "json-bombs":
    keys = ",".join('"k%d":0' % i for i in range(9999))
    bombs = [
        ("[" + ",".join("{" + keys + "}" for _ in range(90)) + "]").encode(),
        b'{"username":"admin","password":' + b'9' * (8 << 20) + b'}',
        b'[' + b'0,' * (3900000 // 2) + b'0]',
    ]
    def bomb(i):
        while time.time() < end:
            post("/api/auth/login", bombs[i % len(bombs)])
    loop_threads(6, bomb)
elif mode == "guessing":
    def guess(i):
        src = args[i]
        n = 0
        time.sleep(0.05 * i)  # the addresses of a slow, spread-out attack
        while time.time() < end:
            post("/api/auth/login", json.dumps({"username": "admin", "password": "guess-%d-%d" % (i, n)}).encode(), src=src)
            n += 1
            time.sleep(0.2)
    loop_threads(len(args), guess)
elif mode == "change-password":
    token = args[0]
    def change(i):
        n = 0
        while time.time() < end:
            post("/api/auth/change-password",
                 json.dumps({"old_password": "wrong-%d-%d" % (i, n), "new_password": "whatever-1"}).encode(),
                 headers=[("Authorization", "Bearer " + token)])
            n += 1
    loop_threads(48, change)
)PY";

// The administrator's shell login: seconds from connecting to the prompt, or
// a negative number when it did not get there within 10 s.
constexpr const char* kShellLogin = R"PY(
import socket, sys, time
host, password = sys.argv[1], sys.argv[2]
start = time.time()
def until(s, what, got):
    while what not in got:
        if time.time() - start > 10:
            raise TimeoutError
        chunk = s.recv(4096)
        if not chunk:
            raise EOFError
        got += chunk
    return got
try:
    s = socket.create_connection((host, 8282), timeout=10)
    got = until(s, b"login: ", b"")
    s.sendall(b"admin\r\n")
    got = until(s, b"Password: ", got)
    s.sendall(password.encode() + b"\r\n")
    until(s, b"] > ", got)
    print("%.3f" % (time.time() - start))
except Exception as e:
    print("-1 %r" % e)
)PY";

struct LoginTimes {
  double api = -1;
  double shell = -1;
};

class AttackLab : public lab::LabTest {
 protected:
  LoginTimes AdminLogin(const Sandbox& admin) {
    LoginTimes t;
    const auto start = std::chrono::steady_clock::now();
    // Formatted, not added up: g++ 12 warns wrongly (array-bounds) on the
    // chain of string additions here once inlined.
    const std::string url = core::Sprintf("http://%s:8080/api/auth/login", kRouter);
    HttpResponse r = admin.HttpUrl(
        "POST", url, core::json::DumpBody(core::json::Value{{"username", "admin"}, {"password", kAdminPassword}}),
        {{"Content-Type", "application/json"}});
    if (r.status == 200) {
      t.api = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    auto shell = admin.Exec({"python3", "-c", kShellLogin, kRouter, kAdminPassword}, {.timeout = 20s});
    t.shell = std::atof(shell.output.c_str());
    return t;
  }
};

TEST_F(AttackLab, TheAdministratorLogsInDuringEveryAttack) {
  Sandbox router;
  Sandbox attacker;
  Sandbox admin;
  ASSERT_TRUE(router.Link("lan0", attacker, "eth0", "10.78.0.1/24", "10.78.0.2/24").Ok());
  ASSERT_TRUE(router.Link("lan1", admin, "eth0", "10.78.1.1/24", "10.78.1.2/24").Ok());
  // The guessing host speaks from many addresses of its own.
  std::vector<std::string> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.push_back("10.78.0." + std::to_string(100 + i));
    ASSERT_TRUE(attacker.Exec({"ip", "addr", "add", guessers.back() + "/24", "dev", "eth0"}).Ok());
  }
  ASSERT_TRUE(admin.Exec({"ip", "route", "add", "default", "via", "10.78.1.1"}).Ok());
  ASSERT_TRUE(attacker.Exec({"ip", "route", "add", "default", "via", "10.78.0.1"}).Ok());
  ASSERT_TRUE(router.WriteFile(kPasswordFile, std::string(kAdminPassword) + "\n", 0600));
  Daemon d(router);
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  ASSERT_TRUE(d.WaitForPort(8282)) << d.Output();

  // A read-role account for the change-password flood.
  HttpResponse owner =
      router.Http("POST", 8080, "/api/auth/login",
                  core::json::DumpBody(core::json::Value{{"username", "admin"}, {"password", kAdminPassword}}),
                  {{"Content-Type", "application/json"}});
  ASSERT_EQ(owner.status, 200) << owner.body << d.Output();
  const std::string admin_token = (*core::json::Parse(owner.body))["token"].get<std::string>();
  auto made = router.Http("POST", 8080, "/api/users", R"({"username":"viewer","password":"viewer-pw","role":"read"})",
                          {{"Authorization", "Bearer " + admin_token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  HttpResponse viewer =
      attacker.HttpUrl("POST", std::string("http://") + kRouter + ":8080/api/auth/login",
                       R"({"username":"viewer","password":"viewer-pw"})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  const std::string viewer_token = (*core::json::Parse(viewer.body))["token"].get<std::string>();

  // The median of three logins before any attack.
  std::vector<double> api_times;
  std::vector<double> shell_times;
  for (int i = 0; i < 3; ++i) {
    const LoginTimes t = AdminLogin(admin);
    ASSERT_GT(t.api, 0);
    ASSERT_GT(t.shell, 0);
    api_times.push_back(t.api);
    shell_times.push_back(t.shell);
  }
  std::ranges::sort(api_times);
  std::ranges::sort(shell_times);
  const LoginTimes baseline{.api = api_times[1], .shell = shell_times[1]};
  // A login during an attack takes at most 1 s, or four times as long as
  // without one where a busy test machine makes every login slow.
  const double api_bound = std::max(1.0, 4 * baseline.api);
  const double shell_bound = std::max(1.0, 4 * baseline.shell);
  const std::int64_t idle_rss = quenzo::testing::StatusKiB(d.Pid(), "VmRSS");
  std::printf("baseline: API login %.3f s, shell login %.3f s, RSS %lld KiB\n", baseline.api, baseline.shell,
              static_cast<long long>(idle_rss));

  struct Attack {
    std::string mode;
    std::vector<std::string> args;
  };
  std::vector<Attack> attacks = {
      {"shell-idle", {}}, {"shell-iac", {}},      {"withheld-bodies", {}},
      {"json-bombs", {}}, {"guessing", guessers}, {"change-password", {viewer_token}},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.mode);
    std::vector<std::string> argv = {
        "nsenter", "--net=" + attacker.NetnsPath(), "python3", "-c", kAttacker, a.mode, kRouter, "25"};
    argv.insert(argv.end(), a.args.begin(), a.args.end());
    Process attack(Process::Options{.argv = argv});
    ASSERT_TRUE(attack.WaitForOutput("ready", 20s)) << attack.Output();
    const double cpu_before = quenzo::testing::ProcessCpuSeconds(d.Pid());
    const auto wall_before = std::chrono::steady_clock::now();
    // Twice during the attack: once as it starts, once after it had time
    // to take whatever it can take.
    LoginTimes first = AdminLogin(admin);
    std::this_thread::sleep_for(3s);  // the attack's duration, not a wait for a result
    LoginTimes second = AdminLogin(admin);
    const std::int64_t rss = quenzo::testing::StatusKiB(d.Pid(), "VmRSS");
    const double cpu = quenzo::testing::ProcessCpuSeconds(d.Pid()) - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::printf("%-16s API login %.3f / %.3f s, shell login %.3f / %.3f s, RSS %lld KiB, CPU %.0f%%\n", a.mode.c_str(),
                first.api, second.api, first.shell, second.shell, static_cast<long long>(rss), 100 * cpu / wall);
    for (const LoginTimes& t : {first, second}) {
      EXPECT_GT(t.api, 0) << "the admin's API login was refused";
      EXPECT_LE(t.api, api_bound);
      EXPECT_GT(t.shell, 0) << "the admin's shell login did not get through";
      EXPECT_LE(t.shell, shell_bound);
    }
    EXPECT_LE(rss, idle_rss + 96 * 1024) << "the daemon's memory grew under the attack";
    attack.Stop(2s);
  }
  EXPECT_TRUE(d.Running()) << d.Output();
}

}  // namespace
}  // namespace quenzo::api
