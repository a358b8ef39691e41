// The daemon is a list of components, one per area (interfaces, bridges,
// firewall, routing, users, ...), built in a fixed order and stopped in the
// order shutdown gives. A component:
//  - builds its area's managers from those that earlier components offered
//    (Assembly::Need) and offers them to later ones (Assembly::Provide);
//    most managers apply their stored settings to the host when built, so
//    the order of the list decides what the host looks like after start;
//  - declares its area's API routes (Bind): the table of its api_handlers.cc,
//    each row a pattern with the free function that serves it, handed to the
//    binder with what holds the manager the functions take. The handlers
//    reach the manager when a request comes, so Bind runs safely before
//    Build (the check of the daemon's route table does so);
//  - joins the work that spans areas (the interface rename and address
//    fan-out of ops::InterfaceOps) where it keeps interface names;
//  - finds, once every component is built, what areas listed after it
//    offer (Start);
//  - adds its menus to the command shell's table, with the words Tab
//    offers and its help lines (AddCommands, from its shell_commands.cc);
//  - ends, when shutdown begins, what it runs for clients that would hold
//    the listeners' drain (live diagnostics, a test and their streams);
//  - stops its tasks at shutdown.
//  - hands host work of its start that needs nothing from the areas built
//    after it (a daemon started, a rule set's first apply) to
//    Assembly::Beside, so that such steps of different areas overlap
//    instead of adding up;
//  - may hand the part of its Build that needs no other area (BuildAhead) to
//    a thread that starts with the build, so that it overlaps the building
//    of the areas before it;
// The daemon calls, in this order: HoldRoutes, Build for each, Start for
// each, AddCommands for each, Bind for each, then listens, Listening for
// each, AwaitBeside and ReleaseRoutes; at shutdown
// BeginShutdown for each (before the listeners drain), then Stop.
// Adding an area touches its own folders (src/<area>/, with the component
// declared in its component.h, and tests/<area>/, with the API routes it
// declares listed in routes.txt), its one line in src/daemon/areas.cc and its
// docs lines (docs/MAP.md's test names them): the build finds the folders,
// and the daemon links and includes every area's component without a list
// of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "ops/rename_rank.h"

namespace quenzo::api {
class Binder;
}
namespace quenzo::cli {
class Executor;
}

namespace quenzo::app {

class Assembly;

class Component {
 public:
  virtual ~Component() = default;

