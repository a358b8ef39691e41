// The holder of a UDP port as a refusal names it, read from a proc tree
// written for the test: the kernel's socket tables (IPv4 and IPv6, the
// listening and the connected) and the descriptors of a few processes.
#include "host/port_holder.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quenzo::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeading =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A process with the descriptors given (symbolic links to their targets).
void Process(const fs::path& proc, int pid, const std::string& comm, const std::vector<std::string>& fds) {
  const fs::path dir = proc / std::to_string(pid);
  Write(dir / "comm", comm + "\n");
  fs::create_directories(dir / "fd");
  int n = 0;
  for (const std::string& target : fds) {
    fs::create_symlink(target, dir / "fd" / std::to_string(n++));
  }
}

TEST(UdpPortHolderTest, NamesTheProcessHoldingASocketOfThePort) {
  testutil::TempDir dir("port-holder");
  const fs::path proc = dir.path();
  // 0xCA76 = 51830, 0x0035 = 53, 0x07D0 = 2000, 0x9C40 = 40000.
  Write(proc / "net" / "udp",
        std::string(kHeading) +
            "  101: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 7001 2 "
            "0000000000000000 0\n"
            "  102: 0A000001:9C40 0A000002:CA76 01 00000000:00000000 00:00000000 00000000     0        0 7002 2 "
            "0000000000000000 0\n"
            "  103: 00000000:07D0 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 7003 2 "
            "0000000000000000 0\n");
  Write(proc / "net" / "udp6",
        std::string(kHeading) +
            "  201: 00000000000000000000000000000000:CA76 00000000000000000000000000000000:0000 07 "
            "00000000:00000000 00:00000000 00000000     0        0 7004 2 0000000000000000 0\n");
  // A pipe of the same number is no socket; "self" is no process of its own.
  Process(proc, 17, "bash", {"/dev/null", "pipe:[7004]", "socket:[7003]"});
  Process(proc, 4242, "iperf3", {"/dev/null", "socket:[7004]"});
  Process(proc, 900, "dnsmasq", {"socket:[7001]"});
  Write(proc / "self" / "comm", "test\n");

  struct Case {
    std::uint16_t port;
    std::optional<std::string> holder;
  };
  const Case cases[] = {
      // The IPv6 table's socket; the connected one whose peer port is 51830 is no holder.
      {51830, "iperf3 (pid 4242)"}, {53, "dnsmasq (pid 900)"}, {2000, "bash (pid 17)"},
      {40000, "another program"},  // the connected socket's own port, held by no descriptor found
      {5353, std::nullopt},        // nothing bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(UdpPortHolder(c.port, proc), c.holder);
  }
}

}  // namespace
}  // namespace quenzo::host
