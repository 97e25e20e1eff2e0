#pragma once
// How much of an analysis runs at once, process-wide: at most `capacity` model
// requests in flight, and at most as many files prepared (or being prepared)
// while they wait for one, so memory stays flat however many files are queued.
// Waits end early when the waiting thread's work is stopped (platform/cancel.h).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumbra {

inline constexpr std::uint32_t MIN_PARALLEL_REQUESTS = 1;
inline constexpr std::uint32_t MAX_PARALLEL_REQUESTS = 8;

// A counting semaphore whose size may change while it is in use.
class Slots {
 public:
  explicit Slots(std::uint32_t capacity) : capacity_(capacity) {}
  // Blocks until a slot is free; false (and nothing taken) when the thread's work was stopped.
  bool acquire();
  void release();
  void set_capacity(std::uint32_t capacity);
  std::uint32_t in_use() const;
  // Threads blocked in acquire() now.
  std::uint32_t waiting() const;
  // The most ever in use at once.
  std::uint32_t peak() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint32_t capacity_;
  std::uint32_t in_use_ = 0;
  std::uint32_t waiting_ = 0;
  std::uint32_t peak_ = 0;
};

class ModelGate {
 public:
  explicit ModelGate(std::uint32_t capacity = MIN_PARALLEL_REQUESTS);
  // Clamped to MIN…MAX_PARALLEL_REQUESTS; applies to the next waits.
  void set_capacity(std::uint32_t capacity);
  std::uint32_t capacity() const;

  Slots& preparation() { return preparation_; }
  Slots& model() { return model_; }

 private:
  mutable std::mutex mutex_;
  std::uint32_t capacity_;
  Slots preparation_;
  Slots model_;
};

// Holds one slot until it goes out of scope.
class SlotHold {
 public:
  SlotHold() = default;
  explicit SlotHold(Slots& slots) : slots_(slots.acquire() ? &slots : nullptr) {}
  ~SlotHold() { release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  explicit operator bool() const { return slots_ != nullptr; }
  void release() {
    if (slots_) slots_->release();
    slots_ = nullptr;
  }

 private:
  Slots* slots_ = nullptr;
};

}  // namespace lumbra
