#include "dhcp/lab_target.h"

#include <functional>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "dhcp/lab_helpers.h"
#include "lab/api_client.h"

namespace quenzo::dhcplab {
namespace {

using core::json::Value;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string Arg(const Args& a, std::size_t i) { return i < a.size() ? a[i] : std::string(); }

// One operation as the API takes it: the method, the path (with {1}, {2} for
// the operation's arguments), the body made from the arguments, and the
// status code of its success (any other is no success).
struct Request {
  std::string method;
  std::string path;
  std::function<std::string(const Args&)> body;
  int done = 200;
};

std::function<std::string(const Args&)> BodyArg(std::size_t i) {
  return [i](const Args& a) { return Arg(a, i); };
}

// A state change whose argument is "1" or "0", sent as {"<key>":true|false}.
std::function<std::string(const Args&)> Flag(std::string key, std::size_t i) {
  return [key = std::move(key), i](const Args& a) { return Value{{key, Arg(a, i) == "1"}}.dump(); };
}

const std::map<std::string, Request>& Requests() {
  static const std::map<std::string, Request> table = {
      {"client-list", {"GET", "/api/dhcp/clients", nullptr}},
      {"client-summary", {"GET", "/api/dhcp/clients/summary", nullptr}},
      {"client-add", {"POST", "/api/dhcp/clients", BodyArg(1), 201}},
      {"client-update", {"PUT", "/api/dhcp/clients/{1}", BodyArg(2)}},
      {"client-state", {"POST", "/api/dhcp/clients/{1}/state", Flag("enabled", 2)}},
      {"client-renew", {"POST", "/api/dhcp/clients/{1}/renew", nullptr}},
      {"client-release", {"POST", "/api/dhcp/clients/{1}/release", nullptr}},
      {"client-delete", {"DELETE", "/api/dhcp/clients/{1}", nullptr}},
      {"server-list", {"GET", "/api/dhcp-server/servers", nullptr}},
      {"server-save", {"POST", "/api/dhcp-server/servers", BodyArg(1)}},
      {"server-state", {"POST", "/api/dhcp-server/servers/{1}/state", Flag("disabled", 2)}},
      {"server-summary", {"GET", "/api/dhcp-server/summary", nullptr}},
      {"network-save", {"POST", "/api/dhcp-server/networks", BodyArg(1)}},
      {"option-save", {"POST", "/api/dhcp-server/options", BodyArg(1)}},
      {"lease-list", {"GET", "/api/dhcp-server/leases", nullptr}},
      {"lease-save", {"POST", "/api/dhcp-server/leases/static", BodyArg(1)}},
      {"lease-delete", {"DELETE", "/api/dhcp-server/leases/{1}", nullptr}},
      {"lease-make-static",
       {"POST", "/api/dhcp-server/leases/make-static",
        [](const Args& a) {
          return Value{
              {"mac_address", Arg(a, 1)}, {"address", Arg(a, 2)}, {"hostname", Arg(a, 3)}, {"comment", Arg(a, 4)}}
              .dump();
        }}},
      {"wizard", {"POST", "/api/dhcp-server/setup", BodyArg(1)}},
      {"dns-save-settings", {"POST", "/api/dns/settings", BodyArg(1)}},
      {"dns-records", {"GET", "/api/dns/static", nullptr}},
      {"dns-save-record", {"POST", "/api/dns/static", BodyArg(1)}},
      {"dns-toggle-record", {"POST", "/api/dns/static/{1}/state", Flag("disabled", 2)}},
      {"dns-flush", {"POST", "/api/dns/flush", nullptr}},
      {"dns-status", {"GET", "/api/dns/status", nullptr}},
  };
  return table;
}

std::string FillPath(std::string path, const Args& a) {
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string slot = "{" + std::to_string(i) + "}";
    if (auto at = path.find(slot); at != std::string::npos) {
      path.replace(at, slot.size(), Arg(a, i));
    }
  }
  return path;
}

Answer FromHttp(const lab::HttpResponse& r, int done) {
  Answer a;
  a.http = r.status;
  a.ok = r.status == done;
  a.refused = r.status >= 400;
  a.body = r.body;
  a.json = lab::Json(r.body);
  a.raw = std::to_string(r.status) + " " + r.error + " " + r.body;
  return a;
}

class DaemonTarget final : public Target {
 public:
  explicit DaemonTarget(lab::Sandbox& box) : box_(box) { router_.emplace(box_); }

