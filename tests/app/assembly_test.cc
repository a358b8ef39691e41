// The assembly of the daemon's components: the build order and what one
// component offers the next, a dependency listed too late, the steps that
// follow the build, and shutdown.
#include "app/component.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/binder.h"
#include "app/assembly_access.h"
#include "cli/executor.h"
#include "testing/wait.h"

namespace quenzo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A manager one component offers another.
struct Widget {
  int id = 0;
};

// What a probe component does beyond recording its calls.
struct ProbeHooks {
  std::function<core::Result<void>(Assembly&)> build{};
  std::function<void(Assembly&)> start{};
  std::function<void()> ahead{};
  bool bind_fails = false;
  std::function<core::Result<void>(api::Binder&)> bind{};
  bool answers_during_host_work = false;
  std::optional<ops::RenameRank> rename_rank{};
};

// Records each call as "NAME STEP" in a shared list.
class Probe final : public Component {
 public:
  using Hooks = ProbeHooks;
  Probe(std::string name, std::vector<std::string>& log, Hooks hooks = {})
      : name_(std::move(name)), log_(log), hooks_(std::move(hooks)) {}

  std::string_view Name() const override { return name_; }
  std::function<void()> BuildAhead() override { return hooks_.ahead; }
  core::Result<void> Build(Assembly& assembly) override {
    log_.push_back(name_ + " build");
    return hooks_.build ? hooks_.build(assembly) : core::Result<void>();
  }
  core::Result<void> Bind(api::Binder& binder) override {
    log_.push_back(name_ + " bind");
    if (hooks_.bind) {
      return hooks_.bind(binder);
    }
    return hooks_.bind_fails ? core::Result<void>(core::Fail(core::Error("route taken"))) : core::Result<void>();
  }
  bool AnswersDuringHostWork() const override { return hooks_.answers_during_host_work; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return hooks_.rename_rank; }
  void Start(Assembly& assembly) override {
    log_.push_back(name_ + " start");
    if (hooks_.start) {
      hooks_.start(assembly);
    }
  }
  void AddCommands(cli::Executor&) override { log_.push_back(name_ + " commands"); }
  void Listening() override { log_.push_back(name_ + " listening"); }
  void BeginShutdown() override { log_.push_back(name_ + " shutdown begins"); }
  void Stop() override { log_.push_back(name_ + " stop"); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  Hooks hooks_;
};

TEST(AssemblyTest, BuildsInOrderAndOffersToLaterComponents) {
  std::vector<std::string> log;
  Widget widget{.id = 7};
  int seen = 0;
  Assembly a;
  a.Add(std::make_unique<Probe>("maker", log, Probe::Hooks{.build = [&](Assembly& as) -> core::Result<void> {
                                  as.Provide(widget);
                                  return {};
                                }}));
  a.Add(std::make_unique<Probe>("user", log, Probe::Hooks{.build = [&](Assembly& as) -> core::Result<void> {
                                  auto w = as.Need<Widget>("user");
                                  if (!w) {
                                    return core::Fail(w.error());
                                  }
                                  seen = w->get().id;
                                  return {};
                                }}));
  ASSERT_TRUE(a.BuildAll().has_value());
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(a.Find<Widget>(), &widget);
  EXPECT_EQ(a.Find<int>(), nullptr);
  EXPECT_THAT(log, ElementsAre("maker build", "user build"));
}

TEST(AssemblyTest, ADependencyListedLaterIsAnErrorNamingTheComponent) {
  std::vector<std::string> log;
  Widget widget;
  Assembly a;
  a.Add(std::make_unique<Probe>("user", log, Probe::Hooks{.build = [&](Assembly& as) -> core::Result<void> {
                                  auto w = as.Need<Widget>("user");
                                  return w ? core::Result<void>() : core::Fail(w.error());
                                }}));
  a.Add(std::make_unique<Probe>("maker", log, Probe::Hooks{.build = [&](Assembly& as) -> core::Result<void> {
                                  as.Provide(widget);
                                  return {};
                                }}));
  auto built = a.BuildAll();
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Message(), ::testing::StartsWith("user needs "));
  EXPECT_THAT(built.error().Message(), ::testing::HasSubstr("Widget, which no earlier component offers"));
  // The build stops at the first failure: the later component is not built.
  EXPECT_THAT(log, ElementsAre("user build"));
}

TEST(AssemblyTest, TwoAreasOfOneRenameRankAreRefusedBeforeAnyIsBuilt) {
  std::vector<std::string> log;
  Assembly a;
  a.Add(std::make_unique<Probe>("bridges", log, Probe::Hooks{.rename_rank = ops::RenameRank{100}}));
  a.Add(std::make_unique<Probe>("no names", log));
  a.Add(std::make_unique<Probe>("vrrp", log, Probe::Hooks{.rename_rank = ops::RenameRank{400}}));
  a.Add(std::make_unique<Probe>("newcomer", log, Probe::Hooks{.rename_rank = ops::RenameRank{100}}));
  auto built = a.BuildAll();
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().Is(core::ErrorKind::kConflict));
  EXPECT_EQ(built.error().Message(), "rename rank 100 of newcomer is taken by bridges");
  EXPECT_THAT(log, IsEmpty());
}

