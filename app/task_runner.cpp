/*
 * Runs each spawned task on its own thread, kept in running_ until the task ends. The thread then
 * moves itself to finished_ and wakes wait_idle. Finished threads are joined by the next spawn or
 * by the destructor.
 */
#include "app/task_runner.h"

namespace lumbra {

TaskRunner::~TaskRunner() {
  wait_idle();
  std::lock_guard lock(mutex_);
  reap_locked();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_locked();
  running_.emplace_back();
  auto self = std::prev(running_.end());
  *self = std::thread([this, self, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // release captured state before reporting done
    std::lock_guard lock(mutex_);
    // splice relinks the list node without invalidating self, so the running thread object never
    // moves.
    finished_.splice(finished_.end(), running_, self);
    idle_.notify_all();
  });
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_.empty(); });
}

void TaskRunner::reap_locked() {
  for (auto& t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

}  // namespace lumbra
