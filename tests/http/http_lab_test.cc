// The real norvane-router under attack: one peer sandbox floods it over a
// veth link while the administrator works from another. No client may take
// more than its own connections, the daemon gives back what an attack took,
// malformed requests cost their own connection only, and shutdown ends on
// time with hundreds of open streams.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "http/lab_sockets.h"
#include "lab/lab.h"
#include "testing/proc_stats.h"
#include "testing/wait.h"

namespace quenzo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lab::Daemon;
using lab::Sandbox;
using labnet::NetnsThread;

constexpr int kPort = 8080;
constexpr const char* kRouterFromAttacker = "10.1.0.1";
constexpr const char* kRouterFromAdmin = "10.2.0.1";
constexpr const char* kPassword = "lab-admin-pass";

// What the daemon holds: threads, descriptors, resident memory.
struct Footprint {
  int threads = 0;
  int fds = 0;
  long rss_kib = 0;
};

Footprint Measure(pid_t pid) {
  Footprint f;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
    ++f.fds;
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) {
      f.threads = std::stoi(line.substr(8));
    } else if (line.starts_with("VmRSS:")) {
      f.rss_kib = std::stol(line.substr(6));
    }
  }
  return f;
}

std::string Describe(const Footprint& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.fds) + " descriptors, " +
         std::to_string(f.rss_kib) + " KiB resident";
}

bool Near(long now, long before, double frac) {
  return static_cast<double>(std::abs(now - before)) <= frac * static_cast<double>(before);
}

bool WithinTenPercent(const Footprint& now, const Footprint& before) {
  return Near(now.threads, before.threads, 0.1) && Near(now.fds, before.fds, 0.1) &&
         Near(now.rss_kib, before.rss_kib, 0.1);
}

// The body of a whole answer.
std::string BodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