TEST(AssemblyTest, LaterStepsRunInOrderOnceEveryComponentIsBuilt) {
  std::vector<std::string> log;
  Widget widget;
  Widget* found_at_start = nullptr;
  Assembly a;
  a.Add(std::make_unique<Probe>("early", log,
                                Probe::Hooks{.start = [&](Assembly& as) { found_at_start = as.Find<Widget>(); }}));
  a.Add(std::make_unique<Probe>("late", log, Probe::Hooks{.build = [&](Assembly& as) -> core::Result<void> {
                                  as.Provide(widget);
                                  return {};
                                }}));
  ASSERT_TRUE(a.BuildAll().has_value());
  a.StartAll();
  cli::Executor executor;
  a.AddAllCommands(executor);
  api::Binder binder;
  ASSERT_TRUE(a.BindAll(binder).has_value());
  a.ListeningAll();
  // Start finds what an area listed after it offers.
  EXPECT_EQ(found_at_start, &widget);
  EXPECT_THAT(log, ElementsAre("early build", "late build", "early start", "late start", "early commands",
                               "late commands", "early bind", "late bind", "early listening", "late listening"));
}

TEST(AssemblyTest, ABindFailureNamesTheComponent) {
  std::vector<std::string> log;
  Assembly a;
  a.Add(std::make_unique<Probe>("first", log));
  a.Add(std::make_unique<Probe>("second", log, Probe::Hooks{.bind_fails = true}));
  a.Add(std::make_unique<Probe>("third", log));
  api::Binder binder;
  auto bound = a.BindAll(binder);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(), "second: route taken");
  EXPECT_THAT(log, ElementsAre("first bind", "second bind"));
}

TEST(AssemblyTest, EachComponentStopsOnceInReverseOrder) {
  std::vector<std::string> log;
  Assembly a;
  for (const char* name : {"a", "b", "c"}) {
    a.Add(std::make_unique<Probe>(name, log));
  }
  // Shutdown stops one area early (the services' hooks), then the rest.
  a.Stop("b");
  a.Stop("b");
  a.Stop("unknown");
  a.StopAll();
  a.StopAll();
  EXPECT_THAT(log, ElementsAre("b stop", "c stop", "a stop"));
}

// Shutdown begins for every component, in build order, before any stops.
TEST(AssemblyTest, ShutdownBeginsForEveryComponentBeforeTheyStop) {
  std::vector<std::string> log;
  Assembly a;
  for (const char* name : {"a", "b"}) {
    a.Add(std::make_unique<Probe>(name, log));
  }
  a.BeginShutdown();
  a.StopAll();
  EXPECT_THAT(log, ElementsAre("a shutdown begins", "b shutdown begins", "b stop", "a stop"));
}

// Host work handed to Beside runs while the later components build (here
// it can only end once a later component's build has run), and AwaitBeside
// returns only when all of it has ended.
TEST(AssemblyTest, WorkBesideOverlapsLaterBuildsAndIsAwaited) {
  std::vector<std::string> log;
  std::atomic<bool> later_built{false};
  std::atomic<bool> beside_ran{false};
  std::atomic<bool> beside_ended{false};
  Assembly a;
  a.Add(std::make_unique<Probe>("a", log, ProbeHooks{.build = [&](Assembly& assembly) -> core::Result<void> {
                                  assembly.Beside([&] {
                                    beside_ran = true;
                                    // Bounded, so that work run in line fails the test
                                    // instead of hanging it.
                                    if (testutil::Eventually([&] { return later_built.load(); },
                                                             std::chrono::seconds(10))) {
                                      beside_ended = true;
                                    }
                                  });
                                  return {};
                                }}));
  a.Add(std::make_unique<Probe>("b", log, ProbeHooks{.build = [&](Assembly&) -> core::Result<void> {
                                  // The work started without waiting for this build.
                                  EXPECT_TRUE(testutil::Eventually([&] { return beside_ran.load(); },
                                                                   std::chrono::seconds(10)));
                                  EXPECT_FALSE(beside_ended.load());
                                  later_built = true;
                                  return {};
                                }}));
  ASSERT_TRUE(a.BuildAll().has_value());
  a.AwaitBeside();
  EXPECT_TRUE(beside_ended.load());
  a.StopAll();
  EXPECT_THAT(log, ElementsAre("a build", "b build", "b stop", "a stop"));
}

