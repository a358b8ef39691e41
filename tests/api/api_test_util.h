// Serving one request straight through the API server, without a listener.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/binder.h"
#include "api/collect_body.h"
#include "api/event_stream.h"
#include "api/router.h"
#include "api/server.h"
#include "core/error.h"
#include "testing/raw_client.h"
#include "testing/wait.h"

namespace quenzo::api::testing {

// The two sessions handler tests sign in with: "tok-full" (admin, role
// full) and "tok-read" (viewer, role read); any other token has expired.
inline core::Result<SessionInfo> TwoSessions(std::string_view token) {
  if (token == "tok-full") {
    return SessionInfo{"tok-full", "admin", "full", core::Time()};
  }
  if (token == "tok-read") {
    return SessionInfo{"tok-read", "viewer", "read", core::Time()};
  }
  return core::Fail(core::Error("session expired or invalid"));
}

// A server with the routes `bind` declares (an area's Routes()) and the two
// sessions above, as the daemon would serve that area alone.
template <class Bind>
core::Result<std::unique_ptr<Server>> ServeOnly(Bind&& bind) {
  Binder binder;
  if (auto bound = bind(binder); !bound) {
    return core::Fail(bound.error());
  }
  ServerOptions o;
  o.routes = binder.Take();
  o.validate_session = TwoSessions;
  return Server::NewServer(std::move(o));
}

using Headers = std::vector<std::pair<std::string, std::string>>;
using testutil::BodyOf;
using testutil::HeadOf;
using testutil::RawClient;

inline Response Call(Server& server, std::string method, const std::string& target, Headers headers = {},
                     std::string body = {}) {
  api::Headers h;
  for (auto& [k, v] : headers) {
    h.Add(k, v);
  }
  Request req(std::move(method), target, std::move(h), std::move(body));
  Response w;
  server.ServeHTTP(req, w);
  if (w.body.empty() && w.body_owner) {
    w.body.assign(w.fixed_body);  // a shared body, as the listener sends it
  }
  return w;
}

// The malformed-body sweep: every write route a server has bound, each sent
// every body of a table of client errors with the full session. A client's
// error is never answered 5xx; a route that reads a body (it refuses a body
// of the wrong kind with 4xx) never takes one that is not exactly one JSON
// value for a success; a 400 that refuses the value of a body's field (its
// message shows that value) names the field; and, when the caller says how to
// read what its area has stored, a request answered 4xx leaves that as it
// was. A path under /api/ that no route takes gets the API's JSON 404. The
// routes come from the server itself, so a route bound later is swept by the
// same test.
struct SweepBody {
  std::string text;
  bool malformed;  // not exactly one JSON value of any use: a reading route refuses it
  // The fields the body holds malformed, each with what a refusal of its
  // value shows of it: a 400 whose message shows that names the field.
  std::vector<std::pair<std::string, std::string>> fields{};
};

// The message of an answer: the "message" (or "error") text of a JSON body,
// else the body itself.
inline std::string AnswerMessage(const std::string& body) {
  const auto text_of = [&](std::string_view key) -> std::string {
    const std::string quoted = "\"" + std::string(key) + "\":\"";
    const std::size_t at = body.find(quoted);
    if (!body.starts_with('{') || at == std::string::npos) {
      return {};
    }
    std::string out;
    for (std::size_t i = at + quoted.size(); i < body.size() && body[i] != '"'; ++i) {
      if (body[i] == '\\' && i + 1 < body.size()) {
        ++i;
      }
      out += body[i];
    }
    return out;
  };
  std::string message = text_of("message");
  if (message.empty()) {
    message = text_of("error");
  }
  return message.empty() ? body : message;
}

inline std::string LowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whether a refusal of a field's value the body holds (the message shows
// it) fails to name that field: neither its key nor the key with blanks for
// '_' is in it, in any case. The decoding layer's own refusal of a body is
// not a field's.
inline bool MisnamesAField(const std::string& message, const SweepBody& body) {
  const std::string lower = LowerText(message);
  if (lower.starts_with("invalid request body") || lower.starts_with("invalid json")) {
    return false;
  }
  return std::any_of(body.fields.begin(), body.fields.end(), [&](const auto& field) {
    std::string key = field.first;
    if (lower.find(LowerText(field.second)) == std::string::npos || lower.find(key) != std::string::npos) {
      return false;
    }
    std::replace(key.begin(), key.end(), '_', ' ');
    return lower.find(key) == std::string::npos;
  });
}

inline std::vector<SweepBody> SweepBodies() {
  std::string deep(1100, '[');
  deep.append(1100, ']');
  const std::string long_text(300, 'a');
  return {
      {"", false},
      {" ", false},
      {"null", true},
      {"true", false},
      {"0", false},
      {"-1", false},
      {"1e999", true},
      {"\"text\"", false},
      {"[]", false},
      {"[{}]", false},
      {"{}", false},
      {"{\"x\":1}garbage", true},
      {"{} {}", true},
      {"{", true},
      {"{\"a\":", true},
      {"[1,2", true},
      {"}", true},
      {"nul", true},
      {"\xff\xfe", true},
      {"x", true},
      {deep, true},
      {"{\"disabled\":true}junk", true},
      {"{\"id\":null,\"name\":null,\"interface\":null}", false},
      {"{\"id\":1,\"name\":1,\"interface\":1,\"enabled\":\"yes\"}", false},
      {"{\"name\":[],\"disabled\":1,\"comment\":{}}", false},
      {"{\"name\":\"a\\u0000b\",\"comment\":\"x\\r\\ny\",\"interface\":\"e\\u001bth0\"}", false},
      {"{\"name\":\"" + long_text + "\",\"comment\":\"" + long_text + "\",\"interface\":\"" + long_text + "\"}", false},
      {"{\"name\":\"-x\",\"interface\":\"-x\",\"table\":\"-x\"}", false},
      {"{\"name\":\"../../x\",\"interface\":\"../x\",\"path\":\"/etc/passwd\"}", false},
      {"{\"mtu\":1e400,\"port\":-1,\"priority\":99999999999999999999,\"vid\":-5}", false},
      // Address fields holding what is no address, and numbers out of range.
      {"{\"src_address\":\"a\\u0000b\",\"dst_address\":\"10.0.0.0/8 x\",\"address\":\"not-an-ip\","
       "\"network\":\"-f\",\"gateway\":\"1.2.3.4\\n\",\"remote_address\":\"-f\",\"prefix\":\"10.0.0.0/33\"}",
       false},
      {"{\"address\":\"10.0.0.1\",\"area\":\"x\",\"cost\":-5,\"interval_hours\":-1,\"distance\":-1,"
       "\"default_route_distance\":-7,\"priority\":-1,\"version\":9}",
       false},
      {"{\"interface\":\"eth0\",\"address_pool\":\"10.0.0.10-10.0.0.1\",\"mac_address\":\"zz\","
       "\"comment\":\"a\\u0000b\",\"rule\":\"a\\u0000b\",\"communities\":[\"1:1\",\"\\u0000\"]}",
       false},
      // Fields holding what is no value of them, each shown by a mark of its
      // own: the refusal of a value names its field.
      {"{\"dst_address\":\"10.0.0.1/33\",\"servers\":[\"9.9.9.9; rm\"],\"hostname\":\"-rf\","
       "\"virtual_ips\":[\"192.0.2.1 dev lo\"],\"vlan_ids\":\"4097\",\"remote_address\":\"-ra\"}",
       false,
       {{"dst_address", "10.0.0.1/33"},
        {"servers", "9.9.9.9; rm"},
        {"hostname", "-rf"},
        {"virtual_ips", "192.0.2.1 dev lo"},
        {"vlan_ids", "4097"},
        {"remote_address", "-ra"}}},
      {"{\"dst_address\":\"10.0.0.1/8\",\"gateway\":\"192.0.2.1\",\"timezone\":\"Mars/Base\",\"address\":\"-addr\","
       "\"local_address\":\"-la\",\"name\":\"-nm\"}",
       false,
       {{"dst_address", "10.0.0.1/8"},
        {"timezone", "Mars/Base"},
        {"address", "-addr"},
        {"local_address", "-la"},
        {"name", "-nm"}}},
      {"{\"gateway\":\"-gw\"}", false, {{"gateway", "-gw"}}},
      {"{\"interface\":\"e\\u0000th0\"}", false, {{"interface", "control char"}, {"interface", "\\x00"}}},
      {"{\"interface\":\"wg0\",\"public_key\":\"a\\u0000b\"}",
       false,
       {{"public_key", "control char"}, {"public_key", "\\x00"}}},
  };
}

// What a folder holds, every file's path and bytes, for the sweep's check
// that a refused request stored nothing.
inline std::string FolderContents(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out += f.native() + "\n" + bytes.str() + "\n";
  }
  return out;
}

