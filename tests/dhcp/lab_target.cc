/*
 * Lets one lab scenario run against two backends: the daemon reached over HTTP, or a tool process
 * serving the managers on a socket. Start picks the backend, and its constructor brings the
 * process up at once, so callers check ready() before the first Call. An operation is a list of
 * strings, which the daemon side turns into a request through a table and the tool side appends to
 * a command line. Both hold the sandbox by reference and their process in an optional, which
 * Restart empties and fills again.
 */
#include "dhcp/lab_target.h"

#include <utility>

#include "dhcp/lab_helpers.h"

namespace quenzo::dhcplab {
namespace {

using core::json::Value;
using lab::BodyArg;
using lab::Flag;
using lab::Op;
using namespace std::chrono_literals;

// Index 0 is the operation's name, so its arguments count from 1. An argument left off the end
// reads as empty.
std::string Arg(const Op& a, std::size_t i) { return i < a.size() ? a[i] : std::string(); }

// Built once, on the first call, and shared by every DaemonTarget. It has no rename entries, since
// a rename goes through the interfaces API instead.
const lab::ApiRequests& Requests() {
  static const lab::ApiRequests table = {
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
        [](const Op& a) {
          // All four members are sent whatever the operation holds: with only a MAC and an address
          // given, hostname and comment go out as "".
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

class DaemonTarget final : public Target {
 public:
  explicit DaemonTarget(lab::Sandbox& box) : box_(box) { router_.emplace(box_); }

  Kind kind() const override { return Kind::kDaemon; }
  bool ready() const override { return router_->ready(); }
  std::string Output() override { return router_->daemon().Output(); }

  Answer Call(const Op& op) const override { return lab::CallApi(router_->api(), Requests(), op); }

  void Restart() override {
    // The old daemon is gone before the new one starts, so two never run over the same stored
    // files.
    router_.reset();
    router_.emplace(box_);
  }

  Answer Rename(const std::string& from, const std::string& to) override {
    return lab::FromHttp(router_->Do("POST", "/api/interfaces/" + from + "/rename", Value{{"name", to}}.dump()));
  }

 private:
  lab::Sandbox& box_;
  // Filled by the constructor and again by Restart, which is why the other methods dereference it
  // unchecked.
  std::optional<lab::SignedInDaemon> router_;
};

// Serving and calling must name the same path, as this is how a "call" process finds the serving
// one.
constexpr const char* kSocket = "/run/dhcp-dns-lab.sock";

// Runs the tool inside the sandbox with `head` and then `op` as arguments.
Answer RunTool(const lab::Sandbox& box, const Op& head, const Op& op) {
  // For example, head {"call", kSocket} and op {"client-rename", "eth1", "lan"} run the tool with:
  // call /run/dhcp-dns-lab.sock client-rename eth1 lan.
  Op argv{DHCP_DNS_LAB_TOOL};
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), op.begin(), op.end());
  return lab::RunTool(box, argv);
}

// The managers of `areas` serving in the sandbox as the daemon would hold
// them, with the DHCP clients' sync task.
class ToolTarget final : public Target {
 public:
  ToolTarget(lab::Sandbox& box, std::string areas) : box_(box), areas_(std::move(areas)) { Up(); }

  Kind kind() const override { return Kind::kTool; }
  bool ready() const override { return ready_; }
  std::string Output() override { return tool_ ? tool_->Output() : std::string(); }

  Answer Call(const Op& op) const override { return RunTool(box_, {"call", kSocket}, op); }

  void Restart() override {
    tool_.reset();
    Up();
  }

  Answer Rename(const std::string& from, const std::string& to) override {
    // The link is renamed first; if that fails, the managers are not told and ip's output comes
    // back in raw. A later failure does not rename the link back.
    auto linked = box_.Exec({"ip", "link", "set", from, "name", to});
    if (!linked.Ok()) {
      Answer a;
      a.raw = "ip link set: " + linked.output;
      return a;
    }
    Answer a = Call({"client-rename", from, to});
    // The servers follow only when they are served and the clients' rename succeeded. With areas
    // "clients,servers" the answer is that of server-rename; with "clients" it is that of
    // client-rename.
    return a.ok && areas_.find("servers") != std::string::npos ? Call({"server-rename", from, to}) : a;
  }

 private:
  void Up() {
    tool_.emplace(box_, lab::DaemonOptions{.args = {"serve", kSocket, areas_}, .binary = DHCP_DNS_LAB_TOOL});
    // Waits up to a minute for the tool to print "ready". On a timeout tool_ stays set, so
    // Output() can still show what was printed.
    ready_ = tool_->WaitForOutput("ready", 60s);
  }

  lab::Sandbox& box_;
  // Kept so that Restart serves the same areas as before.
  const std::string areas_;
  std::optional<lab::Daemon> tool_;
  bool ready_ = false;
};

}  // namespace

// The daemon ignores `areas`. A target that failed to come up is still returned, not null.
std::unique_ptr<Target> Start(Kind kind, lab::Sandbox& box, const std::string& areas) {
  if (kind == Kind::kDaemon) {
    return std::make_unique<DaemonTarget>(box);
  }
  return std::make_unique<ToolTarget>(box, areas);
}

Answer Once(const lab::Sandbox& box, const std::string& areas, const Op& op) {
  // "once" takes the areas where "call" takes the socket, so no serving Target is needed.
  return RunTool(box, {"once", areas}, op);
}

}  // namespace quenzo::dhcplab
