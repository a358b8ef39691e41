// Running host programs: the one way the daemon starts a child process.
//
// A Command is a program and its argument list, run directly (never through a
// shell). Run waits for it and returns what it printed and how it ended;
// RunLines hands the output over line by line while the command runs, for
// clients whose answers can run to millions of lines (a routing daemon's full
// table) or that report as they go (ping); Start gives a long-running child
// whose standard output is read line by line.
//
// How a child is run (SystemRunner's Run and RunLines, and Start: one spawner):
//  - The program is looked up in the daemon's PATH when it has no '/'
//    (a default PATH that includes the sbin folders when PATH is unset).
//  - The child runs in a process group of its own, with an empty signal mask,
//    every signal at its default action (but glibc's two internal ones, 32 and
//    33, which posix_spawn leaves ignored), and no descriptors but 0, 1, 2.
//  - Standard input is Command::input through a pipe (closed once written),
//    else /dev/null. Standard output, and standard error too for
//    Output::kCombined, go to one pipe; for kStdout standard error goes to
//    /dev/null.
//  - Input and output are pumped together, so large inputs and outputs
//    cannot deadlock. SIGPIPE cannot hurt the caller.
//  - On time-out or cancellation the whole process group gets SIGKILL.
//  - After the child itself has exited, its output is read until end of file,
//    but a descendant that keeps the pipe open (a daemon that forked into the
//    background) cannot hold Run up: reading stops once no data arrived for
//    kLingerAfterExit, or kMaxDrainAfterExit after the exit at the latest.
//    Descendants are not killed after a normal exit: starting daemons is what
//    some commands are for.
//  - The child is reaped with waitid on its own pid; the daemon must neither
//    ignore SIGCHLD nor reap children it did not start.
//
// Run, RunLines and Start are safe to call from many threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenzo::host {

// Every member has an initialiser, so designated initialisers
// (Command{.program = "ip", .args = {...}}) compile without warnings.
struct Command {
  // Looked up in PATH when it has no '/'.
  std::string program{};
  // argv[1..]; never a shell.
  std::vector<std::string> args{};
  // Written to standard input, which is then closed; without it standard
  // input is /dev/null.
  std::optional<std::string> input{};
  // kCombined: standard output and standard error in one text, in the order
  // written. kStdout: standard output only, standard error discarded.
  enum class Output { kCombined, kStdout } output = Output::kCombined;
  // 0 = none. When it passes, the process group is killed.
  std::chrono::milliseconds timeout{0};
  // Extra "K=V" entries added to the inherited environment; an entry replaces
  // an inherited one of the same name.
  std::vector<std::string> env{};
  // Working directory; empty = the daemon's.
  std::string dir{};
};

struct CommandResult {
  // The exit status when the child exited, else 0 (-1 when it was reaped by
  // someone else and its status is unknown).
  int exit_code = 0;
  // The signal that ended the child, else 0.
  int signal = 0;
  // The time-out passed and the group was killed.
  bool timed_out = false;
  // The stop token asked for a stop and the group was killed.
  bool cancelled = false;
  std::string output{};

  // Exited with status 0, not killed, not timed out, not cancelled.
  bool ok() const { return exit_code == 0 && signal == 0 && !timed_out && !cancelled; }
};

// How a command ended, in the system's message form: "exit status 1",
// "signal: killed", "signal: terminated", "command timed out",
// "command cancelled"; "" for a result that is ok().
std::string ExitText(const CommandResult& result);

// The name of a signal as in ExitText ("killed", "hangup", "signal 40").
std::string SignalName(int signal);

// Gets each line of a command's output without its "\n" (a last line
// without one counts too). The view is valid for the call only.
using LineSink = std::function<void(std::string_view line)>;

// A child whose output the caller's own event loop reads, instead of a
// thread that waits on it: the caller takes the output descriptor and
// watches it among its others, so a running child costs a descriptor and a
// process, not a thread. Made by CommandRunner::Spawn.
class Child {
 public:
  // Kills the child's group unless it was reaped, and reaps it.
  virtual ~Child() = default;
  // The read end of the child's output (as Command::output says),
  // non-blocking and close-on-exec; the caller owns it from now on and
  // closes it. -1 on later calls.
  virtual int TakeOutput() = 0;
  // SIGKILL to the child's process group unless it was reaped; from any
  // thread at any time.
  virtual void Kill() = 0;
  // Gives the child up to grace to exit by itself (its output has ended),
  // then kills its group and reaps it. It may wait that long and for the
  // reap: not for an event loop's own thread. The result's output is
  // empty; later calls return the same result.
  virtual CommandResult Finish(std::chrono::milliseconds grace) = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end. An Error only when the program could not be
  // started: `exec: "foo": executable file not found in $PATH` (kind
  // kNotFound), `fork/exec /x: permission denied`, `chdir /d: no such file or
  // directory`. Everything else, failures of the program included, is a
  // CommandResult. When stop was requested before the call, the program is
  // not started and the result says cancelled.
  virtual core::Result<CommandResult> Run(const Command& command, std::stop_token stop = {}) = 0;

  // Runs the command as Run does and hands its output to sink line by line
  // as it arrives; the result's output is empty. Memory stays bounded by the
  // longest line, so an answer of millions of lines is never held whole.
  // The sink runs on the calling thread and may ask the stop token to stop
  // (the group is then killed and the result says cancelled). Errors as for
  // Run. The system runner and the recording fake stream; this default, for
  // a runner of one test, runs Run and hands the lines over afterwards.
  virtual core::Result<CommandResult> RunLines(const Command& command, const LineSink& sink, std::stop_token stop = {});