// A wildcard's value in a swept target: values[name] when given, else one
// that names nothing ("zz0").
inline std::string SweepTarget(const std::string& pattern_path, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern_path.size()) {
    if (pattern_path[i] != '{') {
      out += pattern_path[i++];
      continue;
    }
    const std::size_t close = pattern_path.find('}', i);
    std::string name = pattern_path.substr(i + 1, close - i - 1);
    if (name.ends_with("...")) {
      name.resize(name.size() - 3);
    }
    auto it = values.find(name);
    out += it != values.end() ? it->second : "zz0";
    i = close + 1;
  }
  return out;
}

// The failures of the sweep, one line each; empty when none. `skip` names
// patterns left out (a route whose work is not a body's, such as a restart).
// `stored`, when given, reads what the area has stored (FolderContents of
// its folder). `token` is a session of the role full on the server.
inline std::vector<std::string> SweepWriteRoutes(Server& server, const std::map<std::string, std::string>& values = {},
                                                 const std::vector<std::string>& skip = {},
                                                 const std::function<std::string()>& stored = {},
                                                 const std::string& token = "tok-full") {
  std::vector<std::string> failures;
  const auto bodies = SweepBodies();
  for (const auto& route : server.router().routes()) {
    if (!route->handler || route->method == "GET" || route->method == "HEAD") {
      continue;
    }
    if (std::find(skip.begin(), skip.end(), route->pattern) != skip.end()) {
      continue;
    }
    const std::string path = route->pattern.substr(route->pattern.find(' ') + 1);
    const std::string target = SweepTarget(path, values);
    std::vector<int> statuses;
    for (const auto& b : bodies) {
      api::Headers h;
      h.Add("Authorization", "Bearer " + token);
      h.Add("Content-Type", "application/json");
      Request req(route->method, target, std::move(h), b.text);
      Response w;
      const std::string before = stored ? stored() : std::string();
      server.ServeHTTP(req, w);
      (void)CollectBody(w);
      statuses.push_back(w.status);
      if (stored && w.status >= 400 && w.status < 500 && stored() != before) {
        failures.push_back(route->method + " " + target + " " + b.text.substr(0, 60) + " -> " +
                           std::to_string(w.status) + " but what is stored changed");
      }
      if (w.status >= 500) {
        failures.push_back(route->method + " " + target + " " + b.text.substr(0, 60) + " -> " +
                           std::to_string(w.status) + " " + w.body.substr(0, 120));
      }
      if (w.status == 400 && MisnamesAField(AnswerMessage(w.body), b)) {
        failures.push_back(route->method + " " + target + " " + b.text.substr(0, 60) +
                           " -> 400 naming no field: " + w.body.substr(0, 160));
      }
    }
    // A route reads its body when a body of the wrong kind is refused. Not
    // found, a conflict (a task already running) and too many runs at once
    // say nothing of the body.
    bool reads_body = false;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if ((bodies[i].text == "0" || bodies[i].text == "\"text\"") && statuses[i] >= 400 && statuses[i] < 500 &&
          statuses[i] != 404 && statuses[i] != 409 && statuses[i] != 429) {
        reads_body = true;
      }
    }
    if (!reads_body) {
      continue;
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (bodies[i].malformed && statuses[i] < 300) {
        failures.push_back(route->method + " " + target + " took malformed body " + bodies[i].text.substr(0, 40) +
                           " -> " + std::to_string(statuses[i]));
      }
    }
  }
  api::Headers h;
  h.Add("Authorization", "Bearer " + token);
  Request unknown("POST", "/api/zz-no-such-area/zz", std::move(h), "{}");
  Response w;
  server.ServeHTTP(unknown, w);
  if (w.status != 404 || w.headers.Get("Content-Type") != "application/json" ||
      AnswerMessage(w.body) != kNoSuchEndpoint) {
    failures.push_back("POST /api/zz-no-such-area/zz -> " + std::to_string(w.status) + " " + w.body.substr(0, 120) +
                       " instead of the API's JSON 404");
  }
  return failures;
}

// The events of an answer's event stream, each the JSON text of one
// "data: " line, in order, until its producer closes the stream; empty
// when the answer is no stream. Gives up (ending the stream, as a client
// that leaves) when the time runs out.
inline std::vector<std::string> StreamEvents(Response& w,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> events;
  if (w.lines) {
    // Read from its descriptor to the end, as the listener would.
    CollectBody(w);
    std::string_view body = w.body;
    for (std::size_t end; (end = body.find("\n\n")) != std::string_view::npos; body.remove_prefix(end + 2)) {
      events.emplace_back(body.substr(6, end - 6));  // "data: <json>"
    }
    return events;
  }
  if (!w.stream) {
    return events;
  }
  testutil::Eventually(
      [&] {
        const bool done = w.stream->Done();  // before Take: what was queued before the end is taken
        EventStream::Batch b = w.stream->Take();
        for (std::string& e : b.events) {
          // "data: <json>\n\n"
          events.push_back(e.substr(6, e.size() - 8));
        }
        return b.closed || done;
      },
      timeout);
  w.stream->End();
  return events;
}

}  // namespace quenzo::api::testing
