// What the tunnel lab tests share: the daemon with a known administrator, a
// logged-in API client inside a sandbox, the Python reference peers run
// inside sandboxes (waits on a condition: testutil::Eventually).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::tunnel_lab {

using lab::Json;
using lab::kAdminPassword;
using lab::WithAdmin;
inline constexpr int kPort = lab::kApiPort;
// A signed-in session of the daemon in a sandbox.
using Client = lab::ApiClient;

using namespace std::chrono_literals;
using core::json::Value;
using lab::Sandbox;

// Debian's interpreter, which has the cryptography and lz4 modules.
constexpr const char* kPython = "/usr/bin/python3";

// A program run inside a sandbox in the background (a reference peer, a
// sniffer); stopped with its process group when the object goes.
inline std::unique_ptr<lab::Process> RunInside(const Sandbox& box, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {lab::SandboxScript(), "exec", box.Name(), "--"});
  return std::make_unique<lab::Process>(lab::Process::Options{
      .argv = std::move(argv), .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}});
}

// Whether one ping through the tunnel is answered.
inline bool Pings(const Sandbox& from, const std::string& to, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"ping", "-c", "1", "-W", "2"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(to);
  return from.Exec(argv).Ok();
}

// Bytes a TCP stream of `seconds` carried from `from` to an iperf3 server
// started in `to` at `address` (0 when it failed): TCP, unlike ping, needs
// whole segments with their checksums on both ways.
inline std::uint64_t TcpBytes(const Sandbox& from, const Sandbox& to, const std::string& address, int seconds = 2) {
  auto server = to.Exec({"iperf3", "-s", "-1", "-D", "-I", "/run/iperf3-lab.pid"});
  EXPECT_TRUE(server.Ok()) << server.Describe();
  EXPECT_TRUE(to.WaitForPort(5201));
  auto r = from.Exec({"iperf3", "-c", address, "-t", std::to_string(seconds), "-J"},
                     {.timeout = std::chrono::seconds(seconds + 30), .merge_stderr = false});
  Value v = Json(r.output);
  if (!v.is_object() || !v.contains("end")) {
    ADD_FAILURE() << r.Describe() << r.error;
    return 0;
  }
  return v["end"]["sum_received"].value("bytes", std::uint64_t{0});
}

// The JSON lines of a log file inside the sandbox.
inline std::vector<Value> JsonLines(const Sandbox& box, const std::string& path) {
  std::vector<Value> out;
  auto text = box.ReadFile(path);
  if (!text) {
    return out;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto v = core::json::Parse(line);
    if (v && v->is_object()) {
      out.push_back(*v);
    }
  }
  return out;
}

// The daemon's resident memory in KiB (VmRSS), 0 when unknown.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

}  // namespace quenzo::tunnel_lab
