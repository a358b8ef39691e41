// A change a host daemon must take: kept when the daemon takes it; on a
// refusal every file is what it was and the daemon is asked again; and the
// refusal's text is the few lines that say why.
#include "host/daemon_commit.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_test_support.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;

class DaemonCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("daemon-commit-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    test_support::WriteBytes(dir_ / "a.conf", "old a\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Bytes(const std::string& name) { return test_support::Slurp(dir_ / name); }
  fs::path dir_;
};

TEST_F(DaemonCommitTest, ARefusalPutsEveryFileBackAndAsksTheDaemonAgain) {
  std::vector<std::string> seen;  // what the daemon found at each take
  auto take = [&](bool accept) {
    return [&, accept]() -> core::Result<void> {
      seen.push_back(Bytes("a.conf") + "|" + Bytes("b.conf") + "|" + Bytes("gone.conf") + "|" + Bytes("c.conf") + "|" +
                     Bytes("fresh.conf"));
      if (!accept && seen.size() == 1) {
        return core::Fail(core::Error("refused"));
      }
      return {};
    };
  };
  test_support::WriteBytes(dir_ / "gone.conf", "kept\n");
  // Candidates checked beside their files, moved over them.
  test_support::WriteBytes(dir_ / "c.conf", "old c\n");
  test_support::WriteBytes(dir_ / "c.conf.new", "new c\n");
  test_support::WriteBytes(dir_ / "fresh.conf.new", "new fresh\n");
  {
    DaemonCommit commit("[test] ");
    ASSERT_TRUE(commit.Write(dir_ / "a.conf", "new a\n", 0644));
    ASSERT_TRUE(commit.Write(dir_ / "b.conf", "new b\n", 0600));
    ASSERT_TRUE(commit.Write(dir_ / "a.conf", "newer a\n", 0644));  // twice: the first content comes back
    ASSERT_TRUE(commit.Remove(dir_ / "gone.conf"));
    ASSERT_TRUE(commit.Rename(dir_ / "c.conf.new", dir_ / "c.conf"));
    ASSERT_TRUE(commit.Rename(dir_ / "fresh.conf.new", dir_ / "fresh.conf"));
    auto refused = commit.Take(take(false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "refused");
  }
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0], "newer a\n|new b\n|<missing>|new c\n|new fresh\n");
  EXPECT_EQ(seen[1], "old a\n|<missing>|kept\n|old c\n|<missing>") << "asked again on the files it had";
  EXPECT_FALSE(fs::exists(dir_ / "c.conf.new"));

  // Taken: the files stay, also after the commit is gone.
  seen.clear();
  {
    DaemonCommit commit("[test] ");
    ASSERT_TRUE(commit.Write(dir_ / "a.conf", "new a\n", 0644));
    ASSERT_TRUE(commit.Take(take(true)));
  }
  EXPECT_EQ(Bytes("a.conf"), "new a\n");
  EXPECT_EQ(seen.size(), 1U);

  // Given up before the daemon was asked (a later write failed): put back,
  // and the daemon is not asked at all.
  {
    DaemonCommit commit("[test] ");
    ASSERT_TRUE(commit.Write(dir_ / "a.conf", "abandoned\n", 0644));
    EXPECT_FALSE(commit.Write(dir_ / "a.conf" / "not-a-folder", "x", 0644));
  }
  EXPECT_EQ(Bytes("a.conf"), "new a\n");
}

// A writer that composes a shared file from parts keeps its parts with the
// file: on a refusal they are what they were before the daemon is asked
// again, in turn with the files; taken, they stay.
TEST_F(DaemonCommitTest, WhatAWriterHoldsGoesBackWithTheFiles) {
  struct Case {
    const char* what;
    bool accept;
    bool abandon;  // a later write fails: the daemon is never asked
    std::string want_part;
    std::string want_file;
    std::vector<std::string> want_seen;  // part|file at each take
  } cases[] = {
      {"taken", true, false, "two", "two\n", {"two|two\n"}},
      {"refused", false, false, "one", "old a\n", {"two|two\n", "one|old a\n"}},
      {"abandoned", true, true, "one", "old a\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::WriteBytes(dir_ / "a.conf", "old a\n");
    std::string part = "one";
    std::vector<std::string> seen;
    {
      DaemonCommit commit("[test] ");
      const std::string before = std::exchange(part, "two");
      ASSERT_TRUE(commit.Write(dir_ / "a.conf", part + "\n", 0644));
      commit.OnPutBack([&part, before] { part = before; });
      if (c.abandon) {
        EXPECT_FALSE(commit.Write(dir_ / "a.conf" / "not-a-folder", "x", 0644));
      } else {
        auto taken = commit.Take([&]() -> core::Result<void> {
          seen.push_back(part + "|" + Bytes("a.conf"));
          if (!c.accept && seen.size() == 1) {
            return core::Fail(core::Error("refused"));
          }
          return {};
        });
        EXPECT_EQ(taken.has_value(), c.accept);
      }
    }
    EXPECT_EQ(part, c.want_part);
    EXPECT_EQ(Bytes("a.conf"), c.want_file);
    EXPECT_EQ(seen, c.want_seen);
  }
}

TEST(WhyItFailed, KeepsTheLinesThatSayWhy) {
  const std::string_view noise[] = {"plugin '"};
  struct Case {
    const char* what;
    std::string output;
    std::string want;
  } cases[] = {
      {"chatter left out, the failing lines kept",
       "plugin 'gcm': failed to load - gcm_plugin_create not found\nno authorities found, 0 unloaded\n"
       "loading connection 'x' failed: invalid value for: esp_proposals, config discarded\n"
       "loaded 0 of 1 connections, 1 failed to load, 0 unloaded\n",
       "loading connection 'x' failed: invalid value for: esp_proposals, config discarded\n"
       "loaded 0 of 1 connections, 1 failed to load, 0 unloaded"},
      {"nothing says fail: the last lines", "\n a\nb\nc\nd\ne\n\n", "b\nc\nd\ne"},
      {"only chatter", "plugin 'x': failed to load\n", ""},
      {"a long line is cut", "error: " + std::string(1000, 'x'), "error: " + std::string(233, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhyItFailed(c.output, noise), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quenzo::host
