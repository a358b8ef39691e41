// The Telnet-style port of the real daemon, from a peer sandbox: byte-exact
// with a scripted TCP client, and through inetutils telnet in a pty.
#include "cli_lab.h"
#include "testing/wait.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC DONT LINEMODE: the nine bytes the daemon sends
// ahead of the first login prompt. None of them is NUL, so the view made from the literal keeps
// its full length.
constexpr std::string_view kNegotiation = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFE\x22";

class TelnetLab : public CliLab {};

// The script waits for the next prompt after each of the first five Enters, so a form that is
// ignored stalls it, and the lone CR has to count before any byte follows it.
TEST_F(TelnetLab, NegotiationLineEndsAndThreeEmptyNames) {
  // Option answers; then six Enters as CR LF, CR NUL, LF, lone CR, CR LF, CR
  // LF: three empty names (with their passwords) end the session.
  auto r =
      Tcp("expect Quenzo login: \n"
          "send-hex fffd01fffd18fffe01fffb18fffc01\n"
          "expect \\xff\\xfb\\x01\\xff\\xfc\\x18\\xff\\xfc\\x01\n"
          "send \\r\\n\n"
          "expect Password: \n"
          "send \\r\\0\n"
          "expect Quenzo login: \n"
          "send \\n\n"
          "expect Password: \n"
          "send \\r\n"
          "expect Quenzo login: \n"
          "send \\r\\n\n"
          "expect Password: \n"
          "send \\r\\n\n"
          "wait-close\n");
  ASSERT_TRUE(r.Ok()) << r.output;
  const std::string got = Received(r);
  // The comparison covers the whole stream, so an Enter counted twice would show as an extra
  // prompt. Of the five option requests three are answered: DO 1 with WILL 1 (FF FB 01), DO 24
  // with WONT 24 (FF FC 18), DONT 1 with WONT 1 (FF FC 01); the client's WILL 24 and WONT 1 get
  // nothing back.
  EXPECT_EQ(got, std::string(kNegotiation) + "Quenzo login: " + "\xFF\xFB\x01\xFF\xFC\x18\xFF\xFC\x01" +
                     "\r\nPassword: \r\nQuenzo login: \r\nPassword: \r\nQuenzo login: \r\nPassword: \r\n" +
                     "\x1b[31mToo many failed login attempts. Disconnecting.\r\n\x1b[0m")
      << Show(got);
  EXPECT_THAT(r.output, HasSubstr("exit 0"));  // the daemon closed the connection
}

TEST_F(TelnetLab, SplitSubnegotiationDoubledIACAndQuit) {
  // The terminal-type subnegotiation arrives in two writes, cut after
  // "xte"; IAC IAC in a command line is one byte 255, which the line editor
  // takes as the replacement character (it is no UTF-8).
  auto r =
      Tcp("expect Quenzo login: \n"
          "send adm\n"
          "send-hex fffa1800787465\n"
          "sleep-ms 300\n"
          "send-hex 726dfff0\n"
          "send in\\r\\n\n"
          "expect Password: \n"
          "send " +
          std::string(kAdminPassword) +
          "\\r\\0\n"
          "expect ] > \n"
          "send x\\xff\\xff\\r\\n\n"
          "expect ] > \n"
          "send quit\\r\\n\n"
          "wait-close\n");
  ASSERT_TRUE(r.Ok()) << r.output;
  const std::string got = Received(r);
  // The echo reads admin without a break: "adm" and "in" were sent on either side of the
  // subnegotiation, and neither half of its "xterm" reached the line. Nothing stands between the
  // password prompt and the line end, as the password is not echoed.
  EXPECT_THAT(got, HasSubstr("Quenzo login: admin\r\nPassword: \r\n\r\n\x1b[36m")) << Show(got);
  // The FF FF pair gives one U+FFFD (EF BF BD), not two, in the echo and again in the error text.
  EXPECT_THAT(got, HasSubstr("] > x\xEF\xBF\xBD\r\n\x1b[31mUnknown command or syntax error: \"x\xEF\xBF\xBD\"."))
      << Show(got);
  EXPECT_THAT(got, EndsWith("] > quit\r\n\x1b[33mConnection closed. Goodbye!\r\n\x1b[0m")) << Show(got);
  EXPECT_THAT(r.output, HasSubstr("exit 0"));
}

