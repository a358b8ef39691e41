// A daemon's control pipe for tests, read the way xl2tpd reads its own: the
// FIFO is made at the path given; each read is one command (two commands in
// one read become one garbled command, as xl2tpd takes them); a command of
// the form "@ANSWER COMMAND" gets its answer written into ANSWER, which is
// then closed and removed. What it answers is the test's to say.
//
//   testutil::FakeControlPipe xl2tpd(dir / "l2tp-control");   // "00 OK" to all
//   xl2tpd.SetAnswer([](const std::string& c) -> std::optional<std::string> {
//     return c.starts_with("c ") ? "01 No such tunnel 'x'\n" : "00 OK\n";
//   });
//   ... EXPECT_THAT(xl2tpd.Commands(), ElementsAre("d hq", "c hq"));
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quenzo::testutil {

class FakeControlPipe {
 public:
  // The answer to a command; nullopt: none at all (a daemon that hangs).
  using Answer = std::function<std::optional<std::string>(const std::string& command)>;

  // Makes the FIFO at path anew, or opens the one there (a daemon that
  // opens its end again).
  enum Open { kMakeIt, kOpenAsItIs };
  explicit FakeControlPipe(std::filesystem::path path, Open open = kMakeIt);
  // Stops reading and removes the pipe.
  ~FakeControlPipe();
  FakeControlPipe(const FakeControlPipe&) = delete;
  FakeControlPipe& operator=(const FakeControlPipe&) = delete;

  void SetAnswer(Answer answer);
  // The commands read so far, in order, without their answer path and line
  // feed.
  std::vector<std::string> Commands() const;
  void ClearCommands();

 private:
  void Serve(std::stop_token stop);

  const std::filesystem::path path_;
  int fd_ = -1;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> commands_;
  std::jthread reader_;
};

}  // namespace quenzo::testutil
