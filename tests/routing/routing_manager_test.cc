// The routing manager against a recording runner and an in-memory kernel:
// the ip argument lists of route groups and rules, the refusals, the
// re-check and the clean-up of unmanaged default routes, "kr-" ids, tables,
// and failed writes.
#include "routing/routing_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "host/tunnel_links.h"
#include "logging/log_store.h"
#include "test_util.h"
#include "testing/held_command.h"

namespace quenzo::routing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test::MakeRoute;
using test::Route;
using test::RouteSpec;
using test::Slurp;

// Each test drives a real RoutingManager built by Make() and judges it by what it leaves behind:
// the ip lines the runner recorded, the files in the store folder, and the fake kernel's routes
// and rules. The fakes belong to the fixture and outlive a single manager, so tests clear the
// recorded calls just before the step under test. An ip command that is only recorded does not
// change the fake kernel, so a test that wants a route or rule to be present there adds it by
// hand. SyncPass() and ApplyAll() are called directly, which keeps the order of events fixed
// without worker threads.
class RoutingManagerTest : public test::RoutingFixture {};

// Logged lines that contain text, newest last.
std::vector<std::string> Logged(std::string_view text) {
  // The logger is shared by the whole process and is not emptied here, so lines from earlier cases
  // may be in the result. Callers therefore match with Contains instead of comparing the full
  // list.
  std::vector<std::string> out;
  for (const auto& e : logging::GetLogger().List(0, text)) {
    out.push_back(e.message);
  }
  return out;
}

// Every case gets a fresh manager, runs its setup, forgets the commands that setup caused and
// compares the commands of act word for word and in order. Members with the same destination,
// table and distance form one group, which is written as one kernel route.
TEST_F(RoutingManagerTest, GroupAndRuleArgumentLists) {
  using Ids = std::vector<std::string>;
  // setup returns the ids it created and act receives them, since ids are made by the manager and
  // cannot be written into the table. An empty want means that act must run no ip command at all.
  struct Case {
    const char* name;
    std::function<Ids(RoutingManager&)> setup;
    std::function<void(RoutingManager&, const Ids&)> act;
    std::vector<std::string> want;
  };
  // This uses EXPECT and value_or because ASSERT macros need a function returning void. The error
  // text is only evaluated when the expectation fails, so a successful save never touches error().
  auto save = [](RoutingManager& m, RouteItem r) {
    auto id = m.SaveRoute(std::move(r));
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  };
  auto none = [](RoutingManager&) { return Ids{}; };
  // The arguments of Route are destination, gateway, interface, distance and table. A distance
  // that is left out gives no metric word, and the main table gives no table word. The lambdas
  // hold save by reference, so the list must stay within this function.
  const std::vector<Case> cases = {
      {"one member with an interface is onlink",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.0.0.0/8", "192.0.2.1", "eth1", 5)); },
       {"ip route replace 10.0.0.0/8 via 192.0.2.1 dev eth1 onlink metric 5 proto static"}},
      {"default without distance",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("default", "192.0.2.1")); },
       {"ip route replace default via 192.0.2.1 proto static"}},
      {"a bare address is a /32",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.1.2.3", "192.0.2.1")); },
       {"ip route replace 10.1.2.3/32 via 192.0.2.1 proto static"}},
      {"an interface as gateway",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.9.0.0/16", "eth1")); },
       {"ip route replace 10.9.0.0/16 dev eth1 proto static"}},
      {"an interface as gateway and interface: one dev",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.9.0.0/16", "eth1", "eth1")); },
       {"ip route replace 10.9.0.0/16 dev eth1 proto static"}},
      {"a custom table by name",
       none,
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.0.0.0/8", "192.0.2.1", "", 3, "isp2")); },
       {"ip route replace 10.0.0.0/8 via 192.0.2.1 metric 3 table isp2 proto static"}},
      {"a second member makes a multipath route",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1))}; },
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.0.0.0/8", "198.51.100.1", "", 1)); },
       {"ip route replace 10.0.0.0/8 scope global metric 1 proto static nexthop via 192.0.2.1 weight 1 nexthop via "
        "198.51.100.1 weight 1"}},
      {"next hops with interfaces",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "eth1", 1))}; },
       [&](RoutingManager& m, const Ids&) { save(m, Route("10.0.0.0/8", "eth2", "", 1)); },
       {"ip route replace 10.0.0.0/8 scope global metric 1 proto static nexthop via 192.0.2.1 dev eth1 onlink "
        "weight 1 nexthop dev eth2 weight 1"}},
      {"disabling one of two members leaves the other",
       [&](RoutingManager& m) {
         // A braced list is evaluated from left to right, so ids[0] is the member through
         // 192.0.2.1. Passing true to SetRouteState means disabled, and the one member that
         // remains is written as a plain route without nexthop words.
         return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1)),
                    save(m, Route("10.0.0.0/8", "198.51.100.1", "", 1))};
       },
       [&](RoutingManager& m, const Ids& ids) { ASSERT_TRUE(m.SetRouteState(ids[0], true)); },
       {"ip route replace 10.0.0.0/8 via 198.51.100.1 metric 1 proto static"}},
      {"disabling the last member removes the group",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1, "isp2"))}; },
       [&](RoutingManager& m, const Ids& ids) { ASSERT_TRUE(m.SetRouteState(ids[0], true)); },
       {"ip route del 10.0.0.0/8 metric 1 table isp2 proto static"}},
      {"a distance edit with the old fields removes the old group",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1))}; },
       [&](RoutingManager& m, const Ids& ids) {
         // The kernel tells routes to one destination apart by metric, so replacing metric 2
         // leaves the route with metric 1 in place and it needs a del of its own. The new route
         // goes in first, so the destination is never without a route in between.
         RouteItem r = Route("10.0.0.0/8", "192.0.2.1", "", 2);
         r.id = ids[0];
         r.old_dst_address = "10.0.0.0/8";
         r.old_routing_table = "main";
         r.old_distance = 1;
         save(m, r);
       },
       {"ip route replace 10.0.0.0/8 via 192.0.2.1 metric 2 proto static",
        "ip route del 10.0.0.0/8 metric 1 proto static"}},
      {"a distance edit without the old fields removes the old group too",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1))}; },
       [&](RoutingManager& m, const Ids& ids) {
         // Only the id ties this edit to the old entry. The manager has to find the former
         // distance 1 in its stored copy, or the route with metric 1 would stay in the kernel
         // beside the new one.
         RouteItem r = Route("10.0.0.0/8", "192.0.2.1", "", 2);
         r.id = ids[0];
         save(m, r);
       },
       {"ip route replace 10.0.0.0/8 via 192.0.2.1 metric 2 proto static",
        "ip route del 10.0.0.0/8 metric 1 proto static"}},
      {"deleting a stored route",
       [&](RoutingManager& m) { return Ids{save(m, Route("10.0.0.0/8", "192.0.2.1", "", 1))}; },
       [&](RoutingManager& m, const Ids& ids) { ASSERT_TRUE(m.DeleteRoute(ids[0])); },
       {"ip route del 10.0.0.0/8 metric 1 proto static"}},
      {"a rule with source and table",
       none,
       [&](RoutingManager& m, const Ids&) {
         ASSERT_TRUE(m.SavePolicyRule({.priority = 1000, .src_address = "10.0.0.0/24", .table = "isp2"}));
       },
       {"ip rule add pref 1000 from 10.0.0.0/24 lookup isp2"}},
      {"a listed mark is passed as its number; an empty table is main",
       none,
       [&](RoutingManager& m, const Ids&) { ASSERT_TRUE(m.SavePolicyRule({.routing_mark = "0x64 (100)"})); },
       {"ip rule add pref 1000 fwmark 0x64 lookup main"}},
      {"priority 0 counts the stored rules",
       [&](RoutingManager& m) {
         // The automatic priority is 1000 plus 10 for each stored rule, whatever priorities those
         // rules have. Three rules at 100, 200 and 300 therefore give 1000 + 3 * 10 = 1030.
         for (int i = 1; i <= 3; ++i) {
           EXPECT_TRUE(m.SavePolicyRule({.priority = 100 * i, .src_address = "10.0.0." + std::to_string(i)}));
         }
         return Ids{};
       },
       [&](RoutingManager& m, const Ids&) { ASSERT_TRUE(m.SavePolicyRule({.dst_address = "192.0.2.0/24"})); },
       {"ip rule add pref 1030 to 192.0.2.0/24 lookup main"}},
      {"deleting a listed kernel rule names its preference and table",
       none,
       [&](RoutingManager& m, const Ids&) {
         // A listed kernel rule has the id rule-PREFERENCE-TABLE, so the command can be built from
         // the id alone although nothing is stored. The two calls after this one also succeed, but
         // they must add no command.
         ASSERT_TRUE(m.DeletePolicyRule("rule-500-254"));
         ASSERT_TRUE(m.DeletePolicyRule("rule-0-255"));             // priority 0: left alone
         ASSERT_TRUE(m.DeletePolicyRule("rule-32765-4294967040"));  // a probe rule: left alone
       },
       {"ip rule del pref 500 lookup 254"}},
      {"deleting a stored rule by its listed id",
       [&](RoutingManager& m) {
         // The listed id carries the table's number, 200, while the command uses the stored name
         // isp2. The stored rule must be found by priority and table_id for that name to appear.
         EXPECT_TRUE(m.SavePolicyRule({.priority = 1200, .table = "isp2", .table_id = 200}));
         return Ids{};
       },
       [&](RoutingManager& m, const Ids&) { ASSERT_TRUE(m.DeletePolicyRule("rule-1200-200")); },
       {"ip rule del pref 1200 lookup isp2"}},
      {"deleting a stored rule names its whole selector",
       [&](RoutingManager& m) {
         // Several rules may share a preference and a table. The del names the source as well,
         // because ip would otherwise remove whichever rule matches first.
         auto id = m.SavePolicyRule({.priority = 1000, .src_address = "10.0.0.0/24", .table = "isp2"});
         EXPECT_TRUE(id.has_value());
         return Ids{id.value_or("")};
       },
       [&](RoutingManager& m, const Ids& ids) { ASSERT_TRUE(m.DeletePolicyRule(ids[0])); },
       {"ip rule del pref 1000 from 10.0.0.0/24 lookup isp2"}},
      {"the probes' preference is refused",
       none,
       [&](RoutingManager& m, const Ids&) {
         // A user rule at this preference would sit among the rules that steer the gateway probes.
         // The refusal must come before both the command and the store, hence the empty listing
         // and the empty want.
         auto r = m.SavePolicyRule({.priority = kProbeRulePref, .src_address = "10.0.0.0/24", .table = "main"});
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().Message(), "rule preference 32765 is reserved for gateway health checks");
         EXPECT_TRUE(m.ListPolicyRules().empty());
       },
       {}},
  };
  // An ASSERT that fails inside act leaves only that lambda, so the comparison below still runs
  // and the remaining cases follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    auto m = Make();
    const Ids ids = c.setup(*m);
    runner_.ClearCalls();
    c.act(*m, ids);
    EXPECT_THAT(IpLines(), ElementsAreArray(c.want));
  }
}

