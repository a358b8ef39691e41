// Serves the firewall manager with its GeoIP manager over a small HTTP front
// inside a lab sandbox, for geoip_lab_test:
//
//   geoip_lab_tool PORT METADATA_PATH
//
// It builds both as the daemon does at start (NewFirewallManager: the real
// runner, the settings folders under /etc/norvane-router/firewall, the zone
// service of NORVANE_GEOIP_URL trusted through NORVANE_GEOIP_CA_BUNDLE),
// then prints "ready" and answers on 127.0.0.1:PORT, the GeoIP routes in the
// shapes the API gives them:
//
//   GET  /geoip/status                  GET  /geoip/countries
//   POST /geoip/config                  body: {"auto_update":B,"interval_hours":N}
//   POST /geoip/countries/CODE/toggle   body: {"enabled":B}
//   POST /geoip/countries/CODE/update   answers {"success":true,"code":CODE,"subnets":N}
//   GET  /geoip/countries/CODE/subnets  answers {"code":CODE,"subnets":[...] or null}
//   POST /geoip/update-now              409 while a refresh runs
//   POST /geoip/batch-toggle            body: {"preset":P,"codes":[...],"enabled":B}
//   POST /save/filter   DELETE /filter/ID   GET /summary   POST /apply
//
// Errors are {"error":true,"message":TEXT}. Refuses to run outside a sandbox.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "core/ids.h"
#include "core/json.h"
#include "firewall/new_firewall_manager.h"

namespace {

using quenzo::core::json::Value;
namespace fw = quenzo::firewall;

struct SettingsBody {
  bool auto_update = false;
  std::int64_t interval_hours = 0;
};
QUENZO_JSON_FIELDS(SettingsBody, F("auto_update", &SettingsBody::auto_update),
                   F("interval_hours", &SettingsBody::interval_hours));
struct EnabledBody {
  bool enabled = false;
};
QUENZO_JSON_FIELDS(EnabledBody, F("enabled", &EnabledBody::enabled));
struct BatchBody {
  std::string preset;
  std::vector<std::string> codes;
  bool enabled = false;
};
QUENZO_JSON_FIELDS(BatchBody, F("preset", &BatchBody::preset), F("codes", &BatchBody::codes),
                   F("enabled", &BatchBody::enabled));

// Handlers reply through here, directly or by way of Error, so their answers share one JSON
// content type and one way of being written out.
void Answer(httplib::Response& w, int status, const Value& v) {
  w.status = status;
  w.set_content(quenzo::core::json::DumpBody(v), "application/json");
}

// Returns nothing, as the handlers do, so a handler can write "return Error(...)" to answer and
// leave in one statement.
void Error(httplib::Response& w, int status, const std::string& message) {
  Answer(w, status, Value{{"error", true}, {"message", message}});
}

}  // namespace

