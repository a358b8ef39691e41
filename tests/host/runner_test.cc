/*
 * Runs real programs through the system runner and checks what comes back: exit code or signal,
 * collected output, time-out and cancel marks, and start errors. Run handles a command from start
 * to end, while Start returns a process object whose lines are read one at a time before Wait
 * gives the result. Many tests have a shell script write a descendant's pid to a file, which the
 * test polls for and then looks up in /proc. Time limits in the checks are loose upper bounds,
 * well below the sleeps in the scripts, so that a hang shows as a failure. Tests that alter this
 * process's signal settings put them back before checking results.
 */
#include "host/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/process_control.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The script is a single argument to sh -c, so `$$` in it is the pid of the runner's direct child.
Command Sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

// A start failure is recorded here and a default result returned. That default reads as exit
// status 0, so the recorded failure is what tells the caller's test apart from a successful run.
CommandResult MustRun(const Command& c, std::stop_token stop = {}) {
  auto r = DefaultRunner().Run(c, std::move(stop));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : CommandResult{};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using testutil::TempDir;

// A process is gone when it no longer exists or is a zombie: PID 1 may reap
// orphans late.
bool Gone(pid_t pid) {
  auto r = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A process that has been reaped has no /proc entry, so a failed or empty read counts as gone.
  if (!r || !r->has_value()) {
    return true;
  }
  const std::string& stat = **r;
  // The program name stands in parentheses and may itself contain ")", so the last one is searched
  // for. In "12 (a) b) Z 1" the state letter is two characters after the second ")", giving 'Z'.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Polls because a kill takes effect some time after the signal is sent; a single look could still
// find the process.
bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  return testutil::Eventually([&] { return Gone(pid); }, limit);
}

// The pid a script wrote into a file, waiting (up to 30 s) for it to appear.
pid_t PidFrom(const fs::path& file) {
  pid_t pid = 0;
  testutil::Eventually([&] {
    // Opened anew on each try: the shell creates the file before echo fills it, so an early read
    // may find it empty.
    std::ifstream f(file);
    return f >> pid && pid > 0;
  });
  // 0 means no pid arrived in time. Callers must check for it before using the value as a process.
  return pid > 0 ? pid : 0;
}

TEST(RunnerTest, ExitStatus) {
  struct Case {
    Command command;
    int exit_code;
    int signal;
    std::string text;
  };
  // A signalled child keeps exit_code 0, so ok() has to look at the signal as well. An empty text
  // marks the cases expected to be ok.
  const Case cases[] = {
      {Command{.program = "true"}, 0, 0, ""},
      {Command{.program = "false"}, 1, 0, "exit status 1"},
      {Sh("exit 3"), 3, 0, "exit status 3"},
      {Sh("kill -TERM $$"), 0, SIGTERM, "signal: terminated"},
      {Sh("kill -KILL $$"), 0, SIGKILL, "signal: killed"},
      {Command{.program = "/bin/sh", .args = {"-c", "exit 0"}}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FakeRunner::Line(c.command));
    CommandResult r = MustRun(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.ok(), c.text.empty());
    EXPECT_EQ(ExitText(r), c.text);
  }
}

TEST(RunnerTest, StartFailureIsAnError) {
  TempDir dir;
  // The content is a valid script start, so the missing execute permission is the only reason the
  // run is refused.
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    Command command;
    std::string message;
    bool not_found;
  };
  // A bare name is searched for in $PATH, one with a slash is executed as given, hence the
  // different messages. A missing working folder and an empty program name also count as not
  // found; a refused permission does not.
  const Case cases[] = {
      {Command{.program = "quenzo-no-such-program"},
       R"(exec: "quenzo-no-such-program": executable file not found in $PATH)", true},
      {Command{.program = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory", true},
      {Command{.program = plain.string()}, "fork/exec " + plain.string() + ": permission denied", false},
      {Command{.program = "true", .dir = "/nonexistent-dir"}, "chdir /nonexistent-dir: no such file or directory",
       true},
      {Command{.program = ""}, "exec: no command", true},
  };
  for (const Case& c : cases) {
    auto r = DefaultRunner().Run(c.command);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.error().Is(core::ErrorKind::kNotFound), c.not_found) << c.message;
  }
}

TEST(RunnerTest, InputOutputEnvironmentAndFolder) {
  struct Case {
    std::string name;
    Command command;
    std::string output;
  };
  // The printf case repeats its "[%s]" format for each further argument, so the brackets show
  // where each word begins and ends. `$HOME;x` comes out unchanged because no shell sees the
  // arguments.
  const Case cases[] = {
      {"stdin delivered", Command{.program = "cat", .input = "hello\nworld"}, "hello\nworld"},
      {"empty input", Command{.program = "cat", .input = ""}, ""},
      {"no input is /dev/null", Command{.program = "cat"}, ""},
      {"combined", Sh("echo out; echo err >&2; echo out2"), "out\nerr\nout2\n"},
      {"stdout only",
       Command{.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .output = Command::Output::kStdout}, "out\n"},
      {"argument with blanks is one word", Command{.program = "printf", .args = {"[%s]", "a b", "$HOME;x"}},
       "[a b][$HOME;x]"},
      {"extra environment", Command{.program = "sh", .args = {"-c", "echo $QZ_A-$QZ_B"}, .env = {"QZ_A=1", "QZ_B=2"}},
       "1-2\n"},
      {"environment entry replaces", Command{.program = "sh", .args = {"-c", "echo $HOME"}, .env = {"HOME=/qz"}},
       "/qz\n"},
      {"working folder", Command{.program = "pwd", .dir = "/usr"}, "/usr\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = MustRun(c.command);
    EXPECT_TRUE(r.ok()) << ExitText(r);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(RunnerTest, ChildStartsClean) {
  // SIGPIPE ignored and SIGUSR1 blocked in the parent must not reach the
  // child; nor may a descriptor without close-on-exec.
  struct sigaction ign {};
  // An ignored signal stays ignored across exec and the signal mask is inherited too, so the
  // runner has to reset both for the child.
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose

  // /proc/self is resolved by the process that opens it, so grep reports its own signal state and
  // ls below its own descriptors.
  CommandResult sig = MustRun(Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  CommandResult fds = MustRun(Command{.program = "ls", .args = {"/proc/self/fd"}});
  // Started while the parent's signals are still altered, but checked only after they are
  // restored: a failing ASSERT returns at once and would leave later tests with the altered
  // settings.
  auto proc = Start(Command{.program = "sleep", .args = {"10"}});

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // Signals 1 to 31 neither blocked nor ignored. (glibc's posix_spawn leaves
  // its two internal signals, 32 and 33, ignored in the child.)
  std::istringstream lines(sig.output);
  std::string blk_label, blk, ign_label, ignored;
  // The two status lines split at white space into four words: label, hexadecimal mask, label,
  // mask.
  lines >> blk_label >> blk >> ign_label >> ignored;
  EXPECT_EQ(blk_label, "SigBlk:");
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0U) << sig.output;
  EXPECT_EQ(ign_label, "SigIgn:");
  // Bit n-1 stands for signal n, so the 31 low bits cover signals 1 to 31 and the mask drops 32
  // and 33.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0U) << sig.output;
  // An inherited copy of the leaked descriptor would add one more number to this list.
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");  // 3: ls's own listing of the folder
  ASSERT_TRUE(proc.has_value());
  // The time-out kills by group, so the child must lead a group that does not include the test
  // program.
  EXPECT_EQ(::getpgid((*proc)->pid()), (*proc)->pid());  // a process group of its own
}

TEST(RunnerTest, LargeInputAndOutputDoNotDeadlock) {
  // 6 MiB is far more than a pipe holds. If the runner wrote all the input before reading, cat
  // would block on its full output and the runner on its full input.
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // Letters repeat every 26 bytes, with a shift at multiples of 4093 to break the pattern: byte
    // 4093 is 'm' where 'l' would be due (4093 % 26 = 11). A lost or doubled block thus changes
    // the content.
    big[i] = static_cast<char>('a' + i % 26 + (i % 4093 == 0 ? 1 : 0));
  }
  auto start = Clock::now();
  CommandResult r = MustRun(Command{.program = "cat", .input = big, .timeout = 30s});
  EXPECT_TRUE(r.ok()) << ExitText(r);
  EXPECT_EQ(r.output.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.output == big);
  // Output larger than the pipe with no input at all.
  CommandResult out = MustRun(Sh("head -c 5000000 /dev/zero"));
  EXPECT_EQ(out.output.size(), 5000000U);
  EXPECT_LT(Seconds(Clock::now() - start), 20.0);
}

TEST(RunnerTest, InputNobodyReadsCannotRaiseSigpipe) {
  // SIGPIPE at its default action would end this test program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &dfl, &old);
  // The input exceeds the pipe, so writing is still going on when the program exits. The broken
  // pipe must neither kill the test nor turn the program's exit status 0 into a failure.
  CommandResult r = MustRun(Command{.program = "true", .input = std::string(4 << 20, 'x')});
  CommandResult head = MustRun(Command{.program = "head", .args = {"-c", "3"}, .input = std::string(4 << 20, 'y')});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(head.ok());
  EXPECT_EQ(head.output, "yyy");
}

TEST(RunnerTest, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  // The background sleep is the grandchild whose pid is recorded; the second sleep keeps the shell
  // itself running until the time-out. Killing only the shell would leave the grandchild alive.
  Command c = Sh("sleep 100 & echo $! > " + pid_file.string() + "; sleep 100");
  c.timeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  CommandResult r = MustRun(c);
  double took = Seconds(Clock::now() - start);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(ExitText(r), "command timed out");
  // Slightly under the 300 ms limit, to allow for small differences between clocks and rounding.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 3.0);
  pid_t grandchild = PidFrom(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, 2000ms)) << "grandchild " << grandchild << " still runs";
}

TEST(RunnerTest, StopTokenCancels) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  std::stop_source source;
  // The stop comes once the command runs (its script wrote the pid).
  std::jthread stopper([&source, &pid_file] {
    // Used only for its waiting; the pid is read again below. The stop must come from another
    // thread, since MustRun blocks this one.
    PidFrom(pid_file);
    source.request_stop();
  });
  auto start = Clock::now();
  CommandResult r = MustRun(Sh("sleep 100 & echo $! > " + pid_file.string() + "; sleep 100"), source.get_token());
  double took = Seconds(Clock::now() - start);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(ExitText(r), "command cancelled");
  EXPECT_LT(took, 3.0);
  pid_t grandchild = PidFrom(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(grandchild, 2000ms));

  // A stop requested before the run: the program is not started.
  std::stop_source stopped;
  stopped.request_stop();
  CommandResult early = MustRun(Sh("echo started"), stopped.get_token());
  EXPECT_TRUE(early.cancelled);
  EXPECT_EQ(early.output, "");
}

TEST(RunnerTest, DescendantHoldingThePipeDoesNotHangRun) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string script;  // writes the descendant's pid to $1
    std::string output_part;
    double max_seconds;
  };
  // Each descendant inherits the output pipe, so end of file does not come when the shell exits.
  // Run must return on the shell's exit plus a bounded drain instead of waiting out the 30 s
  // sleep.
  const Case cases[] = {
      {"background child", "sleep 30 & echo $! > \"$1\"; echo done", "done\n", 1.5},
      {"daemon in a session of its own", "setsid sleep 30 & echo $! > \"$1\"; echo done", "done\n", 1.5},
      // A descendant that writes on and on: bounded by kMaxDrainAfterExit.
      // It ignores SIGPIPE, or the closed pipe (not the runner) would end it
      // before the check below on a busy machine.
      {"chatty descendant",
       "(trap '' PIPE; while :; do echo x; sleep 0.02; done) 2>/dev/null & echo $! > \"$1\"; echo done", "done\n",
       Seconds(kMaxDrainAfterExit) + 1.5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, so that PidFrom cannot pick up the pid of the case before.
    fs::path pid_file = dir.path() / ("pid" + std::to_string(n++));
    auto start = Clock::now();
    // After the script, "sh" becomes `$0` and the pid file `$1`.
    CommandResult r = MustRun(Command{.program = "sh", .args = {"-c", c.script, "sh", pid_file.string()}});
    double took = Seconds(Clock::now() - start);
    EXPECT_TRUE(r.ok()) << ExitText(r);
    // Searched for rather than compared whole, as the chatty descendant mixes its own "x" lines
    // into the output.
    EXPECT_NE(r.output.find(c.output_part), std::string::npos) << r.output;
    EXPECT_LT(took, c.max_seconds);
    pid_t descendant = PidFrom(pid_file);
    // Must stop the test on 0: kill() with pid 0 would send SIGKILL to the test program's own
    // process group.
    ASSERT_GT(descendant, 0);
    EXPECT_FALSE(Gone(descendant)) << "a normal exit must not kill descendants";
    ::kill(descendant, SIGKILL);
  }
}

