// The listeners an administrator's address opens: which sockets, of which
// family, and the errors that name the address as it was written.
#include "host/net_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::host {
namespace {

using ::testing::StartsWith;

// The value starts at -1, so a call that fails cannot be mistaken for a setting of 0 or 1.
int V6Only(const Socket& s) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
  return v;
}

// Takes an address literal, so no name lookup is involved, and text that does not parse counts as
// not reachable. The kernel completes the handshake from the listen backlog, which is why the
// tests never accept.
bool Connects(const std::string& ip, int port) {
  auto to = SocketAddress::FromLiteral(ip, port);
  return to && ConnectTCP(*to, std::chrono::seconds(5)).has_value();
}

TEST(ListenTCPTest, AddressesAsWritten) {
  struct Case {
    std::string addr;
    std::vector<std::string> reachable;  // loopback addresses a client connects to
    int v6_only;                         // of the IPv6 sockets; -1: none expected
  };
  const std::vector<Case> cases = {
      {":0", {"127.0.0.1", "::1"}, 0},      // one dual-stack socket
      {"[::]:0", {"127.0.0.1", "::1"}, 0},  // the same
      {"127.0.0.1:0", {"127.0.0.1"}, -1},  {"[::1]:0", {"::1"}, 1},
      {"localhost:0", {"127.0.0.1"}, 1},  // every address the name has, on one port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto sockets = ListenTCP(c.addr, {.non_blocking = true});
    ASSERT_TRUE(sockets) << sockets.error().Message();
    ASSERT_FALSE(sockets->empty());
    auto first = (*sockets)[0].LocalAddress();
    ASSERT_TRUE(first);
    // Port 0 lets the kernel choose, so the number is read back from the first socket. All the
    // others must share it, or a client could not reach each address of a name on one port.
    const int port = first->Port();
    EXPECT_NE(port, 0);
    for (const Socket& s : *sockets) {
      auto local = s.LocalAddress();
      ASSERT_TRUE(local);
      EXPECT_EQ(local->Port(), port);
      EXPECT_NE(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC, 0);
      // An IPv6 socket reports 0 or 1, so a row with -1 fails if one turns up. For localhost an
      // IPv6 socket must report 1 but need not exist, as hosts differ in what the name resolves
      // to.
      if (local->Family() == AF_INET6) {
        EXPECT_EQ(V6Only(s), c.v6_only);
      }
    }
    for (const std::string& ip : c.reachable) {
      EXPECT_TRUE(Connects(ip, port)) << ip;
    }
  }
  // A blocking listener unless asked otherwise.
  auto blocking = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(blocking);
  EXPECT_EQ(::fcntl((*blocking)[0].fd(), F_GETFL) & O_NONBLOCK, 0);
}

// The address as written: a port always, brackets around an IPv6 address.
TEST(ListenAddressTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {":8080", true, "", 8080},       {"127.0.0.1:80", true, "127.0.0.1", 80},
      {"[::1]:443", true, "::1", 443}, {"localhost:0", true, "localhost", 0},
      {"8080", false, "", 0},          {":", false, "", 0},
      {":65536", false, "", 0},        {":-1", false, "", 0},
      {"::1:80", false, "", 0},        {"[::1]80", false, "", 0},
      {":80x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.in);
    // Stops at a mismatch, so host and port are compared only for accepted input and the values in
    // the refused rows are mere fillers. 65536 is refused as one past the largest port, while 0 is
    // accepted.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    }
  }
}

TEST(ListenTCPTest, ErrorsNameTheAddressAsWritten) {
  // Keeps listening until the test ends, so that binding its port again in the last row fails.
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string busy = "127.0.0.1:" + std::to_string((*taken)[0].LocalAddress()->Port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8282", "listen tcp 8282: missing port in address"},
      {":x", "listen tcp :x: invalid port \"x\""},
      {":70000", "listen tcp :70000: invalid port \"70000\""},
      {":-1", "listen tcp :-1: invalid port \"-1\""},
      {"::1:8282", "listen tcp ::1:8282: too many colons in address"},
      {"[::1]8282", "listen tcp [::1]8282: missing port in address"},
      {"no.such.host.invalid:1", "listen tcp no.such.host.invalid:1: lookup no.such.host.invalid: "},
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
  };
  for (const auto& [addr, want] : cases) {
    auto r = ListenTCP(addr);
    ASSERT_FALSE(r) << addr;
    // Only the start is compared, because the text after the lookup prefix comes from the system's
    // resolver and varies.
    EXPECT_THAT(r.error().Message(), StartsWith(want)) << addr;
  }
}

}  // namespace
}  // namespace quenzo::host
