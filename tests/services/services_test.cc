/*
 * Drives the services manager on a services.json in a temporary folder and checks what it answers,
 * what it writes, what it logs and which hooks it runs. Tests open a manager through the fixture,
 * some after storing a file of their own, and compare its answers with the file read back, so that
 * memory and disk are held to the same state. Hooks run on a worker after a change has returned,
 * so a test waits with ManagerTestAccess::WaitForHooks before it reads what a RecordingHook saw.
 * The log store is shared by the whole process, so tests that count entries take a starting count
 * first.
 */
#include "services/services.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/test_util.h"
#include "core/json.h"
#include "logging/log_store.h"
#include "services/services_access.h"

namespace quenzo::services {
namespace {

namespace fs = std::filesystem;
using testutil::Slurp;
using testutil::Spit;
using testutil::TempDir;

// Records every call of a hook and whether two calls ever overlapped.
class RecordingHook {
 public:
  struct Call {
    // The built-in spelling, whatever alias the change used: a change of " SSL " arrives here as
    // "www-ssl".
    std::string name;
    int port;
    bool disabled;
    // Lets ElementsAre and the order check in RapidChangesEndInLastState compare whole calls.
    friend bool operator==(const Call&, const Call&) = default;
  };

  // The work time is how long each call stays in flight. A longer one lets changes pile up behind
  // a running call and gives overlapping calls a wider window to show.
  explicit RecordingHook(std::chrono::microseconds work = std::chrono::microseconds(0)) : work_(work) {}

  // The returned function keeps a pointer to this recorder, so the recorder must outlive every
  // call. Tests declare it after the manager, and it is therefore destroyed first; they wait for
  // the hooks before they end.
  ServiceHook Fn() {
    return [this](const std::string& name, int port, bool disabled) -> core::Result<void> {
      // fetch_add returns the count before this call: 0 when it is alone, 1 or more when another
      // call has not left yet.
      if (in_flight_.fetch_add(1) != 0) {
        overlapped_.store(true);
      }
      // Sleeps without holding mu_, so Calls() is not blocked while a call is working.
      std::this_thread::sleep_for(work_);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(Call{name, port, disabled});
      }
      // Left after the call is recorded, so the count covers the whole body and not just the
      // sleep.
      in_flight_.fetch_sub(1);
      // Each call fails on purpose. The tests still expect the change to stand and later calls to
      // come, which shows that a hook's error is not passed back.
      return core::Fail(core::Error("hook errors are dropped"));
    };
  }
  std::vector<Call> Calls() const {
    // Hands out a copy made under the lock, as a worker may be appending at the same time.
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Overlapped() const { return overlapped_.load(); }

 private:
  std::chrono::microseconds work_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
  // Set once and never cleared, so a single overlap anywhere in a test is still seen at its end.
  std::atomic<bool> overlapped_{false};
};

// gtest builds a new fixture object for each test, so each one has its own folder and starts
// without a settings file.
class ServicesTest : public ::testing::Test {
 protected:
  // Creates the log store before any manager is opened, so messages from loading the file are kept
  // too.
  ServicesTest() { logging::GetLogger(); }

  // The etc folder is not created here. On a fresh system the manager has to make it; Store makes
  // it for tests that bring their own file.
  fs::path File() const { return dir_.path() / "etc" / "services.json"; }
  std::unique_ptr<Manager> Open() { return std::make_unique<Manager>(File()); }
  // Must come before Open: the tests treat the file as read when the manager is built.
  void Store(const std::string& content) {
    fs::create_directories(File().parent_path());
    Spit(File(), content);
  }

