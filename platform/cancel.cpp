/*
 * Each thread holds its current flag in a thread-local pointer. A scope swaps its flag in and puts
 * the previous one back when it ends. The mutex guards the flag's state.
 */
#include "platform/cancel.h"

namespace lumbra::platform {

namespace {
thread_local std::shared_ptr<const CancelFlag> current;
}

void CancelFlag::raise() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a waiter cannot test the flag and then fall asleep between the store
    // and the notify.
    raised_ = true;
  }
  raised_cv_.notify_all();
}

bool CancelFlag::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool CancelFlag::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return raised_cv_.wait_for(lock, duration, [this] { return raised_; });
}

CancelScope::CancelScope(std::shared_ptr<const CancelFlag> flag) : previous_(std::move(current)) {
  current = std::move(flag);
}

CancelScope::~CancelScope() {
  current = std::move(previous_);
}

const std::shared_ptr<const CancelFlag>& current_cancel_flag() {
  return current;
}

bool cancel_requested() {
  return current && current->raised();
}

}  // namespace lumbra::platform
