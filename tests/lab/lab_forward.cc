// quenzo-lab-forward LISTEN_PORT NETNS_PATH TARGET_PORT
//
// Makes a port on a sandbox's loopback reachable from the host's loopback,
// without changing the host's network: listens on 127.0.0.1:LISTEN_PORT in the
// host's namespace and, for each connection, forks a single-threaded child that
// enters the sandbox's network namespace (setns on NETNS_PATH, e.g.
// /run/netns/qlab-lab), connects to 127.0.0.1:TARGET_PORT there and relays
// bytes both ways. LISTEN_PORT 0 picks a free port. Prints
// "forwarding 127.0.0.1:PORT -> NETNS_PATH 127.0.0.1:TARGET_PORT" once
// listening; exits by itself when NETNS_PATH disappears (the sandbox was
// destroyed). The namespace is opened per connection, so it is never pinned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// In the child: connect inside the sandbox, then relay until both sides close.
[[noreturn]] void Serve(int client, const char* netns_path, int target_port) {
  int ns = open(netns_path, O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "quenzo-lab-forward: cannot enter %s: %s\n", netns_path, std::strerror(errno));
    _exit(1);
  }
  close(ns);
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(target_port);
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "quenzo-lab-forward: connect 127.0.0.1:%d in %s: %s\n", target_port, netns_path,
                 std::strerror(errno));
    _exit(1);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open_in[2] = {true, true};
  char buf[65536];
  while (open_in[0] || open_in[1]) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open_in[i] || fds[i].revents == 0) continue;
      int other = fds[1 - i].fd;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0 && WriteAll(other, buf, n)) continue;
      // EOF or error: pass the half-close on, stop reading this side.
      shutdown(other, SHUT_WR);
      open_in[i] = false;
      fds[i].fd = -1;
      if (n < 0) _exit(0);
    }
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quenzo-lab-forward LISTEN_PORT NETNS_PATH TARGET_PORT\n");
    return 64;
  }
  int listen_port = std::atoi(argv[1]);
  const char* netns_path = argv[2];
  int target_port = std::atoi(argv[3]);
  struct stat st {};
  if (stat(netns_path, &st) != 0) {
    std::fprintf(stderr, "quenzo-lab-forward: no namespace at %s\n", netns_path);
    return 1;
  }
  signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(listen_port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) {
    std::fprintf(stderr, "quenzo-lab-forward: cannot listen on 127.0.0.1:%d: %s\n", listen_port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("forwarding 127.0.0.1:%d -> %s 127.0.0.1:%d\n", ntohs(addr.sin_port), netns_path, target_port);
  std::fflush(stdout);

  while (true) {
    pollfd pfd{listener, POLLIN, 0};
    int ready = poll(&pfd, 1, 1000);
    if (stat(netns_path, &st) != 0) {
      std::fprintf(stderr, "quenzo-lab-forward: %s is gone; exiting\n", netns_path);
      return 0;
    }
    if (ready <= 0) continue;
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      Serve(client, netns_path, target_port);
    }
    close(client);
  }
}
