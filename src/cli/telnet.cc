#include "cli/telnet.h"

namespace quenzo::cli::telnet {

namespace {

unsigned char Reply(unsigned char verb, unsigned char option) {
  unsigned char reply = 0;
  if (verb == kDO) {
    reply = option == kOptEcho || option == kOptSuppressGoAhead ? kWILL : kWONT;
  } else if (verb == kDONT) {
    reply = kWONT;
  }
  return reply;  // 0: WILL and WONT get no answer
}

}  // namespace

void InputFilter::Feed(std::string_view in, std::string& data, std::string& answers) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::kAfterCR:
        state_ = State::kData;
        if (b == '\n' || b == '\0') {
          break;  // the second byte of CR LF or CR NUL
        }
        [[fallthrough]];
      case State::kData:
        if (b == kIAC) {
          state_ = State::kCommand;
        } else if (subnegotiation_) {
          // everything inside a subnegotiation is dropped
        } else if (b == '\r') {
          data.push_back('\n');
          state_ = State::kAfterCR;
        } else {
          data.push_back(static_cast<char>(b));
        }
        break;
      case State::kCommand:
        if (b == kIAC) {
          data.push_back(static_cast<char>(kIAC));
          state_ = State::kData;
        } else if (b >= kWILL) {
          verb_ = b;
          state_ = State::kOption;
        } else {
          if (b == kSB) {
            subnegotiation_ = true;
          } else if (b == kSE) {
            subnegotiation_ = false;
          }
          state_ = State::kData;
        }
        break;
      case State::kOption:
        // An option is answered only when the answer differs from the one
        // last sent for it: a request repeated, however often, costs one
        // answer, and a client that floods requests without reading gets
        // no more than one per option.
        if (const unsigned char reply = Reply(verb_, b); reply != 0 && answered_[b] != reply) {
          answered_[b] = reply;
          answers.push_back(static_cast<char>(kIAC));
          answers.push_back(static_cast<char>(reply));
          answers.push_back(static_cast<char>(b));
        }
        state_ = State::kData;
        break;
    }
  }
}

std::string EncodeOutput(std::string_view data, bool after_cr) {
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 8);
  for (char c : data) {
    if (c == '\n' && !after_cr) {
      out.push_back('\r');
    }
    out.push_back(c);
    after_cr = c == '\r';
  }
  return out;
}

TelnetConn::TelnetConn(int fd) : FdTerminal(fd) {
  // A failed write shows up at the next read.
  (void)WriteAll(fd, kNegotiation);
}

core::Result<std::size_t> TelnetConn::Read(char* buf, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  scratch_.resize(size);
  std::string data;
  std::string answers;
  for (;;) {
    auto n = ReadSome(scratch_.data(), size);
    if (!n) {
      return core::Fail(n.error());
    }
    if (*n == 0) {
      return 0;
    }
    data.clear();
    answers.clear();
    filter_.Feed(std::string_view(scratch_.data(), *n), data, answers);
    if (!answers.empty()) {
      // Within the read deadline: a client that does not read its answers
      // cannot hold the connection past it.
      if (auto sent = WriteAll(fd(), answers, WriteDeadline()); !sent) {
        return core::Fail(sent.error());
      }
    }
    if (!data.empty()) {
      // Never more than was read, so it fits the caller's buffer.
      data.copy(buf, data.size());
      return data.size();
    }
    // A read that carried only commands: wait for data.
  }
}

core::Result<void> TelnetConn::Write(std::string_view data) {
  if (data.empty()) {
    return FdTerminal::Write(data);
  }
  std::string out = EncodeOutput(data, after_cr_);
  after_cr_ = data.back() == '\r';
  return FdTerminal::Write(out);
}

}  // namespace quenzo::cli::telnet
