// An area's lab tool run for one operation (RunTool, Answer), and what a
// lab scenario written once for two targets shares: an area driven
// through the real daemon's API, or its managers alone through the area's
// lab tool. An operation is named and argued as the tool takes it ("save-peer
// JSON", "set-peer-state ID 1"); the daemon's side maps each name to the
// request its API takes for the same thing, so a scenario reads the same
// over both and a fault shows as the manager's own or as the daemon's wiring
// around it.
//
//   INSTANTIATE_TEST_SUITE_P(Through, MyLab, lab::Targets(), lab::TargetName);
//   lab::Answer a = target.Call({"save-network", R"({"network":"198.51.100.0/24"})"});
//   ASSERT_DONE(a);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::lab {

enum class Kind { kDaemon, kTool };

// "Daemon" or "Tool", for test names.
std::string KindName(Kind k);
inline std::ostream& operator<<(std::ostream& os, Kind k) { return os << KindName(k); }
inline auto Targets() { return ::testing::Values(Kind::kDaemon, Kind::kTool); }
inline std::string TargetName(const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); }

// The answer to one operation.
struct Answer {
  bool ok = false;                   // done: the daemon answered the route's success code, the tool exited 0
  bool refused = false;              // the area said no: the daemon answered 4xx or 5xx, the tool exited 1
  std::optional<HttpResponse> http;  // the daemon's whole answer; none from the tool
  int exit = -1;                     // the tool's exit status; -1 from the daemon
  core::json::Value json;            // the body as JSON (null when it is none)
  std::string body;                  // the body as sent, or what the tool printed
  std::string log;                   // what the tool wrote to standard error
  std::string raw;                   // for failure messages: status, error, body

  // The text of a refusal: the "message" (or "error") string of a JSON
  // body, else the whole body.
  std::string Message() const;
};

#define EXPECT_DONE(answer) EXPECT_TRUE((answer).ok) << (answer).raw
#define ASSERT_DONE(answer) ASSERT_TRUE((answer).ok) << (answer).raw

using Op = std::vector<std::string>;

// One operation as the API takes it: the method, the path (with {1}, {2}
// for the operation's arguments), the body made from the arguments, and the
// status code of its success (any other is no success).
struct ApiRequest {
  std::string method;
  std::string path;
  std::function<std::string(const Op&)> body;
  int done = 200;
};
using ApiRequests = std::map<std::string, ApiRequest>;

// The body is the operation's argument i.
std::function<std::string(const Op&)> BodyArg(std::size_t i);
// A state change whose argument i is "1" or "0", sent as {"<key>":true|false}.
std::function<std::string(const Op&)> Flag(std::string key, std::size_t i);

// Sends op as `requests` maps it (a test failure when it has no row).
Answer CallApi(const ApiClient& api, const ApiRequests& requests, const Op& op,
               std::chrono::milliseconds timeout = ApiClient::kTimeout);
// The daemon's answer to one request, as an Answer whose success is `done`.
Answer FromHttp(const HttpResponse& r, int done = 200);

// Runs argv inside box (an area's lab tool, one operation): done on exit
// status 0, refused on 1; standard output is the body, standard error the
// log.
Answer RunTool(const Sandbox& box, const std::vector<std::string>& argv,
               std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace quenzo::lab