// Exits with 3 outside a sandbox, 2 on wrong arguments and 1 when the port cannot be bound, so a
// caller can tell the failures apart.
int main(int argc, char** argv) {
  // Zeroed, and gethostname is given one byte less, so the name stays terminated even when it
  // fills the buffer.
  char host[256] = {};
  // Comes before anything else because the manager below is built on the host's real runner. A
  // name such as "sbx-a" passes; one shorter than four characters just compares unequal.
  if (::gethostname(host, sizeof(host) - 1) != 0 || std::string_view(host).substr(0, 4) != "sbx-") {
    std::fputs("geoip_lab_tool: runs only inside a lab sandbox\n", stderr);
    return 3;
  }
  if (argc != 3) {
    std::fputs("usage: geoip_lab_tool PORT METADATA_PATH\n", stderr);
    return 2;
  }
  // The handlers capture firewall and geo by reference, so both are declared before the server,
  // which is then destroyed first.
  auto firewall = fw::NewFirewallManager(quenzo::host::DefaultRunner(), fw::FirewallOptions{.metadata_path = argv[2]});
  fw::GeoIPManager& geo = *firewall->GeoIP();

  httplib::Server s;
  // Sixteen workers let a status request be answered while another request still waits on a slow
  // call, so handlers can overlap on the same managers. The server takes ownership of the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.Get("/geoip/status", [&](const auto&, auto& w) { Answer(w, 200, geo.GetStatus()); });
  s.Get("/geoip/countries",
        [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(geo.ListCountries())); });
  s.Post("/geoip/config", [&](const httplib::Request& r, httplib::Response& w) {
    auto b = quenzo::core::json::Decode<SettingsBody>(r.body);
    if (!b) {
      return Error(w, 400, "invalid request body");
    }
    if (auto res = geo.SetConfig(b->auto_update, b->interval_hours); !res) {
      return Error(w, 500, res.error().Message());
    }
    // Echoes the request, not what the manager now holds: an interval_hours of 0 comes back as 0
    // whatever SetConfig made of it.
    Answer(w, 200,
           Value{{"success", true},
                 {"config", Value{{"auto_update", b->auto_update}, {"interval_hours", b->interval_hours}}}});
  });
  // The group takes exactly one path segment: /geoip/countries/gr/toggle gives "gr", in the case
  // the client sent, and that spelling is also what the answer repeats.
  s.Post(R"(/geoip/countries/([^/]+)/toggle)", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string code = r.matches[1];
    EnabledBody b;
    (void)quenzo::core::json::DecodeInto(r.body, b);  // a missing body switches the country off
    if (auto res = geo.ToggleCountry(code, b.enabled); !res) {
      return Error(w, 500, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}, {"code", code}, {"enabled", b.enabled}});
  });
  s.Post(R"(/geoip/countries/([^/]+)/update)", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string code = r.matches[1];
    // The answer needs the count, so the request stays open until this returns, unlike update-now,
    // which only reports a start.
    auto n = geo.SyncCountryZone(code);
    if (!n) {
      return Error(w, 500, n.error().Message());
    }
    Answer(w, 200, Value{{"success", true}, {"code", code}, {"subnets", *n}});
  });
  s.Get(R"(/geoip/countries/([^/]+)/subnets)", [&](const httplib::Request& r, httplib::Response& w) {
    const std::string code = r.matches[1];
    auto list = geo.GetCountrySubnets(code, 100);
    // An empty list becomes null instead of [], still with status 200.
    Answer(w, 200, Value{{"code", code}, {"subnets", list.empty() ? Value() : Value(list)}});
  });
  s.Post("/geoip/update-now", [&](const auto&, auto& w) {
    if (auto res = geo.UpdateNow(); !res) {
      return Error(w, 409, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}, {"message", "update started"}});
  });
  s.Post("/geoip/batch-toggle", [&](const httplib::Request& r, httplib::Response& w) {
    auto b = quenzo::core::json::Decode<BatchBody>(r.body);
    if (!b) {
      return Error(w, 400, "invalid request body");
    }
    // The argument order differs from the body's: enabled comes before codes.
    if (auto res = geo.BatchToggle(b->preset, b->enabled, b->codes); !res) {
      return Error(w, 500, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}, {"preset", b->preset}, {"enabled", b->enabled}});
  });
  s.Post("/save/filter", [&](const httplib::Request& r, httplib::Response& w) {
    auto rule = quenzo::core::json::Decode<fw::FilterRule>(r.body);
    if (!rule) {
      return Error(w, 400, "invalid request body");
    }
    // Filled in before the save, so that the answer can tell the client which id to use in a later
    // DELETE.
    if (rule->id.empty()) {
      rule->id = quenzo::core::UnixNanoID("filter");
    }
    // Copied because the rule is moved away on the next line, while the answer still needs its id.
    std::string id = rule->id;
    if (auto res = firewall->SaveFilterRule(std::move(*rule)); !res) {
      // A rule rejected as invalid is the client's error, 400; other failures are 500.
      return Error(w, res.error().Is(quenzo::core::ErrorKind::kInvalid) ? 400 : 500, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}, {"id", id}});
  });
  s.Delete(R"(/filter/([^/]+))", [&](const httplib::Request& r, httplib::Response& w) {
    if (auto res = firewall->DeleteFilterRule(std::string(r.matches[1])); !res) {
      return Error(w, 500, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}});
  });
  s.Get("/summary", [&](const auto&, auto& w) { Answer(w, 200, quenzo::core::json::ToValue(firewall->GetSummary())); });
  s.Post("/apply", [&](const auto&, auto& w) {
    if (auto res = firewall->Apply(); !res) {
      return Error(w, 500, res.error().Message());
    }
    Answer(w, 200, Value{{"success", true}});
  });

  // Binding is separate from serving so that "ready" is printed only once the port is held.
  if (!s.bind_to_port("127.0.0.1", std::atoi(argv[1]))) {
    std::fputs("geoip_lab_tool: cannot listen\n", stderr);
    return 1;
  }
  std::puts("ready");
  // Stdout is buffered when it is a pipe, and the next call blocks, so without the flush a waiting
  // parent would not see the line.
  std::fflush(stdout);
  s.listen_after_bind();
  return 0;
}
