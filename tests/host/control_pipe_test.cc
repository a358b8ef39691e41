// Commands for a daemon's control pipe with an answer, against a reader that
// behaves as xl2tpd does: the answer comes back whole, a pipe nobody reads
// fails at once, a daemon that never answers fails at the deadline, and no
// answer FIFO is left behind for a late daemon to block on.
#include "host/control_pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_test_support.h"
#include "testing/fake_control_pipe.h"
#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().native());
  }
  return out;
}

TEST(AskControlPipe, AnswersAndRefusals) {
  testutil::TempDir tmp("control-pipe");
  const fs::path pipe = tmp.path() / "run/l2tp-control";
  struct Case {
    const char* what;
    // Sets up the far end; returns what must live through the exchange.
    std::function<std::shared_ptr<void>()> daemon;
    std::string want_answer;  // empty: an error is wanted
    std::string want_error;
    bool want_unavailable;
    std::vector<std::string> want_commands;
  } cases[] = {
      {"answered",
       [&] { return std::make_shared<testutil::FakeControlPipe>(pipe); },
       "00 OK\n",
       "",
       false,
       {"a hq lns=192.0.2.7;"}},
      {"an answer of many lines",
       [&] {
         auto fake = std::make_shared<testutil::FakeControlPipe>(pipe);
         fake->SetAnswer([](const std::string&) { return std::optional<std::string>("00 OK\n00 AVAILABLE x\n"); });
         return fake;
       },
       "00 OK\n00 AVAILABLE x\n",
       "",
       false,
       {"a hq lns=192.0.2.7;"}},
      {"no pipe", [&] { return nullptr; }, "", "open " + pipe.native() + ": No such file or directory", true, {}},
      {"a pipe nobody reads",
       [&] {
         fs::create_directories(pipe.parent_path());
         EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         return nullptr;
       },
       "",
       "nothing reads " + pipe.native(),
       true,
       {}},
      {"not a pipe",
       [&] {
         fs::create_directories(pipe.parent_path());
         test_support::WriteBytes(pipe, "");
         return nullptr;
       },
       "",
       pipe.native() + " is not a pipe",
       false,
       {}},
      {"never answered",
       [&] {
         auto fake = std::make_shared<testutil::FakeControlPipe>(pipe);
         fake->SetAnswer([](const std::string&) { return std::nullopt; });
         return fake;
       },
       "",
       "no answer on " + pipe.native() + " within 300 ms",
       false,
       {"a hq lns=192.0.2.7;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(pipe.parent_path());
    std::shared_ptr<void> daemon = c.daemon();
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = AskControlPipe(pipe, "a hq lns=192.0.2.7;", 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "bounded";
    if (c.want_answer.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Message(), c.want_error);
      EXPECT_EQ(answer.error().Is(core::ErrorKind::kUnavailable), c.want_unavailable);
    } else {
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_EQ(*answer, c.want_answer);
    }
    if (auto* fake = static_cast<testutil::FakeControlPipe*>(daemon.get()); fake != nullptr) {
      EXPECT_EQ(fake->Commands(), c.want_commands);
    }
    if (fs::exists(pipe.parent_path())) {
      EXPECT_THAT(FolderNames(pipe.parent_path()), ::testing::Each("l2tp-control")) << "no answer FIFO left behind";
    }
  }
}

// xl2tpd closes its end of the pipe after every writer and opens it again:
// a command sent in between waits in the pipe and is answered once the
// daemon is back.
TEST(AskControlPipe, ACommandWaitsForTheDaemonToOpenItsEndAgain) {
  testutil::TempDir tmp("control-pipe");
  const fs::path pipe = tmp.path() / "l2tp-control";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::optional<testutil::FakeControlPipe> daemon;
  std::jthread back([&] {
    std::this_thread::sleep_for(200ms);  // the daemon away for a moment
    daemon.emplace(pipe, testutil::FakeControlPipe::kOpenAsItIs);
  });
  auto answer = AskControlPipe(pipe, "c hq", 5s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "00 OK\n");
  back.join();
  EXPECT_THAT(daemon->Commands(), ElementsAre("c hq"));
}

// One exchange after the other: each command is read on its own.
TEST(AskControlPipe, CommandsInTurnAreReadOneByOne) {
  testutil::TempDir tmp("control-pipe");
  testutil::FakeControlPipe fake(tmp.path() / "l2tp-control");
  fake.SetAnswer([](const std::string& c) { return std::optional<std::string>("00 " + c + "\n"); });
  for (const char* command : {"d hq", "c hq", "r dc"}) {
    auto answer = AskControlPipe(tmp.path() / "l2tp-control", command, 2s);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, std::string("00 ") + command + "\n");
  }
  EXPECT_THAT(fake.Commands(), ElementsAre("d hq", "c hq", "r dc"));
}

}  // namespace
}  // namespace quenzo::host