class HttpLab : public lab::LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    labnet::RaiseFileLimit();
    router_ = std::make_unique<Sandbox>("router");
    attacker_ = std::make_unique<Sandbox>("attacker");
    admin_ = std::make_unique<Sandbox>("admin");
    ASSERT_TRUE(router_->Link("att0", *attacker_, "eth0", "10.1.0.1/24", "10.1.0.2/24").Ok());
    ASSERT_TRUE(router_->Link("adm0", *admin_, "eth0", "10.2.0.1/24", "10.2.0.2/24").Ok());
    daemon_ = std::make_unique<Daemon>(
        *router_, lab::DaemonOptions{.args = {"-addr", ":8080"}, .env = {{"NORVANE_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(daemon_->WaitForPort(kPort)) << daemon_->Output();
    attack_ns_ = std::make_unique<NetnsThread>(attacker_->NetnsPath());
    admin_ns_ = std::make_unique<NetnsThread>(admin_->NetnsPath());
    ASSERT_EQ(attack_ns_->Error(), "");
    ASSERT_EQ(admin_ns_->Error(), "");
    // The descriptors the daemon keeps without any client: measured once it
    // has served a first administrator (some long-lived sockets open on
    // first use) and the count has stopped moving (start-up tasks end).
    const std::string token = Login();
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(AdminRequest(Get("/api/system/status", token)).answer.starts_with("HTTP/1.1 200 OK\r\n"));
    std::vector<int> counts;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          counts.push_back(Measure(Pid()).fds);
          std::this_thread::sleep_for(250ms);
          return counts.size() >= 4 &&
                 std::all_of(counts.end() - 4, counts.end(), [&](int n) { return n == counts.back(); });
        },
        30s))
        << "the daemon's descriptors kept changing: " << Describe(Measure(Pid()));
    idle_fds_ = counts.back();
  }

  void TearDown() override {
    attack_ns_.reset();
    admin_ns_.reset();
    daemon_.reset();
    admin_.reset();
    attacker_.reset();
    router_.reset();
  }

  struct Timed {
    std::string answer;
    std::chrono::milliseconds took{0};
  };

  // One request from the administrator's host on a connection of its own.
  Timed AdminRequest(const std::string& request, bool head_only = false) {
    Timed t;
    const auto t0 = Clock::now();
    std::vector<int> fds = labnet::OpenConnections(*admin_ns_, kRouterFromAdmin, kPort, 1, 10s);
    if (fds.empty()) {
      return t;
    }
    if (labnet::SendAll(fds[0], request)) {
      t.answer = labnet::ReadAnswer(fds[0], 10s, head_only);
    }
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    labnet::CloseAll(fds);
    return t;
  }

  static std::string LoginRequest() {
    const std::string body = std::string("{\"username\":\"admin\",\"password\":\"") + kPassword + "\"}";
    return "POST /api/auth/login HTTP/1.1\r\nHost: router\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::string Get(const std::string& path, const std::string& token, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: router\r\nAuthorization: Bearer " + token + "\r\n" + extra + "\r\n";
  }

  // Logs in from the administrator's host: the token, and how long it took.
  std::string Login(std::chrono::milliseconds* took = nullptr) {
    Timed t = AdminRequest(LoginRequest());
    if (took != nullptr) {
      *took = t.took;
    }
    auto body = core::json::Parse(BodyOf(t.answer));
    if (!t.answer.starts_with("HTTP/1.1 200 ") || !body || !body->contains("token")) {
      ADD_FAILURE() << "login failed: " << t.answer;
      return "";
    }
    return (*body)["token"].get<std::string>();
  }

  // Login and the system status from the administrator's host, each
  // answered within a second.
  void ExpectAdminServed(const std::string& during) {
    for (int round = 0; round < 3; ++round) {
      std::chrono::milliseconds login_took{0};
      const std::string token = Login(&login_took);
      ASSERT_FALSE(token.empty()) << during;
      EXPECT_LT(login_took, 1000ms) << during << ": login";
      Timed status = AdminRequest(Get("/api/system/status", token));
      EXPECT_TRUE(status.answer.starts_with("HTTP/1.1 200 OK\r\n")) << during << ": " << status.answer;
      EXPECT_LT(status.took, 1000ms) << during << ": status";
    }
  }

  pid_t Pid() const { return daemon_->Pid(); }

  // The daemon's footprint once it holds no client connection any more and
  // its memory has stopped moving (it gives memory back a moment after a
  // burst of connections ends).
  Footprint Settled() {
    EXPECT_TRUE(testutil::Eventually([&] { return Measure(Pid()).fds <= idle_fds_; }, 30s))
        << "connections left open: " << Describe(Measure(Pid()));
    std::vector<long> rss;
    testutil::Eventually(
        [&] {
          rss.push_back(Measure(Pid()).rss_kib);
          std::this_thread::sleep_for(250ms);
          if (rss.size() < 6) {
            return false;
          }
          auto [lo, hi] = std::minmax_element(rss.end() - 6, rss.end());
          return *hi - *lo <= *hi / 200;
        },
        30s);
    return Measure(Pid());
  }

  std::unique_ptr<Sandbox> router_;
  std::unique_ptr<Sandbox> attacker_;
  std::unique_ptr<Sandbox> admin_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<NetnsThread> attack_ns_;
  std::unique_ptr<NetnsThread> admin_ns_;
  int idle_fds_ = 0;  // the daemon's descriptors without any client
};

// An attack in progress: its sockets and the thread that keeps it going.
struct Attack {
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::thread feeder;

