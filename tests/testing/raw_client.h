// A client on a raw socket, for checking the bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenzo::testutil {

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the received bytes contain marker, the peer closes, or the
  // time runs out; returns everything received so far.
  const std::string& ReadUntil(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ReadWhile([&] { return received_.find(marker) == std::string::npos; }, timeout);
    return received_;
  }
  // Reads until the marker has come and hands over what was received up to
  // its end; what came after it stays for the next read.
  std::string TakeThrough(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ReadUntil(marker, timeout);
    const auto at = received_.find(marker);
    const std::size_t end = at == std::string::npos ? received_.size() : at + marker.size();
    std::string taken = received_.substr(0, end);
    received_.erase(0, end);
    return taken;
  }
  // Reads until n bytes have come (or the peer closes, or the time runs
  // out) and hands over the first n of them (fewer when they did not
  // come); what came after them stays for the next read.
  std::string TakeBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ReadWhile([&] { return received_.size() < n; }, timeout);
    std::string taken = received_.substr(0, n);
    received_.erase(0, taken.size());
    return taken;
  }
  // Reads until the peer closes the connection (or the time runs out).
  const std::string& ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ReadWhile([] { return true; }, timeout);
    return received_;
  }
  bool eof() const { return eof_; }
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  // Receives while more() says so, until the peer closes or the time runs out.
  template <class More>
  void ReadWhile(More more, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (more() && !eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buf[65536];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      received_.append(buf, static_cast<std::size_t>(got));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

inline std::string HeadOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
inline std::string BodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

}  // namespace quenzo::testutil
