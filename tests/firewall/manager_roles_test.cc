// The firewall manager over a recording runner: what the interface roles
// and the stored files of an earlier format make of the applied rules. A
// negated role of several interfaces is applied through a chain that sends
// their packets back; a role change applies the rules that use lists at
// once; mangle rules of a file without a format keep passing packets on.
#include "firewall/firewall_manager.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/manager_fixture.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::firewall {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test_support::FirewallManagerTest;

// The payload's lines that start with prefix.
std::vector<std::string> LinesStarting(const std::string& payload, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const std::size_t end = std::min(payload.find('\n', pos), payload.size());
    const std::string line = payload.substr(pos, end - pos);
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
    pos = end + 1;
  }
  return out;
}

TEST_F(FirewallManagerTest, ANegatedRoleOfSeveralInterfacesSendsTheirPacketsBack) {
  ASSERT_TRUE(host::WriteFileAtomic(
      meta_, R"({"interfaces":{"ether1":{"role":"WAN"},"ether2":{"role":"LAN"},"ether3":{"role":"LAN"}}})", 0644));
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule(FilterRule{.id = "notlan",
                                           .chain = "forward",
                                           .action = "drop",
                                           .protocol = "tcp",
                                           .dst_port = "22",
                                           .in_interface_list = "!LAN",
                                           .limit = "10,5"}));
  const std::string& payload = host_.applied.back();
  // The jump matches nothing that counts or limits; the two LAN interfaces
  // go back before the one line that holds the conditions and the drop.
  EXPECT_THAT(LinesStarting(payload, "-A FORWARD"),
              Contains("-A FORWARD -m comment --comment \"not:notlan\" -j qz.not.3"));
  EXPECT_EQ(LinesStarting(payload, "-A qz.not.3"),
            (std::vector<std::string>{
                "-A qz.not.3 -i ether2 -j RETURN", "-A qz.not.3 -i ether3 -j RETURN",
                "-A qz.not.3 -p tcp --dport 22 -m limit --limit 10/second --limit-burst 5 -m comment --comment "
                "\"id:notlan\" -j DROP"}));
  EXPECT_THAT(payload, HasSubstr("\n:qz.not.3 - [0:0]\n"));
  EXPECT_EQ(m->NotAppliedReason("notlan"), "");
  EXPECT_EQ(m->HostRuleWords()["notlan"],
            "! -i ether2 ! -i ether3 -p tcp --dport 22 -m limit --limit 10/second --limit-burst 5 -j DROP");

  // A return there would only leave the chain it sits in: not applied, and
  // said so.
  ASSERT_TRUE(m->SaveFilterRule(
      FilterRule{.id = "back", .chain = "forward", .action = "return", .out_interface_list = "!LAN"}));
  EXPECT_THAT(host_.applied.back(), Not(HasSubstr("id:back")));
  EXPECT_THAT(m->NotAppliedReason("back"), HasSubstr("out_interface_list !LAN: a return cannot leave out"));
}

TEST_F(FirewallManagerTest, ARoleChangeAppliesTheRulesThatUseLists) {
  ASSERT_TRUE(host::WriteFileAtomic(meta_, R"({"interfaces":{"ether2":{"role":"LAN"}}})", 0644));
  auto m = Start();
  ASSERT_TRUE(m->SaveFilterRule(
      FilterRule{.id = "lan-ssh", .chain = "input", .action = "drop", .dst_port = "22", .in_interface_list = "LAN"}));
  // The default masquerade: no interface has the role WAN yet.
  std::string masquerade;
  for (const NATRule& r : m->ListNATRules()) {
    masquerade = r.id;
  }
  EXPECT_THAT(m->NotAppliedReason(masquerade), HasSubstr("no interface has the role WAN"));
  const std::size_t applies = host_.applied.size();

  // Nothing moved: nothing runs.
  m->RolesChanged();
  EXPECT_EQ(host_.applied.size(), applies);

  ASSERT_TRUE(host::WriteFileAtomic(
      meta_, R"({"interfaces":{"ether2":{"role":"LAN"},"ether3":{"role":"LAN"},"ether9":{"role":"WAN"}}})", 0644));
  m->RolesChanged();
  ASSERT_EQ(host_.applied.size(), applies + 1);
  const std::string& payload = host_.applied.back();
  EXPECT_THAT(payload, HasSubstr("-A INPUT -p tcp --dport 22 -i ether3 -m comment --comment \"id:lan-ssh\" -j DROP"));
  EXPECT_THAT(payload,
              HasSubstr("-A POSTROUTING -o ether9 -m comment --comment \"id:" + masquerade + "\" -j MASQUERADE"));
  EXPECT_EQ(m->NotAppliedReason(masquerade), "");
}

TEST_F(FirewallManagerTest, MangleRulesOfAFileWithoutAFormatKeepPassingPacketsOn) {
  // Written when a request without passthrough stored false, which no apply
  // carried out then: the mark-routing after the mark-connection must
  // still see the packets.
  const std::string first =
      R"([{"id":"conn","order":1,"chain":"prerouting","action":"mark-connection","new_connection_mark":"isp2",)"
      R"("passthrough":false,"in_interface":"ether2","disabled":false,"packets":0,"bytes":0,"log":false},)"
      R"({"id":"route","order":2,"chain":"prerouting","action":"mark-routing","new_routing_mark":"to-isp2",)"
      R"("passthrough":false,"connection_mark":"isp2","disabled":false,"packets":0,"bytes":0,"log":false}])";
  ASSERT_TRUE(host::WriteFileAtomic(folder_ / "mangle.json", first, 0600, 0755));
  auto m = Start();
  ASSERT_EQ(host_.applied.size(), 1U);
  const std::string& payload = host_.applied[0];
  EXPECT_THAT(payload, Not(HasSubstr("qz.stop")));
  EXPECT_THAT(payload, HasSubstr("-A PREROUTING -i ether2 -m comment --comment \"id:conn\" -j CONNMARK --set-mark"));
  EXPECT_THAT(payload,
              HasSubstr("-A PREROUTING -m connmark --mark 26567 -m comment --comment \"id:route\" -j MARK --set-mark"));

  // Written again once, in the current format, with passthrough on.
  auto file = core::json::Parse(File("mangle.json"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["format_version"], 2);
  ASSERT_EQ((*file)["rules"].size(), 2U);
  EXPECT_EQ((*file)["rules"][0]["passthrough"], true);
  EXPECT_EQ((*file)["rules"][1]["passthrough"], true);
  std::vector<std::string> logged;
  for (const auto& e : logging::GetLogger().List(0, "before passthrough")) {
    logged.push_back(e.message);
  }
  EXPECT_THAT(logged, Contains(HasSubstr("Mangle rules \"conn\", \"route\" were stored before passthrough")));

  // A later start reads the current format as it is: a rule stored with
  // passthrough off stops, and the file is not written again.
  ASSERT_TRUE(m->SaveMangleRule(MangleRule{
      .id = "stop", .chain = "prerouting", .action = "mark-packet", .new_packet_mark = "x", .passthrough = false}));
  const std::string stored = File("mangle.json");
  m.reset();
  host_.applied.clear();
  auto again = Start();
  EXPECT_EQ(File("mangle.json"), stored);
  ASSERT_EQ(host_.applied.size(), 1U);
  EXPECT_THAT(host_.applied[0], HasSubstr("-j qz.stop.3"));
  EXPECT_THAT(host_.applied[0], Not(HasSubstr("id:conn\" -j qz.stop")));
}

}  // namespace
}  // namespace quenzo::firewall