  // Sends one byte on every socket each period until stopped.
  void Trickle(std::chrono::milliseconds period, char byte) {
    feeder = std::thread([this, period, byte] {
      while (!stop.load()) {
        const auto next = Clock::now() + period;
        for (int fd : fds) {
          send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        while (!stop.load() && Clock::now() < next) {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }

  void End() {
    stop = true;
    if (feeder.joinable()) {
      feeder.join();
    }
    labnet::CloseAll(fds);
  }
  ~Attack() { End(); }
};

TEST_F(HttpLab, NoClientExhaustsTheDaemon) {
  // Warm up: ordinary requests of a thousand clients at once. The baseline
  // is then that of a daemon that has been busy: what the event loops and
  // the allocator keep after any burst of connections (their pools, each
  // thread's memory arena) is part of it, and an attack must leave nothing
  // more behind.
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  {
    std::vector<int> warm = labnet::OpenConnections(*admin_ns_, kRouterFromAdmin, kPort, 1000);
    ASSERT_EQ(warm.size(), 1000u);
    for (int round = 0; round < 2; ++round) {
      for (int fd : warm) {
        labnet::SendAll(fd, Get("/api/system/status", token));
      }
      for (int fd : warm) {
        ASSERT_TRUE(labnet::ReadAnswer(fd, 10s).starts_with("HTTP/1.1 200"));
      }
    }
    labnet::CloseAll(warm);
  }

  struct Case {
    std::string what;
    int connections;
    // Starts the attack on its open sockets; true once it is in full swing.
    std::function<bool(Attack&, int before_fds)> start;
  };
  const std::vector<Case> cases = {
      {"2,000 idle connections", 2000,
       [&](Attack&, int before_fds) {
         // The daemon keeps up to its per-client bound of them.
         return testutil::Eventually([&] { return Measure(Pid()).fds >= before_fds + 1000; }, 30s);
       }},
      {"500 requests sending a header byte every 5 s", 500,
       [&](Attack& a, int before_fds) {
         for (int fd : a.fds) {
           labnet::SendAll(fd, "GET /api/system/status HTTP/1.1\r\n");
         }
         a.Trickle(5s, 'X');
         return testutil::Eventually([&] { return Measure(Pid()).fds >= before_fds + 500; }, 30s);
       }},
      {"300 open traffic streams", 300,
       [&](Attack& a, int) {
         for (int fd : a.fds) {
           labnet::SendAll(fd, "GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " +
                                   token + "\r\n\r\n");
         }
         int open = 0;
         for (int fd : a.fds) {
           open += labnet::ReadUntil(fd, "data: ", 10s).find("data: ") != std::string::npos ? 1 : 0;
         }
         return open == 300;
       }},
      {"200 connections sending a body at 1 byte/s", 200,
       [&](Attack& a, int before_fds) {
         for (int fd : a.fds) {
           labnet::SendAll(fd,
                           "POST /api/auth/login HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n{");
         }
         a.Trickle(1s, ' ');
         return testutil::Eventually([&] { return Measure(Pid()).fds >= before_fds + 200; }, 30s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Footprint before = Settled();
    {
      Attack attack;
      attack.fds = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, c.connections);
      ASSERT_EQ(static_cast<int>(attack.fds.size()), c.connections);
      ASSERT_TRUE(c.start(attack, before.fds)) << "the attack did not get going: " << Describe(Measure(Pid()));
      ExpectAdminServed(c.what);
      attack.End();
    }
    Footprint after;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          after = Measure(Pid());
          return WithinTenPercent(after, before);
        },
        30s))
        << "before: " << Describe(before) << "; after: " << Describe(after);
    ASSERT_TRUE(daemon_->Running()) << daemon_->Output();
  }
}

TEST_F(HttpLab, MalformedRequestsCostTheirOwnConnection) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  std::string fields_200;
  for (int i = 0; i < 200; ++i) {
    fields_200 += "X-F" + std::to_string(i) + ": v\r\n";
  }
  std::string ranges = "Range: bytes=0-";
  for (int i = 0; i < 2700; ++i) {
    ranges += ",0-";
  }
  ranges += "\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string flood;  // sent again and again until the answer comes
    std::string status;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"a flood of header lines", "GET /api/system/status HTTP/1.1\r\nHost: r\r\n",
       "X-Fill: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", "HTTP/1.1 431 ", nullptr},
      {"one endless header", "GET /api/system/status HTTP/1.1\r\nX-Long: ", std::string(4096, 'a'), "HTTP/1.1 431 ",
       nullptr},
      {"200 header fields", "GET /api/system/status HTTP/1.1\r\nHost: r\r\n" + fields_200 + "\r\n", "", "HTTP/1.1 431 ",
       nullptr},
      {"repeated Content-Length",
       "POST /api/auth/login HTTP/1.1\r\nHost: r\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "",
       "HTTP/1.1 400 ", nullptr},
      {"signed Content-Length", "POST /api/auth/login HTTP/1.1\r\nHost: r\r\nContent-Length: +2\r\n\r\n{}", "",
       "HTTP/1.1 400 ", nullptr},
      {"both framings",
       "POST /api/auth/login HTTP/1.1\r\nHost: r\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       "", "HTTP/1.1 400 ", nullptr},
      {"2,700 ranges", Get("/api/system/status", token, ranges + "Connection: close\r\n"), "", "HTTP/1.1 200 OK\r\n",
       [](const std::string& got) {
         EXPECT_EQ(got.find("multipart"), std::string::npos);
         EXPECT_TRUE(BodyOf(got).starts_with("{\"hostname\":")) << got;
       }},
      {"a path that would redirect to another host", "GET /\\evil.example// HTTP/1.1\r\nHost: r\r\n\r\n", "",
       "HTTP/1.1 301 ",
       [](const std::string& got) {
         EXPECT_NE(got.find("\r\nLocation: /%5Cevil.example/\r\n"), std::string::npos) << got;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long rss_before = Measure(Pid()).rss_kib;
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        rss_peak = std::max(rss_peak.load(), Measure(Pid()).rss_kib);
        std::this_thread::sleep_for(10ms);
      }
    });
    // Four such connections at once.
    std::vector<int> fds = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, 4);
    ASSERT_EQ(fds.size(), 4u);
    std::vector<std::thread> clients;
    std::vector<std::string> answers(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      clients.emplace_back([&, i] {
        int fd = fds[i];
        labnet::SendAll(fd, c.request);
        // A flood goes on until the server answers (and stops reading).
        for (int sent = 0; !c.flood.empty() && sent < 4096; ++sent) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 0) == 1 || send(fd, c.flood.data(), c.flood.size(), MSG_NOSIGNAL) <= 0) {
            break;
          }
        }
        answers[i] = labnet::ReadAnswer(fd, 10s);
      });
    }
    for (auto& t : clients) {
      t.join();
    }
    sampling = false;
    sampler.join();
    for (const auto& got : answers) {
      EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
      if (c.check) {
        c.check(got);
      }
    }
    labnet::CloseAll(fds);
    EXPECT_LT(rss_peak.load() - rss_before, 16 * 1024)
        << "resident memory grew by " << rss_peak.load() - rss_before << " KiB";
    ASSERT_TRUE(daemon_->Running()) << daemon_->Output();
    EXPECT_TRUE(AdminRequest(Get("/api/system/status", token)).answer.starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

TEST_F(HttpLab, AnswersOverTheWire) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  const std::string auth = "Authorization: Bearer " + token + "\r\n";

  // A logout without a body (curl -X POST) is answered at once and ends the
  // session at once.
  Timed logout = AdminRequest("POST /api/auth/logout HTTP/1.1\r\nHost: r\r\n" + auth + "\r\n");
  EXPECT_TRUE(logout.answer.starts_with("HTTP/1.1 200 OK\r\n")) << logout.answer;
  EXPECT_EQ(BodyOf(logout.answer), "{\"message\":\"Logged out successfully\",\"success\":true}\n");
  EXPECT_LT(logout.took, 5000ms);
  EXPECT_TRUE(AdminRequest(Get("/api/auth/me", token)).answer.starts_with("HTTP/1.1 401 "));

  const std::string fresh = Login();
  ASSERT_FALSE(fresh.empty());
  // A known path with another method gets the API's own 404.
  Timed put = AdminRequest("PUT /api/system/status HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + fresh +
                           "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(put.answer.starts_with("HTTP/1.1 404 ")) << put.answer;
  EXPECT_EQ(BodyOf(put.answer), "{\"error\":true,\"message\":\"API endpoint not found\"}\n");
  EXPECT_EQ(put.answer.find("\r\nAllow:"), std::string::npos);

  // Asked for gzip, the answer comes as it is.
  Timed gzip = AdminRequest(Get("/api/system/status", fresh, "Accept-Encoding: gzip\r\n"));
  EXPECT_TRUE(gzip.answer.starts_with("HTTP/1.1 200 OK\r\n")) << gzip.answer;
  EXPECT_EQ(gzip.answer.find("Content-Encoding"), std::string::npos) << gzip.answer;
  EXPECT_TRUE(BodyOf(gzip.answer).starts_with("{\"hostname\":")) << gzip.answer;

  // HEAD: the GET's headers, no body; the next answer on the connection
  // follows the head at once.
  std::vector<int> fds = labnet::OpenConnections(*admin_ns_, kRouterFromAdmin, kPort, 1);
  ASSERT_EQ(fds.size(), 1u);
  labnet::SendAll(fds[0], "HEAD /api/system/status HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + fresh + "\r\n\r\n" +
                              Get("/api/auth/me", fresh, "Connection: close\r\n"));
  std::string both = labnet::ReadUntil(fds[0], "\"username\":\"admin\"", 10s);
  labnet::CloseAll(fds);
  const auto head_end = both.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << both;
  const std::string head = both.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: "), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_TRUE(both.substr(head_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << both;
}

// One client sends many logins at once with the right password: none is
// refused for crowding; each gets its token, or a 429 with the wait after
// which it gets in.
TEST_F(HttpLab, ManyLoginsAtOnceAllGetIn) {
  constexpr int kLogins = 200;
  std::vector<int> fds = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, kLogins);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kLogins));
  const std::string request = LoginRequest();
  for (int fd : fds) {
    ASSERT_TRUE(labnet::SendAll(fd, request));
  }
  std::vector<int> again;  // the seconds each refused login was told to wait
  int in = 0;
  for (int fd : fds) {
    const std::string answer = labnet::ReadAnswer(fd, 60s);
    if (answer.starts_with("HTTP/1.1 200 ")) {
      auto body = core::json::Parse(BodyOf(answer));
      EXPECT_TRUE(body && body->contains("token")) << answer;
      ++in;
      continue;
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 429 ")) << answer;
    const auto at = answer.find("\r\nRetry-After: ");
    ASSERT_NE(at, std::string::npos) << answer;
    again.push_back(std::stoi(answer.substr(at + 15)));
  }
  labnet::CloseAll(fds);
  // Those told to wait get in once they have (the wait is the answer's
  // own: a client that honours it).
  if (!again.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(*std::max_element(again.begin(), again.end())));
  }
  for (std::size_t i = 0; i < again.size(); ++i) {
    std::vector<int> retry = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, 1);
    ASSERT_EQ(retry.size(), 1u);
    ASSERT_TRUE(labnet::SendAll(retry[0], request));
    const std::string answer = labnet::ReadAnswer(retry[0], 60s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    in += answer.starts_with("HTTP/1.1 200 ") ? 1 : 0;
    labnet::CloseAll(retry);
  }
  EXPECT_EQ(in, kLogins);
}