  TempDir dir_;
};

// With no file to read, the built-in table is served and also written out, including the folder it
// goes in.
TEST_F(ServicesTest, FreshSystemListsAndWritesBuiltinTable) {
  auto m = Open();
  // The fourth value is the certificate, empty for all four entries, which is why no certificate
  // key appears in the file below.
  const std::vector<Service> want = {
      {"www", 80, false, "", "HTTP Web Management & REST API"},
      {"www-ssl", 443, true, "", "HTTPS Secure Web Management & REST API"},
      {"telnet", 8282, false, "", "Quenzo CLI Console over TCP/Telnet"},
      {"ssh", 2222, false, "", "Quenzo CLI Secure Shell (SSH)"},
  };
  EXPECT_EQ(m->ListServices(), want);
  EXPECT_EQ(Slurp(File()),
            "[\n"
            "  {\n"
            "    \"name\": \"www\",\n"
            "    \"port\": 80,\n"
            "    \"disabled\": false,\n"
            "    \"comment\": \"HTTP Web Management \\u0026 REST API\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"www-ssl\",\n"
            "    \"port\": 443,\n"
            "    \"disabled\": true,\n"
            "    \"comment\": \"HTTPS Secure Web Management \\u0026 REST API\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"telnet\",\n"
            "    \"port\": 8282,\n"
            "    \"disabled\": false,\n"
            "    \"comment\": \"Quenzo CLI Console over TCP/Telnet\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"ssh\",\n"
            "    \"port\": 2222,\n"
            "    \"disabled\": false,\n"
            "    \"comment\": \"Quenzo CLI Secure Shell (SSH)\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(testutil::ModeOf(File()), 0644);
}

// Case and surrounding white space are ignored, then aliases are mapped: " https " becomes https
// and then www-ssl. A space inside the name is not removed, so "www ssl" matches nothing.
TEST_F(ServicesTest, NamesAndAliases) {
  auto m = Open();
  struct Case {
    std::string given;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"www", "www"},
      {"WEB", "www"},
      {"web", "www"},
      {" https ", "www-ssl"},
      {"Web-SSL", "www-ssl"},
      {"ssl", "www-ssl"},
      {"TELNET", "telnet"},
      {"\tssh\n", "ssh"},
      {"ftp", ""},
      {"", ""},
      {"www ssl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto s = m->GetService(c.given);
    if (c.want.empty()) {
      EXPECT_FALSE(s.has_value());
      // An unknown name is refused for changes as well as reads. The error quotes the name as it
      // was given, before any trimming.
      auto r = m->SetServiceState(c.given, true);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "service " + core::Quote(c.given) + " not found");
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));
      // The checks below dereference s, which is empty here.
      continue;
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->name, c.want);
    EXPECT_EQ(NormalizeServiceName(c.given), c.want);
  }
  EXPECT_EQ(m->SetService("ftp", 21, false, std::nullopt).error().Message(), "service \"ftp\" not found");
}

TEST_F(ServicesTest, SetServicePortsAndCertificate) {
  auto m = Open();
  struct Case {
    int port;
    // The port held after the call, both in memory and in the file.
    int want;
    bool refused;
  };
  // 0 keeps the stored port; a number no socket can take is refused, and
  // the stored port stays.
  const Case cases[] = {{0, 443, false},       {70000, 443, true}, {-1, 443, true},    {65536, 443, true},
                        {65535, 65535, false}, {1, 1, false},      {8443, 8443, false}};
  // Refused rows rely on the restore at the end of the previous round, which leaves the service
  // enabled with "router". The built-in entry is disabled and has no certificate, so a refused row
  // cannot be the first one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Changes the disabled flag and the certificate along with the port, so a refused call that
    // applied just part of its values would show.
    auto set = m->SetService("www-ssl", c.port, true, "other");
    if (c.refused) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().Message(), "invalid port number: must be between 1 and 65535");
      EXPECT_TRUE(set.error().Is(core::ErrorKind::kInvalid));
      EXPECT_FALSE(m->GetService("www-ssl")->disabled);
      EXPECT_EQ(m->GetService("www-ssl")->certificate, "router");
    } else {
      ASSERT_TRUE(set.has_value());
    }
    EXPECT_EQ(m->GetService("www-ssl")->port, c.want);
    auto stored = core::json::Decode<std::vector<Service>>(Slurp(File()));
    ASSERT_TRUE(stored.has_value());
    // www-ssl is the second entry of the file, whose built-in entries keep a fixed order.
    EXPECT_EQ(stored->at(1).port, c.want);
    // Restore 443 for the next case.
    ASSERT_TRUE(m->SetService("www-ssl", 443, false, "router").has_value());
  }

  EXPECT_EQ(m->GetService("www-ssl")->certificate, "router");
  EXPECT_NE(Slurp(File()).find("\"certificate\": \"router\""), std::string::npos);
  // No name passed: the stored one stays.
  ASSERT_TRUE(m->SetService("https", 443, true, std::nullopt).has_value());
  // A missing name and an empty name differ: nullopt keeps "router" here, while the empty string
  // below removes it.
  EXPECT_EQ(m->GetService("www-ssl")->certificate, "router");
  EXPECT_TRUE(m->GetService("www-ssl")->disabled);
  // An empty name clears it, and the key leaves the file.
  ASSERT_TRUE(m->SetService("www-ssl", 443, true, "").has_value());
  EXPECT_EQ(m->GetService("www-ssl")->certificate, "");
  // Searches the whole file, which works because no other service has a certificate in this test.
  EXPECT_EQ(Slurp(File()).find("\"certificate\""), std::string::npos);
  // The comment stays whatever is changed.
  EXPECT_EQ(m->GetService("www-ssl")->comment, "HTTPS Secure Web Management & REST API");
}