// An area's work ahead runs beside the building of the areas before it
// (here the first build can only end once it has started) and has ended
// before the area's own Build; a failed build still awaits it.
TEST(AssemblyTest, WorkAheadOverlapsEarlierBuildsAndEndsBeforeItsOwn) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first build fails" : "every build succeeds");
    std::vector<std::string> log;
    std::atomic<bool> ahead_started{false};
    std::atomic<bool> ahead_ended{false};
    bool ended_before_build = false;
    {
      Assembly a;
      a.Add(std::make_unique<Probe>(
          "a", log, ProbeHooks{.build = [&](Assembly&) -> core::Result<void> {
            // Bounded, so that work run in line fails the test instead of
            // hanging it.
            EXPECT_TRUE(testutil::Eventually([&] { return ahead_started.load(); }, std::chrono::seconds(10)));
            return first_fails ? core::Result<void>(core::Fail(core::Error("refused"))) : core::Result<void>();
          }}));
      a.Add(std::make_unique<Probe>("b", log,
                                    ProbeHooks{.build = [&](Assembly&) -> core::Result<void> {
                                                 ended_before_build = ahead_ended.load();
                                                 return {};
                                               },
                                               .ahead =
                                                   [&] {
                                                     ahead_started = true;
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                     ahead_ended = true;
                                                   }}));
      EXPECT_EQ(a.BuildAll().has_value(), !first_fails);
      EXPECT_TRUE(ahead_ended.load());
    }
    EXPECT_EQ(ended_before_build, !first_fails);
    const std::vector<std::string> built =
        first_fails ? std::vector<std::string>{"a build"} : std::vector<std::string>{"a build", "b build"};
    EXPECT_EQ(log, built);
  }
}

// While the daemon holds the routes, a request to an area that does not
// answer during the start's host work waits for that work and answers from
// the state it left; an area that answers during it (the login, the
// session) answers at once. Routes never held are never waited on.
TEST(AssemblyTest, HeldRoutesAnswerFromTheStateTheHostWorkLeft) {
  struct Case {
    const char* name;
    bool hold;
    const char* routing_answer;  // what the routing area answers
  };
  const Case cases[] = {
      {"held until the host work ends", true, "installed"},
      {"never held", false, "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::atomic<bool> finish{false};
    std::atomic<bool> installed{false};
    auto route = [](std::string pattern, bool on_loop, std::function<std::string()> answer) {
      return [pattern = std::move(pattern), on_loop, answer = std::move(answer)](api::Binder& b) {
        return b.Add({pattern, [answer](api::Request&, api::Response& w) { w.body = answer(); }, 0, on_loop});
      };
    };
    Assembly a;
    if (c.hold) {
      a.HoldRoutes();
    }
    a.Add(std::make_unique<Probe>(
        "routing", log,
        ProbeHooks{.build = [&](Assembly& assembly) -> core::Result<void> {
                     assembly.Beside([&] {
                       // Bounded, so that a gate that never opens fails instead of hanging.
                       if (testutil::Eventually([&] { return finish.load(); }, std::chrono::seconds(10))) {
                         installed = true;
                       }
                     });
                     return {};
                   },
                   .bind = route("GET /api/routing", true,
                                 [&] { return std::string(installed.load() ? "installed" : "pending"); })}));
    a.Add(std::make_unique<Probe>("users", log,
                                  ProbeHooks{.bind = route("GET /api/me", true, [] { return std::string("me"); }),
                                             .answers_during_host_work = true}));
    ASSERT_TRUE(a.BuildAll().has_value());
    api::Binder binder;
    ASSERT_TRUE(a.BindAll(binder).has_value());
    std::vector<api::BoundRoute> routes = binder.Take();
    ASSERT_EQ(routes.size(), 2u);
    // A held route never waits on the listener's loop; the others keep it.
    EXPECT_FALSE(routes[0].on_loop);
    EXPECT_TRUE(routes[1].on_loop);

    std::atomic<bool> asked{false};
    std::atomic<bool> routing_done{false};
    api::Response routing_answer;
    std::jthread asker([&] {
      api::Request r("GET", "/api/routing");
      asked = true;
      routes[0].handler(r, routing_answer);
      routing_done = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return asked.load(); }, std::chrono::seconds(10)));
    api::Request me("GET", "/api/me");
    api::Response me_answer;
    routes[1].handler(me, me_answer);
    EXPECT_EQ(me_answer.body, "me");
    if (c.hold) {
      // The host work has not ended: the routing request still waits.
      EXPECT_FALSE(routing_done.load());
    } else {
      ASSERT_TRUE(testutil::Eventually([&] { return routing_done.load(); }, std::chrono::seconds(10)));
    }
    finish = true;
    a.AwaitBeside();
    a.ReleaseRoutes();
    asker.join();
    EXPECT_EQ(routing_answer.body, c.routing_answer);
    a.StopAll();
  }
}

TEST(AssemblyTest, AnEmptyAssemblyDoesNothing) {
  Assembly a;
  EXPECT_TRUE(a.BuildAll().has_value());
  a.StartAll();
  a.StopAll();
  EXPECT_THAT(AssemblyTestAccess::Components(a), IsEmpty());
}

}  // namespace
}  // namespace quenzo::app