TEST(RunnerTest, ManyConcurrentRuns) {
  constexpr int kThreads = 16;
  constexpr int kRuns = 15;
  std::atomic<int> failures{0};
  {
    // The inner scope joins the threads when the vector is destroyed, so the count is read only
    // after the last run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRuns; ++i) {
          // Unique to thread and run, such as "3:7", so output that reached the wrong caller is
          // noticed.
          std::string word = std::to_string(t) + ":" + std::to_string(i);
          // cat ends only when every write end of its input is closed: a pipe
          // end leaked into a concurrent child would hang it.
          auto r = DefaultRunner().Run(Command{.program = "cat", .input = word, .timeout = 20s});
          if (!r || !r->ok() || r->output != word) {
            failures.fetch_add(1);
          }
          // The first argument after the script becomes `$0`, so run 5 executes "exit 2".
          auto e = DefaultRunner().Run(Command{.program = "sh", .args = {"-c", "exit $0", std::to_string(i % 3)}});
          if (!e || e->exit_code != i % 3) {
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(RunnerTest, OutputAndCapture) {
  auto ok = Output(DefaultRunner(), Command{.program = "echo", .args = {"hi"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "hi\n");

  // Output gives either the text or the error: "broken" is lost here, while Capture below keeps it
  // together with the error.
  auto failed = Output(DefaultRunner(), Sh("echo broken; exit 2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "exit status 2");

  Captured c = Capture(DefaultRunner(), Sh("echo broken; exit 2"));
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.output, "broken\n");
  ASSERT_TRUE(c.error.has_value());
  // The output ends in its own line feed, which is why ": exit status 2" starts on a new line.
  EXPECT_EQ(core::Errorf("failed to apply: %s: %w", c.output, *c.error).Message(),
            "failed to apply: broken\n: exit status 2");
  ASSERT_TRUE(c.result.has_value());
  EXPECT_EQ(c.result->exit_code, 2);

  Captured missing = Capture(DefaultRunner(), Command{.program = "quenzo-no-such-program"});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(missing.error->Is(core::ErrorKind::kNotFound));
  // A program that did not start has an error but no result; one that ran and failed, as above,
  // has both.
  EXPECT_FALSE(missing.result.has_value());
}

TEST(RunnerTest, ExitTextForms) {
  struct Case {
    CommandResult result;
    std::string text;
  };
  // The time-out and cancel marks win over the signal that carried them out. Signal 40 has no
  // name, so its number is shown.
  const Case cases[] = {
      {CommandResult{}, ""},
      {CommandResult{.exit_code = 1}, "exit status 1"},
      {CommandResult{.exit_code = 255}, "exit status 255"},
      {CommandResult{.signal = SIGKILL}, "signal: killed"},
      {CommandResult{.signal = SIGTERM}, "signal: terminated"},
      {CommandResult{.signal = SIGSEGV}, "signal: segmentation fault"},
      {CommandResult{.signal = 40}, "signal: signal 40"},
      {CommandResult{.signal = SIGKILL, .timed_out = true}, "command timed out"},
      {CommandResult{.signal = SIGKILL, .cancelled = true}, "command cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitText(c.result), c.text);
  }
}

// A process's start as /proc gives it lies between the instants around its
// start (less one clock tick, as /proc counts in ticks); a reaped one has
// none.
TEST(ProcessTest, StartTimeOfAStartedProcess) {
  // The length of one /proc clock tick: at 100 ticks a second, 10,000 microseconds.
  const auto tick = std::chrono::microseconds(1'000'000 / sysconf(_SC_CLK_TCK));
  const auto before = std::chrono::system_clock::now();
  auto p = Start({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(p);
  const auto after = std::chrono::system_clock::now();
  const pid_t pid = (*p)->pid();
  auto started = StartTime(pid);
  ASSERT_TRUE(started);
  // A start counted in whole ticks can read up to one tick early, so only the lower bound gets
  // slack, with 5 ms on top.
  EXPECT_GE(*started, before - tick - std::chrono::milliseconds(5));
  EXPECT_LE(*started, after);
  (*p)->Kill();
  (*p)->Wait();
  // Holds only after Wait: a killed but unreaped child is a zombie and keeps its /proc entry.
  EXPECT_FALSE(StartTime(pid));
  EXPECT_FALSE(StartTime(0));
}

TEST(ProcessTest, ReadsLinesThenEnds) {
  auto p = Start(Sh("for i in 1 2 3; do echo line$i; sleep 0.01; done; printf tail"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<std::string> lines;
  // ReadLine gives no value at the end of the output. The final "tail" has no line feed and still
  // counts as a line.
  while (auto line = (*p)->ReadLine()) {
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"line1", "line2", "line3", "tail"}));
  CommandResult r = (*p)->Wait();
  EXPECT_TRUE(r.ok());
  // Lines already read are not handed out a second time by Wait.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ((*p)->Wait().exit_code, 0);  // the same result again
}

TEST(ProcessTest, KillFromAnotherThread) {
  auto p = Start(Sh("echo ready; exec sleep 100"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ReadLine(), "ready");
  // Declared after p, so it is joined before p is destroyed and Kill cannot run on a dead object.
  // The delay makes it likely that ReadLine is already blocked.
  std::jthread killer([&p] {
    std::this_thread::sleep_for(100ms);
    (*p)->Kill();
  });
  auto start = Clock::now();
  // The kill closes the child's end of the pipe, which is what ends this blocked read.
  EXPECT_EQ((*p)->ReadLine(), std::nullopt);
  CommandResult r = (*p)->Wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(Seconds(Clock::now() - start), 3.0);
  (*p)->Kill();  // after the reap: does nothing
}

TEST(ProcessTest, StopLeavesTheChildRunningAndTheDestructorKillsIt) {
  pid_t pid = 0;
  {
    auto p = Start(Command{.program = "sleep", .args = {"100"}});
    ASSERT_TRUE(p.has_value());
    pid = (*p)->pid();
    std::stop_source source;
    std::jthread stopper([&source] {
      std::this_thread::sleep_for(100ms);
      source.request_stop();
    });
    // The stop ends this one read only, unlike a stop passed to Run, which cancels the command.
    EXPECT_EQ((*p)->ReadLine(source.get_token()), std::nullopt);
    EXPECT_FALSE(Gone(pid));
  }
  // Checked at once, without polling, so the child must have ended before the destructor returns.
  EXPECT_TRUE(Gone(pid));  // killed and reaped
}

TEST(ProcessTest, TimeoutEndsTheOutput) {
  Command c = Sh("echo a; sleep 100");
  c.timeout = std::chrono::milliseconds(300);
  auto p = Start(c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ReadLine(), "a");
  // The script still sleeps at this point, so the end comes from the 300 ms limit, which applies
  // although Wait has not been called yet.
  EXPECT_EQ((*p)->ReadLine(), std::nullopt);
  CommandResult r = (*p)->Wait();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, WaitCollectsWhatWasNotRead) {
  auto p = Start(Command{.program = "printf", .args = {"one\ntwo\nthree"}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ReadLine(), "one");
  CommandResult r = (*p)->Wait();
  EXPECT_TRUE(r.ok());
  // Only the unread remainder, with its line feeds as written; "one" is not repeated.
  EXPECT_EQ(r.output, "two\nthree");
}

}  // namespace
}  // namespace quenzo::host
