// Serves the firewall manager over a small HTTP front inside a lab sandbox,
// for firewall_lab_test:
//
//   firewall_lab_tool PORT METADATA_PATH
//
// It builds the manager as the daemon does at start (the real runner, the
// settings folder /etc/norvane-router/firewall, the roles from the metadata
// file given, as the daemon's -meta path), which loads, adds the defaults
// and applies, then prints "ready" and answers on 127.0.0.1:PORT:
//
//   GET    /list/KIND                   KIND: filter, nat, mangle, address-lists
//   POST   /save/KIND                   body: the record; answers {"success":true,"id":ID}
//   DELETE /KIND/ID
//   POST   /KIND/ID/move                body: {"direction":"up"}
//   POST   /KIND/ID/state               body: {"disabled":true}
//   GET    /summary   POST /reset-counters   POST /apply
//   GET    /connections   POST /connections/kill   body: protocol, src, sport, dst, dport
//
// Errors are {"error":true,"message":TEXT}: 400 for a refused value or an
// undecodable body, 500 for anything else. Refuses to run outside a sandbox.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/ids.h"
#include "core/json.h"
#include "firewall/conntrack.h"
#include "firewall/firewall_manager.h"

namespace {

using quenzo::core::json::Value;
namespace fw = quenzo::firewall;

// Filled by the move routes. The text goes to the manager as it came, so which directions are
// accepted is decided there; with an empty request body it stays an empty string.
struct DirectionBody {
  std::string direction;
};
QUENZO_JSON_FIELDS(DirectionBody, F("direction", &DirectionBody::direction));
// The default matters: a state request with an empty body leaves disabled false, which asks for
// the record to be enabled.
struct StateBody {
  bool disabled = false;
};
QUENZO_JSON_FIELDS(StateBody, F("disabled", &StateBody::disabled));
// The five values that identify one connection. They are passed on unchecked, with the ports as
// 64-bit integers, so a refusal has to come from KillConnection.
struct KillBody {
  std::string protocol;
  std::string src;
  std::int64_t sport = 0;
  std::string dst;
  std::int64_t dport = 0;
};
QUENZO_JSON_FIELDS(KillBody, F("protocol", &KillBody::protocol), F("src", &KillBody::src), F("sport", &KillBody::sport),
                   F("dst", &KillBody::dst), F("dport", &KillBody::dport));

void Answer(httplib::Response& w, int status, const Value& v) {
  w.status = status;
  w.set_content(quenzo::core::json::DumpBody(v), "application/json");
}

void Error(httplib::Response& w, int status, const std::string& message) {
  Answer(w, status, Value{{"error", true}, {"message", message}});
}

// Refused values are the client's fault; everything else is the router's.
bool Done(httplib::Response& w, const quenzo::core::Result<void>& r, Value ok) {
  // Only kInvalid becomes 400, so a method that wants the client blamed must return that kind. The
  // ok value is built by the caller before the outcome is known and is dropped on failure.
  if (!r) {
    Error(w, r.error().Is(quenzo::core::ErrorKind::kInvalid) ? 400 : 500, r.error().Message());
    return false;
  }
  Answer(w, 200, ok);
  return true;
}

// Rule is deduced from the member pointer, so naming the manager's save method also picks the type
// the body is decoded into. A new kind of rule needs only an id field, a JSON mapping and a save
// method that takes the rule by value and returns Result<void>.
template <class Rule>
void SaveRule(fw::FirewallManager& m, quenzo::core::Result<void> (fw::FirewallManager::*save)(Rule),
              std::string_view prefix, const httplib::Request& r, httplib::Response& w) {
  auto rule = quenzo::core::json::Decode<Rule>(r.body);
  if (!rule) {
    return Error(w, 400, "invalid request body");
  }
  // A record sent without an id gets one here, before the save, so the answer can name it. A
  // record that brings its own id keeps it.
  if (rule->id.empty()) {
    rule->id = quenzo::core::UnixNanoID(prefix);
  }
  // Copied first because the call below moves the rule away, and C++ does not fix whether the move
  // or the reply value is evaluated first.
  std::string id = rule->id;
  Done(w, (m.*save)(std::move(*rule)), Value{{"success", true}, {"id", id}});
}

}  // namespace