// The certificate of a service is a name the certificate store can hold:
// anything else is refused before anything changes.
TEST_F(ServicesTest, CertificateNameFollowsTheStoreRule) {
  auto m = Open();
  ASSERT_TRUE(m->SetService("www-ssl", 443, false, "router").has_value());
  // Taken after a valid change, so the comparison at the end is against a file that holds "router"
  // and port 443.
  const std::string before = Slurp(File());
  struct Case {
    std::string name;
    std::string error;
  };
  // A name that is too long is reported by its size and not repeated, so 100000 bytes never reach
  // the message. Other bad names are quoted with the newline escaped, which keeps the message on
  // one line. 65 bytes is the first length refused.
  const Case cases[] = {
      {std::string(100'000, 'c'), "invalid certificate name: 100000 bytes, at most 64"},
      {std::string(65, 'c'), "invalid certificate name: 65 bytes, at most 64"},
      {"router\nListen 0.0.0.0:22",
       "invalid certificate name \"router\\nListen 0.0.0.0:22\": use 1 to 64 letters, "
       "digits, '.', '_' or '-', not starting with '.'"},
      {"../router",
       "invalid certificate name \"../router\": use 1 to 64 letters, digits, '.', '_' or '-', not "
       "starting with '.'"},
      {" router",
       "invalid certificate name \" router\": use 1 to 64 letters, digits, '.', '_' or '-', not "
       "starting with '.'"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that the longest name does not flood the output of a failure.
    SCOPED_TRACE(c.name.substr(0, 20));
    // The port and the flag are valid and differ from the stored ones, so the refusal can be due
    // to the name alone and a partial change would be noticed.
    auto r = m->SetService("www-ssl", 8443, true, c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
  }
  EXPECT_EQ(Slurp(File()), before) << "nothing written";
  EXPECT_EQ(m->GetService("www-ssl")->port, 443);
  // Exactly 64 bytes is still accepted. The empty name after it is accepted as well, since it
  // means no certificate and is not held to the 1 to 64 rule.
  ASSERT_TRUE(m->SetService("www-ssl", 443, false, std::string(64, 'c')).has_value());
  ASSERT_TRUE(m->SetService("www-ssl", 443, false, "").has_value());
}

TEST_F(ServicesTest, StoredRecordsOverlayBuiltins) {
  // Stored names go through the same aliases, so "WWW" and "https" land on www and www-ssl. There
  // is no record for ssh, which therefore keeps its built-in values, and NetConf matches no
  // built-in entry.
  Store(R"([
  {"name": "WWW", "port": 8000, "disabled": true, "comment": ""},
  {"name": "https", "port": 8443, "disabled": false, "certificate": "edge"},
  {"name": "telnet", "port": 0, "disabled": false, "comment": "Norvane console, Norvane style"},
  {"name": "NetConf", "port": 830, "disabled": false, "comment": "Old Norvane tool"}
])");
  const std::string before = Slurp(File());
  auto m = Open();
  EXPECT_EQ(Slurp(File()), before) << "loading never rewrites an existing file";

  auto www = m->GetService("www");
  ASSERT_TRUE(www.has_value());
  // The built-in spelling wins over the "WWW" in the file.
  EXPECT_EQ(www->name, "www");
  EXPECT_EQ(www->port, 8000);
  EXPECT_TRUE(www->disabled);
  // An empty stored comment does not blank the built-in one.
  EXPECT_EQ(www->comment, "HTTP Web Management & REST API");

  auto ssl = m->GetService("www-ssl");
  EXPECT_EQ(ssl->port, 8443);
  // The built-in www-ssl is disabled, so this false comes from the file.
  EXPECT_FALSE(ssl->disabled);
  EXPECT_EQ(ssl->certificate, "edge");

  auto telnet = m->GetService("telnet");
  EXPECT_EQ(telnet->port, 0) << "stored ports are taken without a range check";
  // Both occurrences of the name in the comment are replaced, not just the first.
  EXPECT_EQ(telnet->comment, "Quenzo console, Quenzo style");

  auto extra = m->GetService("netconf");
  ASSERT_TRUE(extra.has_value());
  // Found without regard to case, yet it keeps the spelling from the file.
  EXPECT_EQ(extra->name, "NetConf");
  EXPECT_EQ(extra->comment, "Old Quenzo tool");
  // The extra entry can be reached by name but is left out of the list, which stays at the four
  // built-in services.
  EXPECT_EQ(m->ListServices().size(), 4U);
  for (const auto& s : m->ListServices()) {
    EXPECT_NE(s.name, "NetConf");
  }

  // The next save writes the extra entry after the built-in ones.
  ASSERT_TRUE(m->SetServiceState("netconf", true).has_value());
  auto stored = core::json::Decode<std::vector<Service>>(Slurp(File()));
  ASSERT_TRUE(stored.has_value());
  // Four built-in entries, ssh among them although the file had no record of it, and then the
  // extra one.
  ASSERT_EQ(stored->size(), 5U);
  EXPECT_EQ(stored->at(0).name, "www");
  EXPECT_EQ(stored->at(3).name, "ssh");
  EXPECT_EQ(stored->at(4).name, "NetConf");
  EXPECT_TRUE(stored->at(4).disabled);
}

TEST_F(ServicesTest, DamagedFileIsLoggedServesBuiltinsAndIsKeptAside) {
  logging::GetLogger();  // captures the standard log from here on
  // The first has text where a number belongs. The second starts with a valid list, yet the bytes
  // after it make the whole file unusable, so its port 81 must not be taken.
  const std::vector<std::string> damaged_files = {
      "[{\"name\": \"www\", \"port\": \"eighty\"}]",
      "[{\"name\": \"www\", \"port\": 81}] []",  // bytes after the list
  };
  for (const std::string& damaged : damaged_files) {
    SCOPED_TRACE(damaged);
    // Clears the copies kept aside in the previous round, so that each round can expect exactly
    // one.
    fs::remove_all(File().parent_path());
    Store(damaged);
    auto m = Open();
    EXPECT_EQ(Slurp(File()), damaged) << "the damaged file is not touched at load";
    EXPECT_FALSE(
        logging::GetLogger().List(0, "[Services] Settings file " + File().string() + " cannot be used").empty());
    // The built-in port, not the 81 of the second file.
    EXPECT_EQ(m->GetService("www")->port, 80);
    // The first save after loading is what moves the damaged file aside and puts a good one in its
    // place.
    ASSERT_TRUE(m->SetServiceState("ssh", true).has_value());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(File().parent_path())) {
      // The part after "bad-" is not fixed, so the copy is found by its prefix.
      if (e.path().filename().string().starts_with("services.json.bad-")) {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(Slurp(aside[0]), damaged);
    auto stored = core::json::Decode<std::vector<Service>>(Slurp(File()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->at(3).disabled);
  }
}

TEST_F(ServicesTest, ChangesAreLogged) {
  auto m = Open();
  // Earlier tests and opening the manager may already have logged, so entries are counted from
  // here.
  const auto before = logging::GetLogger().List(0, "").size();
  ASSERT_TRUE(m->SetServiceState("Telnet", true).has_value());
  ASSERT_TRUE(m->SetService("WEB-SSL", 8443, false, "edge").has_value());
  auto entries = logging::GetLogger().List(0, "");
  // One entry for each change, appended in order, which makes index before the first of the two.
  // Both name the service by its built-in name, not by the alias used.
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].message, "Service telnet state changed: disabled=true");
  EXPECT_EQ(entries[before].topics, "system,info");
  EXPECT_EQ(entries[before + 1].message, "Service www-ssl updated: port=8443, disabled=false, certificate=edge");
  EXPECT_EQ(entries[before + 1].topics, "system,info");
}

TEST_F(ServicesTest, HookRunsAfterChangeOfItsService) {
  auto m = Open();
  RecordingHook telnet;
  RecordingHook ssl;
  // Hook names are normalized like any other service name, so this one runs for changes of telnet.
  m->RegisterHook("TELNET", telnet.Fn());
  m->RegisterHook("www-ssl", ssl.Fn());
  ASSERT_TRUE(m->SetService("telnet", 2323, false, std::nullopt).has_value());
  // Waits between the two changes so that each gets its own call; changes that are still queued
  // may be covered by a single later call.
  ManagerTestAccess::WaitForHooks(*m);
  ASSERT_TRUE(m->SetServiceState("telnet", true).has_value());
  ManagerTestAccess::WaitForHooks(*m);
  // www has no hook, so this change must not reach either recorder.
  ASSERT_TRUE(m->SetServiceState("www", true).has_value());
  ASSERT_TRUE(m->SetServiceState(" SSL ", false).has_value());
  ManagerTestAccess::WaitForHooks(*m);
  EXPECT_THAT(telnet.Calls(), ::testing::ElementsAre(RecordingHook::Call{"telnet", 2323, false},
                                                     RecordingHook::Call{"telnet", 2323, true}));
  // Changing just the state still passes the stored port, here the built-in 443.
  EXPECT_THAT(ssl.Calls(), ::testing::ElementsAre(RecordingHook::Call{"www-ssl", 443, false}));

  // A replaced hook is the one that runs.
  RecordingHook replacement;
  m->RegisterHook("telnet", replacement.Fn());
  ASSERT_TRUE(m->SetServiceState("telnet", false).has_value());
  ManagerTestAccess::WaitForHooks(*m);
  // Still the two calls from before: registering again replaces the hook and does not add a second
  // one.
  EXPECT_EQ(telnet.Calls().size(), 2U);
  EXPECT_THAT(replacement.Calls(), ::testing::ElementsAre(RecordingHook::Call{"telnet", 2323, false}));
}

// Many quick changes of one service: the hook runs one call at a time, in the
// order of the changes, and ends with the last saved state.
TEST_F(ServicesTest, RapidChangesEndInLastState) {
  auto m = Open();
  // At 2 ms a call, the hook is meant to be slower than the writers, so changes arrive while it is
  // still running.
  RecordingHook hook(std::chrono::microseconds(2000));
  m->RegisterHook("telnet", hook.Fn());
  constexpr int kChanges = 200;
  std::vector<std::thread> writers;
  std::mutex order_mu;
  std::vector<RecordingHook::Call> saved_order;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges / 4; ++i) {
        // Every change gets a port of its own: writer 2 at step 7 saves 12007, and the four
        // ranges, 10000 to 10049 up to 13000 to 13049, do not meet. A recorded call can therefore
        // be traced to one save.
        const int port = 10000 + w * 1000 + i;
        const bool disabled = i % 2 == 1;
        std::lock_guard lock(order_mu);  // the order of saves is the order recorded here
        ASSERT_TRUE(m->SetService("telnet", port, disabled, std::nullopt).has_value());
        saved_order.push_back(RecordingHook::Call{"telnet", port, disabled});
      }
    });
  }
  // After the joins saved_order has no writer left and is read without its lock.
  for (auto& t : writers) {
    t.join();
  }
  ManagerTestAccess::WaitForHooks(*m);
  const auto calls = hook.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(hook.Overlapped());
  // Earlier saves may be skipped, but the last one must reach the hook.
  EXPECT_EQ(calls.back(), saved_order.back());
  auto final_state = m->GetService("telnet");
  EXPECT_EQ(calls.back().port, final_state->port);
  EXPECT_EQ(calls.back().disabled, final_state->disabled);
  // Every call is a saved state, and the calls keep the order of the saves.
  std::size_t pos = 0;
  // Walks both lists forward and never back. With saves A B C D and calls B D, B is found at 1 and
  // D at 3; a call C after D would start at 4, the end, and fail. Saves without a call are passed
  // over.
  for (const auto& c : calls) {
    while (pos < saved_order.size() && !(saved_order[pos] == c)) {
      ++pos;
    }
    ASSERT_LT(pos, saved_order.size()) << "call out of order or never saved: port " << c.port;
    // Steps past the match, so one save cannot account for two calls.
    ++pos;
  }
}

