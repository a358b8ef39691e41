/*
 * These tests run the DNS manager on files in a temporary folder, with a fake runner in place of
 * the host's commands, so no real dnsmasq is needed. A test opens a manager, which loads the
 * settings and writes its files at once, then clears the recorded calls, makes a change and
 * compares the manager's answers, the files on disk and the commands run. Expected file contents
 * mostly come from the same render functions the manager's output must match, so these tests check
 * when and from which settings a file is written rather than its exact layout. Calls recorded
 * during a start have to be cleared before a change, or they would be counted as part of it.
 */
#include "dns/manager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dns/config.h"
#include "dns/dns_test_support.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dns {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::Slurp;

// Holds one set of paths, one runner and one controller per test. A test may open several managers
// in turn over them, and each finds the files the one before it left.
class DNSManagerTest : public ::testing::Test {
 protected:
  fs::path Store() const { return dir_ / "etc/dns/settings.json"; }
  fs::path Conf() const { return dir_ / "dnsmasq.d/quenzo_dns.conf"; }
  fs::path Resolv() const { return dir_ / "resolv.conf"; }
  fs::path Peers() const { return dir_ / "run/dhcp-dns.conf"; }
  // This path is not among the options given to the manager: the hosts file is expected in the
  // same folder as settings.json, so moving the store moves it too.
  fs::path Hosts() const { return dir_ / "etc/dns/static_hosts"; }

  std::unique_ptr<Manager> Open() {
    return std::make_unique<Manager>(
        ctl_, ManagerOptions{
                  .store_path = Store(), .conf_path = Conf(), .resolv_path = Resolv(), .peer_servers_file = Peers()});
  }
  // Reads settings.json from the disk without asking the manager, so a test can tell a saved
  // change from one kept only in memory.
  DNSSettings Stored() const {
    auto s = core::json::Decode<DNSSettings>(Slurp(Store()));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failed decode the test goes on with
    // default-constructed settings and is marked failed.
    EXPECT_TRUE(s.has_value()) << Slurp(Store());
    return s.value_or(DNSSettings{});
  }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  // Declared last because its initializer uses both dir_ and runner_, and members are built in the
  // order of declaration. Its folder must be the one that holds Conf(), since the manager writes
  // the drop-in there and the check reads that folder.
  dnsmasq::Controller ctl_{runner_, {.conf_dir = dir_ / "dnsmasq.d"}};
};

// Covers where the first settings come from: settings.json when it can be read, otherwise the
// host's resolver file or the built-in defaults.
TEST_F(DNSManagerTest, LoadingRules) {
  struct Case {
    std::string name;
    // For both files nullopt means the file does not exist, which is a different case from a file
    // that is there but empty or damaged.
    std::optional<std::string> file;
    std::optional<std::string> resolv;
    std::function<void(const DNSSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"no file: the host's upstreams without loopback", std::nullopt, "nameserver 127.0.0.1\nnameserver 192.0.2.53\n",
       [](const DNSSettings& s) {
         EXPECT_THAT(s.servers, ElementsAre("192.0.2.53"));
         EXPECT_TRUE(s.allow_remote_requests);
         EXPECT_EQ(s.cache_size, 2048);
       }},
      {"no file, loopback only: the defaults", std::nullopt, "nameserver 127.0.0.1\nnameserver ::1\n",
       [](const DNSSettings& s) { EXPECT_THAT(s.servers, ElementsAre("1.1.1.1", "8.8.8.8")); }},
      {"cache 0 keeps 2048; a missing allow_remote_requests reads false",
       R"({"servers": ["9.9.9.9"], "cache_size": 0, "domain": "lan"})", std::nullopt,
       [](const DNSSettings& s) {
         EXPECT_THAT(s.servers, ElementsAre("9.9.9.9"));
         EXPECT_EQ(s.cache_size, 2048);
         EXPECT_FALSE(s.allow_remote_requests);
         EXPECT_EQ(s.domain, "lan");
       }},
      {"empty servers keep the defaults; dynamic servers are ignored",
       R"({"servers": [], "dynamic_servers": ["10.0.0.1"], "allow_remote_requests": true,
           "static_records": [{"id": "r1", "name": "a.lan", "type": "A", "address": "10.0.0.1"}]})",
       "nameserver 192.0.2.53\n",
       [](const DNSSettings& s) {
         EXPECT_THAT(s.servers, ElementsAre("1.1.1.1", "8.8.8.8"));
         EXPECT_THAT(s.dynamic_servers, IsEmpty());
         EXPECT_EQ(s.static_records.size(), 1U);
       }},
      {"damaged: the defaults", R"({"servers": ["9.9.9.9"],)", "nameserver 192.0.2.53\n",
       [](const DNSSettings& s) { EXPECT_EQ(s, DefaultSettings()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start also writes files, so without emptying the folder a case would read the resolver
    // file of the one before it instead of its own.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    if (c.file) {
      ASSERT_TRUE(host::WriteFileAtomic(Store(), *c.file, 0644));
    }
    if (c.resolv) {
      ASSERT_TRUE(host::WriteFileAtomic(Resolv(), *c.resolv, 0644));
    }
    auto m = Open();
    c.check(m->GetSettings());
    // Applied at start: the drop-in and the resolver file follow the settings.
    EXPECT_EQ(Slurp(Conf()), RenderDNSConfig(m->GetSettings(), Hosts().native(), Peers().native()));
    // The hosts file is written at start even when there are no records; it then holds just what
    // the renderer gives for none.
    EXPECT_EQ(Slurp(Hosts()), RenderStaticHosts(m->GetSettings()));
    EXPECT_EQ(Slurp(Resolv()), RenderResolvConf(m->GetSettings()));
  }
}