// A refused route must leave no trace: no command of any kind, no store file and no entry in the
// list. The values end up as arguments of ip or of the checks, so options, blanks, line breaks and
// NUL are among the cases.
TEST_F(RoutingManagerTest, RefusesValuesThatWouldReachACommandUnchecked) {
  // error is only a part of the expected message, so the wording around it may change without
  // breaking the case.
  struct Case {
    const char* name;
    RouteItem route;
    const char* error;
  };
  // The route is taken by value, so each case alters its own copy and the shared ok route stays as
  // it is.
  auto with = [](RouteItem r, const std::function<void(RouteItem&)>& f) {
    f(r);
    return r;
  };
  // This route has to be acceptable by itself. Only then does a refusal in the cases built from it
  // prove that the one altered field was the cause.
  const RouteItem ok = Route("10.0.0.0/8", "192.0.2.1", "eth1", 1);
  // Boundary values sit just outside the range: 4294967296 is 2^32, one more than a 32-bit metric
  // can hold, and /33 is one more than an IPv4 prefix allows. The comment with NUL is built with
  // an explicit length, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"no destination", Route(" ", "192.0.2.1"), "destination address is required"},
      {"IPv6 destination", Route("2001:db8::/32", "2001:db8::1"), "only IPv4 routes are supported"},
      {"host bits", Route("10.0.0.1/8", "192.0.2.1"), "host bits are set"},
      {"prefix too long", Route("10.0.0.0/33", "192.0.2.1"), "invalid dst_address"},
      {"a word as destination", Route("-f", "192.0.2.1"), "invalid dst_address"},
      {"IPv6 gateway", Route("10.0.0.0/8", "2001:db8::1"), "only IPv4 routes are supported"},
      {"gateway with a line break", Route("10.0.0.0/8", "eth1\nx"), "invalid gateway"},
      {"gateway that is an option", Route("10.0.0.0/8", "-x"), "invalid gateway"},
      {"interface with a blank", Route("10.0.0.0/8", "192.0.2.1", "eth 1"), "invalid interface name"},
      {"unknown table", Route("10.0.0.0/8", "192.0.2.1", "", 0, "nosuch"), "unknown routing table"},
      {"table 0", Route("10.0.0.0/8", "192.0.2.1", "", 0, "0"), "invalid routing table"},
      {"the probe table", Route("10.0.0.0/8", "192.0.2.1", "", 0, "4294967040"), "reserved"},
      {"check target that is an option", with(ok, [](RouteItem& r) { r.check_target = "-f"; }), "invalid check target"},
      {"IPv6 check target", with(ok, [](RouteItem& r) { r.check_target = "2001:db8::1"; }), "invalid check target"},
      {"negative distance", Route("10.0.0.0/8", "192.0.2.1", "", -1), "invalid distance"},
      {"distance beyond the kernel's metric", Route("10.0.0.0/8", "192.0.2.1", "", 4294967296LL), "invalid distance"},
      {"old destination with host bits", with(ok, [](RouteItem& r) { r.old_dst_address = "10.0.0.1/8"; }),
       "invalid old_dst_address"},
      {"unknown old table", with(ok, [](RouteItem& r) { r.old_routing_table = "nosuch"; }), "old routing table"},
      {"comment with NUL", with(ok, [](RouteItem& r) { r.comment = std::string("a\0b", 3); }),
       "comment must not contain control characters"},
      {"unknown check mode", with(ok, [](RouteItem& r) { r.check_gateway = "arp"; }), "invalid check_gateway"},
  };
  // One manager serves all cases, so a refused route that did slip into the list or the file would
  // also show up in the checks that follow.
  auto m = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    auto r = m->SaveRoute(c.route);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
    // No save has succeeded so far, so the file must not even exist. That also catches a refusal
    // that comes only after an unchanged list has been written.
    EXPECT_FALSE(fs::exists(RoutesFile()));
  }
  EXPECT_THAT(m->ListRoutes(), IsEmpty());
  // A known table name and a table number pass.
  EXPECT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "", 0, "ISP2")));
  // The number 300 stands in no table name file, yet it passes: a number within range needs no
  // name, whereas an unknown name is refused.
  EXPECT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "", 0, "300")));
}

