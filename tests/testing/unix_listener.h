// A unix stream socket that listens as a daemon's control socket does, for
// the code that waits for one or talks to it.
//
//   testutil::UnixListener charon(dir / "charon.vici");  // listens until it goes
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quenzo::testutil {

class UnixListener {
 public:
  // Binds the path (which must not exist) and listens.
  explicit UnixListener(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    EXPECT_LT(p.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof(addr.sun_path) - 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    EXPECT_EQ(::listen(fd_, 4), 0) << p;
  }
  // Stops listening; the socket file stays, refusing, as a stopped daemon's.
  ~UnixListener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

 private:
  int fd_;
};

}  // namespace quenzo::testutil