  // The area's name in log lines ("bridges").
  virtual std::string_view Name() const = 0;
  // Work of the area's Build that needs nothing from any other area and
  // whose order against their building does not matter (a password hashed,
  // the area's own file read): BuildAll runs it on a thread of its own from
  // the start of the build, beside the areas before this one, and awaits it
  // before this one's Build. None when empty.
  virtual std::function<void()> BuildAhead() { return {}; }
  // Builds the area's managers. An error ends the daemon's start-up.
  virtual core::Result<void> Build(Assembly& assembly) = 0;
  // Declares the area's API routes, each with its handler. Must not need
  // Build to have run.
  virtual core::Result<void> Bind(api::Binder&) { return {}; }
  // Runs once every component is built, before any rows are added or
  // handlers bound: what needs objects of areas listed after this one.
  virtual void Start(Assembly&) {}
  // Adds the area's rows to the command shell's table.
  virtual void AddCommands(cli::Executor&) {}
  // The daemon listens: starts the area's background work that may follow
  // its first answers (links brought up one by one), so that it does not
  // compete with the daemon's own start for the processors.
  virtual void Listening() {}
  // Shutdown has begun: ends the runs the area keeps for clients whose
  // answers stay open while they run (live diagnostics, a test, their
  // event streams), so that the listeners drain at once. Requests are
  // still answered. Called once, before Stop.
  virtual void BeginShutdown() {}
  // Stops the area's tasks; called once at shutdown.
  virtual void Stop() {}
  // Where the area stands among those told of an interface rename, when it
  // keeps interface names: the rank its Build joins ops::InterfaceOps with
  // (ops/rename_rank.h). Like Bind it needs no Build, so the assembly can
  // refuse two areas of one rank before any area touches the host, and the
  // rename order of the daemon's areas can be read without building them.
  virtual std::optional<ops::RenameRank> JoinedRenameRank() const { return std::nullopt; }
  // True when no route of the area answers from, or changes, what the start's
  // host work brings about (the rule set, the routing, DNS and VRRP daemons):
  // its routes are served as soon as the daemon listens. Otherwise, while the
  // daemon holds the areas' routes (Assembly::HoldRoutes), each of its
  // requests waits on a worker until the daemon releases them; an area whose
  // routes must run on the listener's loop answers here true.
  virtual bool AnswersDuringHostWork() const { return false; }
};

// The readable name of a type ("quenzo::auth::Manager"), for the errors
// that name what a component needs.
std::string TypeName(const std::type_info& type);

// The components of the daemon and the managers they offer one another.
class Assembly {
 public:
  Assembly() = default;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Offers an object (a manager, the operations layer) to later components,
  // found by its type. It must outlive the assembly. Each type is offered by
  // one component (a shared object, such as the dnsmasq controller, by the
  // first that needs it, which the others then Find); an offer of a type
  // already offered replaces it for the components after.
  template <class T>
  void Provide(T& object) {
    objects_[std::type_index(typeid(T))] = &object;
  }
  // The object of that type, or null when no component offered one.
  template <class T>
  T* Find() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second);
  }
  // The object of that type; an error naming the component that needs it
  // when none was offered (a component listed before what it needs).
  template <class T>
  core::Result<std::reference_wrapper<T>> Need(std::string_view who) const {
    if (T* found = Find<T>(); found != nullptr) {
      return std::ref(*found);
    }
    return core::Fail(core::Errorf("%s needs %s, which no earlier component offers", who, TypeName(typeid(T))));
  }

  // Runs host work of an area's start beside the building of the areas
  // after it. The work must need nothing those areas make, go through its
  // manager's change lock (a change that comes sooner waits for it) and log
  // its own failures. AwaitBeside waits for all of it; the daemon releases
  // the areas' held routes only after.
  void Beside(std::function<void()> work);
  void AwaitBeside();

  // The daemon listens before the areas' host work has ended: from
  // HoldRoutes to ReleaseRoutes, a request to a route of an area that does
  // not answer during host work waits (BindAll wraps those routes), so that
  // no answer comes from, and no change acts on, a state the host does not
  // have yet. Routes are never held unless asked.
  void HoldRoutes();
  void ReleaseRoutes();
  // Returns once the routes are not held (at once when never held).
  void AwaitReleased() const;

  // Adds a component at the end of the build order.
  void Add(std::unique_ptr<Component> component);

  // Builds every component in order, each after its work ahead
  // (Component::BuildAhead); stops at the first failure. Two components that
  // declare one rename rank are refused before any is built or its work
  // ahead starts.
  core::Result<void> BuildAll();
  // Declares every component's routes.
  core::Result<void> BindAll(api::Binder& binder);
  // Adds every component's shell rows.
  void AddAllCommands(cli::Executor& executor);
  // Starts every component in order.
  void StartAll();
  // Tells every component, in order, that the daemon listens.
  void ListeningAll();
  // Tells every component that shutdown has begun, in build order.
  void BeginShutdown();
  // Stops the named component (once; unknown names are ignored).
  void Stop(std::string_view name);
  // Stops every component not stopped yet, in reverse build order.
  void StopAll();

 private:
  // What the tests observe inside (tests/app/assembly_access.h).
  friend struct AssemblyTestAccess;

  std::unordered_map<std::type_index, void*> objects_;
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<bool> stopped_;
  std::vector<std::jthread> beside_;
  std::atomic<bool> routes_held_{false};
};

}  // namespace quenzo::app