// Rule values follow the same principle as route values: a refusal is of kind kInvalid and comes
// before any command and before the rules file is created.
TEST_F(RoutingManagerTest, RefusesPolicyRuleValuesBeforeTheyReachIp) {
  struct Case {
    const char* name;
    PolicyRuleItem rule;
    const char* error;
  };
  // The last two rows show that a rule needs a selector when it looks up main, and that "all" does
  // not count as one. The same source with a custom table is accepted further down. The mark
  // 0x100000000 is 2^32, one beyond the largest 32-bit mark.
  const std::vector<Case> cases = {
      {"NUL in the source", {.src_address = std::string("a\0b", 3)}, "invalid src_address"},
      {"a word after the prefix", {.src_address = "10.0.0.0/8 x"}, "invalid src_address"},
      {"an option as source", {.src_address = "-f"}, "invalid src_address"},
      {"IPv6 destination", {.dst_address = "2001:db8::/32"}, "invalid dst_address"},
      {"prefix too long", {.dst_address = "10.0.0.0/33"}, "invalid dst_address"},
      {"a mark name", {.routing_mark = "office"}, "invalid routing_mark"},
      {"a mark beyond 32 bits", {.routing_mark = "0x100000000"}, "invalid routing_mark"},
      {"a mark with a bad mask", {.routing_mark = "0x10/-1"}, "invalid routing_mark"},
      {"unknown table", {.src_address = "10.0.0.0/8", .table = "nosuch"}, "unknown routing table"},
      {"an option as table", {.src_address = "10.0.0.0/8", .table = "-x"}, "unknown routing table"},
      {"negative priority", {.priority = -5, .src_address = "10.0.0.0/8"}, "invalid priority"},
      {"priority beyond 32 bits", {.priority = 4294967296LL, .src_address = "10.0.0.0/8"}, "invalid priority"},
      {"comment with a line break", {.src_address = "10.0.0.0/8", .comment = "a\nb"}, "comment must not"},
      {"nothing selected, main looked up", {}, "src_address, dst_address or routing_mark is required"},
      {"from all, main looked up", {.src_address = "all", .table = "main"}, "is required"},
  };
  auto m = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing inside the loop keeps a stray command from one case from being blamed on the next.
    runner_.ClearCalls();
    auto r = m->SavePolicyRule(c.rule);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), core::ErrorKind::kInvalid);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
    EXPECT_FALSE(fs::exists(RulesFile()));
  }
  // What ip takes passes: a host address, a masked mark, everything to a custom table.
  runner_.ClearCalls();
  EXPECT_TRUE(m->SavePolicyRule({.src_address = "10.0.0.1", .routing_mark = "0x10/0xff"}));
  EXPECT_TRUE(m->SavePolicyRule({.src_address = "all", .table = "isp2"}));
  // Neither rule names a priority, so they get 1000 + 0 * 10 and 1000 + 1 * 10. The refused rules
  // above were not stored and so do not count.
  EXPECT_THAT(IpLines(), ElementsAre("ip rule add pref 1000 from 10.0.0.1 fwmark 0x10/0xff lookup main",
                                     "ip rule add pref 1010 from all lookup isp2"));
}

