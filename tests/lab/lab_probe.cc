// quenzo-lab-probe: a TCP and UDP listener and client for checking what a
// firewall lets through, run inside lab sandboxes.
//
//   quenzo-lab-probe listen tcp|udp PORT
//       Answers every TCP connection with one line "from ADDR:PORT" (the
//       client as this side sees it) and keeps it open until the client
//       closes; answers every UDP datagram with that line.
//   quenzo-lab-probe connect tcp|udp ADDR PORT [-timeout MS] [-sport PORT] [-mss N] [-hold]
//       Connects (TCP) or sends one datagram (UDP) and prints
//         ok local=ADDR:PORT reply=<the listener's line>
//       -mss announces N as the TCP maximum segment size in the SYN.
//       -hold keeps the connection open (and, for UDP, the socket) until
//       the process is killed.
//
// Exit status of connect: 0 answered, 2 refused (a TCP reset or an ICMP
// unreachable), 3 no answer within the time-out, 1 any other failure; the
// outcome is also printed ("refused", "timeout", "error: ...").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

int Fail(const char* what) {
  std::printf("error: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int Outcome(int err) {
  if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNRESET) {
    std::printf("refused\n");
    return 2;
  }
  errno = err;
  return Fail("connect");
}

// Keeps the socket (and so the flow) open until the process is killed.
[[noreturn]] void Hold() {
  while (true) {
    ::pause();
  }
}

int Listen(bool tcp, int port) {
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) {
    return Fail("socket");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return Fail("bind");
  }
  if (tcp && ::listen(fd, 64) != 0) {
    return Fail("listen");
  }
  std::printf("listening %s %d\n", tcp ? "tcp" : "udp", port);
  std::fflush(stdout);
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (tcp) {
      int c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) {
        continue;
      }
      std::thread([c, peer] {
        std::string line = "from " + AddrText(peer) + "\n";
        (void)!::write(c, line.data(), line.size());
        char buf[256];
        while (::read(c, buf, sizeof(buf)) > 0) {
        }
        ::close(c);
      }).detach();
    } else {
      char buf[512];
      ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) {
        continue;
      }
      std::string line = "from " + AddrText(peer) + "\n";
      ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }
}

// Waits for fd to become readable (or writable); false on time-out.
bool Wait(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

int Connect(bool tcp, const char* host, int port, int timeout_ms, int sport, int mss, bool hold) {
  int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail("socket");
  }
  if (mss > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) != 0) {
    return Fail("mss");
  }
  if (sport > 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(sport));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return Fail("bind");
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::printf("error: bad address %s\n", host);
    return 1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
    return Outcome(errno);
  }
  if (tcp) {
    if (!Wait(fd, POLLOUT, timeout_ms)) {
      std::printf("timeout\n");
      return 3;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return Outcome(err);
    }
  } else if (::send(fd, "probe\n", 6, 0) < 0) {
    return Outcome(errno);
  }
  if (!Wait(fd, POLLIN, timeout_ms)) {
    std::printf("timeout\n");
    return 3;
  }
  char buf[256] = {};
  ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
  if (n < 0) {
    return Outcome(errno);
  }
  std::string reply(buf, static_cast<std::size_t>(n));
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
    reply.pop_back();
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::printf("ok local=%s reply=%s\n", AddrText(local).c_str(), reply.c_str());
  std::fflush(stdout);
  if (hold) {
    Hold();
  }
  ::close(fd);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: quenzo-lab-probe listen tcp|udp PORT\n"
      "       quenzo-lab-probe connect tcp|udp ADDR PORT [-timeout MS] [-sport PORT] [-mss N] [-hold]\n",
      stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    return Usage();
  }
  std::string_view mode = argv[1];
  std::string_view proto = argv[2];
  if (proto != "tcp" && proto != "udp") {
    return Usage();
  }
  const bool tcp = proto == "tcp";
  if (mode == "listen") {
    return Listen(tcp, std::atoi(argv[3]));
  }
  if (mode != "connect" || argc < 5) {
    return Usage();
  }
  int timeout_ms = 3000;
  int sport = 0;
  int mss = 0;
  bool hold = false;
  for (int i = 5; i < argc; ++i) {
    std::string_view opt = argv[i];
    if (opt == "-timeout" && i + 1 < argc) {
      timeout_ms = std::atoi(argv[++i]);
    } else if (opt == "-sport" && i + 1 < argc) {
      sport = std::atoi(argv[++i]);
    } else if (opt == "-mss" && i + 1 < argc) {
      mss = std::atoi(argv[++i]);
    } else if (opt == "-hold") {
      hold = true;
    } else {
      return Usage();
    }
  }
  return Connect(tcp, argv[3], std::atoi(argv[4]), timeout_ms, sport, mss, hold);
}
