/*
 * Runs posted jobs on a single thread in arrival order. The destructor sets stopping_ under the
 * lock and joins, and run() returns only once the queue is empty, so jobs posted before
 * destruction still run.
 */
#include "tools/bridge/ui_thread.h"

namespace lumbra::bridge {

UiThread::UiThread() : thread_([this] { run(); }) {}

UiThread::~UiThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void UiThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void UiThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so it may call post() itself without deadlocking.
    job();
  }
}

}  // namespace lumbra::bridge
