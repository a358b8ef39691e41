// The dynamic routing manager's unit tests' fixture: the manager over a
// recording runner and a temporary folder, the daemon up unless a test says
// otherwise. Shared by the manager's tests of its stored records and of the
// daemon it drives.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dynamicrouting/dynamicrouting_test_support.h"
#include "dynamicrouting/manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dynamicrouting::test_support {

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // The daemon is up unless a test says otherwise.
    fake_.Expect("birdc", {"show status"}).Returns("BIRD 2.0.12 ready.\nDaemon is up and running\n");
  }

  ManagerOptions Options() const {
    return ManagerOptions{.config_path = ConfigPath(),
                          .bird_dir = dir_ / "bird",
                          .bird_socket = dir_ / "bird.ctl",
                          .bird_pid_file = dir_ / "bird.pid",
                          .command_timeout = std::chrono::milliseconds(1234),
                          .local_addresses = test_support::RouterAddresses};
  }
  // The daemon's control socket, listening as a running daemon's does
  // (closed with the returned descriptor).
  int ListenOnControlSocket() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "bird.ctl").native();
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  std::filesystem::path ConfigPath() const { return dir_ / "routing" / "dynamic.json"; }
  std::filesystem::path BirdConf() const { return dir_ / "bird" / "bird.conf"; }
  std::unique_ptr<Manager> Make() { return std::make_unique<Manager>(fake_, Options()); }
  void WriteConfig(std::string_view text) { ASSERT_TRUE(host::WriteFileAtomic(ConfigPath(), text, 0600).has_value()); }
  // Makes every later write of dynamic.json fail: its folder becomes a file.
  void BreakConfigFolder() {
    std::filesystem::remove_all(ConfigPath().parent_path());
    ASSERT_TRUE(host::WriteFileAtomic(ConfigPath().parent_path(), "not a folder", 0644).has_value());
  }

  testutil::TempDir dir_{"quenzo-dynrouting"};
  host::FakeRunner fake_;
};

}  // namespace quenzo::dynamicrouting::test_support