// The stored file is read back instead of asking the manager, so the test sees what a restart
// would find. It goes through three saves of one route: a new one, an edit that keeps the check
// mode, and one that turns the check off.
TEST_F(RoutingManagerTest, SaveStoresDefaultsAndTakesOverHealth) {
  auto m = Make();
  RouteItem r = Route("default", "192.0.2.1", "eth1", 1);
  r.check_gateway = "internet";
  auto id = m->SaveRoute(r);
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, StartsWith("route-"));
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1U);
  const RouteItem& s = stored->front();
  // The store holds the default route in its numeric form, although the ip command for the same
  // route says default.
  EXPECT_EQ(s.dst_address, "0.0.0.0/0");
  EXPECT_EQ(s.routing_table, "main");
  EXPECT_TRUE(s.is_static);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.check_interval, 5);
  EXPECT_EQ(s.check_threshold, 3);
  EXPECT_EQ(s.check_target, "1.1.1.1");
  EXPECT_EQ(s.health_status, "checking");
  struct stat st {};
  ASSERT_EQ(::stat(RoutesFile().c_str(), &st), 0);
  // The mode also holds the file type, so the mask leaves just the permission bits. Only the owner
  // may read or write the store.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // A save that keeps the mode keeps the health state (not the fail count).
  std::vector<RouteItem> edited = *stored;
  // These fields stand in for the outcome of a health scan that ran since the first save.
  edited[0].health_status = "online";
  edited[0].health_rtt_ms = 12.5;
  edited[0].health_fail_count = 2;
  ASSERT_TRUE(host::WriteFileAtomic(RoutesFile(), core::json::EncodeSettings(edited), 0600));
  // The running manager works from its list in memory and would not notice the changed file. A new
  // one has to load it.
  m = Make();
  // This has to be a copy, because s refers into stored, which is assigned anew after the next
  // save.
  RouteItem again = s;
  // The caller sends an outdated health status, as a form opened before the scan would. The
  // manager's own online and 12.5 ms must win over it, while the fail count of 2 in the file must
  // not come back.
  again.health_status = "checking";
  again.health_fail_count = 0;
  again.comment = "edited";
  ASSERT_TRUE(m->SaveRoute(again));
  stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ(stored->front().health_status, "online");
  EXPECT_EQ(stored->front().health_rtt_ms, 12.5);
  EXPECT_EQ(stored->front().health_fail_count, 0);
  EXPECT_EQ(stored->front().comment, "edited");

  // Mode none: status none.
  again.check_gateway = "";
  ASSERT_TRUE(m->SaveRoute(again));
  stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  // An empty check mode is stored as the word none, and the online status from before must not
  // survive the switch.
  EXPECT_EQ(stored->front().check_gateway, "none");
  EXPECT_EQ(stored->front().health_status, "none");
}

// The re-check compares the enabled stored groups with the kernel's routes and writes only those
// that are missing. A present group must cause no command, or every tick would rewrite all routes.
TEST_F(RoutingManagerTest, ReCheckRestoresMissingGroupsOnly) {
  auto m = Make();
  ASSERT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "", 5)));
  ASSERT_TRUE(m->SaveRoute(Route("10.1.0.0/16", "192.0.2.1", "", 0, "isp2")));
  RouteItem off = Route("10.2.0.0/16", "192.0.2.1");
  // This route is missing from the kernel as well, but on purpose. If the re-check restored it,
  // disabling a route would last only until the next tick.
  off.disabled = true;
  ASSERT_TRUE(m->SaveRoute(off));
  // The kernel holds the isp2 route (table 200) but not the main one.
  kernel_.Add({.dst = "10.1.0.0/16", .gateway = "192.0.2.1", .table = 200, .protocol = 4});
  runner_.ClearCalls();
  m->SyncPass();
  // The isp2 route was saved with a table name while the kernel reports table 200, so the name has
  // to be resolved before comparing. If it were not, a second replace would appear here.
  EXPECT_THAT(IpLines(), ElementsAre("ip route replace 10.0.0.0/8 via 192.0.2.1 metric 5 proto static"));
  EXPECT_THAT(Logged("Missing kernel route 10.0.0.0/8"),
              Contains("[RouteSync] Missing kernel route 10.0.0.0/8 table main (id 254) metric 5 -> Restoring"));

  // Once the kernel has it, nothing runs.
  kernel_.Add({.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .metric = 5, .protocol = 4});
  runner_.ClearCalls();
  // The entry matches in destination, table and metric 5, so the second pass has nothing to
  // restore.
  m->SyncPass();
  EXPECT_THAT(IpLines(), IsEmpty());

  // A tick that cannot read the kernel does nothing.
  kernel_.SetRoutes({});
  // With reads failing on top of an empty route list, a manager that took the failure for an empty
  // kernel would write both enabled groups again. No command may appear.
  kernel_.FailReads(true);
  m->SyncPass();
  EXPECT_THAT(IpLines(), IsEmpty());
}

// A default route is swept only if it is in the main table, has metric 0 and a single next hop,
// and carries neither the static nor the tunnels' protocol. Each false row breaks just one of
// these conditions or has another destination.
TEST_F(RoutingManagerTest, UnmanagedDefaultRoutesAreRemovedWhileAStoredDefaultIsEnabled) {
  struct Case {
    const char* name;
    test::RouteSpec route;
    bool removed;
  };
  const int eth1 = eth1_;
  // A spec without a destination is a default route, and one without a table is in main. Protocol
  // 3 is boot, 4 is static and 16 is dhcp.
  const std::vector<Case> cases = {
      {"metric 0, proto boot", {.gateway = "192.0.2.9", .oif = eth1, .protocol = 3}, true},
      {"metric 0, proto dhcp", {.gateway = "192.0.2.9", .oif = eth1, .protocol = 16}, true},
      {"metric 100", {.gateway = "192.0.2.9", .oif = eth1, .metric = 100, .protocol = 16}, false},
      {"proto static", {.gateway = "192.0.2.9", .oif = eth1, .protocol = 4}, false},
      // The default through one of the daemon's own tunnels.
      {"proto of the tunnels", {.oif = eth1, .protocol = host::kProtoTunnel}, false},
      {"another table", {.gateway = "192.0.2.9", .oif = eth1, .table = 100, .protocol = 3}, false},
      {"multipath", {.protocol = 3, .hops = {{"192.0.2.9", eth1}, {"192.0.2.10", eth1}}}, false},
      {"not a default", {.dst = "10.0.0.0/8", .gateway = "192.0.2.9", .protocol = 3}, false},
  };
  // The second round repeats every case with the stored default disabled. Then even the rows
  // marked as removed must stay, since sweeping them could leave the host without a default route.
  for (bool enabled : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enabled ? ", stored default enabled" : ", stored default disabled"));
      fs::remove_all(Dir());
      auto m = Make();
      RouteItem ours = Route("default", "192.0.2.1", "", 1);
      ours.disabled = !enabled;
      ASSERT_TRUE(m->SaveRoute(ours));
      kernel_.SetRoutes({MakeRoute(c.route)});
      m->SyncPass();
      // The sweep deletes through the kernel interface and not through an ip command, so it is
      // counted here. The stored default is missing from the fake kernel too, and the replace that
      // the pass runs for it does not matter to this test.
      EXPECT_EQ(kernel_.Deleted().size(), c.removed && enabled ? 1U : 0U);
      // The record of deletions has to start empty for the next case, because its expected count
      // is absolute.
      kernel_.Reset();
    }
  }
  EXPECT_THAT(Logged("Removing rogue"),
              Contains("[RouteManager] Removing rogue unmanaged default route: via 192.0.2.9 dev eth1 proto 16"));
}