// A dashboard's traffic stream has no end of its own: shutdown ends every
// stream as it begins, so the daemon stops at once however many are open.
TEST_F(HttpLab, ShutdownWithOpenStreamsEndsOnTime) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  std::vector<int> fds = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, 300);
  ASSERT_EQ(fds.size(), 300u);
  for (int fd : fds) {
    labnet::SendAll(
        fd, "GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }
  for (int fd : fds) {
    ASSERT_NE(labnet::ReadUntil(fd, "data: ", 10s).find("data: "), std::string::npos);
  }
  const pid_t pid = Pid();
  daemon_->Signal(SIGTERM);
  auto status = daemon_->Wait(1500ms);
  ASSERT_TRUE(status.has_value()) << "no exit within 1.5 s\n" << daemon_->Output();
  EXPECT_EQ(*status, 0) << daemon_->Output();
  EXPECT_NE(daemon_->Stdout().find("\nShutting down Quenzo Controller gracefully...\nQuenzo Controller stopped.\n"),
            std::string::npos)
      << daemon_->Stdout();
  EXPECT_EQ(daemon_->Stderr().find("Server shutdown error"), std::string::npos) << daemon_->Stderr();
  // Nothing of the daemon is left running; each stream ended with its last
  // chunk, as a stream that is over does.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/task"));
  for (int fd : fds) {
    // Read until the daemon closes it.
    const std::string rest = labnet::ReadUntil(fd, "\r\n\r\nnever", 5s);
    EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest.substr(rest.size() > 80 ? rest.size() - 80 : 0);
    EXPECT_TRUE(labnet::WaitClosed(fd, 5s));
  }
  labnet::CloseAll(fds);
}

// An account that may only read sends big bodies to a change route: each is
// refused from its head, so the daemon holds none of them.
TEST_F(HttpLab, ARefusedRoleCostsNoBody) {
  const std::string admin = Login();
  ASSERT_FALSE(admin.empty());
  const std::string user = R"({"username":"viewer","password":"viewer-pass-1","role":"read"})";
  Timed made = AdminRequest("POST /api/users HTTP/1.1\r\nHost: router\r\nAuthorization: Bearer " + admin +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(user.size()) +
                            "\r\n\r\n" + user);
  ASSERT_TRUE(made.answer.starts_with("HTTP/1.1 201 ")) << made.answer;
  const std::string login = R"({"username":"viewer","password":"viewer-pass-1"})";
  Timed signed_in = AdminRequest(
      "POST /api/auth/login HTTP/1.1\r\nHost: router\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(login.size()) + "\r\n\r\n" + login);
  auto body = core::json::Parse(BodyOf(signed_in.answer));
  ASSERT_TRUE(body && body->contains("token")) << signed_in.answer;
  const std::string token = (*body)["token"].get<std::string>();

  const long idle_kib = Settled().rss_kib;
  quenzo::testing::ResetPeak(Pid());
  constexpr std::size_t kBody = 7u << 20;
  constexpr int kSenders = 64;
  std::vector<int> fds = labnet::OpenConnections(*attack_ns_, kRouterFromAttacker, kPort, kSenders);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(kSenders));
  const std::string head = "POST /api/firewall/filter HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\n\r\n";
  for (int fd : fds) {
    ASSERT_TRUE(labnet::SendAll(fd, head));
  }
  // Each sends its body until its answer comes (or the whole body is out).
  const std::string piece(64 * 1024, ' ');
  std::vector<std::size_t> sent(fds.size(), 0);
  std::vector<bool> answered(fds.size(), false);
  const auto until = Clock::now() + 60s;
  for (;;) {
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      polls.push_back({fds[i], static_cast<short>(answered[i] || sent[i] >= kBody ? 0 : POLLIN | POLLOUT), 0});
    }
    bool busy = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      busy = busy || polls[i].events != 0;
    }
    if (!busy || Clock::now() >= until) {
      break;
    }
    ASSERT_GE(::poll(polls.data(), polls.size(), 1000), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        answered[i] = true;
      } else if ((polls[i].revents & POLLOUT) != 0) {
        const ssize_t n =
            ::send(fds[i], piece.data(), std::min(piece.size(), kBody - sent[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent[i] += static_cast<std::size_t>(n);
        }
      }
    }
  }
  for (int fd : fds) {
    const std::string answer = labnet::ReadAnswer(fd, 10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_NE(answer.find("Read-only account cannot perform configuration modifications"), std::string::npos) << answer;
  }
  const long peak_kib = quenzo::testing::StatusKiB(Pid(), "VmHWM");
  EXPECT_LE(peak_kib, idle_kib + 8 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
  labnet::CloseAll(fds);
}

}  // namespace
}  // namespace quenzo::http
