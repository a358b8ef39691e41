/*
 * Compares the daemon's start banner with its expected text, character for character, so a changed
 * space or label fails here. The first two comparisons share a head and a tail and differ only in
 * the block of links between them; the last part looks at single lines to check how listen
 * addresses are shown.
 */
#include "daemon/banner.h"

#include <gtest/gtest.h>

namespace quenzo::daemon {
namespace {

TEST(Banner, ExactText) {
  const std::string rule(56, '=');
  // The escapes are the UTF-8 bytes of one symbol, and the space after each group ends the last
  // hex escape.
  const std::string head = rule + "\n            \xE2\x9A\xA1 Quenzo Appliance Controller \xE2\x9A\xA1           \n" +
                           rule +
                           "\n Web UI & API        : http://0.0.0.0:8080\n"
                           " CLI Telnet Service  : 0.0.0.0:8282 (quenzo-cli / telnet)\n"
                           " CLI SSH Service     : 0.0.0.0:2222 (ssh admin@<router-ip> -p 2222)\n"
                           " Metadata Storage    : /etc/norvane-router/metadata.json\n"
                           " Debian Config Path  : /etc/network/interfaces.d/vlans.cfg\n";
  const std::string tail = rule + "\n Quenzo Appliance ready. Press Ctrl+C to terminate.\n";

  // With no list of links the block is left out altogether, its heading included.
  BannerInfo info{":8080", ":8282", ":2222", "/etc/norvane-router/metadata.json", std::nullopt};
  EXPECT_EQ(BannerText(info), head + tail);

  // Names are padded to ten columns, then a space: "lo" gets nine spaces in all, while the 14
  // characters of "veth-long-name" run over uncut.
  info.links = std::vector<BannerLink>{{"lo", "loopback", "up", 65536}, {"veth-long-name", "veth", "down", 1500}};
  EXPECT_EQ(BannerText(info), head +
                                  " Discovered Links    : 2 interfaces\n"
                                  "   - lo         (loopback) [up] MTU:65536\n"
                                  "   - veth-long-name (veth) [down] MTU:1500\n" +
                                  tail);

  // An address with a host is shown as given, not glued to 0.0.0.0.
  BannerInfo bound{"127.0.0.1:8080", "[::1]:8282", ":2222", "/m.json", std::nullopt};
  std::string text = BannerText(bound);
  EXPECT_NE(text.find(" Web UI & API        : http://127.0.0.1:8080\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" CLI Telnet Service  : [::1]:8282 (quenzo-cli / telnet)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" CLI SSH Service     : 0.0.0.0:2222 (ssh"), std::string::npos) << text;
}

}  // namespace
}  // namespace quenzo::daemon
