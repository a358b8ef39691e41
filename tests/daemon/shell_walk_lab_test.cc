// The daemon's whole command table walked inside a sandbox: quenzo-shell-walk
// builds every area as the daemon does and checks that Tab offers every word
// the shell takes and the shell takes every word Tab offers.
#include <gtest/gtest.h>

#include <string>

#include "lab/lab.h"

namespace quenzo::daemon {
namespace {

using namespace std::chrono_literals;

class ShellWalkLab : public lab::LabTest {};

TEST_F(ShellWalkLab, TabAndTheShellAgreeOnEveryWord) {
  lab::Sandbox box;
  // Started like the daemon, through the lab's guard.
  lab::Daemon walk(box, lab::DaemonOptions{.args = {}, .env = {}, .binary = QUENZO_SHELL_WALK_BINARY});
  const auto status = walk.Wait(300s);
  ASSERT_TRUE(status.has_value()) << "still walking after 300 s\n" << walk.Output();
  EXPECT_EQ(*status, 0) << walk.Output();
}

}  // namespace
}  // namespace quenzo::daemon
