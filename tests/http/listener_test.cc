#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::http {
namespace {

using namespace std::chrono_literals;

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) {
    return -1;
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) {
    return -1;
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool IsListening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on == 1;
}

// The descriptors of this process that are IPv4 TCP sockets.
std::vector<int> TcpSockets() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM && LocalPort(fd) > 0) {
      out.push_back(fd);
    }
  }
  return out;
}

// Binds to 127.0.0.1:0 and returns the port the kernel chose.
std::optional<int> BindAnyPort(Listener& listener) {
  if (!listener.Bind("127.0.0.1:0")) return std::nullopt;
  return listener.Port();
}

Limits Small() {
  Limits l;
  l.io_threads = 2;
  l.workers = 2;
  return l;
}

void Ok(api::Request&, api::Response& w) {
  w.headers.Set("Content-Type", "text/plain");
  w.body = "ok";
}

int Connect(int port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && !(nonblocking && errno == EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A burst of clients (a page opening its event streams) must all be taken
// into the accept queue at once: with a short backlog the kernel drops the
// SYNs of the rest, which retry only after a second or more.
TEST(HttpListener, AcceptQueueHoldsABurstOfClients) {
  Runtime rt(Small());
  Listener listener(rt, Ok);
  auto port = BindAnyPort(listener);
  ASSERT_TRUE(port.has_value());

  // Nobody accepts (the listener is not started): only the accept queue
  // completes the handshakes.
  constexpr int kClients = 64;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = Connect(*port, true);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  // Well below the first SYN retransmission (1 s): only queued clients connect.
  int connected = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      ++connected;
    }
  }
  EXPECT_EQ(connected, kClients);
  for (int fd : fds) close(fd);
}

// Headers and body leave in separate writes; without TCP_NODELAY the body of
// every keep-alive answer waits for the client's delayed acknowledgement.
TEST(HttpListener, AcceptedConnectionsSendWithoutDelay) {
  Runtime rt(Small());
  Listener listener(rt, Ok);
  auto port = BindAnyPort(listener);
  ASSERT_TRUE(port.has_value());
  listener.Start([](const core::Error&) {});

  int client = Connect(*port, false);
  ASSERT_GE(client, 0) << std::strerror(errno);
  timeval limit{5, 0};  // a failing server must not hang the test
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[512];
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<size_t>(n));
  }

  // The server's end of this connection, found among this process's sockets.
  std::optional<int> server_end;
  for (int fd : TcpSockets()) {
    if (!IsListening(fd) && LocalPort(fd) == *port && PeerPort(fd) == LocalPort(client)) server_end = fd;
  }
  ASSERT_TRUE(server_end.has_value());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(*server_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);

  close(client);
  EXPECT_TRUE(listener.Shutdown(5s).has_value());
}

TEST(HttpListener, SecondListenerOnTheSamePortFails) {
  Runtime rt(Small());
  Listener first(rt, Ok);
  auto port = BindAnyPort(first);
  ASSERT_TRUE(port.has_value());
  Listener second(rt, Ok);
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto bound = second.Bind(addr);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(), "listen tcp " + addr + ": bind: address already in use");
}

// A shutdown right after the start must stop the server: a stop that
// arrives before the accept loop runs is not lost.
TEST(HttpListener, ShutdownRightAfterStartStops) {
  Runtime rt(Small());
  for (int round = 0; round < 20; ++round) {
    Listener listener(rt, Ok);
    auto port = BindAnyPort(listener);
    ASSERT_TRUE(port.has_value());
    std::atomic<bool> failed{false};
    listener.Start([&failed](const core::Error&) { failed = true; });
    auto stopped = listener.Shutdown(std::chrono::seconds(2));
    ASSERT_TRUE(stopped.has_value()) << "round " << round << ": " << stopped.error().Message();
    EXPECT_FALSE(failed);
    int fd = Connect(*port, false);
    EXPECT_LT(fd, 0) << "port " << *port << " still accepts";
    if (fd >= 0) {
      close(fd);
    }
  }
}

}  // namespace
}  // namespace quenzo::http
