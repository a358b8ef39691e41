/*
 * Feeds prepared reads to a LineEditor through a ScriptTerminal and checks the lines it returns,
 * the lines it keeps for recall and the bytes it draws. Where one read ends and the next begins is
 * part of the input, since keys, characters and pastes may be split or joined there. Tests that
 * call ReadLine several times on one editor rely on what it carries over between calls: unread
 * input and history. The drawing tests compare exact escape sequences, so a change in how the
 * editor redraws shows up there even if the returned line stays right.
 */
#include "cli/line_editor.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/line_editor_access.h"
#include "test_util.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptTerminal;

// Turns each string into one read of its own, so the commas in a call mark the places where the
// editor has to wait for more input.
std::vector<ScriptTerminal::Input> Reads(std::initializer_list<std::string> chunks) {
  std::vector<ScriptTerminal::Input> r;
  for (const auto& c : chunks) {
    r.push_back({c});
  }
  return r;
}

TEST(LineEditorTest, KeysEditTheLine) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::string want;
  };
  // Some literals are split in two because a hex escape takes in all the hex digits after it:
  // "\x08d" would be one escape and not a backspace and a d. As a worked case, "abcdef" with two
  // Lefts puts the cursor before e, so Ctrl-K leaves "abcd" and Ctrl-U leaves "ef". In the UTF-8
  // case one Left crosses both bytes of the last character, and DEL then removes the h.
  const std::vector<Case> cases = {
      {"enter", {"abc\r"}, "abc"},
      {"LF ends a line too", {"abc\n"}, "abc"},
      {"backspace and DEL",
       {"abc\x7f\x08"
        "d\r"},
       "ad"},
      {"left then insert", {"abc\x1b[D\x1b[DX\r"}, "aXbc"},
      {"Ctrl-A and Ctrl-E", {"abc\x01X\x05Y\r"}, "XabcY"},
      {"Ctrl-B and Ctrl-F", {"abc\x02\x02\x06X\r"}, "abXc"},
      {"Ctrl-W deletes the word before", {"one two\x17\r"}, "one "},
      {"Ctrl-K kills to the end", {"abcdef\x1b[D\x1b[D\x0b\r"}, "abcd"},
      {"Ctrl-U kills to the start", {"abcdef\x1b[D\x1b[D\x15\r"}, "ef"},
      {"Home and End", {"ab\x1b[Hx\x1b[Fy\r"}, "xaby"},
      {"SS3 Home", {"ab\x1bOHx\r"}, "xab"},
      {"VT Home and End", {"ab\x1b[1~x\x1b[4~y\r"}, "xaby"},
      {"Delete", {"abc\x1b[D\x1b[3~\r"}, "ab"},
      {"Ctrl-D deletes under the cursor", {"abc\x01\x04\r"}, "bc"},
      {"UTF-8 moves by character", {"h\xc3\xa9\x1b[D\x7f\r"}, "\xc3\xa9"},
      {"escape sequence split over reads", {"ab\x1b", "[", "D", "X\r"}, "aXb"},
      {"UTF-8 split over reads", {"caf\xc3", "\xa9\r"}, "caf\xc3\xa9"},
      {"Ctrl-Right jumps a word", {"one two\x01\x1b[1;5CX\r"}, "oneX two"},
      {"unknown keys ignored",
       {"a\x1b[15~\x07"
        "b\r"},
       "ab"},
      {"invalid UTF-8 becomes U+FFFD",
       {"a\xff"
        "b\xc3(\r"},
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    std::vector<ScriptTerminal::Input> reads;
    for (const auto& r : c.reads) {
      reads.push_back({r});
    }
    // A new terminal and editor for each case, so that no history or leftover input passes from
    // one to the next.
    ScriptTerminal term(reads);
    LineEditor ed(term);
    auto line = ed.ReadLine();
    ASSERT_TRUE(line) << c.name << ": " << line.error().Message();
    EXPECT_EQ(*line, c.want) << c.name;
  }
}

