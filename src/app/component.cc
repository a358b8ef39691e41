#include "app/component.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "api/binder.h"

namespace quenzo::app {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

void Assembly::Add(std::unique_ptr<Component> component) {
  components_.push_back(std::move(component));
  stopped_.push_back(false);
}

core::Result<void> Assembly::BuildAll() {
  // The rename fan-out refuses the second area of a rank only when that area
  // is built, after the areas before it have applied their state.
  std::map<int, std::string_view> ranks;
  for (const auto& c : components_) {
    if (auto rank = c->JoinedRenameRank()) {
      if (auto [at, added] = ranks.emplace(rank->value, c->Name()); !added) {
        return core::Fail(core::Conflict("rename rank %d of %s is taken by %s", rank->value, c->Name(), at->second));
      }
    }
  }
  // Each area's work ahead starts now; its thread is joined before the
  // area's Build (and, after a failure, before BuildAll returns).
  std::vector<std::jthread> ahead(components_.size());
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (std::function<void()> work = components_[i]->BuildAhead()) {
      ahead[i] = std::jthread(std::move(work));
    }
  }
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (ahead[i].joinable()) {
      ahead[i].join();
    }
    auto& c = components_[i];
    // A component's error names what failed in the words of the daemon's
    // log ("Failed to initialize certificate manager: ..."), as it stands.
    if (auto built = c->Build(*this); !built) {
      return built;
    }
  }
  return {};
}

core::Result<void> Assembly::BindAll(api::Binder& binder) {
  for (auto& c : components_) {
    if (c->AnswersDuringHostWork()) {
      if (auto bound = c->Bind(binder); !bound) {
        return core::Fail(core::Errorf("%s: %w", c->Name(), bound.error()));
      }
      continue;
    }
    api::Binder own;
    if (auto bound = c->Bind(own); !bound) {
      return core::Fail(core::Errorf("%s: %w", c->Name(), bound.error()));
    }
    for (api::BoundRoute& route : own.Take()) {
      route.handler = [this, serve = std::move(route.handler)](api::Request& r, api::Response& w) {
        AwaitReleased();
        serve(r, w);
      };
      route.on_loop = false;  // a wait must not stall the listener's loop
      if (auto added = binder.Add(std::move(route)); !added) {
        return core::Fail(core::Errorf("%s: %w", c->Name(), added.error()));
      }
    }
  }
  return {};
}

void Assembly::AddAllCommands(cli::Executor& executor) {
  for (auto& c : components_) {
    c->AddCommands(executor);
  }
}

void Assembly::StartAll() {
  for (auto& c : components_) {
    c->Start(*this);
  }
}

void Assembly::ListeningAll() {
  for (auto& c : components_) {
    c->Listening();
  }
}

void Assembly::Beside(std::function<void()> work) { beside_.emplace_back(std::move(work)); }

void Assembly::AwaitBeside() {
  beside_.clear();  // each jthread joins as it goes
}

void Assembly::HoldRoutes() { routes_held_.store(true, std::memory_order_release); }

void Assembly::ReleaseRoutes() {
  routes_held_.store(false, std::memory_order_release);
  routes_held_.notify_all();
}

void Assembly::AwaitReleased() const {
  while (routes_held_.load(std::memory_order_acquire)) {
    routes_held_.wait(true, std::memory_order_acquire);
  }
}

void Assembly::BeginShutdown() {
  for (const auto& component : components_) {
    component->BeginShutdown();
  }
}

void Assembly::Stop(std::string_view name) {
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (components_[i]->Name() == name && !stopped_[i]) {
      stopped_[i] = true;
      components_[i]->Stop();
    }
  }
}

void Assembly::StopAll() {
  AwaitBeside();
  for (std::size_t i = components_.size(); i-- > 0;) {
    if (!stopped_[i]) {
      stopped_[i] = true;
      components_[i]->Stop();
    }
  }
}

}  // namespace quenzo::app