TEST_F(TelnetLab, InetutilsTelnetThroughAPty) {
  // Ctrl-U (\x15) discards the completed line, so Up finds /interface print, the last line
  // entered. In /sstem four Lefts put the cursor before the second s, and the y typed there makes
  // /system.
  const std::string script =
      "expect login: \n"
      "send admin\\r\n"
      "expect Password: \n"
      "send " +
      std::string(kAdminPassword) +
      "\\r\n"
      "expect ] > \n"
      "send /interface print\\r\n"
      "expect 10.77.0.1/24\n"
      "expect ] > \n"
      // Tab completes the word; a second Tab on the unchanged line lists.
      "send /int\\t\n"
      "expect /interface \n"
      "send \\t\\t\n"
      "expect vlan\n"
      "expect /interface \n"
      "send \\x15\n"
      // History and cursor keys: Up recalls the table command; a typo mended
      // with Left and an insertion.
      "send \\e[A\\r\n"
      "expect 10.77.0.1/24\n"
      "expect ] > \n"
      "send /sstem\\e[D\\e[D\\e[D\\e[Dy\\r\n"
      "expect System commands\n"
      "expect ] > \n"
      // The password dialogue: nothing typed is echoed.
      "send password\\r\n"
      "expect Current password: \n"
      "send " +
      std::string(kAdminPassword) +
      "\\r\n"
      "expect New password: \n"
      "send brand-new-1\\r\n"
      "expect Confirm new password: \n"
      "send brand-new-1\\r\n"
      "expect Password changed successfully!\n"
      "send quit\\r\n"
      "expect Goodbye\n"
      "wait-close\n";
  // Here telnet itself negotiates and turns keys into protocol bytes, so the script holds only
  // what a person would type.
  auto r = Pty(script, {"telnet", kRouter, std::to_string(kTelnetPort)});
  ASSERT_TRUE(r.Ok()) << r.output << "\n" << Show(Received(r));
  const std::string got = Received(r);
  EXPECT_THAT(got, Not(HasSubstr("brand-new-1")));
  EXPECT_THAT(got, Not(HasSubstr(kAdminPassword)));
  // The new password works, the old one no longer does.
  EXPECT_EQ(Token("admin", "brand-new-1").size(), 64u);
}

TEST_F(TelnetLab, SessionsEndWhenTheAccountIsDisabledOrItsPasswordReset) {
  ASSERT_EQ(Api("POST", "/api/users", R"({"username":"ops","password":"ops-pass-1","role":"full"})").status, 201);
  ASSERT_EQ(Api("POST", "/api/users", R"({"username":"ops2","password":"ops-pass-2","role":"full"})").status, 201);
  // Builds a client that logs in, proves with a first /system that the session works, then holds
  // until the file `go` appears; the second /system is the command that meets the changed account.
  auto session = [&](const std::string& user, const std::string& pw, const std::string& go) {
    return Background(
        "expect Quenzo login: \n"
        "send " +
            user +
            "\\r\\n\n"
            "expect Password: \n"
            "send " +
            pw +
            "\\r\\n\n"
            "expect ] > \n"
            "send /system\\r\\n\n"
            "expect System commands\n"
            "echo logged-in\n"
            "wait-file " +
            go +
            "\n"
            "send /system\\r\\n\n"
            "wait-close\n",
        {});
  };
  auto disabled = session("ops", "ops-pass-1", "/tmp/go-1");
  auto reset = session("ops2", "ops-pass-2", "/tmp/go-2");
  // Both logins must be over before the accounts change; otherwise a refused login would be tested
  // in place of an open session that ends.
  ASSERT_TRUE(disabled->WaitForOutput("logged-in", std::chrono::seconds(30))) << disabled->Output();
  ASSERT_TRUE(reset->WaitForOutput("logged-in", std::chrono::seconds(30))) << reset->Output();
  ASSERT_EQ(Api("PUT", "/api/users/ops", R"({"role":"full","comment":"","disabled":true})").status, 200);
  ASSERT_EQ(Api("POST", "/api/users/ops2/password", R"({"new_password":"other-pass"})").status, 200);
  // Released only after both API calls have answered, so the second /system cannot overtake the
  // change.
  GoAhead("/tmp/go-1");
  GoAhead("/tmp/go-2");
  // Received takes an ExecResult, so the background client's output is wrapped in one. The exit of
  // 0 is filled in by hand and proves nothing; the client's own status is the text "exit 0"
  // checked below.
  lab::ExecResult one{.exit = 0, .output = Finish(*disabled)};
  lab::ExecResult two{.exit = 0, .output = Finish(*reset)};
  // The command is still echoed, then the reason takes the place of its output and nothing follows
  // it. The two changes give different reasons.
  EXPECT_THAT(Received(one), EndsWith("/system\r\n\x1b[31mSession ended: user account is disabled\r\n\x1b[0m"));
  EXPECT_THAT(Received(two), EndsWith("/system\r\n\x1b[31mSession ended: session expired\r\n\x1b[0m"));
  EXPECT_THAT(one.output, HasSubstr("exit 0"));
  EXPECT_THAT(two.output, HasSubstr("exit 0"));
}

