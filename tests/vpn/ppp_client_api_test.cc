// The PPPoE, PPTP and L2TP client endpoints and the /interface pppoe-client
// menu over the real managers on a recording runner and temporary files.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "vpn/api_handlers.h"
#include "vpn/manager.h"
#include "vpn/ppp_client_manager.h"
#include "vpn/ppp_secrets.h"
#include "vpn/shell_commands.h"
#include "vpn/vpn_access.h"
#include "vpn/vpn_test_support.h"
#include "vpn/xl2tpd_conf.h"

namespace quenzo::vpn {
namespace {

using cli::ErrorLine;
using cli::GreenLine;
using cli::RedLine;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts the PPPoE, PPTP and L2TP client managers behind an API server and a shell executor, with
// the host programs and netlink faked and the files in a temporary folder. Requests go through As
// and shell lines through Shell; both wait for the managers' background work, so files and
// recorded commands can be read as soon as they return. Each test gets fresh managers, but the
// rows of a table share them, so later rows build on what earlier ones stored.
class PPPClientEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three managers get the same folders; their records do not collide because each kind
    // writes its own <kind>_instances.json under vpn. Nothing reads the control pipe here, which
    // is why saving an L2TP client reports a restarted xl2tpd.
    const PPPClientOptions o{.store_dir = tmp_.path() / "vpn",
                             .ppp_dir = tmp_.path() / "ppp",
                             .run_dir = tmp_.path() / "run",
                             .control_pipe = tmp_.path() / "run/l2tp-control"};
    pppoe_ = std::make_unique<PPPoEManager>(secrets_, runner_, nl_, o);
    pptp_ = std::make_unique<PPTPManager>(secrets_, nullptr, runner_, nl_, o);
    l2tp_ = std::make_unique<L2TPManager>(xl2tpd_, nullptr, runner_, nl_, o);
    // The endpoints hold plain pointers, so the managers are built first and have to outlive the
    // server.
    endpoints_ = {.facade = &facade_, .pppoe = pppoe_.get(), .pptp = pptp_.get(), .l2tp = l2tp_.get()};
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(endpoints_, Routes()); });
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // The shell commands work on the same PPPoE manager as the API, so both see one list of
    // clients.
    AddPPPoECommands(exec_, *pppoe_);
  }
  // The token decides the role of the request: tok-full may change things, tok-read may only look.
  // All three queues are drained whichever kind was called, so commands from background work are
  // on record when this returns.
  api::Response As(const std::string& token, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    auto w = api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
    WaitQueueIdle(*pppoe_);
    WaitQueueIdle(*pptp_);
    WaitQueueIdle(*l2tp_);
    return w;
  }
  // Only PPPoE commands are registered with the executor, so only that manager's queue needs
  // draining.
  std::string Shell(const std::string& line, const std::string& role = "full") {
    std::string out = exec_.Execute(line, cli::Actor{"someone", role, "", "192.0.2.10"}).text;
    WaitQueueIdle(*pppoe_);
    return out;
  }

  // Destruction runs from the bottom up: the executor and the server go before the managers they
  // call, and the managers before the secrets files, the runner and the folder.
  testutil::TempDir tmp_{"ppp-client-api"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  PPPSecrets secrets_{{.chap = tmp_.path() / "ppp/chap-secrets", .pap = tmp_.path() / "ppp/pap-secrets"}};
  Xl2tpdConf xl2tpd_{tmp_.path() / "xl2tpd.conf"};
  std::unique_ptr<PPPoEManager> pppoe_;
  std::unique_ptr<PPTPManager> pptp_;
  std::unique_ptr<L2TPManager> l2tp_;
  Manager facade_;
  Endpoints endpoints_;
  std::unique_ptr<api::Server> server_;
  cli::Executor exec_;
};