  Kind kind() const override { return Kind::kDaemon; }
  bool ready() const override { return router_->ready(); }
  std::string Output() override { return router_->daemon().Output(); }

  Answer Call(const Args& op) const override {
    auto it = Requests().find(Arg(op, 0));
    if (it == Requests().end()) {
      ADD_FAILURE() << "the daemon's target has no request for " << Arg(op, 0);
      return {};
    }
    const Request& req = it->second;
    return FromHttp(router_->Do(req.method, FillPath(req.path, op), req.body ? req.body(op) : std::string()), req.done);
  }

  void Restart() override {
    router_.reset();
    router_.emplace(box_);
  }

  Answer Rename(const std::string& from, const std::string& to) override {
    return FromHttp(router_->Do("POST", "/api/interfaces/" + from + "/rename", Value{{"name", to}}.dump()), 200);
  }

 private:
  lab::Sandbox& box_;
  std::optional<Router> router_;
};

constexpr const char* kSocket = "/run/dhcp-dns-lab.sock";

// Runs the tool inside the sandbox with `head` and then `op` as arguments.
Answer RunTool(const lab::Sandbox& box, const Args& head, const Args& op) {
  Args argv{DHCP_DNS_LAB_TOOL};
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), op.begin(), op.end());
  lab::ExecOptions opts;
  opts.merge_stderr = false;
  opts.timeout = 120s;
  auto r = box.Exec(argv, opts);
  Answer a;
  a.ok = r.exit == 0;
  a.refused = r.exit == 1;
  a.body = r.output;
  if (auto v = core::json::Parse(r.output)) {
    a.json = *v;
  }
  a.raw = "exit " + std::to_string(r.exit) + " " + r.output + r.error;
  return a;
}

// The managers of `areas` serving in the sandbox as the daemon would hold
// them, with the DHCP clients' sync task.
class ToolTarget final : public Target {
 public:
  ToolTarget(lab::Sandbox& box, std::string areas) : box_(box), areas_(std::move(areas)) { Up(); }

  Kind kind() const override { return Kind::kTool; }
  bool ready() const override { return ready_; }
  std::string Output() override { return tool_ ? tool_->Output() : std::string(); }

  Answer Call(const Args& op) const override { return RunTool(box_, {"call", kSocket}, op); }

  void Restart() override {
    tool_.reset();
    Up();
  }

  Answer Rename(const std::string& from, const std::string& to) override {
    auto linked = box_.Exec({"ip", "link", "set", from, "name", to});
    if (!linked.Ok()) {
      Answer a;
      a.raw = "ip link set: " + linked.output;
      return a;
    }
    Answer a = Call({"client-rename", from, to});
    return a.ok && areas_.find("servers") != std::string::npos ? Call({"server-rename", from, to}) : a;
  }

 private:
  void Up() {
    tool_.emplace(box_, lab::DaemonOptions{.args = {"serve", kSocket, areas_}, .binary = DHCP_DNS_LAB_TOOL});
    ready_ = tool_->WaitForOutput("ready", 60s);
  }

  lab::Sandbox& box_;
  const std::string areas_;
  std::optional<lab::Daemon> tool_;
  bool ready_ = false;
};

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

std::unique_ptr<Target> Start(Kind kind, lab::Sandbox& box, const std::string& areas) {
  if (kind == Kind::kDaemon) {
    return std::make_unique<DaemonTarget>(box);
  }
  return std::make_unique<ToolTarget>(box, areas);
}

Answer Once(const lab::Sandbox& box, const std::string& areas, const std::vector<std::string>& op) {
  return RunTool(box, {"once", areas}, op);
}

}  // namespace quenzo::dhcplab