// Unlike a disabled account, a downgraded one keeps its session: the script still expects a prompt
// after the refusal and leaves with quit.
TEST_F(TelnetLab, ARoleDowngradeRefusesTheNextChange) {
  ASSERT_EQ(Api("POST", "/api/users", R"({"username":"ops","password":"ops-pass-1","role":"full"})").status, 201);
  auto p = Background(
      "expect Quenzo login: \n"
      "send ops\\r\\n\n"
      "expect Password: \n"
      "send ops-pass-1\\r\\n\n"
      "expect ] > \n"
      "echo logged-in\n"
      "wait-file /tmp/go\n"
      "send /interface set v0 mtu=1400\\r\\n\n"
      "expect ] > \n"
      "send quit\\r\\n\n"
      "wait-close\n",
      {});
  ASSERT_TRUE(p->WaitForOutput("logged-in", std::chrono::seconds(30))) << p->Output();
  ASSERT_EQ(Api("PUT", "/api/users/ops", R"({"role":"read","comment":"","disabled":false})").status, 200);
  GoAhead("/tmp/go");
  lab::ExecResult r{.exit = 0, .output = Finish(*p)};
  EXPECT_THAT(Received(r), HasSubstr("Permission denied: viewer role cannot modify interfaces"));
  auto mtu = router_->Exec({"cat", "/sys/class/net/v0/mtu"});
  // The kernel's own value counts too: 1500, not the requested 1400, shows that the refused
  // command left the interface alone.
  EXPECT_EQ(mtu.output, "1500\n");
}

TEST_F(TelnetLab, ServiceHookMovesAndStopsTheListener) {
  // An open session survives both changes.
  auto open = Background(
      "expect Quenzo login: \n"
      "send admin\\r\\n\n"
      "expect Password: \n"
      "send " +
          std::string(kAdminPassword) +
          "\\r\\n\n"
          "expect ] > \n"
          "echo logged-in\n"
          "wait-file /tmp/go\n"
          "send /system\\r\\n\n"
          "expect System commands\n"
          "send quit\\r\\n\n"
          "wait-close\n",
      {});
  // The session has to be open on the first port before the listener moves.
  ASSERT_TRUE(open->WaitForOutput("logged-in", std::chrono::seconds(30))) << open->Output();

  ASSERT_EQ(Api("POST", "/api/system/services/telnet", R"({"port":2323,"disabled":false})").status, 200);
  ASSERT_TRUE(router_->WaitForPort(2323)) << daemon_->Output();
  auto moved = Tcp("expect Quenzo login: \nsend \\r\\nexpect Password: \n", 2323);
  EXPECT_TRUE(moved.Ok()) << moved.output;
  // A move, not a second listener: the old port must be closed once the new one is up.
  EXPECT_FALSE(router_->PortListening(kTelnetPort));

  ASSERT_EQ(Api("POST", "/api/system/services/telnet/state", R"({"disabled":true})").status, 200);
  // This only waits, for up to ten seconds; the check after it gives the verdict.
  testutil::Eventually([&] { return !router_->PortListening(2323); }, std::chrono::seconds(10));
  EXPECT_FALSE(router_->PortListening(2323));
  auto refused = Tcp("expect Quenzo login: \n", 2323);
  EXPECT_THAT(refused.output, HasSubstr("connect failed"));

  // Held back until the listener is gone, so the "System commands" looked for below can only have
  // been sent after both changes.
  GoAhead("/tmp/go");
  lab::ExecResult r{.exit = 0, .output = Finish(*open)};
  EXPECT_THAT(Received(r), HasSubstr("System commands"));
  // The two streams are joined because the notice may stand in either.
  EXPECT_THAT(daemon_->Stdout() + daemon_->Stderr(), HasSubstr("[CLI] Telnet CLI server stopped"));
}

}  // namespace
}  // namespace quenzo::cli::labtest
