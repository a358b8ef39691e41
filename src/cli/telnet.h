// The command port's minimal Telnet layer.
//
// On accept the daemon sends IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC
// DONT LINEMODE. Input: commands are removed (subnegotiations with all they
// carry), IAC IAC is one byte 255, DO ECHO and DO SUPPRESS-GO-AHEAD are
// answered WILL, other DO and every DONT are answered WONT, WILL and WONT
// get no answer, and CR, CR LF and CR NUL each become one LF. An option is
// answered only when its answer differs from the last one sent for it, so a
// repeated request (a flood of them) is answered once. Output: a CR is put
// before every LF that has none, so that each line ends in exactly one
// CR LF whether its writer (the line editor writes CR LF, a listing LF)
// ended it with LF or with CR LF.
//
// The filter keeps its whole parse state between reads, so a command, a
// subnegotiation or a CR LF cut by the end of one read is taken exactly as if
// it had come in one piece.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/terminal.h"

namespace quenzo::cli::telnet {

inline constexpr unsigned char kIAC = 255;
inline constexpr unsigned char kDONT = 254;
inline constexpr unsigned char kDO = 253;
inline constexpr unsigned char kWONT = 252;
inline constexpr unsigned char kWILL = 251;
inline constexpr unsigned char kSB = 250;
inline constexpr unsigned char kSE = 240;
inline constexpr unsigned char kOptEcho = 1;
inline constexpr unsigned char kOptSuppressGoAhead = 3;
inline constexpr unsigned char kOptLinemode = 34;

// The nine bytes sent on accept, as one write.
inline constexpr std::string_view kNegotiation = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFE\x22";

// The input side, as a state machine over the byte stream.
class InputFilter {
 public:
  // Feeds the bytes of one read: data for the line editor is appended to
  // data, and each option answer (three bytes) to answers.
  void Feed(std::string_view in, std::string& data, std::string& answers);

 private:
  enum class State : std::uint8_t { kData, kCommand, kOption, kAfterCR };
  State state_ = State::kData;
  unsigned char verb_ = 0;
  bool subnegotiation_ = false;
  std::array<unsigned char, 256> answered_{};  // last answer verb per option; 0: none
};

// The output rule: data with a CR put before every LF that does not follow
// a CR; after_cr says that the data before it (an earlier write) ended in
// a CR. 255 is not doubled.
std::string EncodeOutput(std::string_view data, bool after_cr = false);

// One accepted connection of the command port: the negotiation is sent at
// construction; Read filters, Write encodes. The descriptor is the caller's.
class TelnetConn final : public FdTerminal {
 public:
  explicit TelnetConn(int fd);
  core::Result<std::size_t> Read(char* buf, std::size_t size) override;
  core::Result<void> Write(std::string_view data) override;

 private:
  InputFilter filter_;
  std::string scratch_;
  // The last byte written was a CR: a CR LF cut between two writes stays one.
  bool after_cr_ = false;
};

}  // namespace quenzo::cli::telnet
