#include "cli/telnet.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::cli::telnet {
namespace {

struct Filtered {
  std::string data;
  std::string answers;
};

Filtered FeedPieces(const std::vector<std::string_view>& pieces) {
  InputFilter f;
  Filtered out;
  for (auto p : pieces) {
    f.Feed(p, out.data, out.answers);
  }
  return out;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// Every input rule of the port, in one piece.
TEST(TelnetFilterTest, TakesEachInputFormInOnePiece) {
  struct Case {
    std::string name;
    std::string in;
    std::string data;
    std::string answers;
  };
  const std::vector<Case> cases = {
      {"plain text", "show", "show", ""},
      {"CR LF is one LF", "a\r\nb", "a\nb", ""},
      {"CR NUL is one LF", Bytes({'a', 13, 0, 'b'}), "a\nb", ""},
      {"lone CR is one LF", "a\rb", "a\nb", ""},
      {"LF stays", "a\nb", "a\nb", ""},
      {"CR CR LF", "\r\r\n", "\n\n", ""},
      {"IAC IAC is 255", Bytes({'a', 255, 255, 'b'}), Bytes({'a', 255, 'b'}), ""},
      {"two-byte command dropped", Bytes({'a', 255, 241, 'b'}), "ab", ""},
      {"subnegotiation dropped", Bytes({'a', 255, 250, 24, 0, 'x', 't', 255, 240, 'b'}), "ab", ""},
      {"IAC IAC inside subnegotiation", Bytes({255, 250, 31, 255, 255, 'x', 255, 240}), Bytes({255}), ""},
      {"DO ECHO answered WILL", Bytes({255, 253, 1}), "", Bytes({255, 251, 1})},
      {"DO SGA answered WILL", Bytes({255, 253, 3}), "", Bytes({255, 251, 3})},
      {"DO other answered WONT", Bytes({255, 253, 24}), "", Bytes({255, 252, 24})},
      {"DONT answered WONT", Bytes({255, 254, 1}), "", Bytes({255, 252, 1})},
      {"WILL and WONT unanswered", Bytes({255, 251, 31, 255, 252, 1}), "", ""},
      {"CR then command", Bytes({'a', 13, 255, 253, 1, 'b'}), "a\nb", Bytes({255, 251, 1})},
      {"a repeated request is answered once", Bytes({255, 253, 24, 255, 253, 24, 255, 253, 24}), "",
       Bytes({255, 252, 24})},
      {"DO then DONT ECHO: both answers, each once", Bytes({255, 253, 1, 255, 254, 1, 255, 254, 1, 255, 253, 1}), "",
       Bytes({255, 251, 1, 255, 252, 1, 255, 251, 1})},
  };
  for (const auto& c : cases) {
    auto got = FeedPieces({c.in});
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.answers, c.answers) << c.name;
  }
}

// A client's stream as a Telnet client really sends it: negotiation
// answers, a terminal-type subnegotiation, a name with CR LF, a password
// with CR NUL, a 255 in data, and a command line ending in a lone CR. Cut at
// every point, and at every pair of points, it must give the bytes of the
// uncut stream.
TEST(TelnetFilterTest, AnySplitYieldsTheBytesOfNoSplit) {
  const std::string stream = Bytes({255, 253, 1, 255, 253, 3, 255, 251, 24, 255, 250, 24, 0}) + "xterm" +
                             Bytes({255, 240, 255, 254, 34}) + "admin\r\n" + "secret" + Bytes({13, 0}) + "x" +
                             Bytes({255, 255}) + "y\r" + "/interface print\r\n" + Bytes({255, 253, 5}) + "quit\r";
  const Filtered whole = FeedPieces({stream});
  ASSERT_EQ(whole.data, "admin\nsecret\nx\xffy\n/interface print\nquit\n");
  ASSERT_EQ(whole.answers, Bytes({255, 251, 1, 255, 251, 3, 255, 252, 34, 255, 252, 5}));
  const std::string_view s(stream);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    auto got = FeedPieces({s.substr(0, i), s.substr(i)});
    ASSERT_EQ(got.data, whole.data) << "split at " << i;
    ASSERT_EQ(got.answers, whole.answers) << "split at " << i;
    for (std::size_t j = i; j <= s.size(); ++j) {
      auto three = FeedPieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
      ASSERT_EQ(three.data, whole.data) << "split at " << i << " and " << j;
      ASSERT_EQ(three.answers, whole.answers) << "split at " << i << " and " << j;
    }
  }
}

// A flood of option requests costs at most one answer per option and verb,
// whatever its length: a client that does not read cannot make the server
// write without end.
TEST(TelnetFilterTest, AFloodOfRequestsIsAnsweredOncePerOption) {
  InputFilter f;
  std::string data;
  std::string answers;
  std::string flood;
  for (int i = 0; i < 100000; ++i) {
    flood += Bytes({255, i % 2 == 0 ? 253 : 254, i % 256});
  }
  f.Feed(flood, data, answers);
  EXPECT_EQ(data, "");
  EXPECT_LE(answers.size(), 3u * 2 * 256);
}

// Every line leaves as one CR LF, whether its writer ended it with LF or
// with CR LF (the line editor does), also when the CR LF is cut between
// two writes; a CR alone (a cursor move) stays alone.
TEST(TelnetOutputTest, EveryLineEndsInOneCRLF) {
  struct Case {
    std::string data;
    bool after_cr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", false, "a\r\nb\r\n"},
      {"a\r\nb\r\n", false, "a\r\nb\r\n"},
      {"\n  x\r\n\n", false, "\r\n  x\r\n\r\n"},
      {"\nrest", true, "\nrest"},  // the CR came with the write before
      {"\r\x1b[J\r\n", false, "\r\x1b[J\r\n"},
      {"\r\r\n", false, "\r\r\n"},
      {Bytes({255, 'x'}), false, Bytes({255, 'x'})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeOutput(c.data, c.after_cr), c.want) << ::testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace quenzo::cli::telnet