TEST(LineEditorTest, CRLFIsOneEnterAndTypeAheadIsKept) {
  // Everything arrives in one read, so the editor must hold back what follows the first line for
  // the later calls. An LF right after a CR belongs to the same Enter; the second CR LF in a row
  // is therefore one empty line.
  ScriptTerminal term(Reads({"one\r\ntwo\r\n\r\nthree\n"}));
  LineEditor ed(term);
  EXPECT_EQ(ed.ReadLine().value(), "one");
  EXPECT_EQ(ed.ReadLine().value(), "two");
  EXPECT_EQ(ed.ReadLine().value(), "");
  EXPECT_EQ(ed.ReadLine().value(), "three");
  EXPECT_TRUE(ed.ReadLine().error().Is(ErrEndOfInput()));
}

TEST(LineEditorTest, CtrlDOnAnEmptyLineEndsInputAndCtrlCAbandonsTheLine) {
  ScriptTerminal term(Reads({"abc\x03", "x\r", "\x04"}));
  LineEditor ed(term);
  ed.SetPrompt("> ");
  EXPECT_TRUE(ed.ReadLine().error().Is(ErrInterrupted()));
  // The result is "x" and not "abcx": the abandoned text does not come back in the next call.
  EXPECT_EQ(ed.ReadLine().value(), "x");
  EXPECT_TRUE(ed.ReadLine().error().Is(ErrEndOfInput()));
  EXPECT_THAT(term.Output(), HasSubstr("abc^C\r\n> "));
}

TEST(LineEditorTest, HistoryRecallsLinesAndRestoresTheDraft) {
  // The fourth read goes Up to second, Up to first and Down to second. The fifth leaves "dra" for
  // second and returns to it, so "ft" completes the draft. The last goes Up through draft and
  // second to first, and stays there.
  ScriptTerminal term(Reads({"first\r", "second\r", "second\r", "\x1b[A\x1b[A\x1b[B\r",
                             "dra\x1b[A\x1b[B"
                             "ft\r",
                             "\x1b[A\x1b[A\x1b[A\x1b[A\r"}));
  LineEditor ed(term);
  EXPECT_EQ(ed.ReadLine().value(), "first");
  EXPECT_EQ(ed.ReadLine().value(), "second");
  EXPECT_EQ(ed.ReadLine().value(), "second");  // not kept twice
  EXPECT_EQ(ed.ReadLine().value(), "second");
  EXPECT_EQ(ed.ReadLine().value(), "draft");
  EXPECT_EQ(ed.ReadLine().value(), "first");  // the oldest stays when going further back
  // A line is left out when it equals the newest one kept, as with the repeated second. An older
  // equal line does not count, so first is kept again after draft.
  EXPECT_THAT(LineEditorTestAccess::History(ed), ElementsAre("first", "second", "draft", "first"));
}

TEST(LineEditorTest, PasswordsAreNeitherEchoedNorKept) {
  ScriptTerminal term(Reads({"show\r", "s3cret\r", "\x1b[A\r"}));
  LineEditor ed(term);
  ed.SetPrompt("[admin@r1] > ");
  EXPECT_EQ(ed.ReadLine().value(), "show");
  EXPECT_EQ(ed.ReadPassword("Password: ").value(), "s3cret");
  EXPECT_EQ(ed.ReadLine().value(), "show");  // Up recalls the command, not the password
  EXPECT_THAT(LineEditorTestAccess::History(ed), ElementsAre("show"));
  const std::string out = term.Output();
  // Nothing stands between the password prompt and the line end, so not even the length of the
  // password is shown.
  EXPECT_THAT(out, HasSubstr("Password: \r\n[admin@r1] > "));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
}

