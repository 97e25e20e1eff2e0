#pragma once
// Fans core events out to every connected event-stream listener.

#include "surface/events.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::bridge {

class EventHub : public EventSink {
 public:
  class Subscription {
   public:
    // The next ready-to-send frame, or none when `wait` passed without one.
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> frames_;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& s);

  // Formats one event-stream frame: "event: {name}\ndata: {json}\n\n".
  void emit(std::string_view event, const Json& payload) override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
};

}  // namespace lumbra::bridge
