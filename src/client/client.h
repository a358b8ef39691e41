// quenzo-cli: the client of the daemon's command port. It relays an
// interactive terminal session, or logs in with a given user name and
// password, runs one command and copies the answer to standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenzo::client {

inline constexpr const char* kDefaultAddr = "127.0.0.1:8282";
inline constexpr std::chrono::seconds kConnectTimeout{3};
// How long the automatic login waits for the daemon's answer to the password.
inline constexpr std::chrono::seconds kLoginReplyTimeout{60};

struct Options {
  std::string addr = kDefaultAddr;
  std::string user;
  std::string password;
  std::string command;
  // Write plain lines (for output that is no terminal: a pipe, a file).
  bool plain = false;
};

struct Parsed {
  std::optional<Options> options;  // empty: exit with exit_code after writing message
  int exit_code = 0;
  std::string message;  // for standard error
};

// Parses -addr, -u, -p and -c (one or two leading dashes, the value as the
// next word or after "="; exact names only). A bad option gives exit code 2
// and the usage text, -h or -help exit code 0 and the usage text. The value
// of -p is overwritten in argv once read, so that other users of the host
// cannot read it from the process's command line.
Parsed ParseOptions(int argc, char** argv);
std::string UsageText(std::string_view program);

// Removes the Telnet commands from the daemon's bytes (negotiations and
// subnegotiations; IAC IAC is one 255), keeping its state between pieces.
class TelnetStripper {
 public:
  std::string Feed(std::string_view in);

 private:
  enum class State : std::uint8_t { kData, kCommand, kOption, kSub, kSubCommand };
  State state_ = State::kData;
};

// The daemon's terminal text as plain lines: escape sequences (colours,
// cursor moves) and carriage returns dropped, keeping its state between
// pieces.
class PlainText {
 public:
  std::string Feed(std::string_view in);

 private:
  bool escape_ = false;  // inside an escape sequence
};

// Connects to "HOST:PORT" ("[V6]:PORT"; an empty host is this machine)
// within the time-out; the socket, or -1.
int Connect(const std::string& addr, std::chrono::milliseconds timeout);

// The two lines written to err_fd when the connection cannot be made.
std::string ConnectFailure(const std::string& addr);

// One command: the automatic login when user and password are both given,
// then the command and "quit" (and the end of input: the connection is
// half-closed), then everything the daemon sends until it closes, without
// Telnet commands (and as plain lines when options.plain).
// A failed login is reported on err_fd and nothing more is sent. Returns the
// exit status (0, or 1 after a failed login).
int RunOneShot(int conn, const Options& options, int out_fd, int err_fd);

struct RelayOptions {
  // Write plain lines.
  bool plain = false;
  // When the input ends (a pipe or file fed in), close the sending side of
  // the connection and relay the daemon's answers until it closes, rather
  // than ending at once.
  bool wait_for_answer = false;
  // The daemon's text already read (without Telnet commands), written first.
  std::string first{};
};

// The refusal of -u or -p given alone for input from a pipe or a file.
inline constexpr std::string_view kHalfLogin =
    "Error: -u and -p log in together: give both, or neither and put the login in the input";

// Input from a pipe or a file without -c: the automatic login when -u and
// -p are given (both, or the refusal above and exit status 2), then the
// input's lines relayed to the daemon and its answers to out_fd until it
// closes. Returns the exit status (0, 1 after a failed login, 2).
int RunPiped(int conn, const Options& options, int in_fd, int out_fd, int err_fd);

// Relays in_fd to the connection and the connection (without Telnet
// commands) to out_fd until either side ends. Returns when the first
// direction has ended (with wait_for_answer: when the daemon's side has).
void Relay(int conn, int in_fd, int out_fd, RelayOptions options = {});

}  // namespace quenzo::client
