/*
 * Limits how much of an analysis runs at once. Each Slots counts the slots held under one mutex.
 * acquire waits on a condition variable that is woken on each release and each capacity change,
 * checking for a stop between waits. ModelGate clamps one capacity and forwards it to both of its
 * Slots.
 */
#include "media/model_gate.h"

#include "platform/cancel.h"

#include <algorithm>

namespace lumbra {

bool Slots::acquire() {
  std::unique_lock lock(mutex_);
  // waiting_ is raised before the first cancel check and lowered on both ways out.
  ++waiting_;
  for (;;) {
    if (platform::cancel_requested()) {
      --waiting_;
      return false;
    }
    // After capacity is lowered below in_use_, no one enters until enough slots are released.
    if (in_use_ < capacity_) break;
    // A stop raises a flag this wait does not know of: look again shortly.
    freed_.wait_for(lock, platform::CANCEL_POLL);
  }
  --waiting_;
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void Slots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  // Notifies after unlocking. One slot was freed, so one waiter is woken.
  freed_.notify_one();
}

void Slots::set_capacity(std::uint32_t capacity) {
  {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
  }
  // A raised capacity may admit several waiters, so all are woken to look.
  freed_.notify_all();
}

std::uint32_t Slots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint32_t Slots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint32_t Slots::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

ModelGate::ModelGate(std::uint32_t capacity)
    : capacity_(std::clamp(capacity, MIN_PARALLEL_REQUESTS, MAX_PARALLEL_REQUESTS)),
      preparation_(capacity_),
      model_(capacity_) {}

void ModelGate::set_capacity(std::uint32_t capacity) {
  capacity = std::clamp(capacity, MIN_PARALLEL_REQUESTS, MAX_PARALLEL_REQUESTS);
  std::lock_guard lock(mutex_);
  if (capacity == capacity_) return;
  capacity_ = capacity;
  preparation_.set_capacity(capacity);
  model_.set_capacity(capacity);
}

std::uint32_t ModelGate::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

}  // namespace lumbra