TEST_F(ServicesTest, FailedWriteChangesNothingAndRunsNoHook) {
  auto m = Open();
  RecordingHook hook;
  m->RegisterHook("telnet", hook.Fn());
  const std::string before = Slurp(File());
  // Counts the entries for telnet beforehand, to show that a failed change logs nothing.
  const auto logged = logging::GetLogger().List(0, "Service telnet").size();
  // Making the folder read-only has no effect for some users, such as root. The writes would then
  // succeed, so the test is skipped.
  if (!testutil::MakeFolderReadOnly(File().parent_path())) {
    GTEST_SKIP() << "cannot make a folder read-only here";
  }
  EXPECT_FALSE(m->SetService("telnet", 2323, true, "x").has_value());
  EXPECT_FALSE(m->SetServiceState("telnet", true).has_value());
  // Without the wait, a hook queued by mistake might not have run yet and the check for no calls
  // would pass too early.
  ManagerTestAccess::WaitForHooks(*m);
  EXPECT_TRUE(hook.Calls().empty());
  auto telnet = m->GetService("telnet");
  // All three values are still the built-in ones, although the first call tried to change each of
  // them.
  EXPECT_EQ(telnet->port, 8282);
  EXPECT_FALSE(telnet->disabled);
  EXPECT_EQ(telnet->certificate, "");
  EXPECT_EQ(logging::GetLogger().List(0, "Service telnet").size(), logged);
  // Needed for the retry below, which has to write in this folder.
  testutil::MakeFolderWritable(File().parent_path());
  EXPECT_EQ(Slurp(File()), before);
  ASSERT_TRUE(m->SetServiceState("telnet", true).has_value());
  ManagerTestAccess::WaitForHooks(*m);
  // The retry passes port 8282 and not 2323, so nothing of the failed change was kept for later.
  EXPECT_THAT(hook.Calls(), ::testing::ElementsAre(RecordingHook::Call{"telnet", 8282, true}));
}

