// A CommandRunner for tests: records every command and answers from a script.
//
//   host::FakeRunner fake;
//   fake.Expect("ip", {"link", "add"}).Returns("", 2);          // exit status 2
//   fake.Expect("bird", {"-p"}).Fails(core::Error("..."));       // start failure
//   fake.Expect("wg", {"genkey"}).Returns("KEY\n");
//   fake.Expect("ip").Calls([](const host::Command& c) { ... });
//   ... code under test runs commands through `fake` ...
//   EXPECT_THAT(fake.CallLines(), ElementsAre("ip link add br0 type bridge"));
//
// A command is answered by the most recently added rule whose program equals
// the command's and whose arguments are a prefix of the command's; a rule
// made Once() answers one command only. Without a matching rule the answer
// is exit status 0 with empty output. RunLines answers from the same rules
// and hands the answer's output over line by line; a stop requested from the
// sink ends the handing over and the result says cancelled, as with the real
// runner. Commands may run from many threads at once; script the rules
// before that.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/runner.h"

namespace quenzo::host {

class FakeRunner final : public CommandRunner {
 public:
  using Handler = std::function<core::Result<CommandResult>(const Command&)>;

  class Rule {
   public:
    // Answers with this result.
    Rule& Returns(CommandResult result);
    // Answers with this output and exit status.
    Rule& Returns(std::string output, int exit_code = 0);
    // The program "could not be started": Run returns this error.
    Rule& Fails(core::Error error);
    // Answers with what the callback returns (called without the fake's lock).
    Rule& Calls(Handler handler);
    // The rule answers one command, then no longer matches.
    Rule& Once();

   private:
    friend class FakeRunner;
    Rule(std::string program, std::vector<std::string> prefix)
        : program_(std::move(program)), prefix_(std::move(prefix)) {}
    bool Matches(const Command& command) const;

    std::string program_;
    std::vector<std::string> prefix_;
    Handler handler_;
    bool once_ = false;
    bool used_ = false;
  };

  // A rule for the program with arguments that begin with prefix. The
  // reference stays valid for the life of the fake.
  Rule& Expect(std::string program, std::vector<std::string> prefix = {});

  core::Result<CommandResult> Run(const Command& command, std::stop_token stop = {}) override;
  core::Result<CommandResult> RunLines(const Command& command, const LineSink& sink,
                                       std::stop_token stop = {}) override;

  // Every command run so far, in order.
  std::vector<Command> Calls() const;
  // The same as lines: program and arguments joined by single blanks,
  // "ip link add br0 type bridge".
  std::vector<std::string> CallLines() const;
  // The lines of the commands of one program only.
  std::vector<std::string> CallLines(std::string_view program) const;
  // How many commands of the program with arguments beginning with prefix
  // were run.
  std::size_t Count(std::string_view program, const std::vector<std::string>& prefix = {}) const;
  // Forgets the recorded commands (the rules stay).
  void ClearCalls();

  // A command as a line, as in CallLines.
  static std::string Line(const Command& command);

 private:
  mutable std::mutex mu_;
  std::list<Rule> rules_;  // a list: Expect hands out references
  std::vector<Command> calls_;
};

}  // namespace quenzo::host