// A default route that another area of the daemon installs on purpose (a
// PPP client's pppd through its link) is that area's own: the clean-up asks
// it, and leaves the route while the area owns the link.
TEST_F(RoutingManagerTest, DefaultRoutesAnotherAreaOwnsAreLeft) {
  auto m = Make();
  ASSERT_TRUE(m->SaveRoute(Route("default", "192.0.2.1", "", 1)));
  // The callback captures this by reference, so changing it later changes the answer without
  // registering the callback again.
  bool owned = true;
  std::vector<std::string> asked;
  m->KeepDefaultRoutesThrough([&](std::string_view link) {
    // The name arrives as a view, so a string copy is kept for the comparison after the pass.
    asked.emplace_back(link);
    return owned;
  });
  // The route has a link but no gateway, and it carries the boot protocol and metric 0, so without
  // the callback it would be swept.
  kernel_.SetRoutes({MakeRoute({.oif = eth1_, .protocol = 3})});
  m->SyncPass();
  EXPECT_TRUE(kernel_.Deleted().empty());
  EXPECT_THAT(asked, ElementsAre("eth1"));
  // Once the area no longer owns it (its client hung up), it is swept.
  owned = false;
  m->SyncPass();
  // Deletions add up over both passes. One in total means that the first pass removed nothing and
  // the second removed the route.
  EXPECT_EQ(kernel_.Deleted().size(), 1U);
}

TEST_F(RoutingManagerTest, KernelRouteIdsAdoptAndRefuseOtherProtocols) {
  kernel_.Add({.dst = "10.20.0.0/16", .gateway = "192.0.2.1", .oif = eth1_, .protocol = 3});   // boot
  kernel_.Add({.dst = "10.21.0.0/16", .gateway = "192.0.2.1", .oif = eth1_, .protocol = 16});  // dhcp
  kernel_.Add({.dst = "10.30.0.0/16", .gateway = "192.0.2.1", .oif = eth1_, .metric = 7, .protocol = 4});
  auto m = Make();

  // Deleting or disabling a route of another protocol is refused; nothing is stored or run.
  auto del = m->DeleteRoute("kr-254-10.20.0.0_16-192.0.2.1");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Message(), "cannot remove route kr-254-10.20.0.0_16-192.0.2.1: it belongs to protocol boot");
  auto dis = m->SetRouteState("kr-254-10.21.0.0_16-192.0.2.1", true);
  ASSERT_FALSE(dis.has_value());
  EXPECT_EQ(dis.error().Message(), "cannot disable route kr-254-10.21.0.0_16-192.0.2.1: it belongs to protocol dhcp");
  // This checks the calls of every program, not just ip, so a refusal that first tried some other
  // command would fail as well.
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_FALSE(fs::exists(RoutesFile()));

  // Unknown ids.
  EXPECT_EQ(m->DeleteRoute("kr-254-10.99.0.0_16-192.0.2.1").error().Message(), "route not found");
  EXPECT_EQ(m->SetRouteState("route-1", false).error().Message(), "route not found");
  // The route does exist under this id, but there is nothing to enable in it. Only disabling turns
  // a kernel route into a stored one.
  EXPECT_EQ(m->SetRouteState("kr-254-10.30.0.0_16-192.0.2.1", false).error().Message(), "route not found");

  // A static kernel route is removed by its listed id.
  ASSERT_TRUE(m->DeleteRoute("kr-254-10.30.0.0_16-192.0.2.1"));
  EXPECT_THAT(IpLines(), ElementsAre("ip route del 10.30.0.0/16 metric 7 proto static"));

  // Disabling one stores a disabled copy under a new id.
  runner_.ClearCalls();
  ASSERT_TRUE(m->SetRouteState("kr-254-10.30.0.0_16-192.0.2.1", true));
  EXPECT_THAT(IpLines(), ElementsAre("ip route del 10.30.0.0/16 metric 7 proto static"));
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  // Once removed from the kernel the route would be gone from every listing. The disabled copy
  // keeps its fields, with metric 7 as distance and the link by name, so that it can be enabled
  // again.
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_THAT(stored->front().id, StartsWith("route-"));
  EXPECT_TRUE(stored->front().disabled);
  EXPECT_FALSE(stored->front().active);
  EXPECT_EQ(stored->front().dst_address, "10.30.0.0/16");
  EXPECT_EQ(stored->front().interface, "eth1");
  EXPECT_EQ(stored->front().distance, 7);

  // Saving with a listed id adopts the route as a static one.
  runner_.ClearCalls();
  RouteItem listed;
  for (const RouteItem& r : m->ListRoutes()) {
    if (r.id == "kr-254-10.20.0.0_16-192.0.2.1") {
      listed = r;
    }
  }
  // This also guards the search above: had the id not been listed, listed would still be empty and
  // its protocol would not be boot.
  ASSERT_EQ(listed.protocol, "boot");
  auto adopted = m->SaveRoute(listed);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Message();
  EXPECT_THAT(*adopted, StartsWith("route-"));
  // The adopted route is written in the manager's own form, with onlink and proto static. The
  // kernel route had metric 0, so no metric is given.
  EXPECT_THAT(IpLines(), ElementsAre("ip route replace 10.20.0.0/16 via 192.0.2.1 dev eth1 onlink proto static"));
}

// Routes and rules handle a failed write differently. A route is stored before ip runs, so a
// failure stops it early, while a rule goes to ip first and has to be undone.
TEST_F(RoutingManagerTest, FailedWritesChangeNothing) {
  auto m = Make();
  ASSERT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "", 1)));
  const std::string before = Slurp(RoutesFile());
  // A folder in the file's place: every write fails.
  fs::remove(RoutesFile());
  fs::create_directories(RoutesFile() / "x");
  // No rule or table has been saved yet, so there is no file to remove before the folders are
  // made.
  fs::create_directories(RulesFile() / "x");
  fs::create_directories(TablesFile() / "x");
  runner_.ClearCalls();

  // The new route must be missing from the list as well as from the kernel, which is why the list
  // is checked for exactly one entry below.
  auto saved = m->SaveRoute(Route("10.5.0.0/16", "192.0.2.1"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), StartsWith("failed to save route: "));
  // The id is taken from the list each time, which also shows that the route is still there after
  // the failed attempts before it.
  EXPECT_FALSE(m->SetRouteState(m->ListRoutes().front().id, true).has_value());
  EXPECT_FALSE(m->DeleteRoute(m->ListRoutes().front().id).has_value());
  EXPECT_THAT(IpLines(), IsEmpty());
  auto listed = m->ListRoutes();
  // The list in memory must be as before: the failed save added nothing, the failed disable left
  // disabled false, and the failed delete kept the entry.
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].dst_address, "10.0.0.0/8");
  EXPECT_FALSE(listed[0].disabled);

  // A rule that cannot be stored is taken out of the kernel again.
  auto rule = m->SavePolicyRule({.priority = 1000, .src_address = "10.0.0.0/24", .table = "isp2"});
  ASSERT_FALSE(rule.has_value());
  // The del repeats the full selector of the add, so the undo takes out the rule just added and
  // not another one at preference 1000.
  EXPECT_THAT(IpLines(), ElementsAre("ip rule add pref 1000 from 10.0.0.0/24 lookup isp2",
                                     "ip rule del pref 1000 from 10.0.0.0/24 lookup isp2"));

  const std::string tables_before = Slurp(RTTables());
  // The shared name file must not gain a name that the store does not hold. The three tables still
  // listed are the built-in ones.
  EXPECT_FALSE(m->SaveTable({.name = "isp3"}).has_value());
  EXPECT_EQ(Slurp(RTTables()), tables_before);
  EXPECT_EQ(m->ListTables().size(), 3U);
}

