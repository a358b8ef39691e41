/*
 * Checks the log store from three sides: how a raw line becomes topics and a message, how a full
 * ring is listed and filtered, and how the process-wide log feeds it. The first three tests build
 * Loggers of their own, so nothing carries over between them. The last one needs the process-wide
 * store and a redirected standard error, so a forked child does the logging and the parent judges
 * its exit status and the captured text.
 */
#include "logging/log_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quenzo::logging {
namespace {

TEST(LogStore, CaptureClassifiesAndStripsDate) {
  struct Case {
    std::string line;  // as the standard log writes it
    std::string topics;
    std::string message;
  };
  // A recognised area decides the topic before the wording does: "[Auth] Failed to load users"
  // stays auth,info, while "HTTP server failed: bind" names no area and becomes system,error.
  const Case cases[] = {
      {"2026/12/14 08:00:00 [NetSync] Restored IP 10.0.0.1/24 on interface eth1\n", "system,info",
       "[NetSync] Restored IP 10.0.0.1/24 on interface eth1"},
      {"2026/12/14 08:00:00 [DHCP-Server] Error loading config: bad json", "dhcp,info",
       "[DHCP-Server] Error loading config: bad json"},
      {"2026/12/14 08:00:00 [Auth] Failed to load users, initializing default: x", "auth,info",
       "[Auth] Failed to load users, initializing default: x"},
      {"2026/12/14 08:00:00 User LOGIN accepted", "auth,info", "User LOGIN accepted"},
      {"2026/12/14 08:00:00 Added route 10.0.0.0/8", "route,info", "Added route 10.0.0.0/8"},
      {"2026/12/14 08:00:00 iptables-restore ran", "firewall,info", "iptables-restore ran"},
      {"2026/12/14 08:00:00 Firewall applied", "firewall,info", "Firewall applied"},
      {"2026/12/14 08:00:00 [DynamicRouting] Config load warning: missing, initializing defaults", "system,info",
       "[DynamicRouting] Config load warning: missing, initializing defaults"},
      {"2026/12/14 08:00:00 [DynamicRouting] Config load warning: read failed, initializing defaults", "system,error",
       "[DynamicRouting] Config load warning: read failed, initializing defaults"},
      {"2026/12/14 08:00:00 HTTP server failed: bind", "system,error", "HTTP server failed: bind"},
      // 20 bytes or less: the leading date stays.
      {"2026/12/14 08:00:00 ", "system,info", "2026/12/14 08:00:00"},
      {"2026/12/14 08:00 abc", "system,info", "2026/12/14 08:00 abc"},
      // Not a date: unchanged.
      {"  plain message without date  ", "system,info", "plain message without date"},
      // Inner line breaks stay in one entry; only the ends are trimmed.
      {"2026/12/14 08:00:00 first\nsecond\n", "system,info", "first\nsecond"},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, which is why the id is 1 every time.
    Logger store;
    CaptureLine(store, c.line);
    auto entries = store.List(0, "");
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].topics, c.topics) << c.line;
    EXPECT_EQ(entries[0].message, c.message) << c.line;
    EXPECT_EQ(entries[0].id, 1);
  }
  Logger store;
  // A line that is nothing but whitespace trims to empty and makes no entry.
  CaptureLine(store, " \n\t ");
  EXPECT_TRUE(store.List(0, "").empty());
}

TEST(LogStore, RingOverflowKeepsNewest) {
  Logger store;
  // One more than the 2000 entries the ring holds: id 1 is dropped and the list starts at id 2.
  for (int i = 1; i <= 2001; ++i) {
    store.Add("system,info", "m" + std::to_string(i));
  }
  auto all = store.List(0, "");
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().id, 2);
  EXPECT_EQ(all.front().message, "m2");
  EXPECT_EQ(all.back().id, 2001);
  // Ids must rise by exactly one across the point where the ring wraps, so the list is oldest
  // first with no gap or repeat.
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i].id, all[i - 1].id + 1);
  }
  // Further wrap-arounds keep the order.
  for (int i = 2002; i <= 4500; ++i) {
    store.Add("system,info", "m" + std::to_string(i));
  }
  auto later = store.List(3, "");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].id, 4498);
  EXPECT_EQ(later[2].id, 4500);
}

