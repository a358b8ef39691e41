/*
 * Turns one named operation into a uniform Answer by either of two routes. CallApi finds the
 * operation in the request table, fills its path and body from the arguments and hands the reply
 * to FromHttp. RunTool executes a command in a sandbox and reads its exit status and output
 * instead.
 */
#include "lab/targets.h"

#include <utility>

namespace quenzo::lab {
namespace {

using core::json::Value;

std::string Arg(const Op& a, std::size_t i) { return i < a.size() ? a[i] : std::string(); }

// The operation's name sits at index 0, so {1} takes op[1]: "/peers/{1}" with {"x", "7"} gives
// "/peers/7". An argument without a slot is skipped.
std::string FillPath(std::string path, const Op& op) {
  for (std::size_t i = 1; i < op.size(); ++i) {
    const std::string slot = "{" + std::to_string(i) + "}";
    if (auto at = path.find(slot); at != std::string::npos) {
      path.replace(at, slot.size(), op[i]);
    }
  }
  return path;
}

}  // namespace

std::string KindName(Kind k) { return k == Kind::kDaemon ? "Daemon" : "Tool"; }

std::string Answer::Message() const {
  if (json.is_object()) {
    for (const char* key : {"message", "error"}) {
      if (auto it = json.find(key); it != json.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
  }
  return body;
}

std::function<std::string(const Op&)> BodyArg(std::size_t i) {
  return [i](const Op& a) { return Arg(a, i); };
}

std::function<std::string(const Op&)> Flag(std::string key, std::size_t i) {
  // Anything other than "1", a missing argument included, is sent as false.
  return [key = std::move(key), i](const Op& a) { return Value{{key, Arg(a, i) == "1"}}.dump(); };
}

Answer FromHttp(const HttpResponse& r, int done) {
  Answer a;
  // A status below 400 other than `done` leaves both flags false: 204 where 200 is expected is
  // neither success nor refusal.
  a.ok = r.status == done;
  a.refused = r.status >= 400;
  a.body = r.body;
  a.json = Json(r.body);
  a.raw = std::to_string(r.status) + " " + r.error + " " + r.body;
  a.http = r;
  return a;
}

Answer CallApi(const ApiClient& api, const ApiRequests& requests, const Op& op, std::chrono::milliseconds timeout) {
  auto it = requests.find(Arg(op, 0));
  if (it == requests.end()) {
    ADD_FAILURE() << "the daemon's API has no request for " << Arg(op, 0);
    return {};
  }
  const ApiRequest& req = it->second;
  return FromHttp(api.Do(req.method, FillPath(req.path, op), req.body ? req.body(op) : std::string(), timeout),
                  req.done);
}

Answer RunTool(const Sandbox& box, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ExecOptions opts;
  // Kept apart so that log lines on standard error cannot spoil the JSON parse of the output.
  opts.merge_stderr = false;
  opts.timeout = timeout;
  auto r = box.Exec(argv, opts);
  Answer a;
  a.exit = r.exit;
  a.ok = r.exit == 0;
  a.refused = r.exit == 1;
  a.body = r.output;
  a.log = r.error;
  if (auto v = core::json::Parse(r.output)) {
    a.json = *v;
  }
  a.raw = "exit " + std::to_string(r.exit) + " " + r.output + r.error;
  return a;
}

}  // namespace quenzo::lab
