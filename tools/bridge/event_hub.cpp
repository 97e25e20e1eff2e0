#include "tools/bridge/event_hub.h"

#include <algorithm>

namespace lumbra::bridge {

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, wait, [this] { return !frames_.empty(); })) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, s);
}

void EventHub::emit(std::string_view event, const Json& payload) {
  // Event names come from our own code or a token-holding test; a line break
  // would still split the frame, so it is not allowed through.
  std::string name(event);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::string frame = "event: " + name + "\ndata: " + dump_compact(payload) + "\n\n";
  std::lock_guard lock(mutex_);
  for (const auto& s : subscribers_) {
    {
      std::lock_guard slock(s->mutex_);
      s->frames_.push_back(frame);
    }
    s->ready_.notify_one();
  }
}

}  // namespace lumbra::bridge