TEST_F(PPPClientEndpoints, RoutesAnswerAsTheyShould) {
  // Without Once this answer holds for every pon in the test; the connect row turns its output and
  // exit status into a 500.
  runner_.Expect("pon").Returns("Couldn't open the /dev/ppp device: No such file or directory\n", 1);
  // The rows run in order on one set of managers. The first finds an empty list, and "isp" exists
  // from its successful save onwards, for the state, connect and disconnect rows. It is saved
  // disabled, and a connect still dials it. The state endpoint also takes the opposite field:
  // {"disabled":true} answers "enabled":false. Moving a row may change what the others get.
  struct Step {
    // The expected answer is written without the newline that ends each body. Two rows use the
    // delimiter J because their message holds a closing parenthesis followed by a quote, which
    // would end a plain raw string.
    std::string method, target, body;
    int status;
    std::string answer;
  } steps[] = {
      {"GET", "/api/vpn/pppoe/clients", "", 200, "[]"},
      {"POST", "/api/vpn/pppoe/clients", "{", 400, R"({"error":true,"message":"invalid request body"})"},
      // Exactly one JSON object: null or trailing bytes are no body to save or to switch with.
      {"POST", "/api/vpn/pppoe/clients", "null", 400, R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/pptp/clients", R"({"name":"o"}x)", 400, R"({"error":true,"message":"invalid request body"})"},
      {"POST", "/api/vpn/pppoe/clients/isp/state", R"({"enabled":true}x)", 400,
       R"({"error":true,"message":"the body must be a JSON object giving \"enabled\": true or false"})"},
      {"POST", "/api/vpn/pppoe/clients", "{}", 400,
       R"J({"error":true,"message":"instance name is required (e.g. pppoe-out1)"})J"},
      {"POST", "/api/vpn/pptp/clients", R"({"name":"o"})", 400,
       R"J({"error":true,"message":"server address (connect-to) is required"})J"},
      {"POST", "/api/vpn/pppoe/clients", R"({"name":"isp","interface":"eth0 nodetach"})", 400,
       R"({"error":true,"message":"interface: invalid interface name \"eth0 nodetach\""})"},
      {"POST", "/api/vpn/l2tp/clients", R"({"name":"hq","connect_to":"192.0.2.7\n[lac x]"})", 400,
       R"({"error":true,"message":"invalid request body: connect_to must not contain control characters"})"},
      {"POST", "/api/vpn/l2tp/clients", R"({"name":"hq","connect_to":"224.0.0.5"})", 400,
       R"({"error":true,"message":"connect_to: \"224.0.0.5\" is not the address of a host"})"},
      {"POST", "/api/vpn/pptp/clients", R"({"name":"o","connect_to":"255.255.255.255"})", 400,
       R"({"error":true,"message":"connect_to: \"255.255.255.255\" is not the address of a host"})"},
      {"POST", "/api/vpn/pppoe/clients", R"({"name":"isp","username":"u","password":"secret-1","disabled":true})", 200,
       R"({"name":"isp","success":true})"},
      // No xl2tpd reads its pipe: it was restarted (started) for the client,
      // and the answer says so.
      {"POST", "/api/vpn/l2tp/clients",
       R"({"name":"hq","connect_to":"192.0.2.7","password":"secret-2","ipsec_secret":"secret-3","disabled":true})", 200,
       R"({"name":"hq","restarted":"xl2tpd","success":true})"},
      {"POST", "/api/vpn/pppoe/clients/isp/state", "", 400,
       R"({"error":true,"message":"\"enabled\" is required: true or false"})"},
      {"POST", "/api/vpn/pppoe/clients/isp/state", R"({"disabled":true})", 200,
       R"({"enabled":false,"name":"isp","success":true})"},
      {"POST", "/api/vpn/pptp/clients/nope/state", R"({"enabled":true})", 404,
       R"({"error":true,"message":"instance \"nope\" not found"})"},
      {"POST", "/api/vpn/pppoe/clients/isp/connect", "", 500,
       R"({"error":true,"message":"failed to dial pppoe isp: Couldn't open the /dev/ppp device: No such file or directory\n: exit status 1"})"},
      {"POST", "/api/vpn/pppoe/clients/isp/disconnect", "", 200, R"({"name":"isp","success":true})"},
      {"DELETE", "/api/vpn/pptp/clients/never", "", 200, R"({"name":"never","success":true})"},
      // A name that names nothing is refused before pon, pppd or xl2tpd's pipe.
      {"POST", "/api/vpn/l2tp/clients/missing/connect", "", 404,
       R"({"error":true,"message":"instance \"missing\" not found"})"},
      {"POST", "/api/vpn/pptp/clients/missing/connect", "", 404,
       R"({"error":true,"message":"instance \"missing\" not found"})"},
      {"POST", "/api/vpn/pppoe/clients/missing/disconnect", "", 404,
       R"({"error":true,"message":"instance \"missing\" not found"})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
    // The count is taken before the request, so calls of earlier rows do not matter. As drains the
    // queues, so a command started in the background would be counted too.
    const std::size_t ran = runner_.Calls().size();
    auto w = As("tok-full", s.method, s.target, s.body);
    EXPECT_EQ(w.status, s.status);
    EXPECT_EQ(w.body, s.answer + "\n");
    if (s.status == 404) {
      EXPECT_EQ(runner_.Calls().size(), ran) << "no host program for a name that names nothing";
    }
  }
  // The read role sees no password and no IPsec secret.
  for (const char* target : {"/api/vpn/pppoe/clients", "/api/vpn/l2tp/clients"}) {
    // Both listings are searched for all three secrets, whichever client they belong to.
    const std::string body = As("tok-read", "GET", target).body;
    for (const char* secret : {"secret-1", "secret-2", "secret-3"}) {
      EXPECT_THAT(body, Not(HasSubstr(secret))) << target;
    }
    // For this role the field is left out altogether, name included, and not just blanked.
    EXPECT_THAT(body, Not(HasSubstr("ipsec_secret")));
  }
  // Shows that the secret was stored, so its absence above comes from the role and not from a lost
  // value.
  EXPECT_THAT(As("tok-full", "GET", "/api/vpn/l2tp/clients").body, HasSubstr("secret-3"));
  // The client exists, so the 403 can only come from the role.
  EXPECT_EQ(As("tok-read", "POST", "/api/vpn/pppoe/clients/isp/connect").status, 403);
}