TEST(LineEditorTest, LongLinesAreCappedWithOneBellPerRefusedPaste) {
  // Counts over the terminal's whole output, so bells from a second ReadLine are included.
  auto bells = [](const std::string& out) { return std::count(out.begin(), out.end(), '\a'); };
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::size_t size;
    long bells;
  };
  const std::string paste(100000, 'a');
  // In the case with two pastes DEL makes room for one character. The second paste fills it, which
  // brings the line back to kMaxLine, and the refusal of the rest rings the second bell.
  const std::vector<Case> cases = {
      {"one paste in one read", {paste + "\r"}, LineEditor::kMaxLine, 1},
      {"one paste over many reads", {paste.substr(0, 30000), paste.substr(30000), "\r"}, LineEditor::kMaxLine, 1},
      // A key taken between two refused pastes: each paste rings once.
      {"two pastes", {paste, "\x7f", paste, "\r"}, LineEditor::kMaxLine, 2},
      {"the next line rings afresh", {paste + "\r" + paste + "\r"}, LineEditor::kMaxLine, 2},
  };
  for (const auto& c : cases) {
    std::vector<ScriptTerminal::Input> reads;
    for (const auto& r : c.reads) {
      reads.push_back({r});
    }
    ScriptTerminal term(std::move(reads));
    LineEditor ed(term);
    auto line = ed.ReadLine();
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->size(), c.size) << c.name;
    // Both lines come in one read, but the second is not edited until ReadLine is called again.
    // Its bell must be out before the count below.
    if (c.name == "the next line rings afresh") {
      EXPECT_TRUE(ed.ReadLine()) << c.name;
    }
    EXPECT_EQ(bells(term.Output()), c.bells) << c.name;
  }
}

TEST(LineEditorTest, CursorFollowsWrappedLines) {
  // 20 columns: a 2-cell prompt and 30 characters fill row 0 and 12 cells
  // of row 1. The editor moves to the next row itself at the boundary, and
  // Home goes up one row and left to column 2.
  ScriptTerminal term(Reads({std::string(30, 'x'), "\x01", "\r"}));
  LineEditor ed(term, 20, 10);
  ed.SetPrompt("> ");
  ASSERT_TRUE(ed.ReadLine());
  const std::string out = term.Output();
  // Row 1 ends at column 12, so Home goes 10 columns left to reach column 2. Enter first returns
  // to the end of the text, one down and 10 right, so that the new line starts below it.
  EXPECT_EQ(out,
            "> " + std::string(18, 'x') + "\r\n" + std::string(12, 'x') + "\x1b[1A\x1b[10D" + "\x1b[1B\x1b[10C\r\n");
}

TEST(LineEditorTest, WritesDuringEditingRedrawPromptAndLine) {
  ScriptTerminal term(Reads({"ab\t", "c\r"}));
  LineEditor ed(term);
  ed.SetPrompt("> ");
  // The callback hands back the line and position it was given, so the redraw checked below comes
  // from its Write and not from a completion.
  ed.SetCompletionCallback([&ed](std::string_view line, std::size_t pos, int key) -> std::optional<Completion> {
    EXPECT_EQ(key, '\t');
    ed.Write("\n  abx  aby\n");
    return Completion{std::string(line), pos};
  });
  EXPECT_EQ(ed.ReadLine().value(), "abc");
  // The line is cleared, the list written, and prompt and line drawn again.
  EXPECT_THAT(term.Output(), HasSubstr("> ab\r\x1b[J\r\n  abx  aby\r\n> ab\x1b[Jc\r\n"));
}

TEST(LineEditorTest, ResizeRedrawsForTheNewWidth) {
  // 20 columns: a 2-cell prompt and 30 characters take two rows. The window
  // grows to 40 columns while the line is edited (a size below 1 that
  // follows is ignored); before the next key the editor goes up to the
  // prompt's row, clears, and draws prompt and line on one row.
  ScriptTerminal term(Reads({std::string(30, 'x') + "\t", "y", "\r"}));
  LineEditor ed(term, 20, 10);
  ed.SetPrompt("> ");
  ed.SetCompletionCallback([&ed](std::string_view line, std::size_t pos, int) -> std::optional<Completion> {
    ed.SetSize(40, 50);
    ed.SetSize(0, 10);
    return Completion{std::string(line), pos};
  });
  EXPECT_EQ(ed.ReadLine().value(), std::string(30, 'x') + "y");
  // The cursor was on the second row, hence one step up before clearing. Prompt and text take 2 +
  // 30 = 32 cells, which fit in 40 columns.
  EXPECT_EQ(term.Output(), "> " + std::string(18, 'x') + "\r\n" + std::string(12, 'x') + "\x1b[1A\r\x1b[J> " +
                               std::string(30, 'x') + "\x1b[Jy\r\n");
}

}  // namespace
}  // namespace quenzo::cli
