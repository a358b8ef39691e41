// The assembly of the daemon's components: the build order and what one
// component offers the next, a dependency listed too late, the steps that
// follow the build, and shutdown.
#include "app/component.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/binder.h"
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
  bool bind_fails = false;
};

// Records each call as "NAME STEP" in a shared list.
class Probe final : public Component {
 public:
  using Hooks = ProbeHooks;
  Probe(std::string name, std::vector<std::string>& log, Hooks hooks = {})
      : name_(std::move(name)), log_(log), hooks_(std::move(hooks)) {}

  std::string_view Name() const override { return name_; }
  core::Result<void> Build(Assembly& assembly) override {
    log_.push_back(name_ + " build");
    return hooks_.build ? hooks_.build(assembly) : core::Result<void>();
  }
  core::Result<void> Bind(api::Binder&) override {
    log_.push_back(name_ + " bind");
    return hooks_.bind_fails ? core::Result<void>(core::Fail(core::Error("route taken"))) : core::Result<void>();
  }
  void Start(Assembly& assembly) override {
    log_.push_back(name_ + " start");
    if (hooks_.start) {
      hooks_.start(assembly);
    }
  }
  void AddCommands(cli::Executor&) override { log_.push_back(name_ + " commands"); }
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
  // Start finds what an area listed after it offers.
  EXPECT_EQ(found_at_start, &widget);
  EXPECT_THAT(log, ElementsAre("early build", "late build", "early start", "late start", "early commands",
                               "late commands", "early bind", "late bind"));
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

TEST(AssemblyTest, AnEmptyAssemblyDoesNothing) {
  Assembly a;
  EXPECT_TRUE(a.BuildAll().has_value());
  a.StartAll();
  a.StopAll();
  EXPECT_THAT(a.components(), IsEmpty());
}

}  // namespace
}  // namespace quenzo::app