// Each kind keeps the note the dialogs send, lists it and stores it; a note
// a line-oriented file could not hold, or one too long, is refused naming
// it, and nothing is stored.
TEST_F(PPPClientEndpoints, TheCommentIsStoredListedAndChecked) {
  // The comment is kept in its JSON-escaped form, office \"main\" with the backslashes, because it
  // is searched for in the raw text of the answer and of the file.
  struct Case {
    std::string kind, body;
    std::string comment;  // empty: refused
  } cases[] = {
      {"pppoe", R"({"name":"isp","disabled":true,"comment":"rack 4 · uplink"})", "rack 4 · uplink"},
      {"pptp", R"({"name":"o","connect_to":"192.0.2.1","disabled":true,"comment":"office \"main\""})",
       R"(office \"main\")"},
      {"l2tp", R"({"name":"hq","connect_to":"192.0.2.7","disabled":true,"comment":"head office"})", "head office"},
      {"pppoe", R"({"name":"isp2","disabled":true,"comment":"a\nb"})", ""},
      {"pptp", R"({"name":"o2","connect_to":"192.0.2.1","disabled":true,"comment":"tab\there"})", ""},
      {"l2tp",
       R"({"name":"hq2","connect_to":"192.0.2.7","disabled":true,"comment":")" + std::string(257, 'x') + R"("})", ""},
  };
  for (const Case& c : cases) {
    // The body is cut for the trace, as one of them holds a note of 257 characters.
    SCOPED_TRACE(c.kind + " " + c.body.substr(0, 80));
    const std::string target = "/api/vpn/" + c.kind + "/clients";
    // Taken before the request, so that a refused save can be compared with the whole list,
    // including the client an earlier row stored.
    const std::string listed = As("tok-full", "GET", target).body;
    auto w = As("tok-full", "POST", target, c.body);
    // A newline, a tab and a note of 257 characters are refused, one for each kind. The checks
    // further down are for accepted notes only, hence the continue.
    if (c.comment.empty()) {
      EXPECT_EQ(w.status, 400) << w.body;
      EXPECT_THAT(w.body, HasSubstr("comment")) << "the refusal names the field";
      EXPECT_EQ(As("tok-full", "GET", target).body, listed) << "nothing stored";
      continue;
    }
    EXPECT_EQ(w.status, 200) << w.body;
    // The note is no secret, so the read role is used to look for it.
    EXPECT_THAT(As("tok-read", "GET", target).body, HasSubstr("\"comment\":\"" + c.comment + "\""));
    const std::string stored = test_support::Read(tmp_.path() / "vpn" / (c.kind + "_instances.json"));
    EXPECT_THAT(stored, HasSubstr("\"comment\": \"" + c.comment + "\""));
  }
}

