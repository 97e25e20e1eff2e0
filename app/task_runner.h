#pragma once
// Runs asynchronous commands. Each task gets a thread of its own: tasks such as
// a model download may block for an hour and must never starve the others.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace lumbra {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();  // waits for running tasks

  void spawn(std::function<void()> task);
  // Waits until no task is running (for orderly shutdown and tests).
  void wait_idle();

 private:
  void reap_locked();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
};

}  // namespace lumbra
