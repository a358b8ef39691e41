// Drives the DHCP client, DHCP server and DNS managers inside a lab sandbox.
//
//   dhcp_dns_lab_tool serve SOCKET AREAS        long-running, like the daemon
//   dhcp_dns_lab_tool call SOCKET OP [ARGS...]  one operation of a serving tool
//   dhcp_dns_lab_tool once AREAS OP [ARGS...]   build, run one operation, exit
//
// AREAS is a comma list of "clients", "servers" and "dns"; the managers are
// built as the daemon builds them (real runner, netlink and paths, in the
// order clients, servers, dns, over one dnsmasq controller), so each start
// loads the settings files and applies them. `serve` keeps them, with the
// client sync task, until it is killed, and answers one request at a time on
// a UNIX socket; it prints "ready" once it listens. `once` runs without the
// sync task's first pass (its process ends long before).
//
// Every operation prints its result as JSON: the record or listing,
// {"success":true}, or {"error":"..."} with exit status 1 (2 for a bad
// request). Refuses to run outside a sandbox (the lab marks its host names).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "dhcp/client_manager.h"
#include "dhcp/server_manager.h"
#include "dns/manager.h"
#include "dnsmasq/controller.h"

namespace {

using namespace quenzo;
using core::json::Value;

struct Answer {
  int status = 0;
  Value body;
};

Answer Ok(Value v) { return {0, std::move(v)}; }
Answer Err(const core::Error& e, int status = 1) { return {status, Value{{"error", e.Message()}}}; }
Answer Done(const core::Result<void>& r) { return r ? Ok(Value{{"success", true}}) : Err(r.error()); }
template <class T>
Answer Done(const core::Result<T>& r) {
  return r ? Ok(core::json::ToValue(*r)) : Err(r.error());
}

struct Managers {
  std::unique_ptr<dhcp::Manager> clients;
  std::unique_ptr<dhcp::ServerManager> servers;
  std::unique_ptr<dns::Manager> dns;
};

Managers Build(std::string_view areas, bool sync) {
  Managers m;
  const std::string list = "," + std::string(areas) + ",";
  auto has = [&](std::string_view a) { return list.find("," + std::string(a) + ",") != std::string::npos; };
  if (has("clients")) {
    dhcp::ClientManagerOptions o;
    if (!sync) {
      o.first_sync = std::chrono::hours(24);
    }
    m.clients = std::make_unique<dhcp::Manager>(host::DefaultRunner(), host::DefaultNetlink(), o);
  }
  if (has("servers")) {
    m.servers = std::make_unique<dhcp::ServerManager>();
  }
  if (has("dns")) {
    m.dns = std::make_unique<dns::Manager>();
  }
  return m;
}

template <class T>
std::optional<T> Body(const std::string& text, Answer& bad) {
  auto v = core::json::Decode<T>(text);
  if (!v) {
    // Refused as the daemon refuses it (400), so a test reads one answer
    // through either path.
    bad = Err(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

Answer Run(Managers& m, const std::vector<std::string>& args) {
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string op = arg(0);
  Answer bad{2, Value{{"error", "unknown operation or area not built: " + op}}};
  if (op.starts_with("client") && m.clients) {
    auto& c = *m.clients;
    if (op == "client-list") return Ok(core::json::ToValue(c.ListClients()));
    if (op == "client-summary") return Ok(core::json::ToValue(c.GetSummary()));
    if (op == "client-add") {
      auto req = Body<dhcp::CreateDHCPClientRequest>(arg(1), bad);
      return req ? Done(c.AddClient(*req)) : bad;
    }
    if (op == "client-update") {
      auto req = Body<dhcp::UpdateDHCPClientRequest>(arg(2), bad);
      return req ? Done(c.UpdateClient(arg(1), *req)) : bad;
    }
    if (op == "client-state") return Done(c.ToggleState(arg(1), arg(2) == "1"));
    if (op == "client-renew") return Done(c.RenewLease(arg(1)));
    if (op == "client-release") return Done(c.ReleaseLease(arg(1)));
    if (op == "client-delete") return Done(c.DeleteClient(arg(1)));
    if (op == "client-rename") {
      c.RenameInterface(arg(1), arg(2));
      return Ok(Value{{"success", true}});
    }
    if (op == "client-sync") {
      c.SyncAll();
      return Ok(Value{{"success", true}});
    }
  }
  if (m.servers) {
    auto& s = *m.servers;
    if (op == "server-list") return Ok(core::json::ToValue(s.ListServers()));
    if (op == "server-save") {
      auto r = Body<dhcp::DHCPServerInstance>(arg(1), bad);
      return r ? Done(s.SaveServer(*r)) : bad;
    }
    if (op == "server-delete") return Done(s.DeleteServer(arg(1)));
    if (op == "server-state") return Done(s.ToggleServerState(arg(1), arg(2) == "1"));
    if (op == "server-summary") return Ok(core::json::ToValue(s.GetSummary()));
    if (op == "server-rename") {
      s.RenameInterface(arg(1), arg(2));
      return Ok(Value{{"success", true}});
    }
    if (op == "network-list") return Ok(core::json::ToValue(s.ListNetworks()));
    if (op == "network-save") {
      auto r = Body<dhcp::DHCPNetwork>(arg(1), bad);
      return r ? Done(s.SaveNetwork(*r)) : bad;
    }
    if (op == "network-delete") return Done(s.DeleteNetwork(arg(1)));
    if (op == "lease-list") return Ok(core::json::ToValue(s.ListLeases()));
    if (op == "lease-save") {
      auto r = Body<dhcp::DHCPLease>(arg(1), bad);
      return r ? Done(s.SaveStaticLease(*r)) : bad;
    }
    if (op == "lease-delete") return Done(s.DeleteStaticLease(arg(1)));
    if (op == "lease-make-static") return Done(s.MakeStaticLease(arg(1), arg(2), arg(3), arg(4)));
    if (op == "option-list") return Ok(core::json::ToValue(s.ListOptions()));
    if (op == "option-save") {
      auto r = Body<dhcp::DHCPOption>(arg(1), bad);
      return r ? Done(s.SaveOption(*r)) : bad;
    }
    if (op == "option-delete") return Done(s.DeleteOption(arg(1)));
    if (op == "wizard") {
      auto r = Body<dhcp::DHCPServerSetupRequest>(arg(1), bad);
      return r ? Done(s.RunSetupWizard(*r)) : bad;
    }
  }
  if (op.starts_with("dns-") && m.dns) {
    auto& d = *m.dns;
    if (op == "dns-settings") return Ok(core::json::ToValue(d.GetSettings()));
    if (op == "dns-save-settings") {
      auto r = Body<dns::DNSSettings>(arg(1), bad);
      return r ? Done(d.SaveSettings(*r)) : bad;
    }
    if (op == "dns-records") return Ok(core::json::ToValue(d.ListStaticRecords()));
    if (op == "dns-save-record") {
      auto r = Body<dns::StaticRecord>(arg(1), bad);
      return r ? Done(d.SaveStaticRecord(*r)) : bad;
    }
    if (op == "dns-delete-record") return Done(d.DeleteStaticRecord(arg(1)));
    if (op == "dns-toggle-record") return Done(d.ToggleStaticRecord(arg(1), arg(2) == "1"));
    if (op == "dns-flush") return Done(d.FlushCache());
    if (op == "dns-status") return Ok(core::json::ToValue(d.GetStatus()));
  }
  return bad;
}

int Print(const Answer& a) {
  std::fputs(core::json::DumpBody(a.body).c_str(), stdout);
  std::fflush(stdout);
  return a.status;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  return addr;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Requests and answers are one JSON value each, the request ended by
// shutting down the writing side.
int Serve(const std::string& path, std::string_view areas) {
  ::signal(SIGPIPE, SIG_IGN);  // a caller that went away is a failed write, not a death
  Managers m = Build(areas, true);
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  sockaddr_un addr = Address(path);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::perror("dhcp_dns_lab_tool: listen");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (true) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    Answer a{2, Value{{"error", "bad request"}}};
    auto req = core::json::Parse(ReadAll(fd));
    if (req && req->is_array()) {
      std::vector<std::string> args;
      for (const auto& v : *req) {
        args.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      }
      a = Run(m, args);
    }
    WriteAll(fd, core::json::DumpBody(Value{{"status", a.status}, {"body", a.body}}));
    ::close(fd);
  }
}

int Call(const std::string& path, const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("dhcp_dns_lab_tool: connect");
    return 3;
  }
  Value req = Value::array();
  for (const auto& a : args) {
    req.push_back(a);
  }
  WriteAll(fd, core::json::DumpBody(req));
  ::shutdown(fd, SHUT_WR);
  auto answer = core::json::Parse(ReadAll(fd));
  ::close(fd);
  if (!answer || !answer->is_object()) {
    std::fputs("dhcp_dns_lab_tool: no answer\n", stderr);
    return 3;
  }
  return Print({answer->value("status", 3), (*answer)["body"]});
}

int Usage() {
  std::fputs("usage: dhcp_dns_lab_tool serve SOCKET AREAS | call SOCKET OP [ARGS] | once AREAS OP [ARGS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("dhcp_dns_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    return Usage();
  }
  if (args[0] == "serve") {
    return Serve(args[1], args[2]);
  }
  if (args[0] == "call") {
    return Call(args[1], {args.begin() + 2, args.end()});
  }
  if (args[0] == "once") {
    Managers m = Build(args[1], false);
    return Print(Run(m, {args.begin() + 2, args.end()}));
  }
  return Usage();
}