TEST_F(PPPClientEndpoints, TheShellMenu) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify PPPoE");
  // Row order matters: the third row adds "isp", which disconnect and connect then use. The
  // unknown verb appears under both roles and gives the usage to one and the denial to the other,
  // so the role is checked before the verb. Leaving out user gives the usage, while leaving out
  // password gets as far as the interface check, as the row with "eth1;x" shows.
  struct Case {
    std::string line, role, answer;
  } cases[] = {
      {"/interface pppoe-client add name=isp interface=eth1", "full",
       RedLine("Usage: /interface pppoe-client add name=<name> interface=<iface> user=<usr> password=<pwd>")},
      {"/interface pppoe-client add name=isp interface=eth1 user=u", "read", denied},
      {"/interface pppoe-client add name=isp interface=eth1 user=u password=p", "full",
       GreenLine("PPPoE client isp added.")},
      {"/interface pppoe-client add name=bad interface=eth1;x user=u", "full",
       ErrorLine("Error adding PPPoE client: ", core::Error("interface: invalid interface name \"eth1;x\""))},
      {"/interface pppoe-client frobnicate", "full",
       RedLine("Usage: /interface pppoe-client [print|add|remove|connect|disconnect]")},
      {"/interface pppoe-client frobnicate", "read", denied},
      {"/interface pppoe-client connect", "full", RedLine("Usage: /interface pppoe-client connect <name>")},
      {"/interface pppoe-client disconnect isp", "read", denied},
      {"/interface pppoe-client disconnect isp", "full", GreenLine("Disconnected PPPoE client isp.")},
      {"/interface pppoe-client connect isp", "full", GreenLine("Connecting PPPoE client isp...")},
      {"/interface pppoe-client remove", "full", RedLine("Usage: /interface pppoe-client remove <name>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " as " + c.role);
    EXPECT_EQ(Shell(c.line, c.role), c.answer);
  }
  // Colour codes are stripped first, as they could stand between the columns the pattern expects.
  // Printing is open to the read role, unlike the changes above. The state is "stopped" although
  // connect ran just before, because a recorded command brings nothing up.
  const std::string table = cli::StripANSI(Shell("/interface pppoe-client print", "read"));
  EXPECT_THAT(table, ::testing::ContainsRegex("R +isp +eth1 +u +stopped"));
  EXPECT_EQ(Shell("/interface pppoe-client remove isp"), GreenLine("PPPoE client isp removed."));
  // Asks the manager itself, so the removal is checked apart from what the shell said.
  EXPECT_TRUE(pppoe_->List().empty());
}

// What Tab offers in the menu is what its rows take, with a client present.
TEST_F(PPPClientEndpoints, EveryOfferOfTheShellMenuIsAccepted) {
  // With a client stored, there is a name to offer to the verbs that take one.
  ASSERT_EQ(Shell("/interface pppoe-client add name=isp interface=eth1 user=u password=p"),
            GreenLine("PPPoE client isp added."));
  // The two checks are each other's reverse: the first finds offers that the menu would refuse,
  // the second finds accepted words that Tab fails to offer. A verb added to just one side fails
  // one of them.
  cli::testing::ExpectEveryOfferAccepted(exec_);
  cli::testing::ExpectEveryAcceptedOffered(exec_);
  // The list holds the same five verbs as the usage line, sorted by name and padded to 13 columns,
  // three more than "disconnect", the longest. Adding a longer verb changes the padding of them
  // all.
  EXPECT_EQ(cli::testing::DoubleTab(exec_, "/interface pppoe-client ").list,
            "\n  add          connect      disconnect   print        remove\n");
}

}  // namespace
}  // namespace quenzo::vpn