int main(int argc, char** argv) {
  char host[256] = {};
  // The spare last byte stays zero, so even a truncated name is terminated. Only the first four
  // characters count: "sbx-7" passes, while "router" gives "rout" and is refused. This has to run
  // before the manager is built, since building it already applies rules.
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("firewall_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  if (argc != 3) {
    std::fputs("usage: firewall_lab_tool PORT METADATA_PATH\n", stderr);
    return 2;
  }
  // Declared before the server, so it is destroyed after it; the handlers below hold it by
  // reference.
  fw::FirewallManager m(quenzo::host::DefaultRunner(), fw::FirewallOptions{.metadata_path = argv[2]});

  httplib::Server s;
  s.Get("/list/filter",
        [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(m.ListFilterRules())); });
  s.Get("/list/nat", [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(m.ListNATRules())); });
  s.Get("/list/mangle",
        [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(m.ListMangleRules())); });
  s.Get("/list/address-lists",
        [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(m.ListAddressLists())); });
  s.Post("/save/filter",
         [&](const auto& r, auto& w) { SaveRule(m, &fw::FirewallManager::SaveFilterRule, "filter", r, w); });
  s.Post("/save/nat", [&](const auto& r, auto& w) { SaveRule(m, &fw::FirewallManager::SaveNATRule, "nat", r, w); });
  s.Post("/save/mangle",
         [&](const auto& r, auto& w) { SaveRule(m, &fw::FirewallManager::SaveMangleRule, "mangle", r, w); });
  // Address entries do not go through SaveRule because name and address must be present before the
  // manager sees them. An undecodable body gets the same message, and testing e first keeps the
  // later checks from reading a missing entry.
  s.Post("/save/address-lists", [&](const httplib::Request& r, httplib::Response& w) {
    auto e = quenzo::core::json::Decode<fw::AddressListEntry>(r.body);
    if (!e || e->name.empty() || e->address.empty()) {
      return Error(w, 400, "name and address are required");
    }
    if (e->id.empty()) {
      e->id = quenzo::core::UnixNanoID("addrlist");
    }
    std::string id = e->id;
    Done(w, m.SaveAddressListEntry(std::move(*e)), Value{{"success", true}, {"id", id}});
  });
  // The pattern must match the whole path and an id cannot contain a slash. DELETE /nat/nat-17
  // gives kind "nat" and id "nat-17".
  s.Delete(R"(/(filter|nat|mangle|address-lists)/([^/]+))", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string kind = r.matches[1];
    const std::string id = r.matches[2];
    // The last branch needs no test because the pattern admits just four kinds. A kind added to
    // the pattern needs its own branch here, or it would be deleted as an address-list entry.
    auto res = kind == "filter"   ? m.DeleteFilterRule(id)
               : kind == "nat"    ? m.DeleteNATRule(id)
               : kind == "mangle" ? m.DeleteMangleRule(id)
                                  : m.DeleteAddressListEntry(id);
    Done(w, res, Value{{"success", true}, {"id", id}});
  });
  // Address lists are left out of this pattern, so moving one matches no route, and the final
  // branch below can only mean mangle.
  s.Post(R"(/(filter|nat|mangle)/([^/]+)/move)", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string kind = r.matches[1];
    const std::string id = r.matches[2];
    DirectionBody b;
    // Decoding is skipped for an empty body, which leaves the default in place instead of
    // answering 400.
    if (!r.body.empty() && !quenzo::core::json::DecodeInto(r.body, b)) {
      return Error(w, 400, "invalid request body");
    }
    auto res = kind == "filter" ? m.MoveFilterRule(id, b.direction)
               : kind == "nat"  ? m.MoveNATRule(id, b.direction)
                                : m.MoveMangleRule(id, b.direction);
    Done(w, res, Value{{"success", true}, {"id", id}});
  });
  s.Post(R"(/(filter|nat|mangle|address-lists)/([^/]+)/state)", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string kind = r.matches[1];
    const std::string id = r.matches[2];
    StateBody b;
    if (!r.body.empty() && !quenzo::core::json::DecodeInto(r.body, b)) {
      return Error(w, 400, "invalid request body");
    }
    auto res = kind == "filter"   ? m.SetFilterRuleState(id, b.disabled)
               : kind == "nat"    ? m.SetNATRuleState(id, b.disabled)
               : kind == "mangle" ? m.SetMangleRuleState(id, b.disabled)
                                  : m.SetAddressListEntryState(id, b.disabled);
    // Echoes the state that was asked for, taken from the request and not read back from the
    // manager.
    Done(w, res, Value{{"success", true}, {"id", id}, {"disabled", b.disabled}});
  });
  s.Get("/summary", [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(m.GetSummary())); });
  s.Post("/reset-counters", [&](const auto&, auto& w) { Done(w, m.ResetCounters(), Value{{"success", true}}); });
  s.Post("/apply", [&](const auto&, auto& w) { Done(w, m.Apply(), Value{{"success", true}}); });
  s.Get("/connections",
        [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(fw::ListActiveConnections())); });
  // Works through a free function and the default runner, so the manager takes no part. Unlike
  // move and state, an empty body is not let past the decoder.
  s.Post("/connections/kill", [&](const httplib::Request& r, httplib::Response& w) {
    auto b = quenzo::core::json::Decode<KillBody>(r.body);
    if (!b) {
      return Error(w, 400, "invalid request body");
    }
    Done(w, fw::KillConnection(quenzo::host::DefaultRunner(), b->protocol, b->src, b->sport, b->dst, b->dport),
         Value{{"success", true}});
  });

  // Binding is split from serving so that "ready" is printed only once the port is held; a failed
  // bind exits with 1 and never prints it.
  if (!s.bind_to_port("127.0.0.1", std::atoi(argv[1]))) {
    std::fputs("firewall_lab_tool: cannot listen\n", stderr);
    return 1;
  }
  std::puts("ready");
  // Stdout is block-buffered when it is a pipe, and the next call blocks while serving, so without
  // the flush a waiting test would not see the line.
  std::fflush(stdout);
  s.listen_after_bind();
  return 0;
}