TEST_F(ServicesTest, DestructionWaitsForRunningHook) {
  // Declared outside the block, since the hook still writes to them while the manager is being
  // destroyed.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    auto m = Open();
    m->RegisterHook("ssh", [&](const std::string&, int, bool) -> core::Result<void> {
      started.store(true);
      // Long enough for the manager's destruction to begin while the hook is still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished.store(true);
      return {};
    });
    ASSERT_TRUE(m->SetServiceState("ssh", true).has_value());
    // Waits until the hook has started, so that the end of the block meets a running call and not
    // one that is still queued.
    ASSERT_TRUE(testutil::Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished.load());
}

TEST_F(ServicesTest, StoppedHooksRunNoMore) {
  auto m = Open();
  RecordingHook hook;
  m->RegisterHook("ssh", hook.Fn());
  ASSERT_TRUE(m->SetServiceState("ssh", true).has_value());
  ManagerTestAccess::WaitForHooks(*m);
  m->StopHooks();
  // A second stop must be harmless.
  m->StopHooks();
  ASSERT_TRUE(m->SetServiceState("ssh", false).has_value());
  // Returns at once after StopHooks, so it cannot hang on the change just made.
  ManagerTestAccess::WaitForHooks(*m);
  EXPECT_FALSE(m->GetService("ssh")->disabled) << "the change itself stands";
  // The one call is from before the stop; the later change to enabled left no call.
  EXPECT_THAT(hook.Calls(), ::testing::ElementsAre(RecordingHook::Call{"ssh", 2222, true}));
}

}  // namespace
}  // namespace quenzo::services
