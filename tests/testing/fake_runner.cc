/*
 * Records commands and answers them from scripted rules. Expect appends a rule, and the rule's
 * setters store a handler in it; Run logs the command, picks the newest matching rule under the
 * lock and calls a copy of its handler after releasing it. RunLines builds on Run and cuts the
 * output into lines. The query methods read the same call list under the lock, whereas the rule
 * setters take none.
 */
#include "testing/fake_runner.h"

#include <algorithm>
#include <utility>

namespace quenzo::host {

namespace {

bool HasPrefix(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  // The size test must come first, since std::equal reads as many arguments as the prefix has. An
  // empty prefix matches any arguments.
  return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

}  // namespace

FakeRunner::Rule& FakeRunner::Rule::Returns(CommandResult result) {
  // The handler owns the result and returns a copy each time, so one rule can answer repeatedly.
  // Returns, Fails and Calls all set handler_, so the last one called counts.
  handler_ = [result = std::move(result)](const Command&) -> core::Result<CommandResult> { return result; };
  return *this;
}

FakeRunner::Rule& FakeRunner::Rule::Returns(std::string output, int exit_code) {
  CommandResult result;
  result.output = std::move(output);
  result.exit_code = exit_code;
  return Returns(std::move(result));
}

FakeRunner::Rule& FakeRunner::Rule::Fails(core::Error error) {
  handler_ = [error = std::move(error)](const Command&) -> core::Result<CommandResult> { return core::Fail(error); };
  return *this;
}

FakeRunner::Rule& FakeRunner::Rule::Calls(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

FakeRunner::Rule& FakeRunner::Rule::Once() {
  once_ = true;
  return *this;
}

bool FakeRunner::Rule::Matches(const Command& command) const {
  return !(once_ && used_) && command.program == program_ && HasPrefix(command.args, prefix_);
}

FakeRunner::Rule& FakeRunner::Expect(std::string program, std::vector<std::string> prefix) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule(std::move(program), std::move(prefix)));
  return rules_.back();
}

core::Result<CommandResult> FakeRunner::Run(const Command& command, std::stop_token stop) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the stop check and the rule, so cancelled and failing commands are listed
    // too.
    calls_.push_back(command);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->Matches(command)) {
        // Marked under the same lock as the match, so two threads cannot both take a Once rule. A
        // stopped command uses the rule up as well.
        it->used_ = true;
        handler = it->handler_;
        break;
      }
    }
  }
  if (stop.stop_requested()) {
    CommandResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  // Reached without a matching rule, and also with a rule that was given no answer.
  if (!handler) {
    return CommandResult{};
  }
  return handler(command);
}

core::Result<CommandResult> FakeRunner::RunLines(const Command& command, const LineSink& sink, std::stop_token stop) {
  auto result = Run(command, stop);
  if (!result || result->cancelled) {
    return result;
  }
  // Moves the text out of the result: the caller gets the lines through the sink and only the
  // status in the return value.
  std::string output = std::exchange(result->output, std::string());
  std::string_view rest(output);
  while (!rest.empty()) {
    if (stop.stop_requested()) {
      result->cancelled = true;
      break;
    }
    std::size_t nl = rest.find('\n');
    // The line is a view into output, valid only during the sink call. "a\nb" gives "a" and "b",
    // "a\n" gives just "a", and "a\n\nb" has an empty line in the middle.
    sink(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return result;
}

std::vector<Command> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakeRunner::Line(const Command& command) {
  std::string line = command.program;
  for (const std::string& a : command.args) {
    line += ' ';
    line += a;
  }
  return line;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const Command& c : calls_) {
    lines.push_back(Line(c));
  }
  return lines;
}

std::vector<std::string> FakeRunner::CallLines(std::string_view program) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const Command& c : calls_) {
    if (c.program == program) {
      lines.push_back(Line(c));
    }
  }
  return lines;
}

std::size_t FakeRunner::Count(std::string_view program, const std::vector<std::string>& prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Command& c) {
    return c.program == program && HasPrefix(c.args, prefix);
  }));
}

void FakeRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace quenzo::host