// A save tidies what it is given: servers, domain and the DoH address are trimmed, the blank
// server is dropped and a cache size of 60000 is cut to 50000. Records and dynamic servers in the
// request are ignored, since records have calls of their own.
TEST_F(DNSManagerTest, SaveSettings) {
  auto m = Open();
  runner_.ClearCalls();
  ASSERT_TRUE(m->SaveSettings({.servers = {" 9.9.9.9 ", "", "2620:fe::fe"},
                               .dynamic_servers = {"10.1.1.1"},
                               .cache_size = 60000,
                               .domain = " lan ",
                               .doh_server = " https://doh.example/dns-query ",
                               .static_records = {{.id = "x", .name = "ignored", .address = "1.2.3.4"}}}));
  DNSSettings s = m->GetSettings();
  EXPECT_THAT(s.servers, ElementsAre("9.9.9.9", "2620:fe::fe"));
  EXPECT_FALSE(s.allow_remote_requests);
  EXPECT_EQ(s.cache_size, 50000);
  EXPECT_EQ(s.domain, "lan");
  EXPECT_EQ(s.doh_server, "https://doh.example/dns-query");
  EXPECT_THAT(s.static_records, IsEmpty());
  EXPECT_THAT(s.dynamic_servers, IsEmpty());
  EXPECT_EQ(Stored(), s);
  // The request left allow_remote_requests out, which is stored as off, so the drop-in has a
  // listen line for loopback.
  EXPECT_THAT(Slurp(Conf()), HasSubstr("listen-address=127.0.0.1\n"));
  EXPECT_THAT(Slurp(Resolv()), HasSubstr("nameserver 9.9.9.9\nnameserver 2620:fe::fe\nsearch lan\n"));
  // One restart for the whole save. The filter shows only systemctl calls, so dnsmasq's own check
  // does not appear here.
  EXPECT_THAT(runner_.CallLines("systemctl"), ElementsAre("systemctl restart dnsmasq"));

  // 0 and -1 leave the cache size as stored.
  ASSERT_TRUE(m->SaveSettings({.servers = {"9.9.9.9"}, .cache_size = -1}));
  // Still the capped value of the first save, neither -1 nor the default 2048.
  EXPECT_EQ(m->GetSettings().cache_size, 50000);
}