  // Starts the command as Run does and returns at once with the child,
  // whose output the caller reads from its descriptor. The Command's
  // timeout is not applied (the reader bounds the child's time and kills
  // it); a Command with input is refused. Errors as for Run. This default,
  // for a runner of one test, runs Run and hands its output over through a
  // pipe that already holds it all.
  virtual core::Result<std::unique_ptr<Child>> Spawn(const Command& command);
};

// The real runner. Stateless: one object can serve every thread.
class SystemRunner final : public CommandRunner {
 public:
  core::Result<CommandResult> Run(const Command& command, std::stop_token stop = {}) override;
  core::Result<CommandResult> RunLines(const Command& command, const LineSink& sink,
                                       std::stop_token stop = {}) override;
  core::Result<std::unique_ptr<Child>> Spawn(const Command& command) override;
};

// runner.RunLines(command, sink, stop), for callers that hold the runner by
// reference:
//
//   auto r = host::RunLines(runner, {.program = "birdc", .args = {"show route"},
//                                    .timeout = 30s},
//                           [&](std::string_view line) { parser.Line(line); });
core::Result<CommandResult> RunLines(CommandRunner& runner, const Command& command, const LineSink& sink,
                                     std::stop_token stop = {});

// The process-wide SystemRunner.
CommandRunner& DefaultRunner();

// After the child exited: stop reading when no output arrived for this long...
inline constexpr std::chrono::milliseconds kLingerAfterExit{100};
// ...or this long after the exit at the latest.
inline constexpr std::chrono::milliseconds kMaxDrainAfterExit{2000};

// A finished command as most callers want it: the output (also on failure,
// for messages such as "failed to X: %s: %w" with the output and the error)
// and the error, if the command could not be started or did not end ok().
// The error's message is the start failure's, or ExitText of the result.
struct Captured {
  std::string output;
  std::optional<core::Error> error;
  // Present when the program was started; its output was moved to output.
  std::optional<CommandResult> result;

  bool ok() const { return !error.has_value(); }
};

// Runs the command; never fails on its own, the error is in the answer.
Captured Capture(CommandRunner& runner, const Command& command, std::stop_token stop = {});

// Runs the command and returns its output when it ended ok(); otherwise an
// Error whose message is the start failure's or ExitText's ("exit status 2").
// Callers that need the output of a failed command use Capture.
core::Result<std::string> Output(CommandRunner& runner, const Command& command, std::stop_token stop = {});

// Looks a program up as Run does: a name with '/' is taken as it is (it must
// exist and be executable), else the first executable regular file of that
// name in PATH.
core::Result<std::string> LookPath(std::string_view program);

// A long-running child whose output is read line by line (live ping).
// Start it with Start; the Command's timeout, output mode, environment,
// folder and input apply as in Run (input is written while lines are read).
// ReadLine and Wait belong to one thread at a time; Kill may be called from
// any thread at any time. The destructor kills the group and reaps the child.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output without its "\n" (a last line without one
  // counts too). nullopt at the end of the output (see kLingerAfterExit) or
  // when stop was requested (the child is then left running: Kill it, Wait or
  // read on). When the time-out passes the group is killed, and the output
  // ends soon after.
  std::optional<std::string> ReadLine(std::stop_token stop = {});

  // Sends SIGKILL to the child's process group, unless it was already reaped.
  void Kill();

  // Reads the rest of the output (into the result's output, after what
  // ReadLine has not returned yet), waits for the child and reaps it. The
  // time-out applies; a stop request kills the group and the result says
  // cancelled. Later calls return the same result.
  CommandResult Wait(std::stop_token stop = {});

  // Wait, handing the rest of the output to sink line by line instead
  // (what ReadLine has read but not returned yet comes first); the result's
  // output is empty.
  CommandResult WaitLines(const LineSink& sink, std::stop_token stop = {});

  // For Spawn: hands the output descriptor over (see Child::TakeOutput).
  int TakeOutput();
  // For Spawn: see Child::Finish.
  CommandResult FinishWithin(std::chrono::milliseconds grace);

  class Pump;  // the descriptors and the poll loop, in runner.cc

 private:
  friend core::Result<std::unique_ptr<Process>> Start(const Command& command);
  Process(pid_t pid, std::unique_ptr<Pump> pump);
  // Waits for the exit and reaps the child; idempotent.
  void Reap();
  // Wait and WaitLines: with a sink, complete lines leave the output as they
  // arrive.
  CommandResult Finish(const LineSink* sink, std::stop_token stop);
  // Closes the descriptors, reaps the child and keeps the result.
  CommandResult Settle(std::string output);

  pid_t pid_;
  std::unique_ptr<Pump> pump_;
  std::string buffer_;  // read but not yet returned by ReadLine
  std::mutex reap_mu_;  // guards reaped_ against Kill from other threads
  bool reaped_ = false;
  int exit_code_ = 0;  // set by Reap
  int signal_ = 0;
  std::optional<CommandResult> result_;
};

// Starts a long-running child; an Error as for CommandRunner::Run.
core::Result<std::unique_ptr<Process>> Start(const Command& command);

}  // namespace quenzo::host