// A saved table goes into two places, the manager's own store and the name file that ip reads.
// Either one can make a new name or id a duplicate.
TEST_F(RoutingManagerTest, TablesAndTheTableNameFile) {
  auto m = Make();
  // Without an id the manager picks one. Here it is 100, as the line added to the file shows, and
  // 200 already belongs to isp2.
  ASSERT_TRUE(m->SaveTable({.name = "isp3"}));
  EXPECT_EQ(Slurp(RTTables()), "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n200\tisp2\n100\tisp3\n");
  ASSERT_TRUE(m->SaveTable({.name = "isp", .table_id = 300, .comment = "backup"}));  // "isp2" is no match
  EXPECT_THAT(Slurp(RTTables()), HasSubstr("100\tisp3\n300\tisp\n"));
  const auto tables = m->ListTables();
  // Three built-in tables and the two saved ones make five. The isp2 table is known only from the
  // name file and is not listed.
  ASSERT_EQ(tables.size(), 5U);
  EXPECT_EQ(tables[0], (RoutingTableItem{"main", 254, "Default system routing table"}));
  EXPECT_EQ(tables[1], (RoutingTableItem{"default", 253, "Default fallback table"}));
  EXPECT_EQ(tables[2], (RoutingTableItem{"local", 255, "Local kernel device table"}));
  EXPECT_EQ(tables[3], (RoutingTableItem{"isp3", 100, ""}));
  EXPECT_EQ(tables[4], (RoutingTableItem{"isp", 300, "backup"}));
  // A route in a new table is accepted by name.
  EXPECT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "", 0, "isp3")));

  struct Case {
    const char* name;
    RoutingTableItem table;
    const char* error;
  };
  // Most rows use 150, a free id, so that the name alone is at fault, or x1, a free name, so that
  // the id is. A line break in a name would add a line of its own to the name file, in this case
  // one that gives main another number.
  const std::vector<Case> refused = {
      {"no name", {.name = ""}, "table name is required"},
      {"a line break", {.name = "isp4\n999\tmain"}, "invalid table name"},
      {"a blank", {.name = "isp 4"}, "invalid table name"},
      {"a built-in name", {.name = "main", .table_id = 150}, "built-in table"},
      {"a number as name", {.name = "150", .table_id = 150}, "invalid table name"},
      {"id 254", {.name = "x1", .table_id = 254}, "invalid table ID 254"},
      {"id 253", {.name = "x1", .table_id = 253}, "invalid table ID 253"},
      {"id beyond 32 bits", {.name = "x1", .table_id = 4294967296LL}, "invalid table ID"},
      {"negative id", {.name = "x1", .table_id = -5}, "invalid table ID"},
      {"the probe table", {.name = "x1", .table_id = 4294967040LL}, "reserved"},
      {"a stored name", {.name = "isp3", .table_id = 150}, "table with name \"isp3\" or ID 150 already exists"},
      {"a stored id", {.name = "x1", .table_id = 300}, "table with name \"x1\" or ID 300 already exists"},
      {"a name the file gives another id", {.name = "isp2", .table_id = 150}, "already exists"},
      {"an id the file gives another name", {.name = "x1", .table_id = 200}, "already exists"},
  };
  // Both files are read once before the loop and compared after it, so a single refused table that
  // left a trace in either file fails the test.
  const std::string file_before = Slurp(RTTables());
  const std::string store_before = Slurp(TablesFile());
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = m->SaveTable(c.table);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(Slurp(RTTables()), file_before);
  EXPECT_EQ(Slurp(TablesFile()), store_before);
}

// Building a manager is enough to create the missing file. With no shipped copy at hand it writes
// the reserved names itself.
TEST_F(RoutingManagerTest, TableNameFileIsCreatedWhenMissing) {
  fs::remove(RTTables());
  { auto m = Make(); }
  EXPECT_EQ(Slurp(RTTables()), "# reserved values\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n");
  fs::remove(RTTables());
  // Now a shipped file is there. The result has neither the comment line nor the entries 253 and
  // 0, which shows that its content was copied and not the built-in list written.
  ASSERT_TRUE(host::WriteFileAtomic(tmp_.path() / "shipped", "255\tlocal\n254\tmain\n", 0644));
  { auto m = Make(); }
  EXPECT_EQ(Slurp(RTTables()), "255\tlocal\n254\tmain\n");
}

