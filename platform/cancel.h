#pragma once
// Stopping work that is under way. A `CancelFlag` is raised once and stays
// raised. The thread doing the work enters a `CancelScope` for it; blocking
// steps underneath (tool runs, HTTP requests, waits) look at the scope's flag
// and end early, so the flag needs no passing through every layer between.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lumbra::platform {

class CancelFlag {
 public:
  void raise();
  bool raised() const;
  // Sleeps for `duration` or until the flag is raised; true when it was.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable raised_cv_;
  bool raised_ = false;
};

// What a step that was stopped reports, up to the page.
inline constexpr const char* CANCELLED_TEXT = "分析已取消";

// How often a blocking step looks at its flag: a stop takes effect within this.
inline constexpr std::chrono::milliseconds CANCEL_POLL{50};

// Makes `flag` the calling thread's flag until the scope ends (scopes nest).
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const CancelFlag> flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<const CancelFlag> previous_;
};

// The calling thread's flag; null outside any scope.
const std::shared_ptr<const CancelFlag>& current_cancel_flag();
// True when the calling thread's work has been stopped.
bool cancel_requested();

}  // namespace lumbra::platform