// Refused changes leave the settings, every file and dnsmasq as they were.
TEST_F(DNSManagerTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<core::Result<void>(Manager&)> op;
    std::string want;
  };
  // Saving a record returns the record on success, while the table wants a result without a value;
  // this keeps the error and drops the record.
  auto ok = [](auto r) -> core::Result<void> {
    if (!r) {
      return core::Fail(r.error());
    }
    return {};
  };
  const std::vector<Case> cases = {
      {"blank servers",
       [](Manager& m) {
         // Both entries are empty once trimmed, so no server is left. A save refuses that, whereas
         // a loaded file with an empty list falls back to the defaults.
         return m.SaveSettings({.servers = {" ", ""}});
       },
       "at least one valid upstream DNS server is required"},
      {"a name as server",
       [](Manager& m) {
         // One bad entry refuses the whole list, even beside a valid one, and the message quotes
         // the trimmed name.
         return m.SaveSettings({.servers = {"1.1.1.1", " dns.google "}});
       },
       "servers: invalid upstream DNS IP address \"dns.google\""},
      {"domain with a slash", [](Manager& m) { return m.SaveSettings({.servers = {"1.1.1.1"}, .domain = "a/b"}); },
       "invalid domain \"a/b\": letters, digits, '-' and '_' in labels separated by dots"},
      {"record named #", [&](Manager& m) { return ok(m.SaveStaticRecord({.name = "#", .address = "10.6.6.6"})); },
       "invalid DNS name \"#\": letters, digits, '-' and '_' in labels separated by dots"},
      {"record name with a slash",
       [&](Manager& m) { return ok(m.SaveStaticRecord({.name = "a/b", .address = "10.6.6.6"})); },
       "invalid DNS name \"a/b\": letters, digits, '-' and '_' in labels separated by dots"},
      {"unsupported type",
       [&](Manager& m) { return ok(m.SaveStaticRecord({.name = "a", .type = "MX", .address = "b"})); },
       "unsupported record type \"MX\": must be A, AAAA, CNAME, or TXT"},
      {"negative time to live",
       [&](Manager& m) { return ok(m.SaveStaticRecord({.name = "a", .address = "10.6.6.6", .ttl = -5})); },
       "ttl: -5 is out of range (0 to 2147483647 seconds)"},
      {"time to live beyond 31 bits",
       [&](Manager& m) { return ok(m.SaveStaticRecord({.name = "a", .address = "10.6.6.6", .ttl = 99999999999})); },
       "ttl: 99999999999 is out of range (0 to 2147483647 seconds)"},
      {"delete of a missing record", [](Manager& m) { return m.DeleteStaticRecord("dns-rec-1"); },
       "static DNS record \"dns-rec-1\" not found"},
      {"toggle of a missing record", [](Manager& m) { return m.ToggleStaticRecord("dns-rec-1", true); },
       "static DNS record \"dns-rec-1\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the files are read, because the start itself writes the drop-in and the
    // resolver file.
    auto m = Open();
    const DNSSettings before = m->GetSettings();
    const std::string conf = Slurp(Conf());
    const std::string resolv = Slurp(Resolv());
    runner_.ClearCalls();
    auto r = c.op(*m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(m->GetSettings(), before);
    // A start does not create settings.json and no case here succeeds, so the file's absence shows
    // that the refusal came before any save.
    EXPECT_FALSE(fs::exists(Store()));
    EXPECT_EQ(Slurp(Conf()), conf);
    EXPECT_EQ(Slurp(Resolv()), resolv);
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
  }
}

TEST_F(DNSManagerTest, StaticRecords) {
  auto m = Open();
  auto a = m->SaveStaticRecord({.name = "nas.lan", .type = "aaaa", .address = "fd00::5", .ttl = 60});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_THAT(a->id, StartsWith("dns-rec-"));
  EXPECT_EQ(a->type, "AAAA");
  // Saving under an id already in use replaces that record in its place: the list keeps the order
  // new, mine, twin, and mine takes the address 10.0.0.3.
  ASSERT_TRUE(m->SaveStaticRecord({.id = "mine", .name = "x.lan", .address = "10.0.0.1"}));
  ASSERT_TRUE(m->SaveStaticRecord({.id = "twin", .name = "y.lan", .address = "10.0.0.2"}));
  ASSERT_TRUE(m->SaveStaticRecord({.id = "mine", .name = "x.lan", .address = "10.0.0.3"}));
  std::vector<std::string> rows;
  for (const auto& r : m->ListStaticRecords()) {
    // The generated id differs from run to run, so its row is labelled "new" to keep the expected
    // list fixed.
    rows.push_back(r.id == a->id ? "new " + r.address : r.id + " " + r.address);
  }
  EXPECT_THAT(rows, ElementsAre("new fd00::5", "mine 10.0.0.3", "twin 10.0.0.2"));
  EXPECT_EQ(Stored().static_records.size(), 3U);

  ASSERT_TRUE(m->ToggleStaticRecord("mine", true));
  EXPECT_THAT(Slurp(Hosts()), ::testing::Not(HasSubstr(" x.lan\n")));
  ASSERT_TRUE(m->DeleteStaticRecord("twin"));
  // Three records less the deleted twin. The disabled one still counts, as it is kept and only
  // left out of what dnsmasq serves.
  EXPECT_EQ(m->GetStatus().static_count, 2);
}

// What each change runs on the host: an address record only rewrites the
// hosts file and has dnsmasq reread it (no check, no restart, so no query
// goes unanswered); CNAME and TXT records and the settings are in the
// drop-in, checked and restarted; a change that leaves every file as it was
// runs nothing at all.
TEST_F(DNSManagerTest, WhatEachChangeRuns) {
  auto m = Open();
  ASSERT_TRUE(m->SaveStaticRecord({.id = "a", .name = "nas.lan", .address = "10.0.0.5"}));
  // The check reads the whole drop-in folder; the suffixes after the folder name tell dnsmasq
  // which files there to skip.
  const std::string test = "dnsmasq --test -7 " + (dir_ / "dnsmasq.d").native() + ",.dpkg-dist,.dpkg-old,.dpkg-new";
  const std::vector<std::string> reload = {"systemctl reload dnsmasq"};
  const std::vector<std::string> restart = {test, "systemctl restart dnsmasq"};
  const std::vector<std::string> nothing = {};
  struct Case {
    std::string name;
    std::function<core::Result<void>(Manager&)> op;
    std::vector<std::string> want;
    std::string want_hosts;  // the address lines of the hosts file
  };
  auto ok = [](auto r) -> core::Result<void> {
    if (!r) {
      return core::Fail(r.error());
    }
    return {};
  };
  // The cases run in order on one manager and build on each other: record b is added, edited and
  // removed, and record a stays disabled from the middle on. Moving or dropping a case changes
  // what the later ones expect.
  const std::vector<Case> cases = {
      {"an A record added",
       [&](Manager& x) { return ok(x.SaveStaticRecord({.id = "b", .name = "b.lan", .address = "10.0.0.6"})); }, reload,
       "10.0.0.5 nas.lan\n10.0.0.6 b.lan\n"},
      {"the same record saved again",
       [&](Manager& x) {
         // The name is trimmed and the type put in capitals before the comparison, so this equals
         // the stored record and nothing runs.
         return ok(x.SaveStaticRecord({.id = "b", .name = " b.lan", .type = "a", .address = "10.0.0.6"}));
       },
       nothing, "10.0.0.5 nas.lan\n10.0.0.6 b.lan\n"},
      {"an AAAA record edited",
       [&](Manager& x) {
         return ok(x.SaveStaticRecord({.id = "b", .name = "b.lan", .type = "AAAA", .address = "fd00::6"}));
       },
       reload, "10.0.0.5 nas.lan\nfd00::6 b.lan\n"},
      {"an address record disabled", [](Manager& x) { return x.ToggleStaticRecord("a", true); }, reload,
       "fd00::6 b.lan\n"},
      {"disabled again", [](Manager& x) { return x.ToggleStaticRecord("a", true); }, nothing, "fd00::6 b.lan\n"},
      {"an address record removed", [](Manager& x) { return x.DeleteStaticRecord("b"); }, reload, ""},
      {"a CNAME record added",
       [&](Manager& x) {
         return ok(x.SaveStaticRecord({.id = "c", .name = "www.lan", .type = "CNAME", .address = "nas.lan"}));
       },
       restart, ""},
      {"a disabled TXT record added",
       [&](Manager& x) {
         // A disabled record appears in no file dnsmasq reads, so nothing runs, yet the comparison
         // with Stored() below still requires it in settings.json.
         return ok(x.SaveStaticRecord({.id = "t", .name = "t.lan", .type = "TXT", .address = "x", .disabled = true}));
       },
       nothing, ""},
      {"the settings saved unchanged",
       [](Manager& x) {
         DNSSettings s = x.GetSettings();
         return x.SaveSettings(s);
       },
       nothing, ""},
      {"the cache size changed",
       [](Manager& x) {
         DNSSettings s = x.GetSettings();
         s.cache_size = 100;
         return x.SaveSettings(s);
       },
       restart, ""},
  };
  // The hosts file's text when there are no records; each case adds its address lines to it.
  const std::string head = RenderStaticHosts({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string resolv = Slurp(Resolv());
    // The time is compared rather than the text, so that writing the same content again would be
    // noticed too.
    const auto resolv_written = fs::last_write_time(Resolv());
    runner_.ClearCalls();
    ASSERT_TRUE(c.op(*m));
    EXPECT_EQ(runner_.CallLines(), c.want);
    EXPECT_EQ(Slurp(Hosts()), head + c.want_hosts);
    EXPECT_EQ(Slurp(Conf()), RenderDNSConfig(m->GetSettings(), Hosts().native(), Peers().native()));
    EXPECT_EQ(fs::last_write_time(Resolv()), resolv_written) << "the resolver file did not change";
    EXPECT_EQ(Stored(), m->GetSettings());
  }
}

TEST_F(DNSManagerTest, DropInThatDnsmasqRefusesIsPutBack) {
  auto m = Open();
  ASSERT_TRUE(m->SaveSettings({.servers = {"9.9.9.9"}, .allow_remote_requests = true}));
  const std::string conf = Slurp(Conf());
  const std::string resolv = Slurp(Resolv());
  const std::string store = Slurp(Store());
  // Set only after the first save, so that save passes and just the next check fails. The change
  // is a TXT record because those go into the drop-in; an address record would be reloaded without
  // a check.
  runner_.Expect("dnsmasq", {"--test"}).Returns("dnsmasq: bad option at line 20 of " + Conf().native() + "\n", 1);
  runner_.ClearCalls();
  auto r = m->SaveStaticRecord({.name = "t.lan", .type = "TXT", .address = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dnsmasq configuration test failed: dnsmasq: bad option at line 20 of " + Conf().native());
  EXPECT_EQ(Slurp(Conf()), conf);
  EXPECT_EQ(Slurp(Resolv()), resolv);
  EXPECT_EQ(Slurp(Store()), store);
  EXPECT_THAT(m->ListStaticRecords(), IsEmpty());
  // The check fails before any restart, so the running dnsmasq was never touched and needs no
  // second restart on the file put back.
  EXPECT_THAT(runner_.CallLines("systemctl"), IsEmpty());
}

TEST_F(DNSManagerTest, FlushAndStatus) {
  ASSERT_TRUE(host::WriteFileAtomic(Resolv(), "nameserver 192.0.2.53\n", 0644));
  auto m = Open();
  runner_.ClearCalls();
  runner_.Expect("systemctl", {"is-active"}).Returns("", 0);
  ASSERT_TRUE(m->FlushCache());
  DNSStatus st = m->GetStatus();
  // The exact list shows that a flush is a single reload and that the status asks systemctl
  // whether the unit is active.
  EXPECT_THAT(runner_.CallLines(), ElementsAre("systemctl reload dnsmasq", "systemctl is-active --quiet dnsmasq"));
  EXPECT_TRUE(st.service_running);
  EXPECT_THAT(st.active_servers, ElementsAre("192.0.2.53"));
  // This is the file as the manager rewrote it at start, not the single line the test put there.
  EXPECT_EQ(st.resolv_conf_content, RenderResolvConf(m->GetSettings()));
  EXPECT_TRUE(st.allow_remote_requests);
  EXPECT_EQ(st.cache_size, 2048);
  // The servers-file exists from the start (dnsmasq reads it then); what
  // DHCP clients learnt later follows the upstream servers in the status.
  EXPECT_EQ(Slurp(Peers()), "");
  ASSERT_TRUE(host::WriteFileAtomic(Peers(), "server=10.70.0.1\nserver=192.0.2.53\nserver=bogus\n", 0644));
  EXPECT_THAT(m->GetStatus().active_servers, ElementsAre("192.0.2.53", "10.70.0.1"));
  EXPECT_EQ(Slurp(Resolv()), RenderResolvConf(m->GetSettings()));

  // The refused reload fails the flush. A changed address record differs here: it goes on to a
  // restart when the unit cannot reload.
  runner_.Expect("systemctl", {"reload"}).Returns("dnsmasq.service is not active, cannot reload.\n", 1);
  EXPECT_FALSE(m->FlushCache());
}

TEST_F(DNSManagerTest, DamagedFileIsKeptAside) {
  ASSERT_TRUE(host::WriteFileAtomic(Store(), "not json", 0644));
  auto m = Open();
  ASSERT_TRUE(m->SaveSettings({.servers = {"9.9.9.9"}}));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(Store().parent_path())) {
    // Matched by its beginning because the rest of the name is not fixed.
    if (e.path().filename().native().starts_with("settings.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  // Exactly one copy with the original bytes, so the save that wrote new settings did not destroy
  // what was there.
  EXPECT_THAT(aside, ElementsAre("not json"));
  EXPECT_THAT(Stored().servers, ElementsAre("9.9.9.9"));
}

}  // namespace
}  // namespace quenzo::dns