// The listing starts from the kernel's rules and adds what the store knows about them. When the
// kernel cannot be read, only the stored rules remain.
TEST_F(RoutingManagerTest, PolicyRulesListing) {
  auto m = Make();
  ASSERT_TRUE(
      m->SavePolicyRule({.priority = 1000, .src_address = "10.0.0.0/24", .table = "isp2", .comment = "office"}));
  auto rule = [](std::uint32_t pref, std::uint32_t table) {
    host::Rule r;
    r.family = AF_INET;
    r.priority = pref;
    r.table = table;
    return r;
  };
  // Mark 100 is listed as 0x64 (100), in hexadecimal and decimal. Table 300 has no name, so its
  // number is shown as the table.
  host::Rule marked = rule(600, 300);
  marked.fwmark = 100;
  // This is the kernel's side of the rule saved above. Preference, table 200 for isp2 and source
  // all agree, so the listing shows the stored id and comment and does not add a second entry.
  host::Rule office = rule(1000, 200);
  office.src = core::ParseCIDR("10.0.0.0/24");
  host::Rule probe = rule(kProbeRulePref, kProbeTable);
  probe.oif = "eth1";
  nl_.SetRules({rule(0, 255), rule(500, 254), marked, office, probe, rule(32766, 254), rule(32767, 253)});
  auto list = m->ListPolicyRules();
  // Seven rules go in and six come out, because the probe rule is left out of the listing.
  ASSERT_EQ(list.size(), 6U);
  EXPECT_EQ(list[0].id, "rule-0-255");
  EXPECT_EQ(list[0].table, "local");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_TRUE(list[0].is_system);
  EXPECT_EQ(list[1].id, "rule-500-254");
  EXPECT_EQ(list[1].table, "main");
  // Preference 500 is not one of the kernel's standard rules, so is_default is false. It is not
  // stored either, and that is what makes it a system rule.
  EXPECT_FALSE(list[1].is_default);
  EXPECT_TRUE(list[1].is_system);
  EXPECT_EQ(list[2].routing_mark, "0x64 (100)");
  EXPECT_EQ(list[2].table, "300");
  EXPECT_THAT(list[3].id, StartsWith("prule-"));
  EXPECT_EQ(list[3].comment, "office");
  EXPECT_EQ(list[3].src_address, "10.0.0.0/24");
  EXPECT_EQ(list[3].table, "isp2");
  EXPECT_FALSE(list[3].is_system);
  EXPECT_EQ(list[4].id, "rule-32766-254");
  EXPECT_TRUE(list[4].is_default);
  EXPECT_EQ(list[5].table, "default");

  // A kernel that cannot be read: the stored rules.
  nl_.FailAlways("ListRules", EPERM);
  list = m->ListPolicyRules();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].comment, "office");

  // A rule ip refuses: the add-rule error, nothing stored.
  runner_.Expect("ip", {"rule", "add"}).Returns("Error: fwmark value is invalid\n", 255);
  auto refused = m->SavePolicyRule({.routing_mark = "0x10"});
  ASSERT_FALSE(refused.has_value());
  // The message names the full command, which shows the automatic priority: one rule is stored, so
  // it is 1000 + 10 = 1010.
  EXPECT_EQ(refused.error().Message(),
            "failed to add rule (rule add pref 1010 fwmark 0x10 lookup main): Error: fwmark value is invalid: exit "
            "status 255");
  EXPECT_EQ(core::json::Decode<std::vector<PolicyRuleItem>>(Slurp(RulesFile()))->size(), 1U);
}

// The first part starts from a file with an enabled, an offline and a disabled route. The second
// starts from a file cut off in the middle, which must neither stop the manager nor be lost at the
// next save.
TEST_F(RoutingManagerTest, LoadMarksActiveAndKeepsADamagedFileAside) {
  std::vector<RouteItem> file = {Route("10.0.0.0/8", "192.0.2.1"), Route("10.1.0.0/16", "192.0.2.1"),
                                 Route("10.2.0.0/16", "192.0.2.1")};
  file[0].id = "route-1";
  file[1].id = "route-2";
  // A route whose check had failed stays withdrawn over a restart. ApplyAll therefore removes it
  // like the disabled one, instead of sending traffic to a dead gateway.
  file[1].health_status = "offline";
  file[2].id = "route-3";
  file[2].disabled = true;
  // The file claims that a disabled route is active. That flag must not lead to a replace.
  file[2].active = true;
  ASSERT_TRUE(host::WriteFileAtomic(RoutesFile(), core::json::EncodeSettings(file), 0600));
  {
    auto m = Make();
    m->ApplyAll();
    EXPECT_THAT(IpLines(),
                ElementsAre("ip route replace 10.0.0.0/8 via 192.0.2.1 proto static",
                            "ip route del 10.1.0.0/16 proto static", "ip route del 10.2.0.0/16 proto static"));
    auto listed = m->ListRoutes();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_FALSE(listed[0].active);  // copies of routes the fake kernel does not hold
  }
  ASSERT_TRUE(host::WriteFileAtomic(RoutesFile(), "[{\"id\": ", 0600));
  auto m = Make();
  EXPECT_THAT(m->ListRoutes(), IsEmpty());
  // This save writes a new store file in place of the damaged one, so it is the moment at which
  // the old content would be overwritten.
  ASSERT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1")));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("static_routes.json.bad-")) {
      // The content is compared as well as the name, so an empty or rewritten copy does not count
      // as kept.
      kept = Slurp(e.path()) == "[{\"id\": ";
    }
  }
  EXPECT_TRUE(kept);
}

