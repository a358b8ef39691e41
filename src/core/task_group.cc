#include "core/task_group.h"

#include <utility>
#include <vector>

namespace quenzo::core {

TaskGroup::~TaskGroup() { Close(); }

std::stop_source TaskGroup::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return std::stop_source(std::nostopstate);
  }
  ReapLocked();
  auto task = std::make_shared<Task>();
  // The thread starts only once it is stored, so that it can mark itself
  // done under the lock without racing its own creation.
  std::weak_ptr<Task> weak = task;
  task->thread = std::jthread([this, weak, fn = std::move(fn)](std::stop_token stop) {
    fn(stop);
    std::lock_guard done_lock(mu_);
    if (auto self = weak.lock()) {
      self->done = true;
    }
  });
  std::stop_source source = task->thread.get_stop_source();
  tasks_.push_back(std::move(task));
  return source;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();  // it has returned from fn: the join is immediate
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::StopAll() {
  std::list<std::shared_ptr<Task>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(tasks_);
  }
  for (auto& t : taken) {
    t->thread.request_stop();
  }
  for (auto& t : taken) {
    if (t->thread.joinable()) {
      t->thread.join();
    }
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  StopAll();
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace quenzo::core