TEST(LogStore, ListLimitAndFilter) {
  Logger store;
  store.Add("auth,info", "one");
  store.Add("system,info", "two has Auth in text");
  store.Add("system,error", "three");
  store.Add("auth,warning", "four");
  store.Add("system,info", "five");
  store.Add("system,info", "six");

  struct Case {
    int limit;
    std::string filter;
    std::vector<std::string> messages;
  };
  // Zero or a negative limit means no limit. The filter ignores case and looks at topics and
  // message alike, so "AUTH" also finds "two has Auth in text". The limit counts matches, not
  // entries: "auth" matches one, two and four, and limit 2 keeps the newest two. Cutting to the
  // last two entries first would leave five and six, and no match.
  const Case cases[] = {
      {0, "", {"one", "two has Auth in text", "three", "four", "five", "six"}},
      {-1, "", {"one", "two has Auth in text", "three", "four", "five", "six"}},
      {100, "", {"one", "two has Auth in text", "three", "four", "five", "six"}},
      {5, "", {"two has Auth in text", "three", "four", "five", "six"}},
      {0, "AUTH", {"one", "two has Auth in text", "four"}},
      {2, "auth", {"two has Auth in text", "four"}},
      {0, "error", {"three"}},
      {0, "nothing matches", {}},
  };
  for (const auto& c : cases) {
    auto got = store.List(c.limit, c.filter);
    std::vector<std::string> messages;
    for (const auto& e : got) {
      messages.push_back(e.message);
    }
    EXPECT_EQ(messages, c.messages) << "limit " << c.limit << " filter " << c.filter;
  }
}

// Runs in a child so that redirecting standard error cannot disturb the test
// runner: Printf reaches standard error and the store, Log only the store.
TEST(LogStore, StandardLogAndDirectEntries) {
  // A writable array, since mkstemp puts the chosen name in place of the X's; the parent later
  // opens and unlinks the file by that name.
  char path[] = "/tmp/quenzo-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fd, 2);
    Printf("before store %d", 1);  // not captured: the store does not exist yet
    Logger& store = GetLogger();
    Printf("[Auth] login ok for %q", "admin");
    Log("certs,info", "certificate %s created", "web");
    auto entries = store.List(0, "");
    // An expectation failing in the child would not reach the parent's test result, so the checks
    // fold into one flag that travels as the exit status. The size of 2 also proves that the line
    // printed before GetLogger was not stored.
    bool ok = entries.size() == 2 && entries[0].topics == "auth,info" &&
              entries[0].message == "[Auth] login ok for \"admin\"" && entries[1].topics == "certs,info" &&
              entries[1].message == "certificate web created" && &GetLogger() == &store;
    // _exit flushes no stdio buffers and runs no exit handlers, so flushing has to come first.
    // Leaving this way also keeps the child from going on as a second test runner.
    Flush();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting before the file is read ensures that the child has written all its output.
  waitpid(pid, &status, 0);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "store contents differ; stderr was:\n" << text.str();
  std::string err = text.str();
  EXPECT_NE(err.find(" before store 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" [Auth] login ok for \"admin\"\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("certificate web created"), std::string::npos) << err;
  // "YYYY/MM/DD HH:MM:SS " prefix on every line.
  ASSERT_GE(err.size(), 20u);
  // Offsets within the first line: in "2026/12/14 08:00:00 " the slashes are at 4 and 7, the
  // spaces at 10 and 19, and the first colon at 13.
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[10], ' ');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err[19], ' ');
}

}  // namespace
}  // namespace quenzo::logging