// The start-up push empties the gateway checks' probe table with a flush
// only when the kernel's routes, read anyway, show a route in it, or could
// not be read.
TEST_F(RoutingManagerTest, ApplyAllFlushesTheProbeTableOnlyWhenItHoldsRoutes) {
  // unreadable makes the route read fail, and flush tells whether the flush command is expected.
  // When the read fails the table might hold leftovers, so it is flushed to be sure.
  struct Case {
    const char* name;
    std::vector<RouteSpec> kernel;
    bool unreadable;
    bool flush;
  } cases[] = {
      {"an empty kernel", {}, false, false},
      {"routes of other tables only",
       {{.dst = "10.1.0.0/16", .gateway = "192.0.2.1", .table = 200}, {.gateway = "192.0.2.1", .oif = eth1_}},
       false,
       false},
      {"a probe route left from before",
       {{.dst = "198.51.100.7/32", .gateway = "192.0.2.1", .table = kProbeTable}},
       false,
       true},
      {"routes that cannot be read", {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_.Reset();
    for (const RouteSpec& r : c.kernel) {
      kernel_.Add(r);
    }
    kernel_.FailReads(c.unreadable);
    auto m = Make();
    // Only the commands of ApplyAll may count, so whatever building the manager ran is dropped
    // first.
    runner_.ClearCalls();
    m->ApplyAll();
    const std::vector<std::string> ip = IpLines();
    // Only the flush is counted, and it may run at most once. Other commands of the start-up push
    // do not matter here.
    EXPECT_EQ(std::count(ip.begin(), ip.end(), "ip route flush table 4294967040"), c.flush ? 1 : 0)
        << ::testing::PrintToString(ip);
  }
}

// A rename changes the stored names and nothing else. The kernel ties its routes to the
// interface's index, so they survive the new name and no ip command is needed.
TEST_F(RoutingManagerTest, RenameInterfaceRenamesInterfaceAndGatewayFields) {
  auto m = Make();
  ASSERT_TRUE(m->SaveRoute(Route("10.0.0.0/8", "192.0.2.1", "eth1")));
  ASSERT_TRUE(m->SaveRoute(Route("10.1.0.0/16", "eth1")));
  ASSERT_TRUE(m->SaveRoute(Route("10.2.0.0/16", "eth2")));
  runner_.ClearCalls();
  m->RenameInterface("eth1", "wan0");
  EXPECT_THAT(IpLines(), IsEmpty());
  auto stored = core::json::Decode<std::vector<RouteItem>>(Slurp(RoutesFile()));
  ASSERT_EQ(stored->size(), 3U);
  // The name can stand in the interface field, as in the first route, or in the gateway field, as
  // in the second. The third route uses eth2 and must stay as it was.
  EXPECT_EQ((*stored)[0].interface, "wan0");
  EXPECT_EQ((*stored)[1].gateway, "wan0");
  EXPECT_EQ((*stored)[2].gateway, "eth2");
}

// An internet check has to leave through the gateway it tests, even while that route is withdrawn.
// Each checked route therefore gets a rule for its interface and a host route to each check target
// in the probe table, and these are laid, repaired and removed along with the route.
TEST_F(RoutingManagerTest, InternetChecksGetProbePathsThroughTheirOwnGateway) {
  auto m = Make();
  RouteItem r = Route("default", "192.0.2.1", "eth1", 1);
  r.check_gateway = "internet";
  auto id = m->SaveRoute(r);
  ASSERT_TRUE(id.has_value());
  // Probe routes use the interface's index as their metric. Two links checking the same target
  // then have separate entries in the one probe table, where equal metrics would make them replace
  // each other.
  const std::string metric = std::to_string(eth1_);
  EXPECT_THAT(IpLines(), ElementsAre("ip route replace default via 192.0.2.1 dev eth1 onlink metric 1 proto static",
                                     "ip rule add pref 32765 oif eth1 lookup 4294967040",
                                     "ip route replace 1.1.1.1/32 via 192.0.2.1 dev eth1 onlink metric " + metric +
                                         " table 4294967040 proto static",
                                     "ip route replace 8.8.8.8/32 via 192.0.2.1 dev eth1 onlink metric " + metric +
                                         " table 4294967040 proto static"));

  // A path the kernel lost (a link that went down) is laid again by the re-check.
  kernel_.Add({.gateway = "192.0.2.1", .oif = eth1_, .metric = 1, .protocol = 4});
  kernel_.Add({.dst = "1.1.1.1/32",
               .gateway = "192.0.2.1",
               .oif = eth1_,
               .table = kProbeTable,
               .metric = static_cast<std::uint32_t>(eth1_),
               .protocol = 4});
  // The re-check looks at the rules too. Without this rule in the fake it would add the rule
  // again, and the single expected command would not be the only one.
  host::Rule probe_rule;
  probe_rule.family = AF_INET;
  probe_rule.priority = kProbeRulePref;
  probe_rule.table = kProbeTable;
  probe_rule.oif = "eth1";
  nl_.SetRules({probe_rule});
  runner_.ClearCalls();
  m->SyncPass();
  EXPECT_THAT(IpLines(), ElementsAre("ip route replace 8.8.8.8/32 via 192.0.2.1 dev eth1 onlink metric " + metric +
                                     " table 4294967040 proto static"));
  // So is the probes' rule, when it went (a withdrawn route's probes would
  // never find their path again).
  kernel_.Add({.dst = "8.8.8.8/32",
               .gateway = "192.0.2.1",
               .oif = eth1_,
               .table = kProbeTable,
               .metric = static_cast<std::uint32_t>(eth1_),
               .protocol = 4});
  nl_.SetRules({});
  runner_.ClearCalls();
  m->SyncPass();
  EXPECT_THAT(IpLines(), ElementsAre("ip rule add pref 32765 oif eth1 lookup 4294967040"));
  // The probe table stays out of the listing.
  for (const RouteItem& listed : m->ListRoutes()) {
    EXPECT_NE(listed.table_id, kProbeTable);
  }

  runner_.ClearCalls();
  // Disabling takes the route out first and then everything its check had laid. A rule or path
  // left behind would keep catching traffic that is bound to eth1.
  ASSERT_TRUE(m->SetRouteState(*id, true));
  EXPECT_THAT(
      IpLines(),
      ElementsAre("ip route del default metric 1 proto static", "ip rule del pref 32765 oif eth1 lookup 4294967040",
                  "ip route del 1.1.1.1/32 via 192.0.2.1 dev eth1 metric " + metric + " table 4294967040",
                  "ip route del 8.8.8.8/32 via 192.0.2.1 dev eth1 metric " + metric + " table 4294967040"));
}

// Both workers would sleep for an hour, so Stop can return within the minute only if it wakes
// them. The wide margin keeps a slow machine from failing the test.
TEST_F(RoutingManagerTest, WorkersStopWithoutWaitingOutTheirPeriod) {
  RoutingOptions fast = Options();
  fast.health_period = std::chrono::hours(1);
  fast.sync_period = std::chrono::hours(1);
  RoutingManager slow(runner_, nl_, kernel_, fast);
  slow.Start();
  const auto t0 = std::chrono::steady_clock::now();
  slow.Stop();
  // A second Stop has no threads left to join and must simply return.
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

// Readers never wait on a host program: while a change's ip command is
// held, every listing still answers.
TEST_F(RoutingManagerTest, ListingsAnswerWhileAChangesCommandIsHeld) {
  struct Case {
    const char* name;
    // These are the first words of the ip command to hold, enough to tell it from other commands
    // the change may run.
    std::vector<std::string> held_args;
    std::function<void(RoutingManager&)> change;
  };
  const std::vector<Case> cases = {
      {"a route's group",
       {"route", "replace"},
       [](RoutingManager& m) { EXPECT_TRUE(m.SaveRoute(Route("10.9.0.0/16", "192.0.2.1"))); }},
      {"a policy rule",
       {"rule", "add"},
       [](RoutingManager& m) { EXPECT_TRUE(m.SavePolicyRule({.src_address = "10.9.0.0/16"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make();
    testutil::HeldCommand held(runner_, "ip", c.held_args);
    // The change needs its own thread, because its call does not return until the held command is
    // released.
    std::jthread change([&] { c.change(*m); });
    // The listings must be asked while the command is running. Without this wait they could answer
    // before the change had even begun, and the test would prove nothing.
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_TRUE(testutil::AnswersWithin(held, [&] {
      m->ListRoutes();
      m->ListPolicyRules();
      m->ListTables();
    }));
    held.Release();
    // The change still uses the manager, so it has to finish before this round ends and the
    // manager is destroyed.
    change.join();
    runner_.Expect("ip", c.held_args);  // the next case's commands answer at once again
  }
}

}  // namespace
}  // namespace quenzo::routing
